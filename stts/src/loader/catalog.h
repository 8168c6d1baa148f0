// Reading a voice catalog (voices.jsonl: one JSON record per line, naming a voice and its file beside
// the catalog), and the link check that keeps voice files inside their folder.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "loader/voices.h"

namespace stts::loader {

// (name, folder/filename) per non-blank line, in file order; throws Error (Io for a file that cannot be
// read, InvalidData "PATH:LINE: ..." for a bad line or a file name that is not a path inside the
// catalog).
VoiceList read_voice_catalog(const std::string& path);

// True when `path` exists and, links resolved, lies outside `folder` (links resolved too).
bool leads_outside(const std::string& path, const std::string& folder);

// The lines of a catalog file: `read` gets each non-blank line (a carriage return before the line feed
// removed) with its number from 1; a json::Error it throws becomes Error (InvalidData)
// "PATH:LINE: MESSAGE at column C". Throws Error (Io) when the text is not UTF-8.
void for_each_catalog_line(const std::string& path, std::string_view text,
                           const std::function<void(json::Reader&, size_t line)>& read);

}  // namespace stts::loader
