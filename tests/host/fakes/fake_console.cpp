#include "fakes/fake_console.h"
#include "console.h"
#include "terminal.h"

std::vector<std::string> FakeConsole_PutStrCalls;
std::string FakeConsole_PutCharBytes;

void Console_PutStr(const char* str) {
    FakeConsole_PutStrCalls.push_back(str);
}

void PutChar(char character) {
    FakeConsole_PutCharBytes += character;
}

void PutChars(const char* bytes, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) PutChar(bytes[i]);
}

void Console_BeginBatch() {}
void Console_EndBatch() {}
void Console_Tick() {}
