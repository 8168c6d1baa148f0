// Said sentences: the finished translation is stored, reported and handed to the voice; while it is
// still being written, its first finished part may go to the Sirel voice early so it never runs dry.
#include <algorithm>

#include "live/live_run.h"
#include "live/text_rules.h"

namespace {

// A word starts at a non-blank byte that opens the string or follows a blank, so leading, doubled
// and trailing blanks add nothing. Newlines do not separate words here.
size_t count_words(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != ' ' && (i == 0 || s[i - 1] == ' ')) ++n;
    return n;
}

bool only_blanks(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n'; });
}

}  // namespace

// Cuts a text at commas and semicolons so the voice can start on the first part. "When the long
// rain stops, we go." is cut after its 5th word, but the 2 words left are too short for a part of
// their own and are joined back on. A text with no words gives no parts.
std::vector<std::string> morvel_voice_parts(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        cur += c;
        // The blank must follow directly, so the comma in "1,000" is no cut. A part needs 4 words
        // or more; a shorter one keeps growing past its mark.
        if ((c == ',' || c == ';') && i + 1 < text.size() && text[i + 1] == ' ' && count_words(cur) > 3) {
            parts.push_back(std::move(cur));
            cur.clear();
            ++i;  // the blank after the mark
        }
    }
    const size_t words = count_words(cur);
    if (words >= 1) {
        if (!parts.empty() && words <= 3)
            parts.back() += " " + cur;
        else
            parts.push_back(std::move(cur));
    }
    return parts;
}

// Splitting comes before the lock, and the wake-up after its release, so a woken thread does not
// run into a mutex still held here. An item's last field says whether more follows: with two parts
// and `more` false they carry true, then false.
void morvel_run::voice_push(const std::string& text, bool more, double at) {
    morvel_voice_queue& q = *live.voice_queue;
    const std::vector<std::string> parts = morvel_voice_parts(text);
    {
        std::lock_guard lock(q.mutex);
        for (size_t i = 0; i < parts.size(); ++i)
            q.items.push_back({int32_t(tr_sentence), morvel_spoken(parts[i]), at, more || i + 1 < parts.size()});
    }
    q.ready.notify_one();
}

// Called with the text so far after each new word piece. It looks for the latest finished stretch
// not yet given to the voice, and hands it over only if the voice would otherwise run dry before
// the rest arrives.
void morvel_run::pull_front(const std::string& text_in, uint64_t ids) {
    // Offsets count from the first non-blank byte, the same base `say` uses for the stored
    // translation, so `front_bytes` fits both.
    const std::string text = text_in.substr(std::min(text_in.size(), text_in.find_first_not_of(' ')));
    const size_t p = front_bytes;
    const size_t bytes = text.size();
    if (p + 2 >= bytes) return;

    size_t d = 0;
    bool sentence_end = false, found = false;
    // The last mark found wins, whatever its kind. It needs a blank and at least one byte after
    // it, which shows that the writing has gone on past the mark.
    for (size_t i = p; i + 3 <= bytes; ++i) {
        if (text[i + 1] != ' ') continue;
        const char c = text[i];
        if (c == '.' || c == '?' || c == '!') {
            d = i + 1;
            sentence_end = true;
            found = true;
        } else if (c == ',' || c == ';') {
            d = i + 1;
            sentence_end = false;
            found = true;
        }
    }
    if (!found) return;
    const std::string front = text.substr(p, d - p);
    const int words = int(std::count(front.begin(), front.end(), ' ')) + 1;
    if (words < (sentence_end ? 2 : 4)) return;

    morvel_voice_queue& q = *live.voice_queue;
    {
        std::lock_guard lock(q.mutex);
        // With items queued or one being spoken the voice has work, so a later word piece tries
        // again.
        if (!q.items.empty() || q.speaking) return;
    }
    const std::string spoken = morvel_spoken(front);
    const double at = now();
    const double playing = std::max(0.0, q.play_end_s.load() - at);
    // Word pieces still to come, guessed from the length of the source and never below 3. At 0.5
    // pieces a letter, 40 letters and 12 pieces written, 8 are left; at 0.05 s each plus 0.4 s to
    // the first sound, the rest is due in 0.8 s.
    const double rest = std::max(3.0, ids_per_letter * count_letters(sentences[tr_sentence].with_terms) - double(ids));
    const double due = token_s * rest + q.first_sound_s.load();
    const double takes = double(spoken.size()) * q.s_per_byte.load();
    // Sound that lasts to within 0.3 s of the due time is enough, and the sentence stays whole.
    if (playing + 0.3 >= due) return;
    // A front ending at a comma goes out only if the rest is due at most 0.61 s after the front
    // has been spoken; otherwise a hole would open inside the sentence. A pause after a sentence
    // end is accepted.
    if (!sentence_end && due > playing + takes + 0.61) return;

    voice_push(spoken, true, at);
    log("pulled %zu: %d words up to a %s, %.2f s still playing, the rest due in %.2f s (%.0f word pieces), the front "
        "takes %.2f s",
        size_t(tr_sentence), words, sentence_end ? "sentence end" : "comma", playing, due, rest, takes);
    // One byte past the mark, so the blank is skipped and the next front or the rest starts on a
    // word.
    front_bytes = d + 1;
    front_text = text.substr(0, d);
}

