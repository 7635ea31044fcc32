// /init of the Linux peer: a static program, booted by Debian's stock kernel from an
// initramfs of its own in the same QEMU machine as Nimb's benchmarks (q35, TCG, one
// processor, -icount). It runs the loops of tests/programs/benchcore beside the Linux calls
// that do the same job and prints the same "BENCH" lines on the console:
//   call name=getppid      the cheapest call, per call
//   roundtrip              sched_yield between two threads and back
//   share threads=N        work of 1, 2, 8, 64 busy threads per unit of time, with the
//                          calibration of the same loop
// then "BENCH done", and powers the machine off.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// The busy loop of tests/programs/benchcore/busy.S, instruction for instruction.
asm(R"(
    .text
    .globl Bench_BusyLoop
Bench_BusyLoop:
1:  cmpb $0, (%rsi)
    jne 2f
    addq $1, (%rdi)
    subq $1, %rdx
    jnz 1b
2:  movq %rdx, %rax
    ret
)");
extern "C" uint64_t Bench_BusyLoop(volatile uint64_t* counter, volatile uint8_t* stop, uint64_t rounds);

namespace {

constexpr int REPS = 7;
constexpr int CALLS_PER_REP = 1000;
constexpr int ROUND_TRIPS_PER_REP = 20;
constexpr int MAX_BUSY = 64;
constexpr uint64_t CALIBRATION_ROUNDS = 100000;
constexpr int SHARE_REPS = 5;
constexpr long SHARE_WINDOW_NS = 100 * 1000 * 1000;  // 100 ticks of Nimb's timer

struct alignas(4096) Shared {
    volatile uint64_t counters[MAX_BUSY * 8];
    volatile uint64_t calibration;
    volatile uint8_t stop;
    volatile uint8_t never;
    volatile uint8_t yieldStop;
    volatile uint64_t partnerRounds;
};
Shared S;

uint64_t Tsc() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint64_t Median(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Join(const std::vector<uint64_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

void Report(const std::string& text) {
    std::string line = "BENCH " + text + "\n";
    ssize_t ignored = write(1, line.data(), line.size());
    (void)ignored;
}

// The console: the kernel opens it for init when the initramfs has /dev/console; this
// initramfs holds only init, so it is reached through devtmpfs.
void OpenConsole() {
    mkdir("/dev", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    int fd = open("/dev/console", O_WRONLY);
    if (fd < 0) fd = open("/dev/ttyS0", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
}

void MeasureGetppid() {
    std::vector<uint64_t> took;
    for (int r = 0; r < REPS; r++) {
        uint64_t start = Tsc();
        for (int i = 0; i < CALLS_PER_REP; i++) {
            long result;
            asm volatile("syscall" : "=a"(result) : "a"(static_cast<long>(SYS_getppid)) : "rcx", "r11", "memory");
        }
        took.push_back(Tsc() - start);
    }
    Report("call name=getppid tsc=" + std::to_string(Median(took) / CALLS_PER_REP));
}

void* YieldPartner(void*) {
    while (!S.yieldStop) {
        sched_yield();
        S.partnerRounds = S.partnerRounds + 1;
    }
    return nullptr;
}

void MeasureRoundTrip() {
    pthread_t partner;
    if (pthread_create(&partner, nullptr, YieldPartner, nullptr) != 0) {
        Report("roundtrip error=pthread_create");
        return;
    }
    // Until the other thread has run a few times: a new thread's place in the fair
    // scheduler keeps it out for a while, and yielding to a thread that is not yet due
    // returns at once.
    for (long i = 0; i < 100000000 && S.partnerRounds < 10; i++) sched_yield();
    std::vector<uint64_t> took;
    uint64_t partnerBefore = S.partnerRounds;
    for (int r = 0; r < REPS; r++) {
        uint64_t start = Tsc();
        for (int i = 0; i < ROUND_TRIPS_PER_REP; i++) sched_yield();
        took.push_back((Tsc() - start) / ROUND_TRIPS_PER_REP);
    }
    uint64_t partnerRan = S.partnerRounds - partnerBefore;
    S.yieldStop = 1;
    pthread_join(partner, nullptr);
    Report("roundtrip tsc=" + std::to_string(Median(took)) + " trips=" + std::to_string(REPS * ROUND_TRIPS_PER_REP) +
           " partner=" + std::to_string(partnerRan) + " reps=" + Join(took));
}

uint64_t Calibrate() {
    uint64_t best = ~0ULL;
    for (int i = 0; i < 30; i++) {
        uint64_t start = Tsc();
        Bench_BusyLoop(&S.calibration, &S.never, CALIBRATION_ROUNDS);
        best = std::min(best, Tsc() - start);
    }
    return best;
}

void* BusyThread(void* slot) {
    Bench_BusyLoop(&S.counters[reinterpret_cast<uintptr_t>(slot) * 8], &S.stop, ~0ULL >> 2);
    return nullptr;
}

uint64_t Work() {
    uint64_t sum = 0;
    for (int i = 0; i < MAX_BUSY; i++) sum += S.counters[i * 8];
    return sum;
}

void MeasureShare(int threads, uint64_t calibration) {
    S.stop = 0;
    std::vector<pthread_t> busy(threads);
    for (int i = 0; i < threads; i++)
        pthread_create(&busy[i], nullptr, BusyThread, reinterpret_cast<void*>(static_cast<uintptr_t>(i)));
    timespec settle = {0, 20 * 1000 * 1000}, window = {0, SHARE_WINDOW_NS};
    nanosleep(&settle, nullptr);
    std::vector<uint64_t> work, tsc;
    for (int r = 0; r < SHARE_REPS; r++) {
        uint64_t w0 = Work(), t0 = Tsc();
        nanosleep(&window, nullptr);
        uint64_t t1 = Tsc(), w1 = Work();
        work.push_back(w1 - w0);
        tsc.push_back(t1 - t0);
    }
    S.stop = 1;
    for (pthread_t& t : busy) pthread_join(t, nullptr);
    Report("share threads=" + std::to_string(threads) + " calrounds=" + std::to_string(CALIBRATION_ROUNDS) +
           " caltsc=" + std::to_string(calibration) + " work=" + Join(work) + " tsc=" + Join(tsc));
}

}  // namespace

int main() {
    OpenConsole();
    Report("peer kernel=linux");
    MeasureGetppid();
    MeasureRoundTrip();
    uint64_t calibration = Calibrate();
    for (int threads : {1, 2, 8, 64}) MeasureShare(threads, calibration);
    Report("done");
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
