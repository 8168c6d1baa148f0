// Translating: Orsek in a translation memory of its own that keeps the last sentences, written
// greedily one word piece per pass; or the Gemma translation driver, one step per pass.
#include <algorithm>
#include <cmath>

#include "live/live_run.h"
#include "live/text_rules.h"

namespace {

// On a tie the lowest id wins, so equal scores give the same choice each time. Empty scores give
// 0.
int32_t best_id(const std::vector<float>& scores) {
    int32_t best = 0;
    for (int32_t i = 1; i < int32_t(scores.size()); ++i)
        if (scores[size_t(i)] > scores[size_t(best)]) best = i;
    return best;
}

std::string drop_leading(std::string s, const char* set) {
    // When the whole string is made of characters from the set, the search gives npos and the
    // minimum turns it into the full length, leaving an empty string.
    s.erase(0, std::min(s.size(), s.find_first_not_of(set)));
    return s;
}

}  // namespace

// Text cut back to whole UTF-8 characters: a last lead byte that announces more bytes than follow
// goes, with the bytes that did come.
void morvel_run::prepare_translation() {
    // Orsek's memory is laid out as the head, the kept source sentences, the new source, then
    // `tr_tail` and the translations already given. The next translation continues from there. As
    // translations stand behind all the sources, a new source means going back to the end of the
    // last one and feeding the translations again.
    vek_orsek& o = live.orsek;
    if (translation_memory_built) {
        // Back to the point saved right after the previous source; the tail and the old
        // translations behind it are given up.
        o.pos = tr_base_pos;
        o.conv = tr_base_conv;
    } else {
        const double t0 = clk->now();
        // Moving needs the state saved after the head and a known place for each kept sentence;
        // without them the memory is computed afresh.
        const bool can_move = live.forget_tr && !tr_head_conv.empty() &&
                              std::all_of(said_list.begin(), said_list.end(), [](const said& s) { return s.pos >= 0; });
        if (can_move) {
            int32_t h = int32_t(tr_head.size());
            // Closes the hole left by forgotten sentences without computing anything. With a head
            // of 40 and kept blocks at 52 (10 long) and 62 (8 long), they land at 40 and 50 and
            // the memory ends at 58. Going oldest first, a block moving down does not overwrite
            // one still to be moved.
            for (said& s : said_list) {
                o.move_rows(s.pos, s.count, h);
                s.pos = h;
                h += s.count;
            }
            o.pos = h;
            // `conv` is restored from the copy saved after the last kept sentence, or after the
            // head when none is kept, so that it matches the new end.
            o.conv = said_list.empty() ? tr_head_conv : said_list.back().conv;
            slid += h - int32_t(tr_head.size());
            add_time(slot_tr_over, clk->now() - t0, 0);
        } else if (live.forget_tr) {
            o.reset();
            o.step_batch(tr_head.data(), nullptr, int32_t(tr_head.size()), false, nullptr);
            tr_head_conv = o.conv;
            double computed = double(tr_head.size());
            // Fed one at a time, though a single batch would do for the text, because the
            // position, length and state after each sentence are what a later move needs.
            for (size_t i = 0; i < said_list.size(); ++i) {
                said& s = said_list[i];
                std::vector<int32_t> ids = encode_outside((i ? " " : "") + s.text);
                s.pos = o.pos;
                s.count = int32_t(ids.size());
                o.step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
                s.conv = o.conv;
                computed += double(ids.size());
            }
            add_time(slot_tr_over, clk->now() - t0, computed);
        } else {
            o.reset();
            std::vector<int32_t> ids = tr_head;
            for (size_t i = 0; i < said_list.size(); ++i) {
                std::vector<int32_t> more = encode_outside((i ? " " : "") + said_list[i].text);
                ids.insert(ids.end(), more.begin(), more.end());
            }
            o.step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
            add_time(slot_tr_over, clk->now() - t0, double(ids.size()));
        }
        translation_memory_built = true;
    }

    double t0 = clk->now();
    const sentence& s = sentences[tr_sentence];
    // Each source but the first starts with a blank, here as in the rebuilds above, so the memory
    // holds the same word pieces either way.
    std::vector<int32_t> ids = encode_outside((said_list.empty() ? "" : " ") + s.with_terms);
    source_pos = o.pos;
    source_count = int32_t(ids.size());
    o.step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
    add_time(slot_tr_new, clk->now() - t0, double(ids.size()));
    // Saved before the forced part goes in: this is where the next call returns to.
    tr_base_pos = o.pos;
    tr_base_conv = o.conv;

    std::vector<int32_t> forced = tr_tail;
    for (const said& d : said_list) forced.insert(forced.end(), d.tokens.begin(), d.tokens.end());
    t0 = clk->now();
    // The one batch here that asks for scores, since the first word piece is chosen from what
    // follows its last token.
    o.step_batch(forced.data(), nullptr, int32_t(forced.size()), true, nullptr);
    const double t = clk->now() - t0;
    const double n = double(forced.size()), tail = double(tr_tail.size());
    // One pass did both jobs, so its time is split by tokens: 0.10 s for 25 tokens with a tail of
    // 5 gives 0.02 s new and 0.08 s read again.
    add_time(slot_tr_new, n > 0 ? t * tail / n : 0, tail);
    add_time(slot_tr_again, n > 0 ? t * (n - tail) / n : 0, n - tail);
}

