// What the loader says: the serial line (COM1, 38400 8N1) and, for a fatal error, GRUB's
// framebuffer as well.
#pragma once
#include <stdint.h>
#include "bootinfo.h"

void Loader_SerialInit();
void Loader_Print(const char* text);   // serial only
void Loader_PrintHex(uint64_t value);  // serial only, 0x-prefixed
// label, a and b in hex with a space between, and a line end (serial only).
void Loader_PrintPair(const char* label, uint64_t a, uint64_t b);

// Lets Loader_Fail draw on this framebuffer (a 32 bits per pixel RGB one below 4 GiB).
void Loader_UseScreen(const Loader_MbFramebuffer* fb);

// Draws `text` in 8x8 cells from the top-left corner of a 32 bpp framebuffer at `pixels`;
// '\n' starts a new row. Lines that do not fit are cut.
void Loader_DrawText(uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height, uint32_t colour,
                     const char* text);

// Reports "Nimb loader: <why>" on the serial line and the screen and halts.
[[noreturn]] void Loader_Fail(const char* why);
