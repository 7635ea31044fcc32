// Takes and frees blocks of 16, 32, ... 65536 pages (256 MiB), checking each at both ends:
// a fresh block reads zero and keeps what is written. Meant for a 1 GiB machine.
#include "nimb.h"

int main() {
    put(PROC_NAME, "bigblocks", 9);
    sleep(300);  // the pacer gets going first
    int failed = 0;
    for (uint64_t pages = 16; pages <= 65536; pages *= 2) {
        uint64_t size = pages * 0x1000;
        auto* block = static_cast<volatile uint8_t*>(ualloc(size));
        bool ok = block != nullptr;
        if (ok) {
            ok = block[0] == 0 && block[size - 1] == 0;
            block[0] = 0x11;
            block[size - 1] = 0x22;
            ok = ok && block[0] == 0x11 && block[size - 1] == 0x22;
            ok = ufree(const_cast<uint8_t*>(block)) == 0 && ok;
        }
        failed += !ok;
        printOn(SERIAL, "bigblocks: %lu pages %s\n", pages, ok ? "ok" : (block == nullptr ? "refused" : "FAILED"));
    }
    printOn(SERIAL, "bigblocks: done, %d failed\n", failed);
    return failed;
}
