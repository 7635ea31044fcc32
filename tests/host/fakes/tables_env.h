// A stand-in machine for the CPU tables code: the processor controls, the PS/2 ports,
// the log, the panic path and printf_ are recorded in one transcript.
#pragma once
#include <stdint.h>
#include <deque>
#include <string>
#include <vector>
#include "fakes/fake_panic.h"
#include "tablesTypes.h"

// Thrown by the fakes of halt and Sched_EndFaultingProcess, which never return (the panic
// path throws FakePanic).
struct FakeHalted {};

struct FakeTablesEnv {
    std::vector<std::string> transcript;  // "cli", "log 3 CPU Fault", "printf ...", "lidt", ...
    std::deque<uint8_t> ps2Output;        // bytes waiting in the controller's output buffer
    std::vector<uint16_t> portReads;      // every port read, in order
    uint8_t idleDataPort = 0;             // what port 0x60 reads when nothing is waiting
    uint64_t cr2 = 0;
    uint64_t currentThread = 0;  // what the scheduler reports as the running thread
    int eoiCount = 0;
    Tables_XR lastGDTR{};  // operands as LGDT / LIDT saw them
    Tables_XR lastIDTR{};
    uint64_t rsp0AtLGDT = 0;
};

extern FakeTablesEnv Fake;
void FakeReset();
