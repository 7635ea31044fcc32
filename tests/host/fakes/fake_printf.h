// Stand-in for printf_: the text is formatted by the host's vsnprintf, kept in
// FakePrintf_Output and handed to FakePrintf_Route, which a test environment defines when
// it wants printf_ output among its own records (the default drops it).
#pragma once
#include <string>

extern std::string FakePrintf_Output;  // everything printf_ (and the panic marker) wrote
void FakePrintf_Route(const char* text);
// Appends text as printf_ would have printed it.
void FakePrintf_Write(const char* text);
