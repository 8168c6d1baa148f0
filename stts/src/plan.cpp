/*
 * Turns text into chunks small enough to synthesize and sizes the frame count of each. chunks
 * normalizes the text, groups its sentences and makes a Chunk of each group; fit and its variants
 * then cut those over a token limit, working on a stack so that the output keeps the order of the
 * text. Each piece goes through Chunk::make again, so its tokens and frame counts belong to its
 * own prompt. max_tokens_for answers the reverse question, how many tokens a combined budget
 * allows.
 */
#include "plan.h"

#include <cmath>
#include <limits>

#include "error.h"
#include "preprocess/chars.h"
#include "tts_model/prompt.h"
#include "utils.h"

namespace stts {

namespace {

using tensor::TensorError;

// Works on code points so that whitespace outside ASCII is tested as whole characters. Leading,
// trailing and repeated whitespace gives no empty words.
std::vector<std::string> split_words(std::string_view text) {
    const std::u32string s = utf8_decode(text);
    std::vector<std::string> words;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && preprocess::is_whitespace(s[i])) ++i;
        if (i == s.size()) break;
        size_t j = i;
        while (j < s.size() && !preprocess::is_whitespace(s[j])) ++j;
        words.push_back(utf8_encode(std::u32string_view(s).substr(i, j - i)));
        i = j;
    }
    return words;
}

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Besides ASCII these hold the full-width, ideographic and Arabic forms and the danda, so the cuts
// also work for scripts that do not use the Latin marks.
constexpr std::u32string_view sentence_ends = U".!?\u3002\uff01\uff1f\u0964\u061f";
constexpr std::u32string_view clause_marks = U",;:\u3001\uff0c\uff1b\uff1a\u060c\u061b";
constexpr std::u32string_view closing_marks = U"\"')]\u201d\u2019\u00bb\u300d\u300f\uff09";

// The word, its trailing closing marks removed, ends in one of the marks.
bool ends_in(const std::string& word, std::u32string_view marks) {
    // For a word such as done.") the bracket and the quote are dropped first, and the full stop
    // then counts as its end.
    std::u32string s = utf8_decode(word);
    while (!s.empty() && in(s.back(), closing_marks)) s.pop_back();
    return !s.empty() && in(s.back(), marks);
}

// The difference between the two sides, since the right one is total - left: with 10 in all and 4
// on the left it is 2. The arithmetic is signed because the left side may be the larger.
uint64_t imbalance(size_t total, size_t left) {
    const int64_t d = static_cast<int64_t>(total) - 2 * static_cast<int64_t>(left);
    return static_cast<uint64_t>(d < 0 ? -d : d);
}

}  // namespace

Chunk Chunk::make(std::string text, const Tokenizer& tokenizer, double frame_rate) {
    const std::pair<std::string, size_t> prepared = prepare_text_prompt(text);
    Chunk c;
    c.tokens = guarded([&] { return tokenizer.encode(prepared.first); });
    c.frames_after_eos = prepared.second;
    c.max_frames = plan::frames_for(c.tokens.size(), frame_rate);
    // Keeps the unprepared text, because a later cut splits it and prepares each half anew.
    c.text = std::move(text);
    return c;
}

