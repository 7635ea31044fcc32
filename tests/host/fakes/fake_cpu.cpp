/*
 * Keeps the processor state in global variables that a test sets and reads back: interrupt calls
 * flip a flag, CR0 is a stored word, and x87 switches are logged without touching any register.
 * FakeCpu_Reset restores the starting values between tests.
 */
#include "fakes/fake_cpu.h"
#include "cpu.h"

bool FakeCpu_InterruptsOn = true;
int FakeCpu_Halts = 0;
int FakeCpu_HaltsBeforeThrow = 2;
void (*FakeCpu_OnDisableInterrupts)() = nullptr;
uint64_t FakeCpu_CR0 = 0x80010011;
std::vector<FakeCpu_X87Switch> FakeCpu_X87Switches;

void FakeCpu_Reset() {
    FakeCpu_InterruptsOn = true;
    FakeCpu_Halts = 0;
    FakeCpu_HaltsBeforeThrow = 2;
    FakeCpu_OnDisableInterrupts = nullptr;
    FakeCpu_CR0 = 0x80010011;
    FakeCpu_X87Switches.clear();
}

void Cpu_DisableInterrupts() {
    FakeCpu_InterruptsOn = false;
    // The hook runs with the flag already off, so Cpu_InterruptsEnabled answers false inside it.
    if (FakeCpu_OnDisableInterrupts != nullptr) FakeCpu_OnDisableInterrupts();
}

void Cpu_EnableInterrupts() {
    FakeCpu_InterruptsOn = true;
}

bool Cpu_InterruptsEnabled() {
    return FakeCpu_InterruptsOn;
}

void Cpu_Halt() {
    // With the default of 2, the first two calls return and the third throws, leaving
    // FakeCpu_Halts at 3.
    if (FakeCpu_Halts++ >= FakeCpu_HaltsBeforeThrow) throw FakeCpu_Halted{};
}

uint64_t Cpu_ReadCR0() {
    return FakeCpu_CR0;
}
void Cpu_WriteCR0(uint64_t value) {
    FakeCpu_CR0 = value;
}
void Cpu_SwitchX87(Cpu_X87State* save, const Cpu_X87State* load) {
    FakeCpu_X87Switches.push_back({save, load});
}
uint64_t Cpu_ReadCR2() {
    return 0;
}
uint64_t Cpu_ReadCR3() {
    return 0;
}
uint64_t Cpu_ReadCR4() {
    return 0x20;
}
void Cpu_WriteCR3(uint64_t) {}
void Cpu_InvalidatePage(uint64_t) {}
