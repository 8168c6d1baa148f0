// The state of one run of the interpreter loop and its work items (hearing, sentence building,
// translating, saying, voicing). Internal to the live code and its tests.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "live/cutter.h"
#include "live/live.h"
#include "runtime/kit.h"
#include "runtime/printf_like.h"
#include "runtime/team_sizer.h"

struct vek_talker;
struct morvel_talker_free {
    void operator()(vek_talker* t) const;
};

using morvel_conv = std::vector<std::vector<float>>;

// True when the text's words end in a 1-3 word phrase said four times in a row (the last word, which
// may be unfinished, is left out).
bool morvel_repeats_at_end(const std::string& text);

// printf into a log line of at most 1023 bytes, cut back to whole UTF-8 characters.
std::string morvel_format_line(const char* fmt, va_list ap);
std::string morvel_format_line(const char* fmt, ...) VEK_PRINTF_LIKE(1, 2);

// The leading quiet of a voice's 24 kHz sound, trimmed alike for both voices: sound waits in `held`
// until a 20 ms frame louder than -50 dB comes; then 60 ms of the quiet before it are kept and true is
// returned with `from`, the first sample of `held` to pass on. Until then `held` keeps its last 60 ms.
bool morvel_leading_quiet(std::vector<float>& held, size_t& from);

// Splits a translation for the voice: a part ends after ',' or ';' and a blank once it holds more
// than 3 words; a last part of at most 3 words joins the one before.
std::vector<std::string> morvel_voice_parts(const std::string& text);

// The trailing quiet the voice thread keeps after an item, in 24 kHz samples, and the seconds of
// speech reckoned to be waiting (-1 when not reckoned).
struct morvel_tail_keep {
    uint64_t samples = 0;
    double waiting = -1;
};
morvel_tail_keep morvel_tail_quiet(const std::string& text, bool queued, double waiting);

// Everything the voice thread needs; it runs until `stop` is set.
struct morvel_voice_thread_args {
    morvel_voice_queue* queue = nullptr;
    const std::atomic<bool>* stop = nullptr;    // the run's stop flag
    const std::atomic<bool>* ending = nullptr;  // set when the run object goes without a stop
    std::function<bool()> voice_test;
    std::function<double()> now;  // seconds since the run start
    const morvel_events* events = nullptr;
    std::function<void(const std::string&)> log;  // an already formatted line
};
void morvel_voice_thread(morvel_voice_thread_args args);

struct morvel_run {
    // ---- run-local records ----
    using piece = morvel_piece;
    struct sentence {
        std::string heard, with_terms, translation;
        double dur = 0;        // seconds of sound it took
        double end = 0;        // when its sound ended, seconds of `clock`
        double voice_at = -1;  // when Orsek's own voice started playing it
    };
    struct earlier {
        std::vector<float> rows;
        int32_t row_count = 0;
        double seconds = 0;
        std::vector<int32_t> tokens;
        int32_t pos = 0;
        morvel_conv conv;
    };
    struct said {
        std::string text;
        std::vector<int32_t> tokens;
        int32_t pos = 0;
        int32_t count = 0;
        morvel_conv conv;
    };
    struct wrote_piece {
        double start = 0, end = 0;
        std::vector<int32_t> tokens;
    };
    struct x_mark {
        double ready_at = -1;
        double start_at = -1;
        double time_at_start[10] = {};
        double count_at_start[10] = {};
        double busy_at_start = 0;
    };

    morvel_live& live;
    const morvel_events& ev;
    const std::atomic<bool>& stop;
    std::shared_ptr<morvel_clock> clk;
    bool english = false;
    double run_start = 0;  // clk->now() when the run began

    // ---- sound and cutting ----
    morvel_cutter cut{live.vad};
    double last_arrival = -1;  // run seconds; -1 while unset
    // The sound of one pass. Its buffer and the interpreter's swap at every take, so the two keep their
    // size instead of being made afresh by whichever thread pushes next.
    std::vector<float> taken;
    bool was_listening = true;

    // ---- Orsek's conversations and prompts ----
    vek_orsek_state hear_state, tr_state, talker_state;
    std::vector<int32_t> hear_head, hear_tail, tr_head, tr_tail, voice_head;
    morvel_conv voice_head_conv;

