// The loader's view of the kernel file: ELF checks, the segment copy, and the request scan.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "elf.h"
#include "requests.h"

namespace {

// Has the field order of an ELF64 program header. Two 4-byte and six 8-byte fields make 56 bytes
// with no padding, so Build can copy it raw.
struct Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

// A small kernel file: text at the link base, data with a bss tail one page up.
struct ElfFile {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x3000, 0);
    // Type 1 is a loadable segment; flags 5 mean read and execute, 6 read and write. The second
    // one has 0x10 bytes in the file but 0x2000 in memory, and the difference is its bss.
    std::vector<Phdr> phdrs = {
        {1, 5, 0x1000, LOADER_TOP_2GIB, 0, 0x100, 0x100, 0x1000},
        {1, 6, 0x2000, LOADER_TOP_2GIB + 0x1000, 0, 0x10, 0x2000, 0x1000},
    };
    uint64_t entry = LOADER_TOP_2GIB + 0x20;

    ElfFile() {
        // Each text byte equals its offset, so a copy to the wrong place shows up as a wrong
        // value.
        for (int i = 0; i < 0x100; i++) bytes[0x1000 + i] = uint8_t(i);
        for (int i = 0; i < 0x10; i++) bytes[0x2000 + i] = 0xAA;
    }
    // Writes the headers into a copy at the time of the call, so changes to phdrs and entry count
    // only if they are made before it.
    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> b = bytes;
        // After the magic come class 2 (64-bit), data 1 (little-endian) and version 1.
        const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(b.data(), ident, 16);
        // Type 2 is a fixed-address executable and machine 62 is x86-64.
        uint16_t type = 2, machine = 62, phentsize = 56, phnum = uint16_t(phdrs.size());
        uint64_t phoff = 64;
        std::memcpy(&b[16], &type, 2);
        std::memcpy(&b[18], &machine, 2);
        std::memcpy(&b[24], &entry, 8);
        std::memcpy(&b[32], &phoff, 8);
        std::memcpy(&b[54], &phentsize, 2);
        std::memcpy(&b[56], &phnum, 2);
        for (size_t i = 0; i < phdrs.size(); i++) std::memcpy(&b[64 + 56 * i], &phdrs[i], 56);
        return b;
    }
};

Loader_ElfResult Check(const std::vector<uint8_t>& file, Loader_KernelImage* image) {
    return Loader_CheckKernel(file.data(), file.size(), image);
}

TEST(LoaderElf, AcceptsAKernelAndCopiesItsSegments) {
    ElfFile f;
    std::vector<uint8_t> file = f.Build();
    Loader_KernelImage image;
    ASSERT_EQ(Check(file, &image), Loader_ElfResult::OK);
    EXPECT_EQ(image.virtBase, LOADER_TOP_2GIB);
    // The second segment starts at 0x1000 and takes up 0x2000 in memory, so the image ends at
    // 0x3000.
    EXPECT_EQ(image.span, 0x3000u);
    EXPECT_EQ(image.entry, f.entry);
    EXPECT_FALSE(image.segments[0].writable);
    EXPECT_TRUE(image.segments[1].writable);

    std::vector<uint8_t> dest(image.span, 0x55);  // stale memory must not survive in the bss
    Loader_CopyKernel(file.data(), &image, dest.data());
    EXPECT_EQ(dest[0x7F], 0x7F);
    // 0x100 is the first byte after the text, in the gap before the data. The checks below take
    // the last data byte from the file, the first bss byte and the last byte of the span.
    EXPECT_EQ(dest[0x100], 0);
    EXPECT_EQ(dest[0x100F], 0xAA);
    EXPECT_EQ(dest[0x1010], 0);
    EXPECT_EQ(dest[0x2FFF], 0);
}

