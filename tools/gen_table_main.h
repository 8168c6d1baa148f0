// The command line every table generator shares:
//   TOOL            print the file
//   TOOL OUT        write it to OUT
//   TOOL --check F  exit 1 when F differs from what would be written
#pragma once
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline int generated_file_main(int argc, char** argv, const char* tool, const std::string& text) {
    if (argc == 1) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::string arg = argv[1];
    if (arg == "--check") {
        if (argc != 3) {
            std::fprintf(stderr, "usage: %s --check FILE\n", tool);
            return 2;
        }
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", tool, argv[2]);
            return 1;
        }
        std::ostringstream have;
        have << in.rdbuf();
        if (have.str() != text) {
            std::fprintf(stderr, "%s: %s differs from the generated table\n", tool, argv[2]);
            return 1;
        }
        return 0;
    }
    std::ofstream out(arg, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", tool, arg.c_str());
        return 1;
    }
    return 0;
}
