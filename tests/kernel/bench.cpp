// Benchmark kernel image: the shipped start-up, timed from the inside. A kernel thread,
// asleep from start-up on so that it takes no turn before the first program runs, wakes
// once the programs have settled and reports on the serial line, as "BENCH" lines that
// tools/bench.py reads:
//   - the time-stamp counter at the kernel's first instruction (read by the image's entry
//     routine in tests/bench/bench_entry.S; 0 when the image was linked without it), and at
//     each start-up hook, for a breakdown of the kernel's part of the boot;
//   - the time of one bare copy of the whole framebuffer up by one text row, the reference
//     for the terminal's lines per second;
//   - the counter's rate per timer tick.
// Then it sleeps for good.
// The figures of user programs come from the benchmark programs booted beside it.
#include "console.h"
#include "cpu.h"
#include "ktest.h"
#include "printf.h"
#include "proc/sched.h"

// Written once by the entry routine; on a page of its own, away from code.
extern "C" {
__attribute__((aligned(4096), section(".data.bench_entry"))) uint64_t Bench_EntryTsc = 0;
}

namespace {

// The counter at each start-up hook, in the order of KTest_Stage; a page of its own.
constexpr int STAGES = 4;
struct alignas(4096) StageTimes {
    uint64_t at[STAGES];
};
StageTimes Stages;

constexpr int COPY_ROUNDS = 9;
constexpr uint64_t COPY_SPACING = 15;  // ticks between two copies: they sample the host's load over time
constexpr uint64_t TICKS_MEASURED = 50;
// The reports end by about tick 330, before the programs' first figure (tick 400).
constexpr uint64_t REPORT_AT_TICK = 200;
constexpr uint64_t FOREVER = 1ULL << 40;  // ticks

uint64_t ReadTsc() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint64_t Ticks() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

// A bare block copy, the fastest simple form: rep movsq.
void CopyQwords(void* dest, const void* src, uint64_t qwords) {
    asm volatile("rep movsq" : "+D"(dest), "+S"(src), "+c"(qwords) : : "memory");
}

void SleepFor(uint64_t ticks) {
    Cpu_DisableInterrupts();
    Sched_SleepThread(currThread, ticks);
    Cpu_EnableInterrupts();
    Cpu_Halt();
}

void Sort(uint64_t* v, int n) {
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && v[j] < v[j - 1]; j--) {
            uint64_t t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
}

// One scroll's worth of bytes: every pixel row but the first text row's, moved up one row.
void ReportFramebufferCopy() {
    if (FrameBuffer == nullptr) return;
    uint8_t* fb = static_cast<uint8_t*>(FrameBuffer->address);
    uint64_t bytes = (FrameBuffer->height - 8) * FrameBuffer->pitch;
    uint64_t took[COPY_ROUNDS];
    for (int i = 0; i < COPY_ROUNDS; i++) {
        if (i != 0) SleepFor(COPY_SPACING);
        Cpu_DisableInterrupts();  // a tick must not fall inside one copy
        uint64_t start = ReadTsc();
        CopyQwords(fb, fb + 8 * FrameBuffer->pitch, bytes / 8);
        took[i] = ReadTsc() - start;
        Cpu_EnableInterrupts();
    }
    Sort(took, COPY_ROUNDS);
    printf_("BENCH fbcopy tsc=%lu bytes=%lu\n", took[COPY_ROUNDS / 2], bytes);
}

// Both readings are taken at the start of a turn, right after a tick was counted, so the
// cost of the switch into this thread cancels out.
void ReportTickRate() {
    uint64_t seen = Ticks();
    while (Ticks() == seen) {}
    uint64_t firstTick = Ticks(), firstTsc = ReadTsc();
    while (Ticks() < firstTick + TICKS_MEASURED) {}
    uint64_t lastTsc = ReadTsc(), lastTick = Ticks();
    printf_("BENCH tick tsc=%lu ticks=%lu\n", lastTsc - firstTsc, lastTick - firstTick);
}

[[noreturn]] void Reporter() {
    // Start-up normally put this thread to sleep already; if it could not, sleep now.
    if (Ticks() < REPORT_AT_TICK) SleepFor(REPORT_AT_TICK - Ticks());
    printf_("BENCH entry tsc=%lu\n", Bench_EntryTsc);
    printf_("BENCH stages serial=%lu tables=%lu memory=%lu idle=%lu\n", Stages.at[0], Stages.at[1], Stages.at[2],
            Stages.at[3]);
    ReportTickRate();
    ReportFramebufferCopy();
    for (;;) SleepFor(FOREVER);
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    int index = static_cast<int>(stage);
    if (index >= 0 && index < STAGES) Stages.at[index] = ReadTsc();
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = Sched_PCBFromPID(0);
    Thread* reporter =
        kernel == nullptr ? nullptr : Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Reporter), false);
    if (reporter == nullptr) {
        printf_("BENCH error=no-reporter-thread\n");
        return;
    }
    Sched_SleepThread(reporter, REPORT_AT_TICK);
}
