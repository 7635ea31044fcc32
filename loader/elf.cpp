/*
 * Validates a kernel ELF file and then lays its loadable segments out in memory.
 * Loader_CheckKernel reads the file header, passes the non-empty PT_LOAD entries to AddSegment,
 * and derives the page-aligned base and span from the lowest and highest addresses seen.
 * Loader_CopyKernel does no checking of its own: it relies on an image that Loader_CheckKernel
 * accepted for the same file, and on a destination of at least span bytes.
 */
#include "elf.h"
#include "mem/defs.h"

namespace {

struct Elf64Header {
    uint8_t ident[16];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint64_t entry;
    uint64_t phoff;
    uint64_t shoff;
    uint32_t flags;
    uint16_t ehsize;
    uint16_t phentsize;
    uint16_t phnum;
    uint16_t shentsize;
    uint16_t shnum;
    uint16_t shstrndx;
};
static_assert(sizeof(Elf64Header) == 64);

struct Elf64ProgramHeader {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
    uint64_t align;
};
static_assert(sizeof(Elf64ProgramHeader) == 56);

constexpr uint8_t ELF_CLASS64 = 2;
constexpr uint8_t ELF_DATA_LSB = 1;
constexpr uint16_t ELF_TYPE_EXEC = 2;
constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_W = 2;
// Far more than any kernel image; keeps the span arithmetic away from overflow.
constexpr uint64_t MAX_SPAN = 1ull << 30;

// Also used to copy headers into locals, so they may sit at any alignment in the file.
void CopyBytes(uint8_t* dest, const uint8_t* src, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) dest[i] = src[i];
}

Loader_ElfResult ReadHeader(const uint8_t* file, uint64_t size, Elf64Header* h) {
    if (size < sizeof(Elf64Header)) return Loader_ElfResult::NOT_ELF;
    CopyBytes(reinterpret_cast<uint8_t*>(h), file, sizeof(*h));
    if (h->ident[0] != 0x7F || h->ident[1] != 'E' || h->ident[2] != 'L' || h->ident[3] != 'F')
        return Loader_ElfResult::NOT_ELF;
    if (h->ident[4] != ELF_CLASS64 || h->ident[5] != ELF_DATA_LSB || h->type != ELF_TYPE_EXEC ||
        h->machine != ELF_MACHINE_X86_64)
        return Loader_ElfResult::WRONG_KIND;
    // phoff is compared with size first so that size - phoff cannot wrap, and the table's length
    // is multiplied in 64 bits, where two 16-bit factors cannot overflow. A larger phentsize is
    // allowed; the walk then steps by it and reads only the known fields.
    if (h->phentsize < sizeof(Elf64ProgramHeader) || h->phoff > size ||
        uint64_t(h->phnum) * h->phentsize > size - h->phoff)
        return Loader_ElfResult::BAD_HEADERS;
    return Loader_ElfResult::OK;
}

Loader_ElfResult AddSegment(const Elf64ProgramHeader& ph, uint64_t size, Loader_KernelImage* out) {
    if (ph.filesz > ph.memsz || ph.offset > size || ph.filesz > size - ph.offset) return Loader_ElfResult::BAD_HEADERS;
    // 0 - vaddr is the distance to the top of the address space: for 0xffffffff80000000 it is
    // 0x80000000. memsz must stay below it, so vaddr + memsz never wraps to 0 and the comparisons
    // below hold.
    if (ph.vaddr < LOADER_TOP_2GIB || ph.memsz >= 0 - ph.vaddr) return Loader_ElfResult::NOT_TOP_2GIB;
    if (out->segmentCount == LOADER_MAX_SEGMENTS) return Loader_ElfResult::BAD_HEADERS;
    uint64_t end = ph.vaddr + ph.memsz;
    for (size_t i = 0; i < out->segmentCount; i++) {
        const Loader_Segment& s = out->segments[i];
        // Both ranges exclude their end, so segments that merely touch are accepted.
        if (ph.vaddr < s.virt + s.memSize && s.virt < end) return Loader_ElfResult::OVERLAPPING_SEGMENTS;
    }
    out->segments[out->segmentCount++] = {ph.offset, ph.filesz, ph.vaddr, ph.memsz, (ph.flags & PF_W) != 0};
    return Loader_ElfResult::OK;
}

