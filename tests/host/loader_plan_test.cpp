// The loader's whole placement plan on machines shaped like GRUB's: the default keeps
// free only what the kernel takes, the named shapes land where a real Limine loader put
// the kernel and modules, and seeded placements keep every rule of the protocol while
// reaching every shape.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "entry.h"
#include "output.h"
#include "plan.h"

uint8_t Loader_ImageStart[1];
uint8_t Loader_ImageEnd[1];
void Loader_Fail(const char* why) {
    throw std::runtime_error(why);
}

namespace {

constexpr uint64_t MiB = 1 << 20, GiB = 1ull << 30, MIB2 = 2 * MiB;
constexpr uint64_t BOOT_INFO = 0x10000;  // below what the loader hands out

struct Range {
    uint64_t base, end;
};

bool Overlap(Range a, Range b) {
    return a.base < b.end && b.base < a.end;
}

struct Machine {
    const char* name;
    bool uefi;
    std::vector<Range> available;
};

// GRUB's maps on q35 (SeaBIOS keeps the last 0x21000 below the RAM's end; OVMF holds
// pieces of low RAM and the top of it).
Machine Bios(const char* name, uint64_t ram) {
    uint64_t low = ram > 2 * GiB ? 2 * GiB : ram;
    Machine m = {name, false, {{0, 0x9F000}, {MiB, low - 0x21000}}};
    if (ram > low) m.available.push_back({4 * GiB, 4 * GiB + ram - low});
    return m;
}

Machine Uefi(const char* name, uint64_t ram) {
    uint64_t low = ram > 2 * GiB ? 2 * GiB : ram;
    Machine m = {name,
                 true,
                 {{0, 0xA0000},
                  {MiB, 0x806000},
                  {0x808000, 0x810000},
                  {0x900000, low - 0x1560000},
                  {low - 0x145E000, low - 0xB14000},
                  {low - 0x802000, low - 0x10C000}}};
    if (ram > low) m.available.push_back({4 * GiB, 4 * GiB + ram - low});
    return m;
}

struct Boot {
    Loader_BootInfo info{};
    Loader_KernelImage kernel{};
    std::vector<std::string> names;
};

// The kernel's file and then the modules back to back from `at`, page aligned, as GRUB
// loads them.
void MakeBoot(Boot* out, const Machine& m, uint64_t span, uint64_t file, const std::vector<uint64_t>& modules,
              uint64_t at = 0x128000) {
    Boot& b = *out;
    for (const Range& r : m.available) b.info.mem[b.info.memCount++] = {r.base, r.end - r.base, MB2_MEMORY_AVAILABLE};
    b.info.mem[b.info.memCount++] = {0xB0000000, 0x10000000, 2};
    b.info.hasEfi64 = m.uefi;
    b.info.infoSize = 0x1000;
    b.info.cmdline = "";
    std::vector<uint64_t> sizes = {file};
    sizes.insert(sizes.end(), modules.begin(), modules.end());
    b.names.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        b.names.push_back("/boot/modules/m" + std::to_string(i) + ".bin");
        b.info.modules[i] = {at, at + sizes[i], b.names[i].c_str()};
        at = Mem_PageRoundUp(at + sizes[i]);
    }
    b.info.moduleCount = sizes.size();
    b.kernel.virtBase = 0xffffffff80000000;
    b.kernel.span = span;
}

Loader_Plan Plan(const Boot& b, const char* cmdline, Loader_Allocator* alloc) {
    Loader_Switches s;
    Loader_ParseSwitches(cmdline, &s);
    *alloc = Loader_Allocator{};
    return Loader_MakePlan(b.info, s, b.kernel, BOOT_INFO, alloc);
}

bool InAvailable(const Machine& m, Range r) {
    for (const Range& a : m.available)
        if (a.base <= r.base && r.end <= a.end) return true;
    return false;
}

const std::vector<uint64_t> SIX_SMALL = {0x191, 0x1D9, 0x249, 0xBB9, 0xCB1, 0xC95};

// ---- The default placement ----

// A module in the page stack's customary place stays where GRUB put it; one in the block
// the kernel's page-table region is tried in first is moved.
TEST(LoaderPlan, DefaultMovesOnlyWhatLiesWhereTheKernelGoes) {
    Machine m = Bios("BIOS 128M", 128 * MiB);
    Boot b;
    MakeBoot(&b, m, 0x58000, 0x5D000, {0x1000, 48 * MiB});
    Loader_Allocator alloc;
    Loader_Plan p = Plan(b, "", &alloc);
    Range window = {p.window.base, p.window.end};
    EXPECT_EQ(p.window.base, Loader_AlignDown(p.kernelPhys, MIB2) - MIB2);
    EXPECT_EQ((p.kernelPhys + 0x58000) % MIB2, 0u) << std::hex << p.kernelPhys;
    for (size_t i = 1; i < b.info.moduleCount; i++) {
        Range grub = {b.info.modules[i].start, Mem_PageRoundUp(b.info.modules[i].end)};
        EXPECT_EQ(p.modulePhys[i] == grub.base, !Overlap(grub, window)) << i;
    }
    // The 48 MiB module covers 0x2200000 and stays; the kernel goes above it.
    EXPECT_EQ(p.modulePhys[2], b.info.modules[2].start);
    EXPECT_GT(p.kernelPhys, b.info.modules[2].end);
}

