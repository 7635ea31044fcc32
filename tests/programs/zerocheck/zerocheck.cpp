// Every page a program sees for the first time must read as zero: the rest of its image's
// last page, each new block (taken while dirtier frees dirty ones) and each new stack.
#include "nimb.h"

constexpr int ROUNDS = 60;
constexpr uint64_t SIZES[] = {0x1000, 0x4000, 0x10000, 0x40000};
constexpr int THREADS = 6;

static volatile uint64_t NonZero = 0, Blocks = 0, Stacks = 0;

static uint64_t CountNonZero(const volatile uint8_t* p, uint64_t n) {
    uint64_t bad = 0;
    for (uint64_t i = 0; i < n; i++) bad += p[i] != 0;
    return bad;
}

// A new thread looks at its whole stack below its own frame.
extern "C" void ZeroCheck_Entry();
extern "C" [[noreturn]] void ZeroCheck_Stack(uint64_t base) {
    uint64_t sp;
    asm volatile("movq %%rsp, %0" : "=r"(sp));
    uint64_t bad = CountNonZero(reinterpret_cast<const volatile uint8_t*>(base), sp - 256 - base);
    __atomic_fetch_add(&NonZero, bad, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&Stacks, 1, __ATOMIC_SEQ_CST);
    if (bad != 0) printOn(SERIAL, "zerocheck: new stack at 0x%lX holds %lu non-zero bytes\n", base, bad);
    for (;;) sleep(1000);
}

int main() {
    put(PROC_NAME, "zerocheck", 9);
    uint64_t end = reinterpret_cast<uint64_t>(Kit_ImageEnd);
    uint64_t tail = ((end + 0xFFF) & ~0xFFFull) - end;
    uint64_t tailBad = CountNonZero(reinterpret_cast<const volatile uint8_t*>(end), tail);
    printOn(SERIAL, "zerocheck: image tail of %lu bytes, %lu non-zero\n", tail, tailBad);
    NonZero = tailBad;
    for (int round = 0; round < ROUNDS; round++) {
        sleep(15);
        for (int i = 0; i < 4; i++) {
            auto* block = static_cast<volatile uint8_t*>(ualloc(SIZES[i]));
            if (block == nullptr) continue;
            uint64_t bad = CountNonZero(block, SIZES[i]);
            if (bad != 0)
                printOn(SERIAL, "zerocheck: new block at 0x%lX holds %lu non-zero bytes\n",
                        reinterpret_cast<uint64_t>(block), bad);
            NonZero = NonZero + bad;
            Blocks = Blocks + 1;
            memset(const_cast<uint8_t*>(block), 0x3C, SIZES[i]);
            ufree(const_cast<uint8_t*>(block));
        }
        if (round % 10 == 9 && round / 10 < THREADS) addThread(0x4000, ZeroCheck_Entry);
    }
    for (int i = 0; i < 100 && Stacks < THREADS; i++) sleep(10);
    printOn(SERIAL, "zerocheck: %lu blocks and %lu stacks checked, %lu non-zero bytes\n", Blocks, Stacks, NonZero);
    return 0;
}
