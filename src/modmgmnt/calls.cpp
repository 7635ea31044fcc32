// The kernel call table for boot modules and the small calls only modules use.
#include "modmgmnt/calls.h"
#include "console.h"
#include "kinit.h"
#include "mem/defs.h"
#include "mem/mapper.h"
#include "mem/space.h"
#include "mem/valloc.h"
#include "modmgmnt/management.h"
#include "panic.h"
#include "printf.h"
#include "proc/sched.h"
#include "tables.h"
#include "utils.h"

void Mod_FillCalls(ModCalls* calls) {
    calls->printf_ = printf_;
    calls->PlotPixel = Console_PlotPixel;
    calls->Log = Log;
    calls->Panic = Panic;
    calls->GetTimerTicks = GetTimerTicks;
    calls->GetRSDPAddress = GetRSDPAddress;
    calls->Mem_Map = Mem_Map;
    calls->Mem_Unmap = Mem_Unmap;
    calls->LastPhysAddr = &LastPhysAddr;
    calls->DontSaveFree = &DontSaveFree;
    calls->Mem_Alloc = Mem_Alloc;
    calls->Tables_ReSetGate = Tables_ReSetGate;
    calls->PutChar = PutChar;
}

// A page of the kernel image, so that the table needs no physical memory of its own; the
// page holds nothing else, since it is mapped where modules run.
alignas(MEM_PAGE_SIZE) uint8_t ModCallTablePage[MEM_PAGE_SIZE];

void Mod_CallsInit() {
    uint64_t phys = reinterpret_cast<uint64_t>(ModCallTablePage) - KernelVirtAddr + KernelPhysAddr;
    void* table = Mem_Map(phys, MOD_CALLS_ADDR, sizeof(ModCalls), PTE_WRITABLE, 0, true, 0);
    Mod_FillCalls(static_cast<ModCalls*>(table));
    // Interrupt handlers of modules call through the table whatever process runs.
    Mem_ShareLowPage(MOD_CALLS_ADDR, phys, PTE_WRITABLE);
}

[[noreturn]] void Panic(const char* m) {
    Mod_Panic(m);
}

// TickCount is the scheduler's: the timer interrupt advances it once per tick.
uint64_t GetTimerTicks() {
    return TickCount;
}

uint64_t GetRSDPAddress() {
    return RSDPAddr;
}
