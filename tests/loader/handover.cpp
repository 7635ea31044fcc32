// A kernel that checks what the loader stage hands over: registers, control registers,
// descriptor table, stack, page tables, and every response with the records it points to.
// It reports on COM1: a "FAIL" line per broken promise, facts for the boot test to compare,
// then "handover: failures=N" and "handover: done".
#include <stdint.h>
#include <stddef.h>
#include "limine.h"

// Runs once through the state the loader left and prints what it finds on the serial port.
// Registers and descriptor table come first, since they need no memory map. The map is then stored
// in two globals, and every later placement check looks addresses up in it, so a missing map ends
// the run early. Page-table questions are answered by walking the live tables through the direct
// map. A failed check is counted and the run goes on, so one boot can report several broken
// promises before the closing summary.
extern "C" void Handover_Outb(uint16_t, uint8_t);
extern "C" uint8_t Handover_Inb(uint16_t);
// Saved entry state, by index: 0 to 14 are the general registers in the order of the names table
// in Handover_Main, 15 is rsp, 16 rflags, 17 cr0, 18 cr4, 19 cr3, 20 efer, 21 to 23 the selectors
// and 24 the word checked as return address. Code that fills it must keep this order.
extern "C" uint64_t Handover_Regs[32];
extern "C" uint8_t Handover_Gdtr[16];

// The requests are volatile because the loader fills in the response fields before this code runs,
// which the compiler cannot see. Each response starts as null, so a non-null value means that the
// loader answered. The numbered section names carry the order that the start and end markers
// depend on.
__attribute__((used, section(".limine_requests.0"))) volatile uint64_t StartMarker[4] = LIMINE_REQUESTS_START_MARKER;
__attribute__((used, section(".limine_requests.1"))) volatile uint64_t BaseRevision[3] = LIMINE_BASE_REVISION(3);
__attribute__((used, section(".limine_requests.2"))) volatile limine_framebuffer_request FbReq = {
    LIMINE_FRAMEBUFFER_REQUEST, 0, nullptr};
__attribute__((used, section(".limine_requests.3"))) volatile limine_executable_address_request ExecReq = {
    LIMINE_EXECUTABLE_ADDRESS_REQUEST, 3, nullptr};
__attribute__((used, section(".limine_requests.4"))) volatile limine_memmap_request MapReq = {LIMINE_MEMMAP_REQUEST, 3,
                                                                                              nullptr};
__attribute__((used, section(".limine_requests.5"))) volatile limine_module_request ModReq = {LIMINE_MODULE_REQUEST, 3,
                                                                                              nullptr, 0, nullptr};
__attribute__((used, section(".limine_requests.6"))) volatile limine_efi_system_table_request EfiReq = {
    LIMINE_EFI_SYSTEM_TABLE_REQUEST, 3, nullptr};
__attribute__((used, section(".limine_requests.7"))) volatile limine_firmware_type_request FwReq = {
    LIMINE_FIRMWARE_TYPE_REQUEST, 3, nullptr};
__attribute__((used, section(".limine_requests.8"))) volatile uint64_t EndMarker[2] = LIMINE_REQUESTS_END_MARKER;
// A request after the end marker must not be answered.
__attribute__((used, section(".limine_requests.9"))) volatile limine_firmware_type_request LateReq = {
    LIMINE_FIRMWARE_TYPE_REQUEST, 3, nullptr};

// Base of the direct map: physical address p is read at HHDM + p. No request asks the loader for
// it, so every conversion here relies on this fixed value.
static const uint64_t HHDM = 0xffff800000000000;
static int Failures = 0;

// Waits until the line status register shows an empty transmit register, so a byte is not written
// over one still waiting to go out.
static void Put(char c) {
    while (!(Handover_Inb(0x3FD) & 0x20)) {}
    Handover_Outb(0x3F8, c);
}
static void Str(const char* s) {
    for (; *s; s++) {
        if (*s == '\n') Put('\r');
        Put(*s);
    }
}
// Prints all 16 digits, highest first, so the values have a fixed width: 0x28 comes out as
// 0x0000000000000028.
static void Hex(uint64_t v) {
    Str("0x");
    for (int i = 60; i >= 0; i -= 4) Put("0123456789abcdef"[(v >> i) & 15]);
}
// Silent on success. A failure is counted and printed with two values for diagnosis, and the
// caller carries on, so code after a failed check must cope with the bad value itself.
static void Check(bool ok, const char* what, uint64_t a = 0, uint64_t b = 0) {
    if (ok) return;
    Failures++;
    Str("FAIL ");
    Str(what);
    Str(" ");
    Hex(a);
    Str(" ");
    Hex(b);
    Str("\n");
}

