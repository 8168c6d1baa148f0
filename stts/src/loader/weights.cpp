/*
 * Reads a weights file, GGUF or safetensors, into one WeightSource under the model's own key names
 * and hands it out as a root path. Both loaders pass each key through remap_key, so lookups and
 * the unused-weights check see renamed keys, not those of the file. Inside the loaders failures
 * are TensorErrors; load_weights and check_weights_used convert them to Error at the boundary.
 */
#include "loader/weights.h"

#include <cerrno>

#include "error.h"
#include "loader/safetensors.h"
#include "log.h"
#include "os/files.h"
#include "runtime/gguf.h"

namespace stts::loader {

namespace {

using tensor::DType;
using tensor::StoredTensor;
using tensor::TensorError;

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty: an empty pattern matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
}

// Adds an entry under its renamed key; a second tensor under one key replaces the first, with a warning.
void add(tensor::WeightSource& source, const std::string& file_key, StoredTensor t) {
    const auto key = remap_key(file_key);
    if (!key) return;
    if (source.contains(*key))
        log::warn("stts::loader", "two tensors of the weights file have one name; the later one is kept",
                  {{"key", quoted(*key)}, {"from", quoted(file_key)}});
    source.insert(*key, std::move(t));
}

void load_safetensors(const std::string& path, tensor::WeightSource& source) {
    const SafetensorsFile file = SafetensorsFile::open(path);
    for (const SafetensorsEntry& e : file.entries) {
        const auto key = remap_key(e.name);
        // Dropped keys are skipped before the dtype test, so a training-only tensor in an unread
        // dtype leaves no note.
        if (!key) continue;
        // A dtype the engine does not read keeps the tensor out, but a loader that asks for it says so.
        if (!SafetensorsFile::kept_type(e.dtype)) {
            source.note_unread(*key, e.dtype);
            continue;
        }
        // Takes the file's name, not `key`, because add renames it itself and quotes the original
        // in its warning.
        add(source, e.name, file.stored(e));
    }
}

void load_gguf(const std::string& path, tensor::WeightSource& source) {
    std::string err;
    const auto g = gguf_init_from_file(path, err);
    if (!g) throw TensorError::context("gguf file " + quoted(path), TensorError::message(err));
    os_read_file file;
    if (const int err = file.open(path)) throw TensorError::io(IoError::from_errno(err, "cannot open " + path));
    for (const vek_tensor& t : g->tensors) {
        // Comes before the type switch, so a dropped tensor may have any type without failing the
        // load.
        if (!remap_key(t.name)) continue;
        StoredTensor s;
        switch (t.type) {
        case VEK_TYPE_F32: s.dtype = DType::F32; break;
        case VEK_TYPE_F16: s.dtype = DType::F16; break;
        case VEK_TYPE_BF16: s.dtype = DType::BF16; break;
        case VEK_TYPE_Q8_0: s.dtype = DType::Q8_0; break;
        default:
            throw TensorError::message("gguf file " + quoted(path) + ": tensor " + quoted(t.name) +
                                       " has a weight type this engine does not run (only f32, f16, bf16 and q8_0)");
        }
        // GGUF lists the fastest-varying dimension first and the engine's shapes list it last, so
        // the order is reversed: ne = {32, 1024} becomes [1024, 32].
        for (int d = t.n_dims - 1; d >= 0; --d) s.shape.push_back(static_cast<size_t>(t.ne[d]));
        s.bytes.resize(t.nbytes());
        // Tensor offsets count from the start of the data section, not of the file.
        const uint64_t at = g->data_offset + t.offset;
        // A negative result is a short read, which carries no system error number, so EIO stands
        // in for it.
        if (const int r = file.read_at(at, s.bytes.data(), s.bytes.size()))
            throw TensorError::io(IoError::from_errno(r < 0 ? EIO : r, "cannot read " + path));
        add(source, t.name, std::move(s));
    }
}

}  // namespace

std::optional<std::string> remap_key(std::string_view key) {
    // Matches anywhere in the key, not just at its start.
    for (std::string_view dropped : {"flow.w_s_t", "quantizer.vq", "quantizer.logvar_proj"})
        if (key.find(dropped) != std::string_view::npos) return std::nullopt;
    std::string k(key);
    replace_all(k, "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "flow_lm.speaker_proj_weight");
    replace_all(k, "flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner.");
    replace_all(k, "flow_lm.backbone.", "flow_lm.transformer.");
    replace_all(k, "flow_lm.flow.", "flow_lm.flow_net.");
    // Replacement is also not tied to the start: "speaker_mimi.model.x" becomes "speaker_mimi.x"
    // through this same rule.
    replace_all(k, "mimi.model.", "mimi.");
    return k;
}

bool is_unused_by_tts_model(std::string_view key) {
    if (key == "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding") return true;
    // These are prefixes of renamed keys: "mimi.model.encoder.x" is matched as "mimi.encoder.x".
    // Without a final dot, "mimi.encoder" also covers names such as "mimi.encoder_transformer.x".
    for (std::string_view prefix : {"mimi.quantizer", "mimi.encoder", "speaker_mimi", "mimi.downsample."})
        if (key.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// Call it only once the model has fetched its weights, since a tensor not fetched by then counts
// as unused.
void check_weights_used(const tensor::WeightSource& source) {
    try {
        tensor::check_all_weights_used(source, [](const std::string& k) { return is_unused_by_tts_model(k); });
    } catch (const TensorError& e) {
        throw Error::from(e);
    }
}

tensor::WeightPath load_weights(const std::string& path) {
    auto source = std::make_shared<tensor::WeightSource>();
    // Searching for the slash as well keeps a dot in a folder name from counting: in
    // "a.gguf/weights" the last hit is '/', so the file is read as safetensors.
    const size_t dot = path.find_last_of("./");
    const bool gguf = dot != std::string::npos && path[dot] == '.' && path.substr(dot + 1) == "gguf";
    try {
        if (gguf) {
            // Opened once beforehand so that a missing or unreadable file is reported as an Io
            // error with its system number; past this point load_gguf's failures arrive as
            // TensorErrors.
            os_read_file probe;
            if (const int err = probe.open(path)) {
                IoError e = IoError::from_errno(err, "");
                e.message += " (os error " + std::to_string(err) + ")";
                throw Error::io(e);
            }
            load_gguf(path, *source);
        } else {
            load_safetensors(path, *source);
        }
    } catch (const TensorError& e) {
        throw Error::from(e);
    }
    return tensor::WeightPath(std::move(source));
}

}  // namespace stts::loader
