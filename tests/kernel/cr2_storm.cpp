// Test image: page faults from many programs in a row, two at a time, each at an address
// of its own, while a pacer program keeps its pace. Every fault line must name the
// address its own program touched.
#include "cpu.h"
#include "ktest.h"
#include "mem/mem.h"
#include "printf.h"
#include "proc/sched.h"
#include "utils.h"

namespace {

constexpr int PROGRAMS = 200;
constexpr uint64_t CODE_AT = 0x1000;
constexpr uint64_t TARGET_BASE = 0x7F0000000000;  // mapped in no process
constexpr uint64_t TARGET_STEP = 0x1010;          // a page and a few bytes apart

uint64_t Now() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

// movabs $target, %rax; movb (%rax), %al; jmp back to the load.
bool StartFaulter(int i) {
    uint8_t* page = static_cast<uint8_t*>(Mem_Alloc(MEM_PAGE_SIZE, false, 0, 0));
    if (page == nullptr) return false;
    uint64_t phys = LastPhysAddr;
    uint64_t target = TARGET_BASE + i * TARGET_STEP;
    page[0] = 0x48;
    page[1] = 0xB8;
    memcpy(page + 2, &target, sizeof(target));
    const uint8_t load[] = {0x8A, 0x00, 0xEB, 0xFC};
    memcpy(page + 10, load, sizeof(load));
    char name[16];
    snprintf_(name, sizeof(name), "pf%d", i);
    return Sched_CreateProc(name, 0x4000, phys, CODE_AT, MEM_PAGE_SIZE, CODE_AT, true) != SCHED_NO_PID;
}

[[noreturn]] void Starter() {
    int started = 0;
    for (int i = 0; i < PROGRAMS; i += 2) {
        uint64_t next = Now() + 1;
        while (Now() < next) Cpu_Halt();
        Cpu_InterruptsOff guard;
        started += StartFaulter(i) + StartFaulter(i + 1);
    }
    {
        Cpu_InterruptsOff whole;  // the line in one piece, not cut by a fault line
        printf_("cr2_storm: %d programs started\n", started);
    }
    for (;;) Cpu_Halt();
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel == nullptr ||
        Sched_CreateThread(kernel, 0x2000, reinterpret_cast<uint64_t>(Starter), false) == nullptr) {
        printf_("cr2_storm: set-up failed\n");
        KTest_Exit(2);
    }
}