[[noreturn]] static void Finish() {
    Str("handover: failures=");
    Hex(Failures);
    Str("\n");
    Str("handover: done\n");
    // The loop halts again if something wakes the processor, so control cannot run off the end.
    for (;;) asm volatile("hlt");
}

static bool Region(bool free, const char* what) {
    if (!free) {
        Str("handover: region occupied ");
        Str(what);
        Str("\n");
    }
    return free;
}

// Set from the memory map response in Handover_Main. Until then Count is 0 and CoveredBy is false
// for any range that is not empty.
static limine_memmap_entry** Entries;
static uint64_t Count;

// Every byte of [base, end) is covered by entries of type `type`.
static bool CoveredBy(uint64_t base, uint64_t end, uint64_t type) {
    uint64_t at = base;
    for (uint64_t i = 0; i < Count && at < end; i++) {
        limine_memmap_entry* e = Entries[i];
        if (e->base <= at && at < e->base + e->length) {
            if (e->type != type) return false;
            at = e->base + e->length;
        }
    }
    return at >= end;
}

static bool InHhdm(const volatile void* p) {
    uint64_t v = (uint64_t)p;
    // The accepted window is 16 TiB long, from HHDM up to but not including 0xffff900000000000.
    return v >= HHDM && v < 0xffff900000000000;
}
static bool Reclaimable(const volatile void* p, uint64_t n) {
    // For a pointer below HHDM this subtraction wraps, but InHhdm is tested first and the wrapped
    // value is then not used.
    uint64_t ph = (uint64_t)p - HHDM;
    return InHhdm(p) && CoveredBy(ph, ph + n, LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE);
}

// Walks the live page tables through the direct map.
static bool Translate(uint64_t virt, uint64_t* phys, bool* writable) {
    uint64_t table = Handover_Regs[19] & 0x000FFFFFFFFFF000;
    bool w = true;
    for (int level = 3; level >= 0; level--) {
        // Each level takes nine bits of the address: shifts of 39, 30, 21 and 12 for levels 3 down
        // to 0.
        uint64_t e = ((uint64_t*)(table + HHDM))[(virt >> (12 + 9 * level)) & 511];
        if (!(e & 1)) return false;
        // A page is writable only if every level on the way allows it, so the bits are combined
        // rather than read from the last entry.
        w = w && (e & 2);
        // Bit 7 marks a large page above the last level, which ends the walk early. At level 1 the
        // mask is 0x1FFFFF, so address 0xffffffff80201234 keeps offset 0x1234 within its 2 MiB
        // page.
        if (level == 0 || (e & 0x80)) {
            uint64_t mask = (1ull << (12 + 9 * level)) - 1;
            *phys = (e & 0x000FFFFFFFFFF000 & ~mask) + (virt & mask);
            *writable = w;
            return true;
        }
        table = e & 0x000FFFFFFFFFF000;
    }
    return false;
}

