// The console protocols that the EFI system table points at. The kernel never calls
// them (boot services are gone when it runs); they are named only to type those fields.
#pragma once

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
