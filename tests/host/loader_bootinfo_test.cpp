// Reading GRUB's boot information and the loader's switches.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "bootinfo.h"
#include "switches.h"

namespace {

// Builds multiboot2 boot information tag by tag.
struct Info {
    // Starts with the 8-byte header: the total size, which Done fills in, and a reserved word that
    // stays 0.
    std::vector<uint8_t> b = std::vector<uint8_t>(8, 0);

    // The size field counts the 8-byte tag header and the payload but not the padding that brings
    // the next tag to a multiple of 8. A payload of 5 bytes gives size 13 and takes up 16 bytes.
    void Tag(uint32_t type, const std::vector<uint8_t>& payload) {
        size_t at = b.size();
        b.resize(at + 8 + payload.size());
        uint32_t size = uint32_t(8 + payload.size());
        std::memcpy(&b[at], &type, 4);
        std::memcpy(&b[at + 4], &size, 4);
        if (!payload.empty()) std::memcpy(&b[at + 8], payload.data(), payload.size());
        b.resize((b.size() + 7) & ~size_t(7));
    }
    static void Add32(std::vector<uint8_t>& p, uint32_t v) {
        p.insert(p.end(), (uint8_t*)&v, (uint8_t*)&v + 4);
    }
    static void Add64(std::vector<uint8_t>& p, uint64_t v) {
        p.insert(p.end(), (uint8_t*)&v, (uint8_t*)&v + 8);
    }
    static void AddStr(std::vector<uint8_t>& p, const std::string& s) {
        // The extra byte copies the terminating NUL, which belongs to the tag's payload.
        p.insert(p.end(), s.c_str(), s.c_str() + s.size() + 1);
    }

    void Module(uint32_t start, uint32_t end, const std::string& s) {
        std::vector<uint8_t> p;
        Add32(p, start);
        Add32(p, end);
        AddStr(p, s);
        Tag(3, p);
    }
    void Memory(std::initializer_list<Loader_MbMemEntry> entries) {
        std::vector<uint8_t> p;
        // The entry size: base 8, length 8, type 4 and a reserved 4 bytes make 24. The word after
        // it is the entry version.
        Add32(p, 24);
        Add32(p, 0);
        for (const auto& e : entries) {
            Add64(p, e.base);
            Add64(p, e.length);
            Add32(p, e.type);
            Add32(p, 0);
        }
        Tag(6, p);
    }
    // Call once, after the last tag: the end tag is appended to b itself. The total is written
    // after that, so it includes the end tag's 8 bytes.
    std::vector<uint8_t> Done() {
        Tag(0, {});
        uint32_t total = uint32_t(b.size());
        std::memcpy(&b[0], &total, 4);
        return b;
    }
};

// Holds one of each tag that the tests read back, with two modules. The second memory range ends
// at 0x1FFE0000, and the third has type 2, so it is not ordinary available memory.
Info Typical() {
    Info i;
    std::vector<uint8_t> cmd;
    Info::AddStr(cmd, "kernel-high fb-count-zero");
    i.Tag(1, cmd);
    i.Module(0x105000, 0x10A123, "/boot/kernel.elf /boot/kernel.elf");
    i.Module(0x10B000, 0x10C000, "/boot/modules/a");
    i.Memory({{0, 0x9FC00, 1}, {0x100000, 0x1FEE0000, 1}, {0xFFFC0000, 0x40000, 2}});
    std::vector<uint8_t> fb;
    Info::Add64(fb, 0xFD000000);
    Info::Add32(fb, 4096);
    Info::Add32(fb, 1024);
    Info::Add32(fb, 768);
    // Depth 32, type 1 (direct RGB) and two reserved bytes, followed by a position and size pair
    // for red, green and blue. Red is 8 bits wide at bit 16.
    fb.insert(fb.end(), {32, 1, 0, 0, 16, 8, 8, 8, 0, 8});
    i.Tag(8, fb);
    std::vector<uint8_t> efi;
    Info::Add64(efi, 0x1F5EB018);
    i.Tag(12, efi);
    return i;
}

TEST(LoaderBootInfo, ReadsTheTagsTheLoaderUses) {
    std::vector<uint8_t> raw = Typical().Done();
    static Loader_BootInfo info;
    ASSERT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::OK);
    EXPECT_STREQ(info.cmdline, "kernel-high fb-count-zero");
    ASSERT_EQ(info.moduleCount, 2u);
    EXPECT_EQ(info.modules[0].start, 0x105000u);
    EXPECT_EQ(info.modules[0].end, 0x10A123u);
    EXPECT_STREQ(info.modules[1].string, "/boot/modules/a");
    ASSERT_EQ(info.memCount, 3u);
    EXPECT_EQ(info.mem[1].length, 0x1FEE0000u);
    EXPECT_EQ(info.mem[2].type, 2u);
    ASSERT_TRUE(info.hasFramebuffer);
    EXPECT_EQ(info.fb.address, 0xFD000000u);
    EXPECT_EQ(info.fb.pitch, 4096u);
    EXPECT_EQ(info.fb.bpp, 32);
    EXPECT_EQ(info.fb.redShift, 16);
    EXPECT_EQ(info.fb.redSize, 8);
    EXPECT_EQ(info.fb.blueShift, 0);
    EXPECT_TRUE(info.hasEfi64);
    EXPECT_EQ(info.efi64SystemTable, 0x1F5EB018u);
    EXPECT_EQ(info.infoSize, raw.size());
}

