#include "main.h"
#include "bootinfo.h"
#include "elf.h"
#include "entry.h"
#include "limine.h"
#include "memmap.h"
#include "output.h"
#include "paging.h"
#include "place.h"
#include "ranges.h"
#include "requests.h"
#include "switches.h"

namespace {

constexpr uint64_t ALLOC_FLOOR = 0x100000;       // leave the first MiB to the firmware's habits
constexpr uint64_t IDENTITY_LIMIT = 1ull << 32;  // what the loader itself can reach
constexpr uint64_t HANDOFF_STACK_SIZE = 64 * 1024;
constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
constexpr uint64_t EXECUTABLE = LIMINE_MEMMAP_EXECUTABLE_AND_MODULES;

struct GdtPointer {
    uint16_t limit;
    uint64_t base;
} __attribute__((packed));
static_assert(sizeof(GdtPointer) == 10);

// Bump allocation inside one bootloader-reclaimable block for the responses and their records.
struct Arena {
    uint64_t next;
    uint64_t end;
};

Loader_BootInfo Info;
Loader_Switches Switches;
Loader_KernelImage Kernel;
Loader_Allocator Alloc;
Loader_FreeList Scratch;
Loader_PageTables Tables;
Loader_RequestScan Requests;
limine_memmap_entry MapInput[LOADER_MAX_MEMMAP_INPUT];

uint64_t KernelPhys;
Loader_Span Window;    // the kernel's fixed regions around the image (not with kernel-high)
Loader_Span PageStack; // likewise
uint64_t ModulePhys[LOADER_MAX_MODULES];
uint64_t StackBase;
Arena Data;

template <typename T> T* At(uint64_t phys) {
    return reinterpret_cast<T*>(phys);
}

uint64_t Hhdm(uint64_t phys) {
    return phys + LOADER_HHDM;
}

template <typename T> uint64_t HhdmOf(T* p) {
    return Hhdm(reinterpret_cast<uint64_t>(p));
}

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

bool Overlaps(uint64_t base, uint64_t end, Loader_Span s) {
    return base < s.end && s.base < end;
}

void CopyBytes(uint64_t dest, uint64_t src, uint64_t n) {
    uint8_t* d = At<uint8_t>(dest);
    const uint8_t* s = At<const uint8_t>(src);
    for (uint64_t i = 0; i < n; i++) d[i] = s[i];
}

size_t StringLength(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

void PrintLine(const char* label, uint64_t a, uint64_t b) {
    Loader_Print(label);
    Loader_PrintHex(a);
    Loader_Print(" ");
    Loader_PrintHex(b);
    Loader_Print("\n");
}

// ---- Memory bookkeeping ----

uint64_t AvailableBytes() {
    uint64_t total = 0;
    for (size_t i = 0; i < Info.memCount; i++) {
        if (Info.mem[i].type == MB2_MEMORY_AVAILABLE) total += Info.mem[i].length;
    }
    return total;
}

void Take(Loader_FreeList* list, uint64_t base, uint64_t end) {
    if (!Loader_FreeRemove(list, Loader_AlignDown(base, LOADER_PAGE), Loader_AlignUp(end, LOADER_PAGE)))
        Loader_Fail("the memory map is too fragmented");
}

// Free RAM the loader may use: GRUB's available memory between 1 MiB and 4 GiB, less this
// image, the boot information, (optionally) GRUB's modules and the page stack region, and
// whatever the map also claims for another type.
void BuildFreeList(Loader_FreeList* list, bool withoutModules, bool withoutPageStack) {
    list->count = 0;
    for (size_t i = 0; i < Info.memCount; i++) {
        const Loader_MbMemEntry& e = Info.mem[i];
        if (e.type != MB2_MEMORY_AVAILABLE || e.length == 0) continue;
        uint64_t base = Max(Loader_AlignUp(e.base, LOADER_PAGE), ALLOC_FLOOR);
        uint64_t end = Min(Loader_AlignDown(e.base + e.length, LOADER_PAGE), IDENTITY_LIMIT);
        if (base < end && !Loader_FreeAdd(list, base, end)) Loader_Fail("the memory map is too fragmented");
    }
    // A firmware map may list other memory inside available memory; as in the map handed
    // over, the other claim wins, so nothing is placed there.
    for (size_t i = 0; i < Info.memCount; i++) {
        const Loader_MbMemEntry& e = Info.mem[i];
        if (e.type == MB2_MEMORY_AVAILABLE || e.length == 0 || e.base >= IDENTITY_LIMIT) continue;
        Take(list, e.base, Min(e.base + Min(e.length, IDENTITY_LIMIT), IDENTITY_LIMIT));
    }
    Take(list, reinterpret_cast<uint64_t>(Loader_ImageStart), reinterpret_cast<uint64_t>(Loader_ImageEnd));
    if (withoutModules) {
        for (size_t i = 0; i < Info.moduleCount; i++) Take(list, Info.modules[i].start, Info.modules[i].end);
    }
    if (withoutPageStack) Take(list, PageStack.base, PageStack.end);
}

uint64_t AllocOrFail(uint64_t size, uint64_t type) {
    uint64_t phys = Loader_AllocPages(&Alloc, size, type);
    if (phys == 0) Loader_Fail("out of memory for the kernel's boot data");
    return phys;
}

void Record(uint64_t base, uint64_t end, uint64_t type) {
    if (!Loader_RecordPlaced(&Alloc, base, end, type)) Loader_Fail("too many pieces of memory to record");
}

// ---- Placement ----

void PlaceKernel(uint64_t bootInfo, uint64_t bootInfoSize) {
    uint64_t ram = AvailableBytes();
    PageStack = {LOADER_PAGE_STACK_BASE, LOADER_PAGE_STACK_BASE + Loader_PageStackBytes(ram)};
    BuildFreeList(&Alloc.free, true, !Switches.kernelHigh);
    Take(&Alloc.free, bootInfo, bootInfo + bootInfoSize);

    if (Switches.kernelHigh) {
        // As a real Limine loader does: the stack above the kernel, the modules right below.
        Alloc.topDown = true;
        StackBase = AllocOrFail(HANDOFF_STACK_SIZE, RECLAIMABLE);
        if (!Loader_PlaceKernelHigh(&Alloc.free, Kernel.span, &KernelPhys)) Loader_Fail("no room for the kernel");
        Window = {0, 0};
        PageStack = {0, 0};
    } else {
        if (!Loader_FindKernelWindow(&Alloc.free, Kernel.span, &KernelPhys)) {
            // GRUB's modules may be in the way; they can be moved out of the window.
            BuildFreeList(&Scratch, false, true);
            Take(&Scratch, bootInfo, bootInfo + bootInfoSize);
            if (!Loader_FindKernelWindow(&Scratch, Kernel.span, &KernelPhys))
                Loader_Fail("no room for the kernel and its fixed regions");
        }
        Window = Loader_KernelWindow(KernelPhys, Kernel.span);
        Take(&Alloc.free, Window.base, Window.end);
    }
    Record(KernelPhys, KernelPhys + Kernel.span, EXECUTABLE);
}

bool MustMove(const Loader_MbModule& m) {
    uint64_t end = Loader_AlignUp(m.end, LOADER_PAGE);
    return Switches.kernelHigh || m.start % LOADER_PAGE != 0 || Overlaps(m.start, end, Window) ||
           Overlaps(m.start, end, PageStack);
}

// Boot modules stay where GRUB put them unless they are unaligned or in the kernel's
// fixed regions; then they are copied. Runs before the kernel is copied into its window.
void PlaceModules() {
    for (size_t i = 1; i < Info.moduleCount; i++) {
        const Loader_MbModule& m = Info.modules[i];
        uint64_t size = m.end - m.start;
        if (!MustMove(m)) {
            ModulePhys[i] = m.start;
            Record(m.start, Loader_AlignUp(m.end, LOADER_PAGE), EXECUTABLE);
            continue;
        }
        ModulePhys[i] = AllocOrFail(Max(size, LOADER_PAGE), EXECUTABLE);
        CopyBytes(ModulePhys[i], m.start, size);
    }
}

void LoadKernel() {
    const Loader_MbModule& file = Info.modules[0];
    uint64_t source = file.start;
    if (Overlaps(file.start, file.end, {KernelPhys, KernelPhys + Kernel.span})) {
        source = AllocOrFail(file.end - file.start, RECLAIMABLE);
        CopyBytes(source, file.start, file.end - file.start);
    }
    Loader_CopyKernel(At<const uint8_t>(source), &Kernel, At<uint8_t>(KernelPhys));
}

// ---- Page tables ----

bool KernelPageWritable(uint64_t virt) {
    for (size_t i = 0; i < Kernel.segmentCount; i++) {
        const Loader_Segment& s = Kernel.segments[i];
        uint64_t first = Loader_AlignDown(s.virt, LOADER_PAGE), end = Loader_AlignUp(s.virt + s.memSize, LOADER_PAGE);
        if (s.writable && virt >= first && virt < end) return true;
    }
    return false;
}

void Map(uint64_t virt, uint64_t phys, uint64_t length, bool writable, bool large) {
    if (!Loader_MapRange(&Tables, virt, phys, length, writable, large)) Loader_Fail("out of memory for page tables");
}

void BuildPageTables() {
    if (!Loader_InitTables(&Tables, &Alloc)) Loader_Fail("out of memory for page tables");
    for (size_t i = 0; i < Info.memCount; i++) {
        const Loader_MbMemEntry& e = Info.mem[i];
        if (e.type == MB2_MEMORY_AVAILABLE && e.length) Map(Hhdm(e.base), e.base, e.length, true, true);
    }
    if (Info.hasFramebuffer) {
        Map(Hhdm(Info.fb.address), Info.fb.address, uint64_t(Info.fb.pitch) * Info.fb.height, true, true);
    }
    for (uint64_t off = 0; off < Kernel.span; off += LOADER_PAGE) {
        uint64_t virt = Kernel.virtBase + off;
        Map(virt, KernelPhys + off, LOADER_PAGE, KernelPageWritable(virt), false);
    }
}

// ---- Responses ----

uint64_t ArenaTake(uint64_t size) {
    uint64_t at = Loader_AlignUp(Data.next, 16);
    if (at + size > Data.end) Loader_Fail("out of room for the boot protocol responses");
    Data.next = at + size;
    for (uint64_t i = 0; i < size; i++) At<uint8_t>(at)[i] = 0;
    return at;
}

template <typename T> T* New() {
    return At<T>(ArenaTake(sizeof(T)));
}

char* CopyString(const char* s, size_t n) {
    char* copy = At<char>(ArenaTake(n + 1));
    for (size_t i = 0; i < n; i++) copy[i] = s[i];
    copy[n] = 0;
    return copy;
}

size_t MemMapCapacity() {
    return 2 * (Info.memCount + Alloc.placedCount + 4);
}

void AllocArena() {
    uint64_t size = 4096 + (Info.moduleCount + 1) * (sizeof(limine_file) + 8 + 16);
    for (size_t i = 0; i < Info.moduleCount; i++) size += StringLength(Info.modules[i].string) + 2 + 32;
    // The arena itself adds one record at most, already counted by MemMapCapacity.
    size += (MemMapCapacity() + 2) * (sizeof(limine_memmap_entry) + 8) + 64;
    Data.next = AllocOrFail(size, RECLAIMABLE);
    Data.end = Data.next + Loader_AlignUp(size, LOADER_PAGE);
}

uint64_t FramebufferResponse() {
    if (Switches.noFramebuffer || (!Info.hasFramebuffer && !Switches.fbCountZero)) return 0;
    auto* r = New<limine_framebuffer_response>();
    r->revision = 1;
    if (Switches.fbCountZero) return HhdmOf(r);
    auto* fb = New<limine_framebuffer>();
    const Loader_MbFramebuffer& g = Info.fb;
    fb->address = reinterpret_cast<void*>(Hhdm(g.address));
    fb->width = g.width;
    fb->height = g.height;
    fb->pitch = g.pitch;
    fb->bpp = g.bpp;
    fb->memory_model = LIMINE_FRAMEBUFFER_RGB;
    fb->red_mask_size = g.redSize;
    fb->red_mask_shift = g.redShift;
    fb->green_mask_size = g.greenSize;
    fb->green_mask_shift = g.greenShift;
    fb->blue_mask_size = g.blueSize;
    fb->blue_mask_shift = g.blueShift;
    auto** list = New<limine_framebuffer*>();
    *list = reinterpret_cast<limine_framebuffer*>(HhdmOf(fb));
    r->framebuffer_count = 1;
    r->framebuffers = reinterpret_cast<limine_framebuffer**>(HhdmOf(list));
    return HhdmOf(r);
}

uint64_t ExecutableAddressResponse() {
    auto* r = New<limine_executable_address_response>();
    r->physical_base = KernelPhys;
    r->virtual_base = Kernel.virtBase;
    return HhdmOf(r);
}

// The module line's text: its first word is the file's path, the rest is the string.
void FillFile(limine_file* f, size_t index) {
    const char* text = Info.modules[index].string;
    size_t pathLength = 0;
    while (text[pathLength] && text[pathLength] != ' ') pathLength++;
    const char* rest = text[pathLength] ? text + pathLength + 1 : text + pathLength;
    f->address = reinterpret_cast<void*>(Hhdm(ModulePhys[index]));
    f->size = Info.modules[index].end - Info.modules[index].start;
    f->path = reinterpret_cast<char*>(HhdmOf(CopyString(text, pathLength)));
    f->string = reinterpret_cast<char*>(HhdmOf(CopyString(rest, StringLength(rest))));
}

uint64_t ModuleResponse() {
    auto* r = New<limine_module_response>();
    r->revision = 1;
    r->module_count = Info.moduleCount - 1;
    auto** list = At<limine_file*>(ArenaTake(8 * (r->module_count + 1)));
    for (size_t i = 1; i < Info.moduleCount; i++) {
        auto* f = New<limine_file>();
        FillFile(f, i);
        list[i - 1] = reinterpret_cast<limine_file*>(HhdmOf(f));
    }
    r->modules = reinterpret_cast<limine_file**>(HhdmOf(list));
    return HhdmOf(r);
}

uint64_t EfiSystemTableResponse() {
    if (!Info.hasEfi64) return 0;
    auto* r = New<limine_efi_system_table_response>();
    r->address = Info.efi64SystemTable;
    return HhdmOf(r);
}

uint64_t FirmwareTypeResponse() {
    auto* r = New<limine_firmware_type_response>();
    r->firmware_type = Info.hasEfi64 ? LIMINE_FIRMWARE_TYPE_UEFI64
                       : Info.hasEfi32 ? LIMINE_FIRMWARE_TYPE_UEFI32
                                       : LIMINE_FIRMWARE_TYPE_X86BIOS;
    if (Switches.firmware == Loader_FirmwareOverride::BIOS) r->firmware_type = LIMINE_FIRMWARE_TYPE_X86BIOS;
    if (Switches.firmware == Loader_FirmwareOverride::UEFI32) r->firmware_type = LIMINE_FIRMWARE_TYPE_UEFI32;
    return HhdmOf(r);
}

// The memory map response is made empty here and filled last, once nothing more is allocated.
limine_memmap_response* MemMapResponse = nullptr;

uint64_t MemmapResponse() {
    if (MemMapResponse == nullptr) MemMapResponse = New<limine_memmap_response>();
    return HhdmOf(MemMapResponse);
}

void AnswerRequests() {
    Loader_ScanRequests(At<uint64_t>(KernelPhys), Kernel.span / 8, &Requests);
    if (!Switches.noBaseRevision && !Loader_HonourBaseRevision(Requests.baseRevision) && Switches.verbose)
        Loader_Print("Nimb loader: base revision tag missing or not 3, left untouched\n");
    for (size_t i = 0; i < Requests.count; i++) {
        limine_request_head* req = Requests.requests[i];
        uint64_t response = 0;
        switch (Loader_KindOfRequest(req)) {
        case Loader_RequestKind::FRAMEBUFFER: response = FramebufferResponse(); break;
        case Loader_RequestKind::EXECUTABLE_ADDRESS: response = ExecutableAddressResponse(); break;
        case Loader_RequestKind::MEMMAP: response = MemmapResponse(); break;
        case Loader_RequestKind::MODULE: response = ModuleResponse(); break;
        case Loader_RequestKind::EFI_SYSTEM_TABLE: response = EfiSystemTableResponse(); break;
        case Loader_RequestKind::FIRMWARE_TYPE: response = FirmwareTypeResponse(); break;
        case Loader_RequestKind::UNKNOWN: break;
        }
        if (response) req->response = reinterpret_cast<void*>(response);
    }
}

void FillMemMap() {
    if (MemMapResponse == nullptr) return;
    size_t n = 0;
    for (size_t i = 0; i < Info.memCount; i++)
        MapInput[n++] = {Info.mem[i].base, Info.mem[i].length, Loader_LimineMemType(Info.mem[i].type)};
    for (size_t i = 0; i < Alloc.placedCount; i++)
        MapInput[n++] = {Alloc.placed[i].base, Alloc.placed[i].end - Alloc.placed[i].base, Alloc.placed[i].type};
    uint64_t image = reinterpret_cast<uint64_t>(Loader_ImageStart);
    MapInput[n++] = {image, reinterpret_cast<uint64_t>(Loader_ImageEnd) - image, RECLAIMABLE};
    if (Info.hasFramebuffer)
        MapInput[n++] = {Info.fb.address, uint64_t(Info.fb.pitch) * Info.fb.height, LIMINE_MEMMAP_FRAMEBUFFER};

    size_t capacity = MemMapCapacity();
    auto* entries = At<limine_memmap_entry>(ArenaTake(capacity * sizeof(limine_memmap_entry)));
    auto** list = At<limine_memmap_entry*>(ArenaTake(capacity * 8));
    size_t count;
    if (!Loader_BuildMemMap(MapInput, n, entries, capacity, &count)) Loader_Fail("the memory map does not fit");
    for (size_t i = 0; i < count; i++) list[i] = reinterpret_cast<limine_memmap_entry*>(HhdmOf(&entries[i]));
    MemMapResponse->entry_count = count;
    MemMapResponse->entries = reinterpret_cast<limine_memmap_entry**>(HhdmOf(list));
    if (Switches.verbose) {
        for (size_t i = 0; i < count; i++) {
            Loader_Print("Nimb loader: memory ");
            Loader_PrintHex(entries[i].type);
            PrintLine(" ", entries[i].base, entries[i].length);
        }
    }
}

void ReportPlacement() {
    PrintLine("Nimb loader: kernel phys/virt ", KernelPhys, Kernel.virtBase);
    PrintLine("Nimb loader: fixed regions ", Window.base, Window.end);
    for (size_t i = 1; i < Info.moduleCount; i++) PrintLine("Nimb loader: module ", ModulePhys[i], Info.modules[i].end - Info.modules[i].start);
}

} // namespace

extern "C" void Loader_Main(uint32_t magic, uint64_t bootInfo) {
    if (magic != LOADER_MB2_BOOT_MAGIC) Loader_Fail("not started by a multiboot2 boot loader");
    Loader_BootInfoResult parsed = Loader_ParseBootInfo(At<const uint8_t>(bootInfo), &Info);
    if (Info.hasFramebuffer) Loader_UseScreen(&Info.fb);
    if (parsed != Loader_BootInfoResult::OK) Loader_Fail(Loader_BootInfoResultText(parsed));
    if (Loader_ParseSwitches(Info.cmdline, &Switches) != 0) {
        Loader_Print("Nimb loader: unknown switches ignored in \"");
        Loader_Print(Info.cmdline);
        Loader_Print("\"\n");
    }
    if (Info.moduleCount == 0) Loader_Fail("no kernel module (the first module2 line must load the kernel)");
    const Loader_MbModule& file = Info.modules[0];
    Loader_ElfResult checked = Loader_CheckKernel(At<const uint8_t>(file.start), file.end - file.start, &Kernel);
    if (checked != Loader_ElfResult::OK) Loader_Fail(Loader_ElfResultText(checked));

    PlaceKernel(bootInfo, Info.infoSize);
    PlaceModules();
    LoadKernel();
    if (!Switches.kernelHigh) StackBase = AllocOrFail(HANDOFF_STACK_SIZE, RECLAIMABLE);
    BuildPageTables();
    AllocArena();
    auto* gdtr = New<GdtPointer>();
    gdtr->limit = sizeof(Loader_Gdt) - 1;
    gdtr->base = HhdmOf(Loader_Gdt);
    AnswerRequests();
    FillMemMap();
    if (Switches.verbose) ReportPlacement();
    Loader_Handoff(Tables.pml4, Kernel.entry, Hhdm(StackBase + HANDOFF_STACK_SIZE), HhdmOf(gdtr));
}
