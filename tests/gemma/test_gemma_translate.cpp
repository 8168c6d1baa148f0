// Gemma's word list (a table of texts and their ids on the maker's list) and the translation driver played
// as the interpreter plays it, on the maker's tiny model with hand-set word scores: the guard, ties, the end
// token, cutting, the kept pairs and their cutting back, memory reuse, a prompt too long, read-ahead.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"
#include "maker/maker.h"
#include "runtime/model.h"
#include "support/made_models.h"

namespace {

const std::string& file() {
    static const std::string p = made_model("gemma", "tiny", {}, 9);
    return p;
}

struct Loaded {
    vek_gemma4 model;
    vek_gemma_words words;
    explicit Loaded(int context = 512) {
        model.stepwise = false;
        if (!model.load(file(), 1, context, nullptr) || !words.load(*model.file)) throw std::runtime_error("load");
    }
};

TEST(GemmaWords, EncodeAndText) {
    Loaded l;
    const vek_gemma_words& w = l.words;
    auto id = [&](const std::string& t) { return w.find(t); };
    const std::string sp = "\xE2\x96\x81";
    EXPECT_EQ(w.bos, 2);
    EXPECT_EQ(w.eos, 1);
    EXPECT_EQ(w.end_of_turn, id("<turn|>"));
    const std::vector<std::pair<std::string, std::vector<int32_t>>> cases = {
        // One run: no space mark in front; the merges build a marked word.
        {"the morning", {id("t"), id("h"), id("e"), id(sp + "morning")}},
        {" good", {id(sp + "good")}},
        {"\n\n", {id("\n\n")}},
        {"\n\n\n", {id("\n"), id("\n"), id("\n")}},
        {"\xC3\xA9", {id("<0xC3>"), id("<0xA9>")}},  // a character the list lacks: its bytes
        {"<turn|>x", {id("<turn|>"), id("x")}},
        {"", {}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(w.encode_prompt(text, false), ids) << text;
    EXPECT_EQ(w.encode_prompt("x", true), (std::vector<int32_t>{2, id("x")}));
    // Control words only count in prompts.
    EXPECT_NE(w.encode("<turn|>"), (std::vector<int32_t>{id("<turn|>")}));
    // Protected ranges: no special word starts inside one.
    EXPECT_NE(w.encode_prompt("<turn|>", {{0, 7}}, false), (std::vector<int32_t>{id("<turn|>")}));

    const std::vector<int32_t> ids = {id("<0x41>"), id("<turn|>"), -1, 100000, id(sp + "good"), id("!")};
    EXPECT_EQ(w.text(ids.data(), int(ids.size())), "A good!");
    EXPECT_EQ(w.text(ids.data(), 0), "");
    // A byte word whose digits are not hexadecimal is read as its text, not as a byte.
    vek_gemma_words odd;
    odd.texts = {"<0xZZ>", "<0x4a>"};
    odd.kinds = {6, 6};
    const int32_t both[] = {0, 1};
    EXPECT_EQ(odd.text(both, 2), "<0xZZ>J");
}

// Line breaks, tab runs and runs of space marks are user-defined words (kind 4), as in the published word
// list: they give their text, while control words give nothing.
TEST(GemmaWords, UserDefinedWordsKeepTheirText) {
    Loaded l;
    const vek_gemma_words& w = l.words;
    const std::string sp = "\xE2\x96\x81";
    for (const std::string& t : std::vector<std::string>{"\n", "\n\n", "\t", "\t\t", sp + sp, sp + sp + sp}) {
        const int32_t id = w.find(t);
        ASSERT_GE(id, 0) << t;
        EXPECT_EQ(w.kinds[size_t(id)], 4) << t;
    }
    const std::vector<int32_t> ids = {w.find("a"), w.find("\n"), w.find(sp + sp), w.find("b"), w.find("\t\t"),
                                      w.find("<turn|>"), w.find("\n\n")};
    EXPECT_EQ(w.text(ids.data(), int(ids.size())), "a\n  b\t\t\n\n");
    // Decoding what was encoded gives the text back, whatever its spacing.
    for (const std::string t : {"a\n b\n  c", "Name:\tKim", "x\t\t\ty", "  good  morning \n\n", "\t \n"}) {
        const std::vector<int32_t> encoded = w.encode(t);
        EXPECT_EQ(w.text(encoded.data(), int(encoded.size())), t) << t;
    }
}

// A lead byte takes only the continuation bytes after it: a stray lead byte before a space keeps the space
// with the next word.
TEST(GemmaWords, StrayLeadBytesTakeNoFollowingLetters) {
    Loaded l;
    const vek_gemma_words& w = l.words;
    auto id = [&](const std::string& t) { return w.find(t); };
    const std::string sp = "\xE2\x96\x81";
    EXPECT_EQ(w.encode("caf\xE9 and"), (std::vector<int32_t>{id("c"), id("a"), id("f"), id("<0xE9>"), id(sp + "and")}));
    const std::vector<std::string> texts = {"caf\xE9 au lait", "\xC3 good", "\xF0\x9F good", "\xE2\x96 x",
                                            "a\xF4\x80", "\xE9\xE9\xE9", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80!"};
    for (const std::string& t : texts) {
        const std::vector<int32_t> ids = w.encode(t);
        EXPECT_EQ(w.text(ids.data(), int(ids.size())), t) << t;
    }
}

// A word list that could not run is refused with the reason: kinds that are none of GGUF's, start and
// end ids outside the list.
TEST(GemmaWords, LoadRefusals) {
    static morvel_test::temp_dir d{"gemma_words_bad"};
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"kind", "40:7"}}, "word 40 is of kind 7, which no word list has"},
        {{{"kind", "3:-1"}}, "word 3 is of kind -1, which no word list has"},
        {{{"bos", "512"}}, "the start word's id is not one of the 512 words"},
        {{{"bos", "4294967295"}}, "the start word's id is not one of the 512 words"},
        {{{"eos", "100000"}}, "the end word's id is not one of the 512 words"},
        {{{"kind", "40:5"}, {"eos", "511"}}, ""},  // unused words and the last id are fine
    };
    int i = 0;
    for (const auto& [opts, why] : cases) {
        const std::string path = write_model("gemma", d, "w" + std::to_string(i++) + ".gguf", opts, 9);
        vek_file f;
        ASSERT_TRUE(f.load(path, false, true)) << f.error;
        vek_gemma_words w;
        EXPECT_EQ(w.load(f), why.empty()) << why;
        EXPECT_EQ(w.error, why);
    }
}

