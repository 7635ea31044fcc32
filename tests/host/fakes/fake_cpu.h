// Stand-in for the processor controls. Cpu_Halt returns a few times (as after an NMI)
// and then throws FakeCpu_Halted, so a test can leave a function that never returns.
#pragma once
#include <stdint.h>
#include <vector>

struct FakeCpu_Halted {};

extern bool FakeCpu_InterruptsOn;
extern int FakeCpu_Halts;             // HLTs executed
extern int FakeCpu_HaltsBeforeThrow;  // HLTs that return before one throws
extern void (*FakeCpu_OnDisableInterrupts)();
extern uint64_t FakeCpu_CR0;  // read and written by Cpu_ReadCR0/Cpu_WriteCR0
// Every Cpu_SwitchX87: where the registers were saved and where they were loaded from.
struct FakeCpu_X87Switch {
    const void* save;
    const void* load;
};
extern std::vector<FakeCpu_X87Switch> FakeCpu_X87Switches;

void FakeCpu_Reset();
