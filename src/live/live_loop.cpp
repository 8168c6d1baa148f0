// The interpreter loop: start of a run, taking the sound to the cutter, the scheduler that picks one
// unit of model work per pass, and the timing report.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "live/live_run.h"
#include "live/terms.h"
#include "live/text_rules.h"

// Runs one session of the interpreter: start() builds the prompts, conversations and voice thread,
// pass() is then called over and over, and finish() ends the run. A pass hands new sound to the
// cutter, closes the pending sentence after a long enough quiet, and lets schedule() do one unit
// of model work, so a stop or fresh sound waits for one unit at most. A hear_token or tr_token of
// 0 or more means that a written word still has to be fed to the model for the next one. Times are
// in seconds since run_start unless they come straight from the clock.
morvel_run::morvel_run(morvel_live& l, const morvel_events& e, const std::atomic<bool>& s)
    : live(l), ev(e), stop(s), clk(l.clock_source ? l.clock_source : morvel_steady_clock()) {
    run_start = clk->now();
}

// The voice thread holds pointers into this object, so it must be joined before the members go.
// The flag is set before the wake-up so that the woken thread finds it. After finish() there is
// nothing left to join.
morvel_run::~morvel_run() {
    voice_ending = true;
    if (voice_thread.joinable()) {
        if (live.voice_queue) live.voice_queue->ready.notify_all();
        voice_thread.join();
    }
}

void morvel_run::log(const char* fmt, ...) {
    if (!ev.on_log) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = morvel_format_line(fmt, ap);
    va_end(ap);
    ev.on_log(line);
}

// The voice thread calls this too, through the function handed over in start(). That is why
// `finishing` is atomic, and why `english` is settled before the thread is made. A run that hears
// English is not voiced.
bool morvel_run::voice_test() const {
    if (!live.voice_on.load() || english || finishing.load()) return false;
    return live.voice_wanted ? live.voice_wanted() : true;
}

void morvel_run::add_time(slot which, double seconds, double amount) {
    for (int k = 0; k < 2; ++k) {
        slot_time[k][which] += seconds;
        slot_count[k][which] += amount;
    }
}

// The terms are copied under the lock and applied after it is released, so a long text does not
// hold up other users of audio_mutex.
std::string morvel_run::apply_terms(const std::string& text) const {
    std::vector<morvel_term> copy;
    {
        std::lock_guard lock(live.audio_mutex);
        copy = live.terms;
    }
    return morvel_apply_terms(text, std::move(copy), english);
}

std::vector<int32_t> morvel_run::encode_outside(const std::string& text) const {
    // Heard and translated text never becomes a special token, whatever it spells.
    return live.words.encode_prompt(text, {{0, uint64_t(text.size())}});
}

