// The maker's tiny Sirel model folder for the voice engine's model tests (link morvel_maker).
#pragma once

#include <stdexcept>
#include <string>

#include "checkpoint/config.h"
#include "loader/voices.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "support/stts_support.h"
#include "support/temp_dir.h"
#include "synth/synth.h"

namespace morvel_test {

// The maker's tiny Sirel folder, read once per test program.
struct stts_tiny_folder {
    temp_dir dir{"stts_tiny"};
    stts::TTSConfig config;
    stts::tensor::WeightPath weights{nullptr};
    explicit stts_tiny_folder(uint64_t seed) {
        std::string err;
        if (!sirel_write_model_folder(dir.path("m"), true, seed, err)) throw std::runtime_error(err);
        config = stts::checkpoint::read_config(dir.path("m/config.json"));
        weights = stts::loader::load_weights(dir.path("m/model.safetensors"));
    }
    std::string path(const std::string& name) const { return dir.path("m/" + name); }

    // A builder of the synthesiser on one of the folder's weight files (its tokenizer, the processor),
    // with the folder's voices or none.
    stts::SynthBuilder builder(const std::string& weights_file, bool with_voices = true) const {
        stts::SynthBuilder b(config, weights_file, stts::preprocess::Normalize());
        b.tokenizer_file = path("tokenizer.json");
        b.device = stts::DeviceKind::Cpu;
        if (with_voices)
            for (const auto& [name, file] : stts::loader::checkpoint_voices(path(""))) b.voices.emplace_back(name, file);
        return b;
    }
};

}  // namespace morvel_test
