// Whisper hearing, as the interpreter sees it: the hearing front `vek_listen` and its result `vek_heard`.
// The front checks a piece for speech, sizes the work to its length, hears it with the in-house
// recogniser (or the whisper.cpp library, which this build does not include: its engine refuses to
// load, with the reason), keeps decoding to the letters of the language heard and trims the transcript.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct vek_team;
struct vek_vad;
struct vek_whisper;

struct vek_laugh_span {
    double from_s = 0;
    double to_s = 0;
};

// The result of one hearing.
struct vek_heard {
    std::string text;
    std::string lang;
    float english_p = 0;
    float korean_p = 0;
    std::string english;
    std::string korean;
    float english_score = 0;
    float korean_score = 0;
    double total_ms = 0;
    double first_ms = 0;
    double speech_s = -1.0;
    std::vector<vek_laugh_span> laughs;
    std::vector<int32_t> ids;
    bool heard_twice = false;
};

// One token of a library transcription, as its logits filter sees it.
struct vek_whisper_token_data {
    int32_t id = 0;
    float p = 0.0f;
    float plog = 0.0f;
};

// The whisper.cpp library as the front drives it: a context from the model file, a decoding state, a
// transcription with its parameters, the segments and tokens it gave, the language scores after the
// start token and the kept encoder layers. `vek_whisper_lib_make` gives the build's library; this
// build has none, so it gives null and the reason (tests put an engine of their own in its place).
struct vek_whisper_lib {
    struct context_params {
        bool use_gpu = false;
        bool flash_attn = true;
        std::vector<int32_t> kept_layers;
    };
    // The logits filter: the tokens so far, their count, the logits row, the user data.
    using filter_fn = void (*)(void* ctx, void* state, const vek_whisper_token_data* tokens, int32_t n, float* logits,
                               void* user);
    struct full_params {
        int32_t n_threads = 1;
        bool no_context = true;
        bool single_segment = true;
        float temperature_inc = 0.0f;
        std::string initial_prompt;  // empty: none
        std::string language;
        int32_t audio_ctx = 0;
        int32_t max_tokens = 0;
        float no_speech_thold = -1.0f;  // below 0: the library's default
        filter_fn logits_filter = nullptr;
        void* logits_filter_user = nullptr;
        bool again = false;
    };
    virtual ~vek_whisper_lib() = default;
    virtual bool init_context(const std::string& path, const context_params& p) = 0;
    virtual void free_context() = 0;
    virtual bool is_multilingual() = 0;
    virtual bool init_state() = 0;
    virtual void free_state() = 0;
    virtual int32_t full(const full_params& p, const float* samples, int32_t n) = 0;
    virtual std::vector<std::string> segment_texts() = 0;
    virtual std::vector<vek_whisper_token_data> tokens() = 0;
    virtual int32_t token_eot() = 0;
    virtual std::string token_to_str(int32_t id) = 0;
    // The scores of the two languages after the start token; false when they cannot be had.
    virtual bool lang_scores(int32_t n_threads, float& english, float& korean) = 0;
    // A kept encoder layer's rows, or null.
    virtual const float* kept_layer(int32_t layer, int32_t* rows, int32_t* width) = 0;
};
std::unique_ptr<vek_whisper_lib> vek_whisper_lib_make(std::string& why);
// Tests replace the build's library with an engine of their own (null: the build's).
extern std::function<std::unique_ptr<vek_whisper_lib>()> vek_whisper_lib_maker;

struct vek_listen {
    // What one transcription gives: the text and the mean log-probability of its text tokens (-99
    // without any; 0 when the engine failed).
    struct written {
        std::string text;
        float score = 0.0f;
    };
    struct letters_user {
        const vek_listen* front = nullptr;
        bool korean = false;
    };

    bool reuse_encoding = true;
    bool always_both = false;
    bool flash_attention = true;
    bool letter_filter = true;
    bool compare = true;
    double compare_below_s = 2.5;
    float sure_p = 0.95f;
    bool speech_check = true;
    bool in_house = false;
    vek_team* team = nullptr;  // lent; not owned
    bool laugh_marks = false;
    bool gpu = false;
    std::vector<std::string> token_texts;
    std::vector<uint8_t> english_ok, korean_ok;
    int32_t text_tokens = 0;
    std::unique_ptr<vek_whisper_lib> library;  // the library engine's context and state
    int32_t threads = 2;
    std::string error;
    std::unique_ptr<vek_vad> vad;
    std::unique_ptr<vek_team> own_team;
    std::unique_ptr<vek_whisper> whisper;
    // For tests: answers in place of the speech detector (a window's speech probability).
    std::function<float(const float*)> vad_stub;

    vek_listen();
    ~vek_listen();
    vek_listen(const vek_listen&) = delete;
    vek_listen& operator=(const vek_listen&) = delete;

    bool load(const std::string& path, int32_t threads);
    bool load_vad(const std::string& path);
    vek_heard hear_as(const float* samples, int32_t n, const char* lang, const std::string& prompt, double margin);
    vek_heard hear_on(const float* samples, int32_t n, int32_t start, const std::vector<int32_t>& earlier,
                      const char* lang, double margin);
    vek_heard hear(const float* samples, int32_t n, const std::string& english_prompt, const std::string& korean_prompt,
                   double margin);
    vek_heard hear(const float* samples, int32_t n, const std::string& prompt, double margin);
    void warm();
    written write(const float* samples, int32_t n, const char* lang, const std::string& prompt, int32_t audio_ctx,
                  int32_t max_tokens, bool again, const std::vector<int32_t>* forced = nullptr,
                  std::vector<int32_t>* ids = nullptr);

    // Bars, in the logits row, every text token that would leave the language's letters after the
    // last `count` ids.
    void letters_only(bool korean, const int32_t* ids, int32_t count, float* logits) const;
    static void own_letters_filter(void* ctx, void* state, const vek_whisper_token_data* tokens, int32_t n,
                                   float* logits, void* user);

    // The sizes of the work for d seconds: the audio rows and the token limit.
    static int32_t audio_context(double seconds, double margin);
    static int32_t token_limit(double seconds);

private:
    bool checked() const;
    // The speech check of n samples: false when the piece holds too little speech.
    bool speech_in(const float* samples, int32_t n, vek_heard& h, double* first_s = nullptr, double* last_s = nullptr);
};

// The text rules of hearing.
bool letters_ok(const std::string& carry, const std::string& text, bool korean);
bool heard_words(const std::string& text);
std::string vek_cut_repeat(const std::string& text);
