// The Gemma translation driver: each finished sentence becomes a chat prompt behind the pairs already
// translated in this run, the model memory keeps what it already holds of it, and the answer is picked
// greedily word piece by word piece within its guard. The interpreter feeds the pieces the driver
// prepares and calls it between the steps.
#include <algorithm>

#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"
#include "runtime/repeats.h"

namespace {

std::string instruction(bool into_english) {
    return into_english ? "Translate this message into English. Write only the English translation, nothing else.\n\n"
                        : "Translate this message into Korean.\n\n";
}

// Only this shared start can be reused, because each position's keys and values depend on the
// words before it.
size_t common_prefix(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

std::string vek_gemma_turn(const std::string& role, const std::string& message) {
    return "<|turn>" + role + "\n" + message + "<turn|>\n";
}

namespace {

// The kept pairs from `from` on; the first of them always carries the instruction when `first_asks`.
std::string render_pairs(const std::vector<std::pair<std::string, std::string>>& past, size_t from, bool ask_once,
                         bool into_english, bool first_asks) {
    std::string s;
    for (size_t k = from; k < past.size(); ++k) {
        // With `ask_once`, exactly one pair asks: the first rendered one when `first_asks`,
        // otherwise pair 0 alone, so a rendering from a later pair would carry no instruction.
        const bool ask = !ask_once || (first_asks ? k == from : k == 0);
        s += vek_gemma_turn("user", (ask ? instruction(into_english) : std::string()) + past[k].first);
        s += vek_gemma_turn("model", past[k].second);
    }
    return s;
}

}  // namespace

// Makes room, builds the prompt, drops old pairs until prompt and guard fit the context, then sets
// the model back to the last usable position. Returns false when the sentence does not fit even
// without any pairs.
bool vek_gemma_translator::begin(const std::string& sentence) {
    ahead.clear();
    read_again = 0;
    ahead_at = 0;
    ahead_again = 0;
    make_room();
    source = sentence;
    int letters = 0;
    for (unsigned char c : sentence)
        if (c != ' ' && (c & 0xC0) != 0x80) ++letters;
    // Counts characters, not bytes, by skipping spaces and UTF-8 continuation bytes. The guard is
    // 2.5 words a character within 32 to 300: 10 characters give 32, 40 give 100, 200 give 300.
    guard = std::max(32, std::min(300, int(2.5 * double(std::max(letters, 1)))));
    bool first_failure = true;
    for (;;) {
        const std::string asked = ask_once && !past.empty() ? std::string() : instruction(into_english);
        const std::string new_part = "<|turn>user\n" + asked + sentence + "<turn|>\n" + "<|turn>model\n";
        prompt = word_list->encode_prompt(render_pairs(past, 0, ask_once, into_english, false) + new_part, true);
        if (int64_t(prompt.size()) + guard <= int64_t(model->context)) {
            size_t j = common_prefix(prompt, in_memory);
            // Even a fully remembered prompt must have its last word fed again, since the scores
            // for the first answer word come from that step.
            if (j == prompt.size() && j > 0) j = j - 1;
            const int l = model->resume_at(int(j));
            read_again = int32_t(j) - l;
            const size_t m = word_list->encode_prompt(new_part, false).size();
            const size_t before = in_memory.size();
            // Words to be fed beyond the new part are earlier ones read again: with a 500-word
            // prompt, a restart at 420 and a new part of 50, that is 30. The comparison also keeps
            // the unsigned subtraction from wrapping.
            prompt_again = size_t(l) < before && m < prompt.size() - size_t(l) ? prompt.size() - size_t(l) - m : 0;
            // `in_memory` must list exactly the words behind `pos`, so both are cut to the same
            // length.
            in_memory.resize(std::min(in_memory.size(), size_t(l)));
            model->pos = l;
            prompt_at = size_t(l);
            break;
        }
        if (past.empty()) return false;
        // The first failure cuts straight to the newest `keep` pairs, later ones drop the oldest
        // singly: with `keep` 2, six pairs become 2, 1, then 0.
        if (first_failure && past.size() > size_t(keep)) past.erase(past.begin(), past.end() - keep);
        else past.erase(past.begin());
        first_failure = false;
    }
    answer.clear();
    next = -1;
    cut = false;
    state = 1;
    return true;
}

// Takes the highest score, the lowest id on a tie. `next` is set only when another step should
// follow; an end word is not added to the answer.
void vek_gemma_translator::pick() {
    const std::vector<float>& logits = model->logits;
    int32_t best = 0;
    float top = logits.empty() ? 0.0f : logits[0];
    for (int32_t i = 1; i < model->n_words && size_t(i) < logits.size(); ++i)
        if (logits[size_t(i)] > top) {
            best = i;
            top = logits[size_t(i)];
        }
    if ((word_list->end_of_turn >= 0 && best == word_list->end_of_turn) || (word_list->eos >= 0 && best == word_list->eos)) {
        state = 3;
        return;
    }
    // The word is added first so that the repeat test sees the whole text, and is taken back if it
    // completes a repetition. At the length limit below, the word stays.
    answer.push_back(best);
    if (vek_says_again(word_list->text(answer.data(), int(answer.size())))) {
        answer.pop_back();
        cut = true;
        state = 3;
        return;
    }
    if (int32_t(answer.size()) >= guard || model->pos + 1 >= model->context) {
        cut = true;
        state = 3;
        return;
    }
    next = best;
}

// Pairs may pile up to `grows` before being cut to `keep`: with 8 and 2, the ninth pair makes
// seven go. A negative `grows` trims on every call. `slide` must run before the erase, as it
// renders both the old and the shortened list.
void vek_gemma_translator::make_room() {
    const size_t n = past.size();
    if (grows >= 0 && size_t(grows) >= n) return;
    const size_t k = std::min(size_t(std::max(keep, 0)), n), drop = n - k;
    if (slides) slide(int(drop));
    past.erase(past.begin(), past.begin() + std::ptrdiff_t(drop));
}

// Cuts dropped pairs out of the model memory, provided the shortened prompt equals the old one
// with a single run removed after its first word. Any return before `forget` leaves the memory
// alone, and `begin` then reuses just the common prefix.
void vek_gemma_translator::slide(int drop) {
    if (drop < 1 || size_t(drop) > past.size()) return;
    const std::vector<int32_t> A = word_list->encode_prompt(render_pairs(past, 0, ask_once, into_english, true), true);
    const std::vector<int32_t> B =
        word_list->encode_prompt(render_pairs(past, size_t(drop), ask_once, into_english, true), true);
    if (!(B.size() > 1 && B.size() < A.size())) return;
    // With 100 words before and 40 after, `e` is 60: positions 1 to 60 go and 61 becomes 1. The
    // memory must match through position 61, so the whole cut and one surviving word are known to
    // be there.
    const size_t e = A.size() - B.size();
    if (!std::equal(B.begin() + 1, B.end(), A.begin() + std::ptrdiff_t(e + 1))) return;
    if (in_memory.size() < e + 2 || !std::equal(A.begin(), A.begin() + std::ptrdiff_t(e + 2), in_memory.begin())) return;
    model->forget(1, int(e), int(in_memory.size()));
    in_memory.erase(in_memory.begin() + 1, in_memory.begin() + 1 + std::ptrdiff_t(e));
    ++slides_done;
}

// Prepares the start of a sentence for feeding while no translation is under way. The user turn
// stays open; if the finished sentence splits its last words differently, the prefix comparison in
// `begin` discards them.
void vek_gemma_translator::ahead_start(const std::string& text) {
    ahead.clear();
    read_again = 0;
    ahead_at = 0;
    ahead_again = 0;
    if (state != 0 || !model || !word_list) return;
    make_room();
    const std::string asked = ask_once && !past.empty() ? std::string() : instruction(into_english);
    const std::vector<int32_t> a = word_list->encode_prompt(
        render_pairs(past, 0, ask_once, into_english, false) + "<|turn>user\n" + asked + text, true);
    if (int64_t(a.size()) + 399 >= int64_t(model->context)) return;
    const size_t i = common_prefix(a, in_memory);
    if (i == a.size()) return;
    const int l = model->resume_at(int(i));
    ahead_again = i - size_t(l);
    read_again = int32_t(i) - l;
    // The memory is cut back as in `begin`, and feeding starts at `ahead_at`, the first word it no
    // longer holds.
    in_memory.resize(std::min(in_memory.size(), size_t(l)));
    model->pos = l;
    ahead = a;
    ahead_at = size_t(l);
}
