// Synthetic byte-level BPE word lists: merges learnt from a small English and Korean text plus seeded
// made-up words, filled up with seeded pair merges to the size a model file asks for.
#include "maker/words_maker.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <unordered_map>

#include "runtime/gguf.h"
#include "maker/maker.h"

namespace {

// Builds the token, type and merge lists of a byte-level BPE in memory and hands them to a GGUF
// writer. maker_make_words lays down the special tokens, then the 256 byte tokens, then learns
// merges from the piece counts that add_pieces and made_up_word feed, and last pads with random
// pairs. The made-up words and the padding draw from one generator seeded once, so adding,
// dropping or reordering a draw changes the list that follows. Token ids are positions in the
// token list, so tokens are appended and not moved.
const char* const english_text =
    "Good morning, everyone. Thank you for coming to today's meeting. "
    "Let's start with the report from the team. The project is on schedule and the budget is fine. "
    "We will share the results with our partners next week. Could you please repeat the question? "
    "I think that is a very good point. What do you think about the new plan? "
    "The weather is nice today, and the view from the room is beautiful. "
    "Please turn off your phones during the presentation. We don't have much time left. "
    "They've finished the first part of the work, and we'll begin the second part tomorrow. "
    "The company was founded in 1998 and now has more than 300 people in three countries. "
    "Our customers want better service, lower prices and faster delivery. "
    "If you have any questions, please ask them at the end of the talk. "
    "Thank you very much for listening. See you again soon. "
    "This is the most important meeting of the year for the whole company. "
    "I would like to introduce our new manager, who joined us from Seoul. "
    "The train to Busan leaves at nine o'clock in the morning. "
    "Children are learning English and Korean at school together.";

const char* const korean_text =
    "안녕하세요, 여러분. 오늘 회의에 와 주셔서 감사합니다. "
    "먼저 팀의 보고부터 시작하겠습니다. 프로젝트는 일정대로 진행되고 있고 예산도 괜찮습니다. "
    "다음 주에 협력사와 결과를 공유하겠습니다. 질문을 다시 한번 말씀해 주시겠어요? "
    "아주 좋은 지적이라고 생각합니다. 새로운 계획에 대해 어떻게 생각하세요? "
    "오늘은 날씨가 좋고 회의실에서 보는 경치가 아름답습니다. "
    "발표 중에는 휴대폰을 꺼 주시기 바랍니다. 시간이 많이 남지 않았습니다. "
    "회사는 1998년에 설립되었고 지금은 세 나라에 300명이 넘는 직원이 있습니다. "
    "고객들은 더 좋은 서비스와 더 낮은 가격, 더 빠른 배송을 원합니다. "
    "질문이 있으시면 발표가 끝난 뒤에 해 주세요. 들어 주셔서 정말 감사합니다. "
    "이번 회의는 회사 전체에 올해 가장 중요한 회의입니다. "
    "서울에서 오신 새 매니저를 소개하겠습니다. 부산행 기차는 아침 아홉 시에 출발합니다. "
    "아이들은 학교에서 영어와 한국어를 함께 배우고 있습니다.";

// Picks the length by range and puts six bits in each continuation byte, the rest in the lead
// byte: 0x100 gives C4 80 and 0xAC00 gives EA B0 80.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += (char)c;
    } else if (c < 0x800) {
        s += (char)(0xC0 | (c >> 6));
        s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += (char)(0xE0 | (c >> 12));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xF0 | (c >> 18));
        s += (char)(0x80 | ((c >> 12) & 0x3F));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
    return s;
}

// The GPT-2 byte alphabet: each byte's character as UTF-8.
std::array<std::string, 256> byte_chars() {
    std::array<std::string, 256> a;
    // Bytes without a visible character of their own take characters from 0x100 up, in byte order.
    // Space is the 33rd such byte and becomes 0x120, so no byte token holds a raw space and the
    // space between the two halves of a merge entry stays unambiguous.
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
        bool self = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        a[b] = utf8(self ? b : next++);
    }
    return a;
}

// Counting each byte from 0x80 up as a word byte keeps the multi-byte Korean characters whole, and
// the apostrophe keeps "don't" in one piece.
bool word_byte(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80 || b == '\''; }

// Rough pieces in the style of the word list's splitting: a word with its leading space, digits,
// other marks one by one.
void add_pieces(std::string_view text, std::map<std::string, int>& pieces) {
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t b = i;
        // b stays on the space while i moves to the word, so the space ends up in the piece.
        // Before a digit, a mark or the end of the text the space becomes a piece of its own: "in
        // 1998 and" gives "in", " ", "199", "8", " and".
        if (text[i] == ' ' && i + 1 < n && word_byte((uint8_t)text[i + 1])) ++i;
        size_t e = i;
        if (word_byte((uint8_t)text[i])) {
            while (e < n && word_byte((uint8_t)text[e])) ++e;
        } else if (text[i] >= '0' && text[i] <= '9') {
            while (e < n && e < i + 3 && text[e] >= '0' && text[e] <= '9') ++e;
        } else {
            // Taking one byte guarantees progress. Bytes from 0x80 up never get here, so this
            // cannot cut a UTF-8 character.
            e = i + 1;
        }
        pieces[std::string(text.substr(b, e - b))]++;
        i = e;
    }
}

