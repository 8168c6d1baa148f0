// A stand-in for a handed-over Morvel in the Windows hand-over test: asks morvel_phones_reach about the
// program folder it was given with "--bundle", with the system's tools replaced by a recorder that
// answers "there is such a rule", and writes to the file MORVEL_STAND_IN_RECORD names, one per line in
// UTF-8: the path it runs from, "reach" or "local", then each firewall command it asked for.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/install.h"
#include "os/folders.h"
#include "os/install.h"
#include "os/paths.h"
#include "os/process.h"

namespace {

std::string utf8(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out += c < 0x80 ? char(c) : '?';  // the commands' own words are ASCII
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = os_arguments(argc, argv);
    std::string bundle;
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--bundle") bundle = args[i + 1];
    std::vector<std::wstring> asked;
    os_install_seams().run_tool = [&](const std::wstring& line) {
        asked.push_back(line);
        return 0u;
    };
    const bool reach = morvel_phones_reach(bundle);
    std::string text = os_program_path() + "\n" + (reach ? "reach" : "local") + "\n";
    for (const std::wstring& line : asked) text += utf8(line) + "\n";
    if (const char* record = std::getenv("MORVEL_STAND_IN_RECORD"))
        if (std::FILE* f = os_fopen(record, "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    return 0;
}
