// What a large safetensors header costs to read or refuse: seconds and the growth of the peak resident
// memory over the header's own bytes, each case in a child process of its own so that every peak is its
// own. Kinds: "array" (a header that is one array [0,0,...]: refused), "note" (one tensor whose entry has
// a field the format does not define holding such an array: refused), "tensors" (as many small tensors
// as fit), "metadata" (as many small metadata texts as fit), and "file" (the array header in a file,
// refused by the voice engine's weights reader, whose cap is 100 MiB).
// Usage: bench_st_header [KIND MIB]...; without arguments the usual set. Each case ends in two lines
// "metric value": its seconds and its peak growth in MB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "error.h"
#include "loader/weights.h"
#include "runtime/safetensors.h"

namespace {

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A header of about `bytes` bytes of the given kind, and the data size it describes.
std::pair<std::string, uint64_t> header_of(const std::string& kind, size_t bytes) {
    std::string h;
    h.reserve(bytes + 64);
    uint64_t data = 0;
    auto zeros = [&](size_t until) {
        h += '0';
        while (h.size() + 4 < until) h += ",0";
    };
    if (kind == "array") {
        h += '[';
        zeros(bytes);
        h += ']';
    } else if (kind == "note") {
        h += R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"note":[)";
        zeros(bytes);
        h += "]}}";
        data = 4;
    } else if (kind == "tensors") {
        h += '{';
        for (uint64_t i = 0; h.size() + 80 < bytes; ++i, ++data)
            h += (i ? ",\"t" : "\"t") + std::to_string(i) + R"(":{"dtype":"U8","shape":[1],"data_offsets":[)" +
                 std::to_string(i) + "," + std::to_string(i + 1) + "]}";
        h += '}';
    } else if (kind == "metadata") {
        h += R"({"__metadata__":{)";
        for (uint64_t i = 0; h.size() + 40 < bytes; ++i) h += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
        h += "}}";
    } else {
        std::fprintf(stderr, "bench_st_header: unknown kind %s\n", kind.c_str());
        std::exit(2);
    }
    return {h, data};
}

// Runs one case in this process: a line on its outcome, then its two metrics. The growth is over the
// peak before the reading, which holds the header's own text (the file road reads a copy of its own).
void run_case(const std::string& kind, size_t mib) {
    std::string header, file;
    uint64_t data = 0;
    if (kind == "file") {
        // Written a piece at a time, so that the peak measured is the reader's own copy and its work.
        file = (std::filesystem::temp_directory_path() / ("morvel-bench-header-" + std::to_string(getpid()) + ".safetensors"))
                   .string();
        const uint64_t size = uint64_t(mib) << 20;
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 8; ++i) out.put(char((size >> (8 * i)) & 0xFF));
        std::string piece;
        for (int i = 0; i < 4096; ++i) piece += ",0";
        out << "[0";
        uint64_t left = size - 2;
        for (; left > piece.size() + 1; left -= piece.size()) out << piece;
        out << std::string(left - 1, ' ') << ']';
        out.close();
    } else {
        std::tie(header, data) = header_of(kind, mib << 20);
    }
    const long before = peak_kib();
    const auto t0 = std::chrono::steady_clock::now();
    std::string outcome;
    if (kind == "file") {
        try {
            stts::loader::load_weights(file);
            outcome = "read";
        } catch (const stts::Error& e) {
            outcome = e.text().substr(0, 120);
        }
    } else {
        vek_st_header h;
        std::string why;
        outcome = vek_st_read_header(header, data, h, why) ? "read " + std::to_string(h.entries.size()) + " tensors"
                                                           : why.substr(0, 120);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double grew = double(peak_kib() - before) / 1024.0;
    if (!file.empty()) std::filesystem::remove(file);
    std::printf("# %s, %zu MiB: %s\nst_header_%s_%zumib_seconds %.3f\nst_header_%s_%zumib_peak_growth_mb %.1f\n",
                kind.c_str(), mib, outcome.c_str(), kind.c_str(), mib, secs, kind.c_str(), mib, grew);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, size_t>> cases;
    for (int i = 1; i + 1 < argc; i += 2) cases.emplace_back(argv[i], size_t(std::strtoul(argv[i + 1], nullptr, 10)));
    if (cases.empty())
        cases = {{"array", 16}, {"array", 100}, {"file", 100}, {"note", 100}, {"tensors", 100}, {"metadata", 100}};
    for (const auto& [kind, mib] : cases) {
        const pid_t child = fork();
        if (child == 0) {
            run_case(kind, mib);
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s %zu failed\n", kind.c_str(), mib);
    }
    return 0;
}