    std::vector<sentence> sentences;
    std::deque<uint64_t> to_translate;
    std::deque<uint64_t> own_voice_texts;
    std::string pending_text;
    double pending_dur = 0;
    double heard_end = -1;  // where the last heard piece ended, seconds of the sample clock; -1: none yet
    std::vector<earlier> earlier_list;
    std::vector<said> said_list;
    std::deque<wrote_piece> wrote_pieces;
    std::vector<x_mark> x_marks;
    bool hearing_active = false, hearing_memory_built = false, hearing_memory_ready = false;
    bool translating = false, translation_memory_built = false;
    bool talking = false, prefill_bad = false;
    int32_t hear_token = -1, tr_token = -1;
    int32_t open_rows_fed = 0;
    uint64_t tr_sentence = 0;
    int32_t prefill_sentence = -1;
    std::vector<int32_t> prefill_tokens;
    uint64_t prefill_fed = 0;
    double own_play_end = 0;
    double gemma_step_s = 0.1;
    double ahead_batch_s = 0.5;
    double hearing_credit = 0;
    double translation_credit = 0;  // Gemma's seconds owed for the last Whisper piece heard while it waited
    double voice_busy_s = 0;
    double max_gap = 0;
    // Time slots: [0] the current report period, [1] the whole run.
    // Where the loop's time goes, for its reports: [0] since the last report, [1] the whole run.
    enum slot : int {
        slot_ears,        // Orsek's ears or Whisper over new sound
        slot_hear_new,    // hearing: rows read for the first time
        slot_hear_over,   // hearing: rows read over (an open piece grew)
        slot_hear_again,  // hearing: rows read again after the memory was trimmed
        slot_hear_wrote,  // hearing: words written
        slot_tr_new,      // translating: positions read for the first time
        slot_tr_over,     // translating: positions read over
        slot_tr_again,    // translating: positions read again
        slot_tr_wrote,    // translating: words written
        slot_idle,        // waiting for sound
        slots
    };
    double slot_time[2][slots] = {};
    double slot_count[2][slots] = {};
    double pair_words = 0, slid = 0, whole_pair_words = 0, whole_slid = 0;
    double last_report_at = 0, next_report_at = 60;

    // ---- hearing with Orsek's ears ----
    bool hear_guarded = false;
    int32_t base_pos = 0, live_pos = 0;
    morvel_conv base_conv, live_conv, head_conv;
    std::vector<float> piece_rows;
    int32_t piece_row_count = 0;
    std::vector<int32_t> heard_ids;
    double memory_sound_s = 0;
    static constexpr double memory_limit_s = 12.0;
    static constexpr double memory_keep_s = 4.0;
    std::vector<float> open_rows;  // scratch: the open piece's encoding

    // Seconds of hearing work per second of sound heard with Orsek's ears (a moving average over pieces,
    // from the time slots of hearing between a piece's start and its end), and how many pieces it holds.
    double hear_speed = 0;
    int32_t hear_measures = 0;
    double hear_spent = 0;  // the hearing slots' whole-run time when the piece being heard was started

    // ---- hearing with Whisper ----
    double ear_speed = 0;
    int32_t ear_measures = 0;
    int32_t ear_mode = -1;

    // ---- translating ----
    morvel_conv tr_head_conv, tr_base_conv;
    int32_t tr_base_pos = 0;
    int32_t source_pos = 0, source_count = 0;
    std::vector<int32_t> tr_ids;
    bool tr_guarded = false;
    double token_s = 0.06;
    double last_token_at = -1;
    uint64_t front_bytes = 0;
    std::string front_text;
    double ids_per_letter = 0.6;
    std::unique_ptr<vek_gemma_translator> gemma_tr;
    std::string ahead_text;
    bool ahead_text_set = false;

    // ---- Orsek's own voice ----
    std::unique_ptr<vek_talker, morvel_talker_free> talker;
    uint64_t voiced = 0;
    bool own_before_sound = false;
    std::vector<float> own_held, talk_out, talk_row;

    // ---- the Sirel voice thread and lending ----
    std::thread voice_thread;
    std::atomic<bool> voice_ending{false};
    std::atomic<bool> finishing{false};  // the run is stopping: nothing more is voiced
    bool lending = false;
    bool voice_was_busy = false;
    double busy_mark = 0;
    // How many of the worker team's members run, for this run; the tuner's changes as last logged.
    vek_team_sizer sizer{live.team, live.self_sizing};
    int32_t changes_seen = 0;

