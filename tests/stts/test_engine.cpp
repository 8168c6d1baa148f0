// The engine behind the flat interface: the order in which opening fails (in temporary folders), the
// weights it chooses, the samples per frame, and speaking into a sink.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "checkpoint/locate.h"
#include "engine.h"
#include "error.h"
#include "loader/catalog.h"
#include "maker/sirel_maker.h"
#include "stts.h"
#include "support/temp_dir.h"
#include "voice_catalog/voice_catalog.h"

namespace {

using namespace stts;
namespace fs = std::filesystem;

std::string open_error(const std::string& folder, uint32_t unit, const std::string& language) {
    try {
        (void)Engine::open(folder, unit, language);
    } catch (const Error& e) {
        return e.text();
    }
    return "(opened)";
}

struct Folder {
    morvel_test::temp_dir dir{"stts_engine"};
    std::string m = dir.path("m");
    Folder() {
        std::string err;
        if (!sirel_write_model_folder(m, true, 5, err)) throw std::runtime_error(err);
    }
};

TEST(SttsEngine, OpeningFailsInOrder) {
    Folder f;
    const std::string empty = f.dir.path("empty");
    fs::create_directories(empty);
    // The unit before anything is read; the language before the configuration.
    EXPECT_EQ(open_error(empty, 2, "en"), "compute unit 2 is Apple only; use STTS_UNIT_CPU");
    EXPECT_NE(open_error(empty, 0, "xx").find("xx"), std::string::npos);
    // The missing configuration is named as the user writes its path (a Windows path's \ not doubled).
    EXPECT_NE(open_error(empty, 0, " OFF ").find("\"" + (fs::path(empty) / "config.json").string() + "\""), std::string::npos);
    // The configuration, then the weights, then the tokenizer (named by its path).
    fs::copy_file(f.m + "/config.json", empty + "/config.json");
    EXPECT_EQ(open_error(empty, 0, "en"), "no weights in " + empty + "; expected one of model.q8.gguf, model.safetensors");
    fs::copy_file(f.m + "/model.safetensors", empty + "/model.safetensors");
    EXPECT_NE(open_error(empty, 0, "en").find(stts::quoted((fs::path(empty) / "tokenizer.json").string())), std::string::npos);
    fs::copy_file(f.m + "/tokenizer.json", empty + "/tokenizer.json");
    const Engine only_f32 = Engine::open(empty, 0, "en");
    EXPECT_EQ(only_f32.synth->api().quant(), Quant::F32);
    EXPECT_TRUE(only_f32.voices.empty());  // no voice files
    EXPECT_FALSE(only_f32.voice);
    EXPECT_EQ(only_f32.samples_per_frame, 1920u);

    // Both weight files: the 8-bit ones; the folder's voices, the default one current.
    const Engine both = Engine::open(f.m, 0, "en");
    EXPECT_EQ(both.synth->api().quant(), Quant::Q8_0);
    EXPECT_EQ(both.voices, (std::vector<std::string>{"alto", "bass", "default"}));
    EXPECT_EQ(both.voice, "default");
    EXPECT_EQ(both.languages, (std::vector<std::string>{"en"}));
    EXPECT_FALSE(both.temperature);
    EXPECT_FALSE(both.seed);
}

// Files whose links lead out of the voice folder are not taken: weights so linked are as good as
// missing, a voice so linked is not listed, and a configuration or tokenizer so linked is refused.
TEST(SttsEngine, FilesWhoseLinksLeadOutOfTheFolderAreNotTaken) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links";
#endif
    Folder f;
    const std::string linked = f.dir.path("linked");
    fs::create_directories(linked + "/voices");
    for (const char* name : {"config.json", "tokenizer.json", "model.safetensors", "model.q8.gguf"})
        fs::copy_file(f.m + "/" + name, linked + "/" + name);
    fs::copy_file(f.m + "/voices/alto.safetensors", linked + "/voices/alto.safetensors");
    fs::create_symlink(f.m + "/embeddings", linked + "/embeddings");  // bass, outside
    // The 8-bit weights lead outside: the float weights beside them are taken.
    fs::remove(linked + "/model.q8.gguf");
    fs::create_symlink(f.m + "/model.q8.gguf", linked + "/model.q8.gguf");
    const Engine e = Engine::open(linked, 0, "en");
    EXPECT_EQ(e.synth->api().quant(), Quant::F32);
    EXPECT_EQ(e.voices, (std::vector<std::string>{"alto"}));
    // No weights inside at all.
    fs::remove(linked + "/model.safetensors");
    fs::create_symlink(f.m + "/model.safetensors", linked + "/model.safetensors");
    EXPECT_EQ(open_error(linked, 0, "en"),
              "no weights in " + linked + "; expected one of model.q8.gguf, model.safetensors");
    fs::remove(linked + "/model.safetensors");
    fs::copy_file(f.m + "/model.safetensors", linked + "/model.safetensors");
    for (const char* name : {"tokenizer.json", "config.json"}) {
        SCOPED_TRACE(name);
        fs::remove(linked + "/" + name);
        fs::create_symlink(f.m + "/" + name, linked + "/" + name);
        EXPECT_NE(open_error(linked, 0, "en").find(std::string(name) + " leads out of the voice folder " + linked),
                  std::string::npos)
            << open_error(linked, 0, "en");
    }
}

