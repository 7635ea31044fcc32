// Framebuffer text console: pixels, 8x8 glyph cells, scrolling, and the terminal layer
// that turns bytes and ANSI escapes into cursor movement and colours.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "limine.h"

constexpr uint32_t CONSOLE_DEFAULT_FG = 0xFFFFFF;
constexpr uint32_t CONSOLE_DEFAULT_BG = 0x24100A;
constexpr uint32_t CONSOLE_CURSOR_COLOR = 0xB08A00;
constexpr size_t CONSOLE_ANSI_BUF_SIZE = 10;

// The framebuffer in use; null until Console_Init. Memory set-up re-points it at a
// kernel-owned copy, so every call reads it afresh.
extern limine_framebuffer* FrameBuffer;
extern uint32_t ConsoleWidth;   // cell columns: width / 8
extern uint32_t ConsoleHeight;  // cell rows: height / 8
extern uint64_t Console_LastX;  // text cursor; may lie one past the grid for a moment
extern uint64_t Console_LastY;
extern uint32_t fgColor;
extern uint32_t bgColor;

// The escape sequence that PutChar is collecting (starts with ESC); ansiBufPos is 0
// outside a sequence, else the next free index.
extern char ansiBuf[CONSOLE_ANSI_BUF_SIZE];
extern unsigned int ansiBufPos;

void Console_Init();
void Console_PlotPixel(uint64_t x, uint64_t y, uint32_t c);
// These two with interrupts off (the tick may settle a batch).
void Console_PutChar(uint64_t x, uint64_t y, char c);
// Moves the screen up one cell row; the cursor goes to the start of the last row.
void Console_Scroll();
// Body of the cursor thread (blinks the I-beam at the text cursor); never returns.
[[noreturn]] void Console_Cursor();

// Screen only; the one interpreter of escape sequences. Ends a batch first.
void Console_PutStr(const char* str);
// One byte to the serial line and the screen; collects escapes byte by byte.
void PutChar(char character);

// Jump scrolling for bursts of output, such as the writes to the "Terminal" resource.
// Between Console_BeginBatch and Console_EndBatch the screen scrolls only on paper: the
// framebuffer moves once, when the batch ends, by every row owed, and the screen is then
// exactly what scrolling line by line would have left (cursor, colours and escape state
// are never deferred). Batches do not nest: a Begin inside a batch changes nothing, the
// first End closes it, and an End without a batch does nothing. Console_PutStr (the log and
// panic path) and the cursor thread end a batch that is still open; Console_PlotPixel
// brings the framebuffer up to date first. Call both with interrupts off.
void Console_BeginBatch();
void Console_EndBatch();
// From the timer tick: drains the serial ring, and ends a batch once output has paused for
// a tick or the batch has been open for CONSOLE_SETTLE_TICKS ticks. A put leaves its batch
// open, so that calls writing a line each share one move of the framebuffer.
void Console_Tick();
