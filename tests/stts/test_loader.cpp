// Weights files and voices: key renaming and dropping, the allowance and the all-used check, safetensors
// and GGUF reading (and refusing corrupt files), voice files, the speaker projection and baked-in voices,
// over model folders the maker writes and files written here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>

#include "checkpoint/config.h"
#include "conditioners/conditioners.h"
#include "dummy_quantizer/dummy_quantizer.h"
#include "error.h"
#include "loader/safetensors.h"
#include "loader/voices.h"
#include "flow_lm/flow_lm.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "support/temp_dir.h"
#include "mimi/mimi.h"
#include "transformer/transformer.h"

namespace {

using namespace stts;
using loader::load_weights;
using tensor::Shape;
using tensor::Tensor;

Error error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return Error::busy("(no error)");
}

// A safetensors file written byte by byte: the header length (the header's own unless given), the header
// and data_bytes zero bytes of data.
std::string raw_safetensors(const std::string& path, const std::string& header, size_t data_bytes,
                            std::optional<uint64_t> length = std::nullopt) {
    std::string bytes;
    // A given length replaces the true one only in the eight-byte prefix; the header and data are
    // written as they are. That lets a test claim, say, 100 header bytes in a file that ends after
    // the prefix.
    const uint64_t n = length.value_or(header.size());
    // The format stores the length as eight bytes, lowest first. A header of 258 bytes (0x0102)
    // gives 02 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
    bytes += header + std::string(data_bytes, '\0');
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is handed to a loader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Values climb from start in steps of 0.01, so swapped or misplaced elements show in comparisons:
// shape {2, 3} gives 0.00 to 0.05. A zero dimension gives no values, and an empty shape gives one.
// The dtype stays at the maker's default.
sirel_st_tensor st(const std::string& name, std::vector<uint64_t> shape, float start = 0.0f) {
    sirel_st_tensor t;
    t.name = name;
    t.shape = std::move(shape);
    uint64_t n = 1;
    for (uint64_t d : t.shape) n *= d;
    for (uint64_t i = 0; i < n; ++i) t.values.push_back(start + 0.01f * static_cast<float>(i));
    return t;
}

// A tensor of zeros in a dtype of 4 bytes a value (8 for F64), which the engine does not read.
sirel_st_tensor stored_as(const std::string& name, const std::string& dtype, std::vector<uint64_t> shape) {
    sirel_st_tensor t;
    t.name = name;
    t.dtype = dtype;
    t.shape = std::move(shape);
    uint64_t n = 1;
    for (uint64_t k : t.shape) n *= k;
    // The byte count agrees with the shape, so the dtype is the only thing a loader can object to:
    // {3, 4} as F64 takes 12 * 8 = 96 bytes, and {2} as I32 takes 8.
    t.bytes.assign(size_t(n) * (dtype == "F64" ? 8 : 4), 0);
    return t;
}

// What a loader says after a tensor's name when the tensor is of a dtype the engine does not read.
const std::string unread = ", a dtype the engine does not read (it reads F32, F16 and BF16)";

TEST(SttsLoader, KeyRenamingAndAllowance) {
    // An empty result means the key is dropped. The dropped patterns match inside a key, as
    // "x.flow.w_s_t" shows. A key already in its new form comes back unchanged, so renaming twice
    // does no harm. The speaker_wavs projection is renamed for its weight alone; its bias keeps
    // the long name.
    const std::pair<std::string, std::optional<std::string>> keys[] = {
        {"flow_lm.flow.w_s_t.weight", std::nullopt},
        {"x.flow.w_s_t", std::nullopt},
        {"mimi.model.quantizer.vq.codebook", std::nullopt},
        {"a.quantizer.logvar_proj.b", std::nullopt},
        {"flow_lm.flow.input_proj.weight", "flow_lm.flow_net.input_proj.weight"},
        {"flow_lm.flow_net.input_proj.weight", "flow_lm.flow_net.input_proj.weight"},
        {"speaker_mimi.model.encoder.model.0.conv.weight", "speaker_mimi.encoder.model.0.conv.weight"},
        {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "flow_lm.speaker_proj_weight"},
        {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.bias",
         "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.bias"},
        {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight", "flow_lm.conditioner.embed.weight"},
        {"flow_lm.backbone.layers.0.norm1.weight", "flow_lm.transformer.layers.0.norm1.weight"},
        {"mimi.model.quantizer.input_proj.weight", "mimi.quantizer.input_proj.weight"},
        {"plain", "plain"},
    };
    for (const auto& [key, want] : keys) EXPECT_EQ(loader::remap_key(key), want) << key;
    // The last rows pin how tight the match is: "mimi.downsample.conv" is allowed but
    // "mimi.downsampler.conv" is not, so the dot after the word counts, and so does letter case.
    const std::pair<std::string, bool> allowed[] = {
        {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding", true},
        {"mimi.quantizer.input_proj.weight", true}, {"mimi.encoder.x", true}, {"speaker_mimi.y", true},
        {"mimi.downsample.conv", true}, {"mimi.downsampler.conv", false}, {"flow_lm.x", false}, {"Mimi.encoder", false},
    };
    for (const auto& [key, want] : allowed) EXPECT_EQ(loader::is_unused_by_tts_model(key), want) << key;
}

// Loads one model from its F32 and its quantized file and asks the same of both: renamed keys, a
// complete set of used weights, and matching values. The reads inside the loop have to come before
// the all-used check, because it is reading a tensor that marks it as used.
TEST(SttsLoader, ModelFolderWeightsInBothFormats) {
    morvel_test::temp_dir dir("stts_loader");
    std::string err;
    ASSERT_TRUE(sirel_write_model_folder(dir.path("model"), true, 7, err)) << err;
    const TTSConfig config = checkpoint::read_config(dir.path("model/config.json"));
    const auto f32 = load_weights(dir.path("model/model.safetensors"));
    const auto q8 = load_weights(dir.path("model/model.q8.gguf"));
    for (const auto* w : {&f32, &q8}) {
        // The source lists keys after renaming. Dropped keys are missing from the list altogether,
        // so they cannot turn up later as unused tensors.
        const auto keys = w->source()->keys();
        EXPECT_TRUE(std::find(keys.begin(), keys.end(), "flow_lm.speaker_proj_weight") != keys.end());
        EXPECT_TRUE(std::find(keys.begin(), keys.end(), "flow_lm.transformer.layers.0.linear1.weight") != keys.end());
        for (const std::string& k : keys) EXPECT_EQ(k.find("w_s_t"), std::string::npos) << k;
        for (const std::string& k : keys) EXPECT_EQ(k.find(".vq."), std::string::npos) << k;
        // Besides checking the projection, this read counts it as used. Its key is under
        // "flow_lm.", which the allowance does not cover in general, so do not move it below the
        // all-used check.
        const auto proj = loader::load_speaker_proj(*w, config);
        ASSERT_TRUE(proj);
        // The weight is stored output by input: one row for each model channel, one column for
        // each codec latent channel.
        EXPECT_EQ(proj->weight.shape(), (Shape{config.flow_lm.d_model, config.mimi.dimension}));
        // The flow model and the codec decoder take every remaining key (the encoder's may stay unread).
        const FlowLMConfig& f = config.flow_lm;
        // The weight type has to agree with the file being read, so it is picked by comparing the
        // loop pointer with the address of q8.
        const FlowLM flow = FlowLM::load(w->pp("flow_lm"), nullptr, config, {},
                                         w == &q8 ? WeightType::Q8_0 : WeightType::F32);
        const MimiDecoder codec = MimiDecoder::load(w->pp("mimi"), config.mimi_with_gelu(config.mimi));
        TTSState state = flow.init_state(1, 4);
        // The second tensor has zero steps, so the result has just the two steps of the first.
        // Running the backbone shows that the loaded weights fit together, beyond merely having
        // been found.
        EXPECT_EQ(flow.backbone(Tensor::full({1, 2, f.d_model}, 0.5f), Tensor::zeros({1, 0, f.d_model}), 2, state).shape(),
                  (Shape{1, 2, f.d_model}));
        // By now the projection, the flow model and the decoder have done their reading. A tensor
        // left over here must be covered by the allowance, or the check throws.
        EXPECT_NO_THROW(loader::check_weights_used(*w->source()));
    }
    // The Q8_0 copy holds the same values within its step.
    const std::vector<float> a = f32.get_any("flow_lm.speaker_proj_weight").to_vector();
    const std::vector<float> b = q8.get_any("flow_lm.speaker_proj_weight").to_vector();
    ASSERT_EQ(a.size(), b.size());
    float amax = 0;
    for (float v : a) amax = std::max(amax, std::fabs(v));
    // Eight-bit values run to 127, so a step is at most amax / 127 and rounding is off by at most
    // half a step. With amax 1.27 the step is 0.01, the rounding error up to 0.005 and the
    // tolerance 0.006, which leaves a little room for the stored scale's own rounding.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], amax / 127 * 0.6);
    // A tensor nothing reads and nothing allows fails the all-used check, sorted and quoted.
    ASSERT_TRUE(sirel_write_safetensors(dir.path("extra.safetensors"), {st("b.w", {2}), st("a.w", {2}), st("mimi.encoder.q", {1})}));
    const auto extra = load_weights(dir.path("extra.safetensors"));
    const Error unused = error_of([&] { loader::check_weights_used(*extra.source()); });
    EXPECT_EQ(unused.kind(), ErrorKind::Tensor);
    EXPECT_EQ(unused.text(), "2 unused tensors [\"a.w\", \"b.w\"]");
}

TEST(SttsLoader, SafetensorsEntries) {
    morvel_test::temp_dir dir("stts_st");
    // Other element types are skipped; F16 and BF16 are kept and widened.
    sirel_st_tensor ids;
    ids.name = "ids";
    ids.dtype = "I64";
    ids.shape = {2};
    // Two I64 values take 16 bytes. What they hold does not matter, as the tensor is not read.
    ids.bytes.assign(16, 1);
    sirel_st_tensor half;
    half.name = "half";
    half.dtype = "F16";
    half.shape = {2};
    // Half floats, low byte first: 00 3C is 0x3C00, which is 1.0, and 00 40 is 0x4000, which is
    // 2.0.
    half.bytes = {0x00, 0x3C, 0x00, 0x40};
    ASSERT_TRUE(sirel_write_safetensors(dir.path("mixed.safetensors"), {ids, half, st("w", {2, 3})}));
    const auto w = load_weights(dir.path("mixed.safetensors"));
    EXPECT_FALSE(w.contains("ids"));
    // A skipped tensor is absent for contains, yet asking for it by name reports its dtype instead
    // of calling it missing. The inner catch checks the text and must throw again, or EXPECT_THROW
    // would see no exception and fail.
    EXPECT_THROW(
        try { w.get("ids", {2}); } catch (const tensor::TensorError& e) {
            EXPECT_EQ(e.text(), "tensor ids is stored as I64" + unread);
            throw;
        },
        tensor::TensorError);
    EXPECT_EQ(w.get("half", {2}).to_vector(), (std::vector<float>{1.0f, 2.0f}));
    // With "half" and "w" both read, only "ids" is left. The check still passes because a skipped
    // tensor is not an entry of the source.
    w.get("w", {2, 3});
    EXPECT_NO_THROW(loader::check_weights_used(*w.source()));
    // Two keys that rename to one: the later one in the header is kept.
    ASSERT_TRUE(sirel_write_safetensors(dir.path("twice.safetensors"),
                                        {st("flow_lm.transformer.x", {1}, 1.0f), st("flow_lm.backbone.x", {1}, 2.0f)}));
    // "flow_lm.backbone.x" is renamed to "flow_lm.transformer.x", a name the first tensor already
    // holds, so 2.0 must replace 1.0. The test relies on the maker writing tensors in the order
    // given.
    EXPECT_EQ(load_weights(dir.path("twice.safetensors")).get("flow_lm.transformer.x", {1}).to_vector()[0], 2.0f);
    // An upper-case extension is read as safetensors, whatever the file holds.
    std::filesystem::copy_file(dir.path("mixed.safetensors"), dir.path("model.GGUF"));
    EXPECT_TRUE(load_weights(dir.path("model.GGUF")).contains("w"));
    const Error missing = error_of([&] { load_weights(dir.path("none.gguf")); });
    EXPECT_EQ(missing.kind(), ErrorKind::Io);
    EXPECT_EQ(missing.text(), "No such file or directory (os error 2)");
}

// Corrupt files are refused with a reason, never read past their end.
TEST(SttsLoader, CorruptSafetensorsAreRefused) {
    morvel_test::temp_dir dir("stts_bad");
    int serial = 0;
    // Each call gets a file of its own. The whole table below is built before the loop loads
    // anything, so with one shared name every case would read the contents written last.
    auto file = [&](const std::string& header, size_t data_bytes, std::optional<uint64_t> length = std::nullopt) {
        return raw_safetensors(dir.path("bad" + std::to_string(serial++) + ".safetensors"), header, data_bytes, length);
    };
    // Offsets are bytes and F32 takes 4 a value: shape [2] needs 8, so a range to byte 8 over 4
    // bytes of data runs out, and shape [3] needs 12 but is given 8. Three dimensions of 2^32
    // multiply to 2^96, past 64 bits. In [0,65536,65536,65536] each dimension passes alone, but
    // the non-zero ones multiply to 2^48, which is refused although the tensor is empty.
    const std::pair<std::string, std::string> cases[] = {
        {file("", 0, 100), "the header runs past the end of the file"},
        {file("{}", 0, 104857601), "past the limit"},
        {file("{", 0), "the header does not parse"},
        {file("[]", 0), "not a JSON object"},
        {file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4), "run to byte 8 of the data, which holds 4"},
        {file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", 8), "end before they begin"},
        {file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "does not hold its shape"},
        {file(R"({"a":{"dtype":"Q9","shape":[2],"data_offsets":[0,8]}})", 8), "unknown dtype"},
        {file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,8]}})", 8), "too large"},
        // A shape with no values is held to the same limits as any other: its strides are real numbers.
        {file(R"({"a":{"dtype":"F32","shape":[0,4611686018427387904,4611686018427387904],"data_offsets":[0,0]}})", 0),
         "tensor \"a\": its dimension 4611686018427387904 is too large"},
        {file(R"({"a":{"dtype":"F32","shape":[4294967297,0],"data_offsets":[0,0]}})", 0),
         "tensor \"a\": its dimension 4294967297 is too large"},
        {file(R"({"a":{"dtype":"F32","shape":[0,65536,65536,65536],"data_offsets":[0,0]}})", 0),
         "tensor \"a\": its shape is too large"},
        {file(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "not a count"},
        {file(R"({"a":{"dtype":"F32","shape":[2]}})", 8), "no data_offsets"},
        {file(R"({"a":5})", 0), "not an object"},
        {file(R"({"__metadata__":[]})", 0), "__metadata__ is not an object"},
        // Each tensor named once, each entry's field given once, no byte shared.
        {file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"a":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", 16),
         "tensor \"a\": it is listed twice"},
        {file(R"({"__metadata__":{},"__metadata__":{}})", 0), "__metadata__ is given twice"},
        {file(R"({"__metadata__":{"k":"a","k":"b"}})", 0), "__metadata__ gives \"k\" twice"},
        {file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8],"dtype":"F16"}})", 8),
         "tensor \"a\": its entry gives \"dtype\" twice"},
        {file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 12),
         "tensors \"a\" and \"b\" share bytes of the data"},
        {file(R"({"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 16),
         "tensors \"a\" and \"b\" share bytes of the data"},  // one inside the other, listed first
        {file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8),
         "tensors \"a\" and \"b\" share bytes of the data"},
    };
    // Reasons are matched as fragments, so the wording around them may change, but each refusal
    // must also quote the path, so that a user with several files can tell which one is bad.
    for (const auto& [path, reason] : cases) {
        const std::string& file_path = path;  // a lambda may not name a structured binding (clang 14)
        const Error e = error_of([&] { load_weights(file_path); });
        EXPECT_EQ(e.kind(), ErrorKind::Tensor) << reason;
        EXPECT_NE(e.text().find(reason), std::string::npos) << e.text();
        EXPECT_NE(e.text().find(stts::quoted(path)), std::string::npos) << e.text();
    }
    // Side by side, in any order, and empty tensors anywhere, are fine.
    const std::string apart = file(R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]},"e":{"dtype":"F32","shape":[0],)"
                                   R"("data_offsets":[8,8]},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                   R"("f":{"dtype":"F32","shape":[2,0],"data_offsets":[8,8]},)"
                                   R"("g":{"dtype":"F32","shape":[0,4294967296,256],"data_offsets":[16,16]}})",
                                   16);
    const auto kept = load_weights(apart);
    // This is the accepted side of the size limits: a dimension of exactly 2^32 passes, where 2^32
    // + 1 was refused above, and non-zero dimensions multiplying to 2^40 pass, where 2^48 did not.
    EXPECT_EQ(kept.get_any("g").shape(), (Shape{0, 4294967296, 256}));
    // Three bytes cannot hold the eight-byte length, so the file is refused before there is any
    // header to parse.
    std::ofstream(dir.path("short.safetensors"), std::ios::binary) << "abc";
    EXPECT_NE(error_of([&] { load_weights(dir.path("short.safetensors")); }).text().find("shorter"), std::string::npos);
    std::ofstream(dir.path("bad.gguf"), std::ios::binary) << "GGUF\x03\x00\x00\x00";
    EXPECT_EQ(error_of([&] { load_weights(dir.path("bad.gguf")); }).kind(), ErrorKind::Tensor);
}

