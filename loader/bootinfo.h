// Reading GRUB's multiboot2 boot information into a plain record.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t LOADER_MB2_BOOT_MAGIC = 0x36D76289;
constexpr size_t LOADER_MAX_MODULES = 64;
constexpr size_t LOADER_MAX_FIRMWARE_ENTRIES = 256;

// Multiboot2 memory types.
enum : uint32_t {
    MB2_MEMORY_AVAILABLE = 1,
    MB2_MEMORY_ACPI_RECLAIMABLE = 3,
    MB2_MEMORY_NVS = 4,
    MB2_MEMORY_BADRAM = 5,
};

enum : uint8_t { MB2_FRAMEBUFFER_RGB = 1 };

struct Loader_MbModule {
    uint64_t start;      // physical
    uint64_t end;        // physical, exclusive
    const char* string;  // the text after the file name on the module2 line
};

struct Loader_MbMemEntry {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};

struct Loader_MbFramebuffer {
    uint64_t address;
    uint32_t pitch;
    uint32_t width;
    uint32_t height;
    uint8_t bpp;
    uint8_t type;
    uint8_t redShift, redSize, greenShift, greenSize, blueShift, blueSize;
};

struct Loader_BootInfo {
    uint64_t infoSize;
    const char* cmdline;  // never null
    size_t moduleCount;
    Loader_MbModule modules[LOADER_MAX_MODULES];
    size_t memCount;
    Loader_MbMemEntry mem[LOADER_MAX_FIRMWARE_ENTRIES];
    bool hasFramebuffer;
    Loader_MbFramebuffer fb;
    bool hasEfi64;
    uint64_t efi64SystemTable;
    bool hasEfi32;
};

enum class Loader_BootInfoResult : uint8_t {
    OK,
    MALFORMED,
    TOO_MANY_MODULES,
    TOO_MANY_MEMORY_ENTRIES,
    NO_MEMORY_MAP,
};

// Parses the boot information at `info`. Every tag is bounds-checked against the total
// size; strings must end inside their tags.
Loader_BootInfoResult Loader_ParseBootInfo(const uint8_t* info, Loader_BootInfo* out);
const char* Loader_BootInfoResultText(Loader_BootInfoResult result);