    morvel_run(morvel_live& live, const morvel_events& ev, const std::atomic<bool>& stop);
    ~morvel_run();
    morvel_run(const morvel_run&) = delete;
    morvel_run& operator=(const morvel_run&) = delete;

    // ---- the loop (live_loop.cpp) ----
    bool start();         // false: refused (logged)
    void pass();          // one pass of the loop
    // Takes the sound pushed since the last take to the cutter (or past it, while not listening); whether
    // the loop listens now.
    bool take_waiting();
    // What a stop would not keep if the program ended now, into the interpreter's `unkept`.
    void publish_unkept();
    void finish();        // the end of the run
    // At the stop: the pieces, the sentence and the translations under way, until `until` (clock seconds).
    void finish_heard(double until);
    // The seconds hearing a piece is expected to take, at the hearing speed measured in this run.
    double hear_price(const piece& p) const;
    double now() const { return clk->now() - run_start; }
    void log(const char* fmt, ...) VEK_PRINTF_LIKE(2, 3);
    bool voice_test() const;
    void add_time(slot which, double seconds, double amount);
    // One per-token pass of Orsek with word scores in a conversation, timed into a slot; its seconds.
    double orsek_word(vek_orsek_state& state, int32_t id, slot which);
    std::string apply_terms(const std::string& text) const;
    void take_sound(const std::vector<float>& taken);
    // Sound pushed out before it was taken: the speech under way is cut there, the sample clock moves past
    // it and cutting starts afresh.
    void sound_dropped(uint64_t n);
    // Pieces the cutter let go because their start went with dropped sound: counted and logged.
    void report_ran_on();
    // The pieces waiting to be heard hold at most the interpreter's waiting_cap_s: the oldest go.
    void bound_pieces();
    void schedule();
    void report_pass_failures();  // the models' pass failures go to the log
    void word_step();
    void gemma_with_credit();
    void hear_open_piece();
    void start_orsek_translation();
    void time_report(bool whole);
    std::vector<int32_t> encode_outside(const std::string& text) const;  // all of it outside text

    // ---- hearing (live_hear.cpp) ----
    static std::string chat_head(const std::string& system);
    void prepare_hearing();
    void feed_open_rows(const std::vector<float>& rows, int32_t from, int32_t to);
    void start_hearing();
    void hear_next();
    double hearing_time() const;  // the whole run's time in the ears and hearing slots
    double hear_word();  // one hearing pass of hear_token, then hear_next; its seconds
    bool check_repeat(std::vector<int32_t>& ids) const;
    // Hears the front piece; with the sound before it only when that is expected to take at most most_s.
    void hear_with_whisper(double most_s = std::numeric_limits<double>::infinity());
    void whisper_or_gemma();  // a waiting piece heard by Whisper, or a Gemma step it owes
    std::vector<int32_t> trim_blank_ids(std::vector<int32_t> ids) const;

    // ---- sentences (live_sentences.cpp) ----
    void on_heard_piece(const piece& p, const std::string& text);
    void sentence_ready(const std::string& text, double sound_s, double end_s, const char* reason);

    // ---- translating (live_translate.cpp) ----
    void prepare_translation();
    void translate_next();
    void translate_word();  // one translating pass of tr_token, then translate_next
    bool start_gemma_translation();
    double gemma_step();
    void gemma_ahead_after(const std::string& text);

    // ---- said sentences (live_said.cpp) ----
    void pull_front(const std::string& text, uint64_t ids);
    void say(const std::string& text, uint64_t ids, bool guarded);
    void voice_push(const std::string& text, bool more, double at);

    // ---- lending a worker to the Sirel voice (live_voice.cpp) ----
    void decide_lending();
    void lending_step();

    // ---- Orsek's own voice (live_own_voice.cpp) ----
    void own_voice_setup();  // start of a run without the Sirel voice
    void make_talker();      // every run
    void begin_prefill(uint64_t id);
    void prefill_update();  // after an id is written for the prefilled sentence
    void start_own_voice();
    void own_voice_step();
};
