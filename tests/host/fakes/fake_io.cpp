/*
 * Models a few UART registers behind the port calls and logs each access. The last line and modem
 * control values decide whether a data write is looped back or transmitted. With a byte time set,
 * transmitted bytes wait in a queue that drains as FakeIo_Advance moves the clock, which byte-wide
 * port accesses also do.
 */
#include "fakes/fake_io.h"
#include "utils.h"

std::vector<FakeIo_Access> FakeIo_Log;
std::string FakeIo_Line;
int FakeIo_DataReadOverride = -1;
bool FakeIo_TransmitterStuck = false;
uint32_t FakeIo_LineStatusReads = 0;
bool FakeIo_Fifos = false;
uint64_t FakeIo_ByteTime = 0;
uint64_t FakeIo_Now = 0;
uint64_t FakeIo_AccessTime = 0;
uint32_t FakeIo_Overruns = 0;

static uint8_t LineControl = 0;
static uint8_t ModemControl = 0;
static uint8_t Received = 0;
static std::string Waiting;     // in the transmitter: the first byte is on the wire
static uint64_t FirstDone = 0;  // when the first waiting byte has left

void FakeIo_Reset() {
    FakeIo_Log.clear();
    FakeIo_Line.clear();
    FakeIo_DataReadOverride = -1;
    FakeIo_TransmitterStuck = false;
    FakeIo_LineStatusReads = 0;
    FakeIo_Fifos = false;
    FakeIo_ByteTime = FakeIo_Now = FakeIo_AccessTime = 0;
    FakeIo_Overruns = 0;
    Waiting.clear();
    LineControl = ModemControl = Received = 0;
}

void FakeIo_Advance(uint64_t microseconds) {
    FakeIo_Now += microseconds;
    // One step can finish several bytes: at 100 microseconds each with the first due at 100,
    // moving the clock to 250 sends two and leaves a third due at 300.
    while (!Waiting.empty() && FakeIo_Now >= FirstDone) {
        FakeIo_Line += Waiting[0];
        Waiting.erase(0, 1);
        FirstDone += FakeIo_ByteTime;
    }
}

static void Transmit(uint8_t value) {
    if (FakeIo_ByteTime == 0) {
        FakeIo_Line += static_cast<char>(value);
        return;
    }
    // The byte on the wire counts towards the 16, and a byte that finds no room never reaches
    // FakeIo_Line.
    if (Waiting.size() >= (FakeIo_Fifos ? 16u : 1u)) {
        FakeIo_Overruns++;
        return;
    }
    // Only an idle transmitter needs a new deadline; FakeIo_Advance times the bytes queued behind
    // another.
    if (Waiting.empty()) FirstDone = FakeIo_Now + FakeIo_ByteTime;
    Waiting += static_cast<char>(value);
}

void IO_Outb(uint16_t port, uint8_t value) {
    // Time passes before the write takes effect, so a byte that finishes during this access has
    // already made room.
    FakeIo_Advance(FakeIo_AccessTime);
    FakeIo_Log.push_back({'w', port, value});
    if (port == 0x3FB)
        LineControl = value;
    else if (port == 0x3FC)
        ModemControl = value;
    else if (port == 0x3F8 && !(LineControl & 0x80)) {
        // Reached only with bit 7 of line control clear; while it is set, this port is the divisor
        // latch and the value is just logged.
        if (ModemControl & 0x10)
            Received = value;
        else
            Transmit(value);
    }
}

uint8_t IO_Inb(uint16_t port) {
    FakeIo_Advance(FakeIo_AccessTime);
    uint8_t value = 0xFF;  // a floating bus
    if (port == 0x3F8)
        value = FakeIo_DataReadOverride >= 0 ? static_cast<uint8_t>(FakeIo_DataReadOverride) : Received;
    else if (port == 0x3FA)
        value = FakeIo_Fifos ? 0xC1 : 0x01;  // no interrupt pending; FIFOs on or not
    else if (port == 0x3FD) {
        FakeIo_LineStatusReads++;
        value = FakeIo_TransmitterStuck || !Waiting.empty() ? 0x00 : 0x60;
    }
    FakeIo_Log.push_back({'r', port, value});
    return value;
}

void IO_Outw(uint16_t port, uint16_t value) {
    FakeIo_Log.push_back({'w', port, static_cast<uint8_t>(value)});
}

uint16_t IO_Inw(uint16_t port) {
    FakeIo_Log.push_back({'r', port, 0xFF});
    return 0xFFFF;
}