// Chooses the next word piece from the scores in `tr_state`. An accepted piece is reported and the
// method returns; the end token, the length limit or a repeat falls through to the part that
// finishes the sentence.
void morvel_run::translate_next() {
    const vek_words& w = live.words;
    const sentence& s = sentences[tr_sentence];
    const int32_t b = best_id(tr_state.logits);
    if (b != w.im_end) {
        const int32_t letters = count_letters(s.with_terms);
        // The limit is 2.5 pieces a letter, held between 32 and 300: 10 letters give 32, 60 give
        // 150, 200 give 300. It stops a translation that does not end by itself.
        const size_t n = size_t(std::max(32, std::min(300, int32_t(std::floor(2.5 * letters)))));
        if (tr_ids.size() < n) {
            tr_ids.push_back(b);
            if (check_repeat(tr_ids)) {
                log("translated the same thing 4 times in a row: the sentence ends there");
                tr_guarded = true;
            } else {
                const double t = now();
                // A gap counts as at most 1 s, so one long interruption cannot spoil the pace
                // `pull_front` relies on: from 0.05 s, a gap of 3 s gives 0.145 s. The first piece
                // of a sentence has no gap to measure.
                if (last_token_at >= 0) token_s = 0.9 * token_s + 0.1 * std::min(t - last_token_at, 1.0);
                last_token_at = t;
                // Not fed yet: `translate_word` puts it through the model on the next pass, before
                // the following choice.
                tr_token = b;
                prefill_update();
                const std::string so_far = w.text(tr_ids);
                if (ev.on_writing) ev.on_writing(int32_t(tr_sentence), vek_whole_utf8(drop_leading(so_far, " ")));
                if (live.voice_queue && voice_test()) pull_front(so_far, tr_ids.size());
                return;
            }
        } else {
            log("translated %zu word pieces from %zu letters, past the most a sentence takes: the sentence ends there",
                tr_ids.size(), size_t(letters));
            tr_guarded = true;
        }
    }

    tr_token = -1;
    translating = false;
    std::vector<int32_t> ids = trim_blank_ids(tr_ids);
    // Copied because the member is cleared before `say` needs it.
    const bool guarded = tr_guarded;
    if (tr_guarded) {
        tr_guarded = false;
        // The guarded sentence is left out of `said_list`, but its source is already in Orsek's
        // memory. Building the memory again gets rid of it, so later sentences do not continue
        // from a loop.
        translation_memory_built = false;
    } else {
        said d;
        d.text = s.with_terms;
        d.tokens = ids;
        // The source is already in memory, so its place and the state right after it are recorded
        // for a later move.
        d.pos = source_pos;
        d.count = source_count;
        d.conv = tr_base_conv;
        said_list.push_back(std::move(d));
    }
    // A guard can end the ids inside a character: only whole characters are said.
    say(vek_whole_utf8(w.text(ids)), ids.size(), guarded);
}

