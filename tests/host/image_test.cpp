// The kernel image as a loader sees it: the request records, in the protocol's order,
// between the start and end markers at the front of the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

#include "limine.h"

namespace {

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
};

Section FindSection(const std::vector<uint8_t>& elf, const char* wanted, uint64_t* lowestAddr) {
    Section result;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
    const char* names = reinterpret_cast<const char*>(elf.data() + sh[eh->e_shstrndx].sh_offset);
    *lowestAddr = UINT64_MAX;
    for (int i = 0; i < eh->e_shnum; i++) {
        if ((sh[i].sh_flags & SHF_ALLOC) && sh[i].sh_addr < *lowestAddr) *lowestAddr = sh[i].sh_addr;
        if (strcmp(names + sh[i].sh_name, wanted) == 0) {
            result = {sh[i].sh_addr, sh[i].sh_offset, sh[i].sh_size, true};
        }
    }
    return result;
}

TEST(KernelImage, RequestsComeFirstInProtocolOrder) {
    std::vector<uint8_t> elf = ReadFile("build/kernel.elf");
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr)) << "build/kernel.elf missing (make builds it first)";
    uint64_t lowest;
    Section s = FindSection(elf, ".limine_requests", &lowest);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.addr, 0xffffffff80000000ull);
    EXPECT_EQ(s.addr, lowest);

    const uint64_t* w = reinterpret_cast<const uint64_t*>(elf.data() + s.offset);
    const uint64_t start[4] = LIMINE_REQUESTS_START_MARKER;
    const uint64_t base[3] = LIMINE_BASE_REVISION(3);
    const uint64_t end[2] = LIMINE_REQUESTS_END_MARKER;
    struct Expected {
        uint64_t id[4];
        uint64_t revision;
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
        for (size_t i = 5; i < requests[r].words; i++) EXPECT_EQ(w[at + i], 0u) << "request " << r;
        at += requests[r].words;
    }
    for (uint64_t v : end) EXPECT_EQ(w[at++], v);
    EXPECT_EQ(at * 8, s.size);
}

}  // namespace
