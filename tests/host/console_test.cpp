// The console and its escape interpreter, drawn on an in-memory framebuffer.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "console.h"
#include "fakes/fake_cpu.h"
#include "fakes/fake_serial.h"
#include "fakes/test_screen.h"
#include "font.h"
#include "proc/sched.h"
#include "serial.h"

namespace {

constexpr uint32_t BG = CONSOLE_DEFAULT_BG;
constexpr uint32_t WHITE = 0xFFFFFF;
constexpr uint32_t RED = 0xFF0000;

// The kernel's text doors, so that shared behaviour is checked through each: a string, a
// byte at a time, and a put's slice at once (which must do just what the bytes one by one do).
enum class Door { PUT_STR, PUT_CHAR, PUT_CHARS };

void Print(Door door, const std::string& text) {
    if (door == Door::PUT_STR) {
        Console_PutStr(text.c_str());
    } else if (door == Door::PUT_CHARS) {
        PutChars(text.data(), text.size());
    } else {
        for (char c : text) PutChar(c);
    }
}

// A string in a heap block of exactly its size, so that reading past the NUL trips
// the address sanitizer.
std::unique_ptr<char[]> Exact(const std::string& s) {
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    for (size_t i = 0; i <= s.size(); i++) p[i] = s.c_str()[i];
    return p;
}

// An 80 x 25 cell screen with 16 bytes of padding after each pixel row.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestScreen_ResetConsole();
        FakeSerial_Line.clear();
        Serial_OK = true;
        Console_Init();
    }
    void TearDown() override {
        TestScreen_ResetConsole();
    }

    void ExpectCursor(uint64_t x, uint64_t y) {
        EXPECT_EQ(Console_LastX, x);
        EXPECT_EQ(Console_LastY, y);
    }

    TestScreen screen{640, 200, 16};
};

class ConsoleDoorTest : public ConsoleTest, public ::testing::WithParamInterface<Door> {};
INSTANTIATE_TEST_SUITE_P(EveryDoor, ConsoleDoorTest, ::testing::Values(Door::PUT_STR, Door::PUT_CHAR, Door::PUT_CHARS));

TEST(Font, BlankGlyphsIBeamCursorAndNoMissingGlyph) {
    const uint8_t blank[8] = {};
    const uint8_t ibeam[8] = {0x66, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x66};
    EXPECT_EQ(memcmp(Font_KFont[0], blank, 8), 0);
    EXPECT_EQ(memcmp(Font_KFont[32], blank, 8), 0);
    EXPECT_EQ(memcmp(Font_KFont[255], ibeam, 8), 0);
    // Every other code shows something (a glyph the font lacked would print as a gap),
    // and printable ASCII never repeats a glyph (a mapping slip would).
    for (int g = 1; g < 255; g++) {
        if (g != 32) {
            EXPECT_NE(memcmp(Font_KFont[g], blank, 8), 0) << "glyph " << g;
        }
    }
    for (int a = 33; a < 127; a++)
        for (int b = a + 1; b < 127; b++) EXPECT_NE(memcmp(Font_KFont[a], Font_KFont[b], 8), 0) << a << " " << b;
}

TEST(ConsoleInit, TakesFirstFramebufferAndClearsVisiblePixelsOnly) {
    TestScreen_ResetConsole();
    TestScreen screen(1030, 771, 24);
    Console_Init();
    EXPECT_EQ(FrameBuffer, &screen.record);
    EXPECT_EQ(ConsoleWidth, 128u);
    EXPECT_EQ(ConsoleHeight, 96u);
    for (uint64_t y = 0; y < 771; y++)
        for (uint64_t x = 0; x < 1030; x++) ASSERT_EQ(screen.Pixel(x, y), BG) << x << "," << y;
    EXPECT_TRUE(screen.PaddingIntact());
    EXPECT_EQ(Console_LastX, 0u);
    EXPECT_EQ(Console_LastY, 0u);
    EXPECT_EQ(fgColor, WHITE);
    EXPECT_EQ(bgColor, BG);
    TestScreen_ResetConsole();
}

