// UTF-8 inside the program, UTF-16 at every Windows call: the two conversions the Windows backend uses.
#pragma once
#include <string>

// UTF-8 to UTF-16; empty when the text is not valid UTF-8. Windows refuses a path of 260 characters or
// more (248 for a folder) unless its long-path setting is on, which it is not by default; a path in the
// long form (\\?\C:\... or \\?\UNC\server\share\...) it takes at any length. So an absolute path
// (a drive's or a share's) of 248 characters or more comes back in that form, made whole first since
// the long form is taken literally: / as \, . and .. resolved, no doubled or trailing \. Relative paths
// and every other text (messages, names, addresses) come back as they are.
std::wstring os_wide(const std::string& text);
// A path for a file call: as os_wide, and a relative path too comes back in the long form when the current
// folder put before it makes it that long (a text that may be a message never goes through this).
std::wstring os_wide_path(const std::string& path);
// The conversion's path part on its own: the long form of a long absolute path, else the path unchanged.
std::wstring os_long_path(const std::wstring& path);
// UTF-16 to UTF-8 (a null pointer gives an empty text).
std::string os_utf8(const wchar_t* text);
std::string os_utf8(const std::wstring& text);
// errno's nearest value for a Windows error code.
int os_errno_of(unsigned long error);
// The system's words for a Windows error code, with the number: "The process cannot access the file
// because it is being used by another process. (Windows error 32)".
std::string os_windows_reason(unsigned long error);
