// Keeps a pace: one line every 250 ticks, for as long as the machine runs.
#include "nimb.h"

#ifndef PACER_ROUNDS
#define PACER_ROUNDS 0  // 0: for ever
#endif
#ifndef PACER_NAME
#define PACER_NAME "pacer"
#endif

int main() {
    put(PROC_NAME, PACER_NAME, strlen(PACER_NAME));
    for (uint64_t i = 1; PACER_ROUNDS == 0 || i <= PACER_ROUNDS; i++) {
        printOn(SERIAL, "%s %lu\n", PACER_NAME, i);
        sleep(250);
    }
    printOn(SERIAL, "%s: done\n", PACER_NAME);
    return 0;
}
