// Test image: no thread is runnable almost all the time, so the timer handler waits in its
// idle halt on the handler stack, and typed keys arrive right there. Thread 0 is kept off
// the run queue; a reporter thread wakes every SLEEP_TICKS ticks, reports each new key and
// goes back to sleep. A wrapper on the keyboard gate counts the key interrupts that came
// in on the handler stack. The handler stack is painted early in start-up, and the
// reporter also tells how deep it has ever been used.
#include "cpu.h"
#include "kinit.h"
#include "ktest.h"
#include "printf.h"
#include "proc/sched.h"
#include "sched_timer.h"
#include "tables.h"

extern "C" {
volatile uint64_t SchedIdle_KeyInterrupts = 0;
volatile uint64_t SchedIdle_OnHandlerStack = 0;
void SchedIdle_KBDEntry();
}
// Counts the interrupt, and whether it arrived on the handler stack, then goes on into the
// keyboard's own entry with the frame untouched.
asm(R"(
    .text
    .globl SchedIdle_KBDEntry
SchedIdle_KBDEntry:
    incq SchedIdle_KeyInterrupts(%rip)
    cmpq $InitialKStack, %rsp
    jae 1f
    cmpq $(InitialKStack - 32 * 1024), %rsp
    jb 1f
    incq SchedIdle_OnHandlerStack(%rip)
1:  jmp Tables_KBDEntry
)");
static_assert(KINIT_HANDLER_STACK_SIZE == 32 * 1024, "the wrapper above assumes a 32 KiB handler stack");

namespace {

constexpr uint64_t SLEEP_TICKS = 50;
constexpr uint64_t PAINT = 0x5A17C0DE5A17C0DEull;

uint64_t* HandlerStackLow() {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(InitialKStack) - KINIT_HANDLER_STACK_SIZE);
}

// Everything below this frame is unused yet: paint it, leaving room for the calls in between.
void PaintHandlerStack() {
    uint64_t rsp;
    asm volatile("movq %%rsp, %0" : "=r"(rsp));
    for (uint64_t* p = HandlerStackLow(); reinterpret_cast<uint64_t>(p) < rsp - 512; p++) *p = PAINT;
}

uint64_t DeepestUse() {
    const uint64_t* p = HandlerStackLow();
    while (p < InitialKStack && *p == PAINT) p++;
    return reinterpret_cast<uint64_t>(InitialKStack) - reinterpret_cast<uint64_t>(p);
}

[[noreturn]] void Reporter() {
    Thread* self = currThread;
    uint8_t seen = 0;
    printf_("idlekey: ready\n");
    for (;;) {
        Cpu_DisableInterrupts();
        Tables_Key key = Tables_LastKBDKey;
        if (key.Gen != seen) {
            seen = key.Gen;
            printf_("idlekey: c=0x%X gen=%u; key interrupts %lu, %lu on the handler stack; deepest use %lu of %lu\n",
                    static_cast<unsigned>(static_cast<uint8_t>(key.c)), key.Gen, SchedIdle_KeyInterrupts,
                    SchedIdle_OnHandlerStack, DeepestUse(), KINIT_HANDLER_STACK_SIZE);
        }
        // A sleep without Sched_SleepThread's refusal of the last runnable thread: this
        // image wants nothing runnable while the reporter sleeps.
        Sched_PutToSleep(self, SLEEP_TICKS);
        Cpu_EnableInterrupts();
        while (*static_cast<volatile ThreadState*>(&self->state) == SLEEPING) Cpu_Halt();
    }
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage == KTest_Stage::AFTER_SERIAL) PaintHandlerStack();
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    Sched_Unqueue(Sched_QueueAt(Sched_RunQueueOf(NORMAL), 0));  // thread 0 never runs here
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel == nullptr ||
        Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Reporter), false) == nullptr) {
        printf_("idlekey: set-up failed\n");
        KTest_Exit(2);
    }
    Tables_ReSetGate(TABLES_KEYBOARD_VECTOR, reinterpret_cast<uint64_t>(SchedIdle_KBDEntry), TABLES_KERNEL_CODE, 0,
                     TABLES_INTERRUPT_GATE);
    SchedTest_StartTimer();
}
