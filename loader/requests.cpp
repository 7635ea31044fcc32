/*
 * Searches a loaded image, read as 8-byte words, for the header of each boot protocol request and
 * for the base revision tag. The scan first narrows the image to the area between the markers,
 * then collects pointers into the image itself, so later writes through them reach the kernel's
 * own copy. Telling which request a header stands for is a separate step, as is accepting the
 * revision tag.
 */
#include "requests.h"

namespace {

constexpr uint64_t START_MARKER[4] = LIMINE_REQUESTS_START_MARKER;
constexpr uint64_t END_MARKER[2] = LIMINE_REQUESTS_END_MARKER;
constexpr uint64_t BASE_REVISION[3] = LIMINE_BASE_REVISION(0);
constexpr uint64_t COMMON_MAGIC[2] = {LIMINE_COMMON_MAGIC};
constexpr size_t REQUEST_WORDS = sizeof(limine_request_head) / 8;

struct KnownRequest {
    uint64_t id2, id3;
    Loader_RequestKind kind;
};

constexpr uint64_t FRAMEBUFFER_ID[4] = LIMINE_FRAMEBUFFER_REQUEST;
constexpr uint64_t EXECUTABLE_ADDRESS_ID[4] = LIMINE_EXECUTABLE_ADDRESS_REQUEST;
constexpr uint64_t MEMMAP_ID[4] = LIMINE_MEMMAP_REQUEST;
constexpr uint64_t MODULE_ID[4] = LIMINE_MODULE_REQUEST;
constexpr uint64_t EFI_SYSTEM_TABLE_ID[4] = LIMINE_EFI_SYSTEM_TABLE_REQUEST;
constexpr uint64_t FIRMWARE_TYPE_ID[4] = LIMINE_FIRMWARE_TYPE_REQUEST;

// Only the last two id words are kept, since the first two are the magic that requests share.
constexpr KnownRequest KNOWN[] = {
    {FRAMEBUFFER_ID[2], FRAMEBUFFER_ID[3], Loader_RequestKind::FRAMEBUFFER},
    {EXECUTABLE_ADDRESS_ID[2], EXECUTABLE_ADDRESS_ID[3], Loader_RequestKind::EXECUTABLE_ADDRESS},
    {MEMMAP_ID[2], MEMMAP_ID[3], Loader_RequestKind::MEMMAP},
    {MODULE_ID[2], MODULE_ID[3], Loader_RequestKind::MODULE},
    {EFI_SYSTEM_TABLE_ID[2], EFI_SYSTEM_TABLE_ID[3], Loader_RequestKind::EFI_SYSTEM_TABLE},
    {FIRMWARE_TYPE_ID[2], FIRMWARE_TYPE_ID[3], Loader_RequestKind::FIRMWARE_TYPE},
};

// Comparing words - at with n, after checking at, avoids the overflow that at + n could have.
bool WordsAt(const uint64_t* image, size_t words, size_t at, const uint64_t* pattern, size_t n) {
    if (at > words || words - at < n) return false;
    for (size_t i = 0; i < n; i++) {
        if (image[at + i] != pattern[i]) return false;
    }
    return true;
}

// The third word holds the revision the kernel asks for, so only two words are matched, but three
// must fit because the caller reads tag[2].
uint64_t* FindBaseRevision(uint64_t* image, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
        if (to - i >= 3 && WordsAt(image, to, i, BASE_REVISION, 2)) return image + i;
    }
    return nullptr;
}

}  // namespace

void Loader_ScanRequests(uint64_t* image, size_t words, Loader_RequestScan* out) {
    out->baseRevision = nullptr;
    out->count = 0;

    size_t from = 0;
    // There is no break, so the last start marker wins; the end marker is then sought only after
    // it.
    for (size_t i = 0; i < words; i++) {
        if (WordsAt(image, words, i, START_MARKER, 4)) from = i + 4;
    }
    size_t to = words;
    for (size_t i = from; i < words; i++) {
        if (WordsAt(image, words, i, END_MARKER, 2)) {
            to = i;
            break;
        }
    }

    for (size_t i = from; i < to && out->count < LOADER_MAX_REQUESTS;) {
        // The magic alone is enough here, so requests of unknown kind are collected too. The whole
        // header must fit before the end, because its response field may be written later.
        if (WordsAt(image, to, i, COMMON_MAGIC, 2) && to - i >= REQUEST_WORDS) {
            out->requests[out->count++] = reinterpret_cast<limine_request_head*>(image + i);
            // Steps over the whole header, so its own words are not examined as the start of
            // another request.
            i += REQUEST_WORDS;
        } else {
            i++;
        }
    }

    out->baseRevision = FindBaseRevision(image, from, to);
    // A tag outside the marked area still counts, but only when the area has none.
    if (out->baseRevision == nullptr) out->baseRevision = FindBaseRevision(image, 0, words);
}

Loader_RequestKind Loader_KindOfRequest(const limine_request_head* request) {
    if (request->id[0] != COMMON_MAGIC[0] || request->id[1] != COMMON_MAGIC[1]) return Loader_RequestKind::UNKNOWN;
    for (const KnownRequest& k : KNOWN) {
        if (request->id[2] == k.id2 && request->id[3] == k.id3) return k.kind;
    }
    return Loader_RequestKind::UNKNOWN;
}

bool Loader_HonourBaseRevision(uint64_t* tag) {
    // The test comes before both writes, so a tag asking for another revision keeps its words and
    // the kernel can see that it was not honoured.
    if (tag == nullptr || tag[2] != LOADER_BASE_REVISION) return false;
    tag[1] = LOADER_BASE_REVISION;
    tag[2] = 0;
    return true;
}
