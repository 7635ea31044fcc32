// Benchmark program, run alone under -icount (the counter then counts instructions): what
// a tick and a turn cost as the threads of a process grow.
//   tickcost threads=N gaps=...  the only runnable thread reads the counter in a tight
//                                loop while the N-1 others sleep; each gap is one whole
//                                tick (entry, waking pass, selection, return) that found
//                                nobody due
//   turn threads=N gaps=...      one of N busy threads: each gap is the others' turns and
//                                the switch back in; tools/bench.py keeps the part beyond
//                                whole tick periods, the time from the tick to this
//                                thread's first instruction
// Ends with "BENCH done".
#include "../benchcore/benchlib.h"

namespace {

constexpr int TICK_GAPS = 61;  // a line of gaps stays within the kit's 512-byte print
constexpr int TURN2_GAPS = 41;
constexpr int TURN_FULL_GAPS = 7;
constexpr int THREADS = 1024;  // a process's limit
constexpr int FEW = 64;
// The sleepers of the 64-thread point wake after those added for 1024 were measured;
// then every thread is busy for the full rotation.
constexpr uint64_t FEW_SLEEP = 6000;
constexpr uint64_t MANY_SLEEP = 4000;
constexpr uint64_t TICK_THRESHOLD = 100;            // a reading takes a few counts; a tick hundreds
constexpr uint64_t SHORT_DEADLINE = 1000000000ULL;  // counts: about 1000 ticks
constexpr uint64_t LONG_DEADLINE = 20000000000ULL;  // about 20 rotations of 1024 threads

struct BENCH_PAGE Shared {
    volatile uint64_t sleepTicks;
    volatile uint64_t asleep;
    volatile uint64_t awake;
    volatile uint8_t stopPartner;
    volatile uint8_t stopBusy;
    uint64_t starts[TICK_GAPS];
    uint64_t gaps[TICK_GAPS];
    char line[512];
};
Shared S;
int Threads = 1;  // this one

void Record(const char* kind, int threads, int count, uint64_t deadline) {
    int n = Bench_RecordGaps(S.starts, S.gaps, count, Bench_Tsc() + deadline, TICK_THRESHOLD);
    Bench_Join(S.line, sizeof(S.line), S.gaps, n);
    Bench_Report("%s threads=%d gaps=%s\n", kind, threads, S.line);
}

[[noreturn]] void SleepThenSpin() {
    uint64_t ticks = S.sleepTicks;
    __atomic_fetch_add(&S.asleep, 1, __ATOMIC_SEQ_CST);
    sleep(ticks);
    __atomic_fetch_add(&S.awake, 1, __ATOMIC_SEQ_CST);
    while (!S.stopBusy) {}
    for (;;) sleep(BENCH_FOREVER);
}

NIMB_THREAD Partner() {
    while (!S.stopPartner) {}
    SleepThenSpin();
}

NIMB_THREAD Sleeper() {
    SleepThenSpin();
}

// Adds sleepers until the process has `total` threads (this one included), each asleep
// for `ticks`, and waits until all of them went to sleep.
bool GrowTo(int total, uint64_t ticks) {
    S.sleepTicks = ticks;
    for (; Threads < total; Threads++)
        if (addThread(0x1000, Sleeper) != 0) {
            Bench_Report("tickcost threads=%d error=addThread at=%d\n", total, Threads);
            return false;
        }
    while (S.asleep + 1 < static_cast<uint64_t>(total)) sleep(5);
    sleep(5);  // the last one counted itself just before its call
    return true;
}

}  // namespace

int main() {
    put(PROC_NAME, "benchtick", 9);
    sleep(BENCH_SETTLE_TICKS);
    Record("tickcost", 1, TICK_GAPS, SHORT_DEADLINE);
    if (addThread(0x1000, Partner) != 0) {
        Bench_Report("turn threads=2 error=addThread\n");
        Bench_Report("done\n");
        return 1;
    }
    Threads++;
    sleep(10);
    Record("turn", 2, TURN2_GAPS, SHORT_DEADLINE);
    S.sleepTicks = FEW_SLEEP;
    S.stopPartner = 1;  // it joins the sleepers
    bool grown = GrowTo(FEW, FEW_SLEEP);
    if (grown) Record("tickcost", FEW, TICK_GAPS, SHORT_DEADLINE);
    grown = grown && GrowTo(THREADS, MANY_SLEEP);
    if (grown) {
        Record("tickcost", THREADS, TICK_GAPS, SHORT_DEADLINE);
        while (S.awake + 1 < THREADS) sleep(50);
        Record("turn", THREADS, TURN_FULL_GAPS, LONG_DEADLINE);
    }
    S.stopBusy = 1;
    Bench_Report("done\n");
    return 0;
}