TEST(ConsoleDrawing, DoesNothingWithoutFramebuffer) {
    TestScreen_ResetConsole();
    Console_PlotPixel(0, 0, RED);
    Console_PutChar(0, 0, 'A');
    Console_Scroll();
    Console_PutStr("text\n");
}

TEST_F(ConsoleTest, PlotPixelStoresColourAndIgnoresOutsidePoints) {
    Console_PlotPixel(639, 199, 0x123456);
    EXPECT_EQ(screen.Pixel(639, 199), 0x123456u);
    std::vector<uint8_t> before = screen.memory;
    Console_PlotPixel(640, 0, RED);
    Console_PlotPixel(0, 200, RED);
    Console_PlotPixel(UINT64_MAX, UINT64_MAX, RED);
    EXPECT_EQ(screen.memory, before);
}

TEST_F(ConsoleTest, PutCharReplacesWholeCellWithGlyph) {
    fgColor = RED;
    Console_PutChar(3, 2, '#');  // glyph with many set pixels first
    fgColor = 0x00FF00;
    bgColor = 0x000010;
    Console_PutChar(3, 2, 'i');
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++) {
            bool set = (Font_KFont['i'][r] >> (7 - k)) & 1;
            ASSERT_EQ(screen.Pixel(24 + k, 16 + r), set ? 0x00FF00u : 0x000010u) << r << "," << k;
        }
    EXPECT_EQ(screen.Pixel(23, 16), BG);  // neighbours untouched
    EXPECT_EQ(screen.Pixel(32, 16), BG);
}

TEST_F(ConsoleTest, PutCharTakesCodeAsUnsignedByteAndIgnoresCellsOffGrid) {
    Console_PutChar(0, 0, static_cast<char>(0xFF));  // the I-beam
    EXPECT_EQ(screen.Cell(0, 0).ch, static_cast<char>(0xFF));
    std::vector<uint8_t> before = screen.memory;
    Console_PutChar(80, 0, 'A');
    Console_PutChar(0, 25, 'A');
    EXPECT_EQ(screen.memory, before);
}

TEST_F(ConsoleTest, ScrollMovesRowsUpAndFillsBottomWithDefaultBackground) {
    for (uint64_t y = 0; y < 200; y++)
        for (uint64_t x = 0; x < 640; x++) screen.SetPixel(x, y, static_cast<uint32_t>(y * 1000 + x));
    bgColor = RED;  // the freed row ignores the current background
    Console_LastX = 7;
    Console_Scroll();
    for (uint64_t y = 0; y < 192; y++)
        for (uint64_t x = 0; x < 640; x += 13) ASSERT_EQ(screen.Pixel(x, y), (y + 8) * 1000 + x) << x << "," << y;
    for (uint64_t y = 192; y < 200; y++)
        for (uint64_t x = 0; x < 640; x++) ASSERT_EQ(screen.Pixel(x, y), BG) << x << "," << y;
    ExpectCursor(0, 24);
}

TEST(ConsoleScroll, MovesLeftoverPixelRowsWhenHeightIsNoMultipleOfEight) {
    TestScreen_ResetConsole();
    TestScreen screen(64, 21);  // 2 cell rows and 5 spare pixel rows
    Console_Init();
    screen.SetPixel(1, 18, 0x777777);
    Console_Scroll();
    EXPECT_EQ(screen.Pixel(1, 10), 0x777777u);
    EXPECT_EQ(screen.Pixel(1, 18), BG);
    EXPECT_EQ(Console_LastY, 1u);
    TestScreen_ResetConsole();
}

TEST_P(ConsoleDoorTest, WrapsAfterLastColumn) {
    Print(GetParam(), std::string(81, 'a'));
    EXPECT_EQ(screen.Row(0), std::string(80, 'a'));
    EXPECT_EQ(screen.Row(1), "a");
    ExpectCursor(1, 1);
}

TEST_P(ConsoleDoorTest, FullLineThenSeparateNewlineMovesDownOneRow) {
    Print(GetParam(), std::string(80, 'x'));
    ExpectCursor(80, 0);
    Print(GetParam(), "\n");
    Print(GetParam(), "next");
    EXPECT_EQ(screen.Row(1), "next");
    EXPECT_EQ(screen.Row(2), "");
}