bool morvel_run::start() {
    english = live.english_heard.load();
    // Orsek can be missing only when Whisper hears, Gemma translates and the voice queue speaks;
    // if one of the three is absent, its work falls to him.
    if (!live.orsek_loaded && !(live.whisper_loaded && live.gemma_loaded && live.voice_queue)) {
        log("Orsek is not open and something needs him (Whisper %s, Gemma %s, Sirel %s): not starting",
            live.whisper_loaded ? "on" : "off", live.gemma_loaded ? "on" : "off", live.voice_queue ? "on" : "off");
        return false;
    }

    // Set again here so that the run's seconds leave out the time since construction. The voice
    // thread copies this value below, so it has to be final before the thread starts.
    run_start = clk->now();
    if (live.orsek_loaded) {
        const vek_words& w = live.words;
        // The prompts are encoded once per run. Sound rows go between hear_head and hear_tail, the
        // source text between tr_head and tr_tail. Both tails end with an empty think block, so
        // the next word written belongs to the answer.
        hear_head = w.encode_prompt(chat_head(english ? "Perform ASR in English." : "Perform ASR in Korean.") +
                                    "<|vision_start|>");
        hear_tail = w.encode_prompt("<|vision_end|><|im_end|>\n<|im_start|>assistant\n<think></think>");
        tr_head = w.encode_prompt(chat_head(english ? "Please translate the following English into Korean text."
                                                    : "Please translate the following Korean into English text."));
        tr_tail = w.encode_prompt("<|im_end|>\n<|im_start|>assistant\n<think></think>");
    }

    live.vad.reset();

    if (live.orsek_loaded) {
        // A conversation memory is made just for the work Orsek does himself in this run.
        if (!live.whisper_loaded) hear_state = live.orsek.new_state();
        if (!live.gemma_loaded) tr_state = live.orsek.new_state();
    }

    if (!live.voice_queue) {
        if (live.orsek_loaded) {
            make_talker();
            own_voice_setup();
        }
    } else {
        morvel_voice_thread_args a;
        a.queue = live.voice_queue.get();
        a.stop = &stop;
        a.ending = &voice_ending;
        a.voice_test = [this] { return voice_test(); };
        // Clock and start time are captured by value, so the thread reads the time without
        // touching the run object.
        a.now = [c = clk, t0 = run_start] { return c->now() - t0; };
        a.events = &ev;
        a.log = [this](const std::string& line) {
            if (ev.on_log) ev.on_log(line);
        };
        voice_thread = std::thread(morvel_voice_thread, std::move(a));
    }

    gemma_tr = std::make_unique<vek_gemma_translator>();
    gemma_tr->model = &live.gemma;
    gemma_tr->word_list = &live.gemma_words;
    gemma_tr->into_english = !english;
    gemma_tr->grows = live.gemma_grows;
    gemma_tr->keep = 4;
    gemma_tr->chunk = live.gemma_chunk;
    gemma_tr->ask_once = live.gemma_ask_once;
    gemma_tr->slides = live.gemma_slides;
    // Recording the empty text as already read ahead keeps schedule() from starting the same empty
    // read-ahead again on the first pass.
    if (live.gemma_loaded && live.gemma_ahead) {
        gemma_tr->ahead_start("");
        ahead_text.clear();
        ahead_text_set = true;
    }

    decide_lending();
    log("listening (ready in %.2f s)", now());

    cut.begin();
    cut.log = [this](const std::string& line) {
        if (ev.on_log) ev.on_log(line);
    };
    // With -1 the wait for the first sound does not count towards max_gap.
    last_arrival = -1;
    next_report_at = 60;
    last_report_at = 0;
    changes_seen = sizer.changes();
    was_listening = true;
    return true;
}

void morvel_run::take_sound(const std::vector<float>& s) {
    const double at = now();
    if (last_arrival >= 0) max_gap = std::max(max_gap, at - last_arrival);
    cut.back_s = live.ears_back;
    cut.take(s);
    last_arrival = at;
}

void morvel_run::sound_dropped(uint64_t n) {
    log("%.1f s of sound dropped: it came faster than it was taken (%.1f s in all)", double(n) / 16000,
        double(live.dropped_samples.load()) / 16000);
    // What the speaker was saying up to the dropped sound is kept as a piece of its own.
    const size_t had = cut.pieces.size();
    // A piece is named in the log only when the gap really added one; otherwise back() would be an
    // older piece, or there would be none.
    if (cut.gap(n) && cut.pieces.size() > had)
        log("the speech under way (%.1f-%.1f s) is cut where the sound was dropped", cut.pieces.back().start,
            cut.pieces.back().end);
    report_ran_on();
}

