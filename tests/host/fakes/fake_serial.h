// Stand-in for the serial port: records every byte that would go on the line.
#pragma once
#include <string>

extern std::string FakeSerial_Line;
