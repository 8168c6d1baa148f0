/*
 * Finds voice files in a model folder and turns voice tensors, from such files or from the
 * checkpoint's own weights, into embeddings. A tensor stored as `speaker_wavs` and each voice
 * listed in the config pass through project_latents, so load_speaker_proj has to run before either
 * loader; a file's own embedding skips that step. Neither loader calls check_voice, which holds a
 * finished embedding to the model's width. Failures of the tensor layer are rethrown as the
 * engine's Error. The last functions work on bytes or path text alone and open no file.
 */
#include "loader/voices.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "error.h"
#include "loader/safetensors.h"
#include "log.h"
#include "os/files.h"
#include "utils.h"

namespace stts::loader {

namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;

bool is_file(const std::string& path) {
    return os_entry_of(path, true).kind == os_entry::file;
}


// Runs f and hands back its result by value. Only TensorError is translated, so an Error thrown
// inside f keeps its own kind and message. Wrap each tensor call whose failure should reach the
// caller as Error.
template <class F>
auto converted(F&& f) {
    try {
        return f();
    } catch (const TensorError& e) {
        throw Error::from(e);
    }
}

}  // namespace

// The extension is what follows the last dot, so "a.b.safetensors" is listed as "a.b", while
// ".safetensors" has no stem and is skipped. Names that are not valid UTF-8 are left out without
// an error. Sorting makes the result independent of the order in which the system lists the
// folder.
VoiceList voices_in(const std::string& folder) {
    VoiceList out;
    for (const std::string& name : os_folder_names(folder)) {
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "safetensors") continue;
        const std::string stem = name.substr(0, dot);
        if (!utf8_valid(stem)) continue;
        out.emplace_back(stem, folder + "/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

VoiceList checkpoint_voices(const std::string& folder) {
    VoiceList out;
    // Keeps the first path given for a name, so the order of the calls below is the precedence: a
    // name in both folders resolves to voices/, and default-voice.safetensors becomes "default"
    // only if neither folder has a voice of that name.
    auto add = [&](const std::string& name, const std::string& path) {
        for (const auto& [n, p] : out)
            if (n == name) return;
        out.emplace_back(name, path);
    };
    for (const auto& [n, p] : voices_in(folder + "/voices")) add(n, p);
    for (const auto& [n, p] : voices_in(folder + "/embeddings")) add(n, p);
    const std::string def = folder + "/default-voice.safetensors";
    if (is_file(def)) add("default", def);
    return out;
}

std::string read_safetensors_header(const std::string& path) {
    os_read_file file;
    if (const int err = file.open(path)) throw Error::io(IoError::system(err));
    // read_at has three outcomes here: zero for a full read, a positive system error number, and a
    // negative value when the file ends before n bytes.
    auto read_all = [&](uint8_t* out, size_t n, uint64_t at) {
        const int r = file.read_at(at, out, n);
        if (r > 0) throw Error::io(IoError::system(r));
        if (r < 0) throw Error::io(IoError{IoKind::UnexpectedEof, "failed to fill whole buffer", {}});
    };
    uint8_t raw[8];
    read_all(raw, 8, 0);
    uint64_t n = 0;
    // The length is stored little-endian, so the loop starts at the last byte: 10 01 followed by
    // six zero bytes gives 0x0110, a header of 272 bytes.
    for (int i = 7; i >= 0; --i) n = (n << 8) | raw[i];
    // Must come before the allocation below, since n is whatever the file's first eight bytes say
    // and could otherwise ask for an enormous string.
    if (n > max_safetensors_header) throw Error::invalid_data(path + " does not look like a safetensors file");
    std::string header(n, '\0');
    read_all(reinterpret_cast<uint8_t*>(header.data()), n, 8);
    return header;
}

void check_model_ext(std::string_view header, const std::string& label, const std::vector<std::string>& allowed) {
    vek_st_header read;
    std::string why;
    if (!vek_st_read_header(header, UINT64_MAX, read, why))  // the header alone: no data to hold its tensors to
        throw Error::invalid_data("cannot parse safetensors header of " + label + ": " + why);
    check_model_ext(read.metadata, allowed);
}

void check_model_ext(const vek_st_metadata& metadata, const std::vector<std::string>& allowed) {
    const auto found = metadata.find("model_ext");
    // A voice that does not state its model_ext is accepted; only a stated value that differs from
    // all the allowed ones is refused. The comparison is exact.
    if (!found) return;
    const std::string ext(*found);
    log::info("stts::loader", "voice embedding model_ext from metadata", {{"voice_model_ext", quoted(ext)}});
    for (const std::string& a : allowed)
        if (a == ext) return;
    throw Error::invalid_data("voice embedding model_ext '" + ext + "' is not one of config embeddings_ext " +
                              quoted_list(allowed));
}

Tensor project_latents(const Tensor& latents, const std::string& label, const std::optional<SpeakerProj>& proj) {
    // Moves channels to the last axis, where the linear layer takes its input: latents [1, 32,
    // 125] become [1, 125, 32], and a projection weight of [1024, 32] then gives [1, 125, 1024].
    const Tensor frames = converted([&] { return latents.transpose(1, 2).contiguous(); });
    if (!proj)
        throw Error::invalid_data(
            label +
            " holds `speaker_wavs` latents, but this checkpoint has no speaker projection (`flow_lm.speaker_proj_weight`) "
            "to turn them into a voice embedding. A GGUF written by an older `quantize --no-mimi-encoder` dropped it: "
            "regenerate the GGUF from the safetensors checkpoint, or use a precomputed `emb` voice.");
    // Compared here so that the message can name the voice and both widths, before the linear
    // layer sees mismatched shapes.
    const size_t channels = frames.shape()[2], takes = proj->weight.shape()[1];
    if (channels != takes)
        throw Error::invalid_data("`speaker_wavs` in " + label + " has " + std::to_string(channels) +
                                  " channels but the speaker projection takes " + std::to_string(takes));
    return converted([&] { return tensor::linear(frames, proj->weight); });
}

// Picks one tensor, gives it three dimensions, projects it if it holds latents, and finally checks
// model_ext when a list of allowed ones was given. The batch size and width are not checked here.
Tensor load_voice_emb(const std::string& path, const std::optional<std::vector<std::string>>& allowed_ext,
                      const std::optional<SpeakerProj>& proj) {
    const SafetensorsFile file = converted([&] { return SafetensorsFile::open(path); });
    const std::string label = "voice file " + path;
    // "emb", else "speaker_wavs", whatever dtype either is stored in: one of a dtype the engine does not
    // read is refused by name, not passed over for another tensor. Else the first tensor of a dtype it
    // reads; else, when there are only others, the first of them, to be refused by name too.
    const SafetensorsEntry* chosen = nullptr;
    // The names are the outer loop, so `emb` wins even when `speaker_wavs` comes first in the
    // file. `chosen` points into file.entries, so `file` has to outlive it.
    for (const char* name : {"emb", "speaker_wavs"})
        for (const SafetensorsEntry& e : file.entries)
            if (!chosen && e.name == name) chosen = &e;
    for (const SafetensorsEntry& e : file.entries)
        if (!chosen && SafetensorsFile::kept_type(e.dtype)) chosen = &e;
    if (!chosen && !file.entries.empty()) chosen = &file.entries.front();
    if (!chosen) throw Error::invalid_data("no tensors found in " + label);
    if (!SafetensorsFile::kept_type(chosen->dtype))
        throw Error::invalid_data("voice tensor `" + chosen->name + "` in " + label + " " +
                                  tensor::stored_as_unread(chosen->dtype));
    // A source holding this single tensor lets a voice file go through the same fetch as model
    // weights, with no shape demanded in advance.
    Tensor t = converted([&] {
        tensor::WeightSource one;
        one.insert(chosen->name, file.stored(*chosen));
        return one.get_any(chosen->name);
    });
    if (t.rank() == 2) {
        // Adds the batch axis: an embedding of [125, 1024] becomes [1, 125, 1024], and latents of
        // [32, 125] become [1, 32, 125], the layout project_latents expects.
        t = t.reshape({1, t.shape()[0], t.shape()[1]});
    } else if (t.rank() != 3) {
        throw Error::invalid_data("voice tensor `" + chosen->name + "` in " + label + " has shape " +
                                  tensor::shape_text(t.shape()) + ", expected two or three dimensions");
    }
    if (chosen->name == "speaker_wavs") t = project_latents(t, label, proj);
    // The metadata was read with the header when the file was opened: the one reading of it.
    if (allowed_ext) check_model_ext(file.metadata, *allowed_ext);
    return t;
}

void check_voice(const Tensor& embedding, const std::string& label, uint64_t width) {
    const Shape& shape = embedding.shape();
    // The rank is tested first because the other conditions, and the frame test below, index into
    // the shape.
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != width)
        throw Error::invalid_data(label + " has shape " + tensor::shape_text(shape) +
                                  ", but a voice of this model is [1, frames, " + std::to_string(width) + "]");
    // Needs its own test: with no frames there are no values, and all_of over an empty range is
    // true.
    if (shape[1] == 0) throw Error::invalid_data(label + " holds no frames");
    const std::vector<float> values = embedding.to_vector();
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
        throw Error::invalid_data(label + " holds a value that is not a finite number");
}

std::optional<SpeakerProj> load_speaker_proj(const tensor::WeightPath& root, const TTSConfig& config) {
    const std::string key = "flow_lm.speaker_proj_weight";
    // Stored in a dtype the engine does not read, it is not absent: the fetch below names it and its dtype.
    if (!root.stored(key)) return std::nullopt;
    // The projection's input width comes from the speaker codec when the config has one, else from
    // the main codec; within that codec inner_dim takes precedence over dimension. The fetch then
    // demands exactly [d_model, latent].
    const MimiConfig& codec = config.speaker_mimi ? config.speaker_mimi->mimi : config.mimi;
    const uint64_t latent = codec.inner_dim ? *codec.inner_dim : codec.dimension;
    return SpeakerProj{converted([&] { return root.get(key, {config.flow_lm.d_model, latent}); })};
}

std::vector<std::pair<std::string, Tensor>> load_config_voices(const tensor::WeightPath& root, const TTSConfig& config,
                                                               const std::optional<SpeakerProj>& proj) {
    std::vector<std::pair<std::string, Tensor>> out;
    for (const VoiceConfig& v : config.voices) {
        const std::string label = "baked-in voice " + quoted(v.name);
        // Separates a tensor that is present in an unread dtype from one that is missing, so that
        // the message gives the real cause.
        if (const auto dtype = root.unread_dtype(v.prefix); dtype && !root.contains(v.prefix))
            throw Error::invalid_data(label + ": tensor `" + v.prefix + "` " + tensor::stored_as_unread(*dtype));
        if (!root.contains(v.prefix)) throw Error::invalid_data(label + ": tensor `" + v.prefix + "` not found in the weights");
        Tensor t = converted([&] { return root.get_any(v.prefix); });
        if (t.rank() == 2) {
            t = t.reshape({1, t.shape()[0], t.shape()[1]});
        } else if (!(t.rank() == 3 && t.shape()[0] == 1)) {
            throw Error::invalid_data(label + ": tensor `" + v.prefix + "` has shape " + tensor::shape_text(t.shape()) +
                                      ", expected [C, T] or [1, C, T]");
        }
        // Config voices are treated as latents whatever their tensor is called, so a single one is
        // enough to make the speaker projection mandatory.
        out.emplace_back(v.name, project_latents(t, label, proj));
    }
    return out;
}

// The result is a view into `bytes`, so it is valid only as long as the caller keeps that buffer.
// Bytes after the header are ignored.
std::string_view safetensors_header_from_bytes(std::string_view bytes, const std::string& label) {
    if (bytes.size() < 8) throw Error::invalid_data(label + " does not look like a safetensors file");
    uint64_t n = 0;
    // The cast matters where char is signed: a byte of 0x80 or more would be sign-extended and set
    // all the higher bits of n.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
    // Saturates instead of wrapping: for n = UINT64_MAX - 3 the sum n + 8 would come out as 4, and
    // a short buffer would pass the size test below.
    const uint64_t need = n > UINT64_MAX - 8 ? UINT64_MAX : n + 8;
    if (bytes.size() < need) throw Error::invalid_data(label + " does not look like a safetensors file");
    return bytes.substr(8, n);
}

std::optional<std::pair<std::string, std::string>> voice_file_name(std::string_view relative) {
    const size_t slash = relative.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view folder = relative.substr(0, slash), rest = relative.substr(slash + 1);
    if (folder != "voices" && folder != "embeddings") return std::nullopt;
    constexpr std::string_view ending = ".safetensors";
    // The name must be non-empty and directly in the folder: "voices/anna.safetensors" gives
    // ("voices", "anna"), while "voices/.safetensors" and "voices/a/b.safetensors" give nothing.
    if (rest.find('/') != std::string_view::npos || rest.size() <= ending.size() ||
        rest.substr(rest.size() - ending.size()) != ending)
        return std::nullopt;
    return std::pair{std::string(folder), std::string(rest.substr(0, rest.size() - ending.size()))};
}

// Decides from the text alone, without touching the disk. Refusing ':' and '\' rules out Windows
// drive prefixes and separators on every system, so '/' is the only separator left to split on.
bool is_path_inside(std::string_view relative) {
    if (relative.empty() || relative.find(':') != std::string_view::npos || relative.find('\\') != std::string_view::npos ||
        relative[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Any ".." is refused, even in "a/../b", which would end up inside again. Empty parts
        // cover "a//b" and a trailing slash, as in "a/"; a name such as "..a" is an ordinary part
        // and passes.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace stts::loader
