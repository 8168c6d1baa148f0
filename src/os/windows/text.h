// UTF-8 inside the program, UTF-16 at every Windows call: the two conversions the Windows backend uses.
#pragma once
#include <string>

// UTF-8 to UTF-16; empty when the text is not valid UTF-8.
std::wstring os_wide(const std::string& text);
// UTF-16 to UTF-8 (a null pointer gives an empty text).
std::string os_utf8(const wchar_t* text);
std::string os_utf8(const std::wstring& text);
// errno's nearest value for a Windows error code.
int os_errno_of(unsigned long error);
// The system's words for a Windows error code, with the number: "The process cannot access the file
// because it is being used by another process. (Windows error 32)".
std::string os_windows_reason(unsigned long error);