// Plays the interpreter's calling order for one sentence with scores chosen by `score` (the id to put
// on top at each pick, given the answer so far).
struct Player {
    Loaded& l;
    vek_gemma_translator tr;
    explicit Player(Loaded& loaded, bool into_english = true) : l(loaded) {
        tr.model = &l.model;
        tr.word_list = &l.words;
        tr.into_english = into_english;
    }
    std::string say(const std::string& sentence, const std::function<int32_t(const std::vector<int32_t>&)>& score) {
        if (!tr.begin(sentence)) return "(refused)";
        while (tr.state == 1) {
            const size_t n = std::min(size_t(tr.chunk), tr.prompt.size() - tr.prompt_at);
            const bool last = tr.prompt_at + n == tr.prompt.size();
            l.model.step_batch(tr.prompt.data() + tr.prompt_at, int(n), last);
            tr.in_memory.insert(tr.in_memory.end(), tr.prompt.begin() + std::ptrdiff_t(tr.prompt_at),
                                tr.prompt.begin() + std::ptrdiff_t(tr.prompt_at + n));
            tr.prompt_at += n;
            if (last) {
                tr.state = 2;
                hand_set(score);
                tr.pick();
            }
        }
        while (tr.state == 2) {
            l.model.step(tr.next, true);
            tr.in_memory.push_back(tr.next);
            hand_set(score);
            tr.pick();
        }
        std::string text = l.words.text(tr.answer.data(), int(tr.answer.size()));
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.erase(text.begin());
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
        if (!tr.cut) tr.past.emplace_back(tr.source, text);
        tr.state = 0;
        return text;
    }
    void hand_set(const std::function<int32_t(const std::vector<int32_t>&)>& score) {
        std::fill(l.model.logits.begin(), l.model.logits.end(), 0.0f);
        l.model.logits[size_t(score(tr.answer))] = 1.0f;
    }
};

