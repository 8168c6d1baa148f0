/*
 * Turns a model's JSON configuration into a TTSConfig and refuses values the engine could not work
 * with. Reading runs in two passes: record readers fill the structures, checking shape and type,
 * then a second pass checks ranges and returns the first problem as text, empty when there is
 * none. Each record reader lists its keys in a table of fields whose functions write into a local
 * structure, and the JSON layer drives that table. Both passes are joined where the file is read,
 * which also turns parse faults and range problems into one kind of error naming the path.
 */
#include "checkpoint/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "error.h"
#include "json/json.h"
#include "os/files.h"
#include "utils.h"

namespace stts {

// Works on a copy and fills only an unset choice: a configuration with a model id gets Erf, one
// without gets Tanh. A choice written in the section is kept.
MimiConfig TTSConfig::mimi_with_gelu(const MimiConfig& section) const {
    MimiConfig out = section;
    if (!out.gelu) out.gelu = model_id ? Gelu::Erf : Gelu::Tanh;
    return out;
}

// Joins signature and epoch, so "abc" at epoch 3 gives "abc@3"; without a model id there is
// nothing to give.
std::optional<std::string> TTSConfig::model_ext() const {
    if (!model_id) return std::nullopt;
    return model_id->sig + "@" + std::to_string(model_id->epoch);
}

}  // namespace stts

