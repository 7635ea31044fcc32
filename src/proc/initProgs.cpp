// The initial program loader. Each image is mapped at 0x1000 in the context of the PID its
// process will get, checked for the header, and started as "Initial process".
#include "proc/initProgs.h"
#include "cpu.h"
#include "kinit.h"
#include "mem/mem.h"
#include "proc/sched.h"
#include "utils.h"

constexpr uint64_t IPROGS_MAP_FLAGS = PTE_WRITABLE | PTE_USER;
static const char IPROGS_MAGIC[10] = "NIMBEXEC1";

bool IProgs_StartModule(uint64_t phys, uint64_t size) {
    // Too short for the header, or not on a page boundary (so it could not run at 0x1000).
    if (size < sizeof(FeHeader) || (phys & (MEM_PAGE_SIZE - 1)) != 0) return false;
    PID candidate = pid;
    if (Mem_Map4KB(phys, IPROGS_IMAGE_VIRT, size, IPROGS_MAP_FLAGS, candidate, true, candidate) == nullptr)
        return false;
    const FeHeader* header = reinterpret_cast<const FeHeader*>(IPROGS_IMAGE_VIRT);
    if (memcmp(header->magic, IPROGS_MAGIC, sizeof(IPROGS_MAGIC)) != 0) {
        MemWCon_Unmap4KB(IPROGS_IMAGE_VIRT, candidate);
        return false;
    }
    uint64_t entry;
    memcpy(&entry, reinterpret_cast<const uint8_t*>(IPROGS_IMAGE_VIRT) + 10, sizeof(entry));
    if (Sched_CreateProc("Initial process", IPROGS_STACK_SIZE, phys, IPROGS_IMAGE_VIRT, size, entry, true) ==
        SCHED_NO_PID) {
        MemWCon_Unmap4KB(IPROGS_IMAGE_VIRT, candidate);
        Log(LOG_WARNING, "Cannot start an initial program");
        return false;
    }
    // The record stays; the pages go, so that only the context switch maps each image and
    // no process ever sees another's.
    Mem_UnmapPages(IPROGS_IMAGE_VIRT, Sched_PagesIn(size), MEM_PAGE_SIZE);
    return true;
}

void IProgs_Exec() {
    Cpu_DisableInterrupts();
    for (uint64_t i = 0; i < ModCount && i < KINIT_MAX_MODULES; i++)
        IProgs_StartModule(reinterpret_cast<uint64_t>(Modules[i].address) - IPROGS_HHDM_BASE, Modules[i].size);
    Cpu_EnableInterrupts();
}
