// An in-memory framebuffer for console tests, handed to Console_Init through a boot
// loader response of our own, and a reader that turns cells back into text.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>
#include "limine.h"

struct TestScreen_Cell {
    char ch;      // '?' if the cell matches no glyph
    uint32_t fg;  // meaningful only for a non-blank glyph
    uint32_t bg;
};

class TestScreen {
public:
    // pitchPad: bytes past the last pixel of each row, filled with PAD_BYTE.
    TestScreen(uint64_t width, uint64_t height, uint64_t pitchPad = 0);
    ~TestScreen();

    static constexpr uint8_t PAD_BYTE = 0xA5;

    uint32_t Pixel(uint64_t x, uint64_t y) const;
    void SetPixel(uint64_t x, uint64_t y, uint32_t c);
    TestScreen_Cell Cell(uint64_t col, uint64_t row) const;
    std::string Row(uint64_t row) const;  // the row's text, trailing blanks dropped
    bool PaddingIntact() const;

    std::vector<uint8_t> memory;
    limine_framebuffer record{};

private:
    limine_framebuffer* records[1]{};
    limine_framebuffer_response response{};
};

// Puts every console global back to its load-time value.
void TestScreen_ResetConsole();
