// Host stand-ins for the memory subsystem's hardware: a simulated table region and
// page stack, CR3 flush counting, and a panic that throws.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

struct MemPanic {
    std::string message;
};

extern std::string FakePrintfOutput;  // everything printf_ wrote since the last reset
extern uint64_t FakeCR3Writes;
extern uint64_t FakeInvalidations;  // INVLPGs since the reset
extern uint64_t FakeCR0, FakeCR4;

constexpr uint64_t SIM_TABLE_PHYS = 0x7FC00000;

// Resets records, tables and page stack; the page stack gets `stackPages` entries that
// count up from `firstPhys`.
void Sim_Reset(uint64_t stackPages = 0, uint64_t firstPhys = 0x10000000);
std::vector<uint64_t>& Sim_Stack();
// The leaf entry that maps virt (0 if none) and the level it sits at (0 = 4 KiB, 1 = 2 MiB, 2 = 1 GiB).
uint64_t Sim_Leaf(uint64_t virt, int* level = nullptr);
// Table slots in use.
int Sim_SlotsInUse();
// A table of the simulated region, by the physical address in an entry.
uint64_t* Sim_Table(uint64_t entry);
// Makes the page stack's pages reachable through the direct map (host memory), so that
// tables and clearing can use them. Call after Sim_Reset.
void Sim_DirectMap();
