// The hearing front: loading either engine, the speech check, the sizes of the work per piece, one
// transcription (`write`) limited to the language's letters and trimmed, and the hearings built on it:
// a piece alone (`hear_as`), a Korean piece with the sound before it (`hear_on`) and the two-language
// hearing (`hear`, which the interpreter does not use).
#include "whisper/listen.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vad/vad.h"
#include "runtime/kit.h"
#include "runtime/team.h"
#include "whisper/laugh.h"
#include "whisper/whisper_own.h"

// A piece of 16 kHz sound passes a speech check, is written by whichever engine load set up
// (whisper, the in-house one, or library), and comes back as a vek_heard with text, language,
// scores and times. load must succeed before a hearing can give text, and load_vad before the
// check can refuse one, unless a stub stands in for the detector. All hearings go through write,
// which also hides the engines' differences. A score at or below -98 means that nothing was
// written, and the later choices rest on that.
std::function<std::unique_ptr<vek_whisper_lib>()> vek_whisper_lib_maker;

// A maker that has been set decides alone what is returned; without one the caller gets null and a
// reason to show.
std::unique_ptr<vek_whisper_lib> vek_whisper_lib_make(std::string& why) {
    if (vek_whisper_lib_maker) return vek_whisper_lib_maker();
    why = "the whisper.cpp library is not part of this build";
    return nullptr;
}

namespace {

using whisper_own::ms_since;

bool is_korean(const char* lang) { return lang && std::string(lang) == "ko"; }

// One language's transcript into the result: its three fields, then the heard text when it has words
// (else no ids). True when it was heard.
bool take(vek_heard& h, const char* lang, const vek_listen::written& w) {
    // The language was given, not detected, so its probability is set to 1. Any language but "ko",
    // null included, lands in the English fields.
    if (is_korean(lang)) {
        h.korean = w.text, h.korean_p = 1.0f, h.korean_score = w.score;
    } else {
        h.english = w.text, h.english_p = 1.0f, h.english_score = w.score;
    }
    if (w.score > -98.0f && heard_words(w.text)) {
        h.text = w.text;
        h.lang = lang ? lang : "";
        return true;
    }
    // The ids go together with the text: a caller must not get ids of a transcript that was turned
    // down.
    h.ids.clear();
    return false;
}

}  // namespace

vek_listen::vek_listen() = default;

// The library's state goes before its context, and the in-house engine before the team it was
// given a pointer to.
vek_listen::~vek_listen() {
    if (library) {
        library->free_state();
        library->free_context();
        library.reset();
    }
    whisper.reset();
    own_team.reset();
    vad.reset();
}

// The encoder makes 50 rows a second; the count is rounded up to a multiple of 32 and held to
// 1500, which is 30 seconds. For 3 s with a margin of 1 s, 200 / 32 = 6.25 becomes 7 blocks, so
// 224 rows.
int32_t vek_listen::audio_context(double seconds, double margin) {
    const int32_t rows = int32_t(32 * std::ceil((seconds + margin) * 50.0 / 32.0));
    return rows > 1500 ? 1500 : rows;
}

// This bounds a decoder that runs away: 2.5 s of sound allows 30 + 10 = 40 tokens, and the 10
// leave room for very short pieces.
int32_t vek_listen::token_limit(double seconds) { return int32_t(std::ceil(12.0 * seconds)) + 10; }

// A detector that was made but has no output weights doesn't count. write asks this too, to decide
// whether the engine still has to judge silence itself.
bool vek_listen::checked() const { return speech_check && (vad_stub || (vad && !vad->out_b.empty())); }