// Bounds are in samples at 16 kHz: a piece from 32000 to 56000 adds 24000 to the dropped count and
// is logged as 1.5 s (2.0-3.5 s). A negative speech_s leaves the speech length out of the line.
void morvel_run::report_ran_on() {
    for (const morvel_cutter::lost_piece& p : cut.ran_on) {
        live.dropped_samples += uint64_t(p.end - p.start);
        char speech[48] = "";
        if (p.speech_s >= 0) std::snprintf(speech, sizeof speech, ", %.2f s of speech", p.speech_s);
        log("%.1f s of sound dropped (%.1f-%.1f s%s): it ran on from the sound dropped before it, which took its "
            "start (%.1f s in all)",
            double(p.end - p.start) / 16000, double(p.start) / 16000, double(p.end) / 16000, speech,
            double(live.dropped_samples.load()) / 16000);
    }
    // Both sound_dropped() and take_waiting() call this within one take, so the list is emptied to
    // keep a piece from being counted twice.
    cut.ran_on.clear();
}

// With a cap of 480000 samples and three waiting pieces of 200000, the oldest goes and 400000
// remain. The newest stays even when it alone is over the cap. A piece being heard is neither
// counted nor dropped, since the hearing under way still refers to the front of the list.
void morvel_run::bound_pieces() {
    const uint64_t cap = live.waiting_cap();
    const size_t first = hearing_active ? 1 : 0;  // the piece being heard stays
    uint64_t waiting = 0;
    for (size_t i = first; i < cut.pieces.size(); ++i) waiting += cut.pieces[i].sound.size();
    uint64_t dropped = 0;
    size_t count = 0;
    double from = 0, to = 0;
    while (waiting > cap && cut.pieces.size() > first + 1) {  // the newest stays
        const auto oldest = cut.pieces.begin() + ptrdiff_t(first);
        waiting -= oldest->sound.size();
        dropped += oldest->sound.size();
        // `from` is set by the first piece dropped and `to` by each one, so together they span all
        // that went.
        if (count++ == 0) from = oldest->start;
        to = oldest->end;
        cut.pieces.erase(oldest);
    }
    if (!dropped) return;
    live.dropped_samples += dropped;
    // Every piece is speech: the log names what the speaker said that no one will read.
    log("%.1f s of sound dropped before it was heard: it came faster than it was heard (%.1f s in all): %zu "
        "pieces of speech, %.1f-%.1f s",
        double(dropped) / 16000, double(live.dropped_samples.load()) / 16000, count, from, to);
}

bool morvel_run::take_waiting() {
    const uint64_t dropped = live.take_samples(taken);
    const bool listening_now = live.listening.load();
    if (!listening_now) {
        // The cutter's clock still moves past sound that is not wanted, dropped samples included,
        // so later times stay in step with the sound.
        cut.skip(taken.size() + dropped);
    } else {
        if (!was_listening) cut.restart();
        // The dropped samples came before those in `taken`, so the gap must reach the cutter
        // first. The bound is applied last, once all new pieces are in the list.
        if (dropped) sound_dropped(dropped);
        if (!taken.empty()) take_sound(taken);
        report_ran_on();
        bound_pieces();
    }
    publish_unkept();
    return listening_now;
}

void morvel_run::pass() {
    if (lending) lending_step();

    if (sizer.changes() != changes_seen) {
        changes_seen = sizer.changes();
        log("workers: %d of %d (the team was at work %.0f%% of the time)", sizer.active(), sizer.members(),
            sizer.busy() * 100);
    }

    const bool listening_now = take_waiting();

    // The speaker went quiet after the last piece heard: judged from the quiet recorded after that
    // piece's end (up to the next piece), so a sentence ends where he paused even when hearing runs
    // behind and later pieces already wait.
    if (!pending_text.empty() && heard_end >= 0) {
        // With no later piece waiting, 1e300 stands for no upper limit.
        const double until = cut.pieces.empty() ? 1e300 : cut.pieces.front().end;
        if (cut.quiet_after(heard_end, until) >= 1.25) {
            sentence_ready(pending_text, pending_dur, heard_end, "he went quiet");
            // Cleared after the call because sentence_ready() receives this very string by
            // reference; left uncleared, the same sentence would end again on the next pass.
            pending_text.clear();
            pending_dur = 0;
        }
    }

    schedule();
    report_pass_failures();
    publish_unkept();

    if (now() >= next_report_at) {
        time_report(false);
        // The step is fixed, so reports keep to whole minutes. If a long pass ends at 130 s with a
        // report due at 60, that one is written now and the one due at 120 on the next pass.
        next_report_at += 60;
    }
    was_listening = listening_now;
}

