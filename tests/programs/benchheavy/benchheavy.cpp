// Benchmark program of the latency figures (run under -icount beside benchpacer):
//  - first, alone: ualloc of N pages and a first store into each, against clearing N pages
//    that are already mapped and touched (rep stosq), median of RUNS, for N in PAGES:
//    "BENCH touch pages=N alloc=A clear=C";
//  - then, while the pacer runs: large calls, one at a time, each as
//    "BENCH heavy call=NAME mib=M from=T to=T result=R" (the counter around the call), so
//    that tools/bench.py can find the pacer's longest silence during each. A call the
//    kernel refuses on this machine reports result=-1 or 0;
//  - then it waits while benchleaver and benchfaulter end with much memory held.
#include "../benchcore/benchlib.h"

namespace {

constexpr int RUNS = 5;
constexpr uint64_t PAGES[] = {64, 256, 1024, 4096, 16384};
constexpr uint64_t MAX_PAGES = 16384;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t PUT_BYTES = 1 << 20;
constexpr uint64_t CALLS_AT_TICKS = BENCH_SETTLE_TICKS + 1700;  // the pacer is calibrated
// From the end of the calls (about tick 3100, or 3700 where the largest calls run) until
// benchleaver and benchfaulter, which end at about ticks 3950 and 4350, are gone.
constexpr uint64_t LEAVERS_DONE_TICKS = 1500;

struct BENCH_PAGE Record {
    uint64_t alloc[RUNS];
    uint64_t clear[RUNS];
};
Record R;

void ClearQwords(void* dest, uint64_t qwords) {
    asm volatile("rep stosq" : "+D"(dest), "+c"(qwords) : "a"(0) : "memory");
}

void Touch(uint8_t* block, uint64_t pages) {
    for (uint64_t i = 0; i < pages; i++) block[i * PAGE] = 1;
}

void MeasureTouch(uint8_t* buffer) {
    for (uint64_t pages : PAGES) {
        for (int r = 0; r < RUNS; r++) {
            uint64_t t0 = Bench_Tsc();
            ClearQwords(buffer, pages * PAGE / 8);
            uint64_t t1 = Bench_Tsc();
            auto* block = static_cast<uint8_t*>(ualloc(pages * PAGE));
            if (block == nullptr) {
                Bench_Report("touch pages=%lu refused\n", pages);
                return;
            }
            Touch(block, pages);
            uint64_t t2 = Bench_Tsc();
            ufree(block);
            R.clear[r] = t1 - t0;
            R.alloc[r] = t2 - t1;
        }
        Bench_Report("touch pages=%lu alloc=%lu clear=%lu\n", pages, Bench_Median(R.alloc, RUNS),
                     Bench_Median(R.clear, RUNS));
    }
}

NIMB_THREAD Parked() {
    for (;;) sleep(BENCH_FOREVER);
}

void Report(const char* name, uint64_t mib, uint64_t from, int64_t result) {
    Bench_Report("heavy call=%s mib=%lu from=%lu to=%lu result=%ld\n", name, mib, from, Bench_Tsc(), result);
    sleep(50);  // the pacer's rhythm settles between two calls
}

void Allocate(uint64_t mib) {
    uint64_t from = Bench_Tsc();
    void* block = ualloc(mib << 20);
    Report("ualloc", mib, from, block == nullptr ? 0 : 1);
    if (block == nullptr) return;
    from = Bench_Tsc();
    int64_t freed = ufree(block);
    Report("ufree", mib, from, freed);
}

void AddThread(uint64_t mib) {
    uint64_t from = Bench_Tsc();
    int64_t result = addThread(mib << 20, Parked);
    Report("addThread", mib, from, result);
}

void Put(char* bytes) {
    for (uint64_t i = 0; i < PUT_BYTES; i++) bytes[i] = (i % 100) == 99 ? '\n' : '.';
    uint64_t from = Bench_Tsc();
    int64_t result = put(SERIAL, bytes, PUT_BYTES);
    printOn(SERIAL, "\n");
    Report("put", 1, from, result);
}

}  // namespace

int main() {
    put(PROC_NAME, "benchheavy", 10);
    sleep(BENCH_SETTLE_TICKS);
    auto* buffer = static_cast<uint8_t*>(ualloc(MAX_PAGES * PAGE));
    if (buffer != nullptr) {
        Touch(buffer, MAX_PAGES);
        MeasureTouch(buffer);
        ufree(buffer);
    }
    Bench_Report("touch done\n");
    sleep(CALLS_AT_TICKS);
    Allocate(256);
    Allocate(512);
    AddThread(512);
    AddThread(1024);
    auto* bytes = static_cast<char*>(ualloc(PUT_BYTES));
    if (bytes != nullptr) Put(bytes);
    sleep(LEAVERS_DONE_TICKS);  // benchleaver and benchfaulter end meanwhile
    Bench_Report("done\n");
    return 0;
}
