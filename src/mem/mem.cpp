// Boot-time memory set-up: the kernel's own page tables, the framebuffer window, the
// memory map report and the page stack.
//
// Set-up takes two fixed regions of physical memory for itself: the page-table region
// and the page stack. Each goes first where the kernel has always put it (the 2 MiB block
// below the kernel image's, and 0x2200000); a loader may have put modules or its own data
// there, or there may be no RAM there at all, and then the region goes to the nearest
// place that passes the same checks. Only their virtual addresses are fixed. (The module
// call table is a page of the kernel image: see modmgmnt/calls.)
#include "mem/mem.h"
#include "console.h"
#include "kinit.h"
#include "mem/physmap.h"
#include "mem/space.h"
#include "panic.h"
#include "printf.h"
#include "utils.h"

extern "C" char KernelImageStart[];
extern "C" char KernelImageEnd[];

alignas(4096) uint64_t PDPT[512];
alignas(4096) uint64_t PD[512];
alignas(4096) uint64_t PT[512];
alignas(4096) uint64_t PD2[512];
limine_framebuffer NewFramebuffer;
uint64_t PagesStackPhys;

const char* const MemTypes[8] = {
    "Usable",      "Reserved",    "ACPI reclaimable", "ACPI NVS", "Bad memory", "Bootloader reclaimable",
    "Core/Module", "Framebuffer",
};

constexpr uint64_t MEM_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE;
constexpr uint64_t MEM_LARGE_PAGE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_PAGE_SIZE;
constexpr uint64_t MEM_REQUIRED_CR4 = 0x20;  // PAE only: four-level paging, nothing else
constexpr uint64_t MEM_ENTRY_SIZE = sizeof(limine_memmap_entry);
// The copy of the memory map is reached through PD2's entries below the table region's,
// one 2 MiB page each, while set-up runs.
constexpr uint64_t MEM_MAP_WINDOW_BLOCKS = 511;
constexpr uint64_t MEM_MAP_MAX_ENTRIES = (MEM_MAP_WINDOW_BLOCKS - 1) * MEM_2MB / MEM_ENTRY_SIZE - 1;
static_assert(MEM_MAP_COPY_VIRT + MEM_MAP_WINDOW_BLOCKS * MEM_2MB == MEM_TABLE_REGION_VIRT);

const char* Mem_TypeName(uint64_t type) {
    return type < 8 ? MemTypes[type] : "Unknown";
}

// The rows of the region table. Modules follow the named rows, one each.
enum Mem_RegionRow : uint64_t {
    MEM_ROW_LOW_MEMORY,
    MEM_ROW_KERNEL,
    MEM_ROW_FRAMEBUFFER,
    MEM_ROW_MAP_COPY,
    MEM_ROW_TABLE_REGION,
    MEM_ROW_PAGE_STACK,
    MEM_ROW_FIRST_MODULE,
};
static_assert(MEM_ROW_FIRST_MODULE + KINIT_MAX_MODULES <= MEM_MAX_REGIONS);

// What start-up knows of physical memory before it takes it over.
struct Mem_Boot {
    limine_memmap_entry* map;  // the copy, wherever it is reached from right now
    uint64_t count;
    Mem_Range mapCopy;  // physical
    uint64_t total;     // usable and bootloader-reclaimable bytes
    uint64_t fbPhys, fbWidth, fbHeight, fbPitch;
    Mem_RegionTable regions;
};
static Mem_Boot Boot;  // set-up's working state, kept off the handler stack

[[noreturn]] static void Mem_PanicRegion(const char* name, Mem_Range r, const char* why) {
    Panic_Fatal("Cannot place the %s at 0x%lX - 0x%lX: %s\n", name, r.base, r.end, why);
}

static void Mem_CheckPaging() {
    bool paging = Mem_PagingEnabled();
    if (paging && CR4() == MEM_REQUIRED_CR4) return;
    Panic_Print();
    Console_PutStr(paging ? "Unsupported paging configuration." : "Paging is not enabled.");
    Panic_Halt();
}

// Slot 511, the root's right child. Its pages were loaded by the loader, not taken from
// the stack, so a stray free of it must not give them to the stack.
static void Mem_RecordKernelImage() {
    Mem_InsertAlloc(MEM_KERNEL_VIRT, KB4, 512, 0, MEM_NOT_FROM_STACK, 0);
}

static uint64_t Mem_KernelTablePhys(const uint64_t* table) {
    return (uint64_t)table - KernelVirtAddr + KernelPhysAddr;
}

