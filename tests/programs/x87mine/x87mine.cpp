// Holds seven values and a control word of its own in the x87 registers while other
// programs do the same with theirs (X87_SEED, set when it is built, makes them differ),
// and checks after every sleep and every stretch of ticks that they are still its own.
// It must start with a clean x87 state, and so must a thread it adds.
#include "nimb.h"

#ifndef X87_SEED
#define X87_SEED 1
#endif

extern "C" {
void X87_Hold(const int64_t* values, uint64_t control);
uint64_t X87_Release(int64_t* values);
void X87_Environment(uint32_t* env);
}

constexpr int ROUNDS = 120;
constexpr int VALUES = 7;
// All exceptions masked, as after FNINIT, with a rounding mode of its own.
constexpr uint64_t CONTROL = 0x037F | (X87_SEED & 3) << 10;

// As FNINIT leaves it: every exception masked, nothing pending, every register empty.
static bool Clean() {
    uint32_t env[7];
    X87_Environment(env);
    return (env[0] & 0xFFFF) == 0x037F && (env[1] & 0xFFFF) == 0 && (env[2] & 0xFFFF) == 0xFFFF;
}

static volatile int ThreadClean = -1;

NIMB_THREAD Fresh() {
    ThreadClean = Clean();
    for (;;) sleep(1000);
}

static const char* YesNo(bool b) {
    return b ? "yes" : "no";
}

int main() {
    char name[16];
    int n = format(name, sizeof(name), "x87mine%d", X87_SEED);
    put(PROC_NAME, name, n);
    bool clean = Clean();
    int64_t mine[VALUES];
    for (int i = 0; i < VALUES; i++) mine[i] = X87_SEED * 1000003 + i * 7919;
    X87_Hold(mine, CONTROL);
    if (addThread(0x2000, Fresh) != 0) printOn(SERIAL, "%s: addThread failed\n", name);
    int wrong = 0;
    for (int round = 0; round < ROUNDS; round++) {
        if (round % 2)
            sleep(1);
        else
            for (int i = 0; i < 200000; i++) asm volatile("");  // ticks take the processor meanwhile
        int64_t seen[VALUES];
        uint64_t control = X87_Release(seen) & 0xFFFF;
        if (control != CONTROL || memcmp(seen, mine, sizeof(mine)) != 0) wrong++;
        X87_Hold(mine, CONTROL);
    }
    while (ThreadClean < 0) sleep(1);
    printOn(SERIAL, "%s: clean at start %s, new thread clean %s, %d of %d rounds wrong\n", name, YesNo(clean),
            YesNo(ThreadClean == 1), wrong, ROUNDS);
    return 0;
}
