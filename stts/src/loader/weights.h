// Opening a voice model's weights file: GGUF when the extension is exactly "gguf", else safetensors;
// every key renamed once (or dropped) on the way in.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "tensor/store.h"

namespace stts::loader {

// The root path over a new weights source, or an Error (Io for a GGUF that cannot be opened; the tensor
// layer's errors converted).
tensor::WeightPath load_weights(const std::string& path);

// The model's name of a file's key, or nothing when the tensor is only used in training.
std::optional<std::string> remap_key(std::string_view key);
// Keys that may stay unread after a build.
bool is_unused_by_tts_model(std::string_view key);
// The all-used check with that allowance, as the engine's Error (kind Tensor).
void check_weights_used(const tensor::WeightSource& source);

}  // namespace stts::loader
