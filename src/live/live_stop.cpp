// The end of a run: what was heard before the stop is finished instead of dropped. The sound that came
// while the last step ran is taken, the speech still under way is cut where the stop came, the pieces
// are heard, the sentence being built closes, and the sentences are translated while that takes at most
// a few seconds; whatever is left then is said as heard, with no translation, so the transcript holds
// every sentence. A piece is begun only when the hearing speed measured so far says it will be heard in
// the time left (Whisper hears a piece in one step that cannot be cut short); pieces still unheard when
// the time is up are named in the log. Nothing of it is voiced any more. What is not kept yet is told
// to the interpreter's `unkept` as it goes.
#include <algorithm>

#include "live/live_run.h"

double morvel_run::hear_price(const piece& p) const {
    // Before any piece was heard the speed is not known: as slow as the sound itself is assumed.
    const double speed = live.whisper_loaded ? (ear_measures > 0 ? ear_speed : 1.0)
                                             : (hear_measures > 0 ? hear_speed : 1.0);
    return speed * double(p.sound.size()) / 16000;
}

void morvel_run::publish_unkept() {
    int64_t samples = 0;
    for (const piece& p : cut.pieces) samples += int64_t(p.sound.size());  // the one being heard too
    if (cut.pauses.speech_start >= 0) samples += cut.clock - cut.open_from();
    live.unkept.cut_samples.store(samples);
    live.unkept.sentences.store(int32_t(!pending_text.empty()) + int32_t(to_translate.size()) + int32_t(translating));
}

void morvel_run::finish_heard(double until) {
    const bool gemma = live.gemma_loaded;
    auto hearing_left = [&] {
        publish_unkept();
        return hearing_active || !cut.pieces.empty();
    };
    auto translating_left = [&] {
        publish_unkept();
        return translating || !to_translate.empty();
    };
    // The sound pushed while the last step ran, up to the stop: a hearing step takes seconds on the
    // full-size models, and the speaker's last words, or a whole sentence, may be in it.
    was_listening = take_waiting();
    // The last words said before the stop have no pause after them yet: they are cut here, else they
    // would be lost without a word.
    const size_t had = cut.pieces.size();
    if (cut.cut_open() && cut.pieces.size() > had)
        log("stopping: the speech under way (%.1f-%.1f s) is cut here", cut.pieces.back().start,
            cut.pieces.back().end);
    report_ran_on();
    if (!hearing_left() && pending_text.empty() && !translating_left()) return;

    log("stopping: what was heard is finished first (at most %.0f s)", std::max(0.0, live.stop_finish_s));

    // The pieces cut before the stop, oldest first, each begun only when it can be heard in time.
    while (hearing_left()) {
        const double left = until - clk->now();
        if (left <= 0) break;
        if (hearing_active) {
            hear_word();
            continue;
        }
        const piece& p = cut.pieces.front();
        const double price = hear_price(p);
        if (price > left) {
            log("stopping: hearing %.1f-%.1f s would take about %.1f s, and %.1f s are left", p.start, p.end, price,
                left);
            break;
        }
        if (live.whisper_loaded) {
            hear_with_whisper(left);
        } else {
            start_hearing();
            hear_next();
        }
    }
    if (hearing_left()) {
        // Said plainly: what the speaker said in these seconds is in no caption and no transcript.
        double speech_s = 0;
        for (const piece& p : cut.pieces) speech_s += p.end - p.start;
        const double from = cut.pieces.empty() ? 0.0 : cut.pieces.front().start;
        const double to = cut.pieces.empty() ? 0.0 : cut.pieces.back().end;
        log("%zu pieces (%.1f s of speech, %.1f-%.1f s) were not heard before the stop: they are lost",
            cut.pieces.size(), speech_s, from, to);
        hearing_active = false;
        hear_token = -1;
        cut.pieces.clear();
    }

    if (!pending_text.empty()) {
        sentence_ready(pending_text, pending_dur, cut.last_cut_end, "at the stop");
        pending_text.clear();
        pending_dur = 0;
    }

    while (translating_left() && clk->now() < until) {
        if (!translating) {
            if (gemma)
                start_gemma_translation();
            else
                start_orsek_translation();
        } else if (gemma) {
            gemma_step();
        } else {
            translate_word();
        }
    }

    // Out of time: the rest is written as heard.
    if (translating) {
        log("%zu was not translated before the stop: it is written as heard", size_t(tr_sentence));
        translating = false;
        tr_token = -1;
        gemma_tr->state = 0;
        say("", 0, false);
    }
    while (!to_translate.empty()) {
        tr_sentence = to_translate.front();
        to_translate.pop_front();
        log("%zu was not translated before the stop: it is written as heard", size_t(tr_sentence));
        say("", 0, false);
    }
    publish_unkept();
}
