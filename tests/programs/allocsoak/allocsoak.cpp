// 100000 ualloc/ufree pairs of mixed sizes, up to 32 blocks held at a time: each new block
// must read as zero and lie apart from the others, and each keeps what was written into
// it (a word per page and its last byte) until it is freed.
#include "nimb.h"

#ifndef ALLOCSOAK_PAIRS
// Repeatedly picks a random slot and toggles it: an empty one is filled by Take, a full one is
// checked and freed by Give. The slot table is the shared record of what is held, and a null block
// means a free slot. Take writes marks derived from the block's address, size and offsets, and
// Give recomputes them, so nothing else has to be remembered. Failures are counted throughout and
// decide the exit code.
#define ALLOCSOAK_PAIRS 100000
#endif

constexpr int SLOTS = 32;
constexpr uint64_t PAGE = 0x1000;

struct Held {
    uint8_t* block;
    uint64_t size;
};
static Held Slots[SLOTS];
// A fixed seed makes the sequence of picks repeatable. It must not be zero, because the shifts in
// Next would then stay at zero.
static uint64_t Seed = 0x3C6EF372FE94F82Bull;
static uint64_t Failed = 0;
static uint64_t Highest = 0;  // the end of the highest block given

static uint64_t Next() {
    Seed ^= Seed >> 12;
    Seed ^= Seed << 25;
    Seed ^= Seed >> 27;
    return Seed * 0x2545F4914F6CDD1Dull;
}

// Sixty percent are 1 to 4096 bytes, 35 percent end up to 63 bytes short of 1 to 8 whole pages,
// and the rest are 8 to 64 whole pages. The result is never zero.
static uint64_t MixedSize() {
    uint64_t pick = Next() % 100;
    if (pick < 60) return 1 + Next() % PAGE;
    if (pick < 95) return PAGE * (1 + Next() % 8) - Next() % 64;
    return PAGE * (8 + Next() % 57);
}

// Despite its name, `page` receives the byte offset of the page. Mixing in address and size tells
// apart pages of different blocks.
static uint64_t Mark(const Held& h, uint64_t page) {
    return reinterpret_cast<uint64_t>(h.block) ^ (h.size << 20) ^ page;
}

static void Fail(const char* what, uint64_t i, const Held& h) {
    // Every failure counts, but only the first ten are printed.
    if (Failed++ < 10)
        printOn(SERIAL, "allocsoak: pair %lu: %s (block 0x%lX of %lu bytes)\n", i, what,
                reinterpret_cast<uint64_t>(h.block), h.size);
}

static bool Apart(const Held& h) {
    uint64_t a = reinterpret_cast<uint64_t>(h.block), aEnd = a + h.size;
    for (const Held& o : Slots) {
        if (o.block == nullptr || o.block == h.block) continue;
        uint64_t b = reinterpret_cast<uint64_t>(o.block);
        // Ranges are half-open, so a block ending at 0x11000 and one starting there are apart.
        if (a < b + o.size && b < aEnd) return false;
    }
    return true;
}

static void Take(Held& h, uint64_t i) {
    h.size = MixedSize();
    h.block = static_cast<uint8_t*>(ualloc(h.size));
    if (h.block == nullptr) {
        Fail("ualloc gave 0", i, h);
        if (Failed <= 10) {
            uint64_t held = 0, bytes = 0;
            for (const Held& o : Slots)
                if (o.block != nullptr) held++, bytes += o.size;
            // Trying a single page shows whether just this size was refused or memory is refused
            // altogether.
            void* small = ualloc(PAGE);
            printOn(SERIAL, "allocsoak: holding %lu blocks of %lu bytes in all, highest end so far 0x%lX; a page %s\n",
                    held, bytes, Highest, small != nullptr ? "is still given" : "is refused too");
            if (small != nullptr) ufree(small);
        }
        return;
    }
    if (!Apart(h)) Fail("block overlaps another", i, h);
    if (reinterpret_cast<uint64_t>(h.block) + h.size > Highest) Highest = reinterpret_cast<uint64_t>(h.block) + h.size;
    // Read before the loop, since in a short block the first mark would overwrite this byte.
    bool zero = h.block[h.size - 1] == 0;
    for (uint64_t off = 0; off < h.size; off += PAGE) {
        // The last page may hold fewer than 8 bytes: size 0x1003 leaves 3 at offset 0x1000, so
        // only part of the mark is written.
        uint64_t n = h.size - off < 8 ? h.size - off : 8;
        for (uint64_t k = 0; k < n; k++) zero = zero && h.block[off + k] == 0;
        uint64_t mark = Mark(h, off);
        memcpy(h.block + off, &mark, n);
    }
    if (!zero) Fail("new block does not read as zero", i, h);
    // Must follow the marks, because it may replace the last byte of one.
    h.block[h.size - 1] = static_cast<uint8_t>(h.size);
}

static void Give(Held& h, uint64_t i) {
    bool kept = h.block[h.size - 1] == static_cast<uint8_t>(h.size);
    // The strict comparison skips a mark that reaches the final byte, which Take overwrote. Size
    // 0x1008 skips the mark at 0x1000, while 0x1009 checks it.
    for (uint64_t off = 0; off + 8 < h.size; off += PAGE) {
        uint64_t mark = 0;
        memcpy(&mark, h.block + off, 8);
        kept = kept && mark == Mark(h, off);
    }
    if (!kept) Fail("block lost its contents", i, h);
    if (ufree(h.block) != 0) Fail("ufree refused the block", i, h);
    // Cleared last, because the messages above still print the address.
    h.block = nullptr;
}

int main() {
    put(PROC_NAME, "allocsoak", 9);
    uint64_t pairs = 0;
    // Counts finished pairs, not rounds, since filling a slot is only half a pair.
    for (uint64_t i = 0; pairs < ALLOCSOAK_PAIRS; i++) {
        Held& h = Slots[Next() % SLOTS];
        if (h.block == nullptr) {
            Take(h, pairs);
            if (h.block == nullptr) pairs++;  // a refused ualloc ends its pair
        } else {
            Give(h, pairs);
            pairs++;
            if (pairs % 20000 == 0) printOn(SERIAL, "allocsoak: %lu pairs\n", pairs);
        }
    }
    // Blocks still held are checked and freed too, without adding to the pair count.
    for (Held& h : Slots)
        if (h.block != nullptr) Give(h, pairs);
    printOn(SERIAL, "allocsoak: %lu pairs, %lu failed\n", pairs, Failed);
    return Failed == 0 ? 0 : 1;
}
