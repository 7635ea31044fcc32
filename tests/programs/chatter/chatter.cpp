// Talks all the time: a line on the serial line every other tick, for as long as it runs.
#include "nimb.h"

int main() {
    put(PROC_NAME, "chatter", 7);
    for (uint64_t i = 1;; i++) {
        printOn(SERIAL, "chatter %lu\n", i);
        sleep(2);
    }
}
