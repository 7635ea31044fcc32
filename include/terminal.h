// The terminal layer of the console: bytes and ANSI escapes to cursor moves, colours and
// glyphs, and the cursor thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr size_t CONSOLE_ANSI_BUF_SIZE = 10;

// The escape sequence that PutChar is collecting (starts with ESC); ansiBufPos is 0
// outside a sequence, else the next free index.
extern char ansiBuf[CONSOLE_ANSI_BUF_SIZE];
extern unsigned int ansiBufPos;

// Screen only; the one interpreter of escape sequences. Ends a batch first.
void Console_PutStr(const char* str);
// One byte to the serial line and the screen; collects escapes byte by byte.
void PutChar(char character);

// Body of the cursor thread (blinks the I-beam at the text cursor); never returns.
[[noreturn]] void Console_Cursor();