bool vek_listen::load(const std::string& path, int32_t n_threads) {
    threads = n_threads;
    if (in_house) {
        // A team handed in from outside is shared and not owned; only when there is none does this
        // object start its own and keep it alive for the engine.
        vek_team* t = team;
        if (!t) {
            own_team = std::make_unique<vek_team>();
            own_team->start(std::max(n_threads, 1));
            // A team starts with at most 4 members at work; the count asked for here is the count that works.
            own_team->set_active(own_team->members());
            t = own_team.get();
        }
        whisper = std::make_unique<vek_whisper>();
        if (!whisper->load(path, t)) {
            // The reason is copied first because the reset destroys it. Leaving whisper null also
            // makes the other methods treat the engine as not loaded.
            error = whisper->error;
            whisper.reset();
            return false;
        }
        // Ids below the end-of-text token are text; the special tokens lie from there on, and
        // write uses this bound to leave them out.
        text_tokens = whisper->token_eot;
        token_texts.assign(whisper->words.begin(), whisper->words.begin() + text_tokens);
    } else {
        std::string why;
        library = vek_whisper_lib_make(why);
        if (!library) {
            error = "can't load " + path + ": " + why;
            return false;
        }
        vek_whisper_lib::context_params p;
        p.use_gpu = gpu;
        p.flash_attn = flash_attention;
        // These are the two layers hear reads back with kept_layer; they have to be asked for
        // before the context is made.
        if (laugh_marks) p.kept_layers = {23, 31};
        if (!library->init_context(path, p)) {
            error = "can't load " + path;
            return false;
        }
        // An English-only model has no language tokens, so it could not be asked for Korean.
        if (!library->is_multilingual()) {
            error = path + " is an English-only model";
            return false;
        }
        bool state = library->init_state();
        // A state that can't be made on the GPU means starting over: the context is bound to the
        // GPU, so it is freed and loaded again for the CPU. Clearing gpu also stops write from
        // trying its GPU retry later.
        if (!state && gpu) {
            library->free_context();
            gpu = false;
            p.use_gpu = false;
            if (!library->init_context(path, p)) {
                error = "can't load " + path;
                return false;
            }
            state = library->init_state();
        }
        if (!state) {
            error = "no room for Whisper's state";
            return false;
        }
        text_tokens = library->token_eot();
        token_texts.clear();
        for (int32_t i = 0; i < text_tokens; ++i) token_texts.push_back(library->token_to_str(i));
    }
    // One flag per text token and language, worked out once at load. The tables end at
    // text_tokens, so a special token's id must not index them.
    english_ok.assign(size_t(text_tokens), 0);
    korean_ok.assign(size_t(text_tokens), 0);
    for (int32_t i = 0; i < text_tokens; ++i) {
        english_ok[size_t(i)] = letters_ok("", token_texts[size_t(i)], false);
        korean_ok[size_t(i)] = letters_ok("", token_texts[size_t(i)], true);
    }
    return true;
}

bool vek_listen::load_vad(const std::string& path) {
    // The new detector replaces the old one only after it has loaded, so a failed load leaves the
    // old one working.
    auto fresh = std::make_unique<vek_vad>();
    if (!fresh->load(path)) {
        error = "speech detector: " + fresh->error;
        return false;
    }
    vad = std::move(fresh);
    return true;
}

bool vek_listen::speech_in(const float* samples, int32_t n, vek_heard& h, double* first_s, double* last_s) {
    // The range starts as the whole piece, and stays so when the check is off or no window has
    // speech, so callers can use it either way.
    if (first_s) *first_s = 0.0;
    if (last_s) *last_s = double(std::max(n, 0)) / 16000.0;
    if (!checked()) return true;
    // The detector carries state from window to window; without the reset, the end of the last
    // piece would colour the start of this one.
    if (vad) vad->reset();
    if (n < 512) {
        h.speech_s = 0.0;
        return false;
    }
    int count = 0, first = -1, last = -1;
    // Windows are 512 samples (32 ms); a shorter tail is not looked at.
    for (int32_t at = 0; at + 512 <= n; at += 512) {
        const float p = vad_stub ? vad_stub(samples + at) : vad->prob(samples + at);
        if (p > 0.5f) {
            ++count;
            if (first < 0) first = at;
            last = at + 512;
        }
    }
    h.speech_s = double(count) * 512.0 / 16000.0;
    if (first >= 0) {
        if (first_s) *first_s = first / 16000.0;
        if (last_s) *last_s = last / 16000.0;
    }
    // The speech windows need not be neighbours. Four make 0.128 s and are refused, five make 0.16
    // s and pass.
    return h.speech_s >= 0.15;
}

