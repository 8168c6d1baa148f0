// libFuzzer target over the voice engine's weights and voice-file readers: the input, written to a file,
// is opened as safetensors (first byte even) or GGUF (odd), then read as a voice file. Every bad file is
// refused with the engine's error; no crash, no read past the file, no huge allocation. Besides the seeds
// of fuzz/seeds/stts_weights, two 16 MiB headers whose values no reader may build into memory are written
// into the corpus folder when the run starts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "error.h"
#include "hand_seeds.h"
#include "loader/voices.h"
#include "loader/weights.h"
#include "safetensors_seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, [] {
        constexpr size_t size = size_t(16) << 20;
        return std::vector<std::string>{std::string(1, '\0') + safetensors_seed_file(safetensors_seed_array(size)),
                                        std::string(1, '\0') + safetensors_seed_file(safetensors_seed_note(size))};
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string base = "/tmp/stts_weights_fuzz_" + std::to_string(getpid());
    const std::string path = base + ((data[0] & 1) ? ".gguf" : ".safetensors");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        const auto w = stts::loader::load_weights(path);
        for (const std::string& key : w.source()->keys()) (void)w.get_any(key);
        stts::loader::check_weights_used(*w.source());
    } catch (const stts::Error&) {
    }
    try {
        (void)stts::loader::load_voice_emb(path, std::vector<std::string>{"a@1"}, std::nullopt);
    } catch (const stts::Error&) {
    }
    std::remove(path.c_str());
    return 0;
}
