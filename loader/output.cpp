/*
 * Writes text to the first serial port by polling and, when the loader cannot go on, to a
 * framebuffer too. Loader_Print sets the port up on first use, so output works without an init
 * call. Loader_UseScreen records whether a framebuffer can be written directly; until it has
 * accepted one, Loader_Fail reports on the serial line alone.
 */
#include "output.h"
#include "entry.h"
#include "font.h"
#include <stddef.h>

namespace {

constexpr uint16_t COM1 = 0x3F8;
constexpr uint8_t LINE_STATUS_THR_EMPTY = 0x20;

bool SerialReady = false;
bool HaveScreen = false;
Loader_MbFramebuffer Screen;

void SerialPut(char c) {
    // The bounded wait keeps a missing or stuck port from hanging the loader; when it runs out,
    // the character is sent regardless.
    for (unsigned spin = 0; spin < 100000 && !(Loader_Inb(COM1 + 5) & LINE_STATUS_THR_EMPTY); spin++) {}
    Loader_Outb(COM1, uint8_t(c));
}

uint32_t MaskOf(uint8_t size, uint8_t shift) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Size 8 at shift 16
    // gives 0xFF0000.
    return size >= 32 ? ~0u : ((1u << size) - 1) << shift;
}

void DrawGlyph(uint8_t* pixels, uint32_t pitch, uint32_t x, uint32_t y, uint32_t colour, uint8_t ch) {
    for (uint32_t row = 0; row < 8; row++) {
        uint32_t* line = reinterpret_cast<uint32_t*>(pixels + uint64_t(y + row) * pitch) + x;
        uint8_t bits = Font_KFont[ch][row];
        for (uint32_t col = 0; col < 8; col++) line[col] = (bits & (0x80 >> col)) ? colour : 0;
    }
}

}  // namespace

void Loader_SerialInit() {
    Loader_Outb(COM1 + 1, 0x00);  // no interrupts
    Loader_Outb(COM1 + 3, 0x80);  // divisor latch
    Loader_Outb(COM1 + 0, 3);     // 115200 / 3 = 38400 baud
    // While the divisor latch is open, this port takes the divisor's high byte, not the interrupt
    // enables.
    Loader_Outb(COM1 + 1, 0);
    Loader_Outb(COM1 + 3, 0x03);  // 8 bits, no parity, one stop bit
    Loader_Outb(COM1 + 2, 0xC7);  // FIFOs on and cleared
    Loader_Outb(COM1 + 4, 0x03);  // DTR, RTS
    SerialReady = true;
}

void Loader_Print(const char* text) {
    if (!SerialReady) Loader_SerialInit();
    for (; *text; text++) {
        if (*text == '\n') SerialPut('\r');
        SerialPut(*text);
    }
}

void Loader_PrintHex(uint64_t value) {
    char text[19] = "0x";
    for (int i = 0; i < 16; i++) text[2 + i] = "0123456789ABCDEF"[(value >> (60 - 4 * i)) & 15];
    text[18] = 0;
    Loader_Print(text);
}

void Loader_PrintPair(const char* label, uint64_t a, uint64_t b) {
    Loader_Print(label);
    Loader_PrintHex(a);
    Loader_Print(" ");
    Loader_PrintHex(b);
    Loader_Print("\n");
}

void Loader_UseScreen(const Loader_MbFramebuffer* fb) {
    // 64-bit sums throughout: a framebuffer tag with absurd values must not wrap into a pass.
    constexpr uint64_t REACHABLE = 1ull << 32;
    uint64_t bytes = uint64_t(fb->pitch) * fb->height;
    // The image must lie wholly below 4 GiB, where the identity map reaches, and a row of 4-byte
    // pixels must fit in the pitch.
    HaveScreen = fb->bpp == 32 && fb->address < REACHABLE && bytes <= REACHABLE - fb->address &&
                 uint64_t(fb->width) * 4 <= fb->pitch;
    Screen = *fb;
}

void Loader_DrawText(uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height, uint32_t colour,
                     const char* text) {
    uint32_t x = 0, y = 0;
    for (; *text && y + 8 <= height; text++) {
        if (*text == '\n') {
            x = 0;
            y += 8;
            continue;
        }
        // x keeps growing past the right edge, so the rest of a long line is skipped until the
        // next '\n'.
        if (x + 8 <= width) DrawGlyph(pixels, pitch, x, y, colour, uint8_t(*text));
        x += 8;
    }
}

void Loader_Fail(const char* why) {
    static char line[256];
    const char* parts[2] = {"Nimb loader: ", why};
    size_t n = 0;
    for (const char* part : parts) {
        // Stops at 254 characters, which leaves room for the line end and the terminating zero in
        // the 256 bytes.
        for (; *part && n + 2 < sizeof(line); part++) line[n++] = *part;
    }
    line[n++] = '\n';
    line[n] = 0;
    Loader_Print(line);
    if (HaveScreen) {
        uint8_t* pixels = reinterpret_cast<uint8_t*>(Screen.address);
        for (uint64_t i = 0; i < uint64_t(Screen.pitch) * Screen.height; i++) pixels[i] = 0;
        uint32_t white = MaskOf(Screen.redSize, Screen.redShift) | MaskOf(Screen.greenSize, Screen.greenShift) |
                         MaskOf(Screen.blueSize, Screen.blueShift);
        Loader_DrawText(pixels, Screen.pitch, Screen.width, Screen.height, white, line);
    }
    Loader_HaltForever();
}