TEST(LoaderBootInfo, RefusesBrokenInformation) {
    static Loader_BootInfo info;
    {
        Info i = Typical();
        i.Tag(99, std::vector<uint8_t>(8, 0));
        // Taken from b without Done, so there is no end tag and the total size has to be written
        // by hand below.
        std::vector<uint8_t> raw = i.b;
        // The added tag fills the last 16 bytes, with its size field 4 bytes in, so the low byte
        // of that field lies 12 from the end. It goes from 16 to 200.
        raw[raw.size() - 12] = 200;  // the last tag claims more than there is, and no end tag
        uint32_t total = uint32_t(raw.size());
        std::memcpy(&raw[0], &total, 4);
        EXPECT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::MALFORMED);
    }
    {
        Info i;
        // The padding after these two bytes is zero, so a parser that looked past the tag's size
        // of 10 would find a terminator there and wrongly accept the string.
        i.Tag(1, {'a', 'b'});  // command line without its NUL
        i.Memory({{0, 0x1000, 1}});
        std::vector<uint8_t> raw = i.Done();
        EXPECT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::MALFORMED);
    }
    {
        Info i;
        i.Module(0x2000, 0x1000, "x");  // ends before it starts
        // The memory map that follows is valid, which leaves the module as the only reason to
        // refuse.
        i.Memory({{0, 0x1000, 1}});
        std::vector<uint8_t> raw = i.Done();
        EXPECT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::MALFORMED);
    }
    {
        Info i;
        i.Module(0x1000, 0x2000, "k");
        std::vector<uint8_t> raw = i.Done();
        EXPECT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::NO_MEMORY_MAP);
    }
    {
        Info i;
        // The <= adds one module more than the limit.
        for (size_t m = 0; m <= LOADER_MAX_MODULES; m++) i.Module(0x1000, 0x2000, "m");
        i.Memory({{0, 0x1000, 1}});
        std::vector<uint8_t> raw = i.Done();
        EXPECT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::TOO_MANY_MODULES);
    }
}

// A memory map whose entry size wraps the offset arithmetic must not be read past its tag.
TEST(LoaderBootInfo, AHugeEntrySizeReadsNothingPastTheMemoryMap) {
    Info i;
    std::vector<uint8_t> map;
    // In 32 bits this entry size acts as -8. The first entry starts 16 bytes into a tag of 24, and
    // 16 + 0xFFFFFFF8 wraps to 8, which would pass a plain check against the tag's end.
    Info::Add32(map, 0xFFFFFFF8);
    Info::Add32(map, 0);
    Info::Add64(map, 0);
    i.Tag(6, map);
    std::vector<uint8_t> raw = i.Done();
    // An exact-size copy, so that the sanitizer sees every byte read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[raw.size()]);
    std::memcpy(exact.get(), raw.data(), raw.size());
    static Loader_BootInfo info;
    // The map's tag is present, so the result is OK and not NO_MEMORY_MAP, even though no entry
    // could be taken from it.
    EXPECT_EQ(Loader_ParseBootInfo(exact.get(), &info), Loader_BootInfoResult::OK);
    EXPECT_EQ(info.memCount, 0u);
}