void morvel_run::report_pass_failures() {
    // A pass that failed did nothing (or stopped short); the run goes on, and the log says why.
    for (auto [who, why] : {std::pair{"Orsek", &live.orsek.pass_error}, std::pair{"Gemma", &live.gemma.pass_error}}) {
        if (why->empty()) continue;
        log("%s's pass failed: %s", who, why->c_str());
        why->clear();
    }
}

// Picks one unit of work. While Orsek is not talking, the order is fixed: a text to voice, a
// sentence, a waiting piece, the open piece, a Gemma step, then a single word. While he talks,
// other work must mostly fit into the sound already handed out but not yet played; if nothing
// fits, the next frame of speech is made.
void morvel_run::schedule() {
    const bool whisper = live.whisper_loaded;
    const bool gemma = live.gemma_loaded;
    const bool pieces_waiting = !hearing_active && !cut.pieces.empty();
    const bool sentences_waiting = !translating && !to_translate.empty();
    const bool gemma_busy = gemma && translating;
    const bool ahead_work =
        gemma && !translating && gemma_tr->state == 0 && gemma_tr->ahead_at < gemma_tr->ahead.size();

    // Read-ahead follows the sentence still being heard.
    if (gemma && live.gemma_ahead && live.gemma_ahead_heard && !translating && to_translate.empty() &&
        (!ahead_text_set || pending_text != ahead_text)) {
        ahead_text = pending_text;
        ahead_text_set = true;
        gemma_tr->ahead_start(apply_terms(pending_text));
        if (gemma_tr->read_again > 0)
            log("Gemma reads %d positions again: its window layers no longer held them", gemma_tr->read_again);
    }

    // The open piece (speech has started and not been cut yet).
    int64_t m = 0, rows = 0, new_rows = 0;
    bool open_ok = false;
    if (cut.pauses.speech_start >= 0) {
        m = cut.clock - cut.open_from();
        // One row covers 1280 samples (80 ms), and the last row is held back. With 25600 samples
        // there are 19 usable rows; if 7 were fed before, 12 are new and the piece qualifies. The
        // wait for 12 matters because the ears encode the open piece from its start each time.
        rows = m / 1280 - 1;
        new_rows = rows - open_rows_fed;
        open_ok = !whisper && !hearing_active && cut.pieces.empty() && rows >= 1 && new_rows >= 12;
    }

    if (!talking) {
        if (!own_voice_texts.empty()) return start_own_voice();
        if (sentences_waiting) {
            if (gemma)
                start_gemma_translation();
            else
                start_orsek_translation();
            return;
        }
        if (pieces_waiting) {
            if (whisper) return whisper_or_gemma();
            start_hearing();
            hear_next();
            return;
        }
        if (open_ok) return hear_open_piece();
        if (gemma_busy) return gemma_with_credit();
        return word_step();
    }

    // Seconds of his speech still to be played. Work that takes longer than this would leave an
    // audible hole.
    const double lead = own_play_end - now();
    if (sentences_waiting) {
        if (gemma) {
            start_gemma_translation();
            return;
        }
        const sentence& s = sentences[to_translate.front()];
        // Estimates the tokens to read, at about three bytes each. 90 bytes of source and a tail
        // of 10 make 40, which needs a lead of 0.15 + 0.48 = 0.63 s. Source texts of earlier
        // sentences count only when the memory must be rebuilt.
        double wt = double(s.with_terms.size() / 3) + double(tr_tail.size());
        for (const said& d : said_list)
            wt += translation_memory_built ? double(d.tokens.size())
                                           : double(d.text.size() / 3) + double(d.tokens.size());
        if (lead >= 0.15 + 0.012 * wt) return start_orsek_translation();
    }
    if (pieces_waiting) {
        if (whisper) return whisper_or_gemma();
        const double n = double(cut.pieces.front().sound.size());
        // Rows already fed while the piece was open are not paid for again. A piece of 32000
        // samples has 25 rows; with 13 fed and a tail of 8 that leaves 20, so with no earlier
        // pieces and the memory built the lead must be 0.15 + 0.24 + 0.07 = 0.46 s.
        double wh = double(int64_t(n) / 1280 - open_rows_fed) + double(hear_tail.size());
        if (!hearing_memory_built) {
            for (const earlier& e : earlier_list) wh += double(e.tokens.size()) + e.row_count;
            wh += double(hear_head.size());
        } else {
            for (const earlier& e : earlier_list) wh += double(e.tokens.size());
        }
        if (lead >= 0.15 + 0.012 * wh + 0.035 * n / 16000) {
            start_hearing();
            hear_next();
            return;
        }
    }
    // 0.144 s is the reading time of 12 rows at 0.012 s, the smallest batch that open_ok lets
    // through.
    if (!pieces_waiting && !hearing_active && open_ok && lead >= 0.15 + 0.144 + 0.035 * double(m) / 16000)
        return hear_open_piece();
    if ((gemma_busy && lead >= gemma_step_s + 0.15) || (gemma_busy && ahead_work && lead >= ahead_batch_s + 0.15))
        return gemma_with_credit();
    if (!gemma_busy && ahead_work && lead >= ahead_batch_s + 0.15) return word_step();
    own_voice_step();
}

