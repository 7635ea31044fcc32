// Keeps a pattern on its own stack and checks it every 50 ticks: another process must not
// be able to change it (stackprober tries).
#include "nimb.h"

constexpr int WORDS = 256;
constexpr int ROUNDS = 40;

// Built at run time, so that the words never appear whole in any program image.
static volatile uint32_t High = 0x5AFE57AC, Low = 0xC0DE0000;

static uint64_t Pattern(int i) {
    return (static_cast<uint64_t>(High) << 32) | (Low + static_cast<uint32_t>(i));
}

int main() {
    put(PROC_NAME, "stackkeeper", 11);
    volatile uint64_t area[WORDS];
    for (int i = 0; i < WORDS; i++) area[i] = Pattern(i);
    printOn(SERIAL, "stackkeeper: pattern at 0x%lX\n", reinterpret_cast<uint64_t>(&area[0]));
    for (int round = 1; round <= ROUNDS; round++) {
        sleep(50);
        for (int i = 0; i < WORDS; i++) {
            if (area[i] == Pattern(i)) continue;
            printOn(SERIAL, "stackkeeper: pattern changed at 0x%lX in round %d: 0x%lX\n",
                    reinterpret_cast<uint64_t>(&area[i]), round, area[i]);
            return 1;
        }
    }
    printOn(SERIAL, "stackkeeper: pattern unchanged\n");
    return 0;
}
