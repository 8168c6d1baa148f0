// The scripted own voice of the interpreter's tests: the talker's interface and the prompt helpers,
// with frames of scripted sound instead of Orsek's speech mode.
#include "fakes/fake_talk.h"

#include <cmath>

#include "orsek/codec.h"
#include "orsek/orsek.h"
#include "orsek/talk.h"
#include "orsek/voice.h"
#include "orsek/words.h"

// Makes a fixed number of scripted sound frames for each text in place of a speech model, and
// supplies the prompt and sentence helpers. begin_sentences records the request and restarts the
// frame count; next() then adds one frame a call until the script's number is reached. The script
// has no mutex, so a test must not change it while a talker is running on another thread.
fake_talk_script& fake_talk() {
    static fake_talk_script s;
    return s;
}

vek_voice::~vek_voice() = default;
vek_codec::~vek_codec() = default;
bool vek_voice::load(const std::string&, int32_t, vek_team*) { return !fake_talk().fail_load; }
bool vek_codec::load(const std::string&, int32_t, vek_team*) { return !fake_talk().fail_load; }

std::string vek_tts_system(const std::string& language, bool female) {
    return "Perform TTS in " + language + " using a " + (female ? "female" : "male") + " voice.";
}
std::string vek_tts_head(const std::string& system) {
    return "<|startoftext|><|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n";
}
std::string vek_tts_prompt(const std::string& sentence, const std::string& system) {
    return vek_tts_head(system) + sentence + "<|im_end|>\n<|im_start|>assistant\n<think></think><|audio_start|>";
}
std::vector<int32_t> vek_tts_ids(const vek_words& words, const std::string& sentence, const std::string& system) {
    // The prompt starts with exactly this head, so its length is the sentence's byte offset: a
    // head of 80 bytes and a sentence of 12 give the range 80 to 92. vek_tts_prompt must keep the
    // sentence right after the head.
    const uint64_t at = vek_tts_head(system).size();
    return words.encode_prompt(vek_tts_prompt(sentence, system), {{at, at + sentence.size()}});
}

std::vector<std::string> vek_sentences(const std::string& text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    auto trim = [&](std::string s) {
        size_t a = 0, b = s.size();
        while (a < b && blank(s[a])) ++a;
        while (b > a && blank(s[b - 1])) --b;
        return s.substr(a, b - a);
    };
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        cur += text[i];
        if (text[i] != '.' && text[i] != '!' && text[i] != '?') continue;
        size_t j = i + 1;
        while (j < text.size()) {
            const char c = text[j];
            // Closing quotes and brackets stay with the sentence they end.
            if (c == '"' || c == '\'' || c == ')' || c == ']') {
                cur += c;
                ++j;
            } else if (text.compare(j, 3, "\xE2\x80\x99") == 0 || text.compare(j, 3, "\xE2\x80\x9D") == 0) {
                // These are the curly closing quotes, three bytes each in UTF-8, so they are
                // copied and skipped whole.
                cur += text.substr(j, 3);
                j += 3;
            } else {
                break;
            }
        }
        // The loop's own increment then lands on j, so the closing marks already copied are not
        // added twice.
        i = j - 1;
        // A mark ends a sentence only before a blank or the end of the text: "3.5" stays whole,
        // and "Hi?! Yes" splits after "?!".
        if (j == text.size() || blank(text[j])) {
            std::string s = trim(cur);
            if (!s.empty()) out.push_back(s);
            cur.clear();
        }
    }
    // Text after the last end mark still counts: "Hi. Then" gives "Hi." and "Then", while trailing
    // blanks give nothing.
    std::string s = trim(cur);
    if (!s.empty()) out.push_back(s);
    return out;
}

void vek_talker::set_head(const std::vector<int32_t>& ids, const std::vector<std::vector<float>>& conv) {
    head_ids = ids;
    head_conv = conv;
    ++fake_talk().heads_set;
}

void vek_talker::begin_sentences(const vek_words* w, const std::string& text, uint32_t seed, int32_t max_frames_in,
                                 bool, bool prompt_now) {
    words = w;
    max_frames = max_frames_in;
    frames_made = 0;
    fake_talk().begins.push_back({text, seed, prompt_now});
}

bool vek_talker::next(std::vector<float>& samples, float* embedding) {
    const fake_talk_script& s = fake_talk();
    if (frames_made >= s.frames_per_text) return false;
    // With the default 3 frames and 1 quiet one, frame 0 is zeros and frames 1 and 2 carry the
    // tone.
    const bool quiet = frames_made < s.quiet_frames;
    // Samples are appended, so the caller clears the vector if it wants one frame alone; the tone
    // restarts at phase 0 in each frame.
    for (size_t i = 0; i < s.frame_samples; ++i)
        samples.push_back(quiet ? 0.0f : 0.3f * float(std::sin(double(i) * 0.11)));
    // lm must be set, and embedding must have room for n_embd floats, even though only zeros are
    // written.
    for (int32_t i = 0; i < lm->n_embd; ++i) embedding[i] = 0.0f;
    ++frames_made;
    return true;
}