TEST(GemmaTranslate, GuardTiesEndTokenAndCutting) {
    Loaded l;
    Player p(l);
    const int32_t good = l.words.find("\xE2\x96\x81good"), morning = l.words.find("\xE2\x96\x81morning");
    const int32_t end = l.words.end_of_turn;
    // Two words, then the end of the turn: kept.
    auto two = [&](const std::vector<int32_t>& a) { return a.size() == 0 ? good : a.size() == 1 ? morning : end; };
    EXPECT_EQ(p.say("안녕하세요.", two), "good morning");
    EXPECT_FALSE(p.tr.cut);
    EXPECT_EQ(p.tr.guard, 32);  // 6 letters
    ASSERT_EQ(p.tr.past.size(), 1u);
    // The end token first: an empty translation, still kept.
    EXPECT_EQ(p.say("네.", [&](const std::vector<int32_t>&) { return end; }), "");
    EXPECT_EQ(p.tr.past.size(), 2u);
    // Ties: the lower id wins.
    std::fill(l.model.logits.begin(), l.model.logits.end(), 0.0f);
    l.model.logits[40] = l.model.logits[30] = 2.0f;
    p.tr.answer.clear();
    p.tr.state = 2;
    p.tr.pick();
    EXPECT_EQ(p.tr.answer.back(), 30);
    p.tr.state = 0;
    // The guard cuts a long answer, which is then not kept; words made of letters count, spaces do not.
    int i = 0;
    auto endless = [&](const std::vector<int32_t>&) { return int32_t(300 + (i++ % 97)); };
    p.say("abcdefghijklmn", endless);
    EXPECT_EQ(p.tr.guard, 35);
    EXPECT_TRUE(p.tr.cut);
    EXPECT_EQ(p.tr.answer.size(), 35u);
    EXPECT_EQ(p.tr.past.size(), 2u);
    for (const auto& [text, guard] : std::vector<std::pair<std::string, int>>{
             {"", 32}, {"abcdefghijklm", 32}, {std::string(120, 'x'), 300}, {"a b c", 32}})
        EXPECT_EQ((p.tr.begin(text), p.tr.guard), guard) << text;
    p.tr.state = 0;
}

// The other two cuts: a phrase said a fourth time ends the answer before that word (which is taken back),
// and the memory's end ends it after the picked word, which is reported but never fed. A cut answer is
// not kept.
TEST(GemmaTranslate, RepetitionAndEndOfMemoryCut) {
    Loaded l;
    Player p(l);
    const int32_t good = l.words.find("\xE2\x96\x81good"), morning = l.words.find("\xE2\x96\x81morning");
    const int32_t end = l.words.end_of_turn;
    // "good good good good" is said; the fifth "good" would follow a fourth: it is taken back.
    EXPECT_EQ(p.say("네.", [&](const std::vector<int32_t>&) { return good; }), "good good good good");
    EXPECT_TRUE(p.tr.cut);
    EXPECT_EQ(p.tr.answer, std::vector<int32_t>(4, good));
    EXPECT_TRUE(p.tr.past.empty());
    // A two-word phrase said four times: the answer ends before its eighth word.
    auto pair = [&](const std::vector<int32_t>& a) { return a.size() % 2 ? morning : good; };
    EXPECT_EQ(p.say("안녕.", pair), "good morning good morning good morning good morning");
    EXPECT_TRUE(p.tr.cut);
    EXPECT_EQ(p.tr.answer.size(), 8u);
    EXPECT_TRUE(p.tr.past.empty());
    // Three times is no repetition yet.
    auto thrice = [&](const std::vector<int32_t>& a) { return a.size() < 3 ? good : end; };
    EXPECT_EQ(p.say("네.", thrice), "good good good");
    EXPECT_FALSE(p.tr.cut);
    EXPECT_EQ(p.tr.past.size(), 1u);

    // One position left in the memory: the word picked there is the answer's last.
    ASSERT_TRUE(p.tr.begin("hi"));
    p.tr.state = 2;
    p.tr.guard = 100;
    l.model.pos = l.model.context - 2;
    p.hand_set([&](const std::vector<int32_t>&) { return good; });
    p.tr.pick();
    EXPECT_EQ(p.tr.state, 2);
    EXPECT_EQ(p.tr.next, good);
    l.model.pos += 1;  // good was fed
    p.hand_set([&](const std::vector<int32_t>&) { return morning; });
    p.tr.pick();
    EXPECT_EQ(p.tr.state, 3);
    EXPECT_TRUE(p.tr.cut);
    EXPECT_EQ(p.tr.answer, (std::vector<int32_t>{good, morning}));
    EXPECT_EQ(p.tr.next, good);  // morning is not to be fed
    p.tr.state = 0;
}