void morvel_run::start_orsek_translation() {
    tr_sentence = to_translate.front();
    to_translate.pop_front();
    // Four or more remembered sentences are cut to the last two. The memory still contains the
    // removed ones, so it is marked as not built.
    if (translation_memory_built && said_list.size() > 3) {
        said_list.erase(said_list.begin(), said_list.end() - 2);
        translation_memory_built = false;
    }
    // prepare_translation() works on Orsek's current memory, so the translation's conversation is
    // swapped in for it and back out afterwards.
    live.orsek.swap_state(tr_state);
    prepare_translation();
    live.orsek.swap_state(tr_state);
    translating = true;
    tr_ids.clear();
    front_text.clear();
    front_bytes = 0;
    last_token_at = -1;
    // There is one spare talker memory, so a prompt is read ahead only when no other sentence has
    // claimed it.
    if (voice_test() && !live.voice_queue && talker && prefill_sentence == -1) begin_prefill(tr_sentence);
    translate_next();
}

void morvel_run::hear_open_piece() {
    if (!hearing_memory_ready) prepare_hearing();
    const int64_t from = cut.open_from();
    const int64_t m = cut.clock - from;
    const double t0 = clk->now();
    // open_sound begins at sample open_base of the run, hence the subtraction. The whole piece is
    // encoded again, but only rows from open_rows_fed up to the held-back last one are fed.
    const int32_t k = live.ears.encode(cut.open_sound.data() + (from - cut.open_base), int32_t(m), open_rows);
    add_time(slot_ears, clk->now() - t0, double(m) / 16000);
    feed_open_rows(open_rows, open_rows_fed, k - 1);
}

// Whisper hears a piece in one call. While a Gemma translation is under way it gets as much time as the
// last piece's hearing took before the next waiting piece is heard, so that a hearer that has fallen
// behind does not hold every translation back until it has caught up.
void morvel_run::whisper_or_gemma() {
    const bool gemma_busy = live.gemma_loaded && translating;
    if (gemma_busy && translation_credit > 0) {
        translation_credit -= gemma_step();
        return;
    }
    const double t0 = clk->now();
    hear_with_whisper();
    // If a hearing took 0.5 s and Gemma's steps take 0.2 s, the credit goes 0.3, 0.1, -0.1: three
    // steps, then the next piece. Without a translation under way nothing is owed.
    translation_credit = gemma_busy ? clk->now() - t0 : 0;
}

