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
