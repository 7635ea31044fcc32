// Test image: a refused sleep still gives up the processor, through the hand-over, and
// must come back with its -1. Nothing a program can do fills the waiting queue, so the
// runner fills it with stand-in sleepers that never wake, once its own threads exist; then one user process calls
// sleep(5) and spins, its result in RAX, which a kernel thread reads from the frame the
// tick saved for it.
#include "cpu.h"
#include "kinit.h"
#include "ktest.h"
#include "mem/mem.h"
#include "printf.h"
#include "proc/callNumbers.h"
#include "proc/queues.h"
#include "proc/sched.h"
#include "sched_timer.h"
#include "utils.h"

namespace {

// mov $CALL_SLEEP, %edi; mov $5, %esi; syscall; jmp .
constexpr uint8_t SleepThenSpin[] = {0xBF, CALL_SLEEP, 0, 0, 0, 0xBE, 5, 0, 0, 0, 0x0F, 0x05, 0xEB, 0xFE};
constexpr uint64_t CODE_AT = 0x1000;
constexpr uint64_t NEVER = 1ull << 62;  // ticks: the stand-ins stay asleep for the whole run
constexpr size_t FRAME_RAX = 13;        // RAX's word in a saved frame (R15 first)

Thread* Sleeper;

uint64_t Now() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

// Stand-in threads of the kernel process, each put to sleep as a real sleep would, until
// the waiting queue is full.
bool FillWaitingQueue() {
    PCB* kernel = Sched_PCBFromPID(0);
    Thread* standIns = static_cast<Thread*>(Mem_Alloc(SCHED_QUEUE_SIZE * sizeof(Thread), false, 0, 0));
    if (kernel == nullptr || standIns == nullptr) return false;
    memset(standIns, 0, SCHED_QUEUE_SIZE * sizeof(Thread));
    for (uint32_t i = 0; QueueWaitingPos < SCHED_QUEUE_SIZE; i++) {
        Thread* t = &standIns[i];
        t->state = RUNNING;
        t->priority = NORMAL;
        t->proc = kernel;
        t->ID = 0x10000 + i;
        if (Sched_QueueAppend(Sched_RunQueueOf(NORMAL), t) != 0) return false;
        Sched_PutToSleep(t, NEVER);
    }
    return true;
}

Thread* StartSleeper() {
    uint8_t* page = static_cast<uint8_t*>(Mem_Alloc(0x1000, false, 0, 0));
    if (page == nullptr) return nullptr;
    uint64_t phys = LastPhysAddr;
    for (uint64_t i = 0; i < sizeof(SleepThenSpin); i++) page[i] = SleepThenSpin[i];
    if (Sched_CreateProc("sleeper", 0x4000, phys, CODE_AT, 0x1000, CODE_AT, true) == SCHED_NO_PID) return nullptr;
    return Sched_QueueAt(Sched_RunQueueOf(NORMAL), QueueNormalPos - 1);
}

[[noreturn]] void Reporter() {
    while (Now() < 300) Cpu_Halt();
    Cpu_DisableInterrupts();
    const uint64_t* frame = reinterpret_cast<const uint64_t*>(Sleeper->stack.rsp);
    int64_t result = static_cast<int64_t>(frame[FRAME_RAX]);
    bool spinning = frame[16] == CODE_AT + sizeof(SleepThenSpin) - 2;
    printf_("sched_refused: sleep returned %ld, %s\n", result, spinning ? "spinning after it" : "not at its spin");
    KTest_Exit(result == -1 && spinning ? 0 : 1);
    halt();
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    // The threads first: creation refuses a thread once the queues hold as many as can
    // live at once, which the stand-ins make them do.
    PCB* kernel = Sched_PCBFromPID(0);
    Sleeper = StartSleeper();
    bool reporter =
        kernel != nullptr && Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Reporter), false);
    if (Sleeper == nullptr || !reporter || !FillWaitingQueue()) {
        printf_("sched_refused: set-up failed\n");
        KTest_Exit(2);
    }
    SchedTest_StartTimer();
}
