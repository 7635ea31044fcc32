// Benchmark program, the partner of benchswitch: holds nothing, and records the gaps in
// which it did not run, in lines of its own: where each gap began and how long it was.
// tools/bench.py assigns each gap to the amount the holder held at that moment. Runs
// until the machine stops.
#include "../benchcore/benchlib.h"

namespace {

constexpr int GAPS = 8;  // short lines: more of them fall wholly inside one amount

struct BENCH_PAGE Record {
    uint64_t starts[GAPS];
    uint64_t gaps[GAPS];
    char line[200];
    char at[200];
};
Record R;

}  // namespace

int main() {
    put(PROC_NAME, "benchpartner", 12);
    sleep(BENCH_SETTLE_TICKS);
    for (;;) {
        int n = Bench_RecordGaps(R.starts, R.gaps, GAPS, ~0ULL);
        Bench_Join(R.line, sizeof(R.line), R.gaps, n);
        Bench_Join(R.at, sizeof(R.at), R.starts, n);
        Bench_Report("switch role=partner at=%s gaps=%s\n", R.at, R.line);
    }
}