static void Mem_SetRow(Mem_RegionTable* t, uint64_t row, const char* name, const char* why, Mem_Range r) {
    t->regions[row] = {name, why, r};
    if (t->count <= row) t->count = row + 1;
}

// 8 bytes for each page of usable and bootloader-reclaimable memory.
static uint64_t Mem_PageStackBytes(const Mem_Boot& boot) {
    return Mem_PageCount(boot.total) * 8;
}

// ---- Measure: what the loader handed over, read while its direct map still exists ----

// The fixed regions' customary places go into the table first, so that the map's copy
// keeps clear of them; they are chosen for good once the copy exists.
static void Mem_Measure(const limine_memmap_response* response, Mem_Boot* boot) {
    KernelPhysAddr = KernelEntry.response->physical_base;
    KernelVirtAddr = KernelEntry.response->virtual_base;
    // The link keeps the image within the 2 MiB that PT maps.
    uint64_t kernelSize = (uint64_t)(KernelImageEnd - KernelImageStart);
    boot->fbPhys = (uint64_t)FrameBuffer->address + MEM_HHDM_TO_PHYS;
    boot->fbPitch = FrameBuffer->pitch;
    boot->fbHeight = FrameBuffer->height;
    boot->fbWidth = FrameBuffer->width;
    boot->total = 0;
    for (uint64_t i = 0; i < response->entry_count; i++)
        if (Mem_IsFreeType(response->entries[i]->type)) boot->total += response->entries[i]->length;

    Mem_RegionTable* t = &boot->regions;
    t->count = 0;
    Mem_SetRow(t, MEM_ROW_LOW_MEMORY, "low memory", "overlaps low memory", {0, MEM_LOW_MEMORY_END});
    Mem_SetRow(t, MEM_ROW_KERNEL, "kernel image", "overlaps the kernel image",
               {KernelPhysAddr, KernelPhysAddr + kernelSize});
    Mem_SetRow(t, MEM_ROW_FRAMEBUFFER, "framebuffer", "overlaps the framebuffer",
               {boot->fbPhys, boot->fbPhys + boot->fbPitch * boot->fbHeight});
    Mem_SetRow(t, MEM_ROW_MAP_COPY, "memory map copy", "overlaps the memory map copy", {0, 0});
    for (uint64_t i = 0; i < ModCount; i++) {
        uint64_t base = (uint64_t)Modules[i].address + MEM_HHDM_TO_PHYS;
        Mem_SetRow(t, MEM_ROW_FIRST_MODULE + i, "boot module", "overlaps a boot module",
                   {base, base + Modules[i].size});
    }
    uint64_t tables = KernelPhysAddr >= 2 * MEM_2MB ? (KernelPhysAddr - MEM_2MB) & ~(MEM_2MB - 1) : 0;
    Mem_SetRow(t, MEM_ROW_TABLE_REGION, "page-table region", "overlaps the page-table region",
               tables ? Mem_Range{tables, tables + MEM_TABLE_REGION_SIZE} : Mem_Range{0, 0});
    Mem_SetRow(t, MEM_ROW_PAGE_STACK, "page stack", "overlaps the page stack",
               {MEM_PAGES_STACK_PHYS, MEM_PAGES_STACK_PHYS + Mem_PageStackBytes(*boot)});
}

// ---- Copy the memory map: into free RAM of its own, sized from its entry count ----

// The copy goes into usable memory only: bootloader-reclaimable memory still holds the
// map being copied and the tables the loader left running. The protocol promises that a
// usable entry overlaps nothing, so each one is searched on its own. The lowest place
// is taken, leaving the memory near the kernel to the fixed regions.
static Mem_Range Mem_PlaceMapCopy(const limine_memmap_response* response, const Mem_RegionTable& regions,
                                  uint64_t bytes) {
    Mem_Range best = {0, 0};
    for (uint64_t i = 0; i < response->entry_count; i++) {
        limine_memmap_entry e = *response->entries[i];
        if (e.type != MEM_TYPE_USABLE) continue;
        Mem_Range r = Mem_FindPlace(&e, 1, regions, MEM_ROW_MAP_COPY, bytes, MEM_PAGE_SIZE, 0);
        if (r.base < r.end && Mem_IsNearer(r, best, 0)) best = r;
    }
    return best;
}

