/*
 * Answers the kernel's requests by building the response records in one block of reclaimable
 * memory and writing their addresses into the loaded image. The block is allocated first, so that
 * its own record appears in the memory map; requests are answered next, and the map is filled
 * last, only if one was asked for. The loader writes through physical addresses, while the
 * pointers it stores for the kernel are direct-map addresses. The result is the direct-map address
 * of a GDT pointer placed in the same block.
 */
#include "responses.h"
#include "entry.h"
#include "limine.h"
#include "memmap.h"
#include "output.h"
#include "paging.h"
#include "requests.h"

namespace {

constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;

// Packed because the lgdt instruction reads the base directly after the two-byte limit; padding
// would move it.
struct GdtPointer {
    uint16_t limit;
    uint64_t base;
} __attribute__((packed));
static_assert(sizeof(GdtPointer) == 10);

// Uses a physical address as a pointer, which works only where the loader has memory identity
// mapped.
template <typename T>
T* At(uint64_t phys) {
    return reinterpret_cast<T*>(phys);
}

// The reverse for the kernel's use: the pointer's value is taken as a physical address and moved
// into the direct map. Pass it loader pointers only, not ones already converted.
template <typename T>
uint64_t HhdmOf(T* p) {
    return Loader_DirectMapOf(reinterpret_cast<uint64_t>(p));
}

size_t StringLength(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// Bump allocation inside one bootloader-reclaimable block for the responses and their
// records; the memory map response is made empty when asked for and filled last.
struct Builder {
    const Loader_Answers& a;
    Loader_Allocator* alloc;
    // Physical address of the first unused byte; it only moves up, and nothing is given back.
    uint64_t next;
    uint64_t end;
    // Null until a request asks for the map, which is how FillMemMap knows whether to build one.
    limine_memmap_response* memmap;
};

// Each piece starts on a 16-byte boundary: with next at 0x5009, a 24-byte piece lies at 0x5010 and
// next becomes 0x5028. Running past the end halts.
uint64_t Take(Builder& b, uint64_t size) {
    uint64_t at = Loader_AlignUp(b.next, 16);
    if (at + size > b.end) Loader_Fail("out of room for the boot protocol responses");
    b.next = at + size;
    // Fields that the builders leave unset, such as a revision of 0, rely on this clearing.
    for (uint64_t i = 0; i < size; i++) At<uint8_t>(at)[i] = 0;
    return at;
}

template <typename T>
T* New(Builder& b) {
    return At<T>(Take(b, sizeof(T)));
}

// Takes a length rather than relying on a terminator, so a path can be cut out of a longer text.
char* CopyString(Builder& b, const char* s, size_t n) {
    char* copy = At<char>(Take(b, n + 1));
    for (size_t i = 0; i < n; i++) copy[i] = s[i];
    copy[n] = 0;
    return copy;
}

// A set of n ranges has at most 2n edges, so cutting them into disjoint pieces yields fewer than
// 2n entries. The 4 spare ranges cover those that FillMemMap adds for the loader's image and the
// framebuffer.
size_t MemMapCapacity(const Builder& b) {
    size_t capacity = 2 * (b.a.info.memCount + b.alloc->placedCount + 4);
    return b.a.switches.splitMemmap ? capacity + LOADER_SPLIT_ENTRIES : capacity;
}

void AllocArena(Builder& b) {
    const Loader_BootInfo& info = b.a.info;
    // The fixed 4096 bytes hold the small responses. Each module adds its file record, an 8-byte
    // list slot and up to 16 bytes lost to alignment.
    uint64_t size = 4096 + (info.moduleCount + 1) * (sizeof(limine_file) + 8 + 16);
    // A text becomes two strings, hence 2 bytes for terminators and 32 for aligning both copies.
    for (size_t i = 0; i < info.moduleCount; i++) size += StringLength(info.modules[i].string) + 2 + 32;
    // The arena itself adds one record at most, already counted by MemMapCapacity.
    size += (MemMapCapacity(b) + 2) * (sizeof(limine_memmap_entry) + 8) + 64;
    // This may add a record, raising the capacity by two entries: with 10 map entries and 5
    // records it goes from 38 to 40. The + 2 in the size above makes room for that.
    b.next = Loader_AllocOrFail(b.alloc, size, RECLAIMABLE, "the boot protocol responses");
    b.end = b.next + Mem_PageRoundUp(size);
}

uint64_t FramebufferResponse(Builder& b) {
    const Loader_BootInfo& info = b.a.info;
    const Loader_Switches& sw = b.a.switches;
    // Returning 0 leaves the request unanswered. The switch for a zero count gives an answer even
    // without a framebuffer, but noFramebuffer overrides it.
    if (sw.noFramebuffer || (!info.hasFramebuffer && !sw.fbCountZero)) return 0;
    auto* r = New<limine_framebuffer_response>(b);
    r->revision = 1;
    if (sw.fbCountZero) return HhdmOf(r);
    auto* fb = New<limine_framebuffer>(b);
    const Loader_MbFramebuffer& g = info.fb;
    fb->address = reinterpret_cast<void*>(Loader_DirectMapOf(g.address));
    fb->width = g.width;
    fb->height = g.height;
    fb->pitch = g.pitch;
    fb->bpp = g.bpp;
    fb->memory_model = LIMINE_FRAMEBUFFER_RGB;
    fb->red_mask_size = g.redSize;
    fb->red_mask_shift = g.redShift;
    fb->green_mask_size = g.greenSize;
    fb->green_mask_shift = g.greenShift;
    fb->blue_mask_size = g.blueSize;
    fb->blue_mask_shift = g.blueShift;
    // The protocol wants an array of pointers, so even a single framebuffer needs this one-slot
    // list.
    auto** list = New<limine_framebuffer*>(b);
    *list = reinterpret_cast<limine_framebuffer*>(HhdmOf(fb));
    r->framebuffer_count = 1;
    r->framebuffers = reinterpret_cast<limine_framebuffer**>(HhdmOf(list));
    return HhdmOf(r);
}

uint64_t ExecutableAddressResponse(Builder& b) {
    auto* r = New<limine_executable_address_response>(b);
    // With this pair the kernel can turn its own addresses into physical ones: address -
    // virtual_base + physical_base.
    r->physical_base = b.a.plan.kernelPhys;
    r->virtual_base = b.a.kernel.virtBase;
    return HhdmOf(r);
}

// The module line's text: its first word is the file's path, the rest is the string.
void FillFile(Builder& b, limine_file* f, size_t index) {
    const Loader_MbModule& m = b.a.info.modules[index];
    const char* text = m.string;
    size_t pathLength = 0;
    while (text[pathLength] && text[pathLength] != ' ') pathLength++;
    // "/boot/disk.img quiet fast" gives the path "/boot/disk.img" and the string "quiet fast".
    // Without a space, rest points at the terminator, so the string is empty rather than null.
    const char* rest = text[pathLength] ? text + pathLength + 1 : text + pathLength;
    f->address = reinterpret_cast<void*>(Loader_DirectMapOf(b.a.plan.modulePhys[index]));
    // The exact byte count, not rounded to pages as the module's place is.
    f->size = m.end - m.start;
    f->path = reinterpret_cast<char*>(HhdmOf(CopyString(b, text, pathLength)));
    f->string = reinterpret_cast<char*>(HhdmOf(CopyString(b, rest, StringLength(rest))));
}

uint64_t ModuleResponse(Builder& b) {
    auto* r = New<limine_module_response>(b);
    r->revision = 1;
    // Module 0 is the kernel's file and is not reported, so there must be at least one module here
    // or the subtraction would wrap.
    r->module_count = b.a.info.moduleCount - 1;
    // One slot more than there are modules, left null by the clearing in Take.
    auto** list = At<limine_file*>(Take(b, 8 * (r->module_count + 1)));
    for (size_t i = 1; i < b.a.info.moduleCount; i++) {
        auto* f = New<limine_file>(b);
        FillFile(b, f, i);
        list[i - 1] = reinterpret_cast<limine_file*>(HhdmOf(f));
    }
    r->modules = reinterpret_cast<limine_file**>(HhdmOf(list));
    return HhdmOf(r);
}

// Base revision 3 hands over the physical address; older loaders a direct-map pointer.
uint64_t EfiSystemTableResponse(Builder& b) {
    if (!b.a.info.hasEfi64) return 0;
    auto* r = New<limine_efi_system_table_response>(b);
    uint64_t table = b.a.info.efi64SystemTable;
    r->address = b.a.switches.efiHhdm ? Loader_DirectMapOf(table) : table;
    return HhdmOf(r);
}

uint64_t FirmwareTypeResponse(Builder& b) {
    const Loader_BootInfo& info = b.a.info;
    auto* r = New<limine_firmware_type_response>(b);
    r->firmware_type = info.hasEfi64   ? LIMINE_FIRMWARE_TYPE_UEFI64
                       : info.hasEfi32 ? LIMINE_FIRMWARE_TYPE_UEFI32
                                       : LIMINE_FIRMWARE_TYPE_X86BIOS;
    // Overrides come after detection so that they win; with neither of these two set, the detected
    // type stands.
    if (b.a.switches.firmware == Loader_FirmwareOverride::BIOS) r->firmware_type = LIMINE_FIRMWARE_TYPE_X86BIOS;
    if (b.a.switches.firmware == Loader_FirmwareOverride::UEFI32) r->firmware_type = LIMINE_FIRMWARE_TYPE_UEFI32;
    return HhdmOf(r);
}

uint64_t MemmapResponse(Builder& b) {
    // The request needs an address now, so an empty response is created and filled later. Repeated
    // requests share it, whereas other kinds get a new response each time.
    if (b.memmap == nullptr) b.memmap = New<limine_memmap_response>(b);
    return HhdmOf(b.memmap);
}

void AnswerRequests(Builder& b) {
    static Loader_RequestScan requests;
    const Loader_KernelImage& kernel = b.a.kernel;
    // Reads the image at its physical place, so the kernel must already be loaded there. A tail
    // shorter than 8 bytes is not scanned.
    Loader_ScanRequests(At<uint64_t>(b.a.plan.kernelPhys), kernel.span / 8, &requests);
    // The order matters: with noBaseRevision set, the tag is neither changed nor reported.
    if (!b.a.switches.noBaseRevision && !Loader_HonourBaseRevision(requests.baseRevision) && b.a.switches.verbose)
        Loader_Print("Nimb loader: base revision tag missing or not 3, left untouched\n");
    for (size_t i = 0; i < requests.count; i++) {
        limine_request_head* req = requests.requests[i];
        uint64_t response = 0;
        switch (Loader_KindOfRequest(req)) {
        case Loader_RequestKind::FRAMEBUFFER: response = FramebufferResponse(b); break;
        case Loader_RequestKind::EXECUTABLE_ADDRESS: response = ExecutableAddressResponse(b); break;
        case Loader_RequestKind::MEMMAP: response = MemmapResponse(b); break;
        case Loader_RequestKind::MODULE: response = ModuleResponse(b); break;
        case Loader_RequestKind::EFI_SYSTEM_TABLE: response = EfiSystemTableResponse(b); break;
        case Loader_RequestKind::FIRMWARE_TYPE: response = FirmwareTypeResponse(b); break;
        case Loader_RequestKind::UNKNOWN: break;
        }
        // With no answer, the field keeps the value it has in the kernel's image.
        if (response) req->response = reinterpret_cast<void*>(response);
    }
}

void ReportMemMap(const limine_memmap_entry* entries, size_t count) {
    for (size_t i = 0; i < count; i++) {
        Loader_Print("Nimb loader: memory ");
        Loader_PrintHex(entries[i].type);
        Loader_PrintPair(" ", entries[i].base, entries[i].length);
    }
}

// GRUB's map in the protocol's types with everything the loader placed laid over it.
void FillMemMap(Builder& b) {
    if (b.memmap == nullptr) return;
    static limine_memmap_entry input[LOADER_MAX_MEMMAP_INPUT];
    const Loader_BootInfo& info = b.a.info;
    size_t n = 0;
    for (size_t i = 0; i < info.memCount; i++)
        input[n++] = {info.mem[i].base, info.mem[i].length, Loader_LimineMemType(info.mem[i].type)};
    // The records include the response block itself. Memory allocated after this loop would be
    // missing from the map.
    for (size_t i = 0; i < b.alloc->placedCount; i++) {
        const Loader_Placed& p = b.alloc->placed[i];
        input[n++] = {p.base, p.end - p.base, p.type};
    }
    // The loader's image was only cut from the free list, never recorded as placed, so it is added
    // by hand.
    uint64_t image = reinterpret_cast<uint64_t>(Loader_ImageStart);
    input[n++] = {image, reinterpret_cast<uint64_t>(Loader_ImageEnd) - image, RECLAIMABLE};
    // The cast makes the product 64-bit. A pitch of 7680 and a height of 1080 give 8294400 bytes.
    if (info.hasFramebuffer)
        input[n++] = {info.fb.address, uint64_t(info.fb.pitch) * info.fb.height, LIMINE_MEMMAP_FRAMEBUFFER};

    size_t capacity = MemMapCapacity(b);
    // Reserved at full capacity because the number of entries is known only after the map is
    // built.
    auto* entries = At<limine_memmap_entry>(Take(b, capacity * sizeof(limine_memmap_entry)));
    auto** list = At<limine_memmap_entry*>(Take(b, capacity * 8));
    size_t count;
    if (!Loader_BuildMemMap(input, n, entries, capacity, &count)) Loader_Fail("the memory map does not fit");
    // Splitting grows the array in place, which is why the capacity includes LOADER_SPLIT_ENTRIES
    // when this switch is on.
    if (b.a.switches.splitMemmap && !Loader_SplitMemMap(entries, &count, capacity, LOADER_SPLIT_ENTRIES))
        Loader_Fail("the memory map cannot be split");
    // Done after any split, so that the list covers the final entries.
    for (size_t i = 0; i < count; i++) list[i] = reinterpret_cast<limine_memmap_entry*>(HhdmOf(&entries[i]));
    b.memmap->entry_count = count;
    b.memmap->entries = reinterpret_cast<limine_memmap_entry**>(HhdmOf(list));
    if (b.a.switches.verbose) ReportMemMap(entries, count);
}

}  // namespace

uint64_t Loader_Respond(const Loader_Answers& answers, Loader_Allocator* alloc) {
    Builder b = {answers, alloc, 0, 0, nullptr};
    AllocArena(b);
    auto* gdtr = New<GdtPointer>(b);
    // The processor takes the limit as the offset of the last valid byte, so a table of three
    // 8-byte descriptors would give 23.
    gdtr->limit = sizeof(Loader_Gdt) - 1;
    // A direct-map address, so the table can be read through it only while the direct map is in
    // the active page tables.
    gdtr->base = HhdmOf(Loader_Gdt);
    AnswerRequests(b);
    FillMemMap(b);
    return HhdmOf(gdtr);
}
