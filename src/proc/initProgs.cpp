// The initial program loader. Each image with the header is started as "Initial process",
// in an address space of its own with the image at 0x1000.
#include "proc/initProgs.h"
#include "cpu.h"
#include "kinit.h"
#include "mem/mem.h"
#include "printf.h"
#include "proc/sched.h"
#include "utils.h"

static const char IPROGS_MAGIC[10] = "NIMBEXEC1";

// Each module can become one program: the queues hold every program at its thread limit,
// and the kernel's threads besides.
static_assert(SCHED_QUEUE_SIZE >= KINIT_MAX_MODULES * SCHED_PROC_MAX_THREADS + 1024);

// The header is read through the direct map: the image is not mapped anywhere yet.
static bool IProgs_HasHeader(uint64_t phys, uint64_t* entry) {
    const uint8_t* image = static_cast<const uint8_t*>(Mem_PhysToVirt(phys));
    if (image == nullptr || memcmp(image, IPROGS_MAGIC, sizeof(IPROGS_MAGIC)) != 0) return false;
    memcpy(entry, image + offsetof(FeHeader, entry), sizeof(*entry));
    return true;
}

// The rest of the image's last page belongs to the module and is not the program's
// data: it reads as zero, whatever the loader left there.
static void IProgs_ClearTail(uint64_t phys, uint64_t size) {
    uint64_t end = phys + size;
    Mem_ZeroPhys(end, Mem_PageRoundUp(end) - end);
}

bool IProgs_StartModule(uint64_t phys, uint64_t size, uint64_t index) {
    // Too short for the header, or not on a page boundary (so it could not run at 0x1000).
    if (size < sizeof(FeHeader) || Mem_PageRoundDown(phys) != phys) return false;
    uint64_t entry;
    if (!IProgs_HasHeader(phys, &entry)) return false;
    if (size > IPROGS_MAX_IMAGE_SIZE) {
        Log(LOG_WARNING, "Program too large to start");
        printf_("Module %lu: a program of %lu bytes, over the limit of %lu; skipped\n", index, size,
                IPROGS_MAX_IMAGE_SIZE);
        return false;
    }
    IProgs_ClearTail(phys, size);
    // The process gets its own address space with the image mapped at 0x1000.
    if (Sched_CreateProc("Initial process", IPROGS_STACK_SIZE, phys, IPROGS_IMAGE_VIRT, size, entry, true) ==
        SCHED_NO_PID) {
        Log(LOG_WARNING, "Cannot start an initial program");
        return false;
    }
    return true;
}

void IProgs_Exec() {
    Cpu_DisableInterrupts();
    for (uint64_t i = 0; i < ModCount && i < KINIT_MAX_MODULES; i++)
        IProgs_StartModule(reinterpret_cast<uint64_t>(Modules[i].address) + MEM_HHDM_TO_PHYS, Modules[i].size, i);
    Cpu_EnableInterrupts();
}