// 64 MiB of program on a 128 MiB machine: nothing the kernel takes lies under it, so it
// stays; a placement that must copy it has no second 64 MiB and says so.
TEST(LoaderPlan, BigModuleStaysAndOutOfMemoryNamesWhatAndHowMuch) {
    Machine m = Bios("BIOS 128M", 128 * MiB);
    Boot b;
    MakeBoot(&b, m, 0x58000, 0x5D000, {0x1000, 64 * MiB, 0x1000});
    Loader_Allocator alloc;
    Loader_Plan p = Plan(b, "", &alloc);
    EXPECT_EQ(p.modulePhys[2], b.info.modules[2].start);
    try {
        Plan(b, "place=1", &alloc);
        ADD_FAILURE() << "a second 64 MiB was found";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "out of memory for module /boot/modules/m2.bin: 67108864 bytes asked for");
    }
}

// ---- As a real Limine loader places things ----

struct Shape {
    Machine machine;
    const char* switches;
    uint64_t span, file;  // the build: its image and the size of its file
    uint64_t kernel, lowestModule, highestModule;
};

// The measured placements: a build of 0x3B000 bytes (file 0x47000) and one of 0x58000
// (file 0x5CC20), six one-page modules. UEFI moves from run to run; the rows take the
// runs this model gives (0x19E17000 at 512 MiB was one of them) and, where none was
// measured, the same offset in the measured block.
TEST(LoaderPlan, NamedShapesReproduceTheMeasuredPlacements) {
    const Shape shapes[] = {
        {Bios("BIOS 64M", 64 * MiB), "kernel-high", 0x3B000, 0x47000, 0x3E0E000, 0x3DDD000, 0x3DFB000},
        {Bios("BIOS 512M", 512 * MiB), "kernel-high", 0x3B000, 0x47000, 0x1FE0E000, 0x1FDDD000, 0x1FDFB000},
        {Bios("BIOS 128M", 128 * MiB), "kernel-high", 0x58000, 0x5CC20, 0x7DDB000, 0x7DAA000, 0x7DC8000},
        {Bios("BIOS 512M", 512 * MiB), "kernel-high", 0x58000, 0x5CC20, 0x1FDDB000, 0x1FDAA000, 0x1FDC8000},
        {Bios("BIOS 1G", 1 * GiB), "kernel-high", 0x58000, 0x5CC20, 0x3FDDB000, 0x3FDAA000, 0x3FDC8000},
        {Bios("BIOS 4G", 4 * GiB), "kernel-high-top", 0x58000, 0x5CC20, 0x7FDDB000, 0x17FFFA000, 0x17FFFF000},
        {Bios("BIOS 8G", 8 * GiB), "kernel-high-top", 0x3B000, 0x47000, 0x7FE0E000, 0x27FFFA000, 0x27FFFF000},
        {Uefi("UEFI 128M", 128 * MiB), "kernel-high", 0x3B000, 0x47000, 0x1E4A000, 0x1E18000, 0x1E36000},
        {Uefi("UEFI 128M", 128 * MiB), "kernel-high", 0x58000, 0x5CC20, 0x1E17000, 0x1DE5000, 0x1E03000},
        {Uefi("UEFI 512M", 512 * MiB), "kernel-high", 0x58000, 0x5CC20, 0x19E17000, 0x19DE5000, 0x19E03000},
        {Uefi("UEFI 1G", 1 * GiB), "kernel-high", 0x58000, 0x5CC20, 0x39E17000, 0x39DE5000, 0x39E03000},
        {Uefi("UEFI 4G", 4 * GiB), "kernel-high-top", 0x58000, 0x5CC20, 0x79E17000, 0x17FFFA000, 0x17FFFF000},
    };
    for (const Shape& s : shapes) {
        Boot b;
        MakeBoot(&b, s.machine, s.span, s.file, SIX_SMALL);
        Loader_Allocator alloc;
        Loader_Plan p = Plan(b, s.switches, &alloc);
        SCOPED_TRACE(std::string(s.machine.name) + " " + s.switches);
        EXPECT_EQ(p.kernelPhys, s.kernel) << std::hex << p.kernelPhys;
        uint64_t lo = ~0ull, hi = 0;
        for (size_t i = 1; i < b.info.moduleCount; i++) {
            lo = std::min(lo, p.modulePhys[i]);
            hi = std::max(hi, p.modulePhys[i]);
        }
        EXPECT_EQ(lo, s.lowestModule) << std::hex << lo;
        EXPECT_EQ(hi, s.highestModule) << std::hex << hi;
        EXPECT_EQ(p.window.base, p.window.end);  // nothing kept free
    }
}

