// The console's 8x8 glyph table in code page 437 order, generated at build time by
// tools/mkfont.py. Byte r of a glyph is pixel row r (top first); bit 7 is the leftmost
// pixel. Glyph 255 is the I-beam text cursor.
#pragma once
#include <stdint.h>

extern const uint8_t Font_KFont[256][8];
