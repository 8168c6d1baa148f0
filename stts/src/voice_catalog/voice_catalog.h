// A voice catalog over a local voices.jsonl (or a model-hub source, always refused here): read once at
// the first need, searched with a forgiving name comparison, and used to register a requested voice in
// a synthesiser. Shareable between threads: the list is stored once, read outside any lock.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hub/hub.h"
#include "synth/synth_api.h"

namespace stts {

struct CatalogVoice {
    std::string name;
    std::string filename;  // relative to the catalog's folder, parts separated by "/"
    std::optional<std::string> voice_id;
    std::optional<std::string> language;
    std::optional<std::string> description;
};

namespace voice_catalog {
// Full lower-casing, then accents dropped (the table's letters, else the base letter when there is one).
std::string fold(std::string_view text);
}  // namespace voice_catalog

class VoiceCatalog {
public:
    // A folder means its voices.jsonl; any other path is the catalog file itself. Nothing is read yet.
    explicit VoiceCatalog(std::string_view source);

    // Throws Error (NotFound "no voice catalog at PATH", Io, InvalidData "PATH:LINE: ...", Unsupported).
    std::shared_ptr<const std::vector<CatalogVoice>> voices() const;
    // The first voice whose folded name equals the folded query, or whose voice_id equals it as written.
    std::optional<CatalogVoice> find(std::string_view name) const;
    // The local path of the voice's file; refuses names that leave the catalog's folder.
    std::string fetch(const CatalogVoice& voice) const;
    // The name under which the voice is registered in the synthesiser, adding it from the catalog when
    // the synthesiser lacks it; the name unchanged when neither knows it.
    std::string register_voice(SynthVoices& synth, std::string_view name) const;

private:
    std::variant<std::string, HubSource> source_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const std::vector<CatalogVoice>> voices_;
};

}  // namespace stts
