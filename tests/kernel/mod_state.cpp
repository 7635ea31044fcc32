// Kernel test image: after the module loop, checks that no window of start-up is left
// (the 256 MiB PCI Express window included), reports the end-of-interrupt recipe and the
// 8259 masks, then counts 100 timer ticks through a handler of its own that ends each
// one with Mod_EOI (without a working EOI the PIC would deliver a single tick), and
// gives the timer vector back to the scheduler. A kernel thread then checks that, under
// the scheduler's own tick, GetTimerTicks keeps counting.
#include "cpu.h"
#include "ktest.h"
#include "mem/mapper.h"
#include "mem/records.h"
#include "modmgmnt/calls.h"
#include "modmgmnt/management.h"
#include "pcie.h"
#include "printf.h"
#include "proc/sched.h"
#include "tables.h"
#include "utils.h"

static volatile uint64_t Ticks = 0;

// Runs under the scheduler. With no key or mouse input, every halt ends with a timer
// interrupt, so 100 halts span at least 100 ticks.
[[noreturn]] static void ModEoiTest_SchedulerTicks() {
    const ModCalls* calls = reinterpret_cast<const ModCalls*>(MOD_CALLS_ADDR);
    uint64_t before = calls->GetTimerTicks();
    for (int i = 0; i < 100; i++) Cpu_Halt();
    uint64_t advanced = calls->GetTimerTicks() - before;
    Cpu_DisableInterrupts();  // one whole line, not cut by another thread's output
    printf_("modeoi: under the scheduler GetTimerTicks %s\n", advanced >= 100 ? "counts every tick" : "STALLED");
    Cpu_EnableInterrupts();
    for (;;) Cpu_Halt();
}

extern "C" void ModEoiTest_Tick() {
    Ticks = Ticks + 1;
    TickCount++;
    Mod_EOI();
}

// Saves the caller-saved registers around the body; the frame leaves the stack 16-byte
// aligned at the call.
extern "C" void ModEoiTest_Entry();
asm(R"(
    .text
    .globl ModEoiTest_Entry
ModEoiTest_Entry:
    push %rax
    push %rcx
    push %rdx
    push %rsi
    push %rdi
    push %r8
    push %r9
    push %r10
    push %r11
    cld
    call ModEoiTest_Tick
    pop %r11
    pop %r10
    pop %r9
    pop %r8
    pop %rdi
    pop %rsi
    pop %rdx
    pop %rcx
    pop %rax
    iretq
)");

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    // Unmapping a page that is still mapped succeeds, so -1 at both ends means none is left.
    bool gone = Mem_FindAlloc(MOD_FIRST_WINDOW) == nullptr && Mem_FindAlloc(MOD_WINDOW_ADDR) == nullptr &&
                Mem_FindAlloc(PCIE_WINDOW) == nullptr && Mem_UnmapFrame(MOD_FIRST_WINDOW) == -1 &&
                Mem_UnmapFrame(MOD_SECOND_WINDOW) == -1 && Mem_UnmapFrame(PCIE_WINDOW) == -1 &&
                Mem_UnmapFrame(PCIE_WINDOW + 0x10000000 - 0x1000) == -1 && Mem_UnmapFrame(MOD_WINDOW_ADDR) == -1;
    printf_("modeoi: start-up windows %s\n", gone ? "gone" : "STILL MAPPED");
    printf_("modeoi: type %u port 0x%X value 0x%lX\n", EoiType, EoiPort, EoiVal);
    printf_("modeoi: masks 0x%X 0x%X\n", IO_Inb(0x21), IO_Inb(0xA1));
    uint64_t before = GetTimerTicks();
    Tables_ReSetGate(TABLES_TIMER_VECTOR, reinterpret_cast<uint64_t>(ModEoiTest_Entry), TABLES_KERNEL_CODE, 0,
                     TABLES_INTERRUPT_GATE);
    Cpu_EnableInterrupts();
    while (Ticks < 100) Cpu_Halt();
    Cpu_DisableInterrupts();
    const ModCalls* calls = reinterpret_cast<const ModCalls*>(MOD_CALLS_ADDR);
    printf_("modeoi: %lu ticks, GetTimerTicks through the table %lu\n", Ticks, calls->GetTimerTicks() - before);
    Tables_ReSetGate(TABLES_TIMER_VECTOR, reinterpret_cast<uint64_t>(Tables_TimerISR), TABLES_KERNEL_CODE, 0,
                     TABLES_INTERRUPT_GATE);
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel != nullptr)
        Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(ModEoiTest_SchedulerTicks), false);
}
