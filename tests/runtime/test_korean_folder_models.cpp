// Every model file where a Korean user keeps it: the model-file maker writes each kind into a folder with
// Korean letters, and again into one so deep that its paths pass Windows' old 260-character limit, and
// each file then loads there the way the program loads it (Orsek and its ears, Gemma, the speech
// detector, Whisper; the voice folder is checked whole). On Windows, under Wine, this is the road from
// UTF-8 text to UTF-16 paths through the maker and through every loader.
#include <gtest/gtest.h>

#include <string>

#include "gemma/gemma4.h"
#include "maker/maker.h"
#include "orsek/ears.h"
#include "orsek/orsek.h"
#include "os/files.h"
#include "os/paths.h"
#include "runtime/team.h"
#include "support/temp_dir.h"
#include "vad/vad.h"
#include "whisper/whisper_own.h"

namespace {

const std::string korean = "\xeb\xaa\xa8\xeb\x8d\xb8 \xed\x8f\xb4\xeb\x8d\x94";  // 모델 폴더

size_t units(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Writes a tiny model of the kind at path through the maker; its reason when it fails, else "".
std::string make(const std::string& kind, const std::string& path) {
    maker_args a;
    a.out = path;
    a.seed = 3;
    std::string err, why;
    if (!maker_run(kind, a, err)) return "cannot make it: " + err;
    if (!maker_check(path, why)) return "it is not whole: " + why;
    return "";
}

void loads_every_model_in(const std::string& folder) {
    std::string why;
    ASSERT_TRUE(os_make_dirs(folder, why)) << why;
    auto at = [&](const std::string& name) { return os_join(folder, name); };
    for (auto [kind, name] : {std::pair<const char*, const char*>{"orsek", "orsek.gguf"},
                              {"ears", "orsek-mm.gguf"},
                              {"gemma", "gemma.gguf"},
                              {"vad", "silero_vad.safetensors"},
                              {"whisper", "whisper.bin"},
                              {"sirel", "sirel"},
                              {"sirel-tokenizer", "tokenizer.json"}})
        ASSERT_EQ(make(kind, at(name)), "") << kind;

    vek_team team;
    team.start(1);
    team.set_active(1);
    vek_orsek orsek;
    EXPECT_TRUE(orsek.load(at("orsek.gguf"), 1, 64, &team)) << orsek.error;
    vek_ears ears;
    EXPECT_TRUE(ears.load(at("orsek-mm.gguf"), 1, &team)) << ears.error;
    vek_gemma4 gemma;
    EXPECT_TRUE(gemma.load(at("gemma.gguf"), 1, 64, &team)) << gemma.error;
    vek_vad vad;
    EXPECT_TRUE(vad.load(at("silero_vad.safetensors"))) << vad.error;
    vek_whisper whisper;
    EXPECT_TRUE(whisper.load(at("whisper.bin"), &team)) << whisper.error;
    EXPECT_EQ(os_entry_of(os_join(at("sirel"), "config.json")).kind, os_entry::file);
    EXPECT_EQ(os_entry_of(os_join(os_join(at("sirel"), "voices"), "alto.safetensors")).kind, os_entry::file);
}

TEST(KoreanFolder, EveryModelIsMadeAndLoadsThere) {
    const morvel_test::temp_dir t("morvel-" + korean);
    loads_every_model_in(t.path(korean));
}

TEST(KoreanFolder, EveryModelLoadsPastTheOldPathLimit) {
    const morvel_test::temp_dir t("morvel-" + korean);
    std::string folder = t.text();
    while (units(folder) < 270) folder = os_join(folder, korean);
    loads_every_model_in(folder);
}

}  // namespace