TEST(SttsVoices, ListingAFolder) {
    morvel_test::temp_dir dir("stts_voices");
    std::string err;
    ASSERT_TRUE(sirel_write_model_folder(dir.path("m"), true, 3, err)) << err;
    // Yields pairs of voice name and file path. The name is the file's stem, except that
    // default-voice.safetensors is listed as "default".
    const auto voices = loader::checkpoint_voices(dir.path("m"));
    ASSERT_EQ(voices.size(), 3u);
    EXPECT_EQ(voices[0], (std::pair<std::string, std::string>{"alto", dir.path("m/voices/alto.safetensors")}));
    EXPECT_EQ(voices[1].first, "bass");
    EXPECT_EQ(voices[2], (std::pair<std::string, std::string>{"default", dir.path("m/default-voice.safetensors")}));
    // voices/ wins over embeddings/ and over the default file; other extensions are not voices.
    for (const char* name : {"voices/default.safetensors", "embeddings/alto.safetensors", "voices/b.safetensors",
                             "voices/bob.SAFETENSORS", "voices/notes.txt", "voices/d.safetensors"})
        std::ofstream(dir.path(std::string("m/") + name)) << "x";
    const auto more = loader::checkpoint_voices(dir.path("m"));
    std::vector<std::string> names;
    for (const auto& [n, p] : more) names.push_back(n);
    // The order is voices/ first, sorted by name, and then embeddings/, so "bass" comes after
    // "default". "alto" and "default" appear once each, taken from voices/. The upper-case
    // extension keeps "bob" out. The new files hold just "x" and are listed all the same: listing
    // goes by name and does not need a readable file.
    EXPECT_EQ(names, (std::vector<std::string>{"alto", "b", "d", "default", "bass"}));
    EXPECT_EQ(more[3].second, dir.path("m/voices/default.safetensors"));
    EXPECT_EQ(more[0].second, dir.path("m/voices/alto.safetensors"));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(loader::checkpoint_voices(dir.path("nothing")).empty());
}

