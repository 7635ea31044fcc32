// Benchmark program, the pacer of the latency figure (run under -icount beside benchheavy):
// one sleep(1) after another, and a report of every silence between two returns that is
// longer than twice its usual one: "BENCH pace at=T gap=G" (the counter before the sleep,
// and how long until it returned). The usual silence is the median of its first rounds,
// with nothing else running. It stops after ROUNDS rounds.
#include "../benchcore/benchlib.h"

namespace {

constexpr uint64_t START_TICKS = BENCH_SETTLE_TICKS + 1500;  // benchheavy's first figures are over
constexpr int CALIBRATION = 31;
constexpr uint64_t ROUNDS = 40000;

struct BENCH_PAGE Record {
    uint64_t usual[CALIBRATION];
};
Record R;

}  // namespace

int main() {
    put(PROC_NAME, "benchpacer", 10);
    sleep(START_TICKS);
    for (int i = 0; i < CALIBRATION; i++) {
        uint64_t before = Bench_Tsc();
        sleep(1);
        R.usual[i] = Bench_Tsc() - before;
    }
    uint64_t usual = Bench_Median(R.usual, CALIBRATION);
    Bench_Report("pace usual=%lu\n", usual);
    for (uint64_t i = 0; i < ROUNDS; i++) {
        uint64_t before = Bench_Tsc();
        sleep(1);
        uint64_t gap = Bench_Tsc() - before;
        if (gap > 2 * usual) Bench_Report("pace at=%lu gap=%lu\n", before, gap);
    }
    Bench_Report("pace done\n");
    return 0;
}
