// Reading a voice model folder's config.json.
#pragma once
#include <string>
#include <string_view>

#include "tts_model/config.h"

namespace stts::checkpoint {

// The record of a config.json file, or an Error: NotFound "cannot read config PATH: REASON" for a
// missing file, Io for any other read failure, InvalidData "cannot parse config PATH: MESSAGE at line L
// column C" for a fault in the text, InvalidData "config PATH: REASON" for a value out of range.
TTSConfig read_config(const std::string& path);

// The record of a config text; throws json::Error.
TTSConfig parse_config(std::string_view text);

// Values the engine cannot run with: an empty text when all are fine, else the first reason
// ("`lsd_decode_steps` is 5000; it must be 0 to 1000").
std::string config_problem(const TTSConfig& config);

}  // namespace stts::checkpoint
