// The transcript search: greedy decoding at temperature 0 without fallback, window by window over the
// sound (up to 3000 frames each), with Whisper's token rules and timestamp rules at every pick, a
// no-speech probability after the start token, the silence test and the seek to the next window. Also
// the language marks and scores and the prompt tokenizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>

#include "runtime/kit.h"
#include "whisper/whisper_own.h"

namespace {

constexpr float minus_inf = -std::numeric_limits<float>::infinity();

// The order is part of the model's vocabulary: a language's token is token_sot + 1 + its index
// here, so "en" is token_sot + 1 and "zh" token_sot + 2. Moving an entry would select the wrong
// language.
const char* const languages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
constexpr int n_languages = int(sizeof languages / sizeof languages[0]);
static_assert(n_languages == 100);

}  // namespace

int32_t vek_whisper::lang_mark(const std::string& code) const {
    for (int i = 0; i < n_languages; ++i)
        if (code == languages[i]) return token_sot + 1 + i;
    return -1;
}

// Scores the token after a lone start token on the first window, where the language marks compete.
// It restarts the text memory at 0, so it must not run in the middle of a window's decoding.
bool vek_whisper::lang_scores(std::vector<float>& logits) {
    if (encoded_at != 0 && !encode(0)) return false;
    n_past = 0;
    decode(&token_sot, 1, logits);
    return true;
}

std::vector<int32_t> vek_whisper::tokenize(const std::string& text) const {
    // Alternatives are tried in order, so contractions come before words. A run of spaces before
    // text leaves its last space to the word: "a  b" splits into "a", " " and " b".
    static const std::regex words_re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)",
        std::regex::ECMAScript);
    std::vector<int32_t> ids;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), words_re); it != std::sregex_iterator(); ++it) {
        const std::string word = it->str();
        size_t i = 0;
        while (i < word.size()) {
            bool found = false;
            // Takes the longest listed piece starting at i, shrinking from the word's end, then
            // goes on after it. This is greedy matching on bytes, not a merge by rank.
            for (size_t j = word.size(); j > i; --j) {
                const auto at = word_ids.find(word.substr(i, j - i));
                if (at != word_ids.end()) {
                    ids.push_back(at->second);
                    i = j;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // A word list without byte words loses letters from the prompt: say so, once.
                static std::atomic<bool> told{false};
                if (!told.exchange(true))
                    std::fprintf(stderr,
                                 "vek-whisper: the word list has no word for the byte 0x%02X; the prompt leaves out "
                                 "such bytes\n",
                                 unsigned(static_cast<unsigned char>(word[i])));
                ++i;
            }
        }
    }
    return ids;
}

