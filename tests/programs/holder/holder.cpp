// Holds a descriptor for another process to try as a foreign one, until a key is pressed.
#include "nimb.h"

int main() {
    put(PROC_NAME, "holder", 6);
    int64_t desc = GetDesc("UI>Keyboard");
    KeyRecord first = {0, 0};
    get(desc, &first);
    printOn(SERIAL, "holder: descriptor %ld\n", desc);
    for (;;) {
        KeyRecord now = {0, 0};
        get(desc, &now);
        if (now.gen != first.gen) break;
        sleep(20);
    }
    printOn(SERIAL, "holder: key seen, leaving\n");
    return 0;
}