// Shares time evenly between Gemma's translating and Orsek's hearing. A Gemma step of 0.1 s buys
// hearing words until their time has used it up: at 0.04 s each, three words. With nothing being
// heard the credit is cleared, so it cannot pile up for a later piece.
void morvel_run::gemma_with_credit() {
    if (hear_token >= 0 && hearing_credit > 0) {
        hearing_credit -= hear_word();
        return;
    }
    const double t = gemma_step();
    if (hear_token >= 0)
        hearing_credit += t;
    else
        hearing_credit = 0;
}

// Does the smallest unit of work: a translated and a heard word together, else a translated word,
// else a heard one, else a batch of Gemma's read-ahead, else a short sleep.
void morvel_run::word_step() {
    vek_orsek& o = live.orsek;
    // Speech prompt tokens are due only for the sentence now being translated. They take the
    // second place in step2, so no heard word is paired while some are left.
    const bool prefill_due = prefill_sentence >= 0 && uint64_t(prefill_sentence) == tr_sentence && !prefill_bad &&
                             prefill_fed < prefill_tokens.size();
    if (tr_token >= 0 && live.pairs && hear_token >= 0 && !prefill_due) {
        const double t0 = clk->now();
        // The first half of step2 runs on Orsek's current memory, so the translation is swapped in
        // and must be swapped out before translate_next() or the next pass uses him.
        o.swap_state(tr_state);
        o.step2(tr_token, nullptr, true, hear_state, hear_token, nullptr, true);
        o.swap_state(tr_state);
        const double t = clk->now() - t0;
        // The two words share one pass, so each slot is charged half its time.
        add_time(slot_tr_wrote, t / 2, 1);
        add_time(slot_hear_wrote, t / 2, 1);
        pair_words += 1;
        translate_next();
        hear_next();
        return;
    }
    if (tr_token >= 0) {
        const double t0 = clk->now();
        o.swap_state(tr_state);
        if (prefill_due) {
            o.step2(tr_token, nullptr, true, talker_state, prefill_tokens[prefill_fed], nullptr, false);
            ++prefill_fed;
        } else {
            o.step(tr_token, nullptr, true);
        }
        o.swap_state(tr_state);
        add_time(slot_tr_wrote, clk->now() - t0, 1);
        translate_next();
        return;
    }
    if (hear_token >= 0) {
        hear_word();
        return;
    }
    vek_gemma_translator& g = *gemma_tr;
    if (live.gemma_loaded && !translating && g.state == 0 && g.ahead_at < g.ahead.size()) {
        // At most 16 tokens per batch, so new sound or a new sentence is not kept waiting: 20 left
        // with a chunk of 32 are read as 16 and then 4.
        const size_t n = std::min<size_t>(size_t(std::min(live.gemma_chunk, 16)), g.ahead.size() - g.ahead_at);
        const double t0 = clk->now();
        live.gemma.step_batch(g.ahead.data() + g.ahead_at, int(n), false);
        const double t = clk->now() - t0;
        // in_memory mirrors what Gemma has read, so it grows by exactly the tokens of this batch.
        g.in_memory.insert(g.in_memory.end(), g.ahead.begin() + long(g.ahead_at),
                           g.ahead.begin() + long(g.ahead_at + n));
        g.ahead_at += n;
        // The first ahead_again tokens had been read before. With 5 of those in a batch of 16 that
        // took 0.32 s, 0.1 s counts as read over and 0.22 s as new.
        const size_t k = std::min(g.ahead_again, n);
        g.ahead_again -= k;
        // A moving average that schedule() compares with the lead: from 0.5 s, a batch of 0.25 s
        // brings it to 0.45 s.
        ahead_batch_s = 0.8 * ahead_batch_s + 0.2 * t;
        add_time(slot_tr_over, t * double(k) / double(n), double(k));
        add_time(slot_tr_new, t * double(n - k) / double(n), double(n - k));
        return;
    }
    const double t0 = clk->now();
    // The sleep keeps an idle loop from spinning; its measured length goes to the idle slot.
    clk->sleep(10'000'000);
    add_time(slot_idle, clk->now() - t0, 1);
}

