// Orsek's own voice: the talker that speaks a text sentence by sentence through Orsek's speech mode,
// the code generator and the codec decoder; the speech-prompt builders, the sentence splitter, a
// one-prompt speaker and a WAV writer.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

struct vek_orsek;
struct vek_voice;
struct vek_codec;
class vek_words;

// "Perform TTS in " + language + " using a female|male voice."
std::string vek_tts_system(const std::string& language, bool female);
// "<|startoftext|><|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n"
std::string vek_tts_head(const std::string& system);
// The head, the sentence, then "<|im_end|>\n<|im_start|>assistant\n<think></think><|audio_start|>".
std::string vek_tts_prompt(const std::string& sentence, const std::string& system);
// The prompt's ids, the sentence's bytes protected so that text in it is never a special token.
std::vector<int32_t> vek_tts_ids(const vek_words& words, const std::string& sentence, const std::string& system);
// Splits a text after '.', '!' or '?' (and closing quotes or brackets) that a blank or the end follows;
// trimmed, empty sentences left out.
std::vector<std::string> vek_sentences(const std::string& text);

// The sampling settings of the talker: VEK_TEMP, VEK_REP, VEK_REP_WIN, VEK_EOS_LOG.
struct vek_talk_settings {
    float temp = 0.4f;     // sampling temperature, (0, 10]
    float rep = 1.2f;      // repetition penalty factor, [1, 10]
    int32_t rep_win = 64;  // frames looked back by the penalty, [0, 100000]
    bool eos_log = false;  // one "vek-eos" line per frame
};
// The settings from the variables' texts (null: not set), each read from its leading decimal number.
// A text without one, or a number that is not finite or not in its range, falls back to the default
// with a "vek-voice: " line on standard error.
vek_talk_settings vek_talk_settings_from(const char* temp, const char* rep, const char* rep_win, const char* eos_log);
// The process's settings, read from the environment once.
const vek_talk_settings& vek_talk_settings_env();

struct vek_speak_stats {
    int32_t frames = 0;
    double prompt_ms = 0;
    double gen_ms = 0;
    double codec_ms = 0;
    double step_ms = 0;
    double whole_ms = 0;
    int32_t sentences_begun = 0;
    int32_t sentences_cut = 0;
    std::vector<int32_t> sentence_frames;
};

struct vek_talker {
    vek_orsek* lm = nullptr;
    vek_voice* voice = nullptr;
    vek_codec* codec = nullptr;

    int32_t frames_made = 0;
    double prompt_ms = 0;
    double gen_ms = 0;
    double codec_ms = 0;
    double step_ms = 0;
    double speak_ms = 0;
    int32_t sentences_begun = 0;
    int32_t sentences_cut = 0;
    std::vector<int32_t> sentence_frames;

    std::string system = "Perform TTS in American English using a male voice.";
    std::vector<int32_t> head_ids;
    std::vector<std::vector<float>> head_conv;
    std::mt19937 rng{5489u};
    int32_t max_frames = 2000;
    std::vector<int32_t> code_history;
    std::vector<float> logits;
    std::vector<double> weights;
    std::vector<uint8_t> seen;
    const vek_words* words = nullptr;
    std::vector<std::string> sentences;
    size_t sentence_index = 0;
    int32_t frames_in_sentence = 0;
    int32_t frame_cap = 0;
    bool continue_turns = true;
    std::vector<float> feed;
    bool finished = false;           // next() returned false; start() clears it
    std::vector<int32_t> pass_list;  // the codebooks of the current pass

    // The settings `next` samples with; null: the process's (vek_talk_settings_env). Tests set their own.
    const vek_talk_settings* settings = nullptr;
    // Test seam: when set, called after every pass of the code generator with the pass's codebook list
    // and scores (n_codes per listed codebook), before sampling; it may change the scores.
    std::function<void(const std::vector<int32_t>& list, std::vector<float>& scores)> on_scores;

    vek_talker() = default;
    vek_talker(const vek_talker&) = delete;
    vek_talker& operator=(const vek_talker&) = delete;

    // Keeps a prompt head: its ids and Orsek's short-convolution states right after reading exactly
    // them from a reset state. Orsek's attention memory below the head's length must keep the head.
    void set_head(const std::vector<int32_t>& ids, const std::vector<std::vector<float>>& conv);
    // Reads a prompt into Orsek, reusing the kept head when the prompt is longer and starts with it.
    void read_fresh(const std::vector<int32_t>& ids);
    // Resets the talker for a new text: counters, codec decoder, random generator, sentence list.
    void start(uint32_t seed, int32_t max_frames);
    // Reads the prompt ids, then start(); frames run until the end code or max_frames, no sentences.
    void begin(const std::vector<int32_t>& ids, uint32_t seed, int32_t max_frames);
    // Starts speaking a text sentence by sentence. prompt_now false: the caller has read the first
    // sentence's speech prompt (vek_tts_prompt of the first of vek_sentences) into Orsek itself.
    void begin_sentences(const vek_words* words, const std::string& text, uint32_t seed, int32_t max_frames,
                         bool continue_turns, bool prompt_now);
    // Moves to the next sentence and prompts it.
    void next_sentence();
    // Makes the next frame. True: its sound was appended to samples and its feedback embedding
    // (Orsek's hidden width) written to embedding; the caller feeds that to Orsek (step with token -1)
    // before the next call. False: the text is finished, the codec's tail appended, embedding untouched.
    bool next(std::vector<float>& samples, float* embedding);
    bool next(std::vector<float>& samples, std::vector<float>& embedding) { return next(samples, embedding.data()); }
};

// Speaks one prompt to its end with a talker of its own, feeding every frame back into Orsek.
vek_speak_stats vek_speak(vek_orsek& lm, vek_voice& voice, vek_codec& codec, const std::vector<int32_t>& ids,
                          uint32_t seed, std::vector<float>& samples, int32_t max_frames = 2000);

// Writes mono samples as a 16-bit PCM WAV file; writes nothing when the file cannot be opened.
void vek_write_wav(const std::string& path, const float* samples, size_t n, int32_t rate);
inline void vek_write_wav(const std::string& path, const std::vector<float>& samples, int32_t rate) {
    vek_write_wav(path, samples.data(), samples.size(), rate);
}
