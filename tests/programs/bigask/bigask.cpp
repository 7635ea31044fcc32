// Two legal but large requests: a 1500 MiB block and a thread with a 1 GiB stack. Either
// may be refused (0, -1); what is given must work, and the kernel must go on.
#include "nimb.h"

constexpr uint64_t BIG_BLOCK = 1500ull << 20;
constexpr uint64_t BIG_STACK = 1ull << 30;
// Stays 0 until the thread has run, then becomes 1 if its stack kept the values or -1 if not;
// volatile because main polls it.
static volatile int StackWorks = 0;

NIMB_THREAD OnBigStack() {
    volatile uint64_t local[64];
    for (int i = 0; i < 64; i++) local[i] = i;
    StackWorks = local[63] == 63 ? 1 : -1;
    for (;;) sleep(1000);
}

static const char* BlockVerdict(volatile uint8_t* block) {
    if (block == nullptr) return "gives 0";
    bool ok = true;
    // Makes 24 probes, at 0, 64, ... 1472 MiB. The block's last byte lies beyond the final probe,
    // so it is checked on its own below.
    for (uint64_t off = 0; off < BIG_BLOCK; off += 64ull << 20) {
        ok = ok && block[off] == 0;
        block[off] = 0x77;
        ok = ok && block[off] == 0x77;
    }
    ok = ok && block[BIG_BLOCK - 1] == 0;
    block[BIG_BLOCK - 1] = 0x55;
    ok = ok && block[BIG_BLOCK - 1] == 0x55;
    // ufree stands to the left of ok so that the block is given back even after a failed check.
    ok = ufree(const_cast<uint8_t*>(block)) == 0 && ok;
    return ok ? "gives a block that works" : "gives a block that does NOT work";
}

int main() {
    put(PROC_NAME, "bigask", 6);
    sleep(300);
    auto* block = static_cast<volatile uint8_t*>(ualloc(BIG_BLOCK));
    printOn(SERIAL, "bigask: ualloc(1500 MiB) %s\n", BlockVerdict(block));
    int64_t thread = addThread(BIG_STACK, OnBigStack);
    // Waits at most 200 times 10 ticks, and only for a granted thread: a refused one would leave
    // StackWorks at 0.
    if (thread == 0)
        for (int i = 0; i < 200 && StackWorks == 0; i++) sleep(10);
    if (thread != 0)
        printOn(SERIAL, "bigask: addThread with a 1 GiB stack gives %ld\n", thread);
    else
        printOn(SERIAL, "bigask: addThread with a 1 GiB stack gives a thread that %s\n",
                StackWorks == 1 ? "runs" : "does NOT run");
    printOn(SERIAL, "bigask: still here\n");
    return 0;
}
