// Stand-in for the serial port: records every byte that would go on the line, and lets a
// test say how full the ring is.
#pragma once
#include <stdint.h>
#include <string>

extern std::string FakeSerial_Line;
extern uint32_t FakeSerial_Queued;  // what Serial_Queued reports and Serial_HasRoom counts
extern int FakeSerial_Drains;
extern int FakeSerial_Flushes;
