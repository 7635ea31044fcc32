// Test image: the shipped start-up with a running tick (from the interrupt-controller
// module when one is loaded, else from the PIC and PIT directly), and a kernel thread that
// reports every change of the last-key record on the serial line.
#include "cpu.h"
#include "ktest.h"
#include "printf.h"
#include "proc/sched.h"
#include "sched_timer.h"
#include "tables.h"

namespace {

[[noreturn]] void KeyReporter() {
    uint8_t seen = Tables_LastKBDKey.Gen;
    for (;;) {
        // A matching pair: the keyboard handler cannot run while interrupts are off.
        Cpu_DisableInterrupts();
        Tables_Key key = Tables_LastKBDKey;
        Cpu_EnableInterrupts();
        if (key.Gen != seen) {
            seen = key.Gen;
            printf_("key: c=0x%X gen=%u\n", static_cast<unsigned>(static_cast<uint8_t>(key.c)), key.Gen);
        }
        Cpu_Halt();
    }
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel != nullptr) Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(KeyReporter), false);
    SchedTest_StartTimer();
}
