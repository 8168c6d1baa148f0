// Orsek's own voice: speech prompts, the sentence splitter, the talker that drives Orsek, the code
// generator and the codec decoder frame by frame, the one-prompt speaker and the WAV writer.
#include "orsek/talk.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orsek/codec.h"
#include "orsek/orsek.h"
#include "orsek/voice.h"
#include "orsek/words.h"
#include "os/paths.h"

namespace {

// Turns text into speech one frame at a time. A prompt is read into the language model first; each
// call of next then draws one code per codebook from the model's hidden state, passes the codes to
// the codec and returns an embedding, which the caller must step the model with before calling
// next again. vek_speak is that loop for a single prompt. start clears the counters, the code
// history and the sentence list, so it has to run before the first next and before a list is set.
// With a list, next reads the following sentence's prompt by itself when one ends.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A carriage return is not blank here and counts as part of a word or sentence.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Allows 10 frames per blank-separated word plus 25: three words give 55, an empty text 25. next
// ends a sentence that reaches this many frames without an end code.
int32_t frame_cap_for(const std::string& sentence) {
    int32_t words = 0;
    bool in_word = false;
    for (char c : sentence) {
        if (blank(c))
            in_word = false;
        else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return 10 * words + 25;
}

// The leading decimal number of a text (sign, digits, point, exponent); NaN when there is none, so
// that a text without a number is refused like any other unusable value.
double leading_number(const char* s) {
    const char* p = s;
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
    }
    // At least one digit is needed on either side of the point: "-" and "." give NaN, while "5."
    // and ".5" pass.
    if (p == digits || (p == digits + 1 && *digits == '.')) return NAN;
    // An exponent counts only when a digit follows it, so "2e" and "2e+" are read as 2.
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (*e >= '0' && *e <= '9') {
            p = e;
            while (*p >= '0' && *p <= '9') ++p;
        }
    }
    // Only the scanned characters reach strtod, which keeps its other forms out: "0x10" gives 0
    // and "1.5abc" gives 1.5.
    return std::strtod(std::string(start, p).c_str(), nullptr);
}

// Both texts open with the end marker: the head closes the turn before it, the tail closes the
// user text placed between them.
const char* const turn_head = "<|im_end|>\n<|im_start|>user\n";
const char* const turn_tail = "<|im_end|>\n<|im_start|>assistant\n<think></think><|audio_start|>";

}  // namespace

// ---- prompts and sentences ----

std::string vek_tts_system(const std::string& language, bool female) {
    return "Perform TTS in " + language + " using a " + (female ? "female" : "male") + " voice.";
}

std::string vek_tts_head(const std::string& system) {
    return "<|startoftext|><|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n";
}

std::string vek_tts_prompt(const std::string& sentence, const std::string& system) {
    return vek_tts_head(system) + sentence + turn_tail;
}

// The byte range tells encode_prompt where the sentence lies in the prompt. It starts at the
// length of the head, so the head must be built from the same system text as the prompt itself.
std::vector<int32_t> vek_tts_ids(const vek_words& words, const std::string& sentence, const std::string& system) {
    const uint64_t from = vek_tts_head(system).size();
    return words.encode_prompt(vek_tts_prompt(sentence, system), {{from, from + sentence.size()}});
}

// A sentence ends at a point, exclamation or question mark only when a blank or the end of the
// text follows, after closing quotes and brackets. "Pi is 3.14. Wait... Go" gives "Pi is 3.14.",
// "Wait..." and "Go". Blank text gives an empty list.
std::vector<std::string> vek_sentences(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    auto close = [&] {
        std::string t = trim(cur);
        if (!t.empty()) out.push_back(std::move(t));
        cur.clear();
    };
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i++];
        cur += c;
        if (c != '.' && c != '!' && c != '?') continue;
        // Closing quotes and brackets stay with the sentence they close.
        for (;;) {
            if (i < n && (text[i] == '"' || text[i] == '\'' || text[i] == ')' || text[i] == ']')) {
                cur += text[i++];
                continue;
            }
            // These are the UTF-8 bytes of the right single and right double quotation marks. The
            // length test comes first so that all three bytes exist.
            if (i + 3 <= n && uint8_t(text[i]) == 0xE2 && uint8_t(text[i + 1]) == 0x80 &&
                (uint8_t(text[i + 2]) == 0x99 || uint8_t(text[i + 2]) == 0x9D)) {
                cur.append(text, i, 3);
                i += 3;
                continue;
            }
            break;
        }
        if (i == n || blank(text[i])) close();
    }
    // Keeps a last piece that has no closing mark; when nothing is left, close adds nothing.
    close();
    return out;
}

