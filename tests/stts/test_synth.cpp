// The synthesiser on the maker's tiny folder (f32 and q8_0): weight types and devices, resolve, the
// recent-voices cache, the build and its failure order, the registry, conditions, priming with its
// budgets and cache hits, sessions, voices from sound, latents and embeddings, and failure atomicity;
// several threads priming and registering at once.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "error.h"
#include "support/stts_folder.h"
#include "synth/synth.h"
#include "utils.h"

namespace {

using namespace stts;
using morvel_test::stts_random;
using tensor::Shape;
using tensor::Tensor;
namespace fs = std::filesystem;

// Runs f and returns the kind and text of the Error it throws. Without a throw the result is Busy
// with "(no error)", and since no test here expects Busy, a comparison of the kind alone still
// fails when the call unexpectedly succeeds. An exception of another type is not caught and fails
// the test by itself.
std::pair<ErrorKind, std::string> failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return {e.kind(), e.text()};
    }
    return {ErrorKind::Busy, "(no error)"};
}

// A function-local static, so the folder is made on the first call and then shared by the tests of
// this process. It is handed out as const: tests that need other files write them into a temp_dir
// of their own.
const morvel_test::stts_tiny_folder& folder() {
    static const morvel_test::stts_tiny_folder f(23);
    return f;
}

// Starts from the folder's own builder and replaces its configuration, so a test can pass a
// changed copy of folder().config. Pass with_voices as false for an empty registry, or for a
// checkpoint with baked-in voices, whose build refuses voice files.
SynthBuilder builder(const TTSConfig& config, const std::string& weights, bool with_voices = true) {
    SynthBuilder b = folder().builder(weights, with_voices);
    b.config = config;
    return b;
}

// The cast to a reference throws std::bad_cast if the synthesiser behind the interface is of
// another type. The result points into s, so s must outlive it.
SynthOf& of(Synth& s) { return dynamic_cast<SynthOf&>(s.api()); }

// The folder's weights written again (names as loaded) with extra tensors.
std::string weights_with(const std::string& path, const std::vector<std::pair<std::string, Tensor>>& extra) {
    // Collects the tensors as flat float lists, so the file is F32 throughout whatever type the
    // source stored.
    std::vector<sirel_st_tensor> all;
    // The source is held as const here, and the cast below lets get_any be called on it. Reading
    // through get_any also marks the name as used in that source.
    const auto& src = *folder().weights.source();
    for (const std::string& k : src.keys()) {
        const Tensor t = const_cast<tensor::WeightSource&>(src).get_any(k);
        all.push_back(sirel_st_tensor{k, "F32", std::vector<uint64_t>(t.shape().begin(), t.shape().end()), t.to_vector(), {}});
    }
    // Appended after the copied tensors without a check for repeated names, so callers pass names
    // the folder's weights do not have.
    for (const auto& [k, t] : extra)
        all.push_back(sirel_st_tensor{k, "F32", std::vector<uint64_t>(t.shape().begin(), t.shape().end()), t.to_vector(), {}});
    // A std::runtime_error is not an Error, so failure() lets it through: a setup that cannot
    // write its file fails the test instead of passing for an expected refusal.
    if (!sirel_write_safetensors(path, all)) throw std::runtime_error("cannot write " + path);
    return path;
}