TEST(SttsVoices, VoiceFiles) {
    morvel_test::temp_dir dir("stts_vf");
    std::string err;
    ASSERT_TRUE(sirel_write_model_folder(dir.path("m"), true, 4, err)) << err;
    const TTSConfig config = checkpoint::read_config(dir.path("m/config.json"));
    const auto weights = load_weights(dir.path("m/model.safetensors"));
    const auto proj = loader::load_speaker_proj(weights, config);
    const size_t d = config.flow_lm.d_model, c = config.mimi.dimension;

    // An "emb" tensor is already in model width and comes back as (1, frames, d). It needs no
    // projection, as the next load shows by passing none.
    EXPECT_EQ(loader::load_voice_emb(dir.path("m/voices/alto.safetensors"), std::nullopt, proj).shape(), (Shape{1, 5, d}));
    EXPECT_EQ(loader::load_voice_emb(dir.path("m/default-voice.safetensors"), std::nullopt, std::nullopt).shape(),
              (Shape{1, 4, d}));
    // Latents are projected: (1, c, 6) -> (1, 6, d), each frame times the weight.
    const Tensor bass = loader::load_voice_emb(dir.path("m/embeddings/bass.safetensors"), std::nullopt, proj);
    EXPECT_EQ(bass.shape(), (Shape{1, 6, d}));
    const auto raw = load_weights(dir.path("m/embeddings/bass.safetensors")).get_any("speaker_wavs");
    // Works the projection out by hand as the reference. The file holds channels before frames and
    // the result frames before channels, so output o of frame f is the sum over k of raw[0, k, f]
    // * weight[o, k], with no bias added. Every seventh output is enough to catch a transposed
    // weight or swapped axes.
    for (size_t f = 0; f < 6; ++f)
        for (size_t o = 0; o < d; o += 7) {
            double want = 0;
            for (size_t k = 0; k < c; ++k) want += double(raw.at({0, k, f})) * proj->weight.at({o, k});
            EXPECT_NEAR(bass.at({0, f, o}), want, 1e-4);
        }
    const Error no_proj = error_of([&] { loader::load_voice_emb(dir.path("m/embeddings/bass.safetensors"), std::nullopt, std::nullopt); });
    EXPECT_EQ(no_proj.kind(), ErrorKind::InvalidData);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves the rest of the message free to change.
    EXPECT_EQ(no_proj.text().rfind("voice file " + dir.path("m/embeddings/bass.safetensors") +
                                   " holds `speaker_wavs` latents, but this checkpoint has no speaker projection",
                                   0),
              0u);

    // Uses EXPECT_TRUE because the ASSERT macros return without a value, which a lambda returning
    // a string does not permit.
    auto write = [&](const std::string& name, std::vector<sirel_st_tensor> ts, std::map<std::string, std::string> meta = {}) {
        EXPECT_TRUE(sirel_write_safetensors(dir.path(name), ts, meta));
        return dir.path(name);
    };
    // "emb" wins over "speaker_wavs" even when listed second, and no projection is then needed.
    // Its shape {3, d} gains a leading 1.
    const std::string both = write("both.safetensors", {st("speaker_wavs", {1, c, 2}), st("emb", {3, d})});
    EXPECT_EQ(loader::load_voice_emb(both, std::nullopt, std::nullopt).shape(), (Shape{1, 3, d}));
    const std::string flat = write("flat.safetensors", {st("emb", {1024})});
    EXPECT_EQ(error_of([&] { loader::load_voice_emb(flat, std::nullopt, proj); }).text(),
              "voice tensor `emb` in voice file " + flat + " has shape [1024], expected two or three dimensions");
    // One channel too many has to be caught before the product is taken, and the message gives
    // both counts.
    const std::string wide = write("wide.safetensors", {st("speaker_wavs", {1, c + 1, 2})});
    EXPECT_EQ(error_of([&] { loader::load_voice_emb(wide, std::nullopt, proj); }).text(),
              "`speaker_wavs` in voice file " + wide + " has " + std::to_string(c + 1) +
                  " channels but the speaker projection takes " + std::to_string(c));
    // With neither known name in the file, the first tensor in the header is used as an embedding.
    // "zeta" has 2 frames and "alpha" 3, so the shape tells which was taken, and it is not the
    // alphabetical first.
    const std::string other = write("other.safetensors", {st("zeta", {2, d}), st("alpha", {3, d})});
    EXPECT_EQ(loader::load_voice_emb(other, std::nullopt, proj).shape(), (Shape{1, 2, d}));  // the first listed
    // A voice tensor of a dtype the engine does not read is named with its dtype: not reported missing,
    // and not passed over for another tensor of the file.
    const struct {
        std::string file;
        std::vector<sirel_st_tensor> tensors;
        std::string named, dtype;  // the tensor the refusal names, and its dtype
    } unread_voices[] = {
        {"ints.safetensors", {stored_as("emb", "I32", {1})}, "emb", "I32"},
        {"wide-emb.safetensors", {stored_as("emb", "F64", {3, d}), st("speaker_wavs", {1, c, 2})}, "emb", "F64"},
        {"wide-latents.safetensors", {st("zeta", {2, d}), stored_as("speaker_wavs", "F64", {1, c, 2})}, "speaker_wavs", "F64"},
        {"only-ids.safetensors", {stored_as("ids", "I32", {2}), stored_as("more", "I32", {1})}, "ids", "I32"},
    };
    // The usual preference holds even when the preferred tensor cannot be read. An F64 "emb" is
    // refused although readable latents sit beside it, and F64 "speaker_wavs" are refused although
    // "zeta" is readable and listed first. With only unknown names, the first listed is the one
    // reported.
    for (const auto& v : unread_voices) {
        const std::string path = write(v.file, v.tensors);
        EXPECT_EQ(error_of([&] { loader::load_voice_emb(path, std::nullopt, proj); }).text(),
                  "voice tensor `" + v.named + "` in voice file " + path + " is stored as " + v.dtype + unread);
    }
    // The file itself is well formed, with a valid but empty header, so it passes the header
    // reader and fails only for having no tensor to take.
    const std::string none = raw_safetensors(dir.path("none.safetensors"), "{}", 0);
    EXPECT_EQ(error_of([&] { loader::load_voice_emb(none, std::nullopt, proj); }).text(), "no tensors found in voice file " + none);

    // A voice file that names a tensor twice, or whose tensors share bytes, says which it is wrong about
    // instead of taking one of them.
    const std::string emb = R"({"dtype":"F32","shape":[2,)" + std::to_string(d) + R"(],"data_offsets":)";
    // The two ranges, 0 to 8d and 8d to 16d, lie side by side, so the repeated name is the only
    // thing wrong.
    const std::string twice = raw_safetensors(dir.path("twice.safetensors"),
                                              R"({"emb":)" + emb + "[0," + std::to_string(8 * d) + R"(]},"emb":)" + emb +
                                                  "[" + std::to_string(8 * d) + "," + std::to_string(16 * d) + "]}}",
                                              16 * d);
    // The latents' range of 4c bytes starts at byte 0, inside that of "emb". The message names
    // "speaker_wavs" first although "emb" is listed first, so its order is not that of the header.
    const std::string shared = raw_safetensors(
        dir.path("shared.safetensors"),
        R"({"emb":)" + emb + "[0," + std::to_string(8 * d) + R"(]},"speaker_wavs":{"dtype":"F32","shape":[1,)" +
            std::to_string(c) + R"(,1],"data_offsets":[0,)" + std::to_string(4 * c) + "]}}",
        8 * d);
    // Nor is a voice of no frames taken whose other dimensions multiply past any count (under the
    // undefined-behaviour sanitizer its strides once overflowed).
    const std::string huge = raw_safetensors(
        dir.path("huge.safetensors"),
        R"({"emb":{"dtype":"F32","shape":[0,4611686018427387904,4611686018427387904],"data_offsets":[0,0]}})", 0);
    // Deduction turns each message into a const char pointer, which gives the three pairs one type
    // despite their different literal lengths. A braced list in a range-for needs that.
    for (const auto& [path, reason] : {std::pair{twice, "tensor \"emb\": it is listed twice"},
                                       std::pair{shared, "tensors \"speaker_wavs\" and \"emb\" share bytes of the data"},
                                       std::pair{huge, "tensor \"emb\": its dimension 4611686018427387904 is too large"}}) {
        const std::string& file_path = path;
        const Error e = error_of([&] { loader::load_voice_emb(file_path, std::nullopt, proj); });
        EXPECT_NE(e.text().find(reason), std::string::npos) << e.text();
        EXPECT_NE(e.text().find(stts::quoted(path)), std::string::npos) << e.text();
    }

    // model_ext against embeddings_ext.
    const std::string tagged = write("tagged.safetensors", {st("emb", {2, d})}, {{"model_ext", "abc@3"}});
    const std::string untagged = write("untagged.safetensors", {st("emb", {2, d})});
    // No list at all means the tag is not compared, while an empty list is a real list that admits
    // no tag, as the refusal below shows. A file without a tag passes even against the empty list.
    EXPECT_NO_THROW(loader::load_voice_emb(tagged, std::nullopt, proj));
    EXPECT_NO_THROW(loader::load_voice_emb(tagged, std::vector<std::string>{"abc@3"}, proj));
    EXPECT_NO_THROW(loader::load_voice_emb(untagged, std::vector<std::string>{}, proj));
    EXPECT_EQ(error_of([&] { loader::load_voice_emb(tagged, std::vector<std::string>{}, proj); }).text(),
              "voice embedding model_ext 'abc@3' is not one of config embeddings_ext []");
    EXPECT_EQ(error_of([&] { loader::load_voice_emb(tagged, std::vector<std::string>{"x@1", "y@2"}, proj); }).text(),
              "voice embedding model_ext 'abc@3' is not one of config embeddings_ext [\"x@1\", \"y@2\"]");
    // The header is read by the one safetensors header reader, whose metadata are texts only.
    EXPECT_EQ(error_of([&] { loader::check_model_ext("{", "voice file v", {}); }).text(),
              "cannot parse safetensors header of voice file v: the header does not parse: a key should be here at byte 1");
    // Metadata without "model_ext" counts as untagged, so it passes with nothing allowed.
    EXPECT_NO_THROW(loader::check_model_ext(R"({"__metadata__":{"other":"x"}})", "v", {}));
    EXPECT_NO_THROW(loader::check_model_ext(R"({"__metadata__":{"model_ext":"a@1"}})", "v", {"a@1"}));
    // A tag must be a JSON text itself. The object and the array both contain "abc@3" and are
    // still refused, so a tag cannot be picked out from a nested value.
    for (const std::string value : {"5", R"({"model_ext":"abc@3"})", R"(["abc@3"])", "null"})
        EXPECT_EQ(error_of([&] { loader::check_model_ext(R"({"__metadata__":{"model_ext":)" + value + "}}", "v", {}); }).text(),
                  "cannot parse safetensors header of v: __metadata__ \"model_ext\" is not a text")
            << value;
    const std::string nested = raw_safetensors(dir.path("nested.safetensors"),
                                               R"({"__metadata__":{"model_ext":{"x":"abc@3"}},"emb":{"dtype":"F32","shape":[1,)" +
                                                   std::to_string(d) + R"(],"data_offsets":[0,)" + std::to_string(4 * d) + "]}}",
                                               4 * d);
    // The same rule through a whole voice file. No list is passed, so the tag would not be
    // compared, yet the malformed metadata still stops the load.
    const Error nested_error = error_of([&] { loader::load_voice_emb(nested, std::nullopt, proj); });
    EXPECT_NE(nested_error.text().find("__metadata__ \"model_ext\" is not a text"), std::string::npos) << nested_error.text();

    // The header length cap.
    auto with_length = [&](uint64_t n) { return raw_safetensors(dir.path("len.safetensors"), "{}", 0, n); };
    // 104857600 is exactly the cap and is let through, so the failure is an Io error from a file
    // with only two header bytes. One more is refused for its length alone, with a different
    // message.
    EXPECT_EQ(error_of([&] { loader::read_safetensors_header(with_length(104857600)); }).kind(), ErrorKind::Io);
    EXPECT_EQ(error_of([&] { loader::read_safetensors_header(with_length(104857601)); }).text(),
              dir.path("len.safetensors") + " does not look like a safetensors file");
    EXPECT_EQ(loader::read_safetensors_header(with_length(2)), "{}");
}

