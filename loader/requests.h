// Finding the kernel's boot protocol requests in its loaded image.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "limine.h"

constexpr size_t LOADER_MAX_REQUESTS = 64;
constexpr uint64_t LOADER_BASE_REVISION = 3;

enum class Loader_RequestKind : uint8_t {
    UNKNOWN,
    FRAMEBUFFER,
    EXECUTABLE_ADDRESS,
    MEMMAP,
    MODULE,
    EFI_SYSTEM_TABLE,
    FIRMWARE_TYPE,
};

struct Loader_RequestScan {
    uint64_t* baseRevision;  // the three-word tag, or null
    size_t count;
    limine_request_head* requests[LOADER_MAX_REQUESTS];
};

// Scans `words` 8-byte words of the image. Requests count only between the last start
// marker and the first end marker after it (the whole image where a marker is missing).
// The base revision tag is taken from that area, else from anywhere in the image.
void Loader_ScanRequests(uint64_t* image, size_t words, Loader_RequestScan* out);

Loader_RequestKind Loader_KindOfRequest(const limine_request_head* request);

// Honours a base revision tag that asks for the revision this loader implements: the
// third word becomes 0 and the second the revision used. Other requests are left alone.
bool Loader_HonourBaseRevision(uint64_t* tag);
