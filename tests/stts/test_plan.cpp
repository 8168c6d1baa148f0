// The text prompt, sentence groups and the chunk planner.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "error.h"
#include "maker/sirel_maker.h"
#include "plan.h"
#include "tts_model/prompt.h"

namespace {

using stts::Chunk;
using stts::prepare_text_prompt;
using stts::split_into_best_sentences;
namespace plan = stts::plan;

// One token per white-space-separated word; decoding joins the words with single spaces.
class WordTok final : public stts::Tokenizer {
public:
    std::vector<uint32_t> encode(std::string_view text) const override {
        std::vector<uint32_t> out;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ' ') ++i;
            size_t j = i;
            while (j < text.size() && text[j] != ' ') ++j;
            if (j > i) out.push_back(id(std::string(text.substr(i, j - i))));
            i = j;
        }
        return out;
    }
    std::string decode(std::span<const uint32_t> ids) const override {
        std::string out;
        for (uint32_t id : ids) out += (out.empty() ? "" : " ") + words_.at(id);
        return out;
    }
    mutable size_t decodes = 0;

private:
    uint32_t id(const std::string& w) const {
        auto [it, added] = ids_.emplace(w, static_cast<uint32_t>(words_.size()));
        if (added) words_.push_back(w);
        return it->second;
    }
    mutable std::map<std::string, uint32_t> ids_;
    mutable std::vector<std::string> words_;
};

// n words "w" and a final "." word: n + 1 tokens.
std::string sentence(size_t n, const std::string& end = ".") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "w ";
    return s + end;
}

TEST(SttsPrompt, Prepare) {
    const std::tuple<std::string, std::string, size_t> cases[] = {
        {"  hello\r\nworld  ", "Hello world.", 3},
        {"one two three four five", "One two three four five.", 1},
        {"one two three four", "One two three four.", 3},
        {"really?", "Really?", 3},
        {"(done)", "(done)", 3},
        {"\xc3\x9f" "ig", "SSig.", 3},
        {"5", "5.", 3},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82", 3},
        {"\xe3\x81\x93\xe3\x82\x8c \xe6\x97\xa5", "\xe3\x81\x93\xe3\x82\x8c \xe6\x97\xa5 \xe3\x80\x82", 3},
        {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",
         "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87\xe0\xa5\xa4", 3},
        {"\xec\x95\x88\xeb\x85\x95", "\xec\x95\x88\xeb\x85\x95.", 3},
        {"", "", 3},
        {" \t\n ", "", 3},
        {"a\n\n\nb", "A b.", 3},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9.", 3},
    };
    for (const auto& [in, prompt, frames] : cases) {
        const auto [p, f] = prepare_text_prompt(in);
        EXPECT_EQ(p, prompt) << in;
        EXPECT_EQ(f, frames) << in;
    }
}

TEST(SttsPrompt, SentenceGroups) {
    const WordTok tok;
    using Groups = std::vector<std::string>;
    EXPECT_EQ(split_into_best_sentences(tok, "a b c . d e .", 5), (Groups{"A b c .", "d e ."}));
    EXPECT_EQ(split_into_best_sentences(tok, "a b c . d e .", 7), (Groups{"A b c . d e ."}));
    const std::string three = sentence(19) + " " + sentence(19) + " " + sentence(19);
    EXPECT_EQ(split_into_best_sentences(tok, three, 50).size(), 2u);
    EXPECT_EQ(split_into_best_sentences(tok, three, 60).size(), 1u);
    EXPECT_EQ(split_into_best_sentences(tok, three, std::nullopt).size(), 2u);  // 50 without a limit
    // "?" then "!" are one boundary, after the second.
    EXPECT_EQ(split_into_best_sentences(tok, "a ? ! b .", 2), (Groups{"A ? !", "b ."}));
    // A sentence over the limit forms a group by itself.
    EXPECT_EQ(split_into_best_sentences(tok, sentence(9) + " x .", 4), (Groups{"W w w w w w w w w .", "x ."}));
    EXPECT_TRUE(split_into_best_sentences(tok, "", 50).empty());
    EXPECT_TRUE(split_into_best_sentences(tok, "   ", 50).empty());

    // With the real tokenizer: Chinese full stops end sentences.
    const stts::Tok real = stts::Tok::from_bytes(sirel_tokenizer_json("unigram"));
    const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82";
    EXPECT_EQ(split_into_best_sentences(real, cjk + cjk, 5), (Groups{cjk, cjk}));
    EXPECT_EQ(split_into_best_sentences(real, cjk + cjk, 50), (Groups{cjk + " " + cjk}));
    EXPECT_EQ(split_into_best_sentences(real, "Hello world. It is good! Yes", 4),
              (Groups{"Hello world.", "It is good!", "Yes."}));
}

