// A stand-in for a staged Morvel program in the Windows hand-over test: writes the arguments it was
// started with, one per line in UTF-8, to the file MORVEL_STAND_IN_RECORD names, and exits with the code
// MORVEL_STAND_IN_EXIT gives (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    int n = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string text;
    for (int i = 0; i < n; ++i) {
        char buf[4096];
        const int len = WideCharToMultiByte(CP_UTF8, 0, words[i], -1, buf, sizeof buf, nullptr, nullptr);
        text += std::string(buf, len > 0 ? len - 1 : 0) + "\n";
    }
    if (const char* record = std::getenv("MORVEL_STAND_IN_RECORD")) {
        if (std::FILE* f = std::fopen(record, "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    const char* code = std::getenv("MORVEL_STAND_IN_EXIT");
    return code ? std::atoi(code) : 0;
}
