// The loader stage's test switches, read from its multiboot2 command line.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum class Loader_FirmwareOverride : uint8_t { NONE, BIOS, UEFI32 };

struct Loader_Switches {
    bool noBaseRevision;  // leave the base revision tag untouched
    bool noFramebuffer;   // no framebuffer response
    bool fbCountZero;     // a framebuffer response with no framebuffers
    bool kernelHigh;      // place the kernel as a real Limine loader does, near the top of RAM
    bool kernelHighTop;   // likewise, with the modules at the top of RAM above 4 GiB where there is some
    bool splitMemmap;     // hand over a memory map of LOADER_SPLIT_ENTRIES entries, usable memory cut up
    bool efiHhdm;         // the EFI system table as a direct-map pointer, as base revision 2 had it
    bool verbose;         // report the placement on the serial line
    bool seeded;          // place the kernel and the modules at addresses drawn from `seed`
    uint64_t seed;
    Loader_FirmwareOverride firmware;
};

// Reads space-separated switches. Words that start with '/' (an image path) are skipped;
// returns how many other words were not understood.
size_t Loader_ParseSwitches(const char* cmdline, Loader_Switches* out);