// ---- settings ----

vek_talk_settings vek_talk_settings_from(const char* temp, const char* rep, const char* rep_win, const char* eos_log) {
    // A null text keeps the default silently; an unusable one keeps it with a message.
    vek_talk_settings s;
    if (temp) {
        const double v = leading_number(temp);
        // Zero is refused because next divides by the temperature. A text without a number arrives
        // as NaN and fails the isfinite test.
        if (std::isfinite(v) && v > 0.0 && v <= 10.0)
            s.temp = float(v);
        else
            std::fprintf(stderr, "vek-voice: VEK_TEMP=%s is not a temperature above 0 and up to 10; %.1f is used\n",
                         temp, double(s.temp));
    }
    if (rep) {
        const double v = leading_number(rep);
        // A penalty below 1 would raise the scores of repeated codes instead of lowering them.
        if (std::isfinite(v) && v >= 1.0 && v <= 10.0)
            s.rep = float(v);
        else
            std::fprintf(stderr, "vek-voice: VEK_REP=%s is not a penalty from 1 to 10; %.1f is used\n", rep,
                         double(s.rep));
    }
    if (rep_win) {
        const double v = leading_number(rep_win);
        // A decimal integer: the leading number's whole part.
        if (std::isfinite(v) && v >= 0.0 && v <= 100000.0)
            s.rep_win = int32_t(v);
        else
            std::fprintf(stderr, "vek-voice: VEK_REP_WIN=%s is not a frame count from 0 to 100000; %d is used\n",
                         rep_win, s.rep_win);
    }
    // Being set is enough: an empty value or "0" turns the log on too.
    s.eos_log = eos_log != nullptr;
    return s;
}

const vek_talk_settings& vek_talk_settings_env() {
    // The environment is read once, at the first call; later changes to it have no effect.
    static const vek_talk_settings s = vek_talk_settings_from(std::getenv("VEK_TEMP"), std::getenv("VEK_REP"),
                                                              std::getenv("VEK_REP_WIN"), std::getenv("VEK_EOS_LOG"));
    return s;
}

// ---- the talker ----

void vek_talker::set_head(const std::vector<int32_t>& ids, const std::vector<std::vector<float>>& conv) {
    // The states must be those the model had right after reading exactly these ids, since
    // read_fresh continues from them as if it had just read the head.
    head_ids = ids;
    head_conv = conv;
}

// Places the model at the end of ids. When they begin with the kept head, only the rest is read: a
// head of 40 ids and a prompt of 52 leave 12 to read.
void vek_talker::read_fresh(const std::vector<int32_t>& ids) {
    if (!lm || ids.empty()) return;
    const size_t h = head_ids.size();
    // The kept head is used only when its states fit this model's memory.
    bool fits = head_conv.size() == lm->conv.size();
    for (size_t i = 0; fits && i < head_conv.size(); ++i) fits = head_conv[i].size() == lm->conv[i].size();
    // The strict length test keeps std::equal inside ids and leaves at least one id to read, so
    // the hidden state that next starts from comes from this prompt.
    if (fits && h > 0 && h < ids.size() && std::equal(head_ids.begin(), head_ids.end(), ids.begin())) {
        // Only the position and the convolution states are put back. The first h attention rows
        // are used as they lie in the memory, so they must still be the head's.
        lm->pos = int32_t(h);
        lm->conv = head_conv;
        lm->step_batch(ids.data() + h, nullptr, int32_t(ids.size() - h), false, nullptr);
    } else {
        lm->reset();
        lm->step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
    }
}

// Does not touch the language model, so the prompt may be read before it. It zeroes prompt_ms,
// which is why callers store the measured time afterwards.
void vek_talker::start(uint32_t seed, int32_t max_frames_arg) {
    prompt_ms = gen_ms = codec_ms = step_ms = speak_ms = 0;
    frames_made = 0;
    sentences_begun = 0;
    sentences_cut = 0;
    sentence_frames.clear();
    max_frames = max_frames_arg;
    if (codec) codec->reset();
    rng.seed(seed);
    code_history.clear();
    const size_t n = voice ? size_t(std::max(0, voice->n_codes)) : 0;
    weights.assign(n, 0.0);
    seen.assign(n, 0);
    // No word table and an empty list put next into single-prompt mode; begin_sentences fills both
    // in after this call.
    words = nullptr;
    sentences.clear();
    sentence_index = 0;
    frames_in_sentence = 0;
    frame_cap = 0;
    finished = false;
}

