// Benchmark program, run alone in a plain (not instruction-counted) boot:
//   user       the counter at this program's first instructions, the end of the boot;
//   term       one put of 200 lines to the terminal, with the screen already full, so
//              every line scrolls. Five times.
//   termlines  the same 200 lines, one put per line. Five times.
// Ends with "BENCH done".
#include "../benchcore/benchlib.h"

namespace {

constexpr int LINES = 200;
constexpr int LINE_CHARS = 100;  // and a newline
constexpr int REPS = 5;

struct BENCH_PAGE Text {
    char lines[LINES * (LINE_CHARS + 1)];
    char report[256];
};
Text T;

}  // namespace

int main() {
    uint64_t first = Bench_Tsc();
    put(PROC_NAME, "benchterm", 9);
    Bench_Report("user tsc=%lu\n", first);
    sleep(BENCH_SETTLE_TICKS);
    for (int i = 0; i < LINES; i++) {
        char* line = T.lines + i * (LINE_CHARS + 1);
        for (int k = 0; k < LINE_CHARS; k++) line[k] = static_cast<char>('a' + (i + k) % 26);
        line[LINE_CHARS] = '\n';
    }
    put(TERM, T.lines, sizeof(T.lines) / 2);  // fills the screen: from here on every line scrolls
    uint64_t took[REPS];
    for (int r = 0; r < REPS; r++) {
        uint64_t start = Bench_Tsc();
        put(TERM, T.lines, sizeof(T.lines));
        took[r] = Bench_Tsc() - start;
    }
    Bench_Join(T.report, sizeof(T.report), took, REPS);
    Bench_Report("term lines=%d tsc=%lu reps=%s\n", LINES, Bench_Median(took, REPS), T.report);
    for (int r = 0; r < REPS; r++) {
        uint64_t start = Bench_Tsc();
        for (int i = 0; i < LINES; i++) put(TERM, T.lines + i * (LINE_CHARS + 1), LINE_CHARS + 1);
        took[r] = Bench_Tsc() - start;
    }
    Bench_Join(T.report, sizeof(T.report), took, REPS);
    Bench_Report("termlines lines=%d tsc=%lu reps=%s\n", LINES, Bench_Median(took, REPS), T.report);
    Bench_Report("done\n");
    return 0;
}
