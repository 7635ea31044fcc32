// The kernel image as a loader sees it: the request records, in the protocol's order,
// between the start and end markers at the front of the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <elf.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "kinit.h"
#include "limine.h"

namespace {

// The kernel of the build this test belongs to: BUILD/host/image -> BUILD/kernel.elf.
std::string KernelPath() {
    char self[4096];
    // readlink adds no NUL and returns the number of bytes, which is why the string below is built
    // from n.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "build/kernel.elf";
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/'));  // BUILD/host
    return path.substr(0, path.rfind('/')) + "/kernel.elf";
}

// A file that cannot be opened gives an empty vector, which the size check at the start of each
// test turns into a readable failure.
std::vector<uint8_t> ReadFile(const char* path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

struct Section {
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool found = false;
    uint64_t flags = 0;
};

Section FindSection(const std::vector<uint8_t>& elf, const char* wanted, uint64_t* lowestAddr) {
    Section result;
    *lowestAddr = UINT64_MAX;
    // The header is read without a check here, so the caller must have made sure that the data is
    // at least as long as an Elf64_Ehdr.
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
    const char* names = reinterpret_cast<const char*>(elf.data() + sh[eh->e_shstrndx].sh_offset);
    for (int i = 0; i < eh->e_shnum; i++) {
        // Only sections that occupy memory count. Others, such as symbol and string tables,
        // normally carry address 0 and would always be the lowest. The loop also runs on after a
        // name match, because a later section may still lie lower.
        if ((sh[i].sh_flags & SHF_ALLOC) && sh[i].sh_addr < *lowestAddr) *lowestAddr = sh[i].sh_addr;
        if (strcmp(names + sh[i].sh_name, wanted) == 0) {
            result = {sh[i].sh_addr, sh[i].sh_offset, sh[i].sh_size, true};
            result.flags = sh[i].sh_flags;
        }
    }
    return result;
}

struct Symbol {
    uint64_t value = 0;
    uint64_t size = 0;
    bool found = false;
};

// Walks the full symbol table, which holds local symbols as well as global ones. In a stripped
// image there is no such table, and the result keeps found == false.
Symbol FindSymbol(const std::vector<uint8_t>& elf, const char* wanted) {
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        auto* syms = reinterpret_cast<const Elf64_Sym*>(elf.data() + sh[i].sh_offset);
        // A symbol table's sh_link is the index of the string section its st_name offsets refer
        // to.
        const char* names = reinterpret_cast<const char*>(elf.data() + sh[sh[i].sh_link].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++)
            if (strcmp(names + syms[k].st_name, wanted) == 0) return {syms[k].st_value, syms[k].st_size, true};
    }
    return {};
}

TEST(KernelImage, RequestsComeFirstInProtocolOrder) {
    std::vector<uint8_t> elf = ReadFile(KernelPath().c_str());
    // Must stop the test here: with an empty vector, FindSection would read a header that is not
    // there.
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr)) << KernelPath() << " missing (make builds it first)";
    uint64_t lowest;
    Section s = FindSection(elf, ".limine_requests", &lowest);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.addr, 0xffffffff80000000ull);
    EXPECT_EQ(s.addr, lowest);
    // The section must be writable as well as loaded, because the boot loader stores its response
    // pointers in these records.
    EXPECT_EQ(s.flags & (SHF_ALLOC | SHF_WRITE), static_cast<uint64_t>(SHF_ALLOC | SHF_WRITE));

    // From here the section is read as 64-bit words, with at as the index of the next word not yet
    // checked.
    const uint64_t* w = reinterpret_cast<const uint64_t*>(elf.data() + s.offset);
    const uint64_t start[4] = LIMINE_REQUESTS_START_MARKER;
    const uint64_t base[3] = LIMINE_BASE_REVISION(3);
    const uint64_t end[2] = LIMINE_REQUESTS_END_MARKER;
    struct Expected {
        uint64_t id[4];
        uint64_t revision;
        // Four id words, the revision and the response pointer make six.
        size_t words;  // the module request carries two more
    };
    const Expected requests[] = {
        {LIMINE_FRAMEBUFFER_REQUEST, 0, 6},      {LIMINE_EXECUTABLE_ADDRESS_REQUEST, 3, 6},
        {LIMINE_MEMMAP_REQUEST, 3, 6},           {LIMINE_MODULE_REQUEST, 3, 8},
        {LIMINE_EFI_SYSTEM_TABLE_REQUEST, 3, 6}, {LIMINE_FIRMWARE_TYPE_REQUEST, 3, 6},
    };

    size_t at = 0;
    for (uint64_t v : start) EXPECT_EQ(w[at++], v);
    for (uint64_t v : base) EXPECT_EQ(w[at++], v);
    for (size_t r = 0; r < 6; r++) {
        for (size_t i = 0; i < 4; i++) EXPECT_EQ(w[at + i], requests[r].id[i]) << "request " << r << " id " << i;
        EXPECT_EQ(w[at + 4], requests[r].revision) << "request " << r;
        // The words after the revision must be zero in the file: the response pointer stays null
        // until a loader answers.
        for (size_t i = 5; i < requests[r].words; i++) EXPECT_EQ(w[at + i], 0u) << "request " << r;
        at += requests[r].words;
    }
    for (uint64_t v : end) EXPECT_EQ(w[at++], v);
    // The markers and the base revision take 4 + 3 + 2 words and the requests 5 * 6 + 8, which
    // makes 47 words or 376 bytes. Equality means that the section holds no padding and no further
    // record, so a new request has to be added to the table above too.
    EXPECT_EQ(at * 8, s.size);
}

TEST(KernelImage, EntryPointAndStacks) {
    std::vector<uint8_t> elf = ReadFile(KernelPath().c_str());
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr)) << KernelPath() << " missing (make builds it first)";
    Symbol entry = FindSymbol(elf, "KInit_Entry");
    ASSERT_TRUE(entry.found);
    EXPECT_EQ(reinterpret_cast<const Elf64_Ehdr*>(elf.data())->e_entry, entry.value);

    // InitialKStack: 16 KiB, page aligned; the handler stack ends exactly where it begins.
    Symbol initial = FindSymbol(elf, "InitialKStack");
    // The mangled form of a variable named HandlerStack with internal linkage. Renaming it or
    // making it global changes this string.
    Symbol handler = FindSymbol(elf, "_ZL12HandlerStack");
    ASSERT_TRUE(initial.found);
    ASSERT_TRUE(handler.found);
    EXPECT_EQ(initial.size, 2048u * 8);
    EXPECT_EQ(initial.value % 4096, 0u);
    EXPECT_EQ(handler.size, KINIT_HANDLER_STACK_SIZE);
    // x86-64 stacks grow down, so a stack pointer that starts at the end of the handler stack has
    // the address of InitialKStack, and its first push lands just below that.
    EXPECT_EQ(handler.value + handler.size, initial.value);
}

}  // namespace
