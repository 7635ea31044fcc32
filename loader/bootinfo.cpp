/*
 * Walks the multiboot2 tag list once and copies what the loader needs into a caller-owned record.
 * Loader_ParseBootInfo resets the record, then steps from tag to tag; ReadTag picks a reader by
 * type, and the first result other than OK ends the walk. The tag loop proves that a tag lies
 * inside the total size before any reader sees it, so the readers check only their own fields
 * against the tag's size. Module strings and the command line are not copied: they point into the
 * boot information, which must stay in place while the record is used.
 */
#include "bootinfo.h"

namespace {

enum : uint32_t {
    TAG_END = 0,
    TAG_CMDLINE = 1,
    TAG_MODULE = 3,
    TAG_MMAP = 6,
    TAG_FRAMEBUFFER = 8,
    TAG_EFI32 = 11,
    TAG_EFI64 = 12,
};

constexpr uint32_t MAX_INFO_SIZE = 16 << 20;
constexpr uint32_t FRAMEBUFFER_COMMON_SIZE = 32;
constexpr uint32_t FRAMEBUFFER_RGB_SIZE = FRAMEBUFFER_COMMON_SIZE + 6;

// Assembles the value from single bytes, lowest first, so p needs no alignment.
uint32_t Read32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t Read64(const uint8_t* p) {
    return uint64_t(Read32(p)) | uint64_t(Read32(p + 4)) << 32;
}

// A string field that must end with a NUL inside [p, p + n).
const char* StringIn(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] == 0) return reinterpret_cast<const char*>(p);
    }
    return nullptr;
}

// The fixed part takes 16 bytes, so 17 is the smallest size that leaves room for the string's NUL.
Loader_BootInfoResult ReadModule(const uint8_t* tag, uint32_t size, Loader_BootInfo* out) {
    if (size < 17) return Loader_BootInfoResult::MALFORMED;
    if (out->moduleCount == LOADER_MAX_MODULES) return Loader_BootInfoResult::TOO_MANY_MODULES;
    Loader_MbModule& m = out->modules[out->moduleCount];
    m.start = Read32(tag + 8);
    m.end = Read32(tag + 12);
    m.string = StringIn(tag + 16, size - 16);
    if (m.string == nullptr || m.end < m.start) return Loader_BootInfoResult::MALFORMED;
    // Counted only after the checks, so a rejected module's half-filled slot stays outside
    // moduleCount.
    out->moduleCount++;
    return Loader_BootInfoResult::OK;
}

Loader_BootInfoResult ReadMemoryMap(const uint8_t* tag, uint32_t size, Loader_BootInfo* out) {
    if (size < 16) return Loader_BootInfoResult::MALFORMED;
    uint32_t entrySize = Read32(tag + 8);
    // The three fields read below end at byte 20 of an entry, within this minimum. Larger entries
    // are accepted and their extra bytes skipped; the minimum also rules out a zero step, which
    // would never end the loop.
    if (entrySize < 24) return Loader_BootInfoResult::MALFORMED;
    // size - at, not at + entrySize: a huge entry size must not wrap round to a small sum.
    for (uint32_t at = 16; entrySize <= size - at; at += entrySize) {
        if (out->memCount == LOADER_MAX_FIRMWARE_ENTRIES) return Loader_BootInfoResult::TOO_MANY_MEMORY_ENTRIES;
        Loader_MbMemEntry& e = out->mem[out->memCount++];
        e.base = Read64(tag + at);
        e.length = Read64(tag + at + 8);
        e.type = Read32(tag + at + 16);
    }
    return Loader_BootInfoResult::OK;
}

// Cannot fail the parse: a short tag or another framebuffer type just returns before
// hasFramebuffer is set. fb may be partly filled by then, so hasFramebuffer decides whether it
// counts.
void ReadFramebuffer(const uint8_t* tag, uint32_t size, Loader_BootInfo* out) {
    if (size < FRAMEBUFFER_COMMON_SIZE) return;
    Loader_MbFramebuffer& fb = out->fb;
    fb.address = Read64(tag + 8);
    fb.pitch = Read32(tag + 16);
    fb.width = Read32(tag + 20);
    fb.height = Read32(tag + 24);
    fb.bpp = tag[28];
    fb.type = tag[29];
    // Only a direct-colour framebuffer is of use to the kernel.
    if (fb.type != MB2_FRAMEBUFFER_RGB || size < FRAMEBUFFER_RGB_SIZE) return;
    fb.redShift = tag[32];
    fb.redSize = tag[33];
    fb.greenShift = tag[34];
    fb.greenSize = tag[35];
    fb.blueShift = tag[36];
    fb.blueSize = tag[37];
    out->hasFramebuffer = fb.address != 0 && fb.width != 0 && fb.height != 0 && fb.pitch != 0;
}

