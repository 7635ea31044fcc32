// One put of 256 KiB to the terminal: 4096 numbered lines of 64 bytes, written by a
// single call. Other programs keep their pace meanwhile.
#include "nimb.h"

constexpr uint64_t LINE = 64;
constexpr uint64_t LINES = 4096;

int main() {
    char* text = static_cast<char*>(ualloc(LINE * LINES));
    if (text == nullptr) return 1;
    for (uint64_t i = 0; i < LINES; i++) {
        char* line = text + i * LINE;
        memset(line, '.', LINE - 1);
        line[LINE - 1] = '\n';
        format(line, 24, "longput line %04lu ", i);
        line[strlen(line)] = '.';  // no NUL inside the text
    }
    printOn(SERIAL, "longput: writing\n");
    int64_t result = put(TERM, text, LINE * LINES);
    printOn(SERIAL, "longput: put returned %ld\n", result);
    return 0;
}
