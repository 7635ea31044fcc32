// Screen module: puts a small mark in the top right corner of the framebuffer it is
// given (a place that start-up text seldom reaches; text drawn there simply covers it)
// and logs the geometry. Only width and height come with the address, so the top pixel
// row, which needs no pitch, is written directly and the row below through the
// kernel's pixel plot.
#include "nimbmod.h"

constexpr uint32_t MARK_COLOUR = 0x3FA7FF;
constexpr uint64_t MARK_WIDTH = 16;

static void PutScr_Plot(uint64_t x, uint64_t y, uint32_t colour) {
    ModCallTable.PlotPixel(x, y, colour);
}

static void PutScr_Init(uint64_t address, uint64_t width, uint64_t height) {
    if (width >= MARK_WIDTH && height >= 2) {
        auto* topRow = reinterpret_cast<volatile uint32_t*>(address);
        for (uint64_t x = width - MARK_WIDTH; x < width; x++) {
            topRow[x] = MARK_COLOUR;
            PutScr_Plot(x, 1, MARK_COLOUR);
        }
    }
    ModCallTable.printf_("Screen module: %lux%lu framebuffer at 0x%lX\n", width, height, address);
}

static const PutScrExports Exports = {PutScr_Init, PutScr_Plot};
NIMB_MODULE(PUTSCR_ID, Exports);