TEST_F(ConsoleTest, PutStrScrollsAtOnceForNewlineOnLastRow) {
    Console_PutStr("top\n");
    Console_LastY = 24;
    Console_PutStr("bottom\n");
    EXPECT_EQ(screen.Row(23), "bottom");
    EXPECT_EQ(screen.Row(24), "");
    ExpectCursor(0, 24);
}

TEST_F(ConsoleTest, PutCharScrollsOnlyAtNextPrintableByte) {
    Console_LastY = 24;
    Print(Door::PUT_CHAR, "bottom\n");
    EXPECT_EQ(screen.Row(24), "bottom");
    ExpectCursor(0, 25);
    PutChar('z');
    EXPECT_EQ(screen.Row(23), "bottom");
    EXPECT_EQ(screen.Row(24), "z");
    ExpectCursor(1, 24);
}

TEST_P(ConsoleDoorTest, ColourEscapes) {
    struct Case {
        const char* escape;
        uint32_t fg, bg;
    };
    const Case cases[] = {
        {"\033[0;31m", RED, BG},
        {"\033[31m", WHITE, BG},  // the code is the second parameter: this resets
        {"\033[0;37m\033[0;41m", WHITE, RED},
        {"\033[0;44m\033[0;37m", WHITE, 0x0000FF},
        {"\033[0;92m", 0x55FF55, BG},
        {"\033[0;104m", WHITE, 0x5555FF},
        {"\033[0;30m\033[0;38m", 0x000000, BG},  // 38: no change
        {"\033[0;31m\033[m", WHITE, BG},
        {"\033[0;287m", RED, BG},  // low 8 bits: 287 is 31
    };
    for (const Case& c : cases) {
        Print(GetParam(), std::string("\033[0m") + c.escape + "X");
        TestScreen_Cell cell = screen.Cell(Console_LastX - 1, Console_LastY);
        EXPECT_EQ(cell.ch, 'X') << c.escape + 1;
        EXPECT_EQ(cell.fg, c.fg) << c.escape + 1;
        EXPECT_EQ(cell.bg, c.bg) << c.escape + 1;
    }
    Print(GetParam(), "\033[0m");
    EXPECT_EQ(fgColor, WHITE);
    EXPECT_EQ(bgColor, BG);
}

TEST_P(ConsoleDoorTest, CursorEscapes) {
    struct Case {
        uint64_t x0, y0;
        const char* escape;
        uint64_t x, y;
    };
    const Case cases[] = {
        {9, 9, "\033[5;2H", 5, 2},
        {9, 9, "\033[7;3f", 7, 3},
        {9, 9, "\033[H", 0, 0},
        {1, 0, "\033[3C", 0, 0},  // C moves left, stopping at 0
        {1, 0, "\033[3D", 4, 0},  // D moves right
        {70, 0, "\033[99D", 80, 0},
        {0, 5, "\033[2A", 0, 3},
        {0, 1, "\033[2A", 0, 0},
        // One row below the grid; the end of the string then scrolls it back.
        {0, 5, "\033[100B", 0, 24},
        {0, 5, "\033[18446744073709551615B", 0, 24},  // no wrap-around
        {4, 5, "\033[A", 4, 5},                       // a missing count is 0
    };
    for (const Case& c : cases) {
        Console_LastX = c.x0;
        Console_LastY = c.y0;
        ansiBufPos = 0;
        // The long count does not fit the collection buffer; PutStr only.
        if (GetParam() != Door::PUT_STR && std::string(c.escape).size() > 9) continue;
        Print(GetParam(), c.escape);
        EXPECT_EQ(Console_LastX, c.x) << c.escape + 1;
        EXPECT_EQ(Console_LastY, c.y) << c.escape + 1;
    }
}

TEST_F(ConsoleTest, PutStrDropsUnsupportedSequences) {
    Console_PutStr("ab\033[2Jcd\033[?25lef\033(Bgh\033[1;2;3Kij");
    EXPECT_EQ(screen.Row(0), "abcd25lefghij");  // ESC ( B: three bytes dropped
}