namespace stts::checkpoint {

namespace {

using json::Cursor;
using json::Field;
using json::Kind;

// In these four tables the position of a name is cast straight to its enumerator, so their order
// must follow the enums: "erf" at index 1 becomes the enumerator with value 1. A name inserted in
// the middle would silently shift the meaning of those after it.
constexpr std::string_view gelu_names[] = {"tanh", "erf"};
constexpr std::string_view norm_names[] = {"rms", "rms_var"};
constexpr std::string_view flow_names[] = {"lsd", "drifting", "pointwise"};
constexpr std::string_view conditioner_kinds[] = {"lut", "continuous"};

// A null is taken as no choice, which for a codec section lets mimi_with_gelu decide later.
std::optional<Gelu> read_gelu(Cursor& c) {
    if (c.take_null()) return std::nullopt;
    return static_cast<Gelu>(json::read_enum(c, gelu_names));
}

// Keeps null apart from a number, so 0 stays a value of its own and is left for the range checks
// to judge.
std::optional<uint64_t> read_opt_u64(Cursor& c) {
    if (c.take_null()) return std::nullopt;
    return c.read_u64();
}

std::vector<uint64_t> read_u64_list(Cursor& c) {
    std::vector<uint64_t> out;
    c.begin_array("a sequence");
    while (c.next_element()) out.push_back(c.read_u64());
    return out;
}

std::vector<std::string> read_text_list(Cursor& c) {
    std::vector<std::string> out;
    c.begin_array("a sequence");
    while (c.next_element()) out.push_back(c.read_string());
    return out;
}

// Required in both forms; optional in the object form only (absent: the default); defaulted in both.
Field required(std::string_view key, std::function<void(Cursor&)> read) { return Field{key, true, false, std::move(read)}; }
// The first flag says the key must be present, the second that it may be missing from the array
// form as well. With neither, a key may be left out of an object but not out of an array.
Field optional(std::string_view key, std::function<void(Cursor&)> read) { return Field{key, false, false, std::move(read)}; }
Field defaulted(std::string_view key, std::function<void(Cursor&)> read) { return Field{key, false, true, std::move(read)}; }

FlowLMConfig read_flow_lm(Cursor& c) {
    FlowLMConfig f;
    // The functions write into the local structure by reference, so the table is used before the
    // structure is returned. In the array form there are no keys, so the order of this table is
    // the order of the values: moving or inserting an entry changes which value goes where. The
    // same holds for the other tables below.
    const Field fields[] = {
        required("d_model", [&](Cursor& r) { f.d_model = r.read_u64(); }),
        required("num_heads", [&](Cursor& r) { f.num_heads = r.read_u64(); }),
        required("num_layers", [&](Cursor& r) { f.num_layers = r.read_u64(); }),
        required("dim_feedforward", [&](Cursor& r) { f.dim_feedforward = r.read_u64(); }),
        required("max_period", [&](Cursor& r) { f.max_period = r.read_f32(); }),
        required("n_bins", [&](Cursor& r) { f.n_bins = r.read_u64(); }),
        required("lut_dim", [&](Cursor& r) { f.lut_dim = r.read_u64(); }),
        required("flow_dim", [&](Cursor& r) { f.flow_dim = r.read_u64(); }),
        required("flow_depth", [&](Cursor& r) { f.flow_depth = r.read_u64(); }),
        required("ldim", [&](Cursor& r) { f.ldim = r.read_u64(); }),
        defaulted("gelu", [&](Cursor& r) { f.gelu = read_gelu(r); }),
        defaulted("time_rms_norm", [&](Cursor& r) { f.time_rms_norm = static_cast<TimeRmsNorm>(json::read_enum(r, norm_names)); }),
        defaulted("flow_type", [&](Cursor& r) { f.flow_type = static_cast<FlowType>(json::read_enum(r, flow_names)); }),
        defaulted("z_dim", [&](Cursor& r) { f.z_dim = read_opt_u64(r); }),
        defaulted("attn_dim", [&](Cursor& r) { f.attn_dim = read_opt_u64(r); }),
        defaulted("num_kv_heads", [&](Cursor& r) { f.num_kv_heads = read_opt_u64(r); }),
    };
    json::read_record(c, "struct FlowLMConfig", fields);
    return f;
}

// Serves both the main codec and the one inside the speaker section, so a field added here becomes
// readable in both.
MimiConfig read_mimi(Cursor& c) {
    MimiConfig m;
    const Field fields[] = {
        required("channels", [&](Cursor& r) { m.channels = r.read_u64(); }),
        required("sample_rate", [&](Cursor& r) { m.sample_rate = r.read_u64(); }),
        required("frame_rate", [&](Cursor& r) { m.frame_rate = r.read_f64(); }),
        required("dimension", [&](Cursor& r) { m.dimension = r.read_u64(); }),
        required("quantizer_dimension", [&](Cursor& r) { m.quantizer_dimension = r.read_u64(); }),
        required("quantizer_output_dimension", [&](Cursor& r) { m.quantizer_output_dimension = r.read_u64(); }),
        required("n_filters", [&](Cursor& r) { m.n_filters = r.read_u64(); }),
        required("n_residual_layers", [&](Cursor& r) { m.n_residual_layers = r.read_u64(); }),
        required("ratios", [&](Cursor& r) { m.ratios = read_u64_list(r); }),
        required("kernel_size", [&](Cursor& r) { m.kernel_size = r.read_u64(); }),
        required("last_kernel_size", [&](Cursor& r) { m.last_kernel_size = r.read_u64(); }),
        required("residual_kernel_size", [&](Cursor& r) { m.residual_kernel_size = r.read_u64(); }),
        required("dilation_base", [&](Cursor& r) { m.dilation_base = r.read_u64(); }),
        required("compress", [&](Cursor& r) { m.compress = r.read_u64(); }),
        required("transformer_d_model", [&](Cursor& r) { m.transformer_d_model = r.read_u64(); }),
        required("transformer_num_heads", [&](Cursor& r) { m.transformer_num_heads = r.read_u64(); }),
        required("transformer_num_layers", [&](Cursor& r) { m.transformer_num_layers = r.read_u64(); }),
        required("transformer_layer_scale", [&](Cursor& r) { m.transformer_layer_scale = r.read_f64(); }),
        required("transformer_context", [&](Cursor& r) { m.transformer_context = r.read_u64(); }),
        required("transformer_max_period", [&](Cursor& r) { m.transformer_max_period = r.read_f32(); }),
        required("transformer_dim_feedforward", [&](Cursor& r) { m.transformer_dim_feedforward = r.read_u64(); }),
        defaulted("downsample_channel_wise", [&](Cursor& r) { m.downsample_channel_wise = r.read_bool(); }),
        defaulted("decoder_dimension", [&](Cursor& r) { m.decoder_dimension = read_opt_u64(r); }),
        defaulted("inner_dim", [&](Cursor& r) { m.inner_dim = read_opt_u64(r); }),
        defaulted("gelu", [&](Cursor& r) { m.gelu = read_gelu(r); }),
    };
    json::read_record(c, "struct MimiConfig", fields);
    return m;
}

std::optional<SpeakerMimiConfig> read_speaker_mimi(Cursor& c) {
    // A null means the model has no separate speaker codec; config_problem then skips its checks.
    if (c.take_null()) return std::nullopt;
    SpeakerMimiConfig s;
    const Field fields[] = {
        required("prefix", [&](Cursor& r) { s.prefix = r.read_string(); }),
        required("mimi", [&](Cursor& r) { s.mimi = read_mimi(r); }),
    };
    json::read_record(c, "struct SpeakerMimiConfig", fields);
    return s;
}

LutConditionerConfig read_lut(Cursor& c) {
    LutConditionerConfig l;
    const Field fields[] = {
        required("n_bins", [&](Cursor& r) { l.n_bins = r.read_u64(); }),
        required("dim", [&](Cursor& r) { l.dim = r.read_u64(); }),
        required("tokenizer", [&](Cursor& r) { l.tokenizer = r.read_string(); }),
        defaulted("possible_values", [&](Cursor& r) {
            // A null leaves no list at all, which stays distinct from a list that is present but
            // empty.
            if (r.take_null()) l.possible_values.reset();
            else l.possible_values = read_text_list(r);
        }),
    };
    json::read_record(c, "struct LutConditionerConfig", fields);
    return l;
}

ContinuousConditionerConfig read_continuous(Cursor& c) {
    ContinuousConditionerConfig k;
    const Field fields[] = {
        required("scale_factor", [&](Cursor& r) { k.scale_factor = r.read_f32(); }),
        required("dim", [&](Cursor& r) { k.dim = r.read_u64(); }),
        defaulted("max_period", [&](Cursor& r) { k.max_period = r.read_f32(); }),
    };
    json::read_record(c, "struct ContinuousConditionerConfig", fields);
    return k;
}

// The tag of a conditioner record, read where it stands.
ConditionerConfig::Kind read_tag(Cursor& c) {
    // The kind is looked at before anything is taken, so a tag that is not text is reported as a
    // wrong type, not as an unknown variant.
    if (c.peek_kind() != Kind::String) c.invalid_type("variant identifier");
    const std::string tag = c.raw_string();
    // The bound is the length of conditioner_kinds, and the index is cast to the kind:
    // "continuous" is found at 1. A further kind needs its name, its enumerator and this bound
    // changed together.
    for (size_t i = 0; i < 2; ++i)
        if (conditioner_kinds[i] == tag) return static_cast<ConditionerConfig::Kind>(i);
    c.fail("unknown variant `" + tag + "`, " + json::expected_variants(conditioner_kinds));
}

// A conditioner record: the tag is read at once, everything else held until the record ends and then
// read as the chosen alternative (faults there are reported where the record ended).
ConditionerConfig read_conditioner(Cursor& c) {
    ConditionerConfig out;
    const Kind kind = c.peek_kind();
    // The object form may carry its tag anywhere. In {"name": "x", "lut": {...}, "type": "lut"}
    // the first two members are met before it is known how to read them, which is why they are
    // held.
    if (kind == Kind::Object) {
        c.raw_begin_object();
        std::optional<ConditionerConfig::Kind> tag;
        json::Value held;
        held.kind = Kind::Object;
        while (auto key = c.next_key()) {
            if (*key == "type") {
                // The tag never reaches the held members, so a second one has to be caught here.
                if (tag) c.fail("duplicate field `type`");
                tag = read_tag(c);
                continue;
            }
            json::Value v = c.read_value();
            held.members.push_back(json::Member{std::move(*key), std::move(v)});
        }
        // Can be decided only after the last key, since the tag may be the last member.
        if (!tag) c.fail("missing field `type`");
        out.kind = *tag;
        // Decides which settings key is required and which of the two structures is filled. The
        // other one keeps its initial values, so users must look at the kind before touching
        // either.
        const bool lut = out.kind == ConditionerConfig::Kind::Lut;
        // Replays the held members as if they were being read now, with the position where the
        // record ended for messages. The cursor works on the held value, which must stay alive
        // until the record has been read.
        json::ValueCursor content(held, c.here());
        const Field fields[] = {
            required("name", [&](Cursor& r) { out.name = r.read_string(); }),
            required(lut ? "lut" : "continuous", [&](Cursor& r) {
                if (lut) out.lut = read_lut(r);
                else out.continuous = read_continuous(r);
            }),
        };
        json::read_record(content, lut ? "struct variant ConditionerConfig::Lut" : "struct variant ConditionerConfig::Continuous",
                          fields);
        return out;
    }
    if (kind == Kind::Array) {
        c.raw_begin_array();
        // In the array form the tag must come first, so an empty array is one that lacks its type.
        if (!c.next_element()) c.fail("missing field `type`");
        out.kind = read_tag(c);
        json::Value held;
        held.kind = Kind::Array;
        while (c.next_element()) held.items.push_back(c.read_value());
        const std::string variant = out.kind == ConditionerConfig::Kind::Lut ? "struct variant ConditionerConfig::Lut"
                                                                            : "struct variant ConditionerConfig::Continuous";
        // Exactly a name and the settings must follow the tag. ["lut", "x"] holds 1 item and fails
        // here; ["lut", "x", {...}, 5] holds 3 and fails at the next test. Past both, the two
        // indexes below are in range.
        if (held.items.size() < 2)
            c.fail("invalid length " + std::to_string(held.items.size()) + ", expected " + variant + " with 2 elements");
        if (held.items.size() > 2)
            c.fail("invalid length " + std::to_string(held.items.size()) + ", expected 2 elements in sequence");
        json::ValueCursor name(held.items[0], c.here());
        out.name = name.read_string();
        json::ValueCursor settings(held.items[1], c.here());
        if (out.kind == ConditionerConfig::Kind::Lut) out.lut = read_lut(settings);
        else out.continuous = read_continuous(settings);
        return out;
    }
    c.invalid_type("internally tagged enum ConditionerConfig");
}

std::optional<FuserConfig> read_fuser(Cursor& c) {
    // A null gives no fuser at all, while an empty object gives a fuser with its initial list.
    if (c.take_null()) return std::nullopt;
    FuserConfig f;
    const Field fields[] = {defaulted("sum", [&](Cursor& r) { f.sum = read_text_list(r); })};
    json::read_record(c, "struct FuserConfig", fields);
    return f;
}

VoiceConfig read_voice(Cursor& c) {
    VoiceConfig v;
    const Field fields[] = {
        required("name", [&](Cursor& r) { v.name = r.read_string(); }),
        optional("conditions", [&](Cursor& r) {
            // The condition names are free, so this is read as a map and not through a table of
            // fields; a name met again would replace the earlier text.
            r.begin_object("a map");
            while (auto key = r.next_key()) v.conditions[*key] = r.read_string();
        }),
        required("prefix", [&](Cursor& r) { v.prefix = r.read_string(); }),
    };
    json::read_record(c, "struct VoiceConfig", fields);
    return v;
}

PrefixSinkConfig read_sink(Cursor& c) {
    PrefixSinkConfig s;
    const Field fields[] = {defaulted("dropped_token", [&](Cursor& r) { s.dropped_token = r.read_bool(); })};
    json::read_record(c, "struct PrefixSinkConfig", fields);
    return s;
}

std::optional<ModelId> read_model_id(Cursor& c) {
    // Having no id is more than a missing label: mimi_with_gelu picks its default by it and
    // model_ext then returns nothing.
    if (c.take_null()) return std::nullopt;
    ModelId m;
    const Field fields[] = {
        required("sig", [&](Cursor& r) { m.sig = r.read_string(); }),
        required("epoch", [&](Cursor& r) { m.epoch = r.read_u64(); }),
    };
    json::read_record(c, "struct ModelId", fields);
    return m;
}

TTSConfig read_root(Cursor& c) {
    TTSConfig t;
    // The model id is optional but not defaulted, so the array form must give it a place, if only
    // a null, before the entries that follow. Those may be missing in either form.
    const Field fields[] = {
        required("flow_lm", [&](Cursor& r) { t.flow_lm = read_flow_lm(r); }),
        required("mimi", [&](Cursor& r) { t.mimi = read_mimi(r); }),
        required("lsd_decode_steps", [&](Cursor& r) { t.lsd_decode_steps = r.read_u64(); }),
        required("eos_threshold", [&](Cursor& r) { t.eos_threshold = r.read_f32(); }),
        optional("model_id", [&](Cursor& r) { t.model_id = read_model_id(r); }),
        defaulted("audio_prompt_min_duration", [&](Cursor& r) { t.audio_prompt_min_duration = r.read_f32(); }),
        defaulted("audio_prompt_max_duration", [&](Cursor& r) { t.audio_prompt_max_duration = r.read_f32(); }),
        defaulted("cfg_null_audio_empty", [&](Cursor& r) { t.cfg_null_audio_empty = r.read_bool(); }),
        defaulted("cfg_null_text_empty", [&](Cursor& r) { t.cfg_null_text_empty = r.read_bool(); }),
        defaulted("prefix_sinks", [&](Cursor& r) {
            // Keys are free names and each value is a record of its own; an empty record is enough
            // to make an entry, with the flag at its initial value.
            r.begin_object("a map");
            while (auto key = r.next_key()) t.prefix_sinks[*key] = read_sink(r);
        }),
        defaulted("speaker_mimi", [&](Cursor& r) { t.speaker_mimi = read_speaker_mimi(r); }),
        defaulted("conditioners", [&](Cursor& r) {
            r.begin_array("a sequence");
            while (r.next_element()) t.conditioners.push_back(read_conditioner(r));
        }),
        defaulted("fuser", [&](Cursor& r) { t.fuser = read_fuser(r); }),
        defaulted("voices", [&](Cursor& r) {
            r.begin_array("a sequence");
            while (r.next_element()) t.voices.push_back(read_voice(r));
        }),
        defaulted("languages", [&](Cursor& r) { t.languages = read_text_list(r); }),
        defaulted("embeddings_ext", [&](Cursor& r) {
            // A null clears the list to absent, which users can tell from an empty list.
            if (r.take_null()) t.embeddings_ext.reset();
            else t.embeddings_ext = read_text_list(r);
        }),
        defaulted("audio_delay", [&](Cursor& r) { t.audio_delay = r.read_u64(); }),
    };
    json::read_record(c, "struct TTSConfig", fields);
    return t;
}

// Caps on sizes, so every product of two of them fits the engine's counts.
constexpr uint64_t max_width = 1u << 20;
// Bounds the steps from above only, so a mistaken huge number is refused on loading.
constexpr uint64_t max_decode_steps = 1000;
// The longest period of a position or value embedding: from one step (all frequencies 1) to far beyond
// any context; below 1 the frequencies would grow, at 0 or below they are not numbers.
constexpr float min_period = 1.0f, max_period = 1e9f;

// A double in messages: the shortest text that reads back to it (1e-300, 12.5).
std::string decimal(double v) {
    // The special values are spelled out here so that their wording does not depend on the number
    // formatter.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer cannot run out and the result code needs no check.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Why a maximum period cannot be used, or nothing; `what` names the field ("`flow_lm.max_period` is").
std::string period_problem(const std::string& what, float v) {
    // Asks whether the value is inside the range, ends included, so NaN fails it and is reported.
    // 1 and 10000 pass, 0.5 is refused.
    if (v >= min_period && v <= max_period) return {};
    return what + " " + plain_decimal(v) + "; it must be " + plain_decimal(min_period) + " to " + plain_decimal(max_period);
}

// Checks one codec section and returns its first problem, or an empty text. The path passed in is
// put before each key, so the same rule reads `mimi.compress` for the main codec and
// `speaker_mimi.mimi.compress` for the speaker's.
std::string mimi_problem(const MimiConfig& m, const std::string& at) {
    // Both ends are allowed. The lower one is passed in because sizes need at least 1 while layer
    // counts may be 0.
    auto size = [&](const char* key, uint64_t v, uint64_t lo) -> std::string {
        if (v < lo || v > max_width)
            return "`" + at + "." + key + "` is " + std::to_string(v) + "; it must be " + std::to_string(lo) + " to " +
                   std::to_string(max_width);
        return {};
    };
    if (m.channels != 1) return "`" + at + ".channels` is " + std::to_string(m.channels) + "; the codec makes one channel";
    // Must come before the frame rate check, which takes its own limits from this value.
    if (m.sample_rate < 1 || m.sample_rate > 384000)
        return "`" + at + ".sample_rate` is " + std::to_string(m.sample_rate) + "; it must be 1 to 384000";
    // From one sample a frame to max_width samples a frame: the codec's strides and frame size are
    // counts of samples.
    const double fastest = static_cast<double>(m.sample_rate), slowest = fastest / static_cast<double>(max_width);
    // Phrased as a negated range so that NaN is refused too. At 24000 samples a second the rate
    // may go from 24000 / 1048576, about 0.0229, up to 24000 frames a second.
    if (!(m.frame_rate >= slowest && m.frame_rate <= fastest))
        return "`" + at + ".frame_rate` is " + decimal(m.frame_rate) + "; with `" + at + ".sample_rate` " +
               std::to_string(m.sample_rate) + " it must be " + decimal(slowest) + " to " + decimal(fastest);
    const std::pair<const char*, uint64_t> sizes[] = {
        {"dimension", m.dimension}, {"quantizer_dimension", m.quantizer_dimension},
        {"quantizer_output_dimension", m.quantizer_output_dimension}, {"n_filters", m.n_filters},
        {"kernel_size", m.kernel_size}, {"last_kernel_size", m.last_kernel_size},
        {"residual_kernel_size", m.residual_kernel_size}, {"dilation_base", m.dilation_base},
        {"compress", m.compress}, {"transformer_d_model", m.transformer_d_model},
        {"transformer_num_heads", m.transformer_num_heads}, {"transformer_context", m.transformer_context},
        {"transformer_dim_feedforward", m.transformer_dim_feedforward},
    };
    // A zero in any of these is refused; the first bad one in table order is the one reported.
    for (const auto& [key, v] : sizes)
        if (auto p = size(key, v, 1); !p.empty()) return p;
    // Here 0 is a legal count: a codec may have no residual layers or no transformer layers.
    for (const auto& [key, v] : {std::pair<const char*, uint64_t>{"n_residual_layers", m.n_residual_layers},
                                 {"transformer_num_layers", m.transformer_num_layers}})
        if (auto p = size(key, v, 0); !p.empty()) return p;
    if (m.ratios.size() > 16) return "`" + at + ".ratios` has " + std::to_string(m.ratios.size()) + " stages; at most 16";
    // Starts at 1, so an empty list of ratios passes with a product of 1.
    uint64_t hop = 1;
    for (uint64_t r : m.ratios) {
        if (r < 1 || r > 1024) return "`" + at + ".ratios` holds " + std::to_string(r) + "; each ratio must be 1 to 1024";
        // Cannot overflow: the product so far is at most 2 to the 20th and the ratio at most 2 to
        // the 10th. Testing after every step keeps it so. Ratios 8, 6, 5 and 4 give 960; 1024,
        // 1024 and 2 pass the limit at the third.
        hop *= r;
        if (hop > max_width) return "`" + at + ".ratios` multiply to more than " + std::to_string(max_width);
    }
    for (const auto& [key, v] : {std::pair<const char*, std::optional<uint64_t>>{"decoder_dimension", m.decoder_dimension},
                                 {"inner_dim", m.inner_dim}})
        if (v)
            if (auto p = size(key, *v, 1); !p.empty()) return p;
    return period_problem("`" + at + ".transformer_max_period` is", m.transformer_max_period);
}

}  // namespace

// Returns the first problem found, worded to follow the file's name in a message, or an empty text
// when the configuration can be used. Code that builds a configuration through parse_config alone
// has not had these checks.
std::string config_problem(const TTSConfig& t) {
    const FlowLMConfig& f = t.flow_lm;
    // 0 steps is a model whose latent is the noise itself; only the upper end is capped.
    if (t.lsd_decode_steps > max_decode_steps)
        return "`lsd_decode_steps` is " + std::to_string(t.lsd_decode_steps) + "; it must be 0 to " +
               std::to_string(max_decode_steps);
    // These must be at least 1. Only sizes are judged, each by itself; how they relate, such as
    // the width to the number of heads, is not looked at here.
    const std::pair<const char*, uint64_t> sizes[] = {
        {"d_model", f.d_model},   {"num_heads", f.num_heads}, {"dim_feedforward", f.dim_feedforward},
        {"n_bins", f.n_bins},     {"lut_dim", f.lut_dim},     {"flow_dim", f.flow_dim},
        {"ldim", f.ldim},
    };
    for (const auto& [key, v] : sizes)
        if (v < 1 || v > max_width)
            return "`flow_lm." + std::string(key) + "` is " + std::to_string(v) + "; it must be 1 to " + std::to_string(max_width);
    // Counts of layers, not widths: 0 is allowed and the cap is much lower.
    for (const auto& [key, v] : {std::pair<const char*, uint64_t>{"num_layers", f.num_layers}, {"flow_depth", f.flow_depth}})
        if (v > 1024) return "`flow_lm." + std::string(key) + "` is " + std::to_string(v) + "; it must be 0 to 1024";
    // Checked only when written, so null and a missing key both pass.
    for (const auto& [key, v] : {std::pair<const char*, std::optional<uint64_t>>{"z_dim", f.z_dim},
                                 {"attn_dim", f.attn_dim}, {"num_kv_heads", f.num_kv_heads}})
        if (v && (*v < 1 || *v > max_width))
            return "`flow_lm." + std::string(key) + "` is " + std::to_string(*v) + "; it must be 1 to " + std::to_string(max_width);
    if (auto p = period_problem("`flow_lm.max_period` is", f.max_period); !p.empty()) return p;
    if (auto p = mimi_problem(t.mimi, "mimi"); !p.empty()) return p;
    // The speaker's codec obeys the same rules as the main one.
    if (t.speaker_mimi)
        if (auto p = mimi_problem(t.speaker_mimi->mimi, "speaker_mimi.mimi"); !p.empty()) return p;
    for (const ConditionerConfig& c : t.conditioners) {
        // Only the alternative named by the kind was filled from the file, so only its width is
        // checked; judging the other would test initial values.
        const uint64_t dim = c.kind == ConditionerConfig::Kind::Lut ? c.lut.dim : c.continuous.dim;
        if (dim < 1 || dim > max_width)
            return "conditioner " + quoted(c.name) + " has `dim` " + std::to_string(dim) + "; it must be 1 to " +
                   std::to_string(max_width);
        // Unlike the width, 0 bins is let through; only the upper end is limited.
        if (c.kind == ConditionerConfig::Kind::Lut && c.lut.n_bins > max_width)
            return "conditioner " + quoted(c.name) + " has `n_bins` " + std::to_string(c.lut.n_bins) + "; at most " +
                   std::to_string(max_width);
        if (c.kind == ConditionerConfig::Kind::Continuous)
            if (auto p = period_problem("conditioner " + quoted(c.name) + " has `max_period`", c.continuous.max_period);
                !p.empty())
                return p;
    }
    return {};
}

// Checks form but not ranges. A fault leaves as json::Error without the file's name, which
// read_config adds.
TTSConfig parse_config(std::string_view text) {
    json::Reader r(text);
    TTSConfig t = read_root(r);
    r.finish();
    return t;
}

TTSConfig read_config(const std::string& path) {
    // Only a regular file of a configuration's size is read: a pipe or a device is refused at once.
    constexpr uint64_t max_config_bytes = uint64_t(4) << 20;
    // The kind of entry is asked first so that a missing file and a folder each get their own
    // error instead of a general reading failure.
    const os_entry e = os_entry_of(path, true);
    if (e.kind == os_entry::none)
        throw Error::not_found("cannot read config " + quoted_path(path) + ": " + IoError::system(ENOENT).message);
    if (e.kind == os_entry::folder) throw Error::io(IoError::system(EISDIR));
    std::string text, why;
    // The limit is 4194304 bytes. On failure the reason comes back in the second text and is put
    // after the path.
    if (!os_read_whole(path, max_config_bytes, text, why))
        throw Error::io(IoError{IoKind::Other, "cannot read config " + quoted_path(path) + ": " + why, {}});
    // Comes before parsing, so the reader and the messages that quote the file work on valid
    // UTF-8. It stands outside the try block, so its error passes on as thrown.
    require_utf8(text);
    TTSConfig t;
    try {
        t = parse_config(text);
    } catch (const json::Error& e) {
        // Callers thus need to know only the library's own error type, whose text the C interface
        // hands out as worded.
        throw Error::invalid_data("cannot parse config " + quoted_path(path) + ": " + e.text());
    }
    // Runs only on a fully parsed configuration, so each structure it looks at has been read to
    // the end.
    if (const std::string problem = config_problem(t); !problem.empty())
        throw Error::invalid_data("config " + quoted_path(path) + ": " + problem);
    return t;
}

}  // namespace stts::checkpoint
