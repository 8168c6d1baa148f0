/*
 * Builds a speech engine from a voice folder and speaks one text at a time through it, measuring
 * as it goes. Opening settles the cheap arguments first, then reads the configuration, picks one
 * weights file, gathers the voices and hands all of it to a builder; the built synthesiser then
 * supplies the lists and defaults the engine keeps. Speaking copies the current settings into
 * options, normalises the text and pulls chunks from a stream into the sink. The samples-per-frame
 * figure computed on opening is what later turns a sample count into frames.
 */
#include "engine.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "checkpoint/config.h"
#include "error.h"
#include "loader/catalog.h"
#include "loader/voices.h"
#include "os/paths.h"

namespace stts {

namespace {

// Whole seconds and the remaining nanoseconds are converted apart, so a long duration keeps its
// fine part: 1500000000 ns gives 1 + 0.5 seconds, hence 1500 ms.
double milliseconds(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return (static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9) * 1000.0;
}

bool is_file(const std::filesystem::path& p) {
    // With an error code the test does not throw: a missing or unreadable path is simply no file.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

uint64_t frame_samples(uint32_t sample_rate, double frame_rate) {
    const double q = std::round(static_cast<double>(sample_rate) / frame_rate);
    // Written as a negation so that NaN, for which every comparison is false, also ends here.
    if (!(q > 0)) return 0;
    // The bound is 2 to the 64th, the first double too large to cast; a frame rate of 0 gives
    // infinity and lands here. An ordinary case is 24000 / 12.5 = 1920.
    if (q >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(q);
}

Engine Engine::open(std::string_view folder, uint32_t compute_unit, std::string_view language) {
    if (compute_unit != STTS_UNIT_CPU)
        throw Error::unsupported("compute unit " + std::to_string(compute_unit) + " is Apple only; use STTS_UNIT_CPU");
    const preprocess::Normalize normalize = preprocess::Normalize::from_str(language);
    const std::filesystem::path dir = os_path(std::string(folder));
    // Every file is taken from inside the folder: one whose links lead out of it is not taken.
    auto outside = [&](const std::filesystem::path& p) {
        return loader::leads_outside(os_path_text(p), os_path_text(dir));
    };
    auto refuse_outside = [&](const std::filesystem::path& p) {
        if (outside(p)) throw Error::invalid_data(os_path_text(p) + " leads out of the voice folder " + std::string(folder));
    };
    refuse_outside(dir / "config.json");
    TTSConfig config = checkpoint::read_config(os_path_text(dir / "config.json"));
    // Taken now because the configuration is moved into the builder below.
    const double frame_rate = config.mimi.frame_rate;
    std::string weights;
    Quant quant = Quant::F32;
    // The quantised file wins when both exist. If it leads out of the folder it is passed over,
    // not refused, and the plain weights get their turn.
    if (is_file(dir / "model.q8.gguf") && !outside(dir / "model.q8.gguf")) {
        weights = os_path_text(dir / "model.q8.gguf");
        quant = Quant::Q8_0;
    } else if (is_file(dir / "model.safetensors") && !outside(dir / "model.safetensors")) {
        weights = os_path_text(dir / "model.safetensors");
    } else {
        throw Error::not_found("no weights in " + std::string(folder) + "; expected one of model.q8.gguf, model.safetensors");
    }
    // The engine normalises each text once itself; the synthesiser speaks what it is given.
    SynthBuilder builder(std::move(config), std::move(weights), preprocess::Normalize());
    refuse_outside(dir / "tokenizer.json");
    builder.tokenizer_file = os_path_text(dir / "tokenizer.json");
    builder.quant = quant;
    for (auto& [name, path] : loader::checkpoint_voices(os_path_text(dir)))
        if (!outside(os_path(path))) builder.voices.emplace_back(name, path);
    Engine e;
    e.synth = std::make_unique<Synth>(std::move(builder).build());
    const SynthApi& api = e.synth->api();
    const uint32_t rate = api.sample_rate();
    e.voices = api.voices();
    const std::span<const std::string> langs = api.languages();
    e.languages.assign(langs.begin(), langs.end());
    e.voice = api.default_voice();
    e.normalize = normalize;
    e.samples_per_frame = frame_samples(rate, frame_rate);
    return e;
}

SttsStats Engine::speak(std::string_view text, const Sink& sink) const {
    const auto start = std::chrono::steady_clock::now();
    SpeechOptions options;
    options.voice = voice;
    options.temperature = temperature;
    options.seed = seed;
    const std::string normalized = normalize.apply(std::string(text));
    uint64_t samples = 0;
    double first_audio_ms = 0;
    {
        SpeechStream stream = synth->api().stream_with(normalized, options);
        bool first = true;
        while (std::optional<std::vector<float>> chunk = stream.next()) {
            // An empty chunk neither reaches the sink nor counts as the first audio.
            if (chunk->empty()) continue;
            if (first) {
                first_audio_ms = milliseconds(std::chrono::steady_clock::now() - start);
                first = false;
            }
            const bool more = sink(*chunk);
            // Counted before the stop is obeyed, so the chunk at which the sink declined is
            // included.
            samples += chunk->size();
            if (!more) break;
        }
    }  // the stream is released here: its generation stops and its threads are joined
    const double total_ms = milliseconds(std::chrono::steady_clock::now() - start);
    if (samples_per_frame == 0) throw std::logic_error("the engine has 0 samples per frame");
    SttsStats stats{};
    // Rounds a partial frame up: 4000 samples at 1920 a frame are 2 whole frames and a rest, so 3.
    stats.frames = static_cast<uint32_t>(samples / samples_per_frame + (samples % samples_per_frame != 0));
    stats.samples = samples;
    stats.first_audio_ms = first_audio_ms;
    stats.total_ms = total_ms;
    return stats;
}

}  // namespace stts