TEST_F(ConsoleTest, PutStrEndsStringInsideSequenceWithoutReadingPastNul) {
    for (const char* text : {"ab\033", "ab\033(", "ab\033[", "ab\033[12;3", "ab\033[12;"}) {
        std::unique_ptr<char[]> s = Exact(text);
        Console_LastX = 0;
        Console_PutStr(s.get());
        EXPECT_EQ(screen.Row(0), "ab") << text + 3;
        EXPECT_EQ(fgColor, WHITE);
    }
}

TEST_F(ConsoleTest, PutStrIgnoresParametersPastTheTenth) {
    Console_PutStr("\033[1;2;3;4;5;6;7;8;9;10;11;12;13H");
    ExpectCursor(1, 2);
    // However many there are, later parameters never land on the first ones again.
    for (size_t semicolons : {255, 256, 300}) {
        Console_PutStr(("\033[3;4" + std::string(semicolons, ';') + "9H").c_str());
        ExpectCursor(3, 4);
    }
}

TEST_F(ConsoleTest, PutStrClearsCursorCellAtEndAndWrapsAPositionedCursor) {
    Console_PutChar(4, 0, static_cast<char>(0xFF));
    Console_LastX = 4;
    Console_PutStr("");
    EXPECT_EQ(screen.Cell(4, 0).ch, ' ');
    Console_PutStr("\033[85;3H");
    ExpectCursor(0, 4);
}

TEST_F(ConsoleTest, PutCharPassesColourSequenceOnAndEchoesEveryByte) {
    Print(Door::PUT_CHAR, "\033[0;32mok");
    EXPECT_EQ(screen.Row(0), "ok");
    EXPECT_EQ(screen.Cell(0, 0).fg, 0x00FF00u);
    EXPECT_EQ(screen.Cell(1, 0).fg, 0x00FF00u);
    EXPECT_EQ(FakeSerial_Line, "\033[0;32mok");
}

TEST_F(ConsoleTest, PutCharKeepsCollectingUnsupportedSequenceUntilFinalOrEsc) {
    Print(Door::PUT_CHAR, "\033[2Jab\033[0mc");
    EXPECT_EQ(screen.Row(0), "c");
    EXPECT_EQ(FakeSerial_Line, "\033[2Jab\033[0mc");
}

TEST_F(ConsoleTest, PutCharPrintsTextCollectedAfterUnsupportedPart) {
    Print(Door::PUT_CHAR, "\033[2Jxym");  // m ends it here; PutStr then ends at J
    EXPECT_EQ(screen.Row(0), "xym");
}

TEST_F(ConsoleTest, PutCharCollectionBufferHoldsNineBytesAndDiscardsLonger) {
    Print(Door::PUT_CHAR, "\033[00;031mA");  // nine bytes: fits
    EXPECT_EQ(screen.Cell(0, 0).fg, RED);
    Print(Door::PUT_CHAR, "\033[0m\033[000;031mB");  // ten bytes: discarded
    EXPECT_EQ(fgColor, WHITE);
    EXPECT_EQ(ansiBufPos, 0u);
    EXPECT_EQ(screen.Row(0), "AmB");  // the byte that overflows goes too; later ones print
    Print(Door::PUT_CHAR, "\033[" + std::string(200, '7') + "m");
    EXPECT_LT(ansiBufPos, CONSOLE_ANSI_BUF_SIZE);
}

TEST_F(ConsoleTest, PutCharNewEscDiscardsSequenceBeingCollected) {
    Print(Door::PUT_CHAR, "\033[0;3\033[0;31mR");
    EXPECT_EQ(screen.Cell(0, 0).fg, RED);
}

TEST_F(ConsoleTest, PutCharWrapsCursorPlacedPastLastColumn) {
    Print(Door::PUT_CHAR, "\033[200;3H");
    PutChar('\n');  // wraps to the next row first, then moves down
    ExpectCursor(0, 5);
    Print(Door::PUT_CHAR, "\033[200;3Hq");
    EXPECT_EQ(screen.Row(4), "q");
}

