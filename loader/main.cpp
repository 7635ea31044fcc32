// The loader stage's sequence: read what GRUB handed over, plan where everything goes,
// copy it there, build the kernel's page tables, answer its requests, hand over.
#include "main.h"
#include "bootinfo.h"
#include "elf.h"
#include "entry.h"
#include "highmem.h"
#include "limine.h"
#include "output.h"
#include "paging.h"
#include "plan.h"
#include "ranges.h"
#include "responses.h"
#include "switches.h"

namespace {

constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;

// A physical address works as a pointer here because of the identity map, so phys must be below 4
// GiB; higher destinations go through Loader_CopyToPhys.
template <typename T>
T* At(uint64_t phys) {
    return reinterpret_cast<T*>(phys);
}

// ---- Reading what GRUB handed over ----

void ReadBootInfo(uint32_t magic, uint64_t bootInfo, Loader_BootInfo* info, Loader_Switches* switches) {
    if (magic != LOADER_MB2_BOOT_MAGIC) Loader_Fail("not started by a multiboot2 boot loader");
    Loader_BootInfoResult parsed = Loader_ParseBootInfo(At<const uint8_t>(bootInfo), info);
    // Comes before the result is tested, so that a parse error can already be shown on the screen.
    if (info->hasFramebuffer) Loader_UseScreen(&info->fb);
    if (parsed != Loader_BootInfoResult::OK) Loader_Fail(Loader_BootInfoResultText(parsed));
    if (Loader_ParseSwitches(info->cmdline, switches) != 0) {
        Loader_Print("Nimb loader: unknown switches ignored in \"");
        Loader_Print(info->cmdline);
        Loader_Print("\"\n");
    }
    // Module 0 is the kernel's file, which is why the module loops below start at 1.
    if (info->moduleCount == 0) Loader_Fail("no kernel module (the first module2 line must load the kernel)");
}

// Fills `kernel` from the file. The plan depends on the image's span, so this runs before memory
// is laid out, and a rejected file ends in Loader_Fail.
void CheckKernel(const Loader_BootInfo& info, Loader_KernelImage* kernel) {
    const Loader_MbModule& file = info.modules[0];
    Loader_ElfResult checked = Loader_CheckKernel(At<const uint8_t>(file.start), file.end - file.start, kernel);
    if (checked != Loader_ElfResult::OK) Loader_Fail(Loader_ElfResultText(checked));
}

// ---- Loading ----

bool Overlaps(uint64_t base, uint64_t end, uint64_t otherBase, uint64_t otherEnd) {
    // Both ranges exclude their end, so neighbours do not overlap: [0x1000, 0x2000) and [0x2000,
    // 0x3000) give false, as 0x2000 < 0x2000 fails.
    return base < otherEnd && otherBase < end;
}

// Modules go first: one that GRUB put inside the kernel's place is moved before the
// kernel overwrites it.
void LoadModules(const Loader_BootInfo& info, const Loader_Plan& plan) {
    for (size_t i = 1; i < info.moduleCount; i++) {
        const Loader_MbModule& m = info.modules[i];
        // A module already in its planned place needs no copy. The others may be planned above 4
        // GiB, out of reach of a plain pointer.
        if (plan.modulePhys[i] != m.start) Loader_CopyToPhys(plan.modulePhys[i], m.start, m.end - m.start);
    }
}

void LoadKernel(const Loader_BootInfo& info, const Loader_KernelImage& kernel, const Loader_Plan& plan,
                Loader_Allocator* alloc) {
    const Loader_MbModule& file = info.modules[0];
    uint64_t source = file.start;
    // Copying segments over their own file would destroy bytes still to be read, so the file is
    // first moved to newly allocated memory and read from there.
    if (Overlaps(file.start, file.end, plan.kernelPhys, plan.kernelPhys + kernel.span)) {
        source = Loader_AllocOrFail(alloc, file.end - file.start, RECLAIMABLE, "a copy of the kernel's file");
        Loader_CopyToPhys(source, file.start, file.end - file.start);
    }
    Loader_CopyKernel(At<const uint8_t>(source), &kernel, At<uint8_t>(plan.kernelPhys));
}

// ---- Page tables ----

bool KernelPageWritable(const Loader_KernelImage& kernel, uint64_t virt) {
    for (size_t i = 0; i < kernel.segmentCount; i++) {
        const Loader_Segment& s = kernel.segments[i];
        uint64_t first = Mem_PageRoundDown(s.virt), end = Mem_PageRoundUp(s.virt + s.memSize);
        // One writable segment is enough, since a page it shares with a read-only one must accept
        // its writes. A segment at 0x1800 of 0x900 bytes covers the pages from 0x1000 up to
        // 0x3000.
        if (s.writable && virt >= first && virt < end) return true;
    }
    return false;
}

// Turns a failed mapping into a halt, so BuildPageTables never goes on with half-filled tables.
void Map(Loader_PageTables* tables, uint64_t virt, uint64_t phys, uint64_t length, bool writable, bool large) {
    if (!Loader_MapRange(tables, virt, phys, length, writable, large)) Loader_Fail("out of memory for page tables");
}

// The direct map of available memory and the framebuffer, and the kernel at its link address.
uint64_t BuildPageTables(const Loader_BootInfo& info, const Loader_KernelImage& kernel, const Loader_Plan& plan,
                         Loader_Allocator* alloc) {
    Loader_PageTables tables;
    if (!Loader_InitTables(&tables, alloc)) Loader_Fail("out of memory for page tables");
    for (size_t i = 0; i < info.memCount; i++) {
        const Loader_MbMemEntry& e = info.mem[i];
        // An empty entry must be skipped, because widening to pages would still map one when its
        // base is unaligned: base 0x1800 with length 0 becomes 0x1000 to 0x2000.
        if (e.type == MB2_MEMORY_AVAILABLE && e.length)
            Map(&tables, Loader_DirectMapOf(e.base), e.base, e.length, true, true);
    }
    // The loop above takes in available RAM alone, so the framebuffer needs its own mapping.
    if (info.hasFramebuffer)
        Map(&tables, Loader_DirectMapOf(info.fb.address), info.fb.address, uint64_t(info.fb.pitch) * info.fb.height,
            true, true);
    // Mapped in single 4 KiB pages, since writability is decided page by page.
    for (uint64_t off = 0; off < kernel.span; off += LOADER_PAGE) {
        uint64_t virt = kernel.virtBase + off;
        Map(&tables, virt, plan.kernelPhys + off, LOADER_PAGE, KernelPageWritable(kernel, virt), false);
    }
    return tables.pml4;
}

void ReportPlacement(const Loader_BootInfo& info, const Loader_Switches& switches, const Loader_KernelImage& kernel,
                     const Loader_Plan& plan) {
    if (switches.seeded) Loader_PrintPair("Nimb loader: placement seed ", switches.seed, kernel.span);
    Loader_PrintPair("Nimb loader: kernel phys/virt ", plan.kernelPhys, kernel.virtBase);
    Loader_PrintPair("Nimb loader: kept free ", plan.window.base, plan.window.end);
    for (size_t i = 1; i < info.moduleCount; i++)
        Loader_PrintPair("Nimb loader: module ", plan.modulePhys[i], info.modules[i].end - info.modules[i].start);
}

}  // namespace

extern "C" void Loader_Main(uint32_t magic, uint64_t bootInfo) {
    // Static, so these start zeroed and take no stack space.
    static Loader_BootInfo info;
    static Loader_KernelImage kernel;
    static Loader_Allocator alloc;
    Loader_Switches switches;
    ReadBootInfo(magic, bootInfo, &info, &switches);
    CheckKernel(info, &kernel);

    Loader_Plan plan = Loader_MakePlan(info, switches, kernel, bootInfo, &alloc);
    LoadModules(info, plan);
    LoadKernel(info, kernel, plan, &alloc);
    uint64_t pml4 = BuildPageTables(info, kernel, plan, &alloc);
    uint64_t gdtr = Loader_Respond({info, switches, kernel, plan}, &alloc);
    if (switches.verbose || switches.seeded) ReportPlacement(info, switches, kernel, plan);
    // The new tables hold no identity map, so the stack is passed by its direct-map address. It
    // grows downward, hence the top end.
    Loader_Handoff(pml4, kernel.entry, Loader_DirectMapOf(plan.stackBase + LOADER_HANDOFF_STACK_SIZE), gdtr);
}
