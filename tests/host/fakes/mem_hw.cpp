// Host stand-ins for the memory subsystem's hardware (see mem_hw.h).
#include "mem_hw.h"
#include <cstdlib>
#include <cstring>
#include "fakes/fake_printf.h"
#include "mem/mem.h"

uint64_t FakeCR3Writes;
uint64_t FakeInvalidations;
uint64_t FakeCR0 = 0x80010011, FakeCR4 = 0x20;
static uint64_t FakeCR3;
static std::vector<uint64_t> SimStack;
static uint8_t* SimRegion;

extern "C" {
uint64_t Cpu_ReadCR0() {
    return FakeCR0;
}
uint64_t Cpu_ReadCR3() {
    return FakeCR3;
}
uint64_t Cpu_ReadCR4() {
    return FakeCR4;
}
void Cpu_WriteCR3(uint64_t v) {
    FakeCR3 = v;
    FakeCR3Writes++;
}
void Cpu_InvalidatePage(uint64_t) {
    FakeInvalidations++;
}
void Cpu_ZeroQwords(void* d, uint64_t n) {
    std::memset(d, 0, n * 8);
}
// In the direction the string copy takes, so that an overlap the wrong way round shows.
void Cpu_CopyQwords(void* d, const void* s, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) static_cast<uint64_t*>(d)[i] = static_cast<const uint64_t*>(s)[i];
}
// Starting at the top suits a destination that overlaps above its source; testing before the
// decrement lets n = 0 copy nothing.
void Cpu_CopyQwordsDown(void* d, const void* s, uint64_t n) {
    for (uint64_t i = n; i-- > 0;) static_cast<uint64_t*>(d)[i] = static_cast<const uint64_t*>(s)[i];
}
}

void Sim_Reset(uint64_t stackPages, uint64_t firstPhys) {
    // Allocated once and then only cleared, so the table region keeps its host address across
    // resets.
    if (SimRegion == nullptr) SimRegion = (uint8_t*)aligned_alloc(4096, MEM_TABLE_REGION_SIZE);
    std::memset(SimRegion, 0, MEM_TABLE_REGION_SIZE);
    std::memset(PML4, 0, sizeof(PML4));
    Mem_InitSpaces();
    MemDirectBase = MEM_DIRECT_MAP_VIRT;
    MemDirectEnd = 0;
    MemDirectRuns.count = 0;
    std::memset(allocated, 0, sizeof(allocated));
    MapperMemPhys = SIM_TABLE_PHYS;
    MapperMemVirt = (uint64_t)SimRegion;
    std::memset(&InitialAllocBlock, 0, sizeof(InitialAllocBlock));
    Mem_InitBlock(&InitialAllocBlock);
    SimStack.assign(stackPages, 0);
    // Three pages from 0x10000000 give 0x10000000, 0x10001000 and 0x10002000. PagesStackStart
    // points into this vector, so resizing it through Sim_Stack could leave that pointer dangling.
    for (uint64_t i = 0; i < stackPages; i++) SimStack[i] = firstPhys + i * 0x1000;
    PagesStackStart = SimStack.data();
    PagesStackElements = stackPages;
    PagesStackAt = 0;
    Mem_ResetHoles();
    LastPhysAddr = 0;
    DontSaveFree = false;
    FakePrintf_Output.clear();
    // Cleared last, so anything the set-up calls above count is not charged to the test. FakeCR0,
    // FakeCR4 and the stored CR3 keep their values across resets.
    FakeCR3Writes = 0;
    FakeInvalidations = 0;
}

std::vector<uint64_t>& Sim_Stack() {
    return SimStack;
}

uint64_t* Sim_Table(uint64_t entry) {
    return Mem_TableOf(entry, 0);  // the region or, past it, the direct map
}

// Walks the tables as the processor would, nine index bits per level: for 0x40201000 the PML4
// index is 0 and the next three are 1. The level is meaningful only when the result is nonzero.
uint64_t Sim_Leaf(uint64_t virt, int* level) {
    uint64_t e = PML4[(virt >> 39) & 0x1FF];
    for (int l = 2; l >= 0; l--) {
        if (!(e & PTE_PRESENT)) return 0;
        e = Sim_Table(e)[(virt >> (12 + 9 * l)) & 0x1FF];
        // A set page-size bit ends the walk early at a 1 GiB or 2 MiB leaf; level 0 always ends
        // it.
        if ((e & PTE_PAGE_SIZE) || l == 0) {
            if (level) *level = l;
            return (e & PTE_PRESENT) ? e : 0;
        }
    }
    return 0;
}

int Sim_SlotsInUse() {
    int n = 0;
    // Each bit of allocated stands for one table slot, so the set bits are summed over all bytes.
    for (uint8_t b : allocated) n += __builtin_popcount(b);
    return n;
}

// The page stack's pages become reachable at a host buffer: physical p at SimDirect + p -
// the first page's address.
void Sim_DirectMap() {
    static std::vector<uint8_t> memory;
    uint64_t first = SimStack.empty() ? 0 : SimStack[0];
    // The spare 0x1000 bytes leave room to round the start up to a page boundary. Another call may
    // move the buffer, which invalidates pointers into the old one.
    memory.assign(SimStack.size() * 0x1000 + 0x1000, 0);
    uint8_t* aligned = (uint8_t*)(((uint64_t)memory.data() + 0xFFF) & ~0xFFFull);
    // The subtraction may wrap, but adding a physical address wraps it back: with first
    // 0x10000000, page 0x10002000 lands at aligned + 0x2000. This relies on the stack's pages
    // being contiguous from its first entry, as Sim_Reset lays them out.
    MemDirectBase = (uint64_t)aligned - first;
    MemDirectEnd = first + SimStack.size() * 0x1000;
    MemDirectRuns.count = 1;
    MemDirectRuns.runs[0] = {first, MemDirectEnd};
}

// No scheduler here: long work just goes on.
void Mem_BetweenPieces() {}
