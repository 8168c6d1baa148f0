/*
 * Looks up voices in a catalog file with one JSON record per line and adds them to a synthesiser
 * on request. The constructor only settles where the catalog is; the first successful read stores
 * a list that later calls share. Registering tries the synthesiser's own names first, then
 * searches the catalog, then checks the file's path before handing it over. A hub source is
 * accepted at construction and refused once its list or a file is needed. The mutex guards only
 * the stored list, as the source does not change after construction.
 */
#include "voice_catalog/voice_catalog.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "error.h"
#include "loader/catalog.h"
#include "loader/voices.h"
#include "os/paths.h"
#include "preprocess/lang.h"
#include "ucd/ucd.h"
#include "utils.h"

namespace stts {

namespace fs = std::filesystem;

namespace voice_catalog {

namespace {

// Expects a small letter, since the table holds no capitals. Letters such as ø, which Unicode does
// not decompose into a base and a mark, need their own entry here.
char32_t fold_char(char32_t c) {
    switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': return U'a';
    case U'ç': return U'c';
    case U'è': case U'é': case U'ê': case U'ë': return U'e';
    case U'ì': case U'í': case U'î': case U'ï': return U'i';
    case U'ñ': return U'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': return U'o';
    case U'ù': case U'ú': case U'û': case U'ü': return U'u';
    case U'ý': case U'ÿ': return U'y';
    default: break;
    }
    if (const std::optional<char32_t> base = preprocess::unaccented(c)) return *base;
    return c;
}

}  // namespace

std::string fold(std::string_view text) {
    // Lower-casing must come first for the table to match: "Élodie" becomes "élodie", then
    // "elodie".
    std::u32string chars = ucd::full_lower(utf8_decode(text));
    for (char32_t& c : chars) c = fold_char(c);
    return utf8_encode(chars);
}

}  // namespace voice_catalog

namespace {

// A null gives the same empty value as a field left out of the record.
std::optional<std::string> read_optional_text(json::Cursor& c) {
    if (c.take_null()) return std::nullopt;
    return c.read_string();
}

// Relies on the resolve call throwing: returning from a noreturn function is undefined behaviour.
[[noreturn]] void refuse_hub(const HubSource& h) { hub::resolve(h); }

}  // namespace

VoiceCatalog::VoiceCatalog(std::string_view source) {
    if (std::optional<HubSource> h = HubSource::parse(source)) {
        source_ = std::move(*h);
        return;
    }
    std::error_code ec;
    const fs::path p = os_path(std::string(source));
    // With an error code given, a path that cannot be examined counts as no folder instead of
    // throwing; it is kept as a file path and any failure shows when the list is read.
    source_ = fs::is_directory(p, ec) ? os_path_text(p / "voices.jsonl") : std::string(source);
}

std::shared_ptr<const std::vector<CatalogVoice>> VoiceCatalog::voices() const {
    {
        // The lock is let go before the file is read, so two first callers may both parse it. A
        // failed read stores nothing, and the next call tries again.
        std::lock_guard lock(mutex_);
        if (voices_) return voices_;
    }
    if (const HubSource* h = std::get_if<HubSource>(&source_)) refuse_hub(*h);
    const std::string& path = std::get<std::string>(source_);
    std::ifstream in(os_path(path), std::ios::binary);
    if (!in) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw Error::not_found("no voice catalog at " + path);
        throw Error::io(IoError::from_errno(err, "cannot read " + path));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw Error::io(IoError::from_errno(EIO, "cannot read " + path));
    auto list = std::make_shared<std::vector<CatalogVoice>>();
    loader::for_each_catalog_line(path, bytes.str(), [&](json::Reader& r, size_t) {
        CatalogVoice v;
        // The readers write into this record's own voice, so the table is built anew for each
        // line.
        const json::Field fields[] = {
            {"name", true, false, [&](json::Cursor& c) { v.name = c.read_string(); }},
            {"filename", true, false, [&](json::Cursor& c) { v.filename = c.read_string(); }},
            {"voice_id", false, false, [&](json::Cursor& c) { v.voice_id = read_optional_text(c); }},
            {"language", false, false, [&](json::Cursor& c) { v.language = read_optional_text(c); }},
            {"description", false, false, [&](json::Cursor& c) { v.description = read_optional_text(c); }},
        };
        json::read_record(r, "struct CatalogVoice", fields);
        list->push_back(std::move(v));
    });
    std::lock_guard lock(mutex_);
    if (!voices_) voices_ = std::move(list);  // a list stored meanwhile by another caller wins
    return voices_;
}

std::optional<CatalogVoice> VoiceCatalog::find(std::string_view name) const {
    const std::string folded = voice_catalog::fold(name);
    const auto list = voices();
    for (const CatalogVoice& v : *list) {
        // Catalog order decides: an earlier entry matching by voice_id wins over a later one
        // matching by name.
        if (voice_catalog::fold(v.name) == folded) return v;
        if (v.voice_id && *v.voice_id == name) return v;
    }
    return std::nullopt;
}

std::string VoiceCatalog::fetch(const CatalogVoice& voice) const {
    auto outside = [&] {
        return Error::invalid_data("voice '" + voice.name + "' names the file '" + voice.filename +
                                   "', which is not a path inside the catalog");
    };
    if (!loader::is_path_inside(voice.filename)) throw outside();
    if (const HubSource* h = std::get_if<HubSource>(&source_)) refuse_hub(*h);
    const fs::path folder = os_path(std::get<std::string>(source_)).parent_path();
    // A catalog given as plain "voices.jsonl" has no parent folder, so the filename is used as it
    // stands, relative to the working directory.
    const std::string file =
        folder.empty() ? voice.filename : os_path_text((folder / os_path(voice.filename)).make_preferred());
    if (loader::leads_outside(file, os_path_text(folder))) throw outside();
    return file;
}

std::string VoiceCatalog::register_voice(SynthVoices& synth, std::string_view name) const {
    const std::vector<std::string> known = synth.voices();
    // Exact names are tried over the whole list before folded ones, so with both "Zoe" and "Zoé"
    // known, each can still be asked for.
    for (const std::string& k : known)
        if (k == name) return k;
    const std::string folded = voice_catalog::fold(name);
    for (const std::string& k : known)
        if (voice_catalog::fold(k) == folded) return k;
    std::optional<CatalogVoice> found;
    try {
        found = find(name);
    } catch (const Error& e) {
        std::string names;
        for (size_t i = 0; i < known.size(); ++i) names += (i ? ", " : "") + known[i];
        // Whatever kind of error the catalog gave, the caller gets NotFound, with the cause kept
        // in the text.
        throw Error::not_found("no voice '" + std::string(name) + "': the model has " + names +
                               ", and the voice catalog could not be read: " + e.text());
    }
    if (!found) return std::string(name);
    // Reached when the query matched a voice_id: the entry's name may already be registered, and
    // must not be added twice.
    for (const std::string& k : known)
        if (k == found->name) return k;
    synth.add_voice_file(found->name, fetch(*found));
    return found->name;
}

}  // namespace stts
