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

static uint8_t* PixelRow(uint64_t y) {
    return static_cast<uint8_t*>(FrameBuffer->address) + y * FrameBuffer->pitch;
}

// Stores count pixels of one colour, two per 64-bit store where the address allows.
static void FillPixels(uint32_t* p, uint64_t count, uint32_t color) {
    if (count > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        *p++ = color;
        count--;
    }
    uint64_t pair = (static_cast<uint64_t>(color) << 32) | color;
    uint64_t* q = reinterpret_cast<uint64_t*>(p);
    for (; count >= 2; count -= 2)
        *q++ = pair;
    if (count > 0)
        *reinterpret_cast<uint32_t*>(q) = color;
}

void Console_Init() {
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
    reinterpret_cast<uint32_t*>(PixelRow(y))[x] = c;
}

void Console_PutChar(uint64_t x, uint64_t y, char c) {
    if (FrameBuffer == nullptr || x >= FrameBuffer->width / CELL || y >= FrameBuffer->height / CELL)
        return;
    // The cell lies wholly inside the framebuffer, so its rows are written directly.
    const uint8_t* glyph = Font_KFont[static_cast<uint8_t>(c)];
    for (uint32_t r = 0; r < CELL; r++) {
        uint32_t* row = reinterpret_cast<uint32_t*>(PixelRow(y * CELL + r)) + x * CELL;
        for (uint32_t k = 0; k < CELL; k++)
            row[k] = (glyph[r] >> (7 - k)) & 1 ? fgColor : bgColor;
    }
}

void Console_Scroll() {
    if (FrameBuffer != nullptr && FrameBuffer->height >= CELL) {
        uint64_t pitch = FrameBuffer->pitch;
        uint64_t keptRows = FrameBuffer->height - CELL;
        memmove(PixelRow(0), PixelRow(CELL), keptRows * pitch);
        FillPixels(reinterpret_cast<uint32_t*>(PixelRow(keptRows)), CELL * pitch / 4, CONSOLE_DEFAULT_BG);
    }
    Console_LastX = 0;
    Console_LastY = ConsoleHeight - 1;
}

// --- Terminal layer ---

static bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Draws a printable byte at the cursor, wrapping and scrolling first if needed.
static void PrintAtCursor(char c) {
    if (Console_LastX >= ConsoleWidth) {
        Console_LastX = 0;
        Console_LastY++;
    }
    if (Console_LastY >= ConsoleHeight)
        Console_Scroll();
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

static void RunEscape(char final, const uint64_t* values) {
    switch (final) {
    case 'm':
        SelectColor(static_cast<uint8_t>(values[1]));
        break;
    case 'H':
    case 'f':
        Console_LastX = values[0];
        Console_LastY = values[1];
        break;
    case 'A':
        Console_LastY = MoveBack(Console_LastY, values[0], ConsoleHeight);
        break;
    case 'B':
        Console_LastY = MoveOn(Console_LastY, values[0], ConsoleHeight);
        break;
    case 'C':
        Console_LastX = MoveBack(Console_LastX, values[0], ConsoleWidth);
        break;
    case 'D':
        Console_LastX = MoveOn(Console_LastX, values[0], ConsoleWidth);
        break;
    default:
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

void Console_PutStr(const char* str) {
    const char* p = str;
    while (*p != '\0') {
        char b = *p;
        if (b == ESC) {
            p = InterpretEscape(p);
            continue;
        }
        if (b == '\n') {
            Console_LastX = 0;
            Console_LastY++;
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
    if (Console_LastX > ConsoleWidth) {
        Console_LastX = 0;
        Console_LastY++;
    }
    if (Console_LastY >= ConsoleHeight)
        Console_Scroll();
    Console_PutChar(Console_LastX, Console_LastY, ' ');
}

static bool EndsEscape(char c) {
    return c == 'H' || c == 'f' || c == 'A' || c == 'B' || c == 'C' || c == 'D' || c == 'm';
}

// Adds one byte to the sequence being collected and runs it when complete. A sequence
// that outgrows the buffer (no room left for a final byte and the NUL) is discarded.
static void CollectEscape(char c) {
    if (EndsEscape(c)) {
        ansiBuf[ansiBufPos] = c;
        ansiBuf[ansiBufPos + 1] = '\0';
        ansiBufPos = 0;
        Console_PutStr(ansiBuf);
        return;
    }
    if (ansiBufPos + 2 >= CONSOLE_ANSI_BUF_SIZE) {
        ansiBufPos = 0;
        return;
    }
    ansiBuf[ansiBufPos++] = c;
}

void PutChar(char character) {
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
    if (Console_LastX > ConsoleWidth) {
        Console_LastX = 0;
        Console_LastY++;
    }
    if (character == '\n') {
        Console_PutChar(Console_LastX, Console_LastY, ' ');
        Console_LastX = 0;
        Console_LastY++;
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
// drawn in the cursor colour.
static void Console_DrawCursorCell(char glyph) {
    bool enabled = Cpu_InterruptsEnabled();
    Cpu_DisableInterrupts();
    uint32_t saved = fgColor;
    fgColor = CONSOLE_CURSOR_COLOR;
    Console_PutChar(Console_LastX, Console_LastY, glyph);
    fgColor = saved;
    if (enabled) Cpu_EnableInterrupts();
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
