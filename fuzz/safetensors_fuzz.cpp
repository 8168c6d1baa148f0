// libFuzzer target for the speech detector's reader of silero_vad.safetensors: any file must load or
// fail with a reason, never crash, and a loaded detector must hold every table at its size and run.
// The reader takes a path, so each input goes through a file of this process's own. The input's first
// byte chooses whether a zero data area as large as the whole network follows the rest of it: that
// lets short inputs (a length and a header) describe a file that loads, so the run spends its time on
// the header. The hand-made seeds (seed_files) are written into the corpus folder when the run starts;
// two are 16 MiB headers, as large as the detector takes, whose values no reader may build into memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hand_seeds.h"
#include "safetensors_seeds.h"
#include "vad/vad.h"

namespace {

struct table {
    std::string name;
    std::vector<int> shape;
};

// Every table the detector reads, in a file's usual order.
std::vector<table> tables() {
    std::vector<table> t = {{"stft.conv.weight", {258, 1, 256}}};
    for (int i = 0; i < 4; ++i) {
        t.push_back({"encoder." + std::to_string(i) + ".conv.weight", {vek_vad::enc_out[i], vek_vad::enc_in[i], 3}});
        t.push_back({"encoder." + std::to_string(i) + ".conv.bias", {vek_vad::enc_out[i]}});
    }
    t.push_back({"decoder.lstm.weight_ih_l0", {512, 128}});
    t.push_back({"decoder.lstm.weight_hh_l0", {512, 128}});
    t.push_back({"decoder.lstm.bias_ih_l0", {512}});
    t.push_back({"decoder.lstm.bias_hh_l0", {512}});
    t.push_back({"decoder.output.weight", {1, 128, 1}});
    t.push_back({"decoder.output.bias", {1}});
    return t;
}

uint64_t count(const table& t) {
    uint64_t n = 1;
    for (int d : t.shape) n *= uint64_t(d);
    return n;
}

// Bytes of all tables: the zero area the first input byte can ask for.
uint64_t data_bytes() {
    uint64_t n = 0;
    for (const table& t : tables()) n += 4 * count(t);
    return n;
}

// A header naming the tables at consecutive offsets (reverse: last table first in the data area).
std::string header(bool reverse, bool blanks, const std::string& metadata) {
    std::vector<table> t = tables();
    std::vector<uint64_t> at(t.size());
    uint64_t off = 0;
    for (size_t k = 0; k < t.size(); ++k) {
        size_t i = reverse ? t.size() - 1 - k : k;
        at[i] = off;
        off += 4 * count(t[i]);
    }
    std::string sep = blanks ? ", " : ",";
    std::string h = "{" + metadata;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i || !metadata.empty()) h += sep;
        h += "\"" + t[i].name + "\":{\"dtype\":\"F32\"" + sep + "\"shape\":[";
        for (size_t d = 0; d < t[i].shape.size(); ++d) h += (d ? sep : "") + std::to_string(t[i].shape[d]);
        h += "]" + sep + "\"data_offsets\":[" + (blanks ? " " : "") + std::to_string(at[i]) + sep +
             std::to_string(at[i] + 4 * count(t[i])) + (blanks ? " ]" : "]") + "}";
    }
    h += "}";
    while (h.size() % 8) h += ' ';
    return h;
}

// One more entry, put before the tables.
std::string entry(const std::string& name, const std::string& shape, uint64_t begin, uint64_t end) {
    return "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":" + shape + ",\"data_offsets\":[" + std::to_string(begin) +
           "," + std::to_string(end) + "]}";
}

std::vector<std::string> seed_files() {
    const std::string meta = "\"__metadata__\":{\"format\":\"pt\"}";
    return {
        "\x01" + safetensors_seed_file(header(false, false, "")),
        "\x01" + safetensors_seed_file(header(true, true, meta)),
        std::string(1, '\0') + safetensors_seed_file(header(false, false, meta)) + std::string(64, '\0'),
        std::string(1, '\0') +
            safetensors_seed_file("{\"stft.conv.weight\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[0,2]}}"),
        // A name twice, bytes shared, a shape of no values whose other dimensions are huge, a name
        // spelled with escapes.
        "\x01" + safetensors_seed_file(header(false, false, entry("decoder.output.bias", "[1]", 0, 4))),
        "\x01" + safetensors_seed_file(header(false, false, entry("extra", "[1]", 0, 4))),
        "\x01" + safetensors_seed_file(header(false, false, entry("extra", "[0,4611686018427387904,4611686018427387904]", 0, 0))),
        "\x01" + safetensors_seed_file(header(false, false, entry("stft.conv.weigh\\u0074", "[1]", 0, 4))),
        std::string(1, '\0') + safetensors_seed_file(safetensors_seed_array(size_t(vek_vad::max_header_bytes))),
        std::string(1, '\0') + safetensors_seed_file(safetensors_seed_note(size_t(vek_vad::max_header_bytes))),
    };
}

std::string temp_path() {
    // Memory-backed when the system has /dev/shm: a disk would set the pace of the run.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                              : std::filesystem::temp_directory_path();
    return (dir / ("morvel-safetensors-fuzz-" + std::to_string(getpid()))).string();
}

struct remove_at_exit {
    ~remove_at_exit() { std::remove(temp_path().c_str()); }
} remover;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, seed_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::string path = temp_path();
    static const std::vector<char> zeros(data_bytes(), 0);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        bool ok = std::fwrite(data + 1, 1, size - 1, f) == size - 1;
        if (data[0] & 1) ok = ok && std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
        if (std::fclose(f) != 0 || !ok) std::abort();
    }
    vek_vad vad;
    if (!vad.load(path)) {
        if (vad.error.empty() || !vad.out_b.empty()) std::abort();  // a reason, and not counted as loaded
        return 0;
    }
    if (!vad.error.empty() || vad.out_b.size() != 1 || vad.front.size() != 258u * 256 || vad.out_w.size() != 128 ||
        vad.lstm_w_ih.size() != 512u * 128 || vad.lstm_w_hh.size() != 512u * 128 || vad.lstm_b_ih.size() != 512 ||
        vad.lstm_b_hh.size() != 512)
        std::abort();
    for (int i = 0; i < 4; ++i)
        if (vad.enc_w[i].size() != size_t(vek_vad::enc_out[i]) * vek_vad::enc_in[i] * 3 ||
            vad.enc_b[i].size() != size_t(vek_vad::enc_out[i]))
            std::abort();
    float window[vek_vad::window] = {};
    volatile float p = vad.prob(window);
    (void)p;
    return 0;
}
