// Test image: a kernel thread faults in ring 0 while a user program prints all the time.
// The panic report must come out whole, and nothing may print after it.
#include "cpu.h"
#include "kinit.h"
#include "ktest.h"
#include "printf.h"
#include "proc/sched.h"
#include "sched_timer.h"

extern "C" char PanicQuietAt[];

namespace {

constexpr uint64_t FAULT_TICK = 1500;  // the program has been printing for a while
constexpr uint64_t UNMAPPED = 0x7FF000001000;

[[noreturn]] void Faulter() {
    while (*static_cast<volatile uint64_t*>(&TickCount) < FAULT_TICK) Cpu_Halt();
    printf_("panic_quiet: faulting at 0x%lX\n", reinterpret_cast<uint64_t>(PanicQuietAt));
    asm volatile(
        ".globl PanicQuietAt\n"
        "PanicQuietAt: movq $0x55, (%0)\n" ::"r"(UNMAPPED)
        : "memory");
    printf_("panic_quiet: still running\n");
    halt();
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel == nullptr ||
        Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Faulter), false) == nullptr) {
        printf_("panic_quiet: set-up failed\n");
        KTest_Exit(2);
    }
    SchedTest_StartTimer();
}
