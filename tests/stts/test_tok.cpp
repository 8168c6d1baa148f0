// The tokenizer: tokenizer.json files of both supported kinds (written by the model-file maker), encode
// and decode, special and added tokens, byte fallback, the files refused, and both models against plain
// reference implementations written here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "support/stts_support.h"
#include "error.h"
#include "maker/sirel_maker.h"
#include "support/temp_dir.h"
#include "tok/tok.h"
#include "tok/tokenizer_file.h"

namespace {

using stts::NoTokenizer;
using stts::Tok;
using stts::tensor::TensorError;

// The UTF-8 bytes of U+2581, the block character that SentencePiece-style vocabularies use to mark
// the start of a word.
const std::string mark = "\xe2\x96\x81";

constexpr auto& error_of = morvel_test::stts_error_of;

TEST(SttsTok, BothKindsEncodeAndDecode) {
    for (const char* kind : {"unigram", "bpe"}) {
        SCOPED_TRACE(kind);
        const Tok tok = Tok::from_bytes(sirel_tokenizer_json(kind));
        // Two ids mean that each word is one piece. The space has no id of its own, yet decoding
        // has to bring it back between the words and leave none in front.
        const std::vector<uint32_t> hello = tok.encode("Hello world");
        ASSERT_EQ(hello.size(), 2u);
        EXPECT_EQ(tok.decode(hello), "Hello world");
        EXPECT_EQ(tok.decode(tok.encode("hello")), "hello");
        EXPECT_TRUE(tok.encode("").empty());
        EXPECT_EQ(tok.decode(std::vector<uint32_t>{}), "");

        // Round trips through words, unknown letters and characters with no piece (byte fallback).
        for (const char* text : {"It is a good morning.", "Hellx wor ld, 12 (x)!", "caf\xc3\xa9 \xf0\x9f\x98\x80 ok",
                                 "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82", "\xed\x95\x9c\xea\xb8\x80"}) {
            EXPECT_EQ(tok.decode(tok.encode(text)), text) << text;
        }
        // Specials are dropped when decoding; plain added tokens are kept.
        std::vector<uint32_t> with_specials = {1};
        // Ids 1 and 2 surround the text here; 1 is "<s>", as the lookup further down shows.
        for (uint32_t id : hello) with_specials.push_back(id);
        with_specials.push_back(2);
        EXPECT_EQ(tok.decode(with_specials), "Hello world");
        // The added token is cut out of the text before the model sees the rest, so "world" is
        // encoded as the start of a new word. That is why decoding gives a space after "<br>" that
        // the input did not have.
        const std::vector<uint32_t> br = tok.encode("Hello<br>world");
        ASSERT_EQ(br.size(), 3u);
        EXPECT_EQ(br[1], 3u);
        EXPECT_EQ(tok.decode(br), "Hello<br> world");
        EXPECT_EQ(tok.encode("<s>")[0], 1u);  // added tokens are found in the text

        // Ids outside the vocabulary are refused.
        EXPECT_NE(error_of([&] { tok.decode(std::vector<uint32_t>{999999}); }).find("999999"), std::string::npos);
        // Invalid UTF-8 is read as U+FFFD (which falls back to bytes).
        EXPECT_EQ(tok.decode(tok.encode("a\xff")), "a\xef\xbf\xbd");
    }
}

TEST(SttsTok, ByteFallbackAndUnknownPieces) {
    const std::string unigram = sirel_tokenizer_json("unigram");
    const Tok tok = Tok::from_bytes(unigram);
    const std::vector<uint32_t> ids = tok.encode("\xf0\x9f\x98\x80");
    // The word-start mark, then the emoji's four bytes as <0xF0> <0x9F> <0x98> <0x80> (ids 4 + byte).
    ASSERT_EQ(ids.size(), 5u);
    // The byte pieces start at id 4, after the four tokens with ids 0 to 3, so 0xF0 is id 244 and
    // 0x80 is id 132. ids[0] is the word-start mark.
    EXPECT_EQ(ids[1], 4u + 0xF0);
    EXPECT_EQ(ids[4], 4u + 0x80);
    // Without byte fallback an unknown character is the unknown token, and runs of them are one.
    std::string no_fallback = unigram;
    // 20 is the length of the text being replaced. If the maker ever wrote the setting
    // differently, find would return npos and replace would throw, so the test cannot go on with
    // the fallback still enabled.
    no_fallback.replace(no_fallback.find("\"byte_fallback\":true"), 20, "\"byte_fallback\":false");
    const Tok plain = Tok::from_bytes(no_fallback);
    const std::vector<uint32_t> unk = plain.encode("\xf0\x9f\x98\x80\xf0\x9f\x98\x81");
    // Two different emoji, yet only two ids: the word-start mark and a single unknown token for
    // the pair.
    ASSERT_EQ(unk.size(), 2u);
    EXPECT_EQ(unk[1], 0u);
    // The unknown token has no text when decoded, and the mark at the very start gives no space.
    EXPECT_EQ(plain.decode(unk), "");

    std::string bpe = sirel_tokenizer_json("bpe");
    bpe.replace(bpe.find("\"byte_fallback\":true"), 20, "\"byte_fallback\":false");
    const Tok plain_bpe = Tok::from_bytes(bpe);
    const std::vector<uint32_t> bpe_unk = plain_bpe.encode("x\xf0\x9f\x98\x80\xf0\x9f\x98\x81y");
    // The unknown run vanishes between the letters without leaving a space, since y does not start
    // a word.
    EXPECT_EQ(plain_bpe.decode(bpe_unk), "xy");
    EXPECT_EQ(std::count(bpe_unk.begin(), bpe_unk.end(), 0u), 1);  // fused
}

TEST(SttsTok, OpenAndFromBytesAgree) {
    morvel_test::temp_dir dir("stts_tok");
    for (const char* kind : {"unigram", "bpe"}) {
        const std::string path = dir.path(std::string(kind) + ".json");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Tok::open reads the file.
        std::ofstream(path) << sirel_tokenizer_json(kind);
        const Tok opened = Tok::open(path), read = Tok::from_bytes(sirel_tokenizer_json(kind));
        for (const char* text : {"Hello world", "what time is it? Good night!", "x1 y2 z3"})
            EXPECT_EQ(opened.encode(text), read.encode(text));
    }
    // A missing file: an I/O error of kind not found under the path's context.
    const std::string missing = dir.path("none.json");
    try {
        Tok::open(missing);
        FAIL();
    } catch (const TensorError& e) {
        EXPECT_NE(e.text().find(stts::quoted(missing)), std::string::npos) << e.text();
        // The conversion must keep the I/O kind, so that a caller can tell a missing file from a
        // malformed one without reading the text.
        const stts::Error converted = stts::Error::from(e);
        EXPECT_EQ(converted.kind(), stts::ErrorKind::Io);
        EXPECT_EQ(converted.io_error()->kind, stts::IoKind::NotFound);
    }
    // A file that is no tokenizer: the reason with the path.
    const std::string bad = dir.path("bad.json");
    // The text is 9 characters long and stops where the value should begin, hence column 9 in the
    // expected message.
    std::ofstream(bad) << "{\"model\":";
    const std::string text = error_of([&] { Tok::open(bad); });
    EXPECT_NE(text.find(stts::quoted(bad)), std::string::npos);
    EXPECT_NE(text.find("EOF while parsing a value at line 1 column 9"), std::string::npos) << text;
}

TEST(SttsTok, NoTokenizerAlwaysFails) {
    // It fails for well-formed arguments too, with one message for both directions.
    const NoTokenizer none;
    EXPECT_EQ(error_of([&] { none.encode("hi"); }), "a speech-to-speech checkpoint has no tokenizer");
    EXPECT_EQ(error_of([&] { none.decode(std::vector<uint32_t>{1}); }), "a speech-to-speech checkpoint has no tokenizer");
}

TEST(SttsTok, FilesRefusedWithTheirReason) {
    // Most entries are a small file with a single thing wrong, so the reason can only come from
    // that. In the unk_id case the vocab holds one piece and index 3 is past it; in the merges
    // case "c" is no piece. In the last case the object ends at column 46 and the stray x after
    // the space is at column 48.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", "unsupported model \"WordPiece\""},
        {R"({"model":{"type":"Unigram","vocab":[["a",0]]},"pre_tokenizer":{"type":"ByteLevel"}})",
         "unsupported pre_tokenizer \"ByteLevel\""},
        {R"({"model":{"type":"Unigram","vocab":[["a",0]]},"normalizer":{"type":"Replace","pattern":{"Regex":"x"},"content":"y"}})",
         "pattern kind is not supported"},
        {R"({"model":{"type":"Unigram","vocab":[["a",0]]},"decoder":{"type":"WordPiece"}})",
         "unsupported decoder \"WordPiece\""},
        {R"({"model":{"type":"Unigram","vocab":[["a",0]]},"truncation":{"max_length":5}})", "truncation is not supported"},
        {R"({"model":{"type":"Unigram","vocab":[]}})", "vocab must be a non-empty list"},
        {R"({"model":{"type":"Unigram","vocab":[["a",0]],"unk_id":3}})", "unk_id is outside the vocab"},
        {R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a c"]}})", "uses a piece outside the vocab"},
        {R"({"model":{"type":"BPE","vocab":{"a":0,"b":0}}})", "given twice"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"continuing_subword_prefix":"##"}})",
         "continuing_subword_prefix is not supported"},
        {R"({"model":{"type":"BPE","vocab":{"a":99999999},"merges":[]}})", "must be a token id below"},
        {R"([1,2])", "the file must hold an object"},
        {R"({})", "the file has no \"model\""},
        {R"({"model":{"type":"Unigram","vocab":[["a",0]]}} x)", "trailing characters at line 1 column 48"},
    };
    for (const auto& [file, reason] : cases) {
        const std::string text = error_of([&] { Tok::from_bytes(file); });
        EXPECT_NE(text.find(reason), std::string::npos) << file << "\n" << text;
        // Bytes have no path, so a fixed file name stands in front of the reason. rfind with
        // position 0 can match only at the start.
        EXPECT_EQ(text.rfind("tokenizer.json: ", 0), 0u) << text;
    }
    // With no unknown token, a character no piece covers cannot be encoded.
    const Tok strict = Tok::from_bytes(R"({"model":{"type":"Unigram","vocab":[["a",-1],["b",-1]]}})");
    EXPECT_EQ(strict.encode("ab").size(), 2u);
    EXPECT_NE(error_of([&] { strict.encode("abc"); }).find("cannot be encoded"), std::string::npos);
}

