// Interactive echo: watches the keyboard record for a new generation and writes each key
// typed to the terminal. Enter ends the line, Backspace rubs out what this line typed.
#include "nimb.h"

constexpr int LINE_MAX = 200;

int main() {
    put(PROC_NAME, "echo", 4);
    int64_t keyboard = GetDesc("UI>Keyboard");
    if (keyboard < 0) {
        printOn(SERIAL, "No keyboard (%ld)\n", keyboard);
        return 1;
    }
    KeyRecord key;
    get(keyboard, &key);
    uint8_t seen = key.gen;
    int column = 0;
    sleep(500);  // let the other start-up programs finish their output first
    print("echo: type here; Enter ends a line, Backspace rubs out\n");
    for (;;) {
        sleep(2);
        if (get(keyboard, &key) != 0 || key.gen == seen) continue;
        seen = key.gen;
        if (key.c == '\n') {
            print("\n");
            column = 0;
        } else if (key.c == '\b') {
            if (column > 0) {
                print("\b \b");
                column--;
            }
        } else if (key.c != 0 && column < LINE_MAX) {
            put(TERM, &key.c, 1);
            column++;
        }
    }
}
