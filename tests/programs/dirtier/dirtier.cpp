// Leaves dirty memory behind: fills blocks with 0xA5 before freeing them, opens and closes
// descriptors (kernel records in between), and fills the stacks of threads that end with
// the process.
#include "nimb.h"

constexpr int ROUNDS = 30;
constexpr uint64_t SIZES[] = {0x1000, 0x4000, 0x10000, 0x40000};
constexpr int THREADS = 4;
static volatile int Filled = 0;

NIMB_THREAD Scribbler() {
    volatile uint8_t junk[0x2000];
    for (uint64_t i = 0; i < sizeof(junk); i++) junk[i] = 0xA5;
    __atomic_fetch_add(&Filled, 1, __ATOMIC_SEQ_CST);
    for (;;) sleep(1000);
}

int main() {
    put(PROC_NAME, "dirtier", 7);
    for (int t = 0; t < THREADS; t++) addThread(0x4000, Scribbler);
    for (int round = 0; round < ROUNDS; round++) {
        void* blocks[4];
        for (int i = 0; i < 4; i++) {
            blocks[i] = ualloc(SIZES[i]);
            if (blocks[i] != nullptr) memset(blocks[i], 0xA5, SIZES[i]);
        }
        int64_t desc = GetDesc("UI>Keyboard");
        RemDesc(desc);
        for (int i = 0; i < 4; i++)
            if (blocks[i] != nullptr) ufree(blocks[i]);
        sleep(10);
    }
    printOn(SERIAL, "dirtier: %d rounds of dirty blocks freed, %d stacks filled\n", ROUNDS, Filled);
    return 0;
}
