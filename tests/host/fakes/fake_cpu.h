// Stand-in for the processor controls. Cpu_Halt returns a few times (as after an NMI)
// and then throws FakeCpu_Halted, so a test can leave a function that never returns.
#pragma once

struct FakeCpu_Halted {};

extern bool FakeCpu_InterruptsOn;
extern int FakeCpu_Halts;             // HLTs executed
extern int FakeCpu_HaltsBeforeThrow;  // HLTs that return before one throws
extern void (*FakeCpu_OnDisableInterrupts)();

void FakeCpu_Reset();
