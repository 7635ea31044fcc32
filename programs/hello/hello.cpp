// The greeting: a line on the terminal, one on the serial line, a new name through the
// process-name descriptor, and an exit code the kernel's log reports.
#include "nimb.h"

int main() {
    print("Hello from a Nimb program!\n");
    printOn(SERIAL, "Hello, serial line!\n");
    const char name[] = "shel";
    put(PROC_NAME, name, 4);
    printOn(SERIAL, "Now called %s, exiting with code %d\n", name, 3);
    return 3;
}
