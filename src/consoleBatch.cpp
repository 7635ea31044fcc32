// Deferred scrolling for the framebuffer console: a batch scrolls on paper and moves the
// framebuffer once, when it settles.
#include "consoleBatch.h"
#include "console.h"
#include "serial.h"
#include "utils.h"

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
    bool touched;      // output since the last tick
    uint64_t ticks;    // ticks seen while open
    uint64_t owed;     // scrolls not yet made on the framebuffer
    uint64_t columns;  // the grid as the batch found it
    uint64_t rows;
    uint64_t keptRows;  // rows of cells the ring holds, at most `rows`
    uint32_t pairCount;
    uint32_t lastPair;    // the pair found last, tried first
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
    if (Batch.lastPair != 0 && last.fg == fg && last.bg == bg) return Batch.lastPair;
    uint32_t i = 1;
    while (i <= Batch.pairCount && (BatchPairs[i].fg != fg || BatchPairs[i].bg != bg)) i++;
    if (i > Batch.pairCount) {
        if (Batch.pairCount == BATCH_PAIRS) return 0;
        BatchPairs[i] = {fg, bg};
        Batch.pairCount = i;
    }
    Batch.lastPair = i;
    return i;
}

// Makes the framebuffer show what the batch has deferred; the batch stays as it is otherwise.
static void SettleBatch() {
    const uint64_t owed = Batch.owed;
    if (owed == 0) return;
    Batch.owed = 0;
    if (FrameBuffer == nullptr) return;
    Console_MoveScreenUp(owed);
    // Rows numbered from max(rows, owed) on are on screen, at row number - owed.
    for (uint64_t number = owed > Batch.rows ? owed : Batch.rows; number < Batch.rows + owed; number++) {
        const uint16_t* cells = KeptRow(number);
        for (uint64_t x = 0; x < Batch.columns; x++) {
            const uint32_t pair = cells[x] >> 8;
            if (pair != 0)
                Console_DrawCell(x, number - owed, static_cast<uint8_t>(cells[x]), BatchPairs[pair].fg,
                                 BatchPairs[pair].bg);
        }
    }
    Batch.pairCount = 0;
    Batch.lastPair = 0;
}

// A scroll in a batch: one more row owed, and an untouched kept row for the one scrolling in.
static void OweScroll() {
    // With fewer kept rows than screen rows, the ring is full once keptRows rows are owed.
    if (Batch.keptRows < Batch.rows && Batch.owed == Batch.keptRows) SettleBatch();
    Batch.touched = true;
    Batch.owed++;
    memset(KeptRow(Batch.rows - 1 + Batch.owed), 0, Batch.columns * sizeof(BatchCells[0]));
}

// Keeps glyph c in the current colours at column x of kept row `number`; false if the pair
// table is full.
static bool KeepCell(uint64_t x, uint64_t number, uint8_t c) {
    const uint32_t pair = PairIndex(fgColor, bgColor);
    if (pair == 0) return false;
    if (number != Batch.lastNumber) {
        Batch.lastNumber = number;
        Batch.lastRow = KeptRow(number);
    }
    Batch.lastRow[x] = static_cast<uint16_t>(c | (pair << 8));
    return true;
}

void Console_BeginBatch() {
    if (Batch.open || FrameBuffer == nullptr) return;
    const uint64_t columns = FrameBuffer->width / CONSOLE_CELL;
    const uint64_t rows = FrameBuffer->height / CONSOLE_CELL;
    // The terminal layer wraps and scrolls by ConsoleWidth and ConsoleHeight: a batch keeps
    // rows only for the grid they describe.
    if (columns == 0 || rows == 0 || columns > BATCH_CELLS || columns != ConsoleWidth || rows != ConsoleHeight) return;
    const uint64_t fit = BATCH_CELLS / columns;
    Batch = {true, true, 0, 0, columns, rows, fit < rows ? fit : rows, 0, 0, UINT64_MAX, nullptr};
}

void Console_EndBatch() {
    if (!Batch.open) return;
    SettleBatch();
    Batch.open = false;
}

// Output that keeps coming keeps the batch open for up to CONSOLE_SETTLE_TICKS ticks: one
// move of the framebuffer per frame of a 60 Hz display, however many calls wrote lines.
constexpr uint64_t CONSOLE_SETTLE_TICKS = 16;

void Console_Tick() {
    Serial_Drain();
    if (!Batch.open) return;
    if (Batch.touched && ++Batch.ticks < CONSOLE_SETTLE_TICKS) {
        Batch.touched = false;
        return;
    }
    Console_EndBatch();
}

bool Batch_PutCell(uint64_t x, uint64_t y, uint8_t glyph) {
    if (!Batch.open) return false;
    Batch.touched = true;
    const uint64_t number = y + Batch.owed;
    if (!IsKept(number)) {
        Console_DrawCell(x, number, glyph, fgColor, bgColor);
        return true;
    }
    if (KeepCell(x, number, glyph)) return true;
    SettleBatch();  // now row y is on the framebuffer
    return false;
}

bool Batch_OweScroll() {
    if (!Batch.open) return false;
    OweScroll();
    return true;
}

void Batch_Settle() {
    SettleBatch();
}
