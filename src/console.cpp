// Framebuffer console and the terminal layer above it.
#include "console.h"
#include "cpu.h"
#include "font.h"
#include "proc/sched.h"
#include "kinit.h"
#include "serial.h"
#include "utils.h"

limine_framebuffer* FrameBuffer = nullptr;
uint32_t ConsoleWidth = 0;
uint32_t ConsoleHeight = 0;
uint64_t Console_LastX = 0;
uint64_t Console_LastY = 0;
uint32_t fgColor = CONSOLE_DEFAULT_FG;
uint32_t bgColor = CONSOLE_DEFAULT_BG;
char ansiBuf[CONSOLE_ANSI_BUF_SIZE];
unsigned int ansiBufPos = 0;

constexpr uint32_t CELL = 8;  // glyph cells are 8 x 8 pixels
constexpr char ESC = 0x1B;

// Colours of the escape codes 30-37/40-47 (0-7) and 90-97/100-107 (8-15).
static constexpr uint32_t AnsiColors[16] = {
    0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
    0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF,
};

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
    for (uint64_t i = n & ~7ull; i < n; i++)
        dst[i] = src[i];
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
    if (count & 1)
        p[count - 1] = color;
}

// Draws one glyph with all 64 pixels of its cell; the cell lies wholly inside the framebuffer.
// Two pixels at a time: a glyph row is four 8-byte stores (the terminal benchmark's text
// is mostly drawing and the serial echo). pairs[b] holds the two pixels for bits b, the
// left pixel's bit in bit 1, stored at the lower address.
static void DrawCell(uint64_t x, uint64_t y, uint8_t glyph, uint32_t fg, uint32_t bg) {
    const uint8_t* rows = Font_KFont[glyph];
    const uint64_t pairs[4] = {
        bg | (uint64_t)bg << 32, bg | (uint64_t)fg << 32, fg | (uint64_t)bg << 32, fg | (uint64_t)fg << 32};
    for (uint32_t r = 0; r < CELL; r++) {
        uint32_t* row = reinterpret_cast<uint32_t*>(PixelRow(y * CELL + r)) + x * CELL;
        const uint8_t bits = rows[r];
        if ((reinterpret_cast<uintptr_t>(row) & 7) == 0) {
            uint64_t* pairRow = reinterpret_cast<uint64_t*>(row);
            for (uint32_t k = 0; k < CELL / 2; k++) pairRow[k] = pairs[(bits >> (6 - 2 * k)) & 3];
        } else {  // a pitch that is no multiple of 8 bytes
            for (uint32_t k = 0; k < CELL; k++) row[k] = (bits >> (7 - k)) & 1 ? fg : bg;
        }
    }
}

// Moves the framebuffer up by `rows` cell rows and fills the pixel rows that frees with the
// default background: the same pixels as `rows` single scrolls, for one move of the rest.
static void MoveScreenUp(uint64_t rows) {
    if (FrameBuffer == nullptr || FrameBuffer->height < CELL)
        return;
    const uint64_t height = FrameBuffer->height;
    const uint64_t shift = rows > height / CELL ? height : rows * CELL;  // pixel rows
    const uint64_t kept = height - shift;
    MoveBytesDown(PixelRow(0), PixelRow(shift), kept * FrameBuffer->pitch);
    FillPixels(reinterpret_cast<uint32_t*>(PixelRow(kept)), shift * FrameBuffer->pitch / 4, CONSOLE_DEFAULT_BG);
}

// ---- Deferred scrolling ----------------------------------------------------------------------
//
// In a batch a scroll only counts a row that the framebuffer owes. Give every row of text an
// absolute number: the row on screen row y, with `owed` scrolls outstanding, is number
// y + owed. Rows numbered below the grid height were on the framebuffer when the batch began
// and are drawn there at once (at framebuffer row y + owed). Rows that scrolled in since are
// kept as cells, row number a in ring row a mod keptRows, and a cell that was never drawn
// shows whatever the scroll brings in. Settling moves the framebuffer once by all it owes and
// then draws the kept cells that are still on screen: the same pixels, cursor and colours as
// scrolling line by line, for one move per batch instead of one per line.

