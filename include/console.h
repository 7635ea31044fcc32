// Framebuffer text console: pixels, 8x8 glyph cells and scrolling. Its two layers have
// headers of their own, included here so that a user of the console needs this one:
// deferred scrolling (consoleBatch.h) and the terminal that turns bytes and ANSI escapes
// into cursor movement and colours (terminal.h).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "consoleBatch.h"
#include "limine.h"
#include "terminal.h"

constexpr uint32_t CONSOLE_CELL = 8;  // glyph cells are 8 x 8 pixels

constexpr uint32_t CONSOLE_DEFAULT_FG = 0xFFFFFF;
constexpr uint32_t CONSOLE_DEFAULT_BG = 0x24100A;
constexpr uint32_t CONSOLE_CURSOR_COLOR = 0xB08A00;

// The framebuffer in use; null until Console_Init. Memory set-up re-points it at a
// kernel-owned copy, so every call reads it afresh.
extern limine_framebuffer* FrameBuffer;
extern uint32_t ConsoleWidth;   // cell columns: width / 8
extern uint32_t ConsoleHeight;  // cell rows: height / 8
extern uint64_t Console_LastX;  // text cursor; may lie one past the grid for a moment
extern uint64_t Console_LastY;
extern uint32_t fgColor;
extern uint32_t bgColor;

void Console_Init();
void Console_PlotPixel(uint64_t x, uint64_t y, uint32_t c);
// These two with interrupts off (the tick may settle a batch).
void Console_PutChar(uint64_t x, uint64_t y, char c);
// Moves the screen up one cell row; the cursor goes to the start of the last row.
void Console_Scroll();
// For the batch: one glyph cell drawn on the framebuffer, and the framebuffer moved up by
// `rows` cell rows with the rows freed filled with the default background.
void Console_DrawCell(uint64_t x, uint64_t y, uint8_t glyph, uint32_t fg, uint32_t bg);
void Console_MoveScreenUp(uint64_t rows);
