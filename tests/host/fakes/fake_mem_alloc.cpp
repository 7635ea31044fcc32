// Kernel allocator stand-in (see fake_mem_alloc.h).
#include "fakes/fake_mem_alloc.h"
#include <cstdlib>
#include <cstring>
#include "mem/mem.h"

std::map<void*, FakeAlloc_Block> FakeAlloc_Live;
std::vector<void*> FakeAlloc_Freed;
int FakeAlloc_Calls = 0;
int FakeAlloc_FailAt = -1;
size_t FakeAlloc_Left = ~size_t(0);
void FakeAlloc_Reset() {
    for (auto& live : FakeAlloc_Live) free(live.first);
    FakeAlloc_Live.clear();
    FakeAlloc_Freed.clear();
    FakeAlloc_Calls = 0;
    FakeAlloc_FailAt = -1;
    FakeAlloc_Left = ~size_t(0);
}

void* Mem_Alloc(size_t size, bool P3, PID, uint64_t) {
    if (FakeAlloc_Calls++ == FakeAlloc_FailAt || size == 0 || FakeAlloc_Left == 0) return nullptr;
    FakeAlloc_Left--;
    size_t rounded = Mem_PageRoundUp(size);
    void* block = aligned_alloc(MEM_PAGE_SIZE, rounded);
    std::memset(block, 0, rounded);  // every page the kernel allocator hands out reads as zero
    FakeAlloc_Live[block] = {size, P3};
    return block;
}

void Mem_FreeAlloc(void* addr) {
    FakeAlloc_Freed.push_back(addr);
    auto it = FakeAlloc_Live.find(addr);
    if (it == FakeAlloc_Live.end()) return;  // not the allocator's: left alone, as the kernel does
    free(addr);
    FakeAlloc_Live.erase(it);
}