// Cells kept for rows scrolled in: a 1920 x 1080 screen's worth. On a larger screen the batch
// settles whenever this many rows are owed.
constexpr uint32_t BATCH_CELLS = 32768;
// Distinct colour pairs a batch can keep; one more settles it. Pair 0 marks an untouched cell.
constexpr uint32_t BATCH_PAIRS = 255;

struct ColourPair {
    uint32_t fg;
    uint32_t bg;
};

struct ScrollBatch {
    bool open;
    bool touched;       // output since the last tick
    uint64_t ticks;     // ticks seen while open
    uint64_t owed;      // scrolls not yet made on the framebuffer
    uint64_t columns;   // the grid as the batch found it
    uint64_t rows;
    uint64_t keptRows;  // rows of cells the ring holds, at most `rows`
    uint32_t pairCount;
    uint32_t lastPair;  // the pair found last, tried first
    uint64_t lastNumber;  // the kept row found last (its place costs a division)
    uint16_t* lastRow;
};

static ScrollBatch Batch;
// A kept cell: the glyph in the low byte, its colour pair in the high byte (0: untouched).
static uint16_t BatchCells[BATCH_CELLS];
static ColourPair BatchPairs[BATCH_PAIRS + 1];

static uint16_t* KeptRow(uint64_t number) {
    return BatchCells + (number % Batch.keptRows) * Batch.columns;
}

static bool IsKept(uint64_t number) {
    return number >= Batch.rows;
}

// The pair's index in the batch's table, added if new; 0 once the table is full.
static uint32_t PairIndex(uint32_t fg, uint32_t bg) {
    const ColourPair& last = BatchPairs[Batch.lastPair];
    if (Batch.lastPair != 0 && last.fg == fg && last.bg == bg)
        return Batch.lastPair;
    uint32_t i = 1;
    while (i <= Batch.pairCount && (BatchPairs[i].fg != fg || BatchPairs[i].bg != bg))
        i++;
    if (i > Batch.pairCount) {
        if (Batch.pairCount == BATCH_PAIRS)
            return 0;
        BatchPairs[i] = {fg, bg};
        Batch.pairCount = i;
    }
    Batch.lastPair = i;
    return i;
}

// Makes the framebuffer show what the batch has deferred; the batch stays as it is otherwise.
static void SettleBatch() {
    const uint64_t owed = Batch.owed;
    if (owed == 0)
        return;
    Batch.owed = 0;
    if (FrameBuffer == nullptr)
        return;
    MoveScreenUp(owed);
    // Rows numbered from max(rows, owed) on are on screen, at row number - owed.
    for (uint64_t number = owed > Batch.rows ? owed : Batch.rows; number < Batch.rows + owed; number++) {
        const uint16_t* cells = KeptRow(number);
        for (uint64_t x = 0; x < Batch.columns; x++) {
            const uint32_t pair = cells[x] >> 8;
            if (pair != 0)
                DrawCell(x, number - owed, static_cast<uint8_t>(cells[x]), BatchPairs[pair].fg, BatchPairs[pair].bg);
        }
    }
    Batch.pairCount = 0;
    Batch.lastPair = 0;
}

// A scroll in a batch: one more row owed, and an untouched kept row for the one scrolling in.
static void OweScroll() {
    // With fewer kept rows than screen rows, the ring is full once keptRows rows are owed.
    if (Batch.keptRows < Batch.rows && Batch.owed == Batch.keptRows)
        SettleBatch();
    Batch.touched = true;
    Batch.owed++;
    memset(KeptRow(Batch.rows - 1 + Batch.owed), 0, Batch.columns * sizeof(BatchCells[0]));
}

// Keeps glyph c in the current colours at column x of kept row `number`; false if the pair
// table is full.
static bool KeepCell(uint64_t x, uint64_t number, uint8_t c) {
    const uint32_t pair = PairIndex(fgColor, bgColor);
    if (pair == 0)
        return false;
    if (number != Batch.lastNumber) {
        Batch.lastNumber = number;
        Batch.lastRow = KeptRow(number);
    }
    Batch.lastRow[x] = static_cast<uint16_t>(c | (pair << 8));
    return true;
}

