// Builders for the firmware structures that platform discovery reads, written into
// simulated physical memory (fakes/firmware_env.h).
#pragma once
#include <stdint.h>
#include <string.h>
#include <vector>
#include "acpiTypes.h"
#include "efi/systemTable.h"
#include "fakes/firmware_env.h"

// An RSDP at phys pointing at rsdt; checksumOK decides whether bytes 0-19 sum to 0.
inline void FakeTables_PutRSDP(uint64_t phys, uint32_t rsdt, bool checksumOK = true) {
    XSDP r = {};
    memcpy(r.Signature, "RSD PTR ", 8);
    memcpy(r.OEMID, "NIMBT ", 6);
    r.RSDTAddress = rsdt;
    r.ExtendedChecksum = 0x5A;  // never checked
    uint8_t sum = 0;
    for (size_t i = 0; i < 20; i++) sum = static_cast<uint8_t>(sum + reinterpret_cast<uint8_t*>(&r)[i]);
    r.Checksum = static_cast<uint8_t>(-sum + (checksumOK ? 0 : 1));
    FakePhys_Put(phys, r);
}

// A table with the given signature and body after its header; length is the header's
// Length field (by default header plus body).
inline void FakeTables_PutTable(uint64_t phys, const char* signature, const std::vector<uint8_t>& body,
                                int64_t length = -1) {
    SDTHeader h = {};
    memcpy(h.Signature, signature, 4);
    h.Length = static_cast<uint32_t>(length >= 0 ? length : static_cast<int64_t>(sizeof(h) + body.size()));
    FakePhys_Put(phys, h);
    if (!body.empty()) FakePhys_PutBytes(phys + sizeof(h), body.data(), body.size());
}

inline void FakeTables_PutRSDT(uint64_t phys, const std::vector<uint32_t>& tables, int64_t length = -1) {
    std::vector<uint8_t> body(tables.size() * 4);
    if (!tables.empty()) memcpy(body.data(), tables.data(), body.size());
    FakeTables_PutTable(phys, "RSDT", body, length);
}

inline void FakeTables_PutMCFG(uint64_t phys, const std::vector<MCFG_Alloc>& segments, int64_t length = -1) {
    std::vector<uint8_t> body(8 + segments.size() * sizeof(MCFG_Alloc));
    if (!segments.empty()) memcpy(body.data() + 8, segments.data(), segments.size() * sizeof(MCFG_Alloc));
    FakeTables_PutTable(phys, "MCFG", body, length);
}

// The configuration space of one function in an ECAM area at base (bus 0 at base).
struct FakeFunction {
    uint8_t bus, device, function;
    uint16_t vendor, deviceId;
    uint8_t baseClass, subClass, progIf;
    uint32_t bar0, bar1;
};

inline uint64_t FakeTables_ConfigAddress(uint64_t base, uint8_t bus, uint8_t device, uint8_t function) {
    return base + (static_cast<uint64_t>(bus) << 20) + (static_cast<uint64_t>(device) << 15) +
           (static_cast<uint64_t>(function) << 12);
}

inline void FakeTables_PutFunction(uint64_t base, const FakeFunction& f) {
    uint64_t at = FakeTables_ConfigAddress(base, f.bus, f.device, f.function);
    FakePhys_Put<uint32_t>(at, f.vendor | (static_cast<uint32_t>(f.deviceId) << 16));
    FakePhys_Put<uint32_t>(at + 8, 0x01u | (static_cast<uint32_t>(f.progIf) << 8) |
                                       (static_cast<uint32_t>(f.subClass) << 16) |
                                       (static_cast<uint32_t>(f.baseClass) << 24));
    FakePhys_Put<uint32_t>(at + 0x10, f.bar0);
    FakePhys_Put<uint32_t>(at + 0x14, f.bar1);
}

// An ECAM area where no function answers: every vendor ID reads 0xFFFF.
inline void FakeTables_EmptyBuses(uint64_t base, uint8_t firstBus, uint8_t lastBus) {
    FakePhys_Fill(base + (static_cast<uint64_t>(firstBus) << 20), 0xFF,
                  (static_cast<uint64_t>(lastBus) - firstBus + 1) << 20);
}

// An EFI system table at phys whose configuration table at tablePhys holds entries.
inline void FakeTables_PutEFI(uint64_t phys, uint64_t tablePhys, const std::vector<EFI_CONFIGURATION_TABLE>& entries,
                              uint64_t count = ~0ull, uint64_t signature = EFI_SYSTEM_TABLE_SIGNATURE) {
    EFI_SYSTEM_TABLE st = {};
    st.Hdr.Signature = signature;
    st.NumberOfTableEntries = count != ~0ull ? count : entries.size();
    st.ConfigurationTable = tablePhys;
    FakePhys_Put(phys, st);
    if (!entries.empty())
        FakePhys_PutBytes(tablePhys, entries.data(), entries.size() * sizeof(EFI_CONFIGURATION_TABLE));
}

constexpr EFI_GUID FAKE_ACPI20_GUID = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
