// The terminal layer above the framebuffer console: bytes and ANSI escapes become cursor
// moves, colours and glyphs; and the cursor thread's blinking I-beam.
#include "terminal.h"
#include "console.h"
#include "consoleBatch.h"
#include "cpu.h"
#include "proc/sched.h"
#include "serial.h"
#include "utils.h"

char ansiBuf[CONSOLE_ANSI_BUF_SIZE];
unsigned int ansiBufPos = 0;

constexpr char ESC = 0x1B;

// Colours of the escape codes 30-37/40-47 (0-7) and 90-97/100-107 (8-15).
static constexpr uint32_t AnsiColors[16] = {
    0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
    0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF,
};

// The cursor moves on a grid of W columns and H rows, and may stand one step outside it: on
// column W after a full line, or anywhere a positioning escape puts it. Three rules bring it
// back, each written once here.

static void NextRow() {
    Console_LastX = 0;
    Console_LastY++;
}

// A glyph needs a column inside the grid: from column W on, it goes to the next row.
static void WrapBeforeGlyph() {
    if (Console_LastX >= ConsoleWidth) NextRow();
}

// A cursor on column W has just filled a line and stays there, so that a following newline
// moves down one row only. Only a positioning escape puts it further right, and that wraps.
static void WrapPastColumnW() {
    if (Console_LastX > ConsoleWidth) NextRow();
}

// Below the last row, the screen scrolls up one row (the cursor goes to the last row's start).
static void ScrollIntoGrid() {
    if (Console_LastY >= ConsoleHeight) Console_Scroll();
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
    case 'C': return EscapeAction::LEFT;  // C moves left and D right here
    case 'D': return EscapeAction::RIGHT;
    default: return EscapeAction::NONE;
    }
}

static void RunEscape(char final, const uint64_t* values) {
    switch (EscapeActionOf(final)) {
    case EscapeAction::COLOUR: SelectColor(static_cast<uint8_t>(values[1])); break;
    case EscapeAction::PLACE:
        Console_LastX = values[0];
        Console_LastY = values[1];
        break;
    case EscapeAction::UP: Console_LastY = MoveBack(Console_LastY, values[0], ConsoleHeight); break;
    case EscapeAction::DOWN: Console_LastY = MoveOn(Console_LastY, values[0], ConsoleHeight); break;
    case EscapeAction::LEFT: Console_LastX = MoveBack(Console_LastX, values[0], ConsoleWidth); break;
    case EscapeAction::RIGHT: Console_LastX = MoveOn(Console_LastX, values[0], ConsoleWidth); break;
    case EscapeAction::NONE: break;  // unsupported sequences are dropped
    }
}

constexpr uint8_t ESCAPE_MAX_VALUES = 10;

// p points at an ESC; interprets the sequence and returns the position after it.
// Never reads past the string's NUL: an unfinished sequence simply ends the string.
static const char* InterpretEscape(const char* p) {
    p++;
    if (*p != '[') {
        // ESC, the byte after it and one more are dropped.
        for (int i = 0; i < 2 && *p != '\0'; i++) p++;
        return p;
    }
    p++;
    uint64_t values[ESCAPE_MAX_VALUES] = {};
    uint8_t valAt = 0;  // ESCAPE_MAX_VALUES once the parameters overflow: rest ignored
    for (; *p != '\0'; p++) {
        if (IsDigit(*p)) {
            if (valAt < ESCAPE_MAX_VALUES) values[valAt] = values[valAt] * 10 + static_cast<uint64_t>(*p - '0');
        } else if (*p == ';') {
            if (valAt < ESCAPE_MAX_VALUES) valAt++;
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
            if (Console_LastX > ConsoleWidth) Console_LastX = 0;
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

// The screen's part of one byte; interrupts are off.
static void DrawByte(char character) {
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
            if (Console_LastY != 0) Console_LastY--;
        } else {
            Console_LastX--;
        }
    } else {
        PrintAtCursor(character);
    }
}

void PutChars(const char* bytes, uint64_t count) {
    Cpu_InterruptsOff guard;  // a batch may be open, and the tick may settle it
    Serial_SendBytes(bytes, count);
    for (uint64_t i = 0; i < count; i++) DrawByte(bytes[i]);
}

void PutChar(char character) {
    PutChars(&character, 1);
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

// Sleeps and gives the processor to the next runnable thread at once; the thread goes on
// once it has woken and its turn has come. Halting until the tick instead would keep every
// other thread waiting for the rest of that tick: a pacer beside a busy thread would lose a
// turn at each blink. A thread that may not sleep (the last runnable one) halts for a tick.
static void Console_CursorPause(uint64_t ticks) {
    if (Sched_SleepThread(currThread, ticks) != 0) {
        Cpu_Halt();
        return;
    }
    Cpu_DisableInterrupts();
    Sched_Yield();  // returns with interrupts on
}

[[noreturn]] void Console_Cursor() {
    for (;;) {
        Console_DrawCursorCell(static_cast<char>(CONSOLE_CURSOR_GLYPH));
        Console_CursorPause(CONSOLE_BLINK_TICKS);
        Console_DrawCursorCell(' ');
        Console_CursorPause(CONSOLE_BLINK_TICKS);
    }
}