vek_listen::written vek_listen::write(const float* samples, int32_t n, const char* lang, const std::string& prompt,
                                      int32_t audio_ctx, int32_t max_tokens, bool again,
                                      const std::vector<int32_t>* forced, std::vector<int32_t>* ids) {
    written w;
    const bool korean = is_korean(lang);
    if (whisper) {
        // again skips the encoder and decodes what it last heard, so it is right only straight
        // after a write of the same samples with the same audio_ctx.
        if (!again && !whisper->hear(samples, n, audio_ctx)) return w;
        vek_whisper::filter_fn filter;
        if (letter_filter)
            filter = [this, korean](const std::vector<vek_whisper::piece>& pieces, float* logits) {
                int32_t last[4];
                const int32_t count = int32_t(std::min<size_t>(pieces.size(), 4));
                // Only the last four ids are passed on, oldest first: with 10 pieces they are
                // pieces 6 ... 9.
                for (int32_t k = 0; k < count; ++k) last[k] = pieces[pieces.size() - size_t(count) + size_t(k)].id;
                letters_only(korean, last, count, logits);
            };
        // Once the speech check has passed a piece, the engine's own no-speech test should not
        // drop it: no probability exceeds 1.0. The library road below does the same.
        const float threshold = checked() ? 1.0f : 0.6f;
        const std::vector<int32_t> prompt_ids = prompt.empty() ? std::vector<int32_t>{} : whisper->tokenize(prompt);
        // A null or empty language means English, and so does one the model has no mark for.
        const int32_t lang_id = whisper->lang_mark(korean ? "ko" : lang && *lang ? lang : "en");
        std::vector<vek_whisper::piece> pieces;
        if (!whisper->write(lang_id < 0 ? whisper->lang_mark("en") : lang_id, max_tokens, filter, pieces, threshold,
                            prompt_ids, forced ? *forced : std::vector<int32_t>{}))
            return w;
        double sum = 0.0;
        int count = 0;
        for (const vek_whisper::piece& p : pieces)
            if (p.id < text_tokens) {
                w.text += token_texts[size_t(p.id)];
                if (ids) ids->push_back(p.id);
                sum += double(p.logp);
                ++count;
            }
        const std::string raw = w.text;
        w.text = vek_cut_repeat(vek_whole_utf8(w.text));
        // The ids must spell exactly the text returned. If a broken character or a repeat was cut,
        // they no longer do, and none are better than wrong ones as the next piece's forced start.
        if (ids && w.text != raw) ids->clear();
        // The score is the mean log probability of the text tokens: -0.2 and -0.4 give -0.3. With
        // no text token it is -99, under the -98 the callers test for.
        w.score = count ? float(sum / count) : -99.0f;
        return w;
    }
    if (!library) return w;
    // This road uses neither forced nor ids, which is why hear_on insists on the in-house engine.
    vek_whisper_lib::full_params p;
    p.n_threads = threads;
    p.initial_prompt = prompt;
    p.language = lang ? lang : "en";
    p.audio_ctx = audio_ctx;
    p.max_tokens = max_tokens;
    if (checked()) p.no_speech_thold = 1.0f;
    // The filter gets a pointer to this local, so it must outlive both calls of full below.
    letters_user user{this, korean};
    if (letter_filter) {
        p.logits_filter = &vek_listen::own_letters_filter;
        p.logits_filter_user = &user;
    }
    p.again = again;
    if (library->full(p, samples, n) != 0) {
        // A failed run on the GPU gets a fresh state and one more try; on the CPU a failure is
        // final.
        if (!gpu) return w;
        if (!library->init_state()) return w;
        if (library->full(p, samples, n) != 0) return w;
    }
    for (const std::string& s : library->segment_texts()) w.text += s;
    double sum = 0.0;
    int count = 0;
    const int32_t eot = library->token_eot();
    for (const vek_whisper_token_data& t : library->tokens())
        if (t.id < eot) {
            sum += double(t.plog);
            ++count;
        }
    w.score = count ? float(sum / count) : -99.0f;
    w.text = vek_cut_repeat(vek_whole_utf8(w.text));
    return w;
}