TEST(SttsSynth, WeightTypesDevicesAndResolve) {
    // Surrounding spaces and letter case are ignored, and "none" is another spelling of f32.
    const std::pair<const char*, Quant> parsed[] = {{"  Q8 ", Quant::Q8_0}, {"NONE", Quant::F32}, {"q4", Quant::Q4_0},
                                                    {"q5", Quant::Q5_0},    {"q4k", Quant::Q4K},  {"Q6K", Quant::Q6K}};
    for (const auto& [text, q] : parsed) EXPECT_EQ(quant_from_str(text), q) << text;
    // The message quotes the text as it was given, with its leading space, not the trimmed form
    // that was looked up.
    EXPECT_EQ(failure([] { quant_from_str(" f16"); }),
              std::pair(ErrorKind::InvalidArgument, std::string("unsupported quantization ' f16'; expected one of f32, q8_0, "
                                                                "q8_1, q8k, q6k, q5_0, q5_1, q5k, q4_0, q4_1, q4k")));
    EXPECT_EQ(device_from_str(" CPU"), DeviceKind::Cpu);
    EXPECT_EQ(failure([] { device_from_str("gpu"); }).second, "unknown device 'gpu'; expected auto, cpu, cuda, vulkan or metal");
    EXPECT_NO_THROW(check_device(Quant::Q4K, DeviceKind::Auto));
    // Walks the enumeration by number, so it counts on values that run from 0 to Q4K. A weight
    // type added after Q4K would not be visited until this bound moves.
    for (int q = 0; q <= int(Quant::Q4K); ++q) EXPECT_NO_THROW(check_device(Quant(q), DeviceKind::Cpu));
    // The pairs tell two refusals apart and fix their order. q8_0 on CUDA and f32 on Metal are
    // valid pairings and fail on what the build offers. q4_0 on CUDA is wrong on both counts, and
    // the message about the weight type wins, so that check runs before the one for availability.
    const std::tuple<Quant, DeviceKind, std::string> refused[] = {
        {Quant::Q8_0, DeviceKind::Cuda, "device 'cuda' is not available in this build; available devices: cpu"},
        {Quant::Q4_0, DeviceKind::Cuda, "quantization (q4_0) runs on the CPU, and q8_0 on CUDA too, but the selected device is Cuda"},
        {Quant::F32, DeviceKind::Metal, "device 'metal' is not available in this build; available devices: cpu"},
        {Quant::Q8_0, DeviceKind::Metal, "quantization (q8_0) runs on the CPU, and q8_0 on CUDA too, but the selected device is Metal"},
    };
    for (const auto& row : refused)
        EXPECT_EQ(failure([&] { check_device(std::get<0>(row), std::get<1>(row)); }), std::pair(ErrorKind::Unsupported, std::get<2>(row)));

    Defaults d;
    // The default asks for guidance, so the cases below show whether the call's value or the
    // default is the one used.
    d.cfg_coef = 2.0f;
    d.post = {ModuleConfig{GainConfig{3}}};
    SpeechOptions o;
    // An explicit 1.0 must override the default of 2.0 and then resolve to no coefficient at all.
    // If 1.0 were dropped as "unset" first, the default would come back and guidance would stay
    // on.
    o.cfg_coef = 1.0f;
    EXPECT_FALSE(resolve(d, o).cfg_coef);  // 1.0 is no guidance
    EXPECT_EQ(resolve(d, {}).cfg_coef, 2.0f);
    EXPECT_FALSE(resolve(Defaults{}, {}).cfg_coef);
    // An engaged but empty list means no post-processing and replaces the default's one module,
    // while an unset list keeps the default.
    o.post = std::vector<ModuleConfig>{};
    EXPECT_TRUE(resolve(d, o).post.empty());
    EXPECT_EQ(resolve(d, {}).post.size(), 1u);
    o.voice = "alto";
    o.seed = 7;
    EXPECT_EQ(resolve(d, o).voice, "alto");
    EXPECT_EQ(resolve(d, o).seed, 7u);
    // NaN compares false with everything, so a plain "less than 0" test would let it through. It
    // has to be refused like the negative values, and the text spells the values as "NaN" and
    // "-inf".
    const std::pair<float, std::string> temperatures[] = {{-0.5f, "-0.5"}, {std::nanf(""), "NaN"}, {-INFINITY, "-inf"}};
    for (const auto& [t, shown] : temperatures) {
        SpeechOptions bad;
        bad.temperature = t;
        EXPECT_EQ(failure([&] { resolve(d, bad); }), std::pair(ErrorKind::InvalidArgument, "temperature must be >= 0, got " + shown));
    }
    SpeechOptions zero;
    // Negative zero equals zero in IEEE comparison, so it counts as a valid temperature despite
    // its sign bit.
    zero.temperature = -0.0f;
    EXPECT_NO_THROW(resolve(d, zero));
    SpeechOptions nan_cfg;
    nan_cfg.cfg_coef = std::nanf("");
    EXPECT_EQ(failure([&] { resolve(d, nan_cfg); }), std::pair(ErrorKind::InvalidArgument, std::string("cfg_coef must be a finite number, got NaN")));
}

