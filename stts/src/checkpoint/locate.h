// Locating a voice model: a folder, a config file inside one, or a model-hub source (always refused:
// nothing is downloaded) becomes a Checkpoint with its parsed configuration, chosen weights file, voice
// files and tokenizer.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "loader/voices.h"
#include "synth/quant.h"
#include "tts_model/config.h"

namespace stts {

struct Checkpoint {
    TTSConfig config;
    std::string weights;
    loader::VoiceList voices;  // sorted by name, then path
    std::optional<std::string> tokenizer;
    Quant quant = Quant::F32;

    // Throws Error (NotFound, Io, InvalidData, InvalidArgument, Unsupported) as each step says. The root
    // is the folder with links resolved; a weights file or voice file whose links lead out of it is not
    // taken.
    static Checkpoint locate(std::string_view source, const std::optional<std::string>& weights, Quant quant);
    // Calls `add` for every voice; a failure is logged ("skipping voice embedding") and the next one tried.
    void register_voices(const std::function<void(const std::string& name, const std::string& path)>& add) const;
};

namespace checkpoint {

// An older model option (and revision) as one source text; throws Error (InvalidArgument).
std::string legacy_source(const std::string& model, const std::optional<std::string>& revision);
// The path when it is an existing file, else Error (NotFound) "checkpoint file is missing: PATH".
std::string required_file(const std::string& path);
// Error (InvalidData) "weights path 'TEXT' must be relative to the checkpoint root" unless the text is a
// relative path that stays inside the root.
void validate_relative_path(std::string_view text);

}  // namespace checkpoint
}  // namespace stts
