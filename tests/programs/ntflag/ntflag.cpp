// Sets the nested-task flag, which ring 3 may hold, before the calls that give the
// processor away (sleep, and exit at the end) and while ticks take it away; the kernel
// must run without it and give it back unchanged.
#include "nimb.h"

constexpr uint64_t NT = 0x4000;
constexpr int SLEEPS = 5;
constexpr int EXIT_CODE = 7;

static void SetNT() {
    asm volatile("pushfq\n\torq %0, (%%rsp)\n\tpopfq" ::"i"(NT) : "memory", "cc");
}

static bool NTSet() {
    uint64_t flags;
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    return flags & NT;
}

int main() {
    put(PROC_NAME, "ntflag", 6);
    int kept = 0;
    for (int i = 0; i < SLEEPS; i++) {
        SetNT();
        sleep(1 + i % 2);
        kept += NTSet();
        sleep(0);  // a refused wait hands over all the same
    }
    SetNT();
    for (uint64_t i = 0; i < 20000000; i++) asm volatile("");  // ticks while it is set
    kept += NTSet();
    printOn(SERIAL, "ntflag: NT kept over %d of %d calls and ticks\n", kept, SLEEPS + 1);
    SetNT();
    exit(EXIT_CODE);
    return 1;
}