// ---- Reference models --------------------------------------------------------------------------------

// Unigram by trying every segmentation of a short word into pieces of the vocabulary.
TEST(SttsTok, UnigramFindsTheBestSegmentation) {
    // The scores are chosen so that neither the longest piece nor single letters always win. For
    // "abc": a+b+c is -7.5, ab+c is -7, a+bc is -6.2 and the whole piece is -8.5, so the answer is
    // a, bc. A greedy longest match would fail.
    const std::vector<std::pair<std::string, double>> vocab = {
        {"<unk>", 0}, {"a", -2}, {"b", -2.5}, {"c", -3}, {"ab", -4}, {"bc", -4.2}, {"abc", -8.5}, {"ca", -3.9}, {"aa", -3.5}};
    std::string file = R"({"model":{"type":"Unigram","unk_id":0,"vocab":[)";
    // The id of a piece is its place in this list. to_string writes six decimals, enough to hold
    // these scores without rounding.
    for (size_t i = 0; i < vocab.size(); ++i)
        file += (i ? ",[\"" : "[\"") + vocab[i].first + "\"," + std::to_string(vocab[i].second) + "]";
    file += "]}}";
    const Tok tok = Tok::from_bytes(file);
    // A named std::function, because the lambda calls itself for the rest of the word.
    std::function<std::pair<double, std::vector<uint32_t>>(const std::string&)> best =
        [&](const std::string& w) -> std::pair<double, std::vector<uint32_t>> {
        if (w.empty()) return {0.0, {}};
        // Lower than any real score, so the first piece that fits replaces it. Since a, b and c
        // are pieces themselves, every test word has at least one segmentation.
        std::pair<double, std::vector<uint32_t>> top{-1e300, {}};
        // Starts at 1 to keep the unknown token out of the reference.
        for (uint32_t id = 1; id < vocab.size(); ++id) {
            const std::string& p = vocab[id].first;
            // When the piece is longer than the word, compare sees a shorter substring and reports
            // a difference, so no separate length check is needed.
            if (w.compare(0, p.size(), p) != 0) continue;
            auto rest = best(w.substr(p.size()));
            rest.first += vocab[id].second;
            rest.second.insert(rest.second.begin(), id);
            if (rest.first > top.first) top = rest;
        }
        return top;
    };
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        std::string w;
        // At most 9 letters, because the reference tries every segmentation and its work grows
        // exponentially with the length.
        const int len = 1 + static_cast<int>(rng() % 9);
        for (int i = 0; i < len; ++i) w += "abc"[rng() % 3];
        const auto want = best(w);
        const std::vector<uint32_t> got = tok.encode(w);
        double score = 0;
        // Scores are compared rather than ids because of ties: "aaa" costs -5.5 both as a, aa and
        // as aa, a.
        for (uint32_t id : got) score += vocab[id].second;
        EXPECT_NEAR(score, want.first, 1e-9) << w;  // the best score (ties may pick another path)
        std::string back;
        // The joined pieces must give the word back; otherwise a good score could belong to some
        // other text.
        for (uint32_t id : got) back += vocab[id].first;
        EXPECT_EQ(back, w);
    }
}

