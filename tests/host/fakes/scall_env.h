// Stand-ins for what the resource manager and the system call handlers reach besides the
// scheduler: the log, the formatted output into buffers, the MSRs, the context-aware
// frees of the memory manager and the keyboard record.
#pragma once
#include <stdint.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct FakeScall_WconCall {
    bool unmap;  // MemWCon_Unmap4KB; else MemWCon_FreeAlloc
    uint64_t virt, context;
};

extern std::vector<std::pair<int, std::string>> FakeScall_Log;  // level, text
extern std::vector<std::pair<uint32_t, uint64_t>> FakeScall_MSRWrites;
extern std::map<uint32_t, uint64_t> FakeScall_MSRs;  // what rdmsr reads
extern std::vector<FakeScall_WconCall> FakeScall_Wcon;

// Clears the records above and the resource manager's globals.
void FakeScall_Reset();

struct FakeScall_Resumed {};  // thrown where the kernel would switch to the next thread
