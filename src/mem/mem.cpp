// Boot-time memory set-up: the kernel's own page tables, the framebuffer window, the
// memory map report and the page stack.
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

const char* const MemTypes[8] = {
    "Usable",     "Reserved",               "ACPI reclaimable", "ACPI NVS",
    "Bad memory", "Bootloader reclaimable", "Core/Module",      "Framebuffer",
};

constexpr uint64_t MEM_2MB = 0x200000;
constexpr uint64_t MEM_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE;
constexpr uint64_t MEM_LARGE_PAGE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_PAGE_SIZE;
constexpr uint64_t MEM_REQUIRED_CR4 = 0x20;  // PAE only: four-level paging, nothing else

const char* Mem_TypeName(uint64_t type) {
    return type < 8 ? MemTypes[type] : "Unknown";
}

// What start-up knows of physical memory before it takes it over.
struct Mem_Layout {
    Mem_Range kernel;
    Mem_Range framebuffer;
    Mem_Range pagesStack;
    Mem_Range tableRegion;
    Mem_Range callTable;
};

[[noreturn]] static void Mem_PanicRegion(const char* name, Mem_Range r, const char* why) {
    Panic_Print();
    printf_("Cannot place the %s at 0x%lX - 0x%lX: %s\n", name, r.base, r.end, why);
    Panic_Halt();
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

static uint64_t Mem_CopyMap(const limine_memmap_response* response, limine_memmap_entry* map) {
    uint64_t count = response->entry_count;
    if (count > MEM_MAP_MAX_ENTRIES) {
        Panic_Print();
        printf_("The memory map has %lu entries, more than %lu\n", count, MEM_MAP_MAX_ENTRIES);
        Panic_Halt();
    }
    for (uint64_t i = 0; i < count; i++) memcpy(&map[i], response->entries[i], sizeof(limine_memmap_entry));
    return count;
}

static uint64_t Mem_KernelTablePhys(const uint64_t* table) {
    return (uint64_t)table - KernelVirtAddr + KernelPhysAddr;
}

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
    PD[dir + 1] = ((KernelPhysAddr + MEM_2MB - 1) & ~(MEM_2MB - 1)) | MEM_LARGE_PAGE_FLAGS;
    for (uint64_t j = 0; j < 512 && table + j <= 511; j++) PT[table + j] = (KernelPhysAddr + j * MEM_PAGE_SIZE) | 3;

    PDPT[509] = Mem_KernelTablePhys(PD2) | MEM_TABLE_FLAGS;
    PD2[511] = MapperMemPhys | MEM_LARGE_PAGE_FLAGS;
}

// What the fixed regions must keep clear of: low memory (firmware data, whatever the
// map says of it), the kernel image, the framebuffer, the boot modules and each other.
static uint64_t Mem_Holders(const Mem_Layout& layout, Mem_Holder* out) {
    uint64_t n = 0;
    out[n++] = {{0, MEM_LOW_MEMORY_END}, "overlaps low memory"};
    out[n++] = {layout.kernel, "overlaps the kernel image"};
    out[n++] = {layout.framebuffer, "overlaps the framebuffer"};
    for (uint64_t i = 0; i < ModCount; i++) {
        uint64_t base = (uint64_t)Modules[i].address + MEM_HHDM_TO_PHYS;
        out[n++] = {{base, base + Modules[i].size}, "overlaps a boot module"};
    }
    out[n++] = {{layout.callTable.base, layout.tableRegion.end}, "overlaps the 4 MiB below the kernel"};
    return n;
}

// A fixed region must be free RAM that holds nothing start-up or a module still needs.
static void Mem_CheckFixedRegions(const Mem_Layout& layout, const limine_memmap_entry* map, uint64_t count) {
    if (KernelPhysAddr < 2 * MEM_2MB)
        Mem_PanicRegion("page-table region", {0, KernelPhysAddr}, "the kernel lies too low");
    Mem_Holder holders[4 + KINIT_MAX_MODULES];
    uint64_t n = Mem_Holders(layout, holders);
    // The page stack is checked against the 4 MiB below the kernel too; those two
    // regions are checked against everything but themselves.
    const char* why = Mem_FixedRegionConflict(map, count, layout.pagesStack, holders, n);
    if (why != nullptr) Mem_PanicRegion("page stack", layout.pagesStack, why);
    why = Mem_FixedRegionConflict(map, count, layout.tableRegion, holders, n - 1);
    if (why != nullptr) Mem_PanicRegion("page-table region", layout.tableRegion, why);
    why = Mem_FixedRegionConflict(map, count, layout.callTable, holders, n - 1);
    if (why != nullptr) Mem_PanicRegion("module call table", layout.callTable, why);
}

