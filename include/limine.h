// The Limine boot protocol records (base revision 3) that Nimb asks for, written from the
// protocol's published layouts. The loader stage fills the same records, so both sides
// share this header. Pointers in responses point into the higher-half direct map.
#pragma once
#include <stdint.h>

#define LIMINE_COMMON_MAGIC 0xC7B1DD30DF4C8B88ull, 0x0A82E883A194F07Bull

#define LIMINE_REQUESTS_START_MARKER                                                                                   \
    { 0xF6B8F4B39DE7D1AEull, 0xFAB91A6940FCB9CFull, 0x785C6ED015D3E316ull, 0x181E920A7852B9D9ull }
#define LIMINE_REQUESTS_END_MARKER                                                                                     \
    { 0xADC0E0531BB10D03ull, 0x9572709F31764C62ull }
#define LIMINE_BASE_REVISION(n)                                                                                        \
    { 0xF9562B2D5C95A6C8ull, 0x6A7B384944536BDCull, (n) }

#define LIMINE_FRAMEBUFFER_REQUEST                                                                                     \
    { LIMINE_COMMON_MAGIC, 0x9D5827DCD881DD75ull, 0xA3148604F6FAB11Bull }
#define LIMINE_EXECUTABLE_ADDRESS_REQUEST                                                                              \
    { LIMINE_COMMON_MAGIC, 0x71BA76863CC55F63ull, 0xB2644A48C516A487ull }
#define LIMINE_MEMMAP_REQUEST                                                                                          \
    { LIMINE_COMMON_MAGIC, 0x67CF3D9D378A806Full, 0xE304ACDFC50C3C62ull }
#define LIMINE_MODULE_REQUEST                                                                                          \
    { LIMINE_COMMON_MAGIC, 0x3E7E279702BE32AFull, 0xCA1C4F3BD1280CEEull }
#define LIMINE_EFI_SYSTEM_TABLE_REQUEST                                                                                \
    { LIMINE_COMMON_MAGIC, 0x5CEBA5163EAAF6D6ull, 0x0A6981610CF65FCCull }
#define LIMINE_FIRMWARE_TYPE_REQUEST                                                                                   \
    { LIMINE_COMMON_MAGIC, 0x8C2F75D90BEF28A8ull, 0x7045A4688EAC00C3ull }

// These numbers are what the loader stores in limine_memmap_entry.type, so they cannot be
// renumbered. BOOTLOADER_RECLAIMABLE memory holds the responses themselves: copy what is still
// needed before reusing it.
enum : uint64_t {
    LIMINE_MEMMAP_USABLE = 0,
    LIMINE_MEMMAP_RESERVED = 1,
    LIMINE_MEMMAP_ACPI_RECLAIMABLE = 2,
    LIMINE_MEMMAP_ACPI_NVS = 3,
    LIMINE_MEMMAP_BAD_MEMORY = 4,
    LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE = 5,
    LIMINE_MEMMAP_EXECUTABLE_AND_MODULES = 6,
    LIMINE_MEMMAP_FRAMEBUFFER = 7,
};

enum : uint64_t {
    LIMINE_FIRMWARE_TYPE_X86BIOS = 0,
    LIMINE_FIRMWARE_TYPE_UEFI32 = 1,
    LIMINE_FIRMWARE_TYPE_UEFI64 = 2,
};

// One byte wide, like the memory_model fields it is compared with.
enum : uint8_t { LIMINE_FRAMEBUFFER_RGB = 1 };

struct limine_uuid {
    uint32_t a;
    uint16_t b;
    uint16_t c;
    uint8_t d[8];
};
static_assert(sizeof(limine_uuid) == 16);

// Five 8-byte fields (40 bytes) and six 4-byte ones bring the first UUID to offset 64; three UUIDs
// of 16 bytes end the record at 112. Copying a record copies only the pointers, not the file's
// contents or its strings.
struct limine_file {
    uint64_t revision;
    void* address;
    uint64_t size;
    char* path;
    char* string;
    uint32_t media_type;
    uint32_t unused;
    uint32_t tftp_ip;
    uint32_t tftp_port;
    uint32_t partition_index;
    uint32_t mbr_disk_id;
    limine_uuid gpt_disk_uuid;
    limine_uuid gpt_part_uuid;
    limine_uuid part_uuid;
};
static_assert(sizeof(limine_file) == 112);
static_assert(__builtin_offsetof(limine_file, media_type) == 40);
static_assert(__builtin_offsetof(limine_file, gpt_disk_uuid) == 64);

struct limine_video_mode {
    uint64_t pitch;
    uint64_t width;
    uint64_t height;
    uint16_t bpp;
    uint8_t memory_model;
    uint8_t red_mask_size;
    uint8_t red_mask_shift;
    uint8_t green_mask_size;
    uint8_t green_mask_shift;
    uint8_t blue_mask_size;
    uint8_t blue_mask_shift;
};

