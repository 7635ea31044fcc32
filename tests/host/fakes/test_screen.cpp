/*
 * Backs a framebuffer with a byte vector, publishes it through framebuffer_request, and turns
 * drawn pixels back into text by comparing them with the font. The constructor publishes the
 * screen and the destructor withdraws it, so a TestScreen has to stay alive while the console
 * draws. Row builds on Cell, which builds on Pixel.
 */
#include "fakes/test_screen.h"
#include <stddef.h>
#include "console.h"
#include "font.h"

volatile limine_framebuffer_request framebuffer_request = {};

void TestScreen_ResetConsole() {
    FrameBuffer = nullptr;
    Console_EndBatch();  // without a framebuffer, a batch left open just closes
    ConsoleWidth = ConsoleHeight = 0;
    Console_LastX = Console_LastY = 0;
    fgColor = CONSOLE_DEFAULT_FG;
    bgColor = CONSOLE_DEFAULT_BG;
    ansiBufPos = 0;
}

TestScreen::TestScreen(uint64_t width, uint64_t height, uint64_t pitchPad) {
    record.width = width;
    record.height = height;
    record.pitch = width * 4 + pitchPad;
    record.bpp = 32;
    // Pixels start as PAD_BYTE too, so one never drawn reads 0xA5A5A5A5. Width 16 with a pitchPad
    // of 8 gives a pitch of 72.
    memory.assign(record.pitch * height, PAD_BYTE);
    // Taken after the assign, which allocates the storage. Resizing memory later would leave this
    // address dangling.
    record.address = memory.data();
    records[0] = &record;
    response.framebuffer_count = 1;
    response.framebuffers = records;
    framebuffer_request.response = &response;
}

TestScreen::~TestScreen() {
    framebuffer_request.response = nullptr;
    FrameBuffer = nullptr;
}

uint32_t TestScreen::Pixel(uint64_t x, uint64_t y) const {
    uint32_t c;
    // Copied bytewise because a pitchPad that is no multiple of 4 leaves later rows misaligned for
    // a uint32_t.
    __builtin_memcpy(&c, &memory[y * record.pitch + x * 4], 4);
    return c;
}

void TestScreen::SetPixel(uint64_t x, uint64_t y, uint32_t c) {
    __builtin_memcpy(&memory[y * record.pitch + x * 4], &c, 4);
}

// The font's top bit is the leftmost pixel, while the mask holds column k of row r at bit r * 8 +
// k, as Cell does. A byte 0x80 in row 1 becomes bit 8.
static uint64_t GlyphMask(int g) {
    uint64_t mask = 0;
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++)
            if ((Font_KFont[g][r] >> (7 - k)) & 1) mask |= 1ull << (r * 8 + k);
    return mask;
}

// Whether the top-left pixel is foreground or background is unknown, so its mask is tried as it is
// and inverted, and the match decides which colour is which.
TestScreen_Cell TestScreen::Cell(uint64_t col, uint64_t row) const {
    uint32_t first = Pixel(col * 8, row * 8);
    uint32_t other = first;
    uint64_t firstMask = 0;
    for (int r = 0; r < 8; r++) {
        for (int k = 0; k < 8; k++) {
            uint32_t p = Pixel(col * 8 + k, row * 8 + r);
            if (p == first)
                firstMask |= 1ull << (r * 8 + k);
            else if (other == first)
                other = p;
            else if (p != other)
                return {'?', 0, 0};  // three colours: no glyph
        }
    }
    if (other == first) return {' ', first, first};
    // Printable ASCII first, so that a letter is never read as some inverse picture.
    for (int pass = 0; pass < 2; pass++) {
        for (int g = 1; g < 256; g++) {
            bool ascii = g > 32 && g < 127;
            if (ascii != (pass == 0)) continue;
            uint64_t mask = GlyphMask(g);
            if (mask == firstMask) return {static_cast<char>(g), first, other};
            if (mask == ~firstMask) return {static_cast<char>(g), other, first};
        }
    }
    return {'?', 0, 0};
}

std::string TestScreen::Row(uint64_t row) const {
    std::string text;
    for (uint64_t col = 0; col < record.width / 8; col++) text += Cell(col, row).ch;
    size_t end = text.find_last_not_of(' ');
    // npos means that the row is all blanks, or that the screen is narrower than one cell.
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool TestScreen::PaddingIntact() const {
    for (uint64_t y = 0; y < record.height; y++)
        for (uint64_t i = record.width * 4; i < record.pitch; i++)
            if (memory[y * record.pitch + i] != PAD_BYTE) return false;
    return true;
}
