// The panic path, faked once (see fake_panic.h).
#include "fakes/fake_panic.h"
#include "fakes/fake_printf.h"
#include "panic.h"

bool InPanic = false;
static size_t ReportStart = 0;

void Panic_Print() {
    FakePrintf_Write(FAKE_PANIC_MARKER);
    ReportStart = FakePrintf_Output.size();
}

void Panic_Halt() {
    // If the output was cleared after Panic_Print, the start lies past its end and substr would
    // throw std::out_of_range instead.
    throw FakePanic{ReportStart <= FakePrintf_Output.size() ? FakePrintf_Output.substr(ReportStart) : ""};
}