// Made-up words: English-like syllables and random Hangul syllables, so that the merges also cover
// text outside the two fixed paragraphs.
std::string made_up_word(maker_rng& r) {
    static const char* const onsets[] = {"b", "c", "d", "f",  "g",  "h",  "l",  "m",  "n",  "p", "r",
                                         "s", "t", "w", "st", "th", "ch", "sh", "pr", "tr", ""};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "ee"};
    // The empty coda is listed twice to double its chance, so two syllables in ten end in their
    // vowel.
    static const char* const codas[] = {"", "", "n", "r", "s", "t", "ng", "ll", "nd", "st"};
    // The leading space gives these words the same form as the words add_pieces cuts from running
    // text.
    std::string w = " ";
    if (r.below(2) == 0) {
        int syl = 1 + (int)r.below(3);
        for (int i = 0; i < syl; ++i) {
            w += onsets[r.below((int64_t)std::size(onsets))];
            w += vowels[r.below((int64_t)std::size(vowels))];
            w += codas[r.below((int64_t)std::size(codas))];
        }
    } else {
        // Hangul syllables from frequent lead consonants and vowels, a final consonant now and then.
        static const int leads[] = {0, 2, 3, 5, 6, 7, 9, 11, 12, 14, 18};
        static const int vowels_k[] = {0, 4, 8, 13, 18, 20, 1, 5};
        int syl = 1 + (int)r.below(3);
        for (int i = 0; i < syl; ++i) {
            // The two declarators are evaluated in order, lead before vowel. Folding both draws
            // into one expression could swap them and change the list for a given seed.
            int l = leads[r.below((int64_t)std::size(leads))], v = vowels_k[r.below((int64_t)std::size(vowels_k))];
            int t = r.below(3) == 0 ? (int)r.below(28) : 0;
            // Unicode lays Hangul syllables out as 21 vowels per lead and 28 finals per vowel,
            // final 0 meaning none. Lead 11, vowel 0, final 4 gives (11 * 21 + 0) * 28 + 4 = 6472,
            // which is 0xC548.
            w += utf8(0xAC00 + (uint32_t)((l * 21 + v) * 28 + t));
        }
    }
    return w;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// Adding an entry shifts the id of each byte token and merged token.
const std::vector<std::pair<std::string, int32_t>>& maker_words_specials() {
    static const std::vector<std::pair<std::string, int32_t>> specials = {
        {"<|pad|>", 3},          {"<|startoftext|>", 3}, {"<|endoftext|>", 3},   {"<|im_start|>", 3}, {"<|im_end|>", 3},
        {"<|vision_start|>", 3}, {"<|vision_end|>", 3},  {"<|audio_start|>", 3}, {"<think>", 4},      {"</think>", 4},
    };
    return specials;
}

