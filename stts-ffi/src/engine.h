// The engine behind one flat-interface handle: a voice model folder opened and built for the processor,
// the handle's settings (voice, temperature, seed, text normalisation), and one text spoken at a time
// into a sink, measured. Failures are thrown as stts::Error (its text is what the host sees); anything
// else thrown is an internal fault.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "preprocess/normalize.h"
#include "stts.h"
#include "synth/synth.h"

namespace stts {

class Engine {
public:
    // Takes one chunk of mono samples; answers whether to go on.
    using Sink = std::function<bool(std::span<const float>)>;

    static Engine open(std::string_view folder, uint32_t compute_unit, std::string_view language);

    // Normalises the text, speaks it with the engine's settings and hands every non-empty chunk to the
    // sink until the speech ends or the sink answers false.
    SttsStats speak(std::string_view text, const Sink& sink) const;
    void set_voice(std::string name) { voice = std::move(name); }
    // "off"/"none" or a language code; the setting is unchanged on failure.
    void set_language(std::string_view language) { normalize = preprocess::Normalize::from_str(language); }

    std::unique_ptr<Synth> synth;
    preprocess::Normalize normalize;
    std::vector<std::string> voices;
    std::vector<std::string> languages;
    std::optional<std::string> voice;
    std::optional<float> temperature;
    std::optional<uint64_t> seed;
    uint64_t samples_per_frame = 0;
};

// rate / frames per second rounded half away from zero, saturated (negative or NaN gives 0).
uint64_t frame_samples(uint32_t sample_rate, double frame_rate);

}  // namespace stts
