// Prints its own text in a loop. Built again as pong (-DPING_TEXT="pong", tests/boot/programs.mk),
// which runs beside it at the same image address 0x1000.
#include "nimb.h"

#ifndef PING_TEXT
#define PING_TEXT "ping"
#endif

static const char Text[] = PING_TEXT;

int main() {
    put(PROC_NAME, Text, sizeof(Text) - 1);
    for (int i = 1; i <= 6; i++) {
        printOn(SERIAL, "%s %d\n", Text, i);
        sleep(4);
    }
    return 0;
}
