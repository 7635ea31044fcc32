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

uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}
uint64_t Max(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

bool Overlaps(uint64_t base, uint64_t end, Loader_Span s) {
    return base < s.end && s.base < end;
}

void Take(Loader_FreeList* list, uint64_t base, uint64_t end) {
    if (!Loader_FreeRemove(list, Mem_PageRoundDown(base), Mem_PageRoundUp(end)))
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

// What the free list is built without: GRUB's modules (the kernel's file among them), or
// none of them (what lies there is then moved first).
enum class Without : uint8_t { MODULES, NOTHING };

// Free RAM the loader may use: GRUB's available memory between 1 MiB and 4 GiB, less this
// image, the boot information, (optionally) GRUB's modules, and whatever the map
// also claims for another type.
void BuildFreeList(const Loader_BootInfo& info, uint64_t bootInfo, Without without, Loader_FreeList* list) {
    list->count = 0;
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE || e.length == 0) continue;
        uint64_t base = Max(Mem_PageRoundUp(e.base), ALLOC_FLOOR);
        uint64_t end = Min(Mem_PageRoundDown(e.base + e.length), IDENTITY_LIMIT);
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
    if (without == Without::MODULES) {
        for (size_t i = 0; i < info.moduleCount; i++) Take(list, info.modules[i].start, info.modules[i].end);
    }
}

// Available memory above 4 GiB, where only modules go (the loader reaches it through a
// window; nothing of GRUB's lies there).
void BuildHighList(const Loader_BootInfo& info, Loader_FreeList* list) {
    list->count = 0;
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE || e.base + e.length <= IDENTITY_LIMIT) continue;
        uint64_t base = Max(Mem_PageRoundUp(e.base), IDENTITY_LIMIT), end = Mem_PageRoundDown(e.base + e.length);
        if (base < end && !Loader_FreeAdd(list, base, end)) Loader_Fail("the memory map is too fragmented");
    }
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE && e.length != 0) Take(list, e.base, e.base + e.length);
    }
}

// The module's path as the module line gives it: the first word of its text.
const char* ModuleName(const Loader_BootInfo& info, size_t i) {
    static char name[96];
    const char* text = info.modules[i].string;
    size_t n = 0;
    for (; text[n] && text[n] != ' ' && n + 1 < sizeof(name) - 7; n++) name[7 + n] = text[n];
    const char prefix[] = "module ";
    for (size_t k = 0; k < 7; k++) name[k] = prefix[k];
    name[7 + n] = 0;
    return name;
}

uint64_t ModuleBytes(const Loader_MbModule& m) {
    return Mem_PageRoundUp(Max(m.end - m.start, LOADER_PAGE));
}

// ---- The default placement: only what the kernel takes is kept free ----

// The lowest place where the kernel's image and the block its page-table region is tried
// in first are free RAM; GRUB's modules may be in the way, and are then moved out of it.
void PlaceKernelLow(const Loader_BootInfo& info, const Loader_KernelImage& kernel, uint64_t bootInfo,
                    Loader_Allocator* alloc, Loader_Plan* plan) {
    BuildFreeList(info, bootInfo, Without::MODULES, &alloc->free);
    if (!Loader_FindKernelWindow(&alloc->free, kernel.span, &plan->kernelPhys)) {
        static Loader_FreeList withModules;
        BuildFreeList(info, bootInfo, Without::NOTHING, &withModules);
        if (!Loader_FindKernelWindow(&withModules, kernel.span, &plan->kernelPhys))
            Loader_FailOutOfMemory("the kernel and its page-table block", kernel.span + LOADER_2MIB);
    }
    plan->window = Loader_KernelWindow(plan->kernelPhys, kernel.span);
    Take(&alloc->free, plan->window.base, plan->window.end);
    Record(alloc, plan->kernelPhys, plan->kernelPhys + kernel.span, EXECUTABLE);
}

bool MustMove(const Loader_MbModule& m, const Loader_Plan& plan) {
    uint64_t end = Mem_PageRoundUp(m.end);
    return m.start % LOADER_PAGE != 0 || Overlaps(m.start, end, plan.window);
}

