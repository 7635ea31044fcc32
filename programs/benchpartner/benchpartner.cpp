// Benchmark program, the partner of benchswitch: holds nothing, and records the gaps in
// which it did not run, in lines of its own. tools/bench.py assigns each line to the
// holder's amount by the span of counter values it covers. Runs until the machine stops.
#include "../benchcore/benchlib.h"

namespace {

constexpr int GAPS = 8;  // short lines: more of them fall wholly inside one amount

struct BENCH_PAGE Record {
    uint64_t starts[GAPS];
    uint64_t gaps[GAPS];
    char line[400];
};
Record R;

}  // namespace

int main() {
    put(PROC_NAME, "benchpartner", 12);
    sleep(BENCH_SETTLE_TICKS);
    for (;;) {
        int n = Bench_RecordGaps(R.starts, R.gaps, GAPS, ~0ULL);
        Bench_Join(R.line, sizeof(R.line), R.gaps, n);
        Bench_Report("switch role=partner from=%lu to=%lu gaps=%s\n", R.starts[0], R.starts[n - 1] + R.gaps[n - 1],
                     R.line);
    }
}