static void Mem_ReportMap(const limine_memmap_entry* map, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        if (Mem_IsFreeType(map[i].type)) continue;
        Console_PutStr("\e[0;92m");
        printf_("0x%lX - 0x%lX: \"%s\"", map[i].base, map[i].base + map[i].length, Mem_TypeName(map[i].type));
        Console_PutStr("\e[0m\n");
    }
}

// Pages that never go onto the stack besides the map's own non-free entries.
static uint64_t Mem_Exclusions(const Mem_Layout& layout, Mem_Range* out) {
    uint64_t n = 0;
    out[n++] = {0, MEM_LOW_MEMORY_END};
    out[n++] = layout.kernel;
    out[n++] = layout.framebuffer;
    out[n++] = layout.pagesStack;
    out[n++] = layout.tableRegion;
    out[n++] = layout.callTable;
    for (uint64_t i = 0; i < ModCount; i++) {
        uint64_t base = (uint64_t)Modules[i].address + MEM_HHDM_TO_PHYS;
        out[n++] = {base, base + Modules[i].size};
    }
    return n;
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

void Mem_Setup(const struct limine_memmap_response* MemMap) {
    Mem_CheckPaging();
    Mem_InitSpaces();
    Mem_InitBlock(&InitialAllocBlock);
    Mem_RecordKernelImage();
    Log(LOG_INFO, "Adding memory entries");

    limine_memmap_entry map[MEM_MAP_MAX_ENTRIES + 1];
    uint64_t count = Mem_CopyMap(MemMap, map);

    KernelPhysAddr = KernelEntry.response->physical_base;
    KernelVirtAddr = KernelEntry.response->virtual_base;
    // The link enforces the 2 MiB that PT maps; the second 2 MiB mapping does not
    // continue the image.
    uint64_t kernelSize = (uint64_t)(KernelImageEnd - KernelImageStart);
    MapperMemPhys = (KernelPhysAddr - MEM_2MB) & ~(MEM_2MB - 1);
    Mem_BuildKernelTables();

    uint64_t fbPhys = (uint64_t)FrameBuffer->address + MEM_HHDM_TO_PHYS;
    uint64_t fbPitch = FrameBuffer->pitch, fbHeight = FrameBuffer->height, fbWidth = FrameBuffer->width;

    uint64_t total = Mem_FreeTotal(map, count);
    uint64_t elements = (total + 0xFFF) >> 12;
    Mem_Layout layout = {
        {KernelPhysAddr, KernelPhysAddr + kernelSize},
        {fbPhys, fbPhys + fbPitch * fbHeight},
        {MEM_PAGES_STACK_PHYS, MEM_PAGES_STACK_PHYS + elements * 8},
        {MapperMemPhys, MapperMemPhys + MEM_TABLE_REGION_SIZE},
        {MapperMemPhys - MEM_2MB, MapperMemPhys},
    };
    Mem_CheckFixedRegions(layout, map, count);

    Mem_WriteCR3(Mem_KernelTablePhys(PML4));
    memset((void*)MapperMemVirt, 0, MEM_TABLE_REGION_SIZE);
    Mem_RemapFramebuffer(fbPhys, fbWidth, fbHeight, fbPitch);
    Mem_BuildDirectMap(map, count);

    Mem_ReportMap(map, count);
    printf_("Total usable memory: %luMiB\n", total >> 20);

    PagesStackElements = elements;
    PagesStackStart = (uint64_t*)Mem_Map(MEM_PAGES_STACK_PHYS, MEM_PAGES_STACK_VIRT, elements * 8, PTE_WRITABLE, 0,
                                         true, 0);
    map[count] = {MEM_PAGES_STACK_PHYS, elements * 8, MEM_TYPE_RESERVED};
    printf_("PagesStack initialized at 0x%lX, %lu bytes\n", (uint64_t)PagesStackStart, elements * 8);

    Mem_Range excluded[6 + KINIT_MAX_MODULES];
    uint64_t excludedCount = Mem_Exclusions(layout, excluded);
    PagesStackElements = Mem_FillPageStack(PagesStackStart, elements, map, count + 1, excluded, excludedCount);
    PagesStackAt = 0;
    Log(LOG_SUCCESS, "Memory setup completed");
}
