// Benchmark program of the latency figures (run under -icount beside benchpacer and
// benchheavy): a process that holds much memory and then ends, so that the kernel gives it
// all back while the pacer runs. Once benchheavy's calls are over it takes a block of
// LEAVE_MIB MiB, lets the pacer settle, reports "BENCH leave call=NAME mib=M from=T
// result=R" and ends: by exit, or (built with BENCH_LEAVE_BY_FAULT, as benchfaulter) by
// a store to an address it was never given. result=0 means the block was refused, and the
// process ends without it.
#include "../benchcore/benchlib.h"

namespace {

constexpr uint64_t LEAVE_MIB = 256;
#ifdef BENCH_LEAVE_BY_FAULT
constexpr const char* NAME = "benchfaulter";
constexpr const char* CALL = "fault";
// Late enough that its ualloc is past the window of benchleaver's figure.
constexpr uint64_t LEAVE_AT_TICKS = BENCH_SETTLE_TICKS + 3900;
#else
constexpr const char* NAME = "benchleaver";
constexpr const char* CALL = "exit";
constexpr uint64_t LEAVE_AT_TICKS = BENCH_SETTLE_TICKS + 3500;
#endif

}  // namespace

int main() {
    put(PROC_NAME, NAME, strlen(NAME));
    sleep(LEAVE_AT_TICKS);
    auto* block = static_cast<volatile uint8_t*>(ualloc(LEAVE_MIB << 20));
    if (block != nullptr) block[0] = 1;
    sleep(50);  // the pacer's rhythm settles
    Bench_Report("leave call=%s mib=%lu from=%lu result=%d\n", CALL, LEAVE_MIB, Bench_Tsc(), block != nullptr);
#ifdef BENCH_LEAVE_BY_FAULT
    asm volatile("movq $1, 8" ::: "memory");  // page 0 is never mapped
#endif
    return 0;
}
