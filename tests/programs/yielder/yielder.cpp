// Prints a numbered line and gives the processor up with sleep(0), YIELDER_LINES times.
// Two of these (YIELDER_ID 1 and 2) started together take turns line by line.
#include "nimb.h"

#ifndef YIELDER_ID
#define YIELDER_ID 1
#endif
constexpr int YIELDER_LINES = 100;

int main() {
    char name[16];
    format(name, sizeof(name), "yielder%d", YIELDER_ID);
    put(PROC_NAME, name, strlen(name));
    for (int i = 1; i <= YIELDER_LINES; i++) {
        printOn(SERIAL, "%s %d\n", name, i);
        sleep(0);
    }
    return 0;
}