TEST(SttsVoices, BakedInVoices) {
    morvel_test::temp_dir dir("stts_baked");
    std::string err;
    ASSERT_TRUE(sirel_write_model_folder(dir.path("m"), true, 5, err)) << err;
    TTSConfig config = checkpoint::read_config(dir.path("m/config.json"));
    const size_t c = config.mimi.dimension, d = config.flow_lm.d_model;
    // The speaker projection is {d, c}, output by input, and the three voices cover the two
    // accepted layouts and one with a first dimension of 2.
    ASSERT_TRUE(sirel_write_safetensors(
        dir.path("w.safetensors"),
        {st("flow_lm.speaker_proj_weight", {d, c}), st("voices.a", {c, 3}), st("voices.b", {1, c, 2}), st("voices.c", {2, c, 2})}));
    const auto w = load_weights(dir.path("w.safetensors"));
    const auto proj = loader::load_speaker_proj(w, config);
    // Each entry ties a voice name to the tensor holding its latents. "voices.a" has no leading
    // dimension and gains one, and both come out as (1, frames, d) with 3 and 2 frames.
    config.voices = {{"a", {}, "voices.a"}, {"b", {}, "voices.b"}};
    const auto voices = loader::load_config_voices(w, config, proj);
    ASSERT_EQ(voices.size(), 2u);
    EXPECT_EQ(voices[0].second.shape(), (Shape{1, 3, d}));
    EXPECT_EQ(voices[1].second.shape(), (Shape{1, 2, d}));
    // The name contains a quote to show that it is escaped in the message. "voices.c" has the
    // right rank, but only a first dimension of 1 is accepted.
    config.voices = {{"x\"y", {}, "voices.c"}};
    EXPECT_EQ(error_of([&] { loader::load_config_voices(w, config, proj); }).text(),
              "baked-in voice \"x\\\"y\": tensor `voices.c` has shape [2, " + std::to_string(c) +
                  ", 2], expected [C, T] or [1, C, T]");
    config.voices = {{"m", {}, "voices.missing"}};
    EXPECT_EQ(error_of([&] { loader::load_config_voices(w, config, proj); }).text(),
              "baked-in voice \"m\": tensor `voices.missing` not found in the weights");
    // The latents are fine here, but without a projection they cannot be brought to model width,
    // so the load is refused instead of returning them raw.
    config.voices = {{"a", {}, "voices.a"}};
    EXPECT_NE(error_of([&] { loader::load_config_voices(w, config, std::nullopt); }).text().find("no speaker projection"),
              std::string::npos);
    config.voices.clear();
    EXPECT_TRUE(loader::load_config_voices(w, config, proj).empty());

    // Stored in a dtype the engine does not read, the speaker projection and a voice's latents are named
    // with their dtype: neither is taken for absent (which once read "no speaker projection").
    ASSERT_TRUE(sirel_write_safetensors(dir.path("unread.safetensors"),
                                        {stored_as("flow_lm.speaker_proj_weight", "F64", {d, c}), stored_as("voices.i", "I32", {c, 3})}));
    const auto u = load_weights(dir.path("unread.safetensors"));
    EXPECT_EQ(error_of([&] { loader::load_speaker_proj(u, config); }).text(),
              "tensor flow_lm.speaker_proj_weight is stored as F64" + unread);
    // Uses the projection read from the earlier file, so the dtype of the latents is the only
    // thing left to refuse.
    config.voices = {{"i", {}, "voices.i"}};
    EXPECT_EQ(error_of([&] { loader::load_config_voices(u, config, proj); }).text(),
              "baked-in voice \"i\": tensor `voices.i` is stored as I32" + unread);
    EXPECT_NO_THROW(loader::check_weights_used(*u.source()));  // still no entries of the source
}

