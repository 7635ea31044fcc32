// Deferred scrolling of the framebuffer console.
#pragma once
#include <stdint.h>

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

// For the console's drawing: a glyph cell placed through an open batch (kept, or drawn
// where the framebuffer shows that row now); false when the caller is to draw it at (x, y)
// itself. A scroll owed by an open batch; false when the caller is to move the screen.
// And the framebuffer brought up to date, the batch left open.
bool Batch_PutCell(uint64_t x, uint64_t y, uint8_t glyph);
bool Batch_OweScroll();
void Batch_Settle();
