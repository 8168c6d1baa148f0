// The maker's tiny Sirel model folder for the voice engine's model tests (link morvel_maker).
#pragma once

#include <stdexcept>
#include <string>

#include "checkpoint/config.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "support/stts_support.h"
#include "support/temp_dir.h"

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
};

}  // namespace morvel_test
