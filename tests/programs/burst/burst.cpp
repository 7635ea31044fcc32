// A burst of threads: starts threads until addThread refuses one (or 4096), waits until
// each has run, and exits, which ends them all. Several instances run side by side.
#include "nimb.h"

constexpr int MAX_THREADS = 4096;
static volatile int Ran = 0;

NIMB_THREAD Child() {
    __atomic_fetch_add(&Ran, 1, __ATOMIC_SEQ_CST);
    for (;;) sleep(50);
}

int main() {
    put(PROC_NAME, "burst", 5);
    int started = 0;
    while (started < MAX_THREADS && addThread(started % 2 == 0 ? 0x1000 : 0x2000, Child) == 0) started++;
    for (int i = 0; i < 2000 && Ran < started; i++) sleep(5);
    printOn(SERIAL, "burst: %d threads started, %d ran\n", started, Ran);
    return started > 0 && Ran == started ? 0 : 1;
}
