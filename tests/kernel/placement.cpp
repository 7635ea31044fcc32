// Test image: wherever the loader put things, start-up keeps them apart. Before set-up it
// saves the loader's memory map and a checksum of every module's whole contents (the
// boot test compares them with the files); after set-up it checks that the two fixed
// regions (the page-table region, the page stack) are free RAM clear of everything else and of each other, and that the
// page stack hands out no page of them or of a module, and that the kernel's tables map its image page for page and
// nothing past it. Then start-up goes on as usual.
#include "console.h"
#include "kinit.h"
#include "ktest.h"
#include "mem/mapper.h"
#include "mem/mem.h"
#include "mem/physmap.h"
#include "printf.h"

extern "C" char KernelImageStart[];
extern "C" char KernelImageEnd[];

constexpr uint64_t SAVED_MAX = 2048;
static limine_memmap_entry SavedMap[SAVED_MAX];
static uint64_t SavedCount;
static Mem_Range Kernel, Framebuffer;
static int Failures;

static void Check(bool ok, const char* what, uint64_t a = 0, uint64_t b = 0) {
    if (ok) return;
    Failures++;
    printf_("placement: FAIL %s 0x%lX 0x%lX\n", what, a, b);
}

// FNV-1a over every byte.
static uint64_t Checksum(const uint8_t* p, uint64_t n) {
    uint64_t h = 0xcbf29ce484222325;
    for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3;
    return h;
}

static void SaveLoaderData() {
    limine_memmap_response* map = MemMap.response;
    Check(map->entry_count <= SAVED_MAX, "memory map longer than the test keeps", map->entry_count);
    SavedCount = map->entry_count < SAVED_MAX ? map->entry_count : SAVED_MAX;
    for (uint64_t i = 0; i < SavedCount; i++) SavedMap[i] = *map->entries[i];
    uint64_t fb = (uint64_t)FrameBuffer->address + MEM_HHDM_TO_PHYS;
    Framebuffer = {fb, fb + FrameBuffer->pitch * FrameBuffer->height};
    uint64_t kernel = KernelEntry.response->physical_base;
    Kernel = {kernel, kernel + (uint64_t)(KernelImageEnd - KernelImageStart)};
    printf_("placement: map %lu entries, kernel 0x%lX\n", map->entry_count, kernel);
    limine_module_response* mods = ModRequest.response;
    for (uint64_t i = 0; mods != nullptr && i < mods->module_count; i++) {
        limine_file* f = mods->modules[i];
        uint64_t phys = (uint64_t)f->address + MEM_HHDM_TO_PHYS;
        printf_("placement: module %lu at 0x%lX size %lu sum 0x%lX\n", i, phys, f->size,
                Checksum((const uint8_t*)f->address, f->size));
    }
}

static Mem_Range ModuleRange(uint64_t i) {
    uint64_t base = (uint64_t)Modules[i].address + MEM_HHDM_TO_PHYS;
    return {base, base + Modules[i].size};
}

static void CheckRegions() {
    uint64_t stackBytes = ((Mem_FreeTotal(SavedMap, SavedCount) + 0xFFF) >> 12) * 8;
    constexpr int FIXED = 2;
    const Mem_Range fixed[FIXED] = {
        {MapperMemPhys, MapperMemPhys + MEM_TABLE_REGION_SIZE},
        {PagesStackPhys, PagesStackPhys + stackBytes},
    };
    printf_("placement: page-table region 0x%lX, page stack 0x%lX\n", fixed[0].base, fixed[1].base);
    Check(MapperMemPhys % 0x200000 == 0, "page-table region alignment", MapperMemPhys);
    for (int r = 0; r < FIXED; r++) {
        Check(Mem_IsFreeRam(SavedMap, SavedCount, fixed[r]), "fixed region not free RAM", fixed[r].base, fixed[r].end);
        Check(fixed[r].base >= MEM_LOW_MEMORY_END, "fixed region in low memory", fixed[r].base);
        Check(!Mem_RangesOverlap(fixed[r], Kernel), "fixed region over the kernel", fixed[r].base);
        Check(!Mem_RangesOverlap(fixed[r], Framebuffer), "fixed region over the framebuffer", fixed[r].base);
        for (int o = r + 1; o < FIXED; o++)
            Check(!Mem_RangesOverlap(fixed[r], fixed[o]), "fixed regions overlap", fixed[r].base, fixed[o].base);
        for (uint64_t m = 0; m < ModCount; m++)
            Check(!Mem_RangesOverlap(fixed[r], ModuleRange(m)), "fixed region over a module", fixed[r].base, m);
    }
    uint64_t bad = 0;
    for (uint64_t i = PagesStackAt; i < PagesStackElements; i++) {
        Mem_Range page = {PagesStackStart[i], PagesStackStart[i] + MEM_PAGE_SIZE};
        bool ok = true;
        for (int r = 0; r < FIXED; r++) ok = ok && !Mem_RangesOverlap(page, fixed[r]);
        for (uint64_t m = 0; m < ModCount; m++) ok = ok && !Mem_RangesOverlap(page, ModuleRange(m));
        if (!ok && bad++ < 4) Check(false, "page stack hands out", page.base, i);
    }
    printf_("placement: %lu pages on the stack checked\n", PagesStackElements - PagesStackAt);
}

// The physical address behind `virt` in the kernel's tables, walked through the direct
// map; false where nothing is mapped.
static bool Translate(uint64_t virt, uint64_t* phys) {
    const uint64_t* table = PML4;
    for (int level = 3; level >= 0; level--) {
        uint64_t e = table[(virt >> (12 + 9 * level)) & 511];
        if (!(e & PTE_PRESENT)) return false;
        if (level == 0 || (level <= 2 && (e & PTE_PAGE_SIZE))) {
            uint64_t mask = (1ull << (12 + 9 * level)) - 1;
            *phys = (e & PTE_ADDRESS & ~mask) | (virt & mask);
            return true;
        }
        table = (const uint64_t*)Mem_PhysToVirt(e & PTE_ADDRESS);
        if (table == nullptr) return false;
    }
    return false;
}

// Over the kernel's first 4 MiB of addresses: the image's pages where the loader put
// them, then nothing (no page of what lies after it, nor of the next 2 MiB block).
static void CheckImageMapping() {
    uint64_t image = Mem_PageRoundUp(Kernel.end - Kernel.base);
    uint64_t wrong = 0, past = 0;
    for (uint64_t off = 0; off < 2 * MEM_2MB; off += MEM_PAGE_SIZE) {
        uint64_t phys = 0;
        bool mapped = Translate(KernelVirtAddr + off, &phys);
        if (off < image && !(mapped && phys == Kernel.base + off) && wrong++ < 4)
            Check(false, "image page mapped elsewhere", off, phys);
        if (off >= image && mapped && past++ < 4) Check(false, "mapped past the image", off, phys);
    }
    printf_("placement: image of %lu pages mapped, nothing past it\n", image / MEM_PAGE_SIZE);
}

void KTest_Hook(KTest_Stage stage) {
    if (stage == KTest_Stage::AFTER_SERIAL) SaveLoaderData();
    if (stage != KTest_Stage::AFTER_MEMORY) return;
    CheckRegions();
    CheckImageMapping();
    printf_("placement: checked, %d failures\n", Failures);
}
