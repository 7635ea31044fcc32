// The largest ualloc and addThread the kernel grants this process, each announced before
// and after: another program must keep running while either call is under way. Sizes are
// tried from 256 MiB down in 16 MiB steps (a refusal answers at once).
#include "nimb.h"

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t LARGEST = 256 * MIB;
constexpr uint64_t STEP = 16 * MIB;
static volatile int StackWorks = 0;

// Uses four pages of its new stack, then parks.
NIMB_THREAD OnBigStack() {
    volatile uint8_t pages[4 * 4096];
    for (uint64_t at = 0; at < sizeof(pages); at += 4096) pages[at] = static_cast<uint8_t>(at >> 12);
    bool kept = pages[0] == 0 && pages[3 * 4096] == 3;
    StackWorks = kept ? 1 : -1;
    for (;;) sleep(1000);
}

// The size of the first granted request, after the lines around it; 0 if none was.
static uint64_t Largest(const char* call, bool (*ask)(uint64_t)) {
    for (uint64_t size = LARGEST; size >= STEP; size -= STEP) {
        printOn(SERIAL, "bigcalls: %s of %lu MiB starts\n", call, size / MIB);
        bool granted = ask(size);
        printOn(SERIAL, "bigcalls: %s of %lu MiB %s\n", call, size / MIB, granted ? "returned" : "refused");
        if (granted) return size;
    }
    return 0;
}

static void* Block = nullptr;

int main() {
    put(PROC_NAME, "bigcalls", 8);
    sleep(100);  // the pacer is under way
    uint64_t block = Largest("ualloc", [](uint64_t size) { return (Block = ualloc(size)) != nullptr; });
    if (block != 0) {
        auto* bytes = static_cast<volatile uint8_t*>(Block);
        bytes[0] = 1;
        bytes[block - 1] = 2;
        printOn(SERIAL, "bigcalls: ufree of %lu MiB starts\n", block / MIB);
        printOn(SERIAL, "bigcalls: ufree of %lu MiB gives %ld\n", block / MIB, ufree(Block));
    }
    uint64_t stack = Largest("addThread", [](uint64_t size) { return addThread(size, OnBigStack) == 0; });
    for (int i = 0; i < 200 && stack != 0 && StackWorks == 0; i++) sleep(10);
    printOn(SERIAL, "bigcalls: done, the thread %s\n", StackWorks == 1 ? "runs" : "does NOT run");
    return 0;
}
