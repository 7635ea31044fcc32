// A thread that runs past its stack: it recurses with a frame of 512 bytes until it faults
// in the guard page below its 8 KiB stack. The fault must end the process, and only it.
#include "nimb.h"

constexpr uint64_t STACK = 8192;
static volatile uint64_t Limit = ~0ull;  // never reached: the guard page comes first

static uint64_t __attribute__((noinline)) Recurse(uint64_t depth) {
    volatile uint8_t frame[512];
    frame[0] = static_cast<uint8_t>(depth);
    if (depth >= Limit) return frame[0];
    return Recurse(depth + 1) + frame[0];  // not a tail call
}

NIMB_THREAD Overflows() {
    printOn(SERIAL, "overflow: recursing on an 8 KiB stack\n");
    Recurse(0);
    for (;;) sleep(1000);
}

int main() {
    put(PROC_NAME, "overflow", 8);
    sleep(50);
    if (addThread(STACK, Overflows) != 0) printOn(SERIAL, "overflow: addThread refused\n");
    for (;;) sleep(1000);
}