maker_words maker_make_words(uint64_t seed, int n_vocab) {
    const auto& specials = maker_words_specials();
    // With ten specials this is 298. Raising n_vocab to it before the cast also keeps a negative
    // request from turning into a huge size.
    const int min_size = (int)specials.size() + 256 + 32;
    const size_t target = (size_t)std::max(n_vocab, min_size);

    maker_words list;
    for (const auto& [text, type] : specials) {
        list.tokens.push_back(text);
        list.types.push_back(type);
    }
    const std::array<std::string, 256> chars = byte_chars();
    // With ten specials byte b has id 10 + b, so 'a' (97) is token 107. The corpus below relies on
    // the byte tokens being contiguous and in byte order.
    const int32_t byte0 = (int32_t)list.tokens.size();
    for (int b = 0; b < 256; ++b) {
        list.tokens.push_back(chars[(size_t)b]);
        list.types.push_back(1);
    }
    std::unordered_map<std::string, int32_t> have;  // normal token text -> id
    // Specials stay out of the map, so a merge that happened to spell one would get a normal token
    // of its own.
    for (int b = 0; b < 256; ++b) have.emplace(chars[(size_t)b], byte0 + b);

    // Training text: the two paragraphs, weighted up, and seeded made-up words.
    std::map<std::string, int> pieces;
    // Three passes give each paragraph piece a count of at least 3, above the 2 a pair needs to be
    // learnt, while a made-up word adds 1 per draw.
    for (int k = 0; k < 3; ++k) {
        add_pieces(english_text, pieces);
        add_pieces(korean_text, pieces);
    }
    maker_rng r(seed);
    for (int i = 0; i < 600; ++i) pieces[made_up_word(r)]++;

    // One distinct piece: its current split into token ids and how often it occurred.
    struct word {
        std::vector<int32_t> sym;
        int count;
    };
    std::vector<word> corpus;
    for (const auto& [text, count] : pieces) {
        word w{{}, count};
        // The loop variable must be unsigned: a signed char would turn bytes from 0x80 up into ids
        // below byte0.
        for (unsigned char ch : text) w.sym.push_back(byte0 + ch);
        corpus.push_back(std::move(w));
    }

    // Adds the merge a+b and, when its text is new, its token; returns the merged token's id.
    auto add_merge = [&](int32_t a, int32_t b) {
        std::string joined = list.tokens[(size_t)a] + list.tokens[(size_t)b];
        list.merges.push_back(list.tokens[(size_t)a] + " " + list.tokens[(size_t)b]);
        auto it = have.find(joined);
        // Different merges can spell the same text, as a + bc and ab + c do. The merge is still
        // recorded but the token list does not grow; learning ends all the same, because each
        // merge shortens the corpus.
        if (it != have.end()) return it->second;
        list.tokens.push_back(joined);
        list.types.push_back(1);
        int32_t id = (int32_t)list.tokens.size() - 1;
        have.emplace(std::move(joined), id);
        return id;
    };

    // Learn merges: the most frequent adjacent pair first (ties: the lower ids), until the list is full
    // or no pair occurs twice.
    std::unordered_map<uint64_t, long> counts;
    while (list.tokens.size() < target) {
        counts.clear();
        // The left id sits in the high half of the key and the right id in the low half, so
        // comparing keys compares the left ids first. A piece of one symbol adds nothing.
        for (const word& w : corpus)
            for (size_t i = 0; i + 1 < w.sym.size(); ++i)
                counts[((uint64_t)(uint32_t)w.sym[i] << 32) | (uint32_t)w.sym[i + 1]] += w.count;
        uint64_t best_key = 0;
        // Starting at 1 means a pair seen once cannot win; if no pair beats it, best stays at -1
        // and learning stops.
        long best_count = 1;
        // A hash map has no fixed order, so the tie-break on the key is what makes the choice
        // repeatable.
        for (const auto& [key, c] : counts)
            if (c > best_count || (c == best_count && c > 1 && key < best_key)) {
                best_key = key;
                best_count = c;
            }
        std::pair<int32_t, int32_t> best{-1, -1};
        if (best_count > 1) best = {(int32_t)(best_key >> 32), (int32_t)(uint32_t)best_key};
        if (best.first < 0) break;
        int32_t id = add_merge(best.first, best.second);
        for (word& w : corpus) {
            std::vector<int32_t> out;
            out.reserve(w.sym.size());
            for (size_t i = 0; i < w.sym.size(); ++i) {
                if (i + 1 < w.sym.size() && w.sym[i] == best.first && w.sym[i + 1] == best.second) {
                    out.push_back(id);
                    // Steps over the right half as well, so pairs do not overlap: for the pair x
                    // x, the run x x x becomes xx x.
                    ++i;
                } else {
                    out.push_back(w.sym[i]);
                }
            }
            w.sym = std::move(out);
        }
    }

    // Fill up with merges of seeded pairs of short normal tokens (so that made tokens stay short too).
    std::vector<int32_t> short_ids;
    // Starting at byte0 keeps specials out of made-up merges. The size counts UTF-8 bytes of the
    // byte alphabet, one or two for each original byte.
    for (int32_t i = byte0; i < (int32_t)list.tokens.size(); ++i)
        if (list.tokens[(size_t)i].size() <= 24) short_ids.push_back(i);
    while (list.tokens.size() < target) {
        int32_t a = short_ids[(size_t)r.below((int64_t)short_ids.size())];
        int32_t b = short_ids[(size_t)r.below((int64_t)short_ids.size())];
        std::string joined = list.tokens[(size_t)a] + list.tokens[(size_t)b];
        // Redrawing known texts means each add_merge here adds exactly one token, so the list
        // stops at the target and not beyond it.
        if (have.count(joined)) continue;
        int32_t id = add_merge(a, b);
        // Two parts of at most 24 bytes can make a token of up to 48; a token over 24 is kept in
        // the list but not built upon.
        if (list.tokens[(size_t)id].size() <= 24) short_ids.push_back(id);
    }
    return list;
}

// Tokens and types go out as parallel arrays, entry i of one describing entry i of the other. The
// order of merges is their rank, so it must not be sorted.
void maker_add_words(gguf_writer& w, const maker_words& list) {
    w.set_str("tokenizer.ggml.model", "gpt2");
    w.set_arr_str("tokenizer.ggml.tokens", list.tokens);
    w.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, list.types.data(), list.types.size());
    w.set_arr_str("tokenizer.ggml.merges", list.merges);
}

// The count can exceed n_vocab_min: a request for 100 gives 298 tokens, so callers should size by
// the returned value.
int maker_add_words(gguf_writer& w, uint64_t seed, int n_vocab_min) {
    maker_words list = maker_make_words(seed, n_vocab_min);
    maker_add_words(w, list);
    return (int)list.tokens.size();
}

namespace {

// A file that holds a word list alone: for the word list's tests and for trying the tokenizer.
bool write_words(const maker_args& a, std::string& err) {
    gguf_writer w;
    w.set_str("general.architecture", "words");
    int n = (int)a.opt_i("vocab", a.tiny() ? 1024 : 65536);
    maker_add_words(w, a.seed, n);
    return w.write(a.out, err);
}

}  // namespace

MAKER_REGISTER(words, "words", "a word list alone (the tokenizer keys of orsek.gguf); option vocab=N", write_words);