TEST_F(ConsoleTest, PutStrBackspaceErasesWithinRow) {
    Console_PutStr("ab\b");
    EXPECT_EQ(screen.Row(0), "a");
    ExpectCursor(1, 0);
    Console_PutStr("\nx\b\b");
    EXPECT_EQ(screen.Row(1), "");
    ExpectCursor(0, 1);
}

TEST_F(ConsoleTest, PutCharBackspaceMovesBackWithoutErasingAndMayGoUp) {
    Print(Door::PUT_CHAR, "ab\b");
    EXPECT_EQ(screen.Row(0), "ab");
    ExpectCursor(1, 0);
    PutChar('c');
    EXPECT_EQ(screen.Row(0), "ac");
    Print(Door::PUT_CHAR, "\nq\b");
    EXPECT_EQ(screen.Row(1), "q");
    PutChar('\b');  // clears the cell it stands on, then goes up a row
    ExpectCursor(0, 0);
    EXPECT_EQ(screen.Row(1), "");
    Console_PutChar(0, 0, static_cast<char>(0xFF));
    PutChar('\b');  // at the origin: clears the cell, stays
    ExpectCursor(0, 0);
    EXPECT_EQ(screen.Cell(0, 0).ch, ' ');
}

TEST_F(ConsoleTest, NewlineClearsCursorCellOnlyThroughPutChar) {
    Console_PutChar(0, 0, static_cast<char>(0xFF));
    Console_PutStr("\n");
    EXPECT_EQ(screen.Cell(0, 0).ch, static_cast<char>(0xFF));
    Console_PutChar(0, 1, static_cast<char>(0xFF));
    PutChar('\n');
    EXPECT_EQ(screen.Cell(0, 1).ch, ' ');
}

TEST_F(ConsoleTest, ControlBytesOtherThanNewlineAndBackspaceDrawGlyphs) {
    Console_PutStr("\r\t\x01");
    EXPECT_EQ(screen.Row(0), "\r\t\x01");
}

TEST_F(ConsoleTest, PutStrNeverTouchesSerialLine) {
    Console_PutStr("hello\033[0;31m\n");
    EXPECT_EQ(FakeSerial_Line, "");
}

// ---- Jump scrolling ------------------------------------------------------------------------
//
// Every case runs twice on the same starting screen: once as written, once with the batch
// calls left out. Both must end with the same bytes in the framebuffer (padding included),
// the same cursor, colours and escape state.

struct Step {
    enum Kind { PUT, LOG, BEGIN, END, FG, PLOT, SCROLL, CURSOR, LINES, LAST_ROW, TICK, CLEAR } kind;
    std::string text;
    uint64_t value = 0;  // FG: the colour; PLOT: x; LINES: screenfuls
    int64_t extra = 0;   // PLOT: y; LINES: lines beyond the screenfuls (at least none in all)
};

Step Put(const std::string& text) {
    return {Step::PUT, text};
}
Step Log(const std::string& text) {
    return {Step::LOG, text};
}
Step Begin() {
    return {Step::BEGIN, ""};
}
Step End() {
    return {Step::END, ""};
}
Step Fg(uint32_t c) {
    return {Step::FG, "", c};
}
Step Plot(uint64_t x, int64_t y) {
    return {Step::PLOT, "", x, y};
}
Step Scroll() {
    return {Step::SCROLL, ""};
}
Step Cursor() {
    return {Step::CURSOR, ""};
}
// The cursor to the start of the last row, without scrolling or drawing.
Step LastRow() {
    return {Step::LAST_ROW, ""};
}
// A timer tick (it ends a batch once output has paused for a tick); run in both runs.
Step Tick() {
    return {Step::TICK, ""};
}
// Start-up's clear of the whole screen.
Step Clear() {
    return {Step::CLEAR, ""};
}
// Numbered lines, each in a colour of its own: screenfuls * the grid's rows + extra of them.
Step Lines(uint64_t screenfuls, int64_t extra) {
    return {Step::LINES, "", screenfuls, extra};
}