vek_heard vek_listen::hear_as(const float* samples, int32_t n, const char* lang, const std::string& prompt,
                              double margin) {
    const auto start = std::chrono::steady_clock::now();
    vek_heard h;
    if (!speech_in(samples, n, h)) {
        h.total_ms = h.first_ms = ms_since(start);
        return h;
    }
    const double d = double(n) / 16000.0;
    // The ids go straight into the result, and take empties them again if the text has no words.
    const written w = write(samples, n, lang, prompt, audio_context(d, margin), token_limit(d), false, nullptr, &h.ids);
    take(h, lang, w);
    h.total_ms = h.first_ms = ms_since(start);
    return h;
}

vek_heard vek_listen::hear_on(const float* samples, int32_t n, int32_t start_at, const std::vector<int32_t>& earlier,
                              const char* lang, double margin) {
    // The sound before start_at only helps if its ids are known, as they are forced as the start
    // of the output. 448000 samples are 28 s, which stays inside the encoder's 30 s.
    const bool together =
        whisper && start_at > 0 && start_at < n && !earlier.empty() && earlier.size() <= 200 && n <= 448000;
    if (!together) {
        // A start outside the piece is clamped, so the pointer stays within the samples and the
        // length never goes negative.
        const int32_t s = std::clamp(start_at, 0, std::max(n, 0));
        return hear_as(samples + s, n - s, lang, "", margin);
    }
    const auto start = std::chrono::steady_clock::now();
    vek_heard h;
    // Only the new part is checked; otherwise speech in the earlier sound would let a silent new
    // part through.
    if (!speech_in(samples + start_at, n - start_at, h)) {
        h.total_ms = h.first_ms = ms_since(start);
        return h;
    }
    // The limit counts the new part alone, since the earlier part's tokens are given and not
    // written.
    const int32_t limit = token_limit(double(n - start_at) / 16000.0);
    std::vector<int32_t> ids;
    const written w =
        write(samples, n, lang, "", audio_context(double(n) / 16000.0, margin), limit, false, &earlier, &ids);
    // The longest run of the output's ids that repeats a run of the earlier ids.
    size_t longest = 0;
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t j = 0; j < earlier.size(); ++j) {
            size_t k = 0;
            while (i + k < ids.size() && j + k < earlier.size() && ids[i + k] == earlier[j + k]) ++k;
            longest = std::max(longest, k);
        }
    // Five ids in a row taken from the earlier text, or a full token limit, suggest that the
    // decoder repeated itself instead of going on. The new part is then heard alone, and the time
    // covers both tries.
    if (longest >= 5 || int32_t(ids.size()) >= limit) {
        vek_heard again = hear_as(samples + start_at, n - start_at, lang, "", margin);
        again.total_ms = again.first_ms = ms_since(start);
        again.heard_twice = true;
        return again;
    }
    if (take(h, lang, w)) h.ids = ids;
    h.total_ms = h.first_ms = ms_since(start);
    return h;
}

vek_heard vek_listen::hear(const float* samples, int32_t n, const std::string& prompt, double margin) {
    return hear(samples, n, prompt, prompt, margin);
}

