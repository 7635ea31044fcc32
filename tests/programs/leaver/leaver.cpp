// Takes a descriptor, a block of memory and a second thread, renames itself shel and exits
// with 3: the kernel has to give back all it holds, and the second thread never runs again.
#include "nimb.h"

NIMB_THREAD Ticker() {
    for (int i = 1;; i++) {
        printOn(SERIAL, "leaver: tick %d\n", i);
        sleep(3);
    }
}

int main() {
    int64_t keyboard = GetDesc("UI>Keyboard");
    char* block = static_cast<char*>(ualloc(8192));
    if (keyboard < 0 || block == nullptr || addThread(0x1000, Ticker) != 0) {
        printOn(SERIAL, "leaver: set-up failed\n");
        return 1;
    }
    block[8191] = 1;
    sleep(30);
    put(PROC_NAME, "shel", 4);
    printOn(SERIAL, "leaver: holding descriptor %ld and %p, exiting with 3\n", keyboard, block);
    return 3;
}