// ---- Drawn from a seed ----

struct Seen {
    bool crossing = false, inBlock = false, fewPages = false, onBoundary = false;
    bool justBelow = false, kernelBlock = false, blockBelow = false, above = false, above4G = false;
};

void CheckSeeded(const Machine& m, const Boot& b, const Loader_Plan& p, Seen* seen) {
    uint64_t span = Mem_PageRoundUp(b.kernel.span);
    Range kernel = {p.kernelPhys, p.kernelPhys + span};
    EXPECT_EQ(kernel.base % 4096, 0u);
    EXPECT_LE(kernel.end, 4 * GiB);
    EXPECT_GE(kernel.base, MiB);
    EXPECT_TRUE(InAvailable(m, kernel)) << std::hex << kernel.base;
    std::vector<Range> taken = {kernel, {BOOT_INFO, BOOT_INFO + b.info.infoSize}};
    for (size_t i = 0; i < b.info.moduleCount; i++)
        taken.push_back({b.info.modules[i].start, Mem_PageRoundUp(b.info.modules[i].end)});
    uint64_t block = Loader_AlignDown(kernel.base, MIB2), offset = kernel.base - block;
    seen->crossing |= kernel.end > block + MIB2;
    seen->inBlock |= kernel.end <= block + MIB2 && offset > 0x20000;
    seen->fewPages |= offset > 0 && offset <= 0x10000;
    seen->onBoundary |= offset == 0;
    for (size_t i = 1; i < b.info.moduleCount; i++) {
        Range mod = {p.modulePhys[i],
                     p.modulePhys[i] + Mem_PageRoundUp(b.info.modules[i].end - b.info.modules[i].start)};
        EXPECT_EQ(mod.base % 4096, 0u);
        EXPECT_TRUE(InAvailable(m, mod)) << std::hex << mod.base;
        for (size_t t = 0; t < taken.size(); t++) EXPECT_FALSE(Overlap(mod, taken[t])) << i << " " << t;
        taken.push_back(mod);
        seen->justBelow |= mod.end <= kernel.base && kernel.base - mod.end < 0x20000;
        seen->kernelBlock |= mod.base >= block && mod.end <= Loader_AlignUp(kernel.end, MIB2);
        seen->blockBelow |= mod.base >= block - MIB2 && mod.end <= block;
        seen->above |= mod.base >= kernel.end && mod.end <= 4 * GiB;
        seen->above4G |= mod.base >= 4 * GiB;
    }
    Range stack = {p.stackBase, p.stackBase + LOADER_HANDOFF_STACK_SIZE};
    EXPECT_TRUE(InAvailable(m, stack));
    for (const Range& t : taken) EXPECT_FALSE(Overlap(stack, t));
}

// Every seed keeps the rules (page aligned, in available RAM, clear of each other and of
// what GRUB and the loader hold); over a few hundred seeds every shape turns up.
TEST(LoaderPlan, SeededPlacementsKeepTheRulesAndReachEveryShape) {
    const Machine machines[] = {Bios("BIOS 64M", 64 * MiB), Uefi("UEFI 128M", 128 * MiB), Bios("BIOS 4G", 4 * GiB),
                                Uefi("UEFI 4G", 4 * GiB)};
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        Boot b;
        MakeBoot(&b, m, 0x65000, 0x60000, SIX_SMALL);
        Seen seen;
        for (uint64_t seed = 0; seed < 300; seed++) {
            std::string cmd = "place=" + std::to_string(seed);
            Loader_Allocator alloc;
            Loader_Plan p = Plan(b, cmd.c_str(), &alloc);
            CheckSeeded(m, b, p, &seen);
        }
        EXPECT_TRUE(seen.crossing && seen.inBlock && seen.fewPages && seen.onBoundary);
        EXPECT_TRUE(seen.justBelow && seen.kernelBlock && seen.blockBelow && seen.above);
        EXPECT_EQ(seen.above4G, m.available.back().base >= 4 * GiB);
    }
}

TEST(LoaderPlan, OneSeedOnePlacement) {
    Machine m = Uefi("UEFI 512M", 512 * MiB);
    Boot b;
    MakeBoot(&b, m, 0x65000, 0x60000, SIX_SMALL);
    Loader_Allocator a1, a2;
    Loader_Plan p1 = Plan(b, "place=7", &a1), p2 = Plan(b, "place=7", &a2), p3 = Plan(b, "place=8", &a2);
    EXPECT_EQ(p1.kernelPhys, p2.kernelPhys);
    for (size_t i = 1; i < b.info.moduleCount; i++) EXPECT_EQ(p1.modulePhys[i], p2.modulePhys[i]);
    EXPECT_NE(p1.kernelPhys, p3.kernelPhys);
}

}  // namespace
