/*
 * Turns a source text into a Checkpoint. The text is first tried as a hub source, then resolved on
 * disk to a folder or a single config file, which fixes the root that the other files are looked
 * up in. The configuration is read next, then the weights are settled, by explicit path or by a
 * preference order that depends on the Quant, and last the tokenizer and voices are gathered. A
 * missing configuration or weights file ends the call with an Error, while a missing tokenizer is
 * left unset.
 */
#include "checkpoint/locate.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "checkpoint/config.h"
#include "loader/catalog.h"
#include "error.h"
#include "hub/hub.h"
#include "log.h"
#include "os/paths.h"
#include "utils.h"

namespace stts {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as no file instead of
    // throwing. Links are followed, so a link to a regular file passes and a folder does not.
    return fs::is_regular_file(p, ec);
}

// True when `path` exists and, links resolved, stays inside the resolved root.
bool resolves_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // The existence test follows links, so a dangling link is refused before its target is
    // compared with the root.
    return fs::exists(path, ec) && !loader::leads_outside(os_path_text(path), os_path_text(root));
}

// The hint for "owner/name" written without its scheme.
bool looks_like_repo(std::string_view s) {
    if (!utf8_valid(s) || s.empty() || s.front() == '.' || s.front() == '/') return false;
    if (s.find(':') != std::string_view::npos || s.find('\\') != std::string_view::npos) return false;
    if (s.size() >= 5 && s.substr(s.size() - 5) == ".json") return false;
    // Exactly one slash is needed: "owner/name" passes, while "name" and "a/b/c" do not. This only
    // picks the wording of an error, so a wrong guess changes no lookup.
    return std::count(s.begin(), s.end(), '/') == 1;
}

fs::path canonical_or_throw(const fs::path& p, std::string_view source) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (!ec) return real;
    const IoError io = IoError::from_errno(ec.value(), "cannot resolve " + os_path_text(p));
    // Only a missing path goes on to the messages below; a failure such as denied permission keeps
    // its own reason.
    if (io.kind != IoKind::NotFound) throw Error::io(io);
    const std::string s(source);
    if (looks_like_repo(s)) throw Error::not_found("no checkpoint at " + s + "; for a Hugging Face repo, use hf://" + s);
    throw Error::not_found("no checkpoint at " + stts::quoted(s));
}

// File names in order of preference for locate, which takes the first usable one. A quantized
// choice falls back to the full safetensors file, and every other Quant tries that file first and
// the q8 file second.
std::pair<const char*, const char*> weight_names(Quant q) {
    if (q == Quant::Q8_0) return {"model.q8.gguf", "model.safetensors"};
    if (q == Quant::Q4K) return {"model.q4k.gguf", "model.safetensors"};
    return {"model.safetensors", "model.q8.gguf"};
}

}  // namespace

namespace checkpoint {

std::string required_file(const std::string& path) {
    if (!is_file(os_path(path))) throw Error::not_found("checkpoint file is missing: " + stts::quoted(path));
    return path;
}

void validate_relative_path(std::string_view text) {
    if (!loader::is_path_inside(text))
        throw Error::invalid_data("weights path '" + std::string(text) + "' must be relative to the checkpoint root");
}

std::string legacy_source(const std::string& model, const std::optional<std::string>& revision) {
    const bool hub = model.rfind("hf://", 0) == 0;
    if (revision && hub) throw Error::invalid_argument("the revision goes in the model: hf://owner/name@revision");
    const fs::path p = os_path(model);
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    // symlink_status looks at the link itself, so even a dangling link counts as something on disk
    // and the text stays a path.
    const bool examinable = !ec && fs::exists(fs::symlink_status(p, ec));
    const std::string first = p.empty() ? std::string() : os_path_text(*p.begin());
    // What exists on disk, or is plainly written as a path (rooted, starting with "." or "..", or
    // ending in ".json"), is returned unchanged. Only other texts, such as a bare "owner/name",
    // become a hub source carrying the revision.
    if (!examinable && !p.has_root_path() && first != "." && first != ".." && p.extension() != ".json" && !hub)
        return HubSource{model, revision}.to_string();
    if (revision) throw Error::invalid_argument("a revision requires a Hugging Face repo ID");
    return model;
}

}  // namespace checkpoint

Checkpoint Checkpoint::locate(std::string_view source, const std::optional<std::string>& weights, Quant quant) {
    if (const std::optional<HubSource> h = HubSource::parse(source)) hub::resolve(*h);
    const fs::path resolved = canonical_or_throw(os_path(std::string(source)), source);
    fs::path root, config_file;
    std::error_code ec;
    if (fs::is_directory(resolved, ec)) {
        root = resolved;
        config_file = root / "config.json";
    } else {
        config_file = resolved;
        // The parent comes from the source as written, not from the resolved file. If
        // voice/config.json links to shared/a.json, the text is read from shared but weights and
        // voices are looked up in voice. A bare "config.json" has an empty parent, hence the ".".
        fs::path parent = os_path(std::string(source)).parent_path();
        if (parent.empty()) parent = ".";
        root = fs::canonical(parent, ec);
        if (ec) throw Error::io(IoError::from_errno(ec.value(), "cannot resolve " + os_path_text(parent)));
    }
    Checkpoint c;
    c.config = checkpoint::read_config(os_path_text(config_file));
    if (weights) {
        // The text is checked before the disk is touched; links can only be followed once the file
        // is known to exist, so that check comes last.
        checkpoint::validate_relative_path(*weights);
        c.weights = checkpoint::required_file(os_path_text((root / os_path(*weights)).make_preferred()));
        if (!resolves_inside(os_path(c.weights), root))
            throw Error::invalid_data("weights path '" + *weights + "' must be relative to the checkpoint root");
    } else {
        const auto [first, second] = weight_names(quant);
        for (const char* name : {first, second}) {
            // A candidate whose links lead out of the root is passed over and the next name tried,
            // whereas an explicit weights path of that kind is an error.
            if (is_file(root / name) && resolves_inside(root / name, root)) {
                c.weights = os_path_text(root / name);
                break;
            }
        }
        if (c.weights.empty())
            throw Error::not_found("no weights in " + stts::quoted(os_path_text(root)) + "; expected one of " + first + ", " + second +
                                   " or an explicit weights path");
    }
    if (is_file(root / "tokenizer.json")) c.tokenizer = os_path_text(root / "tokenizer.json");
    for (auto& [name, path] : loader::checkpoint_voices(os_path_text(root))) {
        if (resolves_inside(os_path(path), root)) {
            c.voices.emplace_back(std::move(name), std::move(path));
        } else {
            log::warn("stts::checkpoint", "skipping a voice file whose links lead out of the model folder",
                      {{"voice", stts::quoted(name)}, {"path", stts::quoted(path)}});
        }
    }
    // Sorting makes the order independent of how the voices were listed and keeps the rule stated
    // on the field.
    std::stable_sort(c.voices.begin(), c.voices.end());
    c.quant = quant;
    return c;
}

void Checkpoint::register_voices(const std::function<void(const std::string&, const std::string&)>& add) const {
    for (const auto& [name, path] : voices) {
        try {
            add(name, path);
        } catch (const Error& e) {
            log::warn("stts::checkpoint", "skipping voice embedding",
                      {{"voice", "(" + stts::quoted(name) + ", " + stts::quoted(path) + ")"}, {"error", e.text()}});
        }
    }
}

}  // namespace stts
