// Stand-in for the terminal layer: records what reaches Console_PutStr and PutChar.
#pragma once
#include <string>
#include <vector>

extern std::vector<std::string> FakeConsole_PutStrCalls;
extern std::string FakeConsole_PutCharBytes;
