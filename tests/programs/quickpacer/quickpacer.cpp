// Keeps a quick pace: sleep(1) after sleep(1), one line every 5 rounds, for as long as
// the machine runs. A call that keeps others waiting shows as a stretch without lines.
#include "nimb.h"

int main() {
    put(PROC_NAME, "quickpacer", 10);
    for (uint64_t i = 1;; i++) {
        sleep(1);
        if (i % 5 == 0) printOn(SERIAL, "quickpacer %lu\n", i / 5);
    }
}
