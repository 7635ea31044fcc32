// Benchmark program, run alone under -icount (the counter then counts instructions):
//   call       the cost of the cheapest system calls, per call;
//   ualloc / getdesc   one ualloc (one GetDesc) with 10, 100, 1000, 10000 live blocks
//              (open descriptors), or the number at which the kernel refused more;
//   roundtrip  a sleep(0) hand-over between two threads and back;
//   share      the work 1, 2, 8 and 64 busy threads do per unit of time, next to the rate
//              of the same loop measured without interruption (the calibration).
// Ends with "BENCH done".
#include "benchlib.h"

extern "C" uint64_t Bench_BusyLoop(volatile uint64_t* counter, volatile uint8_t* stop, uint64_t rounds);

namespace {

constexpr int REPS = 7;
constexpr int MAX_BUSY = 64;
constexpr int CALLS_PER_REP = 1000;
constexpr int ROUND_TRIPS_PER_REP = 20;
constexpr uint64_t CALIBRATION_ROUNDS = 100000;
constexpr uint64_t SHARE_WINDOW_TICKS = 100;
constexpr int SHARE_REPS = 5;
constexpr int MAX_LIVE = 10000;
constexpr uint64_t PHASES = 4;

// Everything the threads write, away from the code.
struct BENCH_PAGE Shared {
    volatile uint64_t counters[MAX_BUSY * 8];  // one 64-byte line per busy thread
    volatile uint64_t calibration;
    volatile uint64_t nextIndex;
    volatile uint64_t phase;
    volatile uint8_t stop[PHASES];
    volatile uint8_t never;
    volatile uint8_t yieldStop;
    volatile uint64_t partnerRounds;  // sleep(0) calls of the second thread
    char buffer[16];
    char line[512];
};
Shared S;

// The lists of live objects come from ualloc when their phase starts, so that the image
// stays small for the figures before them (one more live block changes nothing).
void** Blocks;
int64_t* Descs;

// ---- the cheapest call -------------------------------------------------------------

struct CallCase {
    const char* name;
    uint64_t number, a, b, c;
};

uint64_t CallCost(const CallCase& call) {
    uint64_t took[REPS];
    for (int r = 0; r < REPS; r++) {
        uint64_t start = Bench_Tsc();
        for (int i = 0; i < CALLS_PER_REP; i++) Nimb_Syscall(call.number, call.a, call.b, call.c);
        took[r] = Bench_Tsc() - start;
    }
    return Bench_Median(took, REPS) / CALLS_PER_REP;
}

void MeasureCalls() {
    // Calls that do the least: an empty put, and three refusals after one look-up each.
    const CallCase cases[] = {
        {"put-empty", CALL_PUT, TERM, reinterpret_cast<uint64_t>(S.buffer), 0},
        {"ufree-unknown", CALL_UFREE, 0, 0, 0},
        {"remdesc-unknown", CALL_REM_DESC, 0, 0, 0},
        {"get-unknown", CALL_GET, 0x7FFFFFFF, reinterpret_cast<uint64_t>(S.buffer), 0},
    };
    for (const CallCase& c : cases) Bench_Report("call name=%s tsc=%lu\n", c.name, CallCost(c));
}

// ---- sleep(0) round trip -----------------------------------------------------------

NIMB_THREAD YieldPartner() {
    while (!S.yieldStop) {
        sleep(0);
        S.partnerRounds = S.partnerRounds + 1;
    }
    for (;;) sleep(BENCH_FOREVER);
}

void MeasureRoundTrip() {
    if (addThread(4096, YieldPartner) != 0) {
        Bench_Report("roundtrip error=addThread\n");
        return;
    }
    // Until the other thread has run a few times: it may start late.
    for (int i = 0; i < 100000 && S.partnerRounds < 10; i++) sleep(0);
    uint64_t took[REPS];
    // A round trip is one only if the other thread ran in it: its count must keep pace.
    uint64_t partnerBefore = S.partnerRounds;
    for (int r = 0; r < REPS; r++) {
        uint64_t start = Bench_Tsc();
        for (int i = 0; i < ROUND_TRIPS_PER_REP; i++) sleep(0);
        took[r] = (Bench_Tsc() - start) / ROUND_TRIPS_PER_REP;
    }
    uint64_t partnerRan = S.partnerRounds - partnerBefore;
    S.yieldStop = 1;
    Bench_Join(S.line, sizeof(S.line), took, REPS);
    Bench_Report("roundtrip tsc=%lu trips=%d partner=%lu reps=%s\n", Bench_Median(took, REPS),
                 REPS * ROUND_TRIPS_PER_REP, partnerRan, S.line);
    sleep(5);
}

// ---- processor share -----------------------------------------------------------------

NIMB_THREAD BusyThread() {
    uint64_t index = __atomic_fetch_add(&S.nextIndex, 1, __ATOMIC_SEQ_CST);
    uint64_t phase = S.phase;
    if (index < MAX_BUSY) Bench_BusyLoop(&S.counters[index * 8], &S.stop[phase], ~0ULL >> 2);
    for (;;) sleep(BENCH_FOREVER);
}

uint64_t Work() {
    uint64_t sum = 0;
    for (int i = 0; i < MAX_BUSY; i++) sum += S.counters[i * 8];
    return sum;
}

// The loop's best time for a fixed number of rounds: some runs fall between two ticks.
uint64_t Calibrate() {
    uint64_t best = ~0ULL;
    for (int i = 0; i < 30; i++) {
        uint64_t start = Bench_Tsc();
        Bench_BusyLoop(&S.calibration, &S.never, CALIBRATION_ROUNDS);
        uint64_t took = Bench_Tsc() - start;
        if (took < best) best = took;
    }
    return best;
}

void MeasureShare(uint64_t phase, int threads, uint64_t calibration) {
    S.phase = phase;
    for (int i = 0; i < threads; i++)
        if (addThread(4096, BusyThread) != 0) {
            Bench_Report("share threads=%d error=addThread at=%d\n", threads, i);
            S.stop[phase] = 1;
            return;
        }
    sleep(20);
    uint64_t work[SHARE_REPS], tsc[SHARE_REPS];
    for (int r = 0; r < SHARE_REPS; r++) {
        uint64_t w0 = Work(), t0 = Bench_Tsc();
        sleep(SHARE_WINDOW_TICKS);
        uint64_t t1 = Bench_Tsc(), w1 = Work();
        work[r] = w1 - w0;
        tsc[r] = t1 - t0;
    }
    S.stop[phase] = 1;
    char tscs[200];
    Bench_Join(S.line, sizeof(S.line), work, SHARE_REPS);
    Bench_Join(tscs, sizeof(tscs), tsc, SHARE_REPS);
    Bench_Report("share threads=%d calrounds=%lu caltsc=%lu work=%s tsc=%s\n", threads, CALIBRATION_ROUNDS, calibration,
                 S.line, tscs);
    sleep(20);
}

// ---- cost with many live objects -----------------------------------------------------

constexpr int LIVE_POINTS[] = {10, 100, 1000, 10000};

void MeasureUalloc() {
    Blocks = static_cast<void**>(ualloc(MAX_LIVE * sizeof(void*)));
    if (Blocks == nullptr) {
        Bench_Report("ualloc error=list\n");
        return;
    }
    int live = 0;
    for (int target : LIVE_POINTS) {
        while (live < target) {
            void* p = ualloc(4096);
            if (p == nullptr) break;
            Blocks[live++] = p;
        }
        if (live < target) {
            Bench_Report("ualloc n=%d refused=%d\n", target, live);
            break;
        }
        uint64_t took[REPS];
        int got = 0;
        for (int r = 0; r < REPS; r++) {
            uint64_t start = Bench_Tsc();
            void* p = ualloc(4096);
            uint64_t end = Bench_Tsc();
            if (p == nullptr) break;
            ufree(p);
            took[got++] = end - start;
        }
        if (got < REPS) {
            Bench_Report("ualloc n=%d refused=%d\n", target, live);
            break;
        }
        Bench_Join(S.line, sizeof(S.line), took, REPS);
        Bench_Report("ualloc n=%d tsc=%lu reps=%s\n", target, Bench_Median(took, REPS), S.line);
    }
    while (live > 0) ufree(Blocks[--live]);
    ufree(Blocks);
}

void MeasureGetDesc() {
    static const char path[] = "UI>Keyboard";
    Descs = static_cast<int64_t*>(ualloc(MAX_LIVE * sizeof(int64_t)));
    if (Descs == nullptr) {
        Bench_Report("getdesc error=list\n");
        return;
    }
    int live = 0;
    for (int target : LIVE_POINTS) {
        while (live < target) {
            int64_t d = GetDesc(path, sizeof(path) - 1);
            if (d < 0) break;
            Descs[live++] = d;
        }
        if (live < target) {
            Bench_Report("getdesc n=%d refused=%d\n", target, live);
            break;
        }
        uint64_t took[REPS];
        int got = 0;
        for (int r = 0; r < REPS; r++) {
            uint64_t start = Bench_Tsc();
            int64_t d = GetDesc(path, sizeof(path) - 1);
            uint64_t end = Bench_Tsc();
            if (d < 0) break;
            RemDesc(static_cast<uint64_t>(d));
            took[got++] = end - start;
        }
        if (got < REPS) {
            Bench_Report("getdesc n=%d refused=%d\n", target, live);
            break;
        }
        Bench_Join(S.line, sizeof(S.line), took, REPS);
        Bench_Report("getdesc n=%d tsc=%lu reps=%s\n", target, Bench_Median(took, REPS), S.line);
    }
    while (live > 0) RemDesc(static_cast<uint64_t>(Descs[--live]));
    ufree(Descs);
}

}  // namespace

int main() {
    put(PROC_NAME, "benchcore", 9);
    sleep(BENCH_SETTLE_TICKS);
    // The object counts first: threads made for the later figures would take kernel
    // memory that the counts then could not use.
    MeasureCalls();
    MeasureUalloc();
    MeasureGetDesc();
    MeasureRoundTrip();
    uint64_t calibration = Calibrate();
    const int threads[PHASES] = {1, 2, 8, 64};
    for (uint64_t phase = 0; phase < PHASES; phase++) MeasureShare(phase, threads[phase], calibration);
    Bench_Report("done\n");
    return 0;
}