TEST(SttsEngine, SamplesPerFrame) {
    const std::tuple<uint32_t, double, uint64_t> cases[] = {
        {24000, 12.5, 1920}, {24000, 7.0, 3429}, {3, 2.0, 2},  // 1.5 rounds away from zero
        {24000, 50000.0, 0},  {24000, std::nan(""), 0}, {24000, -12.5, 0}, {24000, 1e-300, std::numeric_limits<uint64_t>::max()}};
    for (const auto& [rate, fps, want] : cases) EXPECT_EQ(frame_samples(rate, fps), want) << rate << " / " << fps;
}

TEST(SttsEngine, SpeaksIntoTheSink) {
    Folder f;
    Engine e = Engine::open(f.m, 0, "en");
    e.seed = 9;
    std::vector<float> heard;
    size_t calls = 0;
    const SttsStats stats = e.speak("Good morning, 2 friends.", [&](std::span<const float> chunk) {
        EXPECT_FALSE(chunk.empty());  // empty chunks never reach the sink
        heard.insert(heard.end(), chunk.begin(), chunk.end());
        ++calls;
        return true;
    });
    EXPECT_EQ(stats.samples, heard.size());
    EXPECT_EQ(stats.frames, (heard.size() + 1919) / 1920);
    EXPECT_LE(stats.first_audio_ms, stats.total_ms);
    // A sink that stops at once: one chunk.
    const SttsStats one = e.speak("Good morning. How are you today?", [&](std::span<const float>) { return false; });
    EXPECT_GT(one.samples, 0u);
    EXPECT_LE(one.samples, heard.size() + 1920 * 16);
    // A voice that is not registered fails with the synthesiser's text.
    e.set_voice("ghost");
    try {
        (void)e.speak("Hi.", [](std::span<const float>) { return true; });
        ADD_FAILURE() << "spoke";
    } catch (const Error& err) {
        EXPECT_EQ(err.text(), "no voice 'ghost' is registered; this model has alto, bass, default");
    }
    // No frames can be counted without samples per frame: a fault after the sound was delivered.
    e.set_voice("alto");
    e.samples_per_frame = 0;
    size_t delivered = 0;
    EXPECT_THROW((void)e.speak("Hi.", [&](std::span<const float> c) { return delivered += c.size(), true; }),
                 std::logic_error);
    EXPECT_GT(delivered, 0u);
}