TEST(SttsSynth, RecentCache) {
    // The cache's order and keys do not depend on the states it holds, so an empty state is enough
    // here.
    auto primed = [] { return Primed{TTSState(), std::nullopt}; };
    Recent r;
    // Sixteen entries fill the cache: the next new key has to push one out.
    for (int i = 0; i < 16; ++i) r.insert("v" + std::to_string(i), false, primed());
    EXPECT_TRUE(r.get("v0", false));  // now the most recent
    // The flag is part of the key: v0 was stored under false, so asking for it under true misses.
    EXPECT_FALSE(r.get("v0", true));
    r.insert("v16", false, primed());
    // The lookup of v0 moved it behind v15, which left v1 at the front. Inserting v16 therefore
    // dropped v1, and the size stays at 16.
    EXPECT_EQ(r.size(), 16u);
    EXPECT_EQ(r.entries().front().name, "v2");  // v1 was the least recent
    EXPECT_TRUE(r.get("v0", false));
    // A new key, because the stored v5 has the flag false. It pushes out v2 and leaves v3 at the
    // front. The second insert of the same key replaces its own entry; had it been added as
    // another one, v3 would have gone too and the last check of this test would fail.
    r.insert("v5", true, primed());
    r.insert("v5", true, primed());
    EXPECT_EQ(r.entries().back().name, "v5");
    EXPECT_EQ(r.size(), 16u);
    // Forgetting goes by name alone and removes both v5 entries, with the flag false and true: 16
    // - 2 = 14.
    r.forget("v5");
    EXPECT_EQ(r.size(), 14u);
    for (const auto& e : r.entries()) EXPECT_NE(e.name, "v5");
    EXPECT_EQ(r.entries().front().name, "v3");
}

TEST(SttsSynth, BuildAndAccessors) {
    for (Quant q : {Quant::F32, Quant::Q8_0}) {
        SCOPED_TRACE(quant_name(q));
        // The file goes with the weight type: the q8_0 build reads its own GGUF file, the f32
        // build the safetensors one.
        const std::string weights = folder().path(q == Quant::F32 ? "model.safetensors" : "model.q8.gguf");
        SynthBuilder b = builder(folder().config, weights);
        b.quant = q;
        Synth s = std::move(b).build();
        // The names come back sorted, which the debug texts below repeat in the same order.
        EXPECT_EQ(s->voices(), (std::vector<std::string>{"alto", "bass", "default"}));
        EXPECT_EQ(s->default_voice(), "default");
        EXPECT_EQ(s->sample_rate(), 24000u);
        EXPECT_EQ(s->voice_prompt_sample_rate(), 24000u);
        EXPECT_TRUE(s->supports_voice_cloning());
        EXPECT_EQ(s->quant(), q);
        EXPECT_EQ(s.debug(), "Synth { device: \"cpu\", weights: \"" + std::string(quant_name(q)) +
                                 "\", sample_rate: 24000, voices: [\"alto\", \"bass\", \"default\"] }");
        // debug(true) is the form over several lines, with four spaces of indent and a comma after
        // the last field too. The whole text is compared, so a new field has to be added to both
        // forms.
        EXPECT_EQ(s.debug(true), "Synth {\n    device: \"cpu\",\n    weights: \"" + std::string(quant_name(q)) +
                                     "\",\n    sample_rate: 24000,\n    voices: [\"alto\", \"bass\", \"default\"],\n}");
        // The build summed the default conditions (num_speakers "1", padding_bonus 0).
        EXPECT_TRUE(of(s).conditioning());
    }
}

