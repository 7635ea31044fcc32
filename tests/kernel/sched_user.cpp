// Test image: two user processes, both with their code at 0x1000 on pages of their own,
// counting in RAX (one up, one down) in ring 3. A kernel thread samples the frames that
// the tick saved for them: each must lie on its own thread's ring-0 stack and hold that
// thread's own code address and count, however often the two were switched.
#include "cpu.h"
#include "kinit.h"
#include "ktest.h"
#include "mem/mem.h"
#include "printf.h"
#include "proc/sched.h"
#include "sched_timer.h"

namespace {

constexpr uint8_t CountUp[] = {0x48, 0x83, 0xC0, 0x01, 0xEB, 0xFA};    // add $1, %rax; jmp back
constexpr uint8_t CountDown[] = {0x48, 0x83, 0xE8, 0x01, 0xEB, 0xFA};  // sub $1, %rax; jmp back
constexpr uint64_t CODE_AT = 0x1000;

Thread* Up;
Thread* Down;

uint64_t Now() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

// A user process whose image is one page holding the given code.
Thread* StartCounter(const char* name, const uint8_t* code, uint64_t size) {
    uint8_t* page = static_cast<uint8_t*>(Mem_Alloc(0x1000, false, 0, 0));
    if (page == nullptr) return nullptr;
    uint64_t phys = LastPhysAddr;
    for (uint64_t i = 0; i < size; i++) page[i] = code[i];
    if (Sched_CreateProc(name, 0x4000, phys, CODE_AT, 0x1000, CODE_AT, true) == SCHED_NO_PID) return nullptr;
    return Sched_QueueAt(Sched_RunQueueOf(NORMAL), QueueNormalPos - 1);
}

struct Sample {
    int64_t rax;
    uint64_t rip, cs, ss;
    bool onOwnStack;
};

Sample Take(Thread* t) {
    const uint64_t* frame = reinterpret_cast<const uint64_t*>(t->stack.rsp);
    uint64_t low = t->KStackTop - SCHED_RING0_STACK_SIZE;
    Sample s = {static_cast<int64_t>(frame[13]), frame[16], frame[17], frame[20],
                t->stack.rsp >= low && t->stack.rsp + 8 * SCHED_FRAME_WORDS <= t->KStackTop};
    return s;
}

bool Check(const char* name, Sample first, Sample last, int sign) {
    bool ok = first.onOwnStack && last.onOwnStack && first.cs == 0x2B && last.ss == 0x23 && first.rip >= CODE_AT &&
              first.rip < CODE_AT + 6 && last.rip >= CODE_AT && last.rip < CODE_AT + 6 && first.rax * sign > 0 &&
              last.rax * sign > first.rax * sign;
    printf_("sched_user: %s rax %ld -> %ld, rip 0x%lX, cs 0x%lX, own stack %d: %s\n", name, first.rax, last.rax,
            last.rip, last.cs, last.onOwnStack, ok ? "ok" : "FAILED");
    return ok;
}

[[noreturn]] void Reporter() {
    while (Now() < 100) Cpu_Halt();
    Cpu_DisableInterrupts();
    Sample up1 = Take(Up), down1 = Take(Down);
    Cpu_EnableInterrupts();
    while (Now() < 300) Cpu_Halt();
    Cpu_DisableInterrupts();
    Sample up2 = Take(Up), down2 = Take(Down);
    bool ok = Check("up", up1, up2, 1) & Check("down", down1, down2, -1);
    ok = ok && Up->KStackTop != Down->KStackTop;
    printf_("sched_user: %s\n", ok ? "contexts kept apart" : "contexts mixed");
    KTest_Exit(ok ? 0 : 1);
    halt();
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    Up = StartCounter("up", CountUp, sizeof(CountUp));
    Down = StartCounter("down", CountDown, sizeof(CountDown));
    PCB* kernel = Sched_PCBFromPID(0);
    if (Up == nullptr || Down == nullptr || kernel == nullptr ||
        Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Reporter), false) == nullptr) {
        printf_("sched_user: set-up failed\n");
        KTest_Exit(2);
    }
    SchedTest_StartTimer();
}
