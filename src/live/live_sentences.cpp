// Sentence building: heard pieces join the pending sentence, which closes at a sentence end, at a
// clause end after 8 s, after 12 s in any case, or when the speaker goes quiet (the loop's part).
#include "live/live_run.h"
#include "live/text_rules.h"

namespace {

bool is_end_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// Korean connective endings that close a long sentence.
bool ko_clause_end(const vek_ko_tail& tail) {
    const auto& s = tail.syllables;
    // `back()` on an empty list is undefined.
    if (s.empty()) return false;
    const uint32_t last = s.back();
    for (uint32_t c : {0xACE0u, 0xC11Cu, 0xBA70u, 0xBA74u, 0xB370u, 0xB2C8u, 0xB85Du})
        if (last == c) return true;
    // These endings count only as a pair, since their last syllable alone is not in the list
    // above. The size test keeps the index from wrapping below zero.
    if (s.size() >= 2) {
        const uint32_t before = s[s.size() - 2];
        if ((before == 0xC9C0 && last == 0xB9CC) || (before == 0xB2C8 && last == 0xAE4C)) return true;
    }
    return false;
}

}  // namespace

// Takes one heard piece, hands over each sentence that ends inside the pending text, then decides
// whether what remains closes too. A piece with no text still adds its time, so it can carry
// waiting text over the 8 s or 12 s limit.
void morvel_run::on_heard_piece(const piece& p, const std::string& text) {
    live.heard_count.fetch_add(1);
    if (!text.empty() && ev.on_heard) ev.on_heard(text);
    log("heard %.1f-%.1f s (sound came in gaps of up to %.2f s): %s", p.start, p.end, max_gap, text.c_str());
    max_gap = 0;
    pending_dur += p.end - p.start;
    heard_end = p.end;
    cut.forget_quiet_before(p.end);

    if (!text.empty()) {
        if (!pending_text.empty()) pending_text += ' ';
        pending_text += text;
    }

    auto accepts = [&](std::string_view s) { return english ? vek_en_sentence_end(s) : vek_ko_sentence_end(s); };

    // Sentence ends inside the pending text.
    size_t i = 0;
    while (i < pending_text.size()) {
        if (!is_end_mark(pending_text[i])) {
            ++i;
            continue;
        }
        // Further marks and closing quotes belong to the sentence, so `"Go!" he said` is tried
        // after the quote and not after the exclamation mark.
        size_t j = i + 1;
        while (j < pending_text.size() &&
               (is_end_mark(pending_text[j]) || pending_text[j] == '"' || pending_text[j] == '\''))
            ++j;
        // An end inside the text needs a blank and more words after it. The point in "3.5" fails
        // this, and a mark at the very end is left to the closing test below.
        const bool candidate = j < pending_text.size() && pending_text[j] == ' ' &&
                               pending_text.find_first_not_of(' ', j) != std::string::npos;
        if (!candidate) {
            ++i;
            continue;
        }
        // The language's own rule may refuse the mark; the search then goes on behind it, with the
        // text before it still part of the sentence.
        if (!accepts(std::string_view(pending_text).substr(0, j))) {
            i = j;
            continue;
        }
        // No times are known inside a piece, so the sound is shared out by bytes: a sentence of 10
        // bytes in 40 pending ones lasting 10 s gets 2.5 s, and 7.5 s stay with the rest.
        const double share = double(j) * pending_dur / double(pending_text.size());
        sentence_ready(pending_text.substr(0, j), share, p.end, "a sentence end inside a piece");
        pending_text = pending_text.substr(pending_text.find_first_not_of(' ', j));
        pending_dur -= share;
        i = 0;
    }

    if (pending_text.empty()) return;
    const double e = pending_dur;
    bool close;
    if (english) {
        // A sentence end closes at any length. At 9 s a joining end is needed as well, and from 12
        // s on nothing more is asked.
        close = vek_en_sentence_end(pending_text) || (e >= 8 && (vek_en_joining_end(pending_text) || e >= 12));
    } else {
        close =
            vek_ko_sentence_end(pending_text) || (e >= 8 && (ko_clause_end(vek_ko_tail_of(pending_text)) || e >= 12));
    }
    if (close) {
        sentence_ready(pending_text, pending_dur, p.end, "a piece ends it");
        pending_text.clear();
        pending_dur = 0;
    }
}

// Stores the sentence and queues it for translation. Its id is its index in `sentences`, and
// `x_marks` is indexed the same way, so entries must keep their places.
void morvel_run::sentence_ready(const std::string& text, double sound_s, double end_s, const char* reason) {
    sentence s;
    s.heard = text;
    s.with_terms = apply_terms(text);
    s.dur = sound_s;
    s.end = end_s;
    sentences.push_back(std::move(s));
    const uint64_t id = sentences.size() - 1;
    to_translate.push_back(id);
    if (x_marks.size() < sentences.size()) x_marks.resize(sentences.size());
    x_marks[id].ready_at = now();
    // The new sentence is already in the queue and is taken off the count, while one being
    // translated is added: two queued and one under way make 2 before it.
    log("ready %zu (%s): its sound ended at %.1f s, %d letters, %zu sentences before it still to translate", size_t(id),
        reason, end_s, count_letters(sentences[id].with_terms), (to_translate.size() - 1) + (translating ? 1 : 0));
}