TEST(SttsSynth, BuildFailureOrder) {
    const TTSConfig& c = folder().config;
    morvel_test::temp_dir dir("stts_synth_build");
    // The missing weights file comes first, then the tokenizer, then the device (checked before both).
    SynthBuilder none = builder(c, dir.path("nothing.safetensors"));
    // Both the weights and the tokenizer are now missing, so the message shows which of the two
    // the build looks at first.
    none.tokenizer_file.reset();
    EXPECT_EQ(failure([&] { std::move(none).build(); }),
              std::pair(ErrorKind::NotFound, "weights file not found: " + dir.path("nothing.safetensors")));
    // The weights file exists this time, which leaves the missing tokenizer as the reason for the
    // refusal.
    SynthBuilder no_tok = builder(c, folder().path("model.safetensors"));
    no_tok.tokenizer_file.reset();
    EXPECT_EQ(failure([&] { std::move(no_tok).build(); }).first, ErrorKind::Unsupported);
    SynthBuilder cuda = builder(c, dir.path("nothing.safetensors"));
    // The weights file is missing here as well, yet the device is what gets reported: a wrong
    // device is refused before any file is looked for.
    cuda.device = DeviceKind::Cuda;
    EXPECT_EQ(failure([&] { std::move(cuda).build(); }).second, "device 'cuda' is not available in this build; available devices: cpu");
    SynthBuilder q4 = builder(c, folder().path("model.safetensors"));
    q4.quant = Quant::Q4K;
    EXPECT_EQ(failure([&] { std::move(q4).build(); }).first, ErrorKind::Unsupported);
    // take_tokenizer: the object first (the file is not opened), then the file.
    SynthBuilder both = builder(c, folder().path("model.safetensors"));
    both.tokenizer = std::make_unique<NoTokenizer>();
    // The path names no file, so opening it would fail. The first take_tokenizer returning the
    // object shows that the path was left alone.
    both.tokenizer_file = dir.path("missing-tokenizer.json");
    EXPECT_NE(dynamic_cast<NoTokenizer*>(both.take_tokenizer().get()), nullptr);
    EXPECT_FALSE(both.tokenizer);
    // The first call moved the object out but kept the path. The second call therefore falls back
    // to the file and fails on opening it.
    EXPECT_EQ(failure([&] { both.take_tokenizer(); }).first, ErrorKind::Io);
    // A default voice that is not registered.
    SynthBuilder ghost = builder(c, folder().path("model.safetensors"));
    ghost.voice = "ghost";
    EXPECT_EQ(failure([&] { std::move(ghost).build(); }),
              std::pair(ErrorKind::UnknownVoice, std::string("no voice 'ghost' is registered; this model has alto, bass, default")));
    // A tensor no loader reads.
    const std::string extra = weights_with(dir.path("extra.safetensors"), {{"flow_lm.stray", Tensor::zeros({2})}});
    // The stray tensor is the one name in the text, so the loaders account for all the folder's
    // other tensors. A new tensor in the folder that no loader reads would show up here as well.
    EXPECT_EQ(failure([&] { std::move(builder(c, extra)).build(); }),
              std::pair(ErrorKind::Tensor, std::string("1 unused tensors [\"flow_lm.stray\"]")));
    // Conditions that the conditioners refuse, and an unknown condition name.
    SynthBuilder bad_value = builder(c, folder().path("model.safetensors"));
    bad_value.conditions = {{"num_speakers", "9"}};
    EXPECT_EQ(failure([&] { std::move(bad_value).build(); }).second,
              "\"9\" is not one of the conditioner's values [\"1\", \"2\", \"3\"]");
    // The end-of-speech threshold of the builder replaces the configuration's.
    SynthBuilder eos = builder(c, folder().path("model.safetensors"));
    // The folder's configuration is passed unchanged, so finding 2.5 in the model shows that the
    // builder's value was used.
    eos.eos_threshold = 2.5f;
    Synth s = std::move(eos).build();
    EXPECT_EQ(of(s).model()->eos_threshold, 2.5f);
}