double morvel_run::orsek_word(vek_orsek_state& state, int32_t id, slot which) {
    vek_orsek& o = live.orsek;
    const double t0 = clk->now();
    // The caller's state is swapped in for one step and back out after it, so `state` ends up with
    // the new scores and the model gets back the state it had. The two swaps must stay paired.
    o.swap_state(state);
    o.step(id, nullptr, true);
    o.swap_state(state);
    const double t = clk->now() - t0;
    add_time(which, t, 1);
    return t;
}

void morvel_run::translate_word() {
    orsek_word(tr_state, tr_token, slot_tr_wrote);
    translate_next();
}

// Takes the oldest waiting sentence, so the queue must not be empty. On success `gemma_step` does
// the rest, pass by pass; a sentence that does not fit is said at once without a translation and
// false is returned, with `translating` left as it was.
bool morvel_run::start_gemma_translation() {
    vek_gemma_translator& g = *gemma_tr;
    tr_sentence = to_translate.front();
    to_translate.pop_front();
    if (x_marks.size() <= tr_sentence) x_marks.resize(tr_sentence + 1);
    x_mark& x = x_marks[tr_sentence];
    x.start_at = now();
    // Copies of the running totals, from which `say` works out what this sentence cost.
    for (int i = 0; i < 10; ++i) {
        x.time_at_start[i] = slot_time[1][i];
        x.count_at_start[i] = slot_count[1][i];
    }
    x.busy_at_start = voice_busy_s;
    // Offsets left from the previous sentence would make `pull_front` skip the beginning of this
    // one.
    front_bytes = 0;
    front_text.clear();
    last_token_at = -1;

    // Taken before `begin`, which may shorten the history; comparing afterwards shows whether it
    // slid in place or started over.
    const int32_t forgot = g.slides_done;
    const size_t history = g.past.size();
    const double t0 = clk->now();
    const std::string& text = sentences[tr_sentence].with_terms;
    if (!g.begin(text)) {
        log("sentence %zu is too long for Gemma's memory (%d letters)", size_t(tr_sentence), count_letters(text));
        say("", 0, false);
        return false;
    }
    const double ms = (clk->now() - t0) * 1000;
    const int32_t to_read = g.state == 1 ? int32_t(g.prompt.size() - g.prompt_at) : 0;
    if (g.slides_done > forgot)
        log("Gemma's memory forgot its oldest sentences in place (%.0f ms), %zu stay: %d positions to read", ms,
            g.past.size(), to_read);
    else if (g.past.size() < history)
        log("Gemma's memory starts over from its newest %zu sentences: %d positions to read", g.past.size(), to_read);
    if (g.read_again > 0) log("Gemma reads %d positions again: its window layers no longer held them", g.read_again);
    log("translating %zu: %d positions to read, %zu sentences wait after it", size_t(tr_sentence), to_read,
        to_translate.size());
    translating = true;
    return true;
}