// Applies the rules by setting barred scores in L to minus infinity, then takes the likeliest
// token left. L is changed in place, so it must hold fresh scores at each call.
vek_whisper::piece vek_whisper::pick(std::vector<float>& L, const std::vector<piece>& window, bool has_ts,
                                     int32_t seek_delta, bool forced, const filter_fn& filter) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t n = n_vocab, B = token_beg;
    auto bar = [&](int32_t from, int32_t to) {
        for (int32_t i = std::max(from, 0); i < std::min(to, n); ++i) L[size_t(i)] = minus_inf;
    };
    // A window may not open with token_space, nor end before it has begun unless forced text
    // already stands in the prompt.
    if (window.empty()) {
        if (!forced) L[size_t(token_eot)] = minus_inf;
        L[size_t(token_space)] = minus_inf;
    }
    for (int32_t t : {token_not, token_sot, token_nosp, token_solm, token_translate, token_transcribe, token_prev})
        L[size_t(t)] = minus_inf;
    bar(token_sot + 1, token_sot + 1 + n_languages);
    // The caller's filter runs before the timestamp rules, so those still bar whatever scores it
    // sets.
    if (filter) filter(window, L.data());
    if (forced) {
        bar(B, n);
    } else if (!window.empty()) {
        // Timestamps come in pairs between stretches of text. After two of them, or one opening
        // the window, the next pick cannot be a timestamp; after text and one timestamp, only a
        // timestamp or a token from token_eot up remains.
        const bool last_ts = window.back().id >= B;
        const bool pen_ts = window.size() < 2 || window[window.size() - 2].id >= B;
        if (last_ts && pen_ts)
            bar(B, n);
        else if (last_ts)
            bar(0, token_eot);
    } else {
        // The opening timestamp may lie at most 1 s into the window: with an n_audio_ctx of 1500 a
        // step is 0.02 s, so t0 is 50.
        const int32_t t0 = int32_t(std::round(1.0f / (30.0f / float(n_audio_ctx))));
        bar(B + t0 + 1, n);
    }
    // Timestamps may not go back: seek_delta counts two frames per step, so 300 bars the first 150
    // steps and leaves the last timestamp itself open.
    if (has_ts) bar(B, B + seek_delta / 2);
    std::vector<float>& logp = pick_row;  // kept between picks
    // log_probs stores eight values at a time, so the row needs room up to the next multiple of 8.
    logp.resize(size_t(n + 8) / 8 * 8);
    whisper_own::log_probs(L.data(), n, logp.data());
    // Timestamps against text: when all timestamps together are likelier than the likeliest text token,
    // the pick is a timestamp.
    if (B < n) {
        // Adds the timestamps' probabilities relative to their largest, M, so that small ones
        // don't vanish. Three at 0.2 each total 0.6 and beat a text token at 0.3, though none does
        // alone.
        const float M = whisper_own::largest(logp.data(), B, n);
        if (std::isfinite(M)) {
            double sum = 0.0;
            for (int32_t i = B; i < n; ++i)
                if (std::isfinite(logp[size_t(i)])) sum += std::exp(double(logp[size_t(i)] - M));
            if (sum > 0.0) {
                const float T = float(std::log(sum)) + M;
                if (T > whisper_own::largest(logp.data(), 0, B)) std::fill(logp.begin(), logp.begin() + B, minus_inf);
            }
        }
    }
    piece out;
    const float best = whisper_own::largest(logp.data(), 0, n);
    // The first of equal scores wins. If every token is barred, best is minus infinity, the id is
    // 0 and p is 0.
    out.id = int32_t(std::find(logp.begin(), logp.begin() + n, best) - logp.begin());
    out.logp = best;
    out.p = std::isfinite(out.logp) ? std::exp(out.logp) : 0.0f;
    pick_ms += whisper_own::ms_since(start);
    return out;
}

