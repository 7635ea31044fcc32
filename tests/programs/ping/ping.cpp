// Prints its own text in a loop. Runs beside pong, which shares the image address 0x1000.
#include "nimb.h"

static const char Text[] = "ping";

int main() {
    put(PROC_NAME, Text, 4);
    for (int i = 1; i <= 6; i++) {
        printOn(SERIAL, "%s %d\n", Text, i);
        sleep(4);
    }
    return 0;
}
