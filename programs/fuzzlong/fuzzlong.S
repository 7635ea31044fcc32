#include "../fuzz/fuzz.S"