// Finishes the sentence in `tr_sentence`: stores, reports and logs it, then hands to the voice
// what `pull_front` has not given it yet. An empty text is stored and reported too, which is how a
// sentence without a translation gets through.
void morvel_run::say(const std::string& text, uint64_t ids, bool guarded) {
    const uint64_t id = tr_sentence;
    sentence& s = sentences[id];
    s.translation = text.substr(std::min(text.size(), text.find_first_not_of(' ')));
    const int32_t letters = count_letters(s.with_terms);
    // Set when a limit or a repeat ended the writing, so the text may close with a loop to be
    // taken off.
    if (guarded) {
        std::string t = morvel_cut_loop(s.translation, letters);
        if (t != s.translation) {
            log("cut %zu to %zu of its %zu letters, before its loop", size_t(id), t.size(), s.translation.size());
            s.translation = std::move(t);
        }
    }
    // Moving average used by `pull_front`: from 0.5, a sentence of 30 pieces for 50 letters moves
    // it to 0.8 * 0.5 + 0.2 * 0.6 = 0.52. With `ids` 0 nothing was written and it stays.
    if (ids > 0) ids_per_letter = 0.8 * ids_per_letter + 0.2 * double(ids) / letters;

    live.said_count.fetch_add(1);
    if (ev.on_said) ev.on_said(int32_t(id), s.heard, s.translation);
    log("said %zu: %s -> %s", size_t(id), s.heard.c_str(), s.translation.c_str());

    // The slots are running totals, so this sentence's share is the total now less the copy taken
    // at its start. A sentence that was never started has no copy and is skipped.
    if (id < x_marks.size() && x_marks[id].start_at >= 0) {
        const x_mark& x = x_marks[id];
        auto dt = [&](int i) { return slot_time[1][i] - x.time_at_start[i]; };
        auto dn = [&](int i) { return slot_count[1][i] - x.count_at_start[i]; };
        const double waited = x.ready_at < 0 ? -1 : x.start_at - x.ready_at;
        const double then = now() - x.start_at;
        const double read = dt(5) + dt(6) + dt(7), positions = dn(5) + dn(6) + dn(7);
        const double rest = then - read - dt(8) - dt(0) - dt(9);
        log("timing %zu: waited %.2f s to start, then %.2f s: Gemma read %.2f s (%.0f positions) and wrote %.2f s "
            "(%.0f words), hearing %.2f s (%.1f s of sound), idle %.2f s, the rest %.2f s; a worker was lent to the "
            "voice for %.2f s of it",
            size_t(id), waited, then, read, positions, dt(8), dn(8), dt(0), dn(0), dt(9), rest,
            voice_busy_s - x.busy_at_start);
    }

    const bool wanted = voice_test();
    if (live.voice_queue && wanted) {
        if (front_bytes > 0) {
            // The front has already gone to the voice and cannot be taken back, so a difference is
            // only logged. A translation shorter than the front counts as one.
            const size_t n = std::min(s.translation.size(), front_text.size());
            if (s.translation.compare(0, n, front_text, 0, n) != 0 || s.translation.size() < front_text.size())
                log("the English of %zu differs from the front the voice was given", size_t(id));
        }
        // `front_bytes` can lie one past the end, as when the front's mark turns out to be the
        // last byte; `substr` would throw there.
        const std::string rest =
            front_bytes >= s.translation.size() ? std::string() : s.translation.substr(front_bytes);
        if (only_blanks(rest)) return;
        voice_push(rest, false, now());
        return;
    }
    if (!live.voice_queue && wanted && talker && !only_blanks(s.translation)) {
        own_voice_texts.push_back(id);
        return;
    }
    // Reached when the sentence went to neither voice, so a prefill meant for it has no use. The
    // sign is tested before the cast because -1 would turn into a huge id.
    if (prefill_sentence >= 0 && uint64_t(prefill_sentence) == id) prefill_sentence = -1;
}
