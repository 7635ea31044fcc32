// Faults on purpose: a thread whose entry lies in the lower half but on a page the
// program does not have. The first thread sleeps meanwhile.
#include "nimb.h"

constexpr uint64_t UNMAPPED_ENTRY = 0x7FFF0000;

int main() {
    put(PROC_NAME, "badentry", 8);
    sleep(30);
    printOn(SERIAL, "badentry: thread entry at 0x%lX\n", UNMAPPED_ENTRY);
    int64_t result = addThread(0x1000, reinterpret_cast<ThreadEntry>(UNMAPPED_ENTRY));
    if (result != 0) printOn(SERIAL, "badentry: addThread gave %ld\n", result);
    for (int i = 0; i < 100; i++) sleep(20);
    printOn(SERIAL, "badentry: still running\n");
    return 1;
}
