// Framebuffer console: pixels, 8x8 glyph cells and scrolling. Deferred scrolling is in
// consoleBatch.cpp, the terminal layer (bytes, escapes, the cursor) in terminal.cpp.
#include "console.h"
#include "consoleBatch.h"
#include "cpu.h"
#include "font.h"
#include "kinit.h"
#include "utils.h"

limine_framebuffer* FrameBuffer = nullptr;
uint32_t ConsoleWidth = 0;
uint32_t ConsoleHeight = 0;
uint64_t Console_LastX = 0;
uint64_t Console_LastY = 0;
uint32_t fgColor = CONSOLE_DEFAULT_FG;
uint32_t bgColor = CONSOLE_DEFAULT_BG;

// ---- Block moves ---------------------------------------------------------------------------

// Scrolling moves the whole framebuffer (3 MiB at 1024 x 768) and clearing fills it, so both
// go by one string instruction per block rather than a loop of 8-byte moves: the console
// benchmark shows the difference. The direction flag is cleared first because an interrupt
// handler may run with it as the interrupted code left it.
static void CopyQwordsForward(void* dst, const void* src, uint64_t count) {
    asm volatile("cld; rep movsq" : "+D"(dst), "+S"(src), "+c"(count) : : "memory");
}

static void StoreQwords(void* dst, uint64_t value, uint64_t count) {
    asm volatile("cld; rep stosq" : "+D"(dst), "+c"(count) : "a"(value) : "memory");
}

// Moves n bytes to a lower address; an ascending copy is correct for any overlap there.
static void MoveBytesDown(uint8_t* dst, const uint8_t* src, uint64_t n) {
    CopyQwordsForward(dst, src, n / 8);
    for (uint64_t i = n & ~7ull; i < n; i++) dst[i] = src[i];
}

static uint8_t* PixelRow(uint64_t y) {
    return static_cast<uint8_t*>(FrameBuffer->address) + y * FrameBuffer->pitch;
}

// Stores count pixels of one colour, two per 64-bit store. This is the fast path of the
// clear and of every scroll, which fill whole pixel rows: see the console benchmark.
static void FillPixels(uint32_t* p, uint64_t count, uint32_t color) {
    if (count > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        *p++ = color;
        count--;
    }
    StoreQwords(p, (static_cast<uint64_t>(color) << 32) | color, count / 2);
    if (count & 1) p[count - 1] = color;
}

// Draws one glyph with all 64 pixels of its cell; the cell lies wholly inside the framebuffer.
// Two pixels at a time: a glyph row is four 8-byte stores (the terminal benchmark's text
// is mostly drawing and the serial echo). pairs[b] holds the two pixels for bits b, the
// left pixel's bit in bit 1, stored at the lower address.
void Console_DrawCell(uint64_t x, uint64_t y, uint8_t glyph, uint32_t fg, uint32_t bg) {
    const uint8_t* rows = Font_KFont[glyph];
    const uint64_t pairs[4] = {bg | (uint64_t)bg << 32, bg | (uint64_t)fg << 32, fg | (uint64_t)bg << 32,
                               fg | (uint64_t)fg << 32};
    for (uint32_t r = 0; r < CONSOLE_CELL; r++) {
        uint32_t* row = reinterpret_cast<uint32_t*>(PixelRow(y * CONSOLE_CELL + r)) + x * CONSOLE_CELL;
        const uint8_t bits = rows[r];
        if ((reinterpret_cast<uintptr_t>(row) & 7) == 0) {
            uint64_t* pairRow = reinterpret_cast<uint64_t*>(row);
            for (uint32_t k = 0; k < CONSOLE_CELL / 2; k++) pairRow[k] = pairs[(bits >> (6 - 2 * k)) & 3];
        } else {  // a pitch that is no multiple of 8 bytes
            for (uint32_t k = 0; k < CONSOLE_CELL; k++) row[k] = (bits >> (7 - k)) & 1 ? fg : bg;
        }
    }
}

// Moves the framebuffer up by `rows` cell rows and fills the pixel rows that frees with the
// default background: the same pixels as `rows` single scrolls, for one move of the rest.
void Console_MoveScreenUp(uint64_t rows) {
    if (FrameBuffer == nullptr || FrameBuffer->height < CONSOLE_CELL) return;
    const uint64_t height = FrameBuffer->height;
    const uint64_t shift = rows > height / CONSOLE_CELL ? height : rows * CONSOLE_CELL;  // pixel rows
    const uint64_t kept = height - shift;
    MoveBytesDown(PixelRow(0), PixelRow(shift), kept * FrameBuffer->pitch);
    FillPixels(reinterpret_cast<uint32_t*>(PixelRow(kept)), shift * FrameBuffer->pitch / 4, CONSOLE_DEFAULT_BG);
}

// ---- Drawing -------------------------------------------------------------------------------

void Console_Init() {
    Console_EndBatch();  // what it owes moves the framebuffer as it would have line by line
    FrameBuffer = framebuffer_request.response->framebuffers[0];
    ConsoleWidth = static_cast<uint32_t>(FrameBuffer->width / CONSOLE_CELL);
    ConsoleHeight = static_cast<uint32_t>(FrameBuffer->height / CONSOLE_CELL);
    // Whole rows at a time; the bytes past `width` in each pitch stay untouched.
    for (uint64_t y = 0; y < FrameBuffer->height; y++)
        FillPixels(reinterpret_cast<uint32_t*>(PixelRow(y)), FrameBuffer->width, CONSOLE_DEFAULT_BG);
}

void Console_PlotPixel(uint64_t x, uint64_t y, uint32_t c) {
    if (FrameBuffer == nullptr || x >= FrameBuffer->width || y >= FrameBuffer->height) return;
    Cpu_InterruptsOff guard;  // the tick may settle the batch
    Batch_Settle();           // a pixel is placed on the screen as it stands
    reinterpret_cast<uint32_t*>(PixelRow(y))[x] = c;
}

void Console_PutChar(uint64_t x, uint64_t y, char c) {
    if (FrameBuffer == nullptr || x >= FrameBuffer->width / CONSOLE_CELL || y >= FrameBuffer->height / CONSOLE_CELL)
        return;
    const uint8_t glyph = static_cast<uint8_t>(c);
    if (!Batch_PutCell(x, y, glyph)) Console_DrawCell(x, y, glyph, fgColor, bgColor);
}

void Console_Scroll() {
    if (!Batch_OweScroll()) Console_MoveScreenUp(1);
    Console_LastX = 0;
    Console_LastY = ConsoleHeight - 1;
}