// Returns false only when encoding a window fails; pieces then keeps what earlier windows gave.
// seek and seek_delta count 160-sample frames, 100 to the second.
bool vek_whisper::write(int32_t lang_token, int32_t token_limit, const filter_fn& filter, std::vector<piece>& pieces,
                        float threshold, const std::vector<int32_t>& prompt_ids, const std::vector<int32_t>& forced) {
    pieces.clear();
    std::vector<int32_t> prompt_past = prompt_ids;
    std::vector<float> logits(static_cast<size_t>(n_vocab));
    const int32_t n_frames = mel_len_org;
    if (n_frames <= 10) return true;
    const int32_t max_prompt = n_text_ctx <= 32767 ? n_text_ctx / 2 : 16384;
    // Leaves room for prompt and picks together. With an n_text_ctx of 448, token_prev and 223
    // past tokens, three start tokens and 220 picks come to 447.
    const int32_t n_max = n_text_ctx / 2 - 4;
    std::vector<int32_t> start_seq = {token_sot, lang_token, token_transcribe};
    if (!forced.empty()) {
        start_seq.push_back(token_not);
        start_seq.insert(start_seq.end(), forced.begin(), forced.end());
    }
    int32_t seek = 0;
    do {
        if (seek > 0) {
            if (!encode(seek)) return false;
            // Near the end of the sound the past text is dropped from the prompt.
            if (seek + 500 >= n_frames) prompt_past.clear();
        } else if (encoded_at != 0 && !encode(0)) {
            return false;
        }
        std::vector<int32_t> tokens, own_prompt;
        if (!prompt_past.empty()) {
            const size_t keep = std::min(prompt_past.size(), size_t(std::max(max_prompt - 1, 0)));
            own_prompt.assign(prompt_past.end() - std::ptrdiff_t(keep), prompt_past.end());
            tokens.push_back(token_prev);
            tokens.insert(tokens.end(), own_prompt.begin(), own_prompt.end());
        }
        const size_t sot_at = tokens.size();
        tokens.insert(tokens.end(), start_seq.begin(), start_seq.end());
        n_past = 0;
        no_speech_p = 0.0f;
        // The no-speech probability is read from the scores right after the start token, so the
        // prompt is decoded in two parts. A probability cannot exceed a threshold of 1 or more, so
        // one pass is enough then.
        if (threshold < 1.0f) {
            decode(tokens.data(), int32_t(sot_at + 1), logits);
            float m = *std::max_element(logits.begin(), logits.end());
            std::vector<float> e(logits);
            vek_exp_sub(e.data(), n_vocab, m);
            double sum = 0.0;
            for (float v : e) sum += double(v);
            no_speech_p = float(double(e[size_t(token_nosp)]) / sum);
            decode(tokens.data() + sot_at + 1, int32_t(tokens.size() - sot_at - 1), logits);
        } else {
            decode(tokens.data(), int32_t(tokens.size()), logits);
        }
        std::vector<piece> window;
        // result_len counts the picks up to and including the last timestamp; seek_delta is how
        // far that timestamp moves the next window, a full 3000 frames until one is seen.
        int32_t result_len = 0, seek_delta = 3000;
        bool has_ts = false;
        enum { ran_out, ended, failed } outcome = ran_out;
        piece next = pick(logits, window, has_ts, seek_delta, !forced.empty(), filter);
        int32_t i = 0;
        for (; i < n_max; ++i) {
            window.push_back(next);
            if (next.id > token_beg) {
                // A timestamp step is two frames: token_beg + 150 means 300 frames, or 3 s.
                // token_beg itself, time zero, does not count as progress.
                const int32_t ts = 2 * (next.id - token_beg);
                if (has_ts && seek_delta > ts && result_len < i) {
                    outcome = failed;
                    break;
                }
                seek_delta = ts;
                result_len = i + 1;
                has_ts = true;
            }
            if (next.id == token_eot || (token_limit > 0 && i >= token_limit)) {
                // Ending without a timestamp is a failure only when sound remains beyond this
                // window.
                outcome = result_len == 0 && seek + seek_delta + 10 < n_frames ? failed : ended;
                break;
            }
            if (has_ts && seek + seek_delta + 10 >= n_frames) {
                outcome = ended;
                break;
            }
            // The picks are used up with no timestamp, or with the last one under 15 s: taken as a
            // decoding that went astray.
            if (i == n_max - 1 && (result_len == 0 || seek_delta < 1500)) {
                outcome = failed;
                break;
            }
            if (n_past + 1 > n_text_ctx) break;  // the memory is full: the window has run out
            decode(&next.id, 1, logits);
            next = pick(logits, window, has_ts, seek_delta, !forced.empty(), filter);
        }
        // A window that ended keeps all its picks, i being the last one's index, and the next
        // starts a full window later.
        if (outcome == ended) {
            result_len = i + 1;
            seek_delta = 3000;
        }
        // A window that ran out is cut after its last timestamp, where the next one starts and
        // hears the rest again. A failed one keeps its picks, as there is no second try.
        if (outcome != failed) window.resize(size_t(std::min<int32_t>(result_len, int32_t(window.size()))));
        bool silence;
        if (outcome != failed && result_len > 0) {
            double mean = 0.0;
            for (int32_t k = 0; k < result_len; ++k) mean += double(window[size_t(k)].logp);
            mean /= double(result_len);
            // Confident text overrules the no-speech score: at a threshold of 0.6, a score of 0.7
            // with a mean log probability of -0.4 is still kept.
            silence = no_speech_p > threshold && mean < -1.0;
        } else {
            silence = no_speech_p > threshold;
        }
        // The next prompt is this window's trimmed prompt plus its kept picks; a silent window
        // adds none.
        prompt_past = own_prompt;
        if (!silence) {
            for (int32_t k = 0; k < result_len && k < int32_t(window.size()); ++k)
                prompt_past.push_back(window[size_t(k)].id);
            pieces.insert(pieces.end(), window.begin(), window.end());
        }
        // Text closed by a single timestamp means nothing more was heard after it, so the search
        // skips the rest of the window instead of returning to that timestamp.
        if (window.size() >= 2 && window[window.size() - 2].id < token_beg && window.back().id > token_beg)
            seek_delta = std::min(n_frames - seek, 3000);
        seek += seek_delta;
    } while (seek + 10 < n_frames);
    return true;
}