void vek_talker::begin(const std::vector<int32_t>& ids, uint32_t seed, int32_t max_frames_arg) {
    const double t0 = now_ms();
    read_fresh(ids);
    const double ms = now_ms() - t0;
    start(seed, max_frames_arg);
    prompt_ms = ms;
}

// With prompt_now false, or without a word table, the first sentence is not read here, and the
// caller must have read its prompt before the first next.
void vek_talker::begin_sentences(const vek_words* words_arg, const std::string& text, uint32_t seed,
                                 int32_t max_frames_arg, bool continue_turns_arg, bool prompt_now) {
    std::vector<std::string> list = vek_sentences(text);
    // Blank text still gives one entry, so sentences[0] below exists.
    if (list.empty()) list.push_back(text);
    if (prompt_now && words_arg) {
        const double t0 = now_ms();
        read_fresh(vek_tts_ids(*words_arg, list[0], system));
        const double ms = now_ms() - t0;
        start(seed, max_frames_arg);
        prompt_ms = ms;
    } else {
        start(seed, max_frames_arg);
    }
    words = words_arg;
    sentences = std::move(list);
    sentence_index = 0;
    continue_turns = continue_turns_arg;
    frame_cap = frame_cap_for(sentences[0]);
    sentences_begun = 1;
}

void vek_talker::next_sentence() {
    const double t0 = now_ms();
    sentence_index += 1;
    // Both branches yield a temporary string, whose life the reference extends to the end of the
    // function.
    const std::string& s = sentence_index < sentences.size() ? sentences[sentence_index] : std::string();
    if (lm && words) {
        // With continue_turns the memory grows and the new sentence follows what was already
        // spoken; otherwise each sentence starts again from its own prompt.
        if (continue_turns && voice) {
            // Close the spoken turn with a frame of end codes, then add the sentence as a new user turn.
            std::array<int32_t, vek_voice::books> ends;
            // next drops a frame that holds an end code without feeding it back, so the model has
            // not yet been given the end of its turn.
            ends.fill(voice->n_codes - 1);
            feed.assign(size_t(lm->n_embd), 0.0f);
            voice->feedback(ends.data(), feed.data());
            lm->step(-1, feed.data(), false);
            const std::string head = turn_head;
            const std::vector<int32_t> ids =
                words->encode_prompt(head + s + turn_tail, {{uint64_t(head.size()), uint64_t(head.size() + s.size())}});
            if (!ids.empty()) lm->step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
        } else {
            read_fresh(vek_tts_ids(*words, s, system));
        }
    }
    // The repetition penalty starts afresh with each sentence, while frames_made runs on because
    // max_frames limits the whole talk.
    code_history.clear();
    frames_in_sentence = 0;
    frame_cap = frame_cap_for(s);
    sentences_begun += 1;
    prompt_ms += now_ms() - t0;
}

