// The direct map: the kernel's window on RAM (free memory, its image and the modules),
// built once by memory set-up, through which page tables from the page stack and freshly
// taken pages are reached.
#include "mem/direct.h"
#include "cpu.h"
#include "mem/mapper.h"
#include "mem/physmap.h"
#include "proc/sched.h"
#include "utils.h"

uint64_t MemDirectBase = MEM_DIRECT_MAP_VIRT;
uint64_t MemDirectEnd = 0;
Mem_DirectRuns MemDirectRuns;

// Cleared in pieces, with the tick serviced between them.
constexpr uint64_t MEM_ZERO_PIECE = 0x40000;  // bytes cleared at a time
// Besides the free types, the memory-map type of RAM the kernel reads: its image and the
// boot modules.
constexpr uint64_t MEM_TYPE_KERNEL_MODULES = 6;
// Memory that is not RAM but must be mapped (see Mem_BuildDirectMap) is never cached.
constexpr uint64_t PTE_UNCACHED = PTE_WRITE_THROUGH | PTE_CACHE_DISABLE;

// Whether [phys, phys + bytes) lies in one run of the direct map (bytes > 0).
static bool Mem_DirectCovers(uint64_t phys, uint64_t bytes) {
    if (phys + bytes < phys) return false;
    uint64_t lo = 0, hi = MemDirectRuns.count;  // the last run that starts at or below phys
    while (hi - lo > 1) {
        uint64_t mid = (lo + hi) / 2;
        if (MemDirectRuns.runs[mid].base <= phys)
            lo = mid;
        else
            hi = mid;
    }
    if (hi == 0) return false;
    const Mem_DirectRun& run = MemDirectRuns.runs[lo];
    return run.base <= phys && phys + bytes <= run.end;
}

void* Mem_PhysToVirt(uint64_t phys) {
    return Mem_DirectCovers(phys, 1) ? (void*)(MemDirectBase + phys) : nullptr;
}

bool Mem_ZeroPhys(uint64_t phys, uint64_t bytes) {
    if (bytes == 0) return true;
    if (!Mem_DirectCovers(phys, bytes)) return false;
    uint8_t* at = (uint8_t*)(MemDirectBase + phys);
    if (((phys | bytes) & 7) != 0) {
        memset(at, 0, bytes);
        return true;
    }
    for (uint64_t done = 0; done < bytes; done += MEM_ZERO_PIECE) {
        if (done != 0) Mem_BetweenPieces();
        uint64_t piece = bytes - done < MEM_ZERO_PIECE ? bytes - done : MEM_ZERO_PIECE;
        Cpu_ZeroQwords(at + done, piece / 8);
    }
    return true;
}

// RAM the kernel may reach through its direct map: free memory, the kernel and the modules.
static bool Mem_IsDirectType(uint64_t type) {
    return Mem_IsFreeType(type) || type == MEM_TYPE_KERNEL_MODULES;
}

// The whole pages of a RAM entry (empty for other entries and for any beyond bit 52).
static Mem_DirectRun Mem_RamPages(const limine_memmap_entry& e) {
    uint64_t end = e.base + e.length;
    if (!Mem_IsDirectType(e.type) || end < e.base || (end & MEM_PHYS_HIGH_BITS) != 0) return {0, 0};
    return {Mem_PageRoundUp(e.base), Mem_PageRoundDown(end)};
}

// The lowest run of RAM pages at or above `from`: the pages of one RAM entry, grown by
// every RAM entry that overlaps or touches them. Empty when there is none. The map need
// not be sorted.
static Mem_DirectRun Mem_NextRamRun(const limine_memmap_entry* map, uint64_t count, uint64_t from) {
    Mem_DirectRun run = {~0ull, ~0ull};
    for (uint64_t i = 0; i < count; i++) {
        Mem_DirectRun r = Mem_RamPages(map[i]);
        if (r.base < from) r.base = from;
        if (r.base < r.end && r.base < run.base) run = r;
    }
    if (run.base == ~0ull) return {0, 0};
    for (bool grew = true; grew;) {
        grew = false;
        for (uint64_t i = 0; i < count; i++) {
            Mem_DirectRun r = Mem_RamPages(map[i]);
            if (r.base < r.end && r.base <= run.end && r.end > run.end) {
                run.end = r.end;
                grew = true;
            }
        }
    }
    return run;
}

// Maps [base, end) (whole pages) at MemDirectBase + base: 2 MiB pages for the blocks it
// covers whole, 4 KiB pages at its ragged edges.
static void Mem_DirectMapRange(uint64_t base, uint64_t end, uint64_t flags) {
    for (uint64_t at = base; at < end;) {
        uint64_t step = (at & (MEM_2MB - 1)) == 0 && end - at >= MEM_2MB ? MEM_2MB : MEM_PAGE_SIZE;
        if (!Mem_MapPage(PML4, at, MemDirectBase + at, step, flags | PTE_WRITABLE))
            Mem_MapperPanic("out of page-table slots", MemDirectBase + at);
        at += step;
    }
}

// Only RAM is mapped, and cached: reserved, firmware and device ranges stay out (a
// cacheable mapping of device memory invites speculative reads that real hardware does
// not tolerate). The runs are remembered so that the kernel can tell what the map reaches.
// A map with more separate runs than the table holds has its last ones joined into one,
// with the pages between them mapped uncached.
void Mem_BuildDirectMap(const limine_memmap_entry* map, uint64_t count) {
    MemDirectRuns.count = 0;
    for (Mem_DirectRun run = Mem_NextRamRun(map, count, 0); run.base < run.end;
         run = Mem_NextRamRun(map, count, run.end)) {
        Mem_DirectMapRange(run.base, run.end, 0);
        if (MemDirectRuns.count < MEM_DIRECT_RUNS_MAX) {
            MemDirectRuns.runs[MemDirectRuns.count++] = run;
            continue;
        }
        Mem_DirectRun* last = &MemDirectRuns.runs[MEM_DIRECT_RUNS_MAX - 1];
        Mem_DirectMapRange(last->end, run.base, PTE_UNCACHED);
        last->end = run.end;
    }
    MemDirectEnd = MemDirectRuns.count == 0 ? 0 : MemDirectRuns.runs[MemDirectRuns.count - 1].end;
    Cpu_WriteCR3(Cpu_ReadCR3());
}
