// Fills the waiting queue: every thread this process may have sleeps for good, beside other
// copies of this program (QUEUEFILL_ID), until the queue holds no more. A sleep that the
// full queue refuses comes back at once, through the same hand-over as any sleep, and
// must say -1: the first to come back in each process prints its result.
#include "nimb.h"

#ifndef QUEUEFILL_ID
#define QUEUEFILL_ID 1
#endif
constexpr uint64_t FOREVER = 1ull << 40;  // ticks: far beyond any run
constexpr uint64_t STACK_SIZE = 4096;  // room for the print
static volatile int Returned = 0;

[[noreturn]] static void SleepForGood() {
    for (;;) {
        int64_t result = sleep(FOREVER);
        int before = Returned;
        Returned = before + 1;
        if (before == 0) printOn(SERIAL, "queuefill%d: a sleep returned %ld\n", QUEUEFILL_ID, result);
    }
}

NIMB_THREAD Sleeper() {
    SleepForGood();
}

int main() {
    char name[16];
    format(name, sizeof(name), "queuefill%d", QUEUEFILL_ID);
    put(PROC_NAME, name, strlen(name));
    int started = 0;
    // Each new thread goes to sleep before the next is made: the run queue, which holds
    // as many threads as the waiting queue, never fills.
    while (addThread(STACK_SIZE, Sleeper) == 0) {
        started++;
        sleep(0);
    }
    printOn(SERIAL, "%s: %d threads started\n", name, started);
    SleepForGood();
}