// An entry in a gap between segments is refused, though it lies inside the image's span.
bool EntryInSegment(const Loader_KernelImage* image) {
    for (size_t i = 0; i < image->segmentCount; i++) {
        const Loader_Segment& s = image->segments[i];
        if (image->entry >= s.virt && image->entry - s.virt < s.memSize) return true;
    }
    return false;
}

}  // namespace

// The image is filled in as the checks proceed, so its contents count only when the result is OK.
Loader_ElfResult Loader_CheckKernel(const uint8_t* file, uint64_t size, Loader_KernelImage* out) {
    *out = {};
    Elf64Header h;
    Loader_ElfResult r = ReadHeader(file, size, &h);
    if (r != Loader_ElfResult::OK) return r;

    // high is the last byte used, not the one after it, so a segment ending exactly on a page
    // boundary does not add a page.
    uint64_t low = ~0ull, high = 0;
    for (uint16_t i = 0; i < h.phnum; i++) {
        Elf64ProgramHeader ph;
        CopyBytes(reinterpret_cast<uint8_t*>(&ph), file + h.phoff + uint64_t(i) * h.phentsize, sizeof(ph));
        // Empty segments are dropped here; with memsz 0 the last-byte sum below would fall before
        // the segment's start.
        if (ph.type != PT_LOAD || ph.memsz == 0) continue;
        r = AddSegment(ph, size, out);
        if (r != Loader_ElfResult::OK) return r;
        if (ph.vaddr < low) low = ph.vaddr;
        if (ph.vaddr + ph.memsz - 1 > high) high = ph.vaddr + ph.memsz - 1;
    }
    if (out->segmentCount == 0) return Loader_ElfResult::NO_SEGMENTS;

    out->entry = h.entry;
    out->virtBase = Mem_PageRoundDown(low);
    uint64_t lastPage = Mem_PageRoundDown(high);
    // With 4 KiB pages, a low of 0xffffffff80100200 and a high of 0xffffffff80102010 give pages
    // 0x2000 apart and a span of 0x3000. The difference is checked before the last page is added,
    // so an accepted span is at most MAX_SPAN.
    if (lastPage - out->virtBase >= MAX_SPAN) return Loader_ElfResult::TOO_LARGE;
    out->span = lastPage - out->virtBase + MEM_PAGE_SIZE;
    if (!EntryInSegment(out)) return Loader_ElfResult::BAD_ENTRY;
    return Loader_ElfResult::OK;
}

const char* Loader_ElfResultText(Loader_ElfResult result) {
    switch (result) {
    case Loader_ElfResult::OK: return "ok";
    case Loader_ElfResult::NOT_ELF: return "the kernel module is not an ELF file";
    case Loader_ElfResult::WRONG_KIND: return "the kernel is not a 64-bit x86-64 executable ELF file";
    case Loader_ElfResult::BAD_HEADERS: return "the kernel's ELF program headers are malformed";
    case Loader_ElfResult::NO_SEGMENTS: return "the kernel has no loadable segment";
    case Loader_ElfResult::NOT_TOP_2GIB: return "the kernel is not linked in the top 2 GiB";
    case Loader_ElfResult::OVERLAPPING_SEGMENTS: return "the kernel's loadable segments overlap";
    case Loader_ElfResult::BAD_ENTRY: return "the kernel's entry point lies outside its segments";
    case Loader_ElfResult::TOO_LARGE: return "the kernel image is too large";
    }
    return "?";
}

void Loader_CopyKernel(const uint8_t* file, const Loader_KernelImage* image, uint8_t* dest) {
    // Zeroing comes first: it supplies the part of a segment beyond its file bytes, and the gaps
    // between segments.
    for (uint64_t i = 0; i < image->span; i++) dest[i] = 0;
    for (size_t i = 0; i < image->segmentCount; i++) {
        const Loader_Segment& s = image->segments[i];
        // The copy stays within span, because fileSize is at most memSize and span reaches the end
        // of the highest segment's last page.
        CopyBytes(dest + (s.virt - image->virtBase), file + s.fileOffset, s.fileSize);
    }
}