// Rows are pitch bytes apart, which may be more than width * bpp / 8: pixel (x, y) starts at
// address + y * pitch + x * bpp / 8. The single-byte fields end at offset 41, and unused[7]
// carries the record to 48, where edid_size is aligned.
struct limine_framebuffer {
    void* address;
    uint64_t width;
    uint64_t height;
    uint64_t pitch;
    uint16_t bpp;
    uint8_t memory_model;
    uint8_t red_mask_size;
    uint8_t red_mask_shift;
    uint8_t green_mask_size;
    uint8_t green_mask_shift;
    uint8_t blue_mask_size;
    uint8_t blue_mask_shift;
    uint8_t unused[7];
    uint64_t edid_size;
    void* edid;
    // Record revision 1:
    uint64_t mode_count;
    // Read this and mode_count only when the response's revision is 1 or higher; a revision 0
    // record ends at byte 64.
    limine_video_mode** modes;
};
static_assert(sizeof(limine_framebuffer) == 64 + 16);
static_assert(__builtin_offsetof(limine_framebuffer, bpp) == 32);
static_assert(__builtin_offsetof(limine_framebuffer, edid_size) == 48);

struct limine_framebuffer_response {
    uint64_t revision;
    uint64_t framebuffer_count;
    limine_framebuffer** framebuffers;
};
static_assert(sizeof(limine_framebuffer_response) == 24);

// The loader fills response before the kernel starts and leaves it as it was if it does not know
// the request, so initialise it to null and test it before use.
struct limine_framebuffer_request {
    uint64_t id[4];
    uint64_t revision;
    limine_framebuffer_response* response;
};
static_assert(sizeof(limine_framebuffer_request) == 48);

// Translates image addresses: physical = virtual - virtual_base + physical_base. With bases
// 0xffffffff80000000 and 0x2000000, 0xffffffff80001000 lies at 0x2001000.
struct limine_executable_address_response {
    uint64_t revision;
    uint64_t physical_base;
    uint64_t virtual_base;
};
static_assert(sizeof(limine_executable_address_response) == 24);

struct limine_executable_address_request {
    uint64_t id[4];
    uint64_t revision;
    limine_executable_address_response* response;
};
static_assert(sizeof(limine_executable_address_request) == 48);

struct limine_memmap_entry {
    uint64_t base;
    uint64_t length;
    uint64_t type;
};
static_assert(sizeof(limine_memmap_entry) == 24);

// entries points to an array of entry_count pointers, not to the records themselves, so step
// through the pointers.
struct limine_memmap_response {
    uint64_t revision;
    uint64_t entry_count;
    limine_memmap_entry** entries;
};
static_assert(sizeof(limine_memmap_response) == 24);

struct limine_memmap_request {
    uint64_t id[4];
    uint64_t revision;
    limine_memmap_response* response;
};
static_assert(sizeof(limine_memmap_request) == 48);

struct limine_module_response {
    uint64_t revision;
    uint64_t module_count;
    limine_file** modules;
};
static_assert(sizeof(limine_module_response) == 24);

struct limine_internal_module {
    const char* path;
    const char* string;
    uint64_t flags;
};

// The extra fields follow response, so the first 48 bytes still match limine_request_head. A
// loader looks at them only if the request's revision is at least 1.
struct limine_module_request {
    uint64_t id[4];
    uint64_t revision;
    limine_module_response* response;
    uint64_t internal_module_count;
    limine_internal_module** internal_modules;
};
static_assert(sizeof(limine_module_request) == 64);

struct limine_efi_system_table_response {
    uint64_t revision;
    uint64_t address;  // physical in base revision 3
};
static_assert(sizeof(limine_efi_system_table_response) == 16);

struct limine_efi_system_table_request {
    uint64_t id[4];
    uint64_t revision;
    limine_efi_system_table_response* response;
};
static_assert(sizeof(limine_efi_system_table_request) == 48);

struct limine_firmware_type_response {
    uint64_t revision;
    uint64_t firmware_type;
};
static_assert(sizeof(limine_firmware_type_response) == 16);

struct limine_firmware_type_request {
    uint64_t id[4];
    uint64_t revision;
    limine_firmware_type_response* response;
};
static_assert(sizeof(limine_firmware_type_request) == 48);

// Any request seen by a loader: the common head of every request record.
struct limine_request_head {
    // Matching these four words is enough to recognise a request; the answer then goes to response
    // at offset 40, whatever the request's type.
    uint64_t id[4];
    uint64_t revision;
    void* response;
};
static_assert(sizeof(limine_request_head) == 48);