TEST(SttsSynth, BakedInVoicesAndConditions) {
    morvel_test::temp_dir dir("stts_synth_baked");
    TTSConfig c = folder().config;
    // The order of this list matters: the first voice supplies the synthesiser's own conditions,
    // although voices() lists the names sorted, with guide before narrator.
    c.voices = {VoiceConfig{"narrator", {{"num_speakers", "2"}}, "voice.narrator"},
                VoiceConfig{"guide", {{"padding_bonus", "0.5"}}, "voice.guide"}};
    const size_t codec = c.mimi.dimension;
    // One prompt has the shape codec x frames and the other a leading batch axis of 1. The loader
    // has to accept both.
    const std::string weights = weights_with(dir.path("baked.safetensors"), {{"voice.narrator", stts_random({codec, 4}, 1)},
                                                                              {"voice.guide", stts_random({1, codec, 3}, 2)}});
    // Voice files cannot join baked-in voices.
    EXPECT_EQ(failure([&] { std::move(builder(c, weights)).build(); }),
              std::pair(ErrorKind::Unsupported, std::string("this checkpoint has baked-in voices and supports no other voice")));
    Synth s = std::move(builder(c, weights, false)).build();
    SynthOf& so = of(s);
    EXPECT_EQ(s->voices(), (std::vector<std::string>{"guide", "narrator"}));
    EXPECT_FALSE(s->supports_voice_cloning());
    // The path does not exist, so Unsupported instead of Io shows that the refusal comes before
    // the file is opened.
    EXPECT_EQ(failure([&] { s->add_voice_file("x", "/does/not/exist"); }).first, ErrorKind::Unsupported);
    // Five values cannot fill 2 x 3 either. The baked-in voices are reported first, ahead of that
    // InvalidArgument.
    EXPECT_EQ(failure([&] { s->add_voice_from_embedding("x", std::vector<float>(5), 2, 3, std::nullopt); }).first,
              ErrorKind::Unsupported);
    // The synthesiser's conditioning is the first voice's conditions; each voice has its own.
    const Conditioners& cond = Conditioners::load(folder().weights.pp("flow_lm").pp("condition_provider").pp("conditioners"), c);
    // Sums the conditions with conditioners loaded separately from the same weights, which gives
    // an expected value that does not pass through the synthesiser.
    auto sum = [&](const Conditions& m) { return cond.sum(m)->to_vector(); };
    EXPECT_EQ(so.conditioning()->to_vector(), sum({{"num_speakers", "2"}}));
    EXPECT_EQ(so.voice_conditioning("narrator")->to_vector(), sum({{"num_speakers", "2"}}));
    EXPECT_EQ(so.voice_conditioning("guide")->to_vector(), sum({{"padding_bonus", "0.5"}}));
    // The call's values win for the synthesiser, the voice's for the voice.
    s->set_conditions({{"num_speakers", "3"}, {"padding_bonus", "1"}});
    EXPECT_EQ(so.conditioning()->to_vector(), sum({{"num_speakers", "3"}, {"padding_bonus", "1"}}));
    // The narrator keeps its own num_speakers of 2 against the call's 3, and takes padding_bonus 1
    // from the call because it sets none itself.
    EXPECT_EQ(so.voice_conditioning("narrator")->to_vector(), sum({{"num_speakers", "2"}, {"padding_bonus", "1"}}));
    // Priming empties nothing; set_conditions empties the cache; a refused call changes nothing.
    SpeechOptions opts;
    opts.voice = "narrator";
    (void)s->session(opts, 64);
    EXPECT_EQ(so.cached_entries(), 1u);
    // Taken before the refused call, so that a partial update of the summed conditioning would be
    // seen.
    const std::vector<float> before = so.conditioning()->to_vector();
    EXPECT_EQ(failure([&] { s->set_conditions({{"speed", "1"}}); }).second, "no conditioner named \"speed\" in this checkpoint");
    EXPECT_EQ(so.cached_entries(), 1u);
    EXPECT_EQ(so.conditioning()->to_vector(), before);
    // Even an empty set of conditions drops the primed states, because a successful call may have
    // changed what they were primed with.
    s->set_conditions({});
    EXPECT_EQ(so.cached_entries(), 0u);
    // Guidance with baked-in voices and a null branch conditioned on silence is refused.
    opts.cfg_coef = 1.5f;
    EXPECT_EQ(failure([&] { (void)s->session(opts, 64); }),
              std::pair(ErrorKind::Unsupported,
                        std::string("this checkpoint has baked-in voices, which do not support CFG: disable it (cfg_coef of 1.0 or unset)")));
    // The refusal comes before anything is stored, so the cache is still as set_conditions left
    // it.
    EXPECT_EQ(so.cached_entries(), 0u);
}

