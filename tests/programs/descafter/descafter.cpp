// Opens and closes a descriptor once every 250 ticks, for as long as the machine runs: it
// must still get one after another program has opened and closed many.
#include "nimb.h"

int main() {
    put(PROC_NAME, "descafter", 9);
    for (uint64_t round = 1;; round++) {
        int64_t desc = GetDesc("UI>Serial");
        int64_t removed = RemDesc(desc);
        printOn(SERIAL, "descafter: round %lu: GetDesc gave %ld, RemDesc %ld\n", round, desc, removed);
        sleep(250);
    }
}
