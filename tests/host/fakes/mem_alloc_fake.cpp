// Kernel allocator stand-in (see mem_alloc_fake.h).
#include "mem_alloc_fake.h"
#include <cstdlib>
#include <cstring>
#include "mem/mem.h"

std::vector<void*> FakeFreed;
size_t FakeAllocsLeft;
static std::vector<void*> FakeBlocks;  // released only at reset, so freed blocks stay comparable

void FakeAlloc_Reset() {
    for (void* p : FakeBlocks) free(p);
    FakeBlocks.clear();
    FakeFreed.clear();
    FakeAllocsLeft = ~size_t(0);
}

void* Mem_Alloc(size_t size, bool, PID, uint64_t) {
    if (size == 0 || FakeAllocsLeft == 0) return nullptr;
    FakeAllocsLeft--;
    size_t pages = (size + 0xFFF) / 0x1000;
    void* p = aligned_alloc(0x1000, pages * 0x1000);
    std::memset(p, 0xAA, pages * 0x1000);  // the allocator does not clear
    FakeBlocks.push_back(p);
    return p;
}

void Mem_FreeAlloc(void* addr) {
    FakeFreed.push_back(addr);
}

extern "C" void* Nimb_memcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
extern "C" void* Nimb_memset(void* d, int c, size_t n) { return std::memset(d, c, n); }
