// The converter of a published tokenizer.json into Gemma's word-list keys, on small hand-written files:
// the word kinds (byte, control, user-defined, normal), both forms of merges, escapes and the replacement
// character, the refusals; the written keys read back by the tokenizer, which then encodes with them; and
// a model written by the maker with such a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"
#include "gemma_words/words_json.h"
#include "maker/maker.h"
#include "runtime/gguf.h"
#include "runtime/model.h"
#include "support/temp_dir.h"

namespace {

const std::string small = R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 0, "content": "<pad>", "special": true, "normalized": false},
    {"id": 1, "content": "<eos>", "special": true},
    {"id": 2, "content": "<bos>", "special": true},
    {"id": 3, "content": "\n", "special": false},
    {"id": 4, "content": "\u2581\u2581", "special": false},
    {"id": 12, "content": "<b>", "special": false, "lstrip": false}
  ],
  "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
  "model": {
    "type": "BPE", "byte_fallback": true, "unk_token": "<unk>", "dropout": null,
    "vocab": {"<pad>": 0, "<eos>": 1, "<bos>": 2, "\n": 3, "▁▁": 4, "<0x41>": 5, "<0xEA>": 6, "\u2581": 7,
              "a": 8, "b": 9, "▁a": 10, "\ufffd": 11, "<b>": 12, "ab": 13, "\ud83d\ude00": 14},
    "merges": ["\u2581 a", ["a", "b"], ["▁", "▁"]]
  }
})";

TEST(GemmaWordsJson, KindsMergesAndEscapes) {
    gemma_json_words w;
    std::string why;
    ASSERT_TRUE(gemma_words_from_json(small, w, why)) << why;
    const std::vector<std::string> tokens = {"<pad>", "<eos>", "<bos>", "\n", "\xE2\x96\x81\xE2\x96\x81", "<0x41>",
                                             "<0xEA>", "\xE2\x96\x81", "a", "b", "\xE2\x96\x81" "a", "\xEF\xBF\xBD",
                                             "<b>", "ab", "\xF0\x9F\x98\x80"};
    EXPECT_EQ(w.tokens, tokens);
    EXPECT_EQ(w.kinds, (std::vector<int32_t>{3, 3, 3, 4, 4, 6, 6, 1, 1, 1, 1, 1, 4, 1, 1}));
    EXPECT_EQ(w.merges, (std::vector<std::string>{"\xE2\x96\x81 a", "a b", "\xE2\x96\x81 \xE2\x96\x81"}));
    EXPECT_EQ(w.bos, 2);
    EXPECT_EQ(w.eos, 1);

    // Written and read back by the tokenizer (in a folder with a Korean name).
    morvel_test::temp_dir d{"gemma_words_json"};
    std::filesystem::create_directory(d.dir / u8"낱말");
    const std::string path = (d.dir / u8"낱말" / "words.gguf").string();
    gguf_writer out;
    gemma_words_put(w, out);
    ASSERT_TRUE(out.write(path, why)) << why;
    vek_file f;
    ASSERT_TRUE(f.load(path, false, true));
    vek_gemma_words words;
    ASSERT_TRUE(words.load(f));
    EXPECT_EQ(words.bos, 2);
    EXPECT_EQ(words.eos, 1);
    EXPECT_EQ(words.encode_prompt(" ab<b>A\n\xEA", true), (std::vector<int32_t>{2, 10, 9, 12, 5, 3, 6}));
    const std::vector<int32_t> ids = words.encode("a  b\n<b>");
    EXPECT_EQ(words.text(ids.data(), int(ids.size())), "a  b\n<b>");
}

// The model-file maker writes a model with a converted word list of any length: the word table gets rows
// up to a multiple of 8, and the model's file carries the list as it was.
TEST(GemmaWordsJson, MakerWritesAModelWithTheList) {
    gemma_json_words w;
    std::string why;
    ASSERT_TRUE(gemma_words_from_json(small, w, why)) << why;
    morvel_test::temp_dir d{"gemma_words_maker"};
    gguf_writer out;
    gemma_words_put(w, out);
    ASSERT_TRUE(out.write(d.path("words.gguf"), why)) << why;
    maker_args a;
    a.out = d.path("gemma.gguf");
    a.opts["words"] = d.path("words.gguf");
    ASSERT_TRUE(maker_run("gemma", a, why)) << why;
    vek_gemma4 model;
    model.stepwise = false;
    ASSERT_TRUE(model.load(a.out, 1, 64, nullptr)) << model.error;
    EXPECT_EQ(model.n_words, 16);
    vek_gemma_words words;
    ASSERT_TRUE(words.load(*model.file));
    EXPECT_EQ(words.texts, w.tokens);
    EXPECT_EQ(words.kinds, w.kinds);
    EXPECT_EQ(words.bos, 2);
    EXPECT_EQ(words.eos, 1);
    EXPECT_EQ(words.encode_prompt("ab a", true), (std::vector<int32_t>{2, 13, 10}));
    a.opts["words"] = d.path("none.gguf");
    EXPECT_FALSE(maker_run("gemma", a, why));
}

TEST(GemmaWordsJson, Refusals) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"model": {"type": "Unigram", "vocab": {}}})", "the word model is Unigram, not BPE"},
        {R"({"added_tokens": []})", "no word model"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 2}, "merges": []}})", "id 1 has no word"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 0}, "merges": []}})",
         "id 0 is given to \"a\" and to \"b\""},
        {R"({"added_tokens": [{"id": 0, "content": "x"}], "model": {"type": "BPE", "vocab": {"a": 0}}})",
         "id 0 is given to \"a\" and to \"x\""},
        {R"({"model": {"type": "BPE", "vocab": {"a": -1}}})", "the word \"a\" has no id at byte 43"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [["a"]]}})", "',' expected at byte 60"},
        {R"({"model": {"type": "BPE", "vocab": {"\ud800": 0}}})", "a lone surrogate at byte 43"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}})", "the text ends too early at byte 44"},
        {R"({"model": {"type": "BPE"}} x)", "more after the end at byte 27"},
    };
    for (const auto& [json, want] : cases) {
        gemma_json_words w;
        std::string why;
        EXPECT_FALSE(gemma_words_from_json(json, w, why)) << json;
        EXPECT_EQ(why, want) << json;
    }
}

}  // namespace