uint64_t LineCount(const Step& step) {
    int64_t count = static_cast<int64_t>(step.value * ConsoleHeight) + step.extra;
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

std::string NumberedLines(uint64_t count) {
    std::string text;
    for (uint64_t i = 0; i < count; i++)
        text += "\033[0;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\n";
    return text;
}

// The cursor thread until its first sleep.
void RunCursorOnce() {
    Thread self{};
    self.state = RUNNING;
    currThread = &self;
    FakeCpu_HaltsBeforeThrow = 0;
    EXPECT_THROW(Console_Cursor(), FakeCpu_Halted);
    FakeCpu_Reset();
    currThread = nullptr;
}

void Run(const Step& step, bool batched) {
    switch (step.kind) {
    case Step::PUT: Print(Door::PUT_CHAR, step.text); break;
    case Step::LOG: Console_PutStr(step.text.c_str()); break;
    case Step::BEGIN:
        if (batched) Console_BeginBatch();
        break;
    case Step::END:
        if (batched) Console_EndBatch();
        break;
    case Step::FG: fgColor = static_cast<uint32_t>(step.value); break;
    case Step::PLOT: Console_PlotPixel(step.value, static_cast<uint64_t>(step.extra), 0x123456); break;
    case Step::SCROLL: Console_Scroll(); break;
    case Step::CURSOR: RunCursorOnce(); break;
    case Step::LAST_ROW:
        Console_LastX = 0;
        Console_LastY = ConsoleHeight - 1;
        break;
    case Step::LINES: Print(Door::PUT_CHAR, NumberedLines(LineCount(step))); break;
    case Step::TICK: Console_Tick(); break;
    case Step::CLEAR: Console_Init(); break;
    }
}

struct Outcome {
    std::vector<uint8_t> pixels;
    uint64_t x, y;
    uint32_t fg, bg;
    std::string escape;  // what PutChar has collected of a sequence
    std::string serial;
};

struct Geometry {
    uint64_t width, height, pitchPad;
};

Outcome RunCase(const Geometry& g, const std::vector<Step>& steps, bool batched) {
    TestScreen_ResetConsole();
    FakeSerial_Line.clear();
    FakeCpu_Reset();
    TestScreen screen(g.width, g.height, g.pitchPad);
    Console_Init();
    // A different value in every pixel, so that any row moved by the wrong amount shows.
    for (uint64_t y = 0; y < g.height; y++)
        for (uint64_t x = 0; x < g.width; x++) screen.SetPixel(x, y, static_cast<uint32_t>((y << 12) ^ x));
    for (const Step& step : steps) Run(step, batched);
    Outcome o{screen.memory,  Console_LastX, Console_LastY, fgColor, bgColor, std::string(ansiBuf, ansiBufPos),
              FakeSerial_Line};
    TestScreen_ResetConsole();
    return o;
}

struct BatchCase {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Step> ManyColourPairs() {
    std::vector<Step> steps = {Begin(), Put("\033[0;99H")};
    for (uint32_t i = 0; i < 300; i++) {
        steps.push_back(Fg(0x010203 * i));
        steps.push_back(Put("p" + std::to_string(i) + (i % 3 == 0 ? "\n" : "")));
    }
    steps.push_back(End());
    return steps;
}

const std::string Mixed = "\033[0;41mred ground\033[0m plain\n" + std::string(200, 'w') +
                          "\n"                                  // wraps twice
                          "ab\b\bcd\033[2Jxy\033[0;32mgreen\n"  // collected until m
                          "up\033[3Athere\033[99Bdown\033[5;2Hplaced\033[200;3Hpast\n"
                          "\t\r\x01 tabs\033[4D\033[9Cleft\033[?25lq\033[0;104mbright\n";

const BatchCase BatchCases[] = {
    {"less than a screenful", {Begin(), Lines(0, 3), End()}},
    // The first scroll since start-up brings the spare pixel rows below the grid up.
    {"from the last row, exactly a screenful", {LastRow(), Begin(), Put("\n"), Lines(1, 0), End()}},
    {"from the last row, each count of lines around a screenful",
     {Put("\033[0;99H"), Begin(), Lines(0, 1), End(), Begin(), Lines(1, -5), End(), Begin(), Lines(1, -4), End(),
      Begin(), Lines(1, -1), End(), Begin(), Lines(1, 1), End(), Begin(), Lines(2, 0), End()}},
    {"several screenfuls", {Begin(), Lines(3, 7), End()}},
    {"escapes, wraps, moves and backspaces", {Begin(), Put(Mixed), Lines(1, 2), Put(Mixed), End()}},
    {"a sequence split between two batches",
     {Begin(), Lines(1, 5), Put("\033[0;3"), End(), Begin(), Put("1mred\n"), Lines(1, 5), Put("\033[2J"), End()}},
    {"a log line in the middle", {Begin(), Lines(1, 4), Log("\033[0;31m[Error]\033[0m: boom\n"), Lines(1, 4), End()}},
    {"nested batches", {Begin(), Begin(), Lines(1, 3), End(), Lines(0, 4), End(), End()}},
    {"a missing end, then the next batch", {Begin(), Lines(1, 6), Begin(), Lines(0, 2), End()}},
    // The panic path: a log line and banners, the details through PutChar, then a halt.
    {"a missing end, then a log line and more text", {Begin(), Lines(2, 1), Log("after"), Lines(0, 3)}},
    {"a missing end, then the cursor thread", {Begin(), Lines(1, 9), Put("\033[0;32m"), Cursor()}},
    {"pixels plotted by a module", {Begin(), Lines(1, 2), Plot(3, 5), Lines(0, 3), Plot(1, 1), End()}},
    {"scrolls asked for directly", {Begin(), Put("top"), Scroll(), Scroll(), Put("\033[0;4Hmid"), Scroll(), End()}},
    {"more colour pairs than a batch keeps", ManyColourPairs()},
};

// As put leaves it: each call opens a batch (or joins the open one) and none ends it; the
// tick does, once output pauses for a tick or has gone on for CONSOLE_SETTLE_TICKS ticks.
std::vector<Step> CallPerLine(int lines, int linesPerTick, const std::string& between = "") {
    std::vector<Step> steps;
    for (int i = 0; i < lines; i++) {
        steps.push_back(Begin());
        steps.push_back(Put("\033[0;3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\n" + between));
        if (linesPerTick != 0 && i % linesPerTick == linesPerTick - 1) steps.push_back(Tick());
    }
    steps.push_back(Tick());
    steps.push_back(Tick());
    return steps;
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

const BatchCase DeferredCases[] = {
    {"a put per line, settled by the first quiet tick", CallPerLine(40, 0)},
    {"a put per line over more ticks than a batch stays open", CallPerLine(90, 3)},
    {"a put per line, each one tick apart", CallPerLine(12, 1)},
    {"puts of each count of lines around a screenful",
     {LastRow(), Begin(), Lines(0, 1), Begin(), Lines(1, -1), Tick(), Begin(), Lines(1, 0), Begin(), Lines(1, 1),
      Tick(), Begin(), Lines(2, 0), Tick(), Tick()}},
    {"escapes, wraps, moves and backspaces across calls and ticks",
     {Begin(), Put(Mixed), Tick(), Begin(), Lines(1, 2), Begin(), Put("\033[3;4Hplaced\033[2B\n"), Tick(), Begin(),
      Put(Mixed), Begin(), Put("erased\b\b\b\b\b\b\n"), Tick(), Tick()}},
    {"a put that ends inside a sequence, the next one finishes it",
     {Begin(), Lines(1, 1), Put("\033[0;3"), Tick(), Begin(), Put("2mgreen\n"), Lines(0, 3), Tick(), Tick()}},
    {"a clear of the screen between deferred calls",
     Join({CallPerLine(30, 4), {Begin(), Lines(1, 3), Clear()}, CallPerLine(10, 0)})},
    {"a log line between deferred calls",
     Join({CallPerLine(30, 0), {Log("\033[0;33m[Warning]\033[0m: hm\n")}, CallPerLine(20, 2)})},
    {"the cursor thread between deferred calls", Join({CallPerLine(30, 0), {Cursor()}, CallPerLine(20, 5)})},
    {"pixels plotted between deferred calls", Join({CallPerLine(30, 0), {Plot(3, 5)}, CallPerLine(5, 0)})},
    {"a tick in the middle of a long write",
     {Begin(), Lines(1, 3), Tick(), Lines(1, 3), Tick(), Lines(0, 9), Tick(), Tick()}},
};

class ConsoleBatchTest : public ::testing::TestWithParam<Geometry> {};

INSTANTIATE_TEST_SUITE_P(Screens, ConsoleBatchTest,
                         ::testing::Values(Geometry{640, 200, 16},  // 80 x 25, padded rows
                                           Geometry{64, 21, 0},     // 8 x 2 and 5 spare pixel rows
                                           // 1025 x 36: the kept rows (31) are fewer than the grid's
                                           Geometry{8200, 292, 4}));

// Each case, batched and plain, on the same starting screen: the same end in every respect.
template <size_t N>
void ExpectSameAsLineByLine(const Geometry& g, const BatchCase (&cases)[N]) {
    for (const BatchCase& c : cases) {
        Outcome plain = RunCase(g, c.steps, false);
        Outcome batched = RunCase(g, c.steps, true);
        EXPECT_TRUE(plain.pixels == batched.pixels) << c.name;
        EXPECT_EQ(batched.x, plain.x) << c.name;
        EXPECT_EQ(batched.y, plain.y) << c.name;
        EXPECT_EQ(batched.fg, plain.fg) << c.name;
        EXPECT_EQ(batched.bg, plain.bg) << c.name;
        EXPECT_EQ(batched.escape, plain.escape) << c.name;
        EXPECT_EQ(batched.serial, plain.serial) << c.name;
    }
}

TEST_P(ConsoleBatchTest, EndsWithTheScreenOfLineByLineScrolling) {
    ExpectSameAsLineByLine(GetParam(), BatchCases);
}

// Output left in a batch by calls that return is on the screen, exactly as drawn line by
// line, at the first tick after output pauses, and while it goes on, within
// CONSOLE_SETTLE_TICKS ticks; the framebuffer moves once for all of it.
TEST_P(ConsoleBatchTest, DeferredAcrossCallsEndsWithTheScreenOfLineByLineScrolling) {
    ExpectSameAsLineByLine(GetParam(), DeferredCases);
}

TEST_F(ConsoleTest, TickSettlesABatchOnceOutputPausesOrAfterTheLimit) {
    Console_PutStr("first row\n");
    auto callWithLine = [](int i) {
        Console_BeginBatch();
        Print(Door::PUT_CHAR, "line " + std::to_string(i) + "\n");
    };
    for (int i = 0; i < 40; i++) callWithLine(i);
    Console_Tick();  // output came since the last tick: still deferred
    EXPECT_EQ(screen.Row(0), "first row");
    Console_Tick();  // a tick without output
    EXPECT_EQ(screen.Row(0), "line 15");
    EXPECT_EQ(screen.Row(24), "line 39");
    // Output that never pauses is on the screen after CONSOLE_SETTLE_TICKS ticks.
    int line = 40, ticks = 0;
    while (screen.Row(24) == "line 39" && ticks < 100) {
        callWithLine(line++);
        Console_Tick();
        ticks++;
    }
    EXPECT_EQ(ticks, 16);
    EXPECT_EQ(screen.Row(24), "line " + std::to_string(line - 1));
}

TEST_F(ConsoleTest, BatchMovesTheFramebufferOnlyWhenItEnds) {
    Console_PutStr("first row\n");
    Console_BeginBatch();
    Print(Door::PUT_CHAR, NumberedLines(60));
    EXPECT_EQ(screen.Row(0), "first row");  // 36 scrolls owed, none made yet
    Console_EndBatch();
    EXPECT_EQ(screen.Row(0), "line 35");
    EXPECT_EQ(screen.Row(23), "line 58");
    EXPECT_EQ(screen.Row(24), "line 59");
    ExpectCursor(0, 25);
    Console_EndBatch();  // a second end changes nothing
    EXPECT_EQ(screen.Row(0), "line 35");
}

}  // namespace
