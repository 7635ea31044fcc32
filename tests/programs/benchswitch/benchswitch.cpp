// Benchmark program, the holder of the process-switch figure (run under -icount beside
// benchpartner, nothing else runnable): for 0, 1, 16 and 256 MiB of private memory, taken
// with one ualloc and touched page by page, it records the gaps in which it did not run.
// A gap is the partner's turn and the switches on both sides of it; tools/bench.py keeps
// the part of each gap beyond whole tick periods, which is the time from the tick to this
// process's first instruction (the partner records the other direction).
// One line per amount: "BENCH switch role=holder mib=M from=T to=T gaps=...", then "done".
#include "../benchcore/benchlib.h"

namespace {

constexpr int SKIP = 4;                       // gaps right after the allocation, before the rotation settles
constexpr int GAPS = 24;                      // per report line
constexpr int LINES = 2;                      // report lines per amount
constexpr uint64_t DEADLINE = 4000000000ULL;  // counts (about 4 s under -icount) per amount
constexpr uint64_t MIB[] = {0, 1, 16, 256};

struct BENCH_PAGE Record {
    uint64_t starts[GAPS];
    uint64_t gaps[GAPS];
    char line[400];
};
Record R;

void Measure(uint64_t mib) {
    uint8_t* block = nullptr;
    if (mib != 0) {
        block = static_cast<uint8_t*>(ualloc(mib << 20));
        if (block == nullptr) {
            Bench_Report("switch role=holder mib=%lu refused\n", mib);
            return;
        }
        Bench_Report("switch role=holder mib=%lu allocated\n", mib);
        for (uint64_t at = 0; at < (mib << 20); at += 4096) block[at] = 1;
    }
    // Progress for the reader: a kernel whose switches outlast a tick stalls after this.
    Bench_Report("switch role=holder mib=%lu held\n", mib);
    uint64_t deadline = Bench_Tsc() + DEADLINE;
    Bench_RecordGaps(R.starts, R.gaps, SKIP, deadline);
    for (int l = 0; l < LINES; l++) {
        int n = Bench_RecordGaps(R.starts, R.gaps, GAPS, deadline);
        if (n == 0) break;
        Bench_Join(R.line, sizeof(R.line), R.gaps, n);
        Bench_Report("switch role=holder mib=%lu from=%lu to=%lu gaps=%s\n", mib, R.starts[0],
                     R.starts[n - 1] + R.gaps[n - 1], R.line);
    }
    if (block != nullptr) ufree(block);
}

}  // namespace

int main() {
    put(PROC_NAME, "benchswitch", 11);
    sleep(BENCH_SETTLE_TICKS);
    for (uint64_t mib : MIB) Measure(mib);
    Bench_Report("done\n");
    return 0;
}