// Boot modules stay where GRUB put them unless they are unaligned or lie where the
// kernel goes; then they get a place of their own.
void PlaceModulesLow(const Loader_BootInfo& info, Loader_Allocator* alloc, Loader_Plan* plan) {
    for (size_t i = 1; i < info.moduleCount; i++) {
        const Loader_MbModule& m = info.modules[i];
        if (!MustMove(m, *plan)) {
            plan->modulePhys[i] = m.start;
            Record(alloc, m.start, Mem_PageRoundUp(m.end), EXECUTABLE);
            continue;
        }
        plan->modulePhys[i] = Loader_AllocOrFail(alloc, ModuleBytes(m), EXECUTABLE, ModuleName(info, i));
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

// The end of the highest available memory below 4 GiB.
uint64_t RamTopBelow4G(const Loader_BootInfo& info) {
    uint64_t top = 0;
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type == MB2_MEMORY_AVAILABLE && e.length && e.base < IDENTITY_LIMIT)
            top = Max(top, Min(e.base + e.length, IDENTITY_LIMIT));
    }
    return top;
}

// The top of the highest available memory above 4 GiB, where a real loader puts the
// modules on a machine that has some; 0 when the chain does not fit there.
uint64_t HighModuleTop(const Loader_BootInfo& info, uint64_t chainBytes) {
    for (size_t i = info.memCount; i-- > 0;) {
        const Loader_MbMemEntry& e = info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE || e.base + e.length <= IDENTITY_LIMIT) continue;
        uint64_t base = Max(Mem_PageRoundUp(e.base), IDENTITY_LIMIT);
        uint64_t top = Mem_PageRoundDown(e.base + e.length);
        return top > base && top - base >= chainBytes ? top : 0;
    }
    return 0;
}

// Each module's pages are executable-and-modules memory, the `data` pages above them
// the loader's data.
void RecordChain(const Chain& chain, const uint64_t* bases, uint64_t data, bool fromFreeList, Loader_Allocator* alloc,
                 Loader_Plan* plan) {
    for (size_t i = 0; i < chain.count; i++) {
        uint64_t end = bases[i] + Mem_PageRoundUp(chain.sizes[i] ? chain.sizes[i] : 1);
        if (fromFreeList) Take(&alloc->free, bases[i], end + data);
        Record(alloc, bases[i], end, EXECUTABLE);
        Record(alloc, end, end + data, RECLAIMABLE);
        plan->modulePhys[i + 1] = bases[i];
    }
}

// The kernel where the real loader would put it (below its own data and the kernel's
// file near the top of RAM below 4 GiB on BIOS, a fixed distance below that top on UEFI),
// the modules downward from just below it or, with `modulesAbove4G` on a machine that has
// memory there, back to back down from its top. Nothing is kept free for the kernel.
void PlaceHigh(const Loader_BootInfo& info, const Loader_KernelImage& kernel, uint64_t bootInfo, bool modulesAbove4G,
               Loader_Allocator* alloc, Loader_Plan* plan) {
    BuildFreeList(info, bootInfo, Without::MODULES, &alloc->free);
    alloc->topDown = true;
    Loader_HighShape shape = info.hasEfi64 || info.hasEfi32 ? LOADER_HIGH_UEFI : LOADER_HIGH_BIOS;
    Chain chain = ModuleSizes(info);
    uint64_t highTop = modulesAbove4G ? HighModuleTop(info, Loader_ModuleChainBytes(chain.sizes, chain.count, 0)) : 0;
    uint64_t data = highTop ? 0 : LOADER_MODULE_DATA;
    uint64_t below = shape.belowKernel + (highTop ? 0 : Loader_ModuleChainBytes(chain.sizes, chain.count, data));
    uint64_t file = info.modules[0].end - info.modules[0].start;
    uint64_t wanted = Loader_HighKernelBase(shape, RamTopBelow4G(info), kernel.span, file);
    if (!Loader_PlaceKernelHigh(&alloc->free, kernel.span, below, wanted, &plan->kernelPhys))
        Loader_FailOutOfMemory("the kernel and its modules", Mem_PageRoundUp(kernel.span) + below);
    uint64_t k = plan->kernelPhys;
    Claim(alloc, k, k + Mem_PageRoundUp(kernel.span), EXECUTABLE);
    Claim(alloc, k - shape.belowKernel, k, RECLAIMABLE);
    uint64_t bases[LOADER_MAX_MODULES];
    Loader_ChainModules(highTop ? highTop : k - shape.belowKernel, chain.sizes, chain.count, data, bases);
    RecordChain(chain, bases, data, highTop == 0, alloc, plan);
    plan->window = {0, 0};
}

