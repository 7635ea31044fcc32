// Stand-ins for what the scheduler calls: the mapper (calls recorded), address spaces,
// end-of-interrupt and the small-object allocator. The kernel allocator, printf_ and the
// panic path are the shared fakes (fake_mem_alloc.h, fake_printf.h, fake_panic.h), which
// the reset clears too.
#pragma once
#include <stdint.h>
#include <vector>
#include "fakes/fake_mem_alloc.h"
#include "fakes/fake_printf.h"

struct FakeSched_MapCall {
    bool map;  // false: Mem_UnmapFrame
    uint64_t phys, virt, size, flags;
    uint32_t pid;
    bool save;
    uint64_t context;
};
extern std::vector<FakeSched_MapCall> FakeSched_MapCalls;
extern int FakeSched_EOIs;
// Address spaces: one per context asked for, and the order in which they were loaded.
struct Mem_Space;
extern std::vector<Mem_Space*> FakeSched_Loads;
Mem_Space* FakeSched_SpaceOf(uint64_t context);

void FakeSched_Reset();  // frees what is live, clears the records
