// Stand-in for the I/O ports with a small model of a 16550 UART at 0x3F8: loopback
// returns the byte written, and bytes written with loopback off go on the "line". By
// default the transmitter sends at once; with FakeIo_ByteTime set it takes that long per
// byte on a clock of its own, holding what waits in its FIFO (16 bytes, or 1 without).
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

struct FakeIo_Access {
    char kind;  // 'w' write, 'r' read
    uint16_t port;
    uint8_t value;
    bool operator==(const FakeIo_Access&) const = default;
};

extern std::vector<FakeIo_Access> FakeIo_Log;  // every port access, in order
extern std::string FakeIo_Line;                // bytes the UART transmitted
extern int FakeIo_DataReadOverride;            // -1: the UART answers; else this byte
extern bool FakeIo_TransmitterStuck;           // line status never reports THR empty
extern uint32_t FakeIo_LineStatusReads;
extern bool FakeIo_Fifos;  // the UART has FIFOs (a 16550A); false: an 8250

// The slow transmitter: microseconds per byte (0: at once), the clock, what every port
// access costs on it, and bytes written while the FIFO was full (lost on a real UART).
extern uint64_t FakeIo_ByteTime;
extern uint64_t FakeIo_Now;
extern uint64_t FakeIo_AccessTime;
extern uint32_t FakeIo_Overruns;

void FakeIo_Reset();
// Moves the clock on; the transmitter sends what it has finished meanwhile.
void FakeIo_Advance(uint64_t microseconds);