// ---- Drawn from a seed: anywhere the protocol allows ----

// A module's place in its zone, else anywhere below 4 GiB, else above it.
uint64_t PickModulePlace(Loader_Zone zone, uint64_t bytes, const Loader_Plan& plan, uint64_t kernelEnd,
                         Loader_FreeList* low, Loader_FreeList* high, Loader_Random* r, const char* name) {
    const Loader_Zone tries[3] = {zone, Loader_Zone::ANY_LOW, Loader_Zone::ABOVE_4G};
    for (Loader_Zone z : tries) {
        Loader_FreeList* list = z == Loader_Zone::ABOVE_4G ? high : low;
        Loader_Span range = Loader_ZoneRange(z, plan.kernelPhys, kernelEnd, IDENTITY_LIMIT);
        uint64_t at;
        if (Loader_PickPlace(list, bytes, range.base, range.end, r, &at)) {
            Take(list, at, at + bytes);
            return at;
        }
    }
    Loader_FailOutOfMemory(name, bytes);
}

// The kernel at a drawn offset in a drawn 2 MiB block, every module in a drawn zone
// around it, all copied there; the loader's own data then low or high, as drawn.
void PlaceSeeded(const Loader_BootInfo& info, const Loader_KernelImage& kernel, uint64_t bootInfo, uint64_t seed,
                 Loader_Allocator* alloc, Loader_Plan* plan) {
    Loader_Random r = {seed};
    BuildFreeList(info, bootInfo, Without::MODULES, &alloc->free);
    static Loader_FreeList high;
    BuildHighList(info, &high);
    uint64_t span = Mem_PageRoundUp(kernel.span);
    uint64_t offset = Loader_PickKernelOffset(span, &r);
    if (!Loader_PickKernelBase(&alloc->free, span, offset, IDENTITY_LIMIT, &r, &plan->kernelPhys) &&
        !Loader_PickPlace(&alloc->free, span, 0, IDENTITY_LIMIT, &r, &plan->kernelPhys))
        Loader_FailOutOfMemory("the kernel", span);
    Claim(alloc, plan->kernelPhys, plan->kernelPhys + span, EXECUTABLE);
    for (size_t i = 1; i < info.moduleCount; i++) {
        auto zone = Loader_Zone(Loader_NextRandom(&r) % uint64_t(Loader_Zone::COUNT));
        uint64_t bytes = ModuleBytes(info.modules[i]);
        uint64_t at =
            PickModulePlace(zone, bytes, *plan, plan->kernelPhys + span, &alloc->free, &high, &r, ModuleName(info, i));
        Record(alloc, at, at + bytes, EXECUTABLE);
        plan->modulePhys[i] = at;
    }
    alloc->topDown = Loader_NextRandom(&r) & 1;
    plan->window = {0, 0};
}

}  // namespace

void Loader_FailOutOfMemory(const char* what, uint64_t bytes) {
    static char why[160];
    Loader_OutOfMemoryText(why, sizeof(why), what, bytes);
    Loader_Fail(why);
}

uint64_t Loader_AllocOrFail(Loader_Allocator* alloc, uint64_t size, uint64_t type, const char* what) {
    uint64_t phys = Loader_AllocPages(alloc, size, type);
    if (phys == 0) Loader_FailOutOfMemory(what, Mem_PageRoundUp(size));
    return phys;
}

Loader_Plan Loader_MakePlan(const Loader_BootInfo& info, const Loader_Switches& switches,
                            const Loader_KernelImage& kernel, uint64_t bootInfo, Loader_Allocator* alloc) {
    Loader_Plan plan = {};
    if (switches.seeded) {
        PlaceSeeded(info, kernel, bootInfo, switches.seed, alloc, &plan);
    } else if (switches.kernelHigh || switches.kernelHighTop) {
        PlaceHigh(info, kernel, bootInfo, switches.kernelHighTop, alloc, &plan);
    } else {
        PlaceKernelLow(info, kernel, bootInfo, alloc, &plan);
        PlaceModulesLow(info, alloc, &plan);
    }
    plan.stackBase = Loader_AllocOrFail(alloc, LOADER_HANDOFF_STACK_SIZE, RECLAIMABLE, "the hand-off stack");
    return plan;
}