// English is always written first, and Korean only when the probabilities or the settings call for
// it. The choice between them then fills text and lang, while each language's own fields keep what
// was written.
vek_heard vek_listen::hear(const float* samples, int32_t n, const std::string& english_prompt,
                           const std::string& korean_prompt, double margin) {
    const auto start = std::chrono::steady_clock::now();
    vek_heard h;
    double first_s = 0.0, last_s = 0.0;
    if (!speech_in(samples, n, h, &first_s, &last_s)) {
        h.total_ms = h.first_ms = ms_since(start);
        return h;
    }
    const double d = double(n) / 16000.0;
    const int32_t ctx = audio_context(d, margin), limit = token_limit(d);
    const written en = write(samples, n, "en", english_prompt, ctx, limit, false);
    h.first_ms = ms_since(start);
    // The language probabilities.
    float es = 0.0f, ks = 0.0f;
    bool scored = false;
    if (whisper) {
        std::vector<float> logits;
        if (whisper->lang_scores(logits)) {
            es = logits[size_t(whisper->lang_mark("en"))];
            ks = logits[size_t(whisper->lang_mark("ko"))];
            scored = true;
        }
    } else if (library) {
        scored = library->lang_scores(threads, es, ks);
    }
    if (scored) {
        // Taking the larger score off first keeps exp from overflowing and changes no ratio.
        // Scores of 2 and 4 become exp(-2) = 0.135 and 1, so English gets 0.12 and Korean 0.88.
        const float m = std::max(es, ks);
        const double e = std::exp(double(es - m)), k = std::exp(double(ks - m));
        h.english_p = float(e / (e + k));
        h.korean_p = float(k / (e + k));
    }
    h.english = en.text;
    h.english_score = en.score;
    // compared is set only together with korean_pass, so the comparison below always has a Korean
    // transcript to look at.
    bool korean_pass = false, compared = false;
    if (!compare) {
        korean_pass = h.korean_p > h.english_p || always_both;
    } else if (d < compare_below_s) {
        korean_pass = compared = true;
    } else if (h.korean_p > h.english_p) {
        korean_pass = true;
        compared = h.korean_p < sure_p;
    } else if (h.english_p < sure_p) {
        korean_pass = compared = true;
    } else {
        // English is sure here. A Korean pass made only for always_both fills its fields but can't
        // win, since nothing is compared and English is likelier.
        korean_pass = always_both;
    }
    written ko;
    if (korean_pass) {
        // The same samples and ctx as the English pass are what make it possible to reuse its
        // encoding.
        ko = write(samples, n, "ko", korean_prompt, ctx, limit, reuse_encoding);
        h.korean = ko.text;
        h.korean_score = ko.score;
    }
    const bool plain_korean = korean_pass && h.korean_p > h.english_p;
    bool choose_korean = plain_korean;
    if (compared) {
        const bool en_words = heard_words(en.text), ko_words = heard_words(ko.text);
        // A pass that failed loses to one with words, and words beat none. When both have words,
        // the likelier language gets a small lead: Korean at -0.5 with p 0.6 makes -0.602, English
        // at -0.4 with p 0.4 makes -0.583, so English wins. The floor of 1e-6 keeps log away from
        // zero.
        if (en.score <= -98.0f)
            choose_korean = ko.score > -98.0f && ko_words ? true : plain_korean;
        else if (ko.score <= -98.0f)
            choose_korean = en_words ? false : plain_korean;
        else if (en_words != ko_words)
            choose_korean = ko_words;
        else if (en_words && ko_words)
            choose_korean = ko.score + 0.2 * std::log(std::max(double(h.korean_p), 1e-6)) >
                            en.score + 0.2 * std::log(std::max(double(h.english_p), 1e-6));
    }
    const written& chosen = choose_korean ? ko : en;
    h.text = chosen.text;
    h.lang = choose_korean ? "ko" : "en";
    if (chosen.score <= -98.0f || !heard_words(chosen.text)) {
        h.text.clear();
        h.lang.clear();
    }
    // Only the library was asked to keep layers at load, so the in-house engine gives no laughs
    // here.
    if (laugh_marks && library) {
        int32_t r23 = 0, w23 = 0, r31 = 0, w31 = 0;
        const float* a = library->kept_layer(23, &r23, &w23);
        const float* b = library->kept_layer(31, &r31, &w31);
        if (a && b && r23 == r31 && w23 == w31) {
            const std::vector<vek_laugh_span> spans = vek_laughs_in(a, b, r23, w23, int(std::ceil(d * 50.0)));
            h.laughs.insert(h.laughs.end(), spans.begin(), spans.end());
            if (!spans.empty()) {
                // The marks are placed over the stretch with speech, not the whole piece, as
                // silence at the ends has no text. An empty text becomes a lone "<laugh>", which
                // then needs a language.
                h.text = vek_mark_laughs(h.text, spans, first_s, last_s);
                if (h.lang.empty()) h.lang = choose_korean ? "ko" : "en";
            }
        }
    }
    h.total_ms = ms_since(start);
    return h;
}

void vek_listen::warm() {
    if (!whisper && !library) return;
    // A second of silence goes straight to write, since the speech check would stop it before the
    // engine ran. Few rows and two tokens keep it short, and the result is dropped.
    const std::vector<float> silence(16000, 0.0f);
    write(silence.data(), 16000, "en", "", 64, 2, false);
}
