// Prints how long the console takes to clear a 1024x768 screen, to scroll it by one text
// row, and to fill it with text, next to a byte-at-a-time copy of the same scroll.
#include <chrono>
#include <cstdio>

#include "console.h"
#include "fakes/test_screen.h"
#include "utils.h"

namespace {

template <typename F>
double MicrosecondsPer(int rounds, F body) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) body();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / rounds;
}

void ByteScroll(uint8_t* fb, uint64_t pitch, uint64_t height) {
    volatile uint8_t* dst = fb;
    const volatile uint8_t* src = fb + 8 * pitch;
    for (uint64_t i = 0; i < (height - 8) * pitch; i++) dst[i] = src[i];
}

}  // namespace

int main() {
    TestScreen screen(1024, 768);
    TestScreen_ResetConsole();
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
    return 0;
}