// BPE against the plain loop: merge the lowest-ranked neighbouring pair (leftmost first) until none.
TEST(SttsTok, BpeMatchesThePlainMergeLoop) {
    const std::vector<std::string> pieces = {"a", "b", "c", "ab", "bc", "ca", "abc", "cab", "aa", "aab", "bcab"};
    // The place in this list is the rank, lowest first, and each pair joined is one of the pieces
    // above. For "aab", the pair a, b has rank 0 and beats a, a at rank 3; then a, ab at rank 6
    // gives "aab", id 9.
    const std::vector<std::pair<std::string, std::string>> merges = {
        {"a", "b"}, {"b", "c"}, {"c", "a"}, {"a", "a"}, {"ab", "c"}, {"c", "ab"}, {"a", "ab"}, {"bc", "ab"}};
    std::string file = R"({"model":{"type":"BPE","vocab":{)";
    for (size_t i = 0; i < pieces.size(); ++i) file += (i ? ",\"" : "\"") + pieces[i] + "\":" + std::to_string(i);
    file += R"(},"merges":[)";
    for (size_t i = 0; i < merges.size(); ++i) file += (i ? ",\"" : "\"") + merges[i].first + " " + merges[i].second + "\"";
    file += "]}}";
    const Tok tok = Tok::from_bytes(file);
    auto reference = [&](const std::string& w) {
        std::vector<std::string> sym;
        for (char c : w) sym.emplace_back(1, c);
        while (true) {
            // merges.size() stands for no pair found. The inner loop looks only at ranks below the
            // best so far, so a later pair of equal rank cannot replace an earlier one, and the
            // leftmost wins.
            size_t best_rank = merges.size(), at = 0;
            for (size_t i = 0; i + 1 < sym.size(); ++i)
                for (size_t r = 0; r < best_rank; ++r)
                    if (merges[r].first == sym[i] && merges[r].second == sym[i + 1]) {
                        best_rank = r;
                        at = i;
                        break;
                    }
            if (best_rank == merges.size()) break;
            sym[at] += sym[at + 1];
            sym.erase(sym.begin() + static_cast<long>(at) + 1);
        }
        std::vector<uint32_t> ids;
        for (const std::string& s : sym)
            ids.push_back(static_cast<uint32_t>(std::find(pieces.begin(), pieces.end(), s) - pieces.begin()));
        return ids;
    };
    std::mt19937 rng(5);
    for (int round = 0; round < 500; ++round) {
        std::string w;
        const int len = 1 + static_cast<int>(rng() % 14);
        for (int i = 0; i < len; ++i) w += "abc"[rng() % 3];
        EXPECT_EQ(tok.encode(w), reference(w)) << w;
    }
    // A long word merges in n log n.
    const std::string long_word(20000, 'a');
    EXPECT_EQ(tok.encode(long_word).size(), 10000u);
}

}  // namespace