// Makes at most one frame. True means the embedding is filled and must be stepped through the
// model before the next call. False means the talk is over, or that a part is missing, in which
// case finished stays unset.
bool vek_talker::next(std::vector<float>& samples, float* embedding) {
    if (finished) return false;
    if (!lm || !voice || !codec || !embedding) return false;
    // The arrays below have vek_voice::books entries, and the generator reads its input from
    // hidden, so both sizes are settled before either is used.
    if (voice->n_in != lm->n_embd || voice->n_books != vek_voice::books || int32_t(lm->hidden.size()) < voice->n_in) {
        std::fprintf(stderr, "vek-voice: the code generator's input (%d) does not match Orsek's width (%d)\n",
                     voice->n_in, lm->n_embd);
        codec->flush(samples);
        finished = true;
        return false;
    }
    const vek_talk_settings& st = settings ? *settings : vek_talk_settings_env();
    const int32_t nb = voice->n_books, nc = voice->n_codes, end = nc - 1;
    // The entries must add up to the number of codebooks: the passes take order[0..5] and
    // order[6..11], and a codebook left out would keep the code -1.
    static constexpr int32_t schedule[2] = {6, 6};
    if (int32_t(weights.size()) != nc) weights.assign(size_t(nc), 0.0);
    if (int32_t(seen.size()) != nc) seen.assign(size_t(nc), 0);

    std::array<int32_t, vek_voice::books> order;
    std::array<int32_t, vek_voice::books> codes;
    std::vector<int32_t>& list = pass_list;
    for (;;) {
        const double t0 = now_ms();
        for (int32_t i = 0; i < nb; ++i) order[size_t(i)] = i;
        // The shuffle draws from the same generator as the codes, so one more or one fewer draw
        // anywhere changes everything after it for a given seed.
        std::shuffle(order.begin(), order.end(), rng);
        // -1 marks a codebook not drawn yet; the second pass is called with the first pass's codes
        // filled in.
        codes.fill(-1);
        voice->begin_frame(lm->hidden.data());
        double chance_none = 1.0;  // that no codebook drew the end code
        size_t at = 0;
        for (int32_t s : schedule) {
            list.assign(order.begin() + long(at), order.begin() + long(at + size_t(s)));
            at += size_t(s);
            voice->pass(codes.data(), list, logits);
            // The callback gets the scores before the repetition penalty and the temperature.
            if (on_scores) on_scores(list, logits);
            const size_t frames = code_history.size() / size_t(nb);
            for (size_t u = 0; u < list.size(); ++u) {
                const int32_t b = list[u];
                float* x = logits.data() + u * size_t(nc);
                // Repetition penalty over the codebook's codes of the last rep_win frames.
                const size_t n = std::min(size_t(std::max(0, st.rep_win)), frames);
                // The marks make a code pay once however often it occurs in the window; otherwise
                // the penalty would multiply with each repeat.
                std::fill(seen.begin(), seen.end(), uint8_t(0));
                for (size_t f = frames - n; f < frames; ++f) {
                    const int32_t k = code_history[f * size_t(nb) + size_t(b)];
                    if (k >= 0 && k < nc && !seen[size_t(k)]) {
                        seen[size_t(k)] = 1;
                        // Both signs must go down: with a penalty of 2, a score of 3 becomes 1.5
                        // and -3 becomes -6. Dividing a negative score would favour the repeat.
                        x[k] = x[k] > 0 ? x[k] / st.rep : x[k] * st.rep;
                    }
                }
                // Subtracting the largest score makes the top weight exp(0) = 1, so finite scores
                // cannot overflow and the sum is at least 1.
                float mx = x[0];
                for (int32_t k = 1; k < nc; ++k) mx = std::max(mx, x[k]);
                double sum = 0.0;
                for (int32_t k = 0; k < nc; ++k) {
                    weights[size_t(k)] = std::exp(double(x[k] - mx) / double(st.temp));
                    sum += weights[size_t(k)];
                }
                // End chances of 0.1 and 0.2 in two codebooks leave 0.9 x 0.8 = 0.72 for none, and
                // the log shows 0.28.
                chance_none *= 1.0 - weights[size_t(end)] / sum;
                // The canonical double of 64 bits from two 32-bit draws.
                const double a = double(rng()), a2 = double(rng());
                double uu = (a + a2 * 4294967296.0) * 0x1p-64;
                // The sum above can round up to 2^64 and give exactly 1; the draw must stay below
                // it.
                if (uu >= 1.0) uu = 0.9999999999999999;
                double t = uu * sum;
                int32_t code = end;
                // Walks the weights until the draw is used up. Weights 1, 0.5, 0.5 and a draw of
                // 0.6 give t = 1.2, then 0.2, then -0.3, so code 1 is taken. If rounding leaves t
                // above 0 after the last weight, the end code set above stands.
                for (int32_t k = 0; k < nc; ++k) {
                    t -= weights[size_t(k)];
                    if (t <= 0) {
                        code = k;
                        break;
                    }
                }
                codes[size_t(b)] = code;
            }
        }
        gen_ms += now_ms() - t0;
        if (st.eos_log) std::fprintf(stderr, "vek-eos %d %.6f\n", frames_made, 1.0 - chance_none);

        // One end code in any codebook ends the speech, and the other codes of that frame are
        // dropped.
        bool has_end = false;
        for (int32_t b = 0; b < nb; ++b) has_end |= codes[size_t(b)] == end;
        const bool no_list = sentences.empty();
        enum { accept, sentence_end, finish } what;
        if (has_end)
            what = no_list ? finish : sentence_end;
        else if (no_list)
            what = frames_made < max_frames ? accept : finish;
        else if (frames_in_sentence >= frame_cap) {
            // Counts only sentences stopped by their own frame cap, not those stopped by
            // max_frames.
            sentences_cut += 1;
            what = sentence_end;
        } else
            what = frames_made < max_frames ? accept : sentence_end;

        if (what == sentence_end) {
            sentence_frames.push_back(frames_in_sentence);
            // Once max_frames is reached no further sentence begins, even if some are left in the
            // list.
            if (sentence_index + 1 >= sentences.size() || frames_made >= max_frames) {
                what = finish;
            } else {
                // This moves the model on to the new prompt, so the loop draws a new frame from
                // the new hidden state within the same call.
                next_sentence();
                continue;
            }
        }
        if (what == finish) {
            // The codec gets the buffer once more here, so the caller should take samples after a
            // false return too.
            codec->flush(samples);
            finished = true;
            return false;
        }
        // Only accepted frames enter the history, nb codes each, which is what lets the penalty
        // find codebook b of frame f at f * nb + b.
        code_history.insert(code_history.end(), codes.begin(), codes.begin() + nb);
        const double t1 = now_ms();
        codec->frame(codes.data(), samples);
        codec_ms += now_ms() - t1;
        voice->feedback(codes.data(), embedding);
        frames_made += 1;
        frames_in_sentence += 1;
        return true;
    }
}