void morvel_run::time_report(bool whole) {
    const double at = now();
    // The period's counts are added to the totals first, so the whole-run report includes the
    // last, unfinished period.
    whole_pair_words += pair_words;
    whole_slid += slid;
    const double* t = whole ? slot_time[1] : slot_time[0];
    const double* c = whole ? slot_count[1] : slot_count[0];
    const double span = whole ? at : at - last_report_at;
    const double pw = whole ? whole_pair_words : pair_words;
    const double sl = whole ? whole_slid : slid;
    const double hearing = t[slot_hear_new] + t[slot_hear_over] + t[slot_hear_again] + t[slot_hear_wrote];
    const double translating_t = t[slot_tr_new] + t[slot_tr_over] + t[slot_tr_again] + t[slot_tr_wrote];
    // Time in no slot, such as the making of speech frames; held at zero should the slots add up
    // to more than the span.
    const double other = std::max(0.0, span - t[slot_ears] - hearing - translating_t - t[slot_idle]);
    auto ms = [&](int i) { return c[i] > 0 ? 1000 * t[i] / c[i] : 0.0; };
    log("time, %s %.0f s (%d workers): ears %.1f s (%.0f s of sound); hearing %.1f s = new %.1f (%.0f, %.1f ms each) "
        "+ over %.1f (%.0f, %.1f ms each) + again %.1f (%.0f, %.1f ms each) + wrote %.1f (%.0f words, %.1f ms each); "
        "translating %.1f s = new %.1f (%.0f, %.1f ms each) + over %.1f (%.0f, %.1f ms each) + again %.1f (%.0f, "
        "%.1f ms each) + wrote %.1f (%.0f words, %.1f ms each); %.0f words of each written in pairs; %.0f positions "
        "slid, not read again; idle %.1f s; other %.1f s",
        whole ? "the whole" : "the last", span, live.team.active(), t[0], c[0], hearing, t[1], c[1], ms(1), t[2], c[2],
        ms(2), t[3], c[3], ms(3), t[4], c[4], ms(4), translating_t, t[5], c[5], ms(5), t[6], c[6], ms(6), t[7], c[7],
        ms(7), t[8], c[8], ms(8), pw, sl, t[9], other);
    // Only the period's row is cleared; row 1 keeps growing until the run ends.
    for (int i = 0; i < slots; ++i) slot_time[0][i] = slot_count[0][i] = 0;
    pair_words = slid = 0;
    last_report_at = at;
}

// Expects the stop flag to be set already, since the voice thread runs until then and is joined
// here. `finishing` is set first so that voice_test() turns false and nothing new is voiced. The
// whole-run report comes after finish_heard() so that its work is counted.
void morvel_run::finish() {
    // The stop's time counts from here, the voice's ending included.
    const double until = clk->now() + std::max(0.0, live.stop_finish_s);
    finishing = true;
    if (voice_thread.joinable()) {
        if (live.voice_queue) live.voice_queue->ready.notify_all();
        voice_thread.join();
    }
    // A worker lent to the voice comes back, for what is finished now and for the next run.
    if (lending) sizer.lend(false);
    finish_heard(until);
    time_report(true);
    log("stopped");
}

// The flag is looked at after a pass, so one pass is made even if stop was set beforehand. The run
// keeps references to events and stop, which must outlive it. A refused start returns without
// finish().
bool morvel_live::run(const morvel_events& events, const std::atomic<bool>& stop) {
    morvel_run r(*this, events, stop);
    if (!r.start()) return false;
    for (;;) {
        r.pass();
        if (stop.load()) break;
    }
    r.finish();
    return true;
}