void Console_BeginBatch() {
    if (Batch.open || FrameBuffer == nullptr)
        return;
    const uint64_t columns = FrameBuffer->width / CELL;
    const uint64_t rows = FrameBuffer->height / CELL;
    // The terminal layer wraps and scrolls by ConsoleWidth and ConsoleHeight: a batch keeps
    // rows only for the grid they describe.
    if (columns == 0 || rows == 0 || columns > BATCH_CELLS || columns != ConsoleWidth || rows != ConsoleHeight)
        return;
    const uint64_t fit = BATCH_CELLS / columns;
    Batch = {true, true, 0, 0, columns, rows, fit < rows ? fit : rows, 0, 0, UINT64_MAX, nullptr};
}

void Console_EndBatch() {
    if (!Batch.open)
        return;
    SettleBatch();
    Batch.open = false;
}

// Output that keeps coming keeps the batch open for up to CONSOLE_SETTLE_TICKS ticks: one
// move of the framebuffer per frame of a 60 Hz display, however many calls wrote lines.
constexpr uint64_t CONSOLE_SETTLE_TICKS = 16;

void Console_Tick() {
    Serial_Drain();
    if (!Batch.open)
        return;
    if (Batch.touched && ++Batch.ticks < CONSOLE_SETTLE_TICKS) {
        Batch.touched = false;
        return;
    }
    Console_EndBatch();
}

// ---- Drawing -------------------------------------------------------------------------------

void Console_Init() {
    Console_EndBatch();  // what it owes moves the framebuffer as it would have line by line
    FrameBuffer = framebuffer_request.response->framebuffers[0];
    ConsoleWidth = static_cast<uint32_t>(FrameBuffer->width / CELL);
    ConsoleHeight = static_cast<uint32_t>(FrameBuffer->height / CELL);
    // Whole rows at a time; the bytes past `width` in each pitch stay untouched.
    for (uint64_t y = 0; y < FrameBuffer->height; y++)
        FillPixels(reinterpret_cast<uint32_t*>(PixelRow(y)), FrameBuffer->width, CONSOLE_DEFAULT_BG);
}

void Console_PlotPixel(uint64_t x, uint64_t y, uint32_t c) {
    if (FrameBuffer == nullptr || x >= FrameBuffer->width || y >= FrameBuffer->height)
        return;
    Cpu_InterruptsOff guard;  // the tick may settle the batch
    SettleBatch();  // a pixel is placed on the screen as it stands
    reinterpret_cast<uint32_t*>(PixelRow(y))[x] = c;
}

void Console_PutChar(uint64_t x, uint64_t y, char c) {
    if (FrameBuffer == nullptr || x >= FrameBuffer->width / CELL || y >= FrameBuffer->height / CELL)
        return;
    const uint8_t glyph = static_cast<uint8_t>(c);
    if (Batch.open) {
        Batch.touched = true;
        const uint64_t number = y + Batch.owed;
        if (!IsKept(number)) {
            DrawCell(x, number, glyph, fgColor, bgColor);
            return;
        }
        if (KeepCell(x, number, glyph))
            return;
        SettleBatch();  // now row y is on the framebuffer
    }
    DrawCell(x, y, glyph, fgColor, bgColor);
}

void Console_Scroll() {
    if (Batch.open)
        OweScroll();
    else
        MoveScreenUp(1);
    Console_LastX = 0;
    Console_LastY = ConsoleHeight - 1;
}

// ---- Terminal layer ------------------------------------------------------------------------
//
// The cursor moves on a grid of W columns and H rows, and may stand one step outside it: on
// column W after a full line, or anywhere a positioning escape puts it. Three rules bring it
// back, each written once here.

static void NextRow() {
    Console_LastX = 0;
    Console_LastY++;
}

// A glyph needs a column inside the grid: from column W on, it goes to the next row.
static void WrapBeforeGlyph() {
    if (Console_LastX >= ConsoleWidth)
        NextRow();
}

// A cursor on column W has just filled a line and stays there, so that a following newline
// moves down one row only. Only a positioning escape puts it further right, and that wraps.
static void WrapPastColumnW() {
    if (Console_LastX > ConsoleWidth)
        NextRow();
}

// Below the last row, the screen scrolls up one row (the cursor goes to the last row's start).
static void ScrollIntoGrid() {
    if (Console_LastY >= ConsoleHeight)
        Console_Scroll();
}

static bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Draws a printable byte at the cursor, wrapping and scrolling first if needed.
static void PrintAtCursor(char c) {
    WrapBeforeGlyph();
    ScrollIntoGrid();
    Console_PutChar(Console_LastX, Console_LastY, c);
    Console_LastX++;
}

static void SelectColor(uint8_t code) {
    if (code == 0) {
        fgColor = CONSOLE_DEFAULT_FG;
        bgColor = CONSOLE_DEFAULT_BG;
    } else if (code >= 30 && code <= 37) {
        fgColor = AnsiColors[code - 30];
    } else if (code >= 40 && code <= 47) {
        bgColor = AnsiColors[code - 40];
    } else if (code >= 90 && code <= 97) {
        fgColor = AnsiColors[code - 90 + 8];
    } else if (code >= 100 && code <= 107) {
        bgColor = AnsiColors[code - 100 + 8];
    }
}

// Cursor moves: up and left clamp to 0 when they pass it (the unsigned result
// wraps), down and right clamp to the grid size.
static uint64_t MoveBack(uint64_t pos, uint64_t count, uint64_t limit) {
    uint64_t r = pos - count;
    return r > limit ? 0 : r;
}

static uint64_t MoveOn(uint64_t pos, uint64_t count, uint64_t limit) {
    uint64_t r = pos + count;
    return (r < pos || r > limit) ? limit : r;
}

// What the final byte of an escape sequence does. The one list of final bytes: the
// interpreter runs these actions, and PutChar ends a collected sequence on exactly these.
enum class EscapeAction : uint8_t { NONE, COLOUR, PLACE, UP, DOWN, LEFT, RIGHT };

static constexpr EscapeAction EscapeActionOf(char final) {
    switch (final) {
    case 'm': return EscapeAction::COLOUR;
    case 'H':
    case 'f': return EscapeAction::PLACE;
    case 'A': return EscapeAction::UP;
    case 'B': return EscapeAction::DOWN;
    case 'C': return EscapeAction::LEFT;   // C moves left and D right here
    case 'D': return EscapeAction::RIGHT;
    default: return EscapeAction::NONE;
    }
}

static void RunEscape(char final, const uint64_t* values) {
    switch (EscapeActionOf(final)) {
    case EscapeAction::COLOUR:
        SelectColor(static_cast<uint8_t>(values[1]));
        break;
    case EscapeAction::PLACE:
        Console_LastX = values[0];
        Console_LastY = values[1];
        break;
    case EscapeAction::UP:
        Console_LastY = MoveBack(Console_LastY, values[0], ConsoleHeight);
        break;
    case EscapeAction::DOWN:
        Console_LastY = MoveOn(Console_LastY, values[0], ConsoleHeight);
        break;
    case EscapeAction::LEFT:
        Console_LastX = MoveBack(Console_LastX, values[0], ConsoleWidth);
        break;
    case EscapeAction::RIGHT:
        Console_LastX = MoveOn(Console_LastX, values[0], ConsoleWidth);
        break;
    case EscapeAction::NONE:
        break;  // unsupported sequences are dropped
    }
}

constexpr uint8_t ESCAPE_MAX_VALUES = 10;

// p points at an ESC; interprets the sequence and returns the position after it.
// Never reads past the string's NUL: an unfinished sequence simply ends the string.
static const char* InterpretEscape(const char* p) {
    p++;
    if (*p != '[') {
        // ESC, the byte after it and one more are dropped.
        for (int i = 0; i < 2 && *p != '\0'; i++)
            p++;
        return p;
    }
    p++;
    uint64_t values[ESCAPE_MAX_VALUES] = {};
    uint8_t valAt = 0;  // ESCAPE_MAX_VALUES once the parameters overflow: rest ignored
    for (; *p != '\0'; p++) {
        if (IsDigit(*p)) {
            if (valAt < ESCAPE_MAX_VALUES)
                values[valAt] = values[valAt] * 10 + static_cast<uint64_t>(*p - '0');
        } else if (*p == ';') {
            if (valAt < ESCAPE_MAX_VALUES)
                valAt++;
        } else {
            RunEscape(*p, values);
            return p + 1;
        }
    }
    return p;
}

