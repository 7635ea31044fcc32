#include "plan.h"
#include "entry.h"
#include "limine.h"
#include "output.h"
#include "place.h"

namespace {

constexpr uint64_t ALLOC_FLOOR = 0x100000;       // leave the first MiB to the firmware's habits
constexpr uint64_t IDENTITY_LIMIT = 1ull << 32;  // what the loader itself can reach
constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
constexpr uint64_t EXECUTABLE = LIMINE_MEMMAP_EXECUTABLE_AND_MODULES;

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

bool Overlaps(uint64_t base, uint64_t end, Loader_Span s) {
    return base < s.end && s.base < end;
}

uint64_t AvailableBytes(const Loader_BootInfo& info) {
    uint64_t total = 0;
    for (size_t i = 0; i < info.memCount; i++) {
        if (info.mem[i].type == MB2_MEMORY_AVAILABLE) total += info.mem[i].length;
    }
    return total;
}

void Take(Loader_FreeList* list, uint64_t base, uint64_t end) {
    if (!Loader_FreeRemove(list, Loader_AlignDown(base, LOADER_PAGE), Loader_AlignUp(end, LOADER_PAGE)))
        Loader_Fail("the memory map is too fragmented");
}

void Record(Loader_Allocator* alloc, uint64_t base, uint64_t end, uint64_t type) {
    if (!Loader_RecordPlaced(alloc, base, end, type)) Loader_Fail("too many pieces of memory to record");
}

// Takes [base, end) from the free list and records it as `type`.
void Claim(Loader_Allocator* alloc, uint64_t base, uint64_t end, uint64_t type) {
    Take(&alloc->free, base, end);
    Record(alloc, base, end, type);
}

// What the free list is built without.
struct Without {
    bool modules;             // GRUB's modules, the kernel's file among them
    Loader_Span pageStack;    // empty: nothing
};

// Free RAM the loader may use: GRUB's available memory between 1 MiB and 4 GiB, less this
// image, the boot information, (optionally) GRUB's modules and the page stack region, and
// whatever the map also claims for another type.
void BuildFreeList(const Loader_BootInfo& info, uint64_t bootInfo, Without without, Loader_FreeList* list) {
    list->count = 0;
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE || e.length == 0) continue;
        uint64_t base = Max(Loader_AlignUp(e.base, LOADER_PAGE), ALLOC_FLOOR);
        uint64_t end = Min(Loader_AlignDown(e.base + e.length, LOADER_PAGE), IDENTITY_LIMIT);
        if (base < end && !Loader_FreeAdd(list, base, end)) Loader_Fail("the memory map is too fragmented");
    }
    // A firmware map may list other memory inside available memory; as in the map handed
    // over, the other claim wins, so nothing is placed there.
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type == MB2_MEMORY_AVAILABLE || e.length == 0 || e.base >= IDENTITY_LIMIT) continue;
        Take(list, e.base, Min(e.base + Min(e.length, IDENTITY_LIMIT), IDENTITY_LIMIT));
    }
    Take(list, reinterpret_cast<uint64_t>(Loader_ImageStart), reinterpret_cast<uint64_t>(Loader_ImageEnd));
    Take(list, bootInfo, bootInfo + info.infoSize);
    if (without.modules) {
        for (size_t i = 0; i < info.moduleCount; i++) Take(list, info.modules[i].start, info.modules[i].end);
    }
    Take(list, without.pageStack.base, without.pageStack.end);
}

// ---- The default placement: the kernel's fixed regions kept free ----

// The lowest window where the kernel and its fixed regions are free RAM; GRUB's modules
// may be in the way, and are then moved out of it.
void PlaceKernelLow(const Loader_BootInfo& info, const Loader_KernelImage& kernel, uint64_t bootInfo,
                    Loader_Allocator* alloc, Loader_Plan* plan) {
    plan->pageStack = {LOADER_PAGE_STACK_BASE, LOADER_PAGE_STACK_BASE + Loader_PageStackBytes(AvailableBytes(info))};
    BuildFreeList(info, bootInfo, {true, plan->pageStack}, &alloc->free);
    if (!Loader_FindKernelWindow(&alloc->free, kernel.span, &plan->kernelPhys)) {
        static Loader_FreeList withModules;
        BuildFreeList(info, bootInfo, {false, plan->pageStack}, &withModules);
        if (!Loader_FindKernelWindow(&withModules, kernel.span, &plan->kernelPhys))
            Loader_Fail("no room for the kernel and its fixed regions");
    }
    plan->window = Loader_KernelWindow(plan->kernelPhys, kernel.span);
    Take(&alloc->free, plan->window.base, plan->window.end);
    Record(alloc, plan->kernelPhys, plan->kernelPhys + kernel.span, EXECUTABLE);
}

bool MustMove(const Loader_MbModule& m, const Loader_Plan& plan) {
    uint64_t end = Loader_AlignUp(m.end, LOADER_PAGE);
    return m.start % LOADER_PAGE != 0 || Overlaps(m.start, end, plan.window) || Overlaps(m.start, end, plan.pageStack);
}