// A voice file the model could never be primed with is refused when the engine opens, the reason naming
// the file, instead of failing (or speaking noise) at every utterance: wrong width, more than one voice,
// no frames, a value that is not a number, and a file without "emb" whose first tensor does not fit. A
// file without "emb" whose first tensor fits is a voice as before.
TEST(SttsEngine, DamagedVoiceFilesAreRefusedAtOpen) {
    Folder f;
    const uint64_t d = 32;  // the tiny model's width
    auto filled = [](uint64_t n, float v) { return std::vector<float>(n, v); };
    std::vector<float> with_nan = filled(5 * d, 0.5f);
    with_nan[7] = std::nanf("");
    std::vector<float> with_inf = filled(5 * d, 0.5f);
    with_inf[0] = -std::numeric_limits<float>::infinity();
    struct Case {
        sirel_st_tensor tensor;
        std::string why;  // after "voice file PATH"; empty: the engine opens
    };
    const Case cases[] = {
        {{"emb", "F32", {1, 5, d + 1}, filled(5 * (d + 1), 0.5f), {}},
         " has shape [1, 5, 33], but a voice of this model is [1, frames, 32]"},
        {{"emb", "F32", {5, d - 1}, filled(5 * (d - 1), 0.5f), {}},
         " has shape [1, 5, 31], but a voice of this model is [1, frames, 32]"},
        {{"emb", "F32", {2, 5, d}, filled(10 * d, 0.5f), {}},
         " has shape [2, 5, 32], but a voice of this model is [1, frames, 32]"},
        {{"emb", "F32", {1, 0, d}, {}, {}}, " holds no frames"},
        {{"emb", "F32", {1, 5, d}, with_nan, {}}, " holds a value that is not a finite number"},
        {{"emb", "F32", {5, d}, with_inf, {}}, " holds a value that is not a finite number"},
        {{"latent", "F32", {5, 7}, filled(35, 0.5f), {}},
         " has shape [1, 5, 7], but a voice of this model is [1, frames, 32]"},
        {{"latent", "F32", {5, d}, filled(5 * d, 0.5f), {}}, ""},
    };
    // As the default voice, and as one more voice beside good ones.
    for (const std::string file : {"default-voice.safetensors", "voices/broken.safetensors"})
        for (const Case& c : cases) {
            const std::string path = f.m + "/" + file;
            ASSERT_TRUE(sirel_write_safetensors(path, {c.tensor}));
            SttsHandle* h = stts_new(f.m.c_str(), STTS_UNIT_CPU, "en");
            if (c.why.empty()) {
                EXPECT_NE(h, nullptr) << file << ": " << (stts_last_error(nullptr) ? stts_last_error(nullptr) : "");
            } else {
                EXPECT_EQ(h, nullptr) << file << c.why;
                const char* why = stts_last_error(nullptr);
                EXPECT_EQ(std::string(why ? why : "(none)"), "voice file " + path + c.why);
            }
            stts_free(h);
            fs::remove(path);
        }
}

// The engine's paths are UTF-8 text. A voice folder inside folders with Korean names (a Windows user
// folder, say) is located, opened and listed, and the paths it hands back name the same files.
TEST(SttsEngine, FoldersWithKoreanNamesAreFoundAndOpened) {
    Folder f;
    const fs::path korean = f.dir.dir / fs::path(u8"목소리") / fs::path(u8"모델 하나");
    fs::create_directories(korean.parent_path());
    fs::rename(f.m, korean);  // the maker's folder, under its new name
    const std::u8string u8 = korean.u8string();
    const std::string folder(u8.begin(), u8.end());
    auto as_path = [](const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); };
    auto a_file_in = [&](const std::string& path, const std::string& base) {
        EXPECT_EQ(path.rfind(base, 0), 0u) << path;
        EXPECT_TRUE(fs::is_regular_file(as_path(path))) << path;
    };

    const Checkpoint c = Checkpoint::locate(folder, std::nullopt, Quant::F32);
    EXPECT_EQ(c.weights.substr(c.weights.size() - 17), "model.safetensors");
    ASSERT_TRUE(c.tokenizer);
    ASSERT_FALSE(c.voices.empty());
    // The located root is the folder with its links resolved: the same folder here, named the same way.
    const std::string root = c.weights.substr(0, c.weights.size() - 18);
    EXPECT_TRUE(fs::equivalent(as_path(root), korean)) << root;
    a_file_in(c.weights, root);
    a_file_in(*c.tokenizer, root);
    for (const auto& [name, path] : c.voices) a_file_in(path, root);
    EXPECT_EQ(checkpoint::required_file(folder + "/config.json"), folder + "/config.json");

    const Engine e = Engine::open(folder, 0, "en");
    EXPECT_FALSE(e.voices.empty());
    EXPECT_TRUE(e.voice);

    std::ofstream(korean / "voices.jsonl") << R"({"name": "Alto", "filename": "voices/alto.safetensors"})" << "\n";
    const VoiceCatalog catalog(folder);
    const std::optional<CatalogVoice> alto = catalog.find("alto");
    ASSERT_TRUE(alto);
    a_file_in(catalog.fetch(*alto), folder);
    const loader::VoiceList listed = loader::read_voice_catalog(folder + "/voices.jsonl");
    ASSERT_EQ(listed.size(), 1u);
    a_file_in(listed[0].second, folder);
}

}  // namespace
