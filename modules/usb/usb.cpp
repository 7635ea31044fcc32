// USB module: reports every USB host controller (class 0x0C, subclass 0x03) in the PCI
// function list, with its kind by programming interface and its location.
#include "nimbmod.h"

constexpr uint8_t PCI_CLASS_SERIAL_BUS = 0x0C;
constexpr uint8_t PCI_SUBCLASS_USB = 0x03;

static const char* Usb_Kind(uint8_t progIf) {
    switch (progIf) {
    case 0x00: return "UHCI";
    case 0x10: return "OHCI";
    case 0x20: return "EHCI";
    case 0x30: return "xHCI";
    case 0xFE: return "USB device (not a host)";
    default: return "unknown kind of";
    }
}

static void Usb_Init(Array* devices) {
    uint64_t found = 0;
    for (size_t i = 0; i < devices->size; i++) {
        auto* d = static_cast<const PCIDevice*>(devices->elements[i]);
        if (d->BaseClass != PCI_CLASS_SERIAL_BUS || d->SubClass != PCI_SUBCLASS_USB) continue;
        ModCallTable.printf_("USB: %s controller at %x:%x:%x.%x (vendor 0x%X, device 0x%X)\n", Usb_Kind(d->ProgIf),
                             d->Segment, d->Bus, d->Device, d->Function, d->VendorID, d->DeviceID);
        found++;
    }
    ModCallTable.printf_("USB: %lu host controllers\n", found);
}

static const UsbExports Exports = {Usb_Init};
NIMB_MODULE(USB_ID, Exports);
