// Opens a descriptor and keeps it, so that another process has a foreign number to try.
#include "nimb.h"

int main() {
    put(PROC_NAME, "helper", 6);
    int64_t desc = GetDesc("UI>Keyboard");
    printOn(SERIAL, "helper: descriptor %ld\n", desc);
    for (;;) sleep(1000);
}
