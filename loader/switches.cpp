#include "switches.h"

namespace {

bool WordIs(const char* word, size_t length, const char* name) {
    size_t i = 0;
    for (; i < length; i++) {
        if (name[i] != word[i]) return false;
    }
    // The name must end where the word does: "kernel-high" matches the first 11 letters of
    // "kernel-high-top" but is refused because a '-' follows. A longer word already fails in the
    // loop, at the name's terminator.
    return name[i] == 0;
}

// "place=N", N decimal: the seed of a drawn placement.
bool ApplySeed(const char* word, size_t length, Loader_Switches* out) {
    const char prefix[] = "place=";
    constexpr size_t PREFIX = sizeof(prefix) - 1;
    if (length <= PREFIX || length > PREFIX + 20 || !WordIs(word, PREFIX, prefix)) return false;
    uint64_t seed = 0;
    for (size_t i = PREFIX; i < length; i++) {
        if (word[i] < '0' || word[i] > '9') return false;
        seed = seed * 10 + uint64_t(word[i] - '0');
    }
    out->seeded = true;
    out->seed = seed;
    return true;
}

bool ApplySwitch(const char* word, size_t length, Loader_Switches* out) {
    if (WordIs(word, length, "no-base-revision"))
        out->noBaseRevision = true;
    else if (WordIs(word, length, "no-framebuffer"))
        out->noFramebuffer = true;
    else if (WordIs(word, length, "fb-count-zero"))
        out->fbCountZero = true;
    else if (WordIs(word, length, "kernel-high"))
        out->kernelHigh = true;
    else if (WordIs(word, length, "kernel-high-top"))
        out->kernelHighTop = true;
    else if (WordIs(word, length, "split-memmap"))
        out->splitMemmap = true;
    else if (WordIs(word, length, "efi-hhdm"))
        out->efiHhdm = true;
    else if (WordIs(word, length, "verbose"))
        out->verbose = true;
    else if (WordIs(word, length, "firmware=bios"))
        out->firmware = Loader_FirmwareOverride::BIOS;
    else if (WordIs(word, length, "firmware=uefi32"))
        out->firmware = Loader_FirmwareOverride::UEFI32;
    else if (ApplySeed(word, length, out))
        return true;
    else
        return word[0] == '/';
    return true;
}

}  // namespace

// Clears `out` first, so earlier settings do not survive. "/boot/x verbose foo" sets verbose and
// returns 1.
size_t Loader_ParseSwitches(const char* cmdline, Loader_Switches* out) {
    *out = {};
    size_t unknown = 0;
    const char* p = cmdline;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == 0) break;
        const char* word = p;
        while (*p != 0 && *p != ' ' && *p != '\t') p++;
        if (!ApplySwitch(word, size_t(p - word), out)) unknown++;
    }
    return unknown;
}
