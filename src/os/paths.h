// Paths between the program's UTF-8 text and the standard library's file calls.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Paths are UTF-8 text inside the program. The standard library's own file calls read a narrow path in
// the run-time's code page on Windows (byte by byte under mingw-w64), so a path with letters outside
// ASCII goes through these: the path as the standard library takes it, and back as UTF-8; and fopen.
std::filesystem::path os_path(const std::string& utf8);
std::string os_path_text(const std::filesystem::path& p);
std::FILE* os_fopen(const std::string& path, const char* mode);

// The system's folder separator: '\\' on Windows, '/' elsewhere. Paths the program makes and shows
// use it throughout (a Windows user reads C:\Users\...\Morvel, not C:\Users\.../Morvel).
extern const char os_separator;
// folder + the separator + name; no second separator when the folder ends with one.
std::string os_join(const std::string& folder, const std::string& name);
// The path with every separator the system's own.
std::string os_native_path(std::string path);