namespace plan {

uint64_t frames_for(size_t tokens, double frame_rate) {
    // For 10 tokens at 12.5 frames per second this is 12.5 * 5.33, or 66.7, rounded up to 67.
    const double f = std::ceil(frame_rate * (static_cast<double>(tokens) / 3.0 + 2.0));
    // Written as a negation so that NaN, for which every comparison is false, also ends here.
    if (!(f > 0)) return 0;
    if (f >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(f);
}

std::vector<Chunk> chunks(const Tokenizer& tokenizer, std::string_view text, const preprocess::Normalize& normalize,
                          size_t chunk_tokens, double frame_rate) {
    std::string normalized(text);
    // Without a language the text goes on as it came.
    if (auto lang = normalize.lang()) normalized = preprocess::normalize_text(text, *lang, normalize.rules);
    const std::vector<std::string> groups =
        guarded([&] { return split_into_best_sentences(tokenizer, normalized, chunk_tokens); });
    std::vector<Chunk> out;
    for (const std::string& g : groups) out.push_back(Chunk::make(g, tokenizer, frame_rate));
    if (out.empty()) throw Error::invalid_argument("nothing to synthesize: the text is empty");
    return out;
}

size_t cut(std::span<const std::string> words, std::span<const size_t> cum, size_t total, size_t limit) {
    // The last word is no candidate, since cutting after it would leave the second part empty.
    const size_t candidates = words.size() - 1;
    // A quarter of the limit, rounded up: 50 gives 13. A cut at a mark must leave at least this
    // much on both sides, so that an early comma does not split off a tiny chunk.
    const size_t M = (limit + 3) / 4;
    auto pass = [&](std::u32string_view marks) -> std::optional<size_t> {
        std::optional<size_t> best;
        for (size_t i = 0; i < candidates; ++i) {
            if (!ends_in(words[i], marks) || cum[i] < M || total - cum[i] < M) continue;
            // The strict comparison keeps the earlier word on a tie.
            if (!best || imbalance(total, cum[i]) < imbalance(total, cum[*best])) best = i;
        }
        return best;
    };
    if (auto i = pass(sentence_ends)) return *i;
    if (auto i = pass(clause_marks)) return *i;
    // With no usable mark the evenest cut wins, and the minimum size no longer applies. For
    // cumulative counts 3, 6, 9, 12 the imbalances are 6, 0, 6, so the cut follows word 1. With
    // two words the only choice is 0.
    size_t best = 0;
    for (size_t i = 1; i < candidates; ++i)
        if (imbalance(total, cum[i]) < imbalance(total, cum[best])) best = i;
    return best;
}

// Each cut leaves two parts with fewer words, or fewer characters of a single word, so the loop
// ends.
std::vector<Chunk> fit_with_word_limit(std::vector<Chunk> input, size_t limit, size_t word_limit,
                                       const Tokenizer& tokenizer, double frame_rate) {
    // Lets a single word exceed limit up to word_limit before it is split inside. When both are
    // equal, as fit passes them, every word over the limit is split.
    const size_t E = std::max(limit, word_limit);
    // Reversed, so that the first chunk is at the back and is taken first.
    std::vector<Chunk> stack(std::make_move_iterator(input.rbegin()), std::make_move_iterator(input.rend()));
    std::vector<Chunk> out;
    auto join = [](std::span<const std::string> words) {
        std::string s;
        for (size_t i = 0; i < words.size(); ++i) s += (i ? " " : "") + words[i];
        return s;
    };
    while (!stack.empty()) {
        Chunk top = std::move(stack.back());
        stack.pop_back();
        if (top.tokens.size() <= limit) {
            out.push_back(std::move(top));
            continue;
        }
        const std::vector<std::string> words = split_words(top.text);
        if (words.size() < 2) {
            if (top.tokens.size() <= E) {
                out.push_back(std::move(top));
                continue;
            }
            const std::u32string chars = utf8_decode(preprocess::trim_text(top.text));
            // Halving counts code points, so a multi-byte UTF-8 character is never torn apart.
            const size_t half = chars.size() / 2;
            // A single character cannot be halved, so it is output although it is over the limit;
            // fit_or_error turns that case into an error.
            if (half == 0 || half == chars.size()) {
                out.push_back(std::move(top));
                continue;
            }
            Chunk first = Chunk::make(utf8_encode(std::u32string_view(chars).substr(0, half)), tokenizer, frame_rate);
            Chunk second = Chunk::make(utf8_encode(std::u32string_view(chars).substr(half)), tokenizer, frame_rate);
            // The second half goes below the first, so the first is finished completely, further
            // cuts included, before the second is looked at.
            stack.push_back(std::move(second));
            stack.push_back(std::move(first));
            continue;
        }
        std::vector<size_t> cum(words.size());
        size_t total = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            // Words are encoded one by one, so total can differ from the chunk's own token count.
            // It only guides the choice of cut; whether a part fits is decided on the tokens of
            // the new Chunk.
            total += guarded([&] { return tokenizer.encode(words[i]); }).size();
            cum[i] = total;
        }
        const size_t i = cut(words, cum, total, limit);
        const std::span<const std::string> all(words);
        // Joining with single spaces means that line breaks and runs of spaces in a chunk do not
        // survive a cut.
        Chunk first = Chunk::make(join(all.subspan(0, i + 1)), tokenizer, frame_rate);
        Chunk second = Chunk::make(join(all.subspan(i + 1)), tokenizer, frame_rate);
        stack.push_back(std::move(second));
        stack.push_back(std::move(first));
    }
    return out;
}

std::vector<Chunk> fit(std::vector<Chunk> chunks, size_t limit, const Tokenizer& tokenizer, double frame_rate) {
    return fit_with_word_limit(std::move(chunks), limit, limit, tokenizer, frame_rate);
}

std::vector<Chunk> fit_or_error(std::vector<Chunk> chunks, size_t limit, const Tokenizer& tokenizer,
                                double frame_rate) {
    std::vector<Chunk> out = fit(std::move(chunks), limit, tokenizer, frame_rate);
    for (const Chunk& c : out)
        if (c.tokens.size() > limit)
            throw Error::invalid_argument("a text chunk is " + std::to_string(c.tokens.size()) +
                                          " tokens and cannot fit the " + std::to_string(limit) +
                                          "-token limit; shorten or split it");
    return out;
}

// At 12.5 frames per second and a budget of 100, 14 tokens need 84 frames, 98 together, while 15
// need 88, which makes 103; the answer is 14.
size_t max_tokens_for(size_t budget, double frame_rate) {
    // n + frames_for(n) grows with n, so the largest n that fits is found by halving.
    auto fits = [&](size_t n) {
        const uint64_t f = frames_for(n, frame_rate);
        // Subtracting after the first test avoids the overflow that n + f could have when f is
        // saturated.
        return f <= budget && n <= budget - f;
    };
    if (budget == 0 || !fits(1)) return 0;
    size_t lo = 1, hi = budget;  // fits(lo) holds
    while (lo < hi) {
        // Rounds up, so that mid is above lo; otherwise lo = mid would repeat forever once hi is
        // lo + 1.
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

}  // namespace plan

}  // namespace stts