// Optional weights (a bias, a padding row, a projection) stored in a dtype the engine does not read are
// not taken for absent, which would build another model than the file's without a word: the load names
// the tensor and its dtype. Absent, they are passed over; readable, they are taken.
TEST(SttsLoader, OptionalWeightsOfAnUnreadDtypeAreNamed) {
    morvel_test::temp_dir dir;
    const uint64_t bins = 3, dim = 4, width = 2;
    auto f32 = [](const std::string& name, std::vector<uint64_t> shape) { return st(name, std::move(shape)); };
    // The table has one row more than bins, 4 rows for 3 bins. The padding row follows the output
    // width: {1, 1, 4} when the conditioner maps 4 to 4, and {1, 1, 2} when it maps 4 to 2, where
    // output_proj is {2, 4}.
    const sirel_st_tensor lut = f32("c.embed.weight", {bins + 1, dim}), q = f32("q.output_proj.weight", {width, dim, 1});
    struct Case {
        const char* what;
        std::vector<sirel_st_tensor> tensors;
        // Each case loads one module from its own file and may make checks of its own, such as the
        // bias being absent. The lambdas capture the sizes by reference, so they must run while
        // this test's locals are alive.
        std::function<void(const tensor::WeightPath&)> load;
        std::string error;  // "" when it loads
    } cases[] = {
        {"a quantizer's bias", {q, stored_as("q.output_proj.bias", "F64", {width})},
         [&](const tensor::WeightPath& w) { DummyQuantizer::load(w.pp("q"), dim, width); },
         "tensor q.output_proj.bias is stored as F64" + unread},
        {"a quantizer without a bias", {q},
         [&](const tensor::WeightPath& w) { EXPECT_FALSE(DummyQuantizer::load(w.pp("q"), dim, width).bias); }, ""},
        {"a lookup table's padding row", {lut, stored_as("c.learnt_padding", "I32", {1, 1, dim})},
         [&](const tensor::WeightPath& w) { LUTConditioner::load(w.pp("c"), bins, nullptr, dim, dim); },
         "tensor c.learnt_padding is stored as I32" + unread},
        {"a lookup table's projection", {lut, stored_as("c.output_proj.weight", "F64", {width, dim})},
         [&](const tensor::WeightPath& w) { LUTConditioner::load(w.pp("c"), bins, nullptr, dim, width); },
         "tensor c.output_proj.weight is stored as F64" + unread},
        {"a lookup table with both, readable", {lut, f32("c.learnt_padding", {1, 1, width}), f32("c.output_proj.weight", {width, dim})},
         [&](const tensor::WeightPath& w) { LUTConditioner::load(w.pp("c"), bins, nullptr, dim, width); }, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path("optional " + std::to_string(n++) + ".safetensors");
        ASSERT_TRUE(sirel_write_safetensors(path, c.tensors));
        const tensor::WeightPath w = load_weights(path);
        // The text stays empty when nothing is thrown, so one comparison covers both outcomes: a
        // case expecting "" fails on any standard exception, and a case expecting a message fails
        // if the load goes through. The match is exact, so tensor name and dtype both have to be
        // right.
        std::string error;
        try {
            c.load(w);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(SttsVoices, PathsAndHeaders) {
    const std::pair<std::string, bool> inside[] = {
        {"a/b.safetensors", true}, {".../x", true}, {"a", true},   {"", false},     {"d:x", false}, {"a\\b", false},
        {"/a", false},             {"a//b", false}, {"a/", false}, {"./a", false},  {"a/../b", false},
    };
    // The check looks at the parts of the text and does not resolve the path: "a/../b" would stay
    // inside but is refused for its "..", and empty parts and "." are refused too. Three dots are
    // an ordinary name. Backslashes and colons are refused, since on Windows they can separate
    // folders or name a drive.
    for (const auto& [path, want] : inside) EXPECT_EQ(loader::is_path_inside(path), want) << path;
    using Name = std::optional<std::pair<std::string, std::string>>;
    // Gives the folder and the stem, but only for a file directly in voices/ or embeddings/. A
    // deeper path, an empty stem, another folder or the bare folder name gives nothing.
    EXPECT_EQ(loader::voice_file_name("voices/alice.safetensors"), Name({"voices", "alice"}));
    EXPECT_EQ(loader::voice_file_name("embeddings/b.safetensors"), Name({"embeddings", "b"}));
    EXPECT_EQ(loader::voice_file_name("voices/a/b.safetensors"), std::nullopt);
    EXPECT_EQ(loader::voice_file_name("voices/.safetensors"), std::nullopt);
    EXPECT_EQ(loader::voice_file_name("other/x.safetensors"), std::nullopt);
    EXPECT_EQ(loader::voice_file_name("voices"), std::nullopt);
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, where a plain literal would be cut at the first one. A
    // length of 2 takes "{}" and leaves "rest", so bytes after the header are no error.
    EXPECT_EQ(loader::safetensors_header_from_bytes("\x02\0\0\0\0\0\0\0{}rest"s, "v"), "{}");
    // In turn: fewer than eight bytes, a length of 9 with two bytes left, and the largest 64-bit
    // length. For the last, adding the eight prefix bytes would wrap round to 7 and seem to fit,
    // so the case holds the bounds check to a comparison that does not overflow.
    for (const std::string& bytes : {"\x02\0\0"s, "\x09\0\0\0\0\0\0\0{}"s, "\xff\xff\xff\xff\xff\xff\xff\xff{}"s})
        EXPECT_EQ(error_of([&] { loader::safetensors_header_from_bytes(bytes, "voice file v"); }).text(),
                  "voice file v does not look like a safetensors file");
}

}  // namespace