// ---- stand-alone operations ----

vek_speak_stats vek_speak(vek_orsek& lm, vek_voice& voice, vek_codec& codec, const std::vector<int32_t>& ids,
                          uint32_t seed, std::vector<float>& samples, int32_t max_frames) {
    const double t_start = now_ms();
    vek_talker T;
    T.lm = &lm;
    T.voice = &voice;
    T.codec = &codec;
    const double t0 = now_ms();
    // This talker has no kept head, so the model is reset and the whole prompt read.
    T.read_fresh(ids);
    const double ms = now_ms() - t0;
    T.start(seed, max_frames);
    T.prompt_ms = ms;
    // Takes the larger width because the generator writes this buffer and the model reads it.
    std::vector<float> emb(size_t(std::max(lm.n_embd, voice.n_in)));
    while (T.next(samples, emb.data())) {
        const double t1 = now_ms();
        lm.step(-1, emb.data(), false);
        T.step_ms += now_ms() - t1;
    }
    T.speak_ms = now_ms() - t_start;
    vek_speak_stats r;
    r.frames = T.frames_made;
    r.prompt_ms = T.prompt_ms;
    r.gen_ms = T.gen_ms;
    r.codec_ms = T.codec_ms;
    r.step_ms = T.step_ms;
    r.whole_ms = T.speak_ms;
    r.sentences_begun = T.sentences_begun;
    r.sentences_cut = T.sentences_cut;
    r.sentence_frames = T.sentence_frames;
    return r;
}

// Writes one channel of 16-bit PCM behind a 44-byte header, and returns without writing when the
// file cannot be opened.
void vek_write_wav(const std::string& path, const float* samples, size_t n, int32_t rate) {
    FILE* f = os_fopen(path, "wb");
    if (!f) return;
    // A RIFF size field is 32 bits: longer sound is cut at the largest size it can state.
    n = std::min<size_t>(n, (0xFFFFFFFFu - 36) / 2);
    std::vector<uint8_t> b;
    b.reserve(44 + 2 * n);
    // Low byte first, as RIFF requires, whatever the byte order of the machine.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint32_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    const uint32_t data = uint32_t(2 * n);
    tag("RIFF");
    // The size field leaves out its own 4 bytes and the tag before it, so 36 of the 44 header
    // bytes count.
    u32(36 + data);
    tag("WAVE");
    tag("fmt ");
    // The format block has 16 bytes: PCM, one channel, the rate, bytes per second, bytes per
    // sample frame and bits per sample. A rate of 24000 gives 48000 bytes per second.
    u32(16);
    u16(1);
    u16(1);
    u32(uint32_t(rate));
    u32(uint32_t(rate) * 2);
    u16(2);
    u16(16);
    tag("data");
    u32(data);
    for (size_t i = 0; i < n; ++i) {
        const float x = samples[i];
        float v;
        if (!(x < 1.0f))  // 32767 when not below 1: NaN too
            v = 32767.0f;
        else if (x > -1.0f)
            v = x * 32767.0f;
        else
            v = -32767.0f;
        // Going through int16_t keeps the two's complement bits: -1 becomes 0xFFFF. In the default
        // rounding mode halves go to the even number, so 0.5 gives 16383.5 and then 16384.
        u16(uint32_t(uint16_t(int16_t(std::nearbyint(v)))));
    }
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}