// Does one step, so other work can run between two passes: in state 1 it reads a chunk of the
// prompt, in state 2 it feeds the chosen token and picks the next. Any other state after the step
// means the answer is finished, and the sentence is said here.
double morvel_run::gemma_step() {
    vek_gemma_translator& g = *gemma_tr;
    const double t0 = clk->now();
    bool read = false, wrote = false;
    size_t t = 0, o = 0;
    if (g.state == 1) {
        read = true;
        // At least one token is read even if `chunk` is 0, so reading moves on. A prompt of 150
        // with chunks of 64 goes in as 64, 64 and 22, and only the last asks for scores.
        t = std::min<size_t>(size_t(std::max(g.chunk, 1)), g.prompt.size() - g.prompt_at);
        const bool last = g.prompt_at + t == g.prompt.size();
        live.gemma.step_batch(g.prompt.data() + g.prompt_at, int(t), last);
        // `in_memory` follows token by token what the model was fed, here and in the writing
        // branch, so both must be updated together.
        g.in_memory.insert(g.in_memory.end(), g.prompt.begin() + long(g.prompt_at),
                           g.prompt.begin() + long(g.prompt_at + t));
        g.prompt_at += t;
        // Positions read a second time come first in the prompt. With 20 of them in a chunk of 64,
        // 20/64 of the time is booked as overhead and 44/64 as new.
        o = std::min(t, g.prompt_again);
        g.prompt_again -= o;
        if (last) {
            // Set before `pick`, so that an end found by `pick` is not overwritten.
            g.state = 2;
            g.pick();
        }
    } else if (g.state == 2) {
        live.gemma.step(g.next, true);
        g.in_memory.push_back(g.next);
        wrote = true;
        g.pick();
    }
    const double dt = clk->now() - t0;
    gemma_step_s = 0.8 * gemma_step_s + 0.2 * dt;
    if (read && t > 0) {
        add_time(slot_tr_over, dt * double(o) / double(t), double(o));
        add_time(slot_tr_new, dt * double(t - o) / double(t), double(t - o));
    } else {
        add_time(slot_tr_wrote, dt, wrote ? 1 : 0);
    }

    if (g.state == 1 || g.state == 2) {
        // While the prompt is still being read there is no text to show or to pull from.
        if (g.answer.empty()) return dt;
        const double at = now();
        if (last_token_at >= 0) token_s = 0.9 * token_s + 0.1 * std::min(at - last_token_at, 1.0);
        last_token_at = at;
        std::string text =
            vek_whole_utf8(drop_leading(live.gemma_words.text(g.answer.data(), int(g.answer.size())), " \n"));
        if (ev.on_writing) ev.on_writing(int32_t(tr_sentence), text);
        if (live.voice_queue && voice_test()) pull_front(text, g.answer.size());
        return dt;
    }

    translating = false;
    // The guard or a repeat can end the answer inside a character: only whole characters are said.
    std::string text = vek_whole_utf8(live.gemma_words.text(g.answer.data(), int(g.answer.size())));
    // The same leading characters go as in the text shown while writing, so the byte offsets of a
    // front already pulled still fit.
    text = drop_leading(text, " \n");
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    const size_t n = g.answer.size();
    const bool guarded = g.cut;
    // A guarded answer is not added to `past`, so a loop does not become context for later
    // sentences.
    if (guarded)
        log("translated %d word pieces from %d letters and the guard ended it: the sentence ends there", int(n),
            count_letters(sentences[tr_sentence].with_terms));
    else
        g.past.emplace_back(g.source, text);
    g.state = 0;
    say(text, n, guarded);

    if (live.gemma_ahead) {
        // Text still being built is read ahead only when no finished sentence waits, because a
        // waiting one comes next. Otherwise the text is empty.
        ahead_text = live.gemma_ahead_heard && to_translate.empty() ? pending_text : std::string();
        ahead_text_set = true;
        gemma_ahead_after(apply_terms(ahead_text));
    }
    return dt;
}

// Gives the translator a head start on text that may come next, once an answer is done. It leaves
// `translating` alone, and the counts taken before the call serve only to log what happened to the
// history.
void morvel_run::gemma_ahead_after(const std::string& text) {
    vek_gemma_translator& g = *gemma_tr;
    const int32_t forgot = g.slides_done;
    const size_t history = g.past.size();
    const double t0 = clk->now();
    g.ahead_start(text);
    const double ms = (clk->now() - t0) * 1000;
    if (g.slides_done > forgot)
        log("Gemma's memory forgot its oldest sentences in place (%.0f ms), %zu stay", ms, g.past.size());
    else if (g.past.size() < history)
        log("Gemma's memory starts over from its newest %zu sentences", g.past.size());
    if (g.read_again > 0) log("Gemma reads %d positions again: its window layers no longer held them", g.read_again);
}
