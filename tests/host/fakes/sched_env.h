// Stand-ins for what the scheduler calls: the kernel allocator (real, aligned host memory,
// with a failure that can be injected), the mapper (calls recorded), end-of-interrupt and
// the panic path.
#pragma once
#include <stdint.h>
#include <map>
#include <string>
#include <vector>

struct FakeSched_MapCall {
    bool map;  // false: Mem_UnmapFrame
    uint64_t phys, virt, size, flags;
    uint32_t pid;
    bool save;
    uint64_t context;
};
struct FakeSched_Panic {};

struct FakeSched_Alloc {
    uint64_t size;
    bool P3;
};

extern std::map<void*, FakeSched_Alloc> FakeSched_Live;  // allocations not yet freed
extern int FakeSched_AllocCalls;    // Mem_Alloc calls since the reset
extern int FakeSched_FailAllocAt;   // that call (0-based) returns null; -1 for none
extern std::vector<FakeSched_MapCall> FakeSched_MapCalls;
extern int FakeSched_EOIs;
extern std::string FakeSched_Printed;
// Address spaces: one per context asked for, and the order in which they were loaded.
struct Mem_Space;
extern std::vector<Mem_Space*> FakeSched_Loads;
Mem_Space* FakeSched_SpaceOf(uint64_t context);

void FakeSched_Reset();  // frees what is live, clears the records
