// Fakes for the CPU tables code; see tables_env.h.
#include "tables_env.h"
#include "fakes/fake_printf.h"
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include "cpu.h"
#include "kinit.h"
#include "modmgmnt/management.h"
#include "panic.h"
#include "printf.h"
#include "proc/sched.h"
#include "tables.h"
#include "utils.h"

FakeTablesEnv Fake;
uint64_t InitialKStack[2048];

void FakeReset() {
    Fake = FakeTablesEnv{};
    FakePrintf_Output.clear();
}

extern "C" {
void Cpu_DisableInterrupts() {
    Fake.transcript.push_back("cli");
}
void Cpu_EnableInterrupts() {
    Fake.transcript.push_back("sti");
}
void Cpu_Halt() {
    throw FakeHalted{};
}
uint64_t Cpu_ReadCR2() {
    return Fake.cr2;
}

uint8_t IO_Inb(uint16_t port) {
    Fake.portReads.push_back(port);
    // Bit 0 of the status port says that a byte is waiting. With one byte queued, port 0x64 reads
    // 0x01, a read of 0x60 takes the byte, and 0x64 then reads 0x00.
    if (port == 0x64) return Fake.ps2Output.empty() ? 0x00 : 0x01;
    if (port != 0x60) return 0xFF;
    // This test must precede front() and pop_front(), which are undefined on an empty deque.
    if (Fake.ps2Output.empty()) return Fake.idleDataPort;
    uint8_t byte = Fake.ps2Output.front();
    Fake.ps2Output.pop_front();
    return byte;
}

void Tables_LoadGDT(const Tables_XR* gdtr) {
    // Compares addresses and not contents: a copy of GDTR with equal fields is still logged as not
    // GDTR.
    Fake.transcript.push_back(gdtr == &GDTR ? "lgdt" : "lgdt (not GDTR)");
    Fake.lastGDTR = *gdtr;
    // Sampled during the load, so that a test can tell whether RSP0 was set before it or only
    // afterwards.
    Fake.rsp0AtLGDT = tss.RSP0;
}
void Tables_LoadIDT(const Tables_XR* idtr) {
    Fake.transcript.push_back(idtr == &IDTR ? "lidt" : "lidt (not IDTR)");
    Fake.lastIDTR = *idtr;
}

// Code addresses that the gates must point at; on the host they are only markers.
// clang-format off
#define FAKE_ENTRY(name) void name() {}
// Each marker is a function of its own, so its address differs from the others and a gate that
// points at the wrong one shows up.
FAKE_ENTRY(Tables_UnknownIntEntry)
FAKE_ENTRY(Tables_KBDEntry)
FAKE_ENTRY(Tables_MouseEntry)
FAKE_ENTRY(Tables_TimerISR)
#define FAKE_ISR(n) FAKE_ENTRY(Tables_ISR##n)
FAKE_ISR(0) FAKE_ISR(1) FAKE_ISR(2) FAKE_ISR(3) FAKE_ISR(4) FAKE_ISR(5) FAKE_ISR(6) FAKE_ISR(7)
FAKE_ISR(8) FAKE_ISR(9) FAKE_ISR(10) FAKE_ISR(11) FAKE_ISR(12) FAKE_ISR(13) FAKE_ISR(14) FAKE_ISR(15)
FAKE_ISR(16) FAKE_ISR(17) FAKE_ISR(18) FAKE_ISR(19) FAKE_ISR(20) FAKE_ISR(21) FAKE_ISR(22) FAKE_ISR(23)
FAKE_ISR(24) FAKE_ISR(25) FAKE_ISR(26) FAKE_ISR(27) FAKE_ISR(28) FAKE_ISR(29) FAKE_ISR(30) FAKE_ISR(31)
// clang-format on
}

void Log(uint8_t level, const char* str) {
    Fake.transcript.push_back("log " + std::to_string(level) + " " + str);
}

void halt() {
    Fake.transcript.push_back("halt");
    throw FakeHalted{};
}

// printf_ (and so the panic path's marker) joins the transcript.
void FakePrintf_Route(const char* text) {
    Fake.transcript.push_back(std::string("printf ") + text);
}

// The end of a faulting process: recorded, and it never returns.
void Sched_EndFaultingProcess(uint64_t vector, uint64_t errorCode, uint64_t rip, uint64_t cr2) {
    // The longest possible text has 111 characters (a 20-digit vector and three 16-digit hex
    // values) and fits with its NUL.
    char buffer[128];
    snprintf(buffer, sizeof(buffer), "end process: vector %lu error 0x%lX rip 0x%lX cr2 0x%lX", vector, errorCode, rip,
             cr2);
    Fake.transcript.push_back(buffer);
    throw FakeHalted{};
}

// The module manager's acknowledgement and the scheduler's running thread.
void Mod_EOI() {
    Fake.eoiCount++;
}
uint64_t Sched_CurrentThreadAddr() {
    return Fake.currentThread;
}