static void Mem_CopyMap(const limine_memmap_response* response, Mem_Boot* boot) {
    uint64_t count = response->entry_count;
    if (count > MEM_MAP_MAX_ENTRIES)
        Panic_Fatal("The memory map has %lu entries, more than %lu\n", count, MEM_MAP_MAX_ENTRIES);
    // Room for one more entry: the page stack's own memory is appended.
    uint64_t bytes = (count + 1) * MEM_ENTRY_SIZE;
    Mem_Range copy = Mem_PlaceMapCopy(response, boot->regions, bytes);
    if (copy.base >= copy.end)
        Panic_Fatal("The memory map has %lu entries; no free RAM holds their %lu-byte copy\n", count, bytes);
    boot->regions.regions[MEM_ROW_MAP_COPY].range = copy;
    boot->mapCopy = copy;
    boot->count = count;
    boot->map = (limine_memmap_entry*)(copy.base - MEM_HHDM_TO_PHYS);  // through the loader's direct map
    for (uint64_t i = 0; i < count; i++) memcpy(&boot->map[i], response->entries[i], MEM_ENTRY_SIZE);
}

// ---- Choose and check the fixed regions ----

// The page-table region: a 2 MiB-aligned 2 MiB run. Where its customary place fails, the
// panic says why.
static void Mem_ChooseTableRegion(Mem_Boot* boot) {
    Mem_RegionTable* t = &boot->regions;
    Mem_Region& tables = t->regions[MEM_ROW_TABLE_REGION];
    Mem_Range wanted = tables.range;
    tables.range = {0, 0};
    t->regions[MEM_ROW_PAGE_STACK].range = {0, 0};  // placed after this, clear of it
    bool tooLow = wanted.base >= wanted.end;
    Mem_Range first = tooLow ? Mem_Range{0, MEM_TABLE_REGION_SIZE} : wanted;
    Mem_Choice choice =
        Mem_ChooseRegion(boot->map, boot->count, *t, MEM_ROW_TABLE_REGION, first, MEM_2MB, KernelPhysAddr);
    if (choice.place.base >= choice.place.end) {
        if (tooLow) Mem_PanicRegion(tables.name, {0, KernelPhysAddr}, "the kernel lies too low");
        Mem_PanicRegion(tables.name, wanted, choice.why);
    }
    tables.range = choice.place;
    MapperMemPhys = tables.range.base;
}

// Mapped with pages of the size the mapper picks for it, so aligned to that size.
static void Mem_ChoosePageStack(Mem_Boot* boot) {
    Mem_Region& stack = boot->regions.regions[MEM_ROW_PAGE_STACK];
    uint64_t bytes = Mem_PageStackBytes(*boot);
    Mem_Range wanted = {MEM_PAGES_STACK_PHYS, MEM_PAGES_STACK_PHYS + bytes};
    Mem_Choice choice = Mem_ChooseRegion(boot->map, boot->count, boot->regions, MEM_ROW_PAGE_STACK, wanted,
                                         Mem_ClosestPageSize(bytes), KernelPhysAddr);
    if (choice.place.base >= choice.place.end) Mem_PanicRegion(stack.name, wanted, choice.why);
    stack.range = choice.place;
    PagesStackPhys = choice.place.base;
}

// ---- Build the kernel's tables and switch to them ----

static void Mem_BuildKernelTables() {
    memset(PML4, 0, sizeof(PML4));
    memset(PDPT, 0, sizeof(PDPT));
    memset(PD, 0, sizeof(PD));
    memset(PD2, 0, sizeof(PD2));
    memset(PT, 0, sizeof(PT));

    uint64_t top = (KernelVirtAddr >> 39) & 0x1FF;
    uint64_t dirPtr = (KernelVirtAddr >> 30) & 0x1FF;
    uint64_t dir = (KernelVirtAddr >> 21) & 0x1FF;
    uint64_t table = (KernelVirtAddr >> 12) & 0x1FF;
    PML4[top] = Mem_KernelTablePhys(PDPT) | MEM_TABLE_FLAGS;
    PDPT[dirPtr] = Mem_KernelTablePhys(PD) | MEM_TABLE_FLAGS;
    PD[dir] = Mem_KernelTablePhys(PT) | MEM_TABLE_FLAGS;
    // The image's own pages and nothing past them: what follows the image in physical
    // memory (its second 2 MiB block, firmware data, the end of RAM) belongs to others.
    uint64_t imagePages = Mem_PageCount((uint64_t)(KernelImageEnd - KernelImageStart));
    for (uint64_t j = 0; j < imagePages && table + j <= 511; j++)
        PT[table + j] = (KernelPhysAddr + j * MEM_PAGE_SIZE) | MEM_TABLE_FLAGS;

    PDPT[509] = Mem_KernelTablePhys(PD2) | MEM_TABLE_FLAGS;
    PD2[511] = MapperMemPhys | MEM_LARGE_PAGE_FLAGS;
}

