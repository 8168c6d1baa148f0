// morvel-make-models: writes synthetic model files (random weights from a fixed seed) for tests, the
// demo and the benchmarks. Each model kind registers its writer with the maker library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maker/maker.h"

namespace {

// Turns the command line into a kind and a maker_args, then hands both to maker_run. main makes
// one pass from left to right: the first two plain words become the kind and the output path, and
// key=value words count as model options only after both. --list, --check and --help end the run
// as soon as they are met, before later arguments are looked at. The exit status is 2 for a bad
// command line, 1 when the check or the writing fails and 0 otherwise.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: morvel-make-models KIND OUT [--size tiny|full] [--seed N] [key=value ...]\n"
                 "       morvel-make-models --list\n"
                 "       morvel-make-models --check PATH   (exit 0 when the file or folder is whole)\n"
                 "Writes a synthetic model file (or folder) of the given kind to OUT.\n");
}

void list(FILE* out) {
    for (const maker_entry& e : maker_list()) std::fprintf(out, "  %-12s %s\n", e.kind.c_str(), e.help.c_str());
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. v is written only on
// success.
bool parse_u64(const char* s, uint64_t& v) {
    if (!*s) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old value would make a good
    // number look bad.
    errno = 0;
    unsigned long long x = std::strtoull(s, &end, 0);
    // strtoull accepts "-1" and wraps it to the largest value, hence the separate test for the
    // minus sign. *end catches trailing text such as "12x".
    if (*end || errno || *s == '-') return false;
    v = x;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind;
    maker_args args;
    bool have_out = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--list") {
            list(stdout);
            return 0;
        }
        if (a == "--check") {
            // The path must be the last argument: with --check at index 1, argc has to be 3.
            if (i + 2 != argc) {
                std::fprintf(stderr, "morvel-make-models: --check takes one path\n");
                return 2;
            }
            std::string why;
            if (!maker_check(argv[i + 1], why)) {
                std::fprintf(stderr, "morvel-make-models: %s\n", why.c_str());
                return 1;
            }
            return 0;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::printf("kinds:\n");
            list(stdout);
            return 0;
        }
        if (a == "--size" || a == "--seed") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "morvel-make-models: %s needs a value\n", a.c_str());
                return 2;
            }
            const char* v = argv[++i];
            if (a == "--size") {
                args.size = v;
                if (args.size != "tiny" && args.size != "full") {
                    std::fprintf(stderr, "morvel-make-models: --size is tiny or full\n");
                    return 2;
                }
            } else if (!parse_u64(v, args.seed)) {
                std::fprintf(stderr, "morvel-make-models: --seed needs a non-negative number\n");
                return 2;
            }
            continue;
        }
        // A lone "-" is not an option and goes on as a plain word.
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "morvel-make-models: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        size_t eq = a.find('=');
        // Until the kind and the path are known, a word with '=' is taken as one of them, so an
        // output path may contain '='. The split is at the first '=', so "a=b=c" sets a to "b=c",
        // and a word that starts with '=' is refused as unexpected.
        if (eq != std::string::npos && eq > 0 && !kind.empty() && have_out) {
            args.opts[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (kind.empty()) {
            kind = a;
        } else if (!have_out) {
            args.out = a;
            have_out = true;
        } else {
            std::fprintf(stderr, "morvel-make-models: unexpected argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (kind.empty() || !have_out) {
        usage(stderr);
        return 2;
    }
    std::string err;
    if (!maker_run(kind, args, err)) {
        std::fprintf(stderr, "morvel-make-models: %s\n", err.c_str());
        return 1;
    }
    std::printf("wrote %s (%s, %s, seed %llu)\n", args.out.c_str(), kind.c_str(), args.size.c_str(),
                static_cast<unsigned long long>(args.seed));
    return 0;
}
