// Opens and closes a descriptor 100000 times; every pair must succeed, and the numbers
// must come round again rather than run out.
#include "nimb.h"

#ifndef DESCLOOP_PAIRS
#define DESCLOOP_PAIRS 100000
#endif

int main() {
    put(PROC_NAME, "descloop", 8);
    sleep(20);
    uint64_t failed = 0;
    int64_t highest = 0;
    for (uint64_t i = 0; i < DESCLOOP_PAIRS; i++) {
        int64_t desc = GetDesc("UI>Keyboard");
        int64_t removed = RemDesc(desc);
        if (desc > highest) highest = desc;
        if (desc >= 3 && removed == 0) continue;
        if (failed++ < 5) printOn(SERIAL, "descloop: pair %lu: GetDesc gave %ld, RemDesc %ld\n", i, desc, removed);
    }
    printOn(SERIAL, "descloop: %lu pairs, %lu failed, highest number %ld\n", static_cast<uint64_t>(DESCLOOP_PAIRS),
            failed, highest);
    return failed == 0 ? 0 : 1;
}