TEST(SttsPlan, FrameCounts) {
    EXPECT_EQ(plan::frames_for(20, 12.5), 109u);
    EXPECT_EQ(plan::frames_for(0, 12.5), 25u);
    EXPECT_EQ(plan::frames_for(5, -1.0), 0u);
    EXPECT_EQ(plan::frames_for(5, std::nan("")), 0u);
    EXPECT_EQ(plan::frames_for(5, 1e300), UINT64_MAX);
    EXPECT_EQ(plan::max_tokens_for(0, 12.5), 0u);
    EXPECT_EQ(plan::max_tokens_for(100, 12.5), 14u);
    EXPECT_EQ(plan::max_tokens_for(10, 12.5), 0u);
    // Against the downward search, for many budgets and rates.
    for (double rate : {0.0, 1.0, 12.5, 25.0, 100.0, -3.0}) {
        for (size_t budget = 0; budget < 400; budget += 7) {
            size_t want = 0;
            for (size_t n = budget; n >= 1; --n)
                if (n + plan::frames_for(n, rate) <= budget) {
                    want = n;
                    break;
                }
            EXPECT_EQ(plan::max_tokens_for(budget, rate), want) << rate << " " << budget;
        }
    }
    EXPECT_GT(plan::max_tokens_for(SIZE_MAX, 12.5), 0u);

    const WordTok tok;
    const Chunk c = Chunk::make("hello there", tok, 12.5);
    EXPECT_EQ(c.text, "hello there");
    EXPECT_EQ(c.tokens.size(), 2u);  // "Hello there."
    EXPECT_EQ(c.frames_after_eos, 3u);
    EXPECT_EQ(c.max_frames, plan::frames_for(2, 12.5));
}

TEST(SttsPlan, Chunks) {
    const WordTok tok;
    const stts::preprocess::Normalize none;
    const std::string two = sentence(29) + " " + sentence(24);  // 30 and 25 tokens
    EXPECT_EQ(plan::chunks(tok, two, none, 50, 12.5).size(), 2u);
    EXPECT_EQ(plan::chunks(tok, two, none, 60, 12.5).size(), 1u);
    try {
        plan::chunks(tok, "  ", none, 50, 12.5);
        FAIL();
    } catch (const stts::Error& e) {
        EXPECT_EQ(e.kind(), stts::ErrorKind::InvalidArgument);
        EXPECT_EQ(e.text(), "nothing to synthesize: the text is empty");
    }
    // With a language the text is normalised first.
    const auto english = stts::preprocess::Normalize::from_str("en");
    EXPECT_EQ(plan::chunks(tok, "x = 5", english, 50, 12.5)[0].text, "X equals 5.");
    // Tokenizer failures arrive as the engine's error.
    const stts::NoTokenizer no;
    try {
        plan::chunks(no, "hello", none, 50, 12.5);
        FAIL();
    } catch (const stts::Error& e) {
        EXPECT_EQ(e.kind(), stts::ErrorKind::Tensor);
        EXPECT_EQ(e.text(), "a speech-to-speech checkpoint has no tokenizer");
    }
}

// Words "w" with the given words at the given places.
std::string words(size_t n, std::map<size_t, std::string> at) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + (at.count(i) ? at[i] : std::string("w"));
    return s;
}

std::vector<size_t> sizes(const std::vector<Chunk>& chunks) {
    std::vector<size_t> out;
    for (const Chunk& c : chunks) out.push_back(c.tokens.size());
    return out;
}