extern "C" void Handover_Main() {
    Str("handover: start\n");
    const char* names[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                           "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    for (int i = 0; i < 15; i++) Check(Handover_Regs[i] == 0, names[i], Handover_Regs[i]);
    uint64_t rsp = Handover_Regs[15], flags = Handover_Regs[16];
    // A 16-byte aligned stack top with one 8-byte return address pushed leaves rsp at 8 modulo 16,
    // as at the entry of an ordinary function.
    Check((rsp & 15) == 8, "rsp alignment", rsp);
    Check(Handover_Regs[24] == 0, "return address", Handover_Regs[24]);
    // Interrupts must be off and the direction flag clear.
    Check(!(flags & 0x200) && !(flags & 0x400), "rflags", flags);
    // cr0 and cr4 are compared whole, so an extra bit fails too; efer is masked, so only the two
    // long mode bits count.
    Check(Handover_Regs[17] == 0x80010011, "cr0", Handover_Regs[17]);
    Check(Handover_Regs[18] == 0x20, "cr4", Handover_Regs[18]);
    Check((Handover_Regs[20] & 0x500) == 0x500, "efer", Handover_Regs[20]);
    Check(Handover_Regs[21] == 0x28 && Handover_Regs[22] == 0x30 && Handover_Regs[23] == 0x30, "selectors",
          Handover_Regs[21], Handover_Regs[22]);
    // The stored descriptor table register is a 2-byte limit followed by an 8-byte base. Seven
    // 8-byte entries give a limit of 7 * 8 - 1 = 55.
    uint16_t limit = *(uint16_t*)Handover_Gdtr;
    uint64_t gbase = *(uint64_t*)(Handover_Gdtr + 2);
    Check(limit == 55, "gdt limit", limit);
    Check(InHhdm((void*)gbase), "gdt base in hhdm", gbase);
    // Selector 0x28 picks entry 5 and 0x30 picks entry 6. The comparison drops bit 40, the
    // accessed bit, because the processor may set it when a segment is loaded.
    const uint64_t want[7] = {0,
                              0x00009A000000FFFF,
                              0x000092000000FFFF,
                              0x00CF9A000000FFFF,
                              0x00CF92000000FFFF,
                              0x00AF9A000000FFFF,
                              0x00CF92000000FFFF};
    for (int i = 0; i < 7; i++)
        Check((((uint64_t*)gbase)[i] & ~(1ull << 40)) == want[i], "gdt entry", i, ((uint64_t*)gbase)[i]);

    Str("handover: base revision ");
    Hex(BaseRevision[1]);
    Str(" ");
    Hex(BaseRevision[2]);
    Str("\n");
    Check(LateReq.response == nullptr, "request after end marker answered");

    Check(MapReq.response != nullptr, "memmap response");
    // Without a map no placement can be judged, so the run ends here with the failure counted.
    if (!MapReq.response) Finish();
    limine_memmap_response* mr = MapReq.response;
    // Both globals must be set before the next check, because Reclaimable looks the map up in the
    // map itself.
    Entries = mr->entries;
    Count = mr->entry_count;
    Check(Reclaimable(mr, sizeof(*mr)) && Reclaimable(Entries, 8 * Count), "memmap response placement", (uint64_t)mr);
    uint64_t usable = 0;
    for (uint64_t i = 0; i < Count; i++) {
        limine_memmap_entry* e = Entries[i];
        Check(Reclaimable(e, sizeof(*e)), "memmap entry placement", (uint64_t)e);
        Check(e->type <= 7 && e->length > 0, "memmap entry type", e->type, e->length);
        // Entries may touch but not overlap: one at 0x1000 of length 0x1000 may be followed by one
        // at 0x2000. CoveredBy needs this order.
        if (i)
            Check(Entries[i - 1]->base + Entries[i - 1]->length <= e->base, "memmap order/overlap",
                  Entries[i - 1]->base, e->base);
        if (e->type == 0 || e->type == 5) {
            Check(e->base % 4096 == 0 && e->length % 4096 == 0, "memmap alignment", e->base, e->length);
            usable += e->length;
        }
        // Every entry the direct map must cover: first and last page.
        if (e->type == 0 || e->type == 5 || e->type == 6 || e->type == 7) {
            uint64_t ph;
            bool w;
            // The translation must give back the same physical address, not merely exist. The
            // pages between the first and the last are not walked.
            Check(Translate(HHDM + e->base, &ph, &w) && ph == e->base, "hhdm first page", e->base);
            Check(Translate(HHDM + e->base + e->length - 1, &ph, &w) && ph == e->base + e->length - 1, "hhdm last page",
                  e->base + e->length - 1);
        }
        Str("handover: mem ");
        Hex(e->base);
        Str(" ");
        Hex(e->length);
        Str(" ");
        Hex(e->type);
        Str("\n");
    }
    // Nothing in the lower half.
    uint64_t* pml4 = (uint64_t*)((Handover_Regs[19] & 0x000FFFFFFFFFF000) + HHDM);
    // Entries 0 to 255 of the top table span the lower half. The whole entry must be zero, not
    // just its present bit.
    for (int i = 0; i < 256; i++) Check(pml4[i] == 0, "lower half mapped", i, pml4[i]);
    // Stack: 64 KiB below the top in reclaimable memory.
    uint64_t top = rsp + 8;
    Check(Reclaimable((void*)(top - 65536), 65536), "stack placement", top);

    Check(ExecReq.response != nullptr, "executable address response");
    uint64_t kphys = ExecReq.response->physical_base, kvirt = ExecReq.response->virtual_base;
    Str("handover: kernel ");
    Hex(kphys);
    Str(" ");
    Hex(kvirt);
    Str("\n");
    Check(Reclaimable(ExecReq.response, 24), "exec response placement");
    Check(kvirt == 0xffffffff80000000 && kphys % 4096 == 0, "exec address", kphys, kvirt);
    Check(CoveredBy(kphys, kphys + 4096, 6), "kernel in exec entry", kphys);
    {
        uint64_t ph = 0;
        bool w = false;
        // This function stands for the code and Failures for the data, so the two checks show that
        // the segments got different permissions.
        Check(Translate((uint64_t)&Handover_Main, &ph, &w) && !w, "text read-only", ph, w);
        Check(Translate((uint64_t)&Failures, &ph, &w) && w, "data writable", ph, w);
        Check(Translate(kvirt, &ph, &w) && ph == kphys, "kernel base mapping", ph);
    }
    // The block the kernel's page-table region is tried in first (the one below the
    // kernel's): free usable memory unless the loader was told to place the kernel as a
    // real Limine loader does. Reported, not failed; the boot test decides.
    {
        // Rounds down to 2 MiB and steps one block lower: kphys 0x1234000 gives 0x1200000, then
        // block 0x1000000.
        uint64_t block = (kphys & ~0x1FFFFFull) - 0x200000;
        bool free = Region(CoveredBy(block, block + 0x200000, 0), "page-table block");
        Str(free ? "handover: page-table block free\n" : "handover: page-table block occupied\n");
    }

    if (FbReq.response) {
        Str("handover: fb count ");
        Hex(FbReq.response->framebuffer_count);
        Str("\n");
        Check(Reclaimable(FbReq.response, 24), "fb response placement");
        if (FbReq.response->framebuffer_count) {
            limine_framebuffer* fb = FbReq.response->framebuffers[0];
            Check(Reclaimable(FbReq.response->framebuffers, 8) && Reclaimable(fb, sizeof(*fb)), "fb record placement");
            Str("handover: fb ");
            Hex((uint64_t)fb->address);
            Str(" ");
            Hex(fb->width);
            Str(" ");
            Hex(fb->height);
            Str(" ");
            Hex(fb->pitch);
            Str(" ");
            Hex(fb->bpp);
            Str("\n");
            // Uses pitch rather than width, so padding at the end of each row must lie in the
            // entry as well.
            Check(CoveredBy((uint64_t)fb->address - HHDM, (uint64_t)fb->address - HHDM + fb->pitch * fb->height, 7),
                  "fb type 7");
            // Paint the screen through the direct map: proves it is mapped and writable.
            for (uint64_t y = 0; y < fb->height; y++)
                for (uint64_t x = 0; x < fb->width; x++)
                    ((volatile uint32_t*)((uint8_t*)fb->address + y * fb->pitch))[x] = 0x00336699;
        }
    } else
        Str("handover: no fb response\n");

    if (ModReq.response) {
        limine_module_response* m = ModReq.response;
        // With no modules the list pointer is still checked, as if it held one slot.
        Check(Reclaimable(m, 24) && Reclaimable(m->modules, 8 * (m->module_count ? m->module_count : 1)),
              "module response placement");
        Str("handover: modules ");
        Hex(m->module_count);
        Str("\n");
        for (uint64_t i = 0; i < m->module_count; i++) {
            limine_file* f = m->modules[i];
            Check(Reclaimable(f, 112), "file record placement", i);
            uint64_t ph = (uint64_t)f->address - HHDM;
            Check(ph % 4096 == 0, "module alignment", ph);
            Check(CoveredBy(ph, ph + f->size, 6), "module in exec entry", ph, f->size);
            Check(Reclaimable(f->path, 1) && Reclaimable(f->string, 1), "path/string placement", i);
            Str("handover: module ");
            Hex(ph);
            Str(" ");
            Hex(f->size);
            Str(" path=");
            Str(f->path);
            Str(" string=\"");
            Str(f->string);
            Str("\" head=");
            for (int k = 0; k < 12 && k < (int)f->size; k++) {
                char c = ((char*)f->address)[k];
                // Unprintable bytes become dots, so a newline in the module cannot break up the
                // report line.
                Put(c >= 32 && c < 127 ? c : '.');
            }
            // FNV-1a over the whole module, for the boot test to compare with the file.
            uint64_t sum = 0xcbf29ce484222325;
            // The product wraps modulo 2^64, as the hash requires. An empty module keeps the
            // starting value.
            for (uint64_t k = 0; k < f->size; k++) sum = (sum ^ ((uint8_t*)f->address)[k]) * 0x100000001b3;
            Str(" sum=");
            Hex(sum);
            Str("\n");
        }
    } else
        Check(false, "module response");

    if (FwReq.response) {
        Check(Reclaimable(FwReq.response, 16), "fw placement");
        Str("handover: firmware ");
        Hex(FwReq.response->firmware_type);
        Str("\n");
    } else
        Check(false, "firmware response");
    // A missing table is only reported, since a BIOS boot has none, whereas a missing firmware
    // type above is a failure.
    if (EfiReq.response) {
        Check(Reclaimable(EfiReq.response, 16), "efi placement");
        Str("handover: efi ");
        Hex(EfiReq.response->address);
        Str("\n");
    } else
        Str("handover: no efi response\n");

    Finish();
}