TEST(LoaderElf, RejectsBadKernels) {
    // A case breaks either the headers before the file is built or one byte of the finished file.
    struct Case {
        const char* what;
        void (*spoil)(ElfFile&);  // on the program headers, or null
        int byteAt;               // a patched file byte, or -1
        uint8_t byte;
        Loader_ElfResult want;
    };
    // Byte 56 is the low byte of the header count: 255 headers of 56 bytes from offset 64 end at
    // 0x3808, past the file's 0x3000. A filesz of 0x1001 from 0x2000 ends one byte too far. The
    // overflowing offset plus 0x10 wraps to 0xB, and the wrapping segment's end comes out at
    // 0xFFF, so both look small to a check that just adds.
    const Case cases[] = {
        {"not ELF", nullptr, 1, 'X', Loader_ElfResult::NOT_ELF},
        {"32-bit", nullptr, 4, 1, Loader_ElfResult::WRONG_KIND},
        {"big-endian", nullptr, 5, 2, Loader_ElfResult::WRONG_KIND},
        {"other machine", nullptr, 18, 3, Loader_ElfResult::WRONG_KIND},
        {"relocatable", nullptr, 16, 1, Loader_ElfResult::WRONG_KIND},
        {"headers past the end", nullptr, 56, 0xFF, Loader_ElfResult::BAD_HEADERS},
        {"short header entries", nullptr, 54, 40, Loader_ElfResult::BAD_HEADERS},
        {"file bytes past the end", [](ElfFile& f) { f.phdrs[1].filesz = 0x1001; }, -1, 0,
         Loader_ElfResult::BAD_HEADERS},
        {"offset overflow", [](ElfFile& f) { f.phdrs[1].offset = ~0ull - 4; }, -1, 0, Loader_ElfResult::BAD_HEADERS},
        {"file larger than memory", [](ElfFile& f) { f.phdrs[0].memsz = 0x80; }, -1, 0, Loader_ElfResult::BAD_HEADERS},
        {"linked low", [](ElfFile& f) { f.phdrs[0].vaddr = 0x100000; }, -1, 0, Loader_ElfResult::NOT_TOP_2GIB},
        {"wraps past the top", [](ElfFile& f) { f.phdrs[1].memsz = ~0ull - LOADER_TOP_2GIB; }, -1, 0,
         Loader_ElfResult::NOT_TOP_2GIB},
        {"overlapping", [](ElfFile& f) { f.phdrs[1].vaddr = LOADER_TOP_2GIB + 0x80; }, -1, 0,
         Loader_ElfResult::OVERLAPPING_SEGMENTS},
        {"entry outside", [](ElfFile& f) { f.entry = LOADER_TOP_2GIB + 0x4000; }, -1, 0, Loader_ElfResult::BAD_ENTRY},
        {"nothing to load", [](ElfFile& f) { f.phdrs[0].type = f.phdrs[1].type = 4; }, -1, 0,
         Loader_ElfResult::NO_SEGMENTS},
    };
    for (const Case& c : cases) {
        ElfFile f;
        if (c.spoil) c.spoil(f);
        std::vector<uint8_t> file = f.Build();
        // Patched after Build, which would otherwise write its own header bytes over the change.
        if (c.byteAt >= 0) file[c.byteAt] = c.byte;
        Loader_KernelImage image;
        EXPECT_EQ(Check(file, &image), c.want) << c.what;
    }
    Loader_KernelImage image;
    // The magic is intact, but 40 bytes are fewer than the 64 of an ELF header.
    EXPECT_EQ(Loader_CheckKernel(ElfFile().Build().data(), 40, &image), Loader_ElfResult::NOT_ELF);
}

// ---- Requests ----

constexpr uint64_t START[4] = LIMINE_REQUESTS_START_MARKER;
constexpr uint64_t END[2] = LIMINE_REQUESTS_END_MARKER;
constexpr uint64_t FB[4] = LIMINE_FRAMEBUFFER_REQUEST;
constexpr uint64_t MEMMAP[4] = LIMINE_MEMMAP_REQUEST;
constexpr uint64_t FIRMWARE[4] = LIMINE_FIRMWARE_TYPE_REQUEST;

