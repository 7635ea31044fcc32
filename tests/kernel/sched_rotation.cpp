// Test image: two busy kernel threads and a sleeper in the kernel process. The busy ones
// note which tick they run in; the sleeper notes when it went to sleep and woke, and
// whether it ever ran while asleep. A wrapper on the timer gate counts the interrupts
// themselves, which TickCount (and GetTimerTicks of the module call table) must match.
// Thread A reports once enough ticks have passed, and the machine exits.
#include "cpu.h"
#include "kinit.h"
#include "ktest.h"
#include "modmgmnt/calls.h"
#include "modmgmnt/management.h"
#include "printf.h"
#include "proc/sched.h"
#include "sched_timer.h"
#include "tables.h"

extern "C" {
volatile uint64_t SchedRot_TimerInterrupts = 0;
void SchedRot_TimerEntry();
}
// Counts the interrupt and goes on into the scheduler's own entry with the frame untouched
// (the flags it changes are the processor's frame copy's to restore).
asm(R"(
    .text
    .globl SchedRot_TimerEntry
SchedRot_TimerEntry:
    incq SchedRot_TimerInterrupts(%rip)
    jmp Tables_TimerISR
)");

namespace {

constexpr uint64_t TRACE_TICKS = 300;
constexpr uint64_t SLEEP_TICKS = 50;

volatile uint32_t RanIn[TRACE_TICKS + 8];  // per tick: bit 0 A ran, bit 1 B ran
volatile uint64_t TraceStart = 0;
volatile uint64_t SleptAt = 0, WakeUpTick = 0, WokeAt = 0, SleepResult = 99;
volatile bool RbpOk = true;
volatile bool RanAsleep = false;
volatile bool MappedOnlyKernel = true;
PID IdA, IdB;
uint64_t ExpectedRbpA;

// The tick changes under the threads' feet; read it afresh every time.
uint64_t Now() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

void Note(uint32_t bit) {
    uint64_t t = Now();
    if (t < TraceStart || t >= TraceStart + TRACE_TICKS) return;
    RanIn[t - TraceStart] = RanIn[t - TraceStart] | bit;
    if (prevProc != nullptr && prevProc->pid != 0) MappedOnlyKernel = false;
}

bool Report() {
    Cpu_DisableInterrupts();  // the two counts from the same moment
    uint64_t ticks = Now(), interrupts = SchedRot_TimerInterrupts;
    uint64_t moduleTicks = reinterpret_cast<const ModCalls*>(MOD_CALLS_ADDR)->GetTimerTicks();
    Cpu_EnableInterrupts();
    bool counted = ticks == interrupts && moduleTicks == ticks;
    printf_("sched: %lu timer interrupts, TickCount %lu, GetTimerTicks %lu\n", interrupts, ticks, moduleTicks);
    uint64_t a = 0, b = 0, both = 0, repeats = 0;
    for (uint64_t i = 0; i < TRACE_TICKS; i++) {
        uint32_t r = RanIn[i];
        a += r & 1;
        b += (r >> 1) & 1;
        both += r == 3;
        if (i > 0 && r != 0 && r == RanIn[i - 1]) repeats++;
    }
    printf_("sched: A ran in %lu ticks, B in %lu, both in %lu, twice in a row %lu\n", a, b, both, repeats);
    printf_("sched: slept at %lu until %lu, result %lu, woke at %lu, ran asleep %d\n", SleptAt, WakeUpTick, SleepResult,
            WokeAt, RanAsleep);
    bool ok = both == 0 && repeats == 0 && a >= TRACE_TICKS / 5 && b >= TRACE_TICKS / 5 &&
              (a > b ? a - b : b - a) <= 2 && SleepResult == 0 && WakeUpTick == SleptAt + SLEEP_TICKS &&
              WokeAt >= WakeUpTick && WokeAt <= WakeUpTick + 5 && !RanAsleep && RbpOk && MappedOnlyKernel && counted;
    printf_("sched: ids A %u B %u, %s\n", IdA, IdB, ok ? "rotation ok" : "rotation FAILED");
    return ok;
}

[[noreturn]] void ThreadA() {
    uint64_t rbp;
    asm volatile("movq %%rbp, %0" : "=r"(rbp));
    // Started from its initial frame: RBP is the lowest address of its usable stack.
    if (rbp != ExpectedRbpA) RbpOk = false;
    while (Now() < TraceStart + TRACE_TICKS + 2) Note(1);
    while (WokeAt == 0) {}
    KTest_Exit(Report() ? 0 : 1);
    for (;;) {}
}

[[noreturn]] void ThreadB() {
    for (;;) Note(2);
}

[[noreturn]] void Sleeper() {
    Thread* self = currThread;
    // No tick between noting the time and going to sleep.
    Cpu_DisableInterrupts();
    SleptAt = Now();
    SleepResult = static_cast<uint64_t>(Sched_SleepThread(self, SLEEP_TICKS));
    WakeUpTick = self->WakeUpTick;
    Cpu_EnableInterrupts();
    // It runs on until the next tick; resumed while still asleep, it would see a later one.
    while (*static_cast<volatile ThreadState*>(&self->state) == SLEEPING) {
        if (Now() != SleptAt) RanAsleep = true;
    }
    WokeAt = Now();
    for (;;) {}
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel == nullptr) {
        printf_("sched: no kernel process\n");
        KTest_Exit(2);
        return;
    }
    TraceStart = 20;
    Thread* a = Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(ThreadA), false);
    Thread* b = Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(ThreadB), false);
    Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Sleeper), false);
    ExpectedRbpA = a->stack.base;
    IdA = a->ID;
    IdB = b->ID;
    SchedTest_StartTimer();
    Tables_ReSetGate(TABLES_TIMER_VECTOR, reinterpret_cast<uint64_t>(SchedRot_TimerEntry), TABLES_KERNEL_CODE, 0,
                     TABLES_INTERRUPT_GATE);
}
