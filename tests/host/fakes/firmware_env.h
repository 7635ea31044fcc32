// Stand-ins for what platform discovery and the module loop touch: simulated physical
// memory behind a fake mapper, the output line, the panic path, ports and MSRs, and the
// kernel globals they read.
//
// Physical memory is one sparse file seen twice: FakePhys_Mem() is always writable (for
// building firmware tables), while the window view is inaccessible except for pages
// that a live Mem_Map or Mem_Map4KB covers. A read outside every open window faults.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>
#include "fakes/fake_panic.h"

constexpr uint64_t FAKE_PHYS_SIZE = 0x100000000;  // 4 GiB

struct FakeWindow {
    uint64_t phys;   // first mapped page
    uint64_t virt;   // virt as passed
    uint64_t size;   // size as passed
    uint64_t pages;  // pages of pageSize
    uint64_t pageSize;
    uint64_t flags;
    bool fourKB;  // made by Mem_Map4KB
    bool live;
};

extern std::string FakeOut;                     // Log lines and printf_ output, in order
extern std::vector<FakeWindow> FakeWindows;     // every mapping made, in order
extern std::vector<std::string> FakeMapErrors;  // misuse of the mapper, as text
extern std::vector<std::string> FakePorts;      // "out 0x20 0x20", "wrmsr 0x80b 0x0 0x1"

uint8_t* FakePhys_Mem();  // writable view of physical address 0
void FakeEnv_Reset();     // clears memory, windows, output and the kernel globals
// Live windows whose virtual ranges overlap another live window, as text.
std::vector<std::string> FakeEnv_LiveWindows();

template <typename T>
void FakePhys_Put(uint64_t phys, const T& value) {
    __builtin_memcpy(FakePhys_Mem() + phys, &value, sizeof(T));
}
// The physical address behind a pointer that a fake mapping returned.
uint64_t FakePhys_AddressOf(const volatile void* p);
void FakePhys_PutBytes(uint64_t phys, const void* bytes, uint64_t n);
void FakePhys_Fill(uint64_t phys, uint8_t value, uint64_t n);
