// Voices: the voice files of a model folder (an embedding "emb", or latents "speaker_wavs" turned into
// one by the speaker projection) and the voices baked into the weights.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/safetensors.h"
#include "tensor/store.h"
#include "tensor/tensor.h"
#include "tts_model/config.h"

namespace stts::loader {

using VoiceList = std::vector<std::pair<std::string, std::string>>;  // (name, path)

// "default" for default-voice.safetensors, then voices/ and embeddings/ by name; the first of a name wins.
VoiceList checkpoint_voices(const std::string& folder);
// The folder's *.safetensors files as (stem, path), sorted; empty when the folder cannot be read.
VoiceList voices_in(const std::string& folder);

// The speaker projection: a linear layer without bias, weight (d_model, latent width).
struct SpeakerProj {
    tensor::Tensor weight;
};

// A voice file's embedding (batch, frames, width); throws Error.
tensor::Tensor load_voice_emb(const std::string& path, const std::optional<std::vector<std::string>>& allowed_ext,
                              const std::optional<SpeakerProj>& proj);
// The header bytes of a safetensors file; throws Error.
std::string read_safetensors_header(const std::string& path);
// Refuses a voice whose "__metadata__" "model_ext" is not among the allowed ones; throws Error. The header
// (its JSON text) is read by the one safetensors header reader.
void check_model_ext(std::string_view header, const std::string& label, const std::vector<std::string>& allowed);
// The same test on metadata already read.
void check_model_ext(const vek_st_metadata& metadata, const std::vector<std::string>& allowed);
// Absent when the weights have no "flow_lm.speaker_proj_weight"; throws Error on a wrong shape.
std::optional<SpeakerProj> load_speaker_proj(const tensor::WeightPath& root, const TTSConfig& config);
// Latents (batch, channels, frames) to an embedding (batch, frames, d_model); throws Error.
tensor::Tensor project_latents(const tensor::Tensor& latents, const std::string& label,
                               const std::optional<SpeakerProj>& proj);
// Refuses a voice embedding the model could never be primed with, naming it by its label: one voice
// (batch 1) of `width` wide frames, at least one frame, every value a finite number; throws Error.
void check_voice(const tensor::Tensor& embedding, const std::string& label, uint64_t width);
// The voices of config.json's `voices`, in order; throws Error.
std::vector<std::pair<std::string, tensor::Tensor>> load_config_voices(const tensor::WeightPath& root,
                                                                       const TTSConfig& config,
                                                                       const std::optional<SpeakerProj>& proj);
// The header part of a safetensors file's bytes; throws Error.
std::string_view safetensors_header_from_bytes(std::string_view bytes, const std::string& label);
// ("voices" or "embeddings", name) of "voices/NAME.safetensors", else nothing.
std::optional<std::pair<std::string, std::string>> voice_file_name(std::string_view relative);
// True when a relative path stays inside its folder.
bool is_path_inside(std::string_view relative);

}  // namespace stts::loader