TEST(SttsSynth, RegistryPrimingAndSessions) {
    Synth s = std::move(builder(folder().config, folder().path("model.safetensors"), false)).build();
    SynthOf& so = of(s);
    const size_t d = folder().config.flow_lm.d_model;
    // An empty registry.
    EXPECT_TRUE(s->voices().empty());
    EXPECT_FALSE(s->default_voice());
    EXPECT_FALSE(so.voice_for(std::nullopt));
    // With nobody registered the list of names is empty, so the message ends right after "has" and
    // its space.
    EXPECT_EQ(failure([&] { so.voice_for("bass"); }).second, "no voice 'bass' is registered; this model has ");
    // Without any voice: unprimed states of the whole budget, nothing cached.
    const Session bare = s->session({}, 40);
    EXPECT_EQ(bare.record().primed_len, 0u);
    // Unprimed does not mean without layers: the state has one entry for each transformer layer
    // and can be stepped at once.
    EXPECT_EQ(bare.record().state.transformer_state.layers.size(), folder().config.flow_lm.num_layers);
    EXPECT_EQ(so.cached_entries(), 0u);
    // Names sort byte-wise; "default" wins over the first name.
    auto embed = [&](const char* name, uint64_t frames, uint32_t seed) {
        const std::vector<float> v = stts_random({frames, d}, seed).to_vector();
        // No silence embedding is passed, so voices made by this helper cannot be used for
        // guidance. The refusal further down depends on that.
        s->add_voice_from_embedding(name, v, frames, d, std::nullopt);
    };
    embed("alto", 100, 1);
    embed("Zed", 5, 2);
    // Upper case sorts first because the bytes are compared: 'Z' is 0x5A and 'a' is 0x61.
    EXPECT_EQ(s->voices(), (std::vector<std::string>{"Zed", "alto"}));
    EXPECT_EQ(s->default_voice(), "Zed");
    embed("default", 3, 3);
    EXPECT_EQ(s->default_voice(), "default");
    // The lookup is exact about case, so "Default" does not find "default".
    EXPECT_EQ(failure([&] { so.voice_for("Default"); }).first, ErrorKind::UnknownVoice);
    // The prompt budget: 100 frames need 101 positions.
    SpeechOptions alto;
    alto.voice = "alto";
    EXPECT_EQ(failure([&] { (void)s->session(alto, 100); }).second,
              "the voice prompt alone is 100 frames, which does not fit a KV budget of 100; build the session with a larger "
              "max_seq_len, or use a shorter voice prompt");
    EXPECT_EQ(so.cached_entries(), 0u);
    // One position more than the refused budget: 100 for the prompt and one to generate into.
    const Session a = s->session(alto, 101);
    EXPECT_EQ(a.record().primed_len, 100u);
    EXPECT_EQ(a.seq_budget(), 101u);
    EXPECT_EQ(so.cached_entries(), 1u);
    // A hit: the same primed prefix, grown into buffers of its own budget.
    const Session b = s->session(alto, 300);
    EXPECT_EQ(so.cached_entries(), 1u);
    const auto& ka = std::get<StreamingMHAState>(a.record().state.transformer_state.layers[0]);
    const auto& kb = std::get<StreamingMHAState>(b.record().state.transformer_state.layers[0]);
    EXPECT_EQ(kb.budget(), 300u);
    // Equal contents in separate storage. If the second session shared the first one's buffers,
    // steps taken in one would overwrite the keys of the other.
    EXPECT_FALSE(kb.keys.shares_storage(ka.keys));
    EXPECT_EQ(kb.keys.narrow(1, 0, 100).to_vector(), ka.keys.narrow(1, 0, 100).to_vector());
    EXPECT_EQ(b.debug(), "Session { sample_rate: 24000, seq_budget: 300 }");
    EXPECT_EQ(b.debug(true), "Session {\n    sample_rate: 24000,\n    seq_budget: 300,\n}");
    // Re-registering forgets the primed states; a failed registration changes nothing.
    embed("alto", 4, 9);
    EXPECT_EQ(so.cached_entries(), 0u);
    (void)s->session(alto, 64);
    EXPECT_EQ(failure([&] { s->add_voice_file("alto", "/no/such/file.safetensors"); }).first, ErrorKind::Io);
    // The embedding itself has the right 6 values for 2 x 3, so the refusal is about the null
    // embedding, which has 5.
    EXPECT_EQ(failure([&] { s->add_voice_from_embedding("alto", std::vector<float>(6), 2, 3, std::vector<float>(5)); }),
              std::pair(ErrorKind::InvalidArgument, std::string("null embedding has 5 values, expected 2 x 3")));
    EXPECT_EQ(failure([&] { s->add_voice_from_latents("alto", std::vector<float>(10), 2, 4); }),
              std::pair(ErrorKind::InvalidArgument, std::string("latents have 10 values, expected 2 x 4")));
    // 2^63 x 4 is 2^65, which does not fit in 64 bits. The size has to be refused without trusting
    // a wrapped product.
    EXPECT_EQ(failure([&] { s->add_voice_from_embedding("alto", std::vector<float>(4), uint64_t(1) << 63, 4, std::nullopt); }).first,
              ErrorKind::InvalidArgument);
    // The entry primed just before the four failed registrations is still there, and the voice
    // still has the 4 frames of its last successful registration.
    EXPECT_EQ(so.cached_entries(), 1u);
    EXPECT_EQ(so.voice_for("alto")->second.latents.dim(1), 4u);
    // Guidance on a voice without silence latents, with the null branch conditioned on silence.
    SpeechOptions guided = alto;
    guided.cfg_coef = 1.5f;
    EXPECT_EQ(failure([&] { (void)s->session(guided, 64); }).first, ErrorKind::Unsupported);
    // With silence latents it primes; a second coefficient is a hit carrying its own coefficient.
    s->add_voice_from_embedding("pair", stts_random({4, d}, 4).to_vector(), 4, d, stts_random({4, d}, 5).to_vector());
    guided.voice = "pair";
    const Session g1 = s->session(guided, 64);
    // The null branch is primed with the silence embedding, so it has the same 4 positions filled.
    EXPECT_EQ(g1.record().guidance->null_state.filled(), 4u);
    EXPECT_NE(g1.record().guidance->null_state.transformer_state.layers.size(), 0u);
    const size_t cached = so.cached_entries();
    guided.cfg_coef = 3.0f;
    const Session g2 = s->session(guided, 64);
    // The coefficient is not part of the cache key. Both sessions use the same primed states, and
    // the number is attached to each session afterwards.
    EXPECT_EQ(so.cached_entries(), cached);
    EXPECT_EQ(g2.record().guidance->cfg_coef, 3.0f);
    // Latents through the speaker projection; a wrong channel count is refused.
    const size_t channels = folder().config.mimi.dimension;
    s->add_voice_from_latents("latent", stts_random({channels, 3}, 6).to_vector(), channels, 3);
    // Latents come in as channels x frames and are kept as batch x frames x d_model, so they were
    // turned and projected on the way.
    EXPECT_EQ(so.voice_for("latent")->second.latents.shape(), (Shape{1, 3, d}));
    // Six values do match 2 x 3, so the count passes. The refusal is for 2 channels where the
    // codec has another number, hence InvalidData and not InvalidArgument.
    EXPECT_EQ(failure([&] { s->add_voice_from_latents("x", std::vector<float>(6), 2, 3); }).first, ErrorKind::InvalidData);
    // session_default: max_tokens 50 at 12.5 frames/s, a short voice: 50 + 512 + ceil((50/3 + 2) * 12.5).
    EXPECT_EQ(s->session_default({}).seq_budget(), 50u + 512u + 234u);
    SpeechOptions many;
    many.max_tokens = 300;  // counts as 200
    // The cap applies to both terms that use the count: 200 / 3 + 2 is 68.67 seconds, or 858.3
    // frames, rounded up to 859.
    EXPECT_EQ(s->session_default(many).seq_budget(), 200u + 512u + 859u);
    // A budget beyond this computer's memory is an error, not a crash.
    EXPECT_EQ(failure([&] { (void)s->session({}, size_t(1) << 50); }).first, ErrorKind::InvalidArgument);
    // A catalog of three whose second names a missing file: the first stays registered, the third is not tried.
    morvel_test::temp_dir dir("stts_synth_catalog");
    // The third entry of the catalog names this same existing file, so "three" can be absent only
    // because the loop stopped at "two".
    fs::copy_file(folder().path("voices/alto.safetensors"), dir.path("one.safetensors"));
    std::ofstream(dir.path("voices.jsonl")) << "{\"name\":\"one\",\"filename\":\"one.safetensors\"}\n"
                                               "{\"name\":\"two\",\"filename\":\"two.safetensors\"}\n"
                                               "{\"name\":\"three\",\"filename\":\"one.safetensors\"}\n";
    EXPECT_EQ(failure([&] { s->add_voice_catalog(dir.path("voices.jsonl")); }).first, ErrorKind::Io);
    const auto names = s->voices();
    EXPECT_TRUE(std::count(names.begin(), names.end(), "one"));
    EXPECT_FALSE(std::count(names.begin(), names.end(), "three"));
}

