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
// The same as PutChar for each of count bytes in turn (a put's slice, with one interrupt
// guard and one serial call for all of them).
void PutChars(const char* bytes, uint64_t count);

// Body of the cursor thread (blinks the I-beam at the text cursor); never returns.
[[noreturn]] void Console_Cursor();
