/*
 * Records what the code under test logs, writes to MSRs and frees or unmaps in a given context, so
 * that a test can compare the records afterwards. The records are global and grow until
 * FakeScall_Reset empties them, so they carry over between tests unless it runs in between. MSR
 * writes go both to an ordered list and to a map that later reads answer from.
 */
#include "fakes/scall_env.h"
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include "mem/mem.h"
#include "printf.h"
#include "res/manager.h"
#include "tables.h"
#include "utils.h"

std::vector<std::pair<int, std::string>> FakeScall_Log;
std::vector<std::pair<uint32_t, uint64_t>> FakeScall_MSRWrites;
std::map<uint32_t, uint64_t> FakeScall_MSRs;
std::vector<FakeScall_WconCall> FakeScall_Wcon;

Tables_Key Tables_LastKBDKey;
uint64_t LastPhysAddr = 0;

void FakeScall_Reset() {
    FakeScall_Log.clear();
    FakeScall_MSRWrites.clear();
    FakeScall_MSRs.clear();
    FakeScall_Wcon.clear();
    memset(&RootRes, 0, sizeof(RootRes));
    memset(UsedDescs, 0, sizeof(UsedDescs));
    OpenDescs = nullptr;
    Tables_LastKBDKey = {0, 0};
}

extern "C" void SCall_Entry() {}

extern "C" size_t Nimb_strlen(const char* s) {
    return __builtin_strlen(s);
}
extern "C" int Nimb_memcmp(const void* a, const void* b, size_t n) {
    return __builtin_memcmp(a, b, n);
}

int sprintf_(char* buffer, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int n = vsprintf(buffer, format, va);
    va_end(va);
    return n;
}

int snprintf_(char* buffer, size_t count, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int n = vsnprintf(buffer, count, format, va);
    va_end(va);
    return n;
}

void Log(uint8_t level, const char* str) {
    FakeScall_Log.push_back({level, str});
}

extern "C" void wrmsr(uint32_t msr, uint32_t lo, uint32_t hi) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. hi 1 and lo 2
    // give 0x100000002.
    uint64_t value = (static_cast<uint64_t>(hi) << 32) | lo;
    FakeScall_MSRWrites.push_back({msr, value});
    FakeScall_MSRs[msr] = value;
}

extern "C" void rdmsr(uint32_t msr, uint32_t* lo, uint32_t* hi) {
    // Indexing the map inserts 0 for an MSR never written, so such a read gives 0 in both halves
    // and leaves an entry behind.
    uint64_t value = FakeScall_MSRs[msr];
    *lo = static_cast<uint32_t>(value);
    *hi = static_cast<uint32_t>(value >> 32);
}

void MemWCon_FreeAlloc(void* addr, uint64_t Con) {
    FakeScall_Wcon.push_back({false, reinterpret_cast<uint64_t>(addr), Con});
    Mem_FreeAlloc(addr);
}

void MemWCon_Unmap4KB(uint64_t virt, uint64_t Con) {
    // This definition replaces the weak one in sched_env.cpp when both are linked, so these calls
    // do not show up in FakeSched_MapCalls.
    FakeScall_Wcon.push_back({true, virt, Con});
}

// Switching to the next thread happens at the register level.
extern "C" void Sched_ResumeNext() {
    throw FakeScall_Resumed{};
}
