// Keeps a pace: one line every 250 ticks, 40 times.
#include "nimb.h"

int main() {
    for (uint64_t i = 1; i <= 40; i++) {
        printOn(SERIAL, "ticker %lu\n", i);
        sleep(250);
    }
    return 0;
}