// Boot modules stay where GRUB put them unless they are unaligned or in the kernel's
// fixed regions; then they get a place of their own.
void PlaceModulesLow(const Loader_BootInfo& info, Loader_Allocator* alloc, Loader_Plan* plan) {
    for (size_t i = 1; i < info.moduleCount; i++) {
        const Loader_MbModule& m = info.modules[i];
        if (!MustMove(m, *plan)) {
            plan->modulePhys[i] = m.start;
            Record(alloc, m.start, Loader_AlignUp(m.end, LOADER_PAGE), EXECUTABLE);
            continue;
        }
        plan->modulePhys[i] = Loader_AllocOrFail(alloc, Max(m.end - m.start, LOADER_PAGE), EXECUTABLE);
    }
}

// ---- As a real Limine loader places things ----

struct Chain {
    uint64_t sizes[LOADER_MAX_MODULES];
    size_t count;
};

Chain ModuleSizes(const Loader_BootInfo& info) {
    Chain c = {};
    for (size_t i = 1; i < info.moduleCount; i++) c.sizes[c.count++] = info.modules[i].end - info.modules[i].start;
    return c;
}

// The top of the highest available memory above 4 GiB, where a real loader puts the
// modules on a machine that has some; 0 when the chain does not fit there.
uint64_t HighModuleTop(const Loader_BootInfo& info, uint64_t chainBytes) {
    for (size_t i = info.memCount; i-- > 0;) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE || e.base + e.length <= IDENTITY_LIMIT) continue;
        uint64_t base = Max(Loader_AlignUp(e.base, LOADER_PAGE), IDENTITY_LIMIT);
        uint64_t top = Loader_AlignDown(e.base + e.length, LOADER_PAGE);
        return top > base && top - base >= chainBytes ? top : 0;
    }
    return 0;
}

// Each module's pages are executable-and-modules memory, the pages above them the
// loader's data.
void RecordChain(const Chain& chain, const uint64_t* bases, bool fromFreeList, Loader_Allocator* alloc,
                 Loader_Plan* plan) {
    for (size_t i = 0; i < chain.count; i++) {
        uint64_t end = bases[i] + Loader_AlignUp(chain.sizes[i] ? chain.sizes[i] : 1, LOADER_PAGE);
        if (fromFreeList) Take(&alloc->free, bases[i], end + LOADER_MODULE_DATA);
        Record(alloc, bases[i], end, EXECUTABLE);
        Record(alloc, end, end + LOADER_MODULE_DATA, RECLAIMABLE);
        plan->modulePhys[i + 1] = bases[i];
    }
}

// The kernel a few pages above a 2 MiB boundary near the top of RAM below 4 GiB, the
// modules downward from just below it (or, with `modulesAbove4G` on a machine that has
// memory there, down from its top). The kernel's fixed regions are not kept free.
void PlaceHigh(const Loader_BootInfo& info, const Loader_KernelImage& kernel, uint64_t bootInfo, bool modulesAbove4G,
               Loader_Allocator* alloc, Loader_Plan* plan) {
    BuildFreeList(info, bootInfo, {true, {0, 0}}, &alloc->free);
    alloc->topDown = true;
    Loader_HighLayout layout = info.hasEfi64 || info.hasEfi32 ? LOADER_HIGH_UEFI : LOADER_HIGH_BIOS;
    Chain chain = ModuleSizes(info);
    uint64_t chainBytes = Loader_ModuleChainBytes(chain.sizes, chain.count);
    uint64_t highTop = modulesAbove4G ? HighModuleTop(info, chainBytes) : 0;
    uint64_t below = layout.belowKernel + (highTop ? 0 : chainBytes);
    if (!Loader_PlaceKernelHigh(&alloc->free, kernel.span, below, layout, &plan->kernelPhys))
        Loader_Fail("no room for the kernel");
    uint64_t k = plan->kernelPhys;
    Claim(alloc, k, k + Loader_AlignUp(kernel.span, LOADER_PAGE), EXECUTABLE);
    Claim(alloc, k - layout.belowKernel, k, RECLAIMABLE);
    uint64_t bases[LOADER_MAX_MODULES];
    Loader_ChainModules(highTop ? highTop : k - layout.belowKernel, chain.sizes, chain.count, bases);
    RecordChain(chain, bases, highTop == 0, alloc, plan);
    plan->window = plan->pageStack = {0, 0};
}

} // namespace

uint64_t Loader_AllocOrFail(Loader_Allocator* alloc, uint64_t size, uint64_t type) {
    uint64_t phys = Loader_AllocPages(alloc, size, type);
    if (phys == 0) Loader_Fail("out of memory for the kernel's boot data");
    return phys;
}

Loader_Plan Loader_MakePlan(const Loader_BootInfo& info, const Loader_Switches& switches,
                            const Loader_KernelImage& kernel, uint64_t bootInfo, Loader_Allocator* alloc) {
    Loader_Plan plan = {};
    if (switches.kernelHigh || switches.kernelHighTop) {
        PlaceHigh(info, kernel, bootInfo, switches.kernelHighTop, alloc, &plan);
    } else {
        PlaceKernelLow(info, kernel, bootInfo, alloc, &plan);
        PlaceModulesLow(info, alloc, &plan);
    }
    plan.stackBase = Loader_AllocOrFail(alloc, LOADER_HANDOFF_STACK_SIZE, RECLAIMABLE);
    return plan;
}
