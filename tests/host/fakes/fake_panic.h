// Stand-in for the panic path. Panic_Print writes the marker FAKE_PANIC_MARKER through
// printf_'s fake; Panic_Halt never returns: it throws FakePanic with what was printed
// after the marker (the report).
#pragma once
#include <string>

constexpr const char FAKE_PANIC_MARKER[] = "<panic>";

struct FakePanic {
    std::string message;
};