TEST(GemmaTranslate, KeptPairsMemoryAndLength) {
    Loaded l;
    Player p(l);
    const int32_t end = l.words.end_of_turn, good = l.words.find("\xE2\x96\x81good");
    auto short_answer = [&](const std::vector<int32_t>& a) { return a.empty() ? good : end; };
    p.say("one", short_answer);
    // The second prompt starts with the first one's turns: the memory keeps them.
    ASSERT_TRUE(p.tr.begin("two"));
    EXPECT_GT(p.tr.prompt_at, 20u);
    EXPECT_EQ(l.model.pos, int(p.tr.prompt_at));
    p.tr.state = 0;
    // More than `grows` pairs are cut back to the newest four.
    p.tr.grows = 3;
    p.tr.slides = false;
    p.tr.past = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}};
    p.tr.make_room();
    ASSERT_EQ(p.tr.past.size(), 4u);
    EXPECT_EQ(p.tr.past.front().first, "b");
    // A sentence that does not fit even alone is refused; one that fits only with fewer pairs drops them.
    Loaded small(256);
    Player q(small);
    EXPECT_EQ(q.say(std::string(200, 'x'), short_answer), "(refused)");
    q.tr.past.assign(10, {"abcdefghij", "klmnopqrst"});
    ASSERT_TRUE(q.tr.begin("hello"));
    EXPECT_LT(q.tr.past.size(), 4u);
    EXPECT_LE(int(q.tr.prompt.size()) + q.tr.guard, small.model.context);
}

TEST(GemmaTranslate, SlideForgetsDroppedTurnsInPlace) {
    Loaded l(1024);
    Player p(l);
    const int32_t end = l.words.end_of_turn, good = l.words.find("\xE2\x96\x81good");
    auto short_answer = [&](const std::vector<int32_t>& a) { return a.empty() ? good : end; };
    p.tr.grows = 5;
    for (const char* s : {"one", "two", "three", "four", "five", "six"}) p.say(s, short_answer);
    ASSERT_EQ(p.tr.past.size(), 6u);
    // The next sentence cuts the six pairs to four and forgets the two dropped turns in place, so the
    // kept turns need no second reading.
    ASSERT_TRUE(p.tr.begin("seven"));
    EXPECT_EQ(p.tr.slides_done, 1);
    EXPECT_EQ(p.tr.past.size(), 4u);
    EXPECT_GT(p.tr.prompt_at, p.tr.prompt.size() / 2);
    p.tr.state = 0;
    // With the instruction only in the first turn the renderings differ: nothing is forgotten in place.
    Loaded m(1024);
    Player q(m);
    q.tr.grows = 5;
    q.tr.ask_once = true;
    for (const char* s : {"one", "two", "three", "four", "five", "six"}) q.say(s, short_answer);
    ASSERT_TRUE(q.tr.begin("seven"));
    EXPECT_EQ(q.tr.slides_done, 0);
    q.tr.state = 0;
}

TEST(GemmaTranslate, ReadAhead) {
    Loaded l;
    Player p(l);
    p.tr.ahead_start("");
    ASSERT_FALSE(p.tr.ahead.empty());
    // Fed while idle, the ahead prompt is found again by the sentence's prompt.
    while (p.tr.ahead_at < p.tr.ahead.size()) {
        const size_t n = std::min<size_t>(16, p.tr.ahead.size() - p.tr.ahead_at);
        l.model.step_batch(p.tr.ahead.data() + p.tr.ahead_at, int(n), false);
        p.tr.in_memory.insert(p.tr.in_memory.end(), p.tr.ahead.begin() + std::ptrdiff_t(p.tr.ahead_at),
                              p.tr.ahead.begin() + std::ptrdiff_t(p.tr.ahead_at + n));
        p.tr.ahead_at += n;
    }
    const size_t fed = p.tr.in_memory.size();
    ASSERT_TRUE(p.tr.begin("good morning"));
    EXPECT_EQ(p.tr.prompt_at, fed);
    p.tr.state = 0;
    // Outside the idle state nothing is prepared; a prompt the memory already holds needs nothing.
    p.tr.state = 1;
    p.tr.ahead_start("x");
    EXPECT_TRUE(p.tr.ahead.empty());
    p.tr.state = 0;
}

}  // namespace