// The interpreter behind Console_PutStr, also running the sequences that PutChar collects.
static void InterpretString(const char* str) {
    const char* p = str;
    while (*p != '\0') {
        char b = *p;
        if (b == ESC) {
            p = InterpretEscape(p);
            continue;
        }
        if (b == '\n') {
            NextRow();
        } else if (b == '\b') {
            Console_LastX--;
            if (Console_LastX > ConsoleWidth)
                Console_LastX = 0;
            Console_PutChar(Console_LastX, Console_LastY, ' ');
        } else {
            PrintAtCursor(b);
        }
        p++;
    }
    // The end of the string is a printable position without a glyph: it wraps or
    // scrolls as needed and blanks the cell under the cursor (the blinking I-beam).
    WrapPastColumnW();
    ScrollIntoGrid();
    Console_PutChar(Console_LastX, Console_LastY, ' ');
}

// Log lines, panic banners and fault reports come here, and a halt may follow the last of
// them: the batch ends first, so that everything printed so far is on the screen.
void Console_PutStr(const char* str) {
    Cpu_InterruptsOff guard;  // the tick settles batches: none opens or settles meanwhile
    Console_EndBatch();
    InterpretString(str);
}

// Adds one byte to the sequence being collected and runs it when complete. A sequence
// that outgrows the buffer (no room left for a final byte and the NUL) is discarded.
static void CollectEscape(char c) {
    if (EscapeActionOf(c) != EscapeAction::NONE) {
        ansiBuf[ansiBufPos] = c;
        ansiBuf[ansiBufPos + 1] = '\0';
        ansiBufPos = 0;
        InterpretString(ansiBuf);
        return;
    }
    if (ansiBufPos + 2 >= CONSOLE_ANSI_BUF_SIZE) {
        ansiBufPos = 0;
        return;
    }
    ansiBuf[ansiBufPos++] = c;
}

void PutChar(char character) {
    Cpu_InterruptsOff guard;  // a batch may be open, and the tick may settle it
    Serial_SendChar(character);
    if (character == ESC) {
        ansiBuf[0] = ESC;
        ansiBufPos = 1;
        return;
    }
    if (ansiBufPos != 0) {
        CollectEscape(character);
        return;
    }
    WrapPastColumnW();
    if (character == '\n') {
        Console_PutChar(Console_LastX, Console_LastY, ' ');
        NextRow();
    } else if (character == '\b') {
        Console_PutChar(Console_LastX, Console_LastY, ' ');
        if (Console_LastX == 0) {
            if (Console_LastY != 0)
                Console_LastY--;
        } else {
            Console_LastX--;
        }
    } else {
        PrintAtCursor(character);
    }
}

constexpr uint8_t CONSOLE_CURSOR_GLYPH = 255;  // the I-beam
constexpr uint64_t CONSOLE_BLINK_TICKS = 400;

// The cursor thread: the amber I-beam at the text cursor for 400 ticks, then a blank cell
// for 400. The colour swap runs with interrupts off, so no other thread's text is ever
// drawn in the cursor colour. A batch still open here was left by output that has finished
// (system calls run with interrupts off): it ends, and the screen shows all that text.
static void Console_DrawCursorCell(char glyph) {
    Cpu_InterruptsOff guard;
    Console_EndBatch();
    uint32_t saved = fgColor;
    fgColor = CONSOLE_CURSOR_COLOR;
    Console_PutChar(Console_LastX, Console_LastY, glyph);
    fgColor = saved;
}

// Sleeps, then halts until the scheduler has woken the thread: a key press may end a
// halt early, and the thread must not run on while it is still asleep.
static void Console_CursorPause(uint64_t ticks) {
    Thread* self = currThread;
    if (Sched_SleepThread(self, ticks) != 0) {
        Cpu_Halt();
        return;
    }
    do
        Cpu_Halt();
    while (self->state == SLEEPING);
}

[[noreturn]] void Console_Cursor() {
    for (;;) {
        Console_DrawCursorCell(static_cast<char>(CONSOLE_CURSOR_GLYPH));
        Console_CursorPause(CONSOLE_BLINK_TICKS);
        Console_DrawCursorCell(' ');
        Console_CursorPause(CONSOLE_BLINK_TICKS);
    }
}