TEST(SttsPlan, FitCutsAtTheBestBoundary) {
    const WordTok tok;
    auto one = [&](const std::string& text) { return std::vector<Chunk>{Chunk::make(text, tok, 12.5)}; };
    // A sentence end leaving fewer than 50 tokens on one side loses to a comma leaving 50 on each.
    EXPECT_EQ(sizes(plan::fit(one(words(240, {{20, "end."}, {99, "clause,"}})), 200, tok, 12.5)),
              (std::vector<size_t>{100, 140}));
    // With no comma the most even cut.
    EXPECT_EQ(sizes(plan::fit(one(words(240, {{20, "end."}})), 200, tok, 12.5)), (std::vector<size_t>{120, 120}));
    // A sentence end with enough on each side wins over a more even comma.
    EXPECT_EQ(sizes(plan::fit(one(words(240, {{69, "end.\""}, {119, "clause,"}})), 200, tok, 12.5)),
              (std::vector<size_t>{70, 170}));
    // Chunks within the limit are kept as they are, in order.
    std::vector<Chunk> fine = {Chunk::make("a b", tok, 12.5), Chunk::make("c d e", tok, 12.5)};
    const std::vector<Chunk> kept = plan::fit_or_error(fine, 200, tok, 12.5);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, "a b");
    EXPECT_EQ(kept[1].text, "c d e");
    // Parts still over the limit are cut again; the order of the text is kept.
    const std::vector<Chunk> many = plan::fit(one(words(1000, {})), 200, tok, 12.5);
    size_t total = 0;
    for (const Chunk& c : many) {
        EXPECT_LE(c.tokens.size(), 200u);
        total += c.tokens.size();
    }
    EXPECT_EQ(total, 1000u);
}

TEST(SttsPlan, CutRules) {
    auto cut_of = [](std::vector<std::string> w, std::vector<size_t> counts, size_t limit) {
        std::vector<size_t> cum;
        size_t total = 0;
        for (size_t c : counts) cum.push_back(total += c);
        return plan::cut(w, cum, total, limit);
    };
    // A full stop followed by a closing quote (curly or straight) is a sentence end.
    EXPECT_EQ(cut_of({"a", "b.\xe2\x80\x9d", "c", "d"}, {10, 10, 10, 10}, 40), 1u);
    EXPECT_EQ(cut_of({"a", "b.)'", "c", "d"}, {10, 10, 10, 10}, 40), 1u);
    // Two candidates with the same imbalance: the earlier.
    EXPECT_EQ(cut_of({"a.", "b.", "c"}, {10, 10, 10}, 40), 0u);
    EXPECT_EQ(cut_of({"a", "b", "c"}, {10, 10, 10}, 200), 0u);
    // Each side needs a quarter of the limit: below it the balance decides.
    EXPECT_EQ(cut_of({"a.", "b", "c.", "d"}, {10, 10, 10, 10}, 200), 1u);
    EXPECT_EQ(cut_of({"a,", "b", "c,", "d"}, {10, 20, 10, 20}, 40), 2u);
    EXPECT_EQ(cut_of({"a", "b", "c"}, {5, 5, 5}, 40), 0u);
    // Clause marks of other scripts.
    EXPECT_EQ(cut_of({"a", "b\xe3\x80\x81", "c", "d"}, {10, 10, 10, 10}, 40), 1u);
    EXPECT_EQ(cut_of({"a", "b\xd8\x9f", "c", "d"}, {5, 15, 10, 10}, 40), 1u);
}

TEST(SttsPlan, LongWordsAreHalvedByCharacters) {
    const stts::Tok tok = stts::Tok::from_bytes(sirel_tokenizer_json("unigram"));
    const std::string word(400, 'x');
    const std::vector<Chunk> out = plan::fit({Chunk::make(word, tok, 12.5)}, 200, tok, 12.5);
    ASSERT_EQ(out.size(), 4u);
    std::string joined;
    for (const Chunk& c : out) {
        EXPECT_LE(c.tokens.size(), 200u);
        EXPECT_EQ(c.text.size(), 100u);
        EXPECT_EQ(tok.decode(c.tokens), "X" + std::string(99, 'x') + ".");
        joined += c.text;
    }
    EXPECT_EQ(joined, word);
    // One character over the limit cannot be cut: fit keeps it, fit_or_error names it.
    EXPECT_EQ(plan::fit({Chunk::make("x", tok, 12.5)}, 1, tok, 12.5).size(), 1u);
    try {
        plan::fit_or_error({Chunk::make("x", tok, 12.5)}, 1, tok, 12.5);
        FAIL();
    } catch (const stts::Error& e) {
        EXPECT_EQ(e.kind(), stts::ErrorKind::InvalidArgument);
        EXPECT_EQ(e.text(), "a text chunk is 3 tokens and cannot fit the 1-token limit; shorten or split it");
    }
}

}  // namespace