TEST(SttsSynth, VoiceFromSound) {
    TTSConfig c = folder().config;
    // At 24000 Hz these limits are 2400 and 4800 samples. The clip of 6000 below is longer than
    // both.
    c.audio_prompt_min_duration = 0.1f;
    c.audio_prompt_max_duration = 0.2f;
    Synth s = std::move(builder(c, folder().path("model.safetensors"), false)).build();
    SynthOf& so = of(s);
    std::vector<float> sound(6000);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = 0.3f + 0.2f * std::sin(float(i) * 0.05f);
    // One sample below the minimum. Both durations print as 0.10s after rounding, so the sample
    // counts are what tells them apart.
    EXPECT_EQ(failure([&] { s->add_voice_from_pcm("rec", std::span(sound).first(2399)); }),
              std::pair(ErrorKind::InvalidArgument,
                        std::string("voice prompt is too short: got 2399 samples (0.10s at 24000Hz), need at least 2400 (0.10s)")));
    EXPECT_TRUE(s->voices().empty());
    s->add_voice_from_pcm("rec", sound);  // only the first 4800 samples are kept
    const auto rec = so.voice_for("rec");
    ASSERT_TRUE(rec);
    // 4800 / 1920 is 2.5, so the last, half-filled frame is padded out and counted.
    EXPECT_EQ(rec->second.latents.shape(), (Shape{1, 3, c.flow_lm.d_model}));  // 4800 samples: 3 frames of 1920
    ASSERT_TRUE(rec->second.null_latents);
    EXPECT_EQ(rec->second.null_latents->shape(), rec->second.latents.shape());
    // The same clip cut to 4800 and loudness-normalised by hand gives the same latents.
    std::vector<float> cut(sound.begin(), sound.begin() + 4800);
    // The cut comes before the normalisation. Measured over all 6000 samples, the loudness and
    // therefore the gain could differ, and the exact comparison below would not hold.
    normalize_loudness(cut, 24000);
    const MimiEnc enc = MimiEnc::load(folder().weights, c);
    EXPECT_EQ(enc.encode_audio(Tensor::from_vector(cut, {1, 1, 4800})).to_vector(), rec->second.latents.to_vector());
    // Guided priming now works: the null branch is primed with the silence latents.
    SpeechOptions guided;
    guided.voice = "rec";
    guided.cfg_coef = 2.0f;
    EXPECT_EQ(s->session(guided, 32).record().guidance->null_state.filled(), 3u);
    // Nothing is kept when no sample is kept.
    TTSConfig zero = c;
    // With a minimum of 0 the check for a short clip cannot fire, so this reaches the case where
    // the maximum of 0 leaves no samples to encode.
    zero.audio_prompt_min_duration = 0.0f;
    zero.audio_prompt_max_duration = 0.0f;
    Synth z = std::move(builder(zero, folder().path("model.safetensors"), false)).build();
    EXPECT_EQ(failure([&] { z->add_voice_from_pcm("none", sound); }).first, ErrorKind::InvalidArgument);
    // Null branch without audio: the encoder runs once.
    TTSConfig empty_null = c;
    empty_null.cfg_null_audio_empty = true;
    Synth e = std::move(builder(empty_null, folder().path("model.safetensors"), false)).build();
    e->add_voice_from_pcm("rec", sound);
    // With this setting the null branch needs no silence latents, so the voice is stored without
    // them.
    EXPECT_FALSE(of(e).voice_for("rec")->second.null_latents);
}