// The map's copy stays readable on the kernel's tables until set-up ends: whole 2 MiB
// pages around it, below the table region's window.
static void Mem_OpenMapWindow(Mem_Boot* boot) {
    uint64_t first = boot->mapCopy.base & ~(MEM_2MB - 1);
    for (uint64_t k = 0; first + k * MEM_2MB < boot->mapCopy.end; k++)
        PD2[k] = (first + k * MEM_2MB) | MEM_LARGE_PAGE_FLAGS;
}

static limine_memmap_entry* Mem_MapWindowEntries(const Mem_Boot& boot) {
    return (limine_memmap_entry*)(MEM_MAP_COPY_VIRT + (boot.mapCopy.base & (MEM_2MB - 1)));
}

static void Mem_CloseMapWindow(Mem_Boot* boot) {
    for (uint64_t k = 0; k < MEM_MAP_WINDOW_BLOCKS; k++) PD2[k] = 0;
    Mem_WriteCR3(Mem_KernelTablePhys(PML4));
    boot->map = nullptr;
}

static void Mem_RemapFramebuffer(uint64_t phys, uint64_t width, uint64_t height, uint64_t pitch) {
    uint64_t window = (uint64_t)Mem_Map(phys, MEM_KERNEL_HALF_START, pitch * height, PTE_WRITABLE, 0, true, 0);
    uint64_t offset = phys & (Mem_ClosestPageSize(pitch * height) - 1);
    memset(&NewFramebuffer, 0, sizeof(NewFramebuffer));
    NewFramebuffer.address = (void*)(window + offset);
    NewFramebuffer.width = width;
    NewFramebuffer.height = height;
    NewFramebuffer.pitch = pitch;
    FrameBuffer = &NewFramebuffer;
}

// From here on only the kernel's tables exist: the loader's direct map is gone.
static void Mem_SwitchTables(Mem_Boot* boot) {
    Mem_BuildKernelTables();
    Mem_OpenMapWindow(boot);
    Mem_WriteCR3(Mem_KernelTablePhys(PML4));
    boot->map = Mem_MapWindowEntries(*boot);
    // The table region is not cleared here: each table is cleared when it is taken.
    Mem_RemapFramebuffer(boot->fbPhys, boot->fbWidth, boot->fbHeight, boot->fbPitch);
    // Page tables, and pages that are cleared, are reached through the direct map.
    Mem_BuildDirectMap(boot->map, boot->count);
}

// ---- Report and fill the page stack ----

static void Mem_ReportMap(const limine_memmap_entry* map, uint64_t count, uint64_t total) {
    for (uint64_t i = 0; i < count; i++) {
        if (Mem_IsFreeType(map[i].type)) continue;
        Console_PutStr("\e[0;92m");
        printf_("0x%lX - 0x%lX: \"%s\"", map[i].base, map[i].base + map[i].length, Mem_TypeName(map[i].type));
        Console_PutStr("\e[0m\n");
    }
    printf_("Total usable memory: %luMiB\n", total >> 20);
}

static void Mem_FillStack(Mem_Boot* boot) {
    uint64_t elements = Mem_PageStackBytes(*boot) / 8;
    PagesStackElements = elements;
    PagesStackStart = (uint64_t*)Mem_Map(PagesStackPhys, MEM_PAGES_STACK_VIRT, elements * 8, PTE_WRITABLE, 0, true, 0);
    boot->map[boot->count] = {PagesStackPhys, elements * 8, MEM_TYPE_RESERVED};
    printf_("PagesStack initialized at 0x%lX, %lu bytes\n", (uint64_t)PagesStackStart, elements * 8);
    PagesStackElements = Mem_FillPageStack(PagesStackStart, elements, boot->map, boot->count + 1, boot->regions);
    PagesStackAt = 0;
    Mem_ResetHoles();
}

void Mem_Setup(const struct limine_memmap_response* MemMap) {
    Mem_CheckPaging();
    Mem_InitSpaces();
    Mem_InitBlock(&InitialAllocBlock);
    Mem_RecordKernelImage();
    Log(LOG_INFO, "Adding memory entries");

    Mem_Measure(MemMap, &Boot);
    Mem_CopyMap(MemMap, &Boot);
    Mem_ChooseTableRegion(&Boot);
    Mem_ChoosePageStack(&Boot);

    Mem_SwitchTables(&Boot);

    Mem_ReportMap(Boot.map, Boot.count, Boot.total);
    Mem_FillStack(&Boot);
    Mem_CloseMapWindow(&Boot);
    Log(LOG_SUCCESS, "Memory setup completed");
}