struct Image {
    std::vector<uint64_t> words;
    // Returns a word index and not a pointer, since later additions may move the vector's storage.
    size_t Put(const uint64_t* w, size_t n) {
        size_t at = words.size();
        words.insert(words.end(), w, w + n);
        return at;
    }
    size_t Request(const uint64_t* id) {
        size_t at = Put(id, 4);
        words.push_back(0);  // revision
        words.push_back(0);  // response
        return at;
    }
    // Shifts what follows by n words, so that requests do not sit at a fixed spacing and a scan in
    // steps of whole requests would miss them.
    void Pad(size_t n) {
        words.insert(words.end(), n, 0x1234);
    }
};

// The scan keeps pointers into img.words, so img must not grow while the scan is still in use.
std::vector<size_t> Found(Image& img, Loader_RequestScan* scan) {
    Loader_ScanRequests(img.words.data(), img.words.size(), scan);
    std::vector<size_t> at;
    for (size_t i = 0; i < scan->count; i++)
        at.push_back(size_t(reinterpret_cast<uint64_t*>(scan->requests[i]) - img.words.data()));
    return at;
}

TEST(LoaderRequests, OnlyBetweenTheLastStartAndTheFirstEndMarker) {
    Image img;
    img.Request(FIRMWARE);  // before any marker
    img.Put(START, 4);
    img.Request(FB);  // between a start marker and a later one
    img.Put(START, 4);
    size_t fb = img.Request(FB);
    img.Pad(1);
    size_t mm = img.Request(MEMMAP);
    img.Put(END, 2);
    img.Request(FIRMWARE);  // after the end marker
    img.Put(END, 2);

    Loader_RequestScan scan;
    // Of five requests two remain. fb is at word 20, after two requests of 6 words and two markers
    // of 4, and mm at 27, after fb and one word of padding.
    EXPECT_EQ(Found(img, &scan), (std::vector<size_t>{fb, mm}));
    EXPECT_EQ(Loader_KindOfRequest(scan.requests[0]), Loader_RequestKind::FRAMEBUFFER);
    EXPECT_EQ(Loader_KindOfRequest(scan.requests[1]), Loader_RequestKind::MEMMAP);
}

TEST(LoaderRequests, WithoutMarkersTheWholeImageCountsAndUnknownIdsAreNotServed) {
    Image img;
    size_t a = img.Request(FIRMWARE);
    // Limine requests share their first two id words, so this one is found by the scan, but its
    // last two match no known kind.
    uint64_t odd[4] = {FB[0], FB[1], 1, 2};
    size_t b = img.Request(odd);
    img.Pad(3);
    Loader_RequestScan scan;
    EXPECT_EQ(Found(img, &scan), (std::vector<size_t>{a, b}));
    EXPECT_EQ(Loader_KindOfRequest(scan.requests[1]), Loader_RequestKind::UNKNOWN);
    EXPECT_EQ(scan.baseRevision, nullptr);
}

TEST(LoaderRequests, BaseRevisionIsHonouredOnlyForRevision3) {
    for (uint64_t asked : {0ull, 2ull, 3ull, 4ull}) {
        Image img;
        // Two words of magic, then the revision asked for.
        uint64_t tag[3] = LIMINE_BASE_REVISION(asked);
        img.Put(START, 4);
        size_t at = img.Put(tag, 3);
        img.Request(FB);
        img.Put(END, 2);
        Loader_RequestScan scan;
        Found(img, &scan);
        ASSERT_EQ(scan.baseRevision, img.words.data() + at);
        bool honoured = Loader_HonourBaseRevision(scan.baseRevision);
        EXPECT_EQ(honoured, asked == 3);
        // On success the second word becomes 3 and the third 0; otherwise both stay as they were.
        // For revision 0 the third word is 0 either way, so only the second word and the result
        // show the refusal.
        EXPECT_EQ(img.words[at + 1], asked == 3 ? 3u : tag[1]);
        EXPECT_EQ(img.words[at + 2], asked == 3 ? 0u : asked);
    }
    // Null is what the scan reports when the image has no base revision tag.
    EXPECT_FALSE(Loader_HonourBaseRevision(nullptr));
}

}  // namespace