TEST(LoaderBootInfo, AnIndexedColourFramebufferIsNotOffered) {
    Info i;
    i.Memory({{0, 0x1000, 1}});
    std::vector<uint8_t> fb;
    Info::Add64(fb, 0xB8000);
    Info::Add32(fb, 160);
    Info::Add32(fb, 80);
    Info::Add32(fb, 25);
    // Type 2 is the multiboot2 number for EGA text: 80 columns of 2 bytes make the pitch of 160.
    // Parsing still succeeds; the framebuffer is just not reported.
    fb.insert(fb.end(), {16, 2, 0, 0});
    i.Tag(8, fb);
    std::vector<uint8_t> raw = i.Done();
    static Loader_BootInfo info;
    ASSERT_EQ(Loader_ParseBootInfo(raw.data(), &info), Loader_BootInfoResult::OK);
    EXPECT_FALSE(info.hasFramebuffer);
}

TEST(LoaderSwitches, ReadsEachSwitchAndCountsUnknownWords) {
    // One object serves all the calls, so the checks for false also show that each parse clears
    // what the last one set. kernelHigh, for example, is set by the second call and must be gone
    // after kernel-high-top.
    Loader_Switches s;
    EXPECT_EQ(Loader_ParseSwitches("", &s), 0u);
    EXPECT_FALSE(s.noBaseRevision || s.noFramebuffer || s.fbCountZero || s.kernelHigh || s.verbose);
    EXPECT_EQ(s.firmware, Loader_FirmwareOverride::NONE);

    // The loader's own path is not counted as an unknown word, and both a run of spaces and a tab
    // separate words.
    EXPECT_EQ(Loader_ParseSwitches("/boot/loader.elf  no-base-revision\tno-framebuffer fb-count-zero kernel-high", &s),
              0u);
    EXPECT_TRUE(s.noBaseRevision && s.noFramebuffer && s.fbCountZero && s.kernelHigh);

    EXPECT_EQ(Loader_ParseSwitches("firmware=bios", &s), 0u);
    EXPECT_EQ(s.firmware, Loader_FirmwareOverride::BIOS);
    EXPECT_EQ(Loader_ParseSwitches("firmware=uefi32 verbose", &s), 0u);
    EXPECT_EQ(s.firmware, Loader_FirmwareOverride::UEFI32);
    EXPECT_TRUE(s.verbose);
    EXPECT_EQ(Loader_ParseSwitches("kernel-high-top split-memmap efi-hhdm", &s), 0u);
    EXPECT_TRUE(s.kernelHighTop && s.splitMemmap && s.efiHhdm && !s.kernelHigh);
    // The largest 64-bit value must parse without overflowing.
    EXPECT_EQ(Loader_ParseSwitches("place=18446744073709551615", &s), 0u);
    EXPECT_TRUE(s.seeded);
    EXPECT_EQ(s.seed, 18446744073709551615ull);
    EXPECT_EQ(Loader_ParseSwitches("place=0", &s), 0u);
    // 0 is a valid seed, so only the seeded flag tells place=0 from no place at all.
    EXPECT_TRUE(s.seeded && s.seed == 0);

    // Near misses are not switches.
    EXPECT_EQ(Loader_ParseSwitches("kernel-higher firmware=uefi no-framebuffer place= place=7x", &s), 4u);
    // Four of the five words are unknown, and no-framebuffer among them still takes effect. seeded
    // must be false again although the call before set it.
    EXPECT_FALSE(s.kernelHigh || s.seeded);
    EXPECT_EQ(s.firmware, Loader_FirmwareOverride::NONE);
    EXPECT_TRUE(s.noFramebuffer);
}

}  // namespace
