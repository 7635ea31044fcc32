// Prints how long the console takes to clear a 1024x768 screen, to scroll it by one text
// row, and to fill it with text, next to a byte-at-a-time copy of the same scroll; then
// terminal lines per second for a 200-line write, byte by byte through PutChar as the
// "Terminal" resource receives it, with and without a batch, against a bare full-screen
// copy per line (what scrolling every line costs at the least).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "console.h"
#include "fakes/test_screen.h"
#include "serial.h"
#include "utils.h"

namespace {

template <typename F>
double MicrosecondsPer(int rounds, F body) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) body();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / rounds;
}

// The median of five runs, so that one disturbed run does not move the figure.
template <typename F>
double MedianMicroseconds(int rounds, F body) {
    double runs[5];
    for (double& r : runs) r = MicrosecondsPer(rounds, body);
    std::sort(runs, runs + 5);
    return runs[2];
}

void ByteScroll(uint8_t* fb, uint64_t pitch, uint64_t height) {
    volatile uint8_t* dst = fb;
    const volatile uint8_t* src = fb + 8 * pitch;
    for (uint64_t i = 0; i < (height - 8) * pitch; i++) dst[i] = src[i];
}

constexpr int PUT_LINES = 200;

// 200 lines of 72 characters with a colour escape in each, as a program's report might be.
std::string ManyLines() {
    std::string text;
    char line[96];
    for (int i = 0; i < PUT_LINES; i++) {
        snprintf(line, sizeof line, "\033[0;32m%03d\033[0m: %066d\n", i, i);
        text += line;
    }
    return text;
}

// The screen full and the cursor on its last row, so that every line scrolls.
void FillScreen() {
    Console_Init();
    Console_LastY = ConsoleHeight - 1;
}

void PutLines(const std::string& text) {
    for (char c : text) PutChar(c);
}

void PutLinesBatched(const std::string& text) {
    Console_BeginBatch();
    PutLines(text);
    Console_EndBatch();
}

// Only the copy that one scroll makes, once per line: the kernel's own memmove.
void BareCopies(TestScreen& screen) {
    uint64_t pitch = screen.record.pitch;
    uint8_t* fb = screen.memory.data();
    for (int i = 0; i < PUT_LINES; i++) memmove(fb, fb + 8 * pitch, (screen.record.height - 8) * pitch);
}

double LinesPerSecond(double microseconds) {
    return PUT_LINES / (microseconds * 1e-6);
}

}  // namespace

int main() {
    TestScreen screen(1024, 768);
    TestScreen_ResetConsole();
    Serial_OK = false;  // the terminal alone
    double init = MicrosecondsPer(50, [] { Console_Init(); });
    double scroll = MicrosecondsPer(200, [] { Console_Scroll(); });
    double bytes = MicrosecondsPer(50, [&] { ByteScroll(screen.memory.data(), 4096, 768); });
    char line[129];
    memset(line, 'x', 128);
    line[128] = 0;
    double page = MicrosecondsPer(20, [&] {
        for (int row = 0; row < 96; row++) Console_PutStr(line);
    });
    printf("console on 1024x768x32 (host, -O2):\n");
    printf("  clear screen (Console_Init)   %8.1f us\n", init);
    printf("  scroll one text row           %8.1f us   (byte-at-a-time copy: %.1f us)\n", scroll, bytes);
    printf("  fill 96 rows of 128 glyphs    %8.1f us\n", page);

    const std::string text = ManyLines();
    double plain = MedianMicroseconds(3, [&] {
        FillScreen();
        PutLines(text);
    });
    double batched = MedianMicroseconds(3, [&] {
        FillScreen();
        PutLinesBatched(text);
    });
    double bare = MedianMicroseconds(3, [&] {
        FillScreen();
        BareCopies(screen);
    });
    double clear = MedianMicroseconds(3, [] { FillScreen(); });  // taken out of each figure
    plain = std::max(plain - clear, 1e-3);
    batched = std::max(batched - clear, 1e-3);
    bare = std::max(bare - clear, 1e-3);
    printf("terminal, a %d-line write through PutChar, every line scrolling (median of 5):\n", PUT_LINES);
    printf("  line by line                  %10.0f lines/s   %6.2fx a bare copy per line\n", LinesPerSecond(plain),
           bare / plain);
    printf("  in one batch                  %10.0f lines/s   %6.2fx a bare copy per line, %.2fx line by line\n",
           LinesPerSecond(batched), bare / batched, plain / batched);
    printf("  bare full-screen copy a line  %10.0f lines/s   (memmove of 760 pixel rows)\n", LinesPerSecond(bare));
    return 0;
}
