// Two threads of one process taking turns: the second is started with addThread, and each
// sleeps between its lines, so their output interleaves.
#include "nimb.h"

constexpr int ROUNDS = 5;
static volatile int WorkerDone = 0;

NIMB_THREAD Worker() {
    for (int i = 1; i <= ROUNDS; i++) {
        printOn(SERIAL, "threads: worker %d\n", i);
        sleep(7);
    }
    WorkerDone = 1;
    for (;;) sleep(1000);
}

int main() {
    put(PROC_NAME, "threads", 7);
    if (addThread(0x2000, Worker) != 0) {
        printOn(SERIAL, "threads: addThread failed\n");
        return 1;
    }
    for (int i = 1; i <= ROUNDS; i++) {
        printOn(SERIAL, "threads: main %d\n", i);
        sleep(5);
    }
    while (!WorkerDone) sleep(5);
    printOn(SERIAL, "threads: both done\n");
    return 0;
}