Loader_BootInfoResult ReadTag(const uint8_t* tag, uint32_t type, uint32_t size, Loader_BootInfo* out) {
    switch (type) {
    case TAG_CMDLINE:
        // The subtraction cannot wrap, since the tag loop has already refused sizes below 8.
        out->cmdline = StringIn(tag + 8, size - 8);
        return out->cmdline ? Loader_BootInfoResult::OK : Loader_BootInfoResult::MALFORMED;
    case TAG_MODULE: return ReadModule(tag, size, out);
    case TAG_MMAP: return ReadMemoryMap(tag, size, out);
    case TAG_FRAMEBUFFER: ReadFramebuffer(tag, size, out); return Loader_BootInfoResult::OK;
    case TAG_EFI32: out->hasEfi32 = size >= 12; return Loader_BootInfoResult::OK;
    case TAG_EFI64:
        if (size < 16) return Loader_BootInfoResult::MALFORMED;
        out->hasEfi64 = true;
        out->efi64SystemTable = Read64(tag + 8);
        return Loader_BootInfoResult::OK;
    // Unknown tags are skipped, not refused.
    default: return Loader_BootInfoResult::OK;
    }
}

}  // namespace

Loader_BootInfoResult Loader_ParseBootInfo(const uint8_t* info, Loader_BootInfo* out) {
    out->infoSize = 0;
    out->cmdline = "";
    out->moduleCount = 0;
    out->memCount = 0;
    out->hasFramebuffer = false;
    out->fb = {};
    out->hasEfi64 = false;
    out->efi64SystemTable = 0;
    out->hasEfi32 = false;

    uint32_t total = Read32(info);
    // 16 bytes is the 8-byte head plus an end tag of 8.
    if (total < 16 || total > MAX_INFO_SIZE) return Loader_BootInfoResult::MALFORMED;
    out->infoSize = total;
    bool sawMemoryMap = false;
    uint32_t at = 8;
    for (;;) {
        // at never exceeds total, so total - at cannot wrap here or below.
        if (total - at < 8) return Loader_BootInfoResult::MALFORMED;
        const uint8_t* tag = info + at;
        uint32_t type = Read32(tag);
        uint32_t size = Read32(tag + 4);
        if (size < 8 || size > total - at) return Loader_BootInfoResult::MALFORMED;
        if (type == TAG_END) break;
        Loader_BootInfoResult r = ReadTag(tag, type, size, out);
        if (r != Loader_BootInfoResult::OK) return r;
        sawMemoryMap = sawMemoryMap || type == TAG_MMAP;
        // Tags start on 8-byte boundaries but their size excludes the padding: a size of 21
        // advances by 24. Adding 7 cannot overflow because size is at most MAX_INFO_SIZE.
        uint32_t next = (size + 7) & ~7u;
        // The padding can run past the end even when the tag itself fits; without this check at
        // could pass total and the next subtraction would wrap.
        if (next > total - at) return Loader_BootInfoResult::MALFORMED;
        at += next;
    }
    return sawMemoryMap ? Loader_BootInfoResult::OK : Loader_BootInfoResult::NO_MEMORY_MAP;
}

const char* Loader_BootInfoResultText(Loader_BootInfoResult result) {
    switch (result) {
    case Loader_BootInfoResult::OK: return "ok";
    case Loader_BootInfoResult::MALFORMED: return "the boot information from GRUB is malformed";
    case Loader_BootInfoResult::TOO_MANY_MODULES: return "too many boot modules";
    case Loader_BootInfoResult::TOO_MANY_MEMORY_ENTRIES: return "GRUB's memory map has too many entries";
    case Loader_BootInfoResult::NO_MEMORY_MAP: return "GRUB gave no memory map";
    }
    return "?";
}