// Priming and registering from several threads at once: every session is whole, the cache stays bounded.
TEST(SttsConcurrentSynth, PrimingAndRegistering) {
    Synth s = std::move(builder(folder().config, folder().path("model.safetensors"), false)).build();
    const size_t d = folder().config.flow_lm.d_model;
    // Each voice has 4 frames, and so do the replacements registered below. The expected primed
    // length is thus 4 whichever version a session happens to pick up.
    for (int v = 0; v < 3; ++v) s->add_voice_from_embedding("v" + std::to_string(v), stts_random({4, d}, v).to_vector(), 4, d, std::nullopt);
    std::vector<std::thread> threads;
    std::atomic<int> sessions{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                SpeechOptions o;
                // Neighbouring threads start on different voices, while threads 0 and 3 ask for
                // the same ones in the same order, so hits, misses and double priming of one voice
                // can all occur.
                o.voice = "v" + std::to_string((t + i) % 3);
                const Session session = s->session(o, 16);
                // The threads only count, and the check follows after the join. An exception
                // escaping one of them would end the whole process.
                if (session.record().primed_len == 4) ++sessions;
            }
        });
    // Replaces voices while they are being primed. The seeds differ from the first ones, so the
    // latents really change, but their length does not.
    threads.emplace_back([&] {
        for (int i = 0; i < 6; ++i)
            s->add_voice_from_embedding("v" + std::to_string(i % 3), stts_random({4, d}, 10 + i).to_vector(), 4, d, std::nullopt);
    });
    for (std::thread& t : threads) t.join();
    // Four threads of six sessions each, and a session with another primed length would be missing
    // from the count.
    EXPECT_EQ(sessions.load(), 24);
    // Three names without guidance make at most three keys. Fewer may be left, because a
    // registration drops the entries of its voice.
    EXPECT_LE(of(s).cached_entries(), 3u);
}

}  // namespace
