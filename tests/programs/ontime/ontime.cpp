// Sleeps twice once the programs beside it are settled, saying before each sleep and
// after it what the call returned; the test times the lines.
#include "nimb.h"

constexpr uint64_t SETTLE_TICKS = 6000;
constexpr uint64_t NAP_TICKS = 2000;

int main() {
    put(PROC_NAME, "ontime", 6);
    sleep(SETTLE_TICKS);
    for (int i = 0; i < 2; i++) {
        printOn(SERIAL, "ontime: sleeping %lu ticks\n", NAP_TICKS);
        int64_t result = sleep(NAP_TICKS);
        printOn(SERIAL, "ontime: woke, result %ld\n", result);
    }
    return 0;
}
