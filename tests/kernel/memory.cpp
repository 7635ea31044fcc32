// Test image: memory set-up and the allocator on the real machine. Before set-up it
// saves and prints the loader's memory map (reachable only then); afterwards it checks
// the records set-up made, the first allocation, and every page in the page stack.
#include "console.h"
#include "kinit.h"
#include "ktest.h"
#include "mem/mem.h"
#include "mem/physmap.h"
#include "printf.h"

extern "C" char KernelImageStart[];
extern "C" char KernelImageEnd[];

constexpr uint64_t SAVED_MAX = 2048;
static limine_memmap_entry SavedMap[SAVED_MAX];
static uint64_t SavedCount;
static uint64_t FbPhys, FbSize, KernelPhys;
static int Failures;

static void Check(bool ok, const char* what) {
    printf_("memtest: %s %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok) Failures++;
}

// Newer loaders may report entry types this kernel has no name for. The last reserved
// entry is given such a type, so the report shows how one is named; it stays memory
// that nothing may use.
constexpr uint64_t UNNAMED_TYPE = 0x1000;

static void RenameLastReservedEntry(limine_memmap_response* map) {
    for (uint64_t i = map->entry_count; i-- > 0;) {
        if (map->entries[i]->type != MEM_TYPE_RESERVED) continue;
        map->entries[i]->type = UNNAMED_TYPE;
        return;
    }
}

static void SaveLoaderData() {
    limine_memmap_response* map = MemMap.response;
    RenameLastReservedEntry(map);
    SavedCount = map->entry_count < SAVED_MAX ? map->entry_count : SAVED_MAX;
    for (uint64_t i = 0; i < SavedCount; i++) {
        SavedMap[i] = *map->entries[i];
        printf_("memtest: map 0x%lX 0x%lX %lu\n", SavedMap[i].base, SavedMap[i].length, SavedMap[i].type);
    }
    FbPhys = (uint64_t)FrameBuffer->address + MEM_HHDM_TO_PHYS;
    FbSize = FrameBuffer->pitch * FrameBuffer->height;
    KernelPhys = KernelEntry.response->physical_base;
}

// Bytes a mapping of `size` bytes from `phys` covers: whole pages of the size chosen for it.
static uint64_t MappedLength(uint64_t phys, uint64_t size) {
    uint64_t page = size <= 0x200000 ? 0x1000 : size <= 0x40000000 ? 0x200000 : 0x40000000;
    uint64_t offset = phys & (page - 1);
    return (offset + size + page - 1) / page * page;
}

// A region that set-up mapped (not allocated): the kernel's, with its pages not on the stack.
static bool MappedRecord(const Mem_Allocation* rec, uint64_t start, uint64_t length) {
    return rec != nullptr && rec->Start == start && rec->StackIdx == MEM_NOT_FROM_STACK && rec->pid == 0 &&
           rec->AllocContext == 0 && Mem_RecordLength(rec) == length;
}

static void CheckRecords() {
    uint64_t fbLength = MappedLength(FbPhys, FbSize);
    Mem_Allocation* fb = Mem_FindAlloc(MEM_KERNEL_HALF_START);
    Check(MappedRecord(fb, MEM_KERNEL_HALF_START, fbLength), "framebuffer record");
    // The stack is sized by the loader's map, before set-up drops what it may not hold.
    uint64_t stackBytes = ((Mem_FreeTotal(SavedMap, SavedCount) + 0xFFF) >> 12) * 8;
    Mem_Allocation* stack = Mem_FindAlloc(MEM_PAGES_STACK_VIRT);
    Check(MappedRecord(stack, MEM_PAGES_STACK_VIRT, MappedLength(PagesStackPhys, stackBytes)), "page stack record");
    Mem_Allocation* kernel = Mem_FindAlloc(MEM_KERNEL_VIRT);
    Check(MappedRecord(kernel, MEM_KERNEL_VIRT, 0x200000) && kernel->PageSize == KB4 && kernel->Pages == 512,
          "kernel image record");
    Check(KernelPhysAddr == KernelPhys && KernelVirtAddr == MEM_KERNEL_VIRT, "kernel addresses");
    Check(FrameBuffer == &NewFramebuffer && (uint64_t)NewFramebuffer.address == MEM_KERNEL_HALF_START,
          "framebuffer window");

    uint64_t expected = MEM_KERNEL_HALF_START + fbLength;
    uint64_t first = (uint64_t)Mem_Alloc(1, false, 0, 0);
    printf_("memtest: first allocation 0x%lX, framebuffer window ends at 0x%lX\n", first, expected);
    Check(first == expected, "first allocation follows the framebuffer");
    *(volatile uint64_t*)first = 0x1234567887654321;
    Check(*(volatile uint64_t*)first == 0x1234567887654321, "allocated page is writable");
}

static bool InRange(uint64_t page, uint64_t base, uint64_t size) {
    return page + MEM_PAGE_SIZE > base && page < base + size;
}

// Whether the page lies in an entry the loader marked bootloader reclaimable.
static bool IsReclaimable(uint64_t page) {
    for (uint64_t i = 0; i < SavedCount; i++)
        if (SavedMap[i].type == MEM_TYPE_BOOTLOADER_RECLAIMABLE && SavedMap[i].base <= page &&
            page < SavedMap[i].base + SavedMap[i].length)
            return true;
    return false;
}

// Every page on the stack must be free RAM that nothing else uses.
static void CheckPageStack() {
    uint64_t kernelSize = (uint64_t)(KernelImageEnd - KernelImageStart);
    uint64_t bad = 0;
    bool reclaimablePart = false;  // usable pages first, then the loader's, each ascending
    for (uint64_t i = 0; i < PagesStackElements; i++) {
        uint64_t p = PagesStackStart[i];
        bool startsReclaimable = !reclaimablePart && IsReclaimable(p);
        if (startsReclaimable) reclaimablePart = true;
        bool ok = (p & 0xFFF) == 0 && (i == 0 || startsReclaimable || p > PagesStackStart[i - 1]) &&
                  IsReclaimable(p) == reclaimablePart && Mem_IsFreeRam(SavedMap, SavedCount, {p, p + MEM_PAGE_SIZE}) &&
                  p >= MEM_LOW_MEMORY_END && !InRange(p, KernelPhys, kernelSize) && !InRange(p, FbPhys, FbSize) &&
                  !InRange(p, PagesStackPhys, PagesStackElements * 8) &&
                  !InRange(p, MapperMemPhys, MEM_TABLE_REGION_SIZE);
        for (uint64_t m = 0; m < ModCount; m++)
            if (InRange(p, (uint64_t)Modules[m].address + MEM_HHDM_TO_PHYS, Modules[m].size)) ok = false;
        if (!ok && bad++ < 5) printf_("memtest: bad stack entry %lu: 0x%lX\n", i, p);
    }
    uint64_t total = Mem_FreeTotal(SavedMap, SavedCount);
    printf_("memtest: stack holds %lu pages of %lu\n", PagesStackElements, (total + 0xFFF) >> 12);
    Check(bad == 0, "page stack holds only free RAM, usable then reclaimable, each ascending");
    // Left out: low memory, the page stack's own pages and the page-table region.
    uint64_t leftOut = MEM_LOW_MEMORY_END / MEM_PAGE_SIZE + (PagesStackElements * 8 + 0xFFF) / MEM_PAGE_SIZE +
                       MEM_TABLE_REGION_SIZE / MEM_PAGE_SIZE;
    Check(PagesStackElements + leftOut + 16 >= (total + 0xFFF) >> 12, "page stack holds nearly all free RAM");
}

// A running system allocates and frees far more than there are record slots.
static void CheckChurn() {
    bool ok = true;
    uint64_t at = PagesStackAt;
    for (int i = 0; i < 3000 && ok; i++) {
        void* a = Mem_Alloc(100, false, 0, 0);
        void* b = Mem_Alloc(0x3000, true, 0, 0);
        ok = a != nullptr && b != nullptr && (uint64_t)b >= MEM_USER_SHARED_START;
        Mem_FreeAlloc(b);
        Mem_FreeAlloc(a);
    }
    Check(ok && PagesStackAt == at, "3000 allocate-free rounds");
    uint64_t phys = 0;
    void* big = Mem_Alloc(0x10000, false, 0, 0);
    phys = LastPhysAddr;
    Mem_FreeAlloc(big);
    void* again = Mem_Alloc(0x10000, false, 0, 0);
    Check(again == big && LastPhysAddr == phys, "freed pages come back first");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage == KTest_Stage::AFTER_SERIAL) SaveLoaderData();
    if (stage != KTest_Stage::AFTER_MEMORY) return;
    CheckRecords();
    CheckPageStack();
    CheckChurn();
    printf_("memtest: done, %d failures\n", Failures);
    halt();  // keep the screen as set-up left it
}
