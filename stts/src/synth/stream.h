// The caller's end of one generation: the sound chunks as the worker threads send them, a worker's fault
// turned into an error, and on release the channel closed and the workers joined.
#pragma once
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "error.h"
#include "synth/channel.h"
#include "synth/worker.h"

namespace stts {

// What the workers send the stream: a sound chunk (mono samples) or the generation's error.
using AudioItem = std::variant<std::vector<float>, Error>;

inline constexpr const char* worker_fault_text = "a generation worker panicked; the audio is incomplete";

class SpeechStream {
public:
    SpeechStream(Receiver<AudioItem> audio, std::vector<Worker> workers, uint32_t sample_rate)
        : audio_(std::move(audio)), workers_(std::move(workers)), sample_rate_(sample_rate) {}
    SpeechStream(SpeechStream&& other) noexcept
        : audio_(std::move(other.audio_)), workers_(std::move(other.workers_)), sample_rate_(other.sample_rate_),
          done_(other.done_) {
        other.audio_.reset();
        other.workers_.reset();
    }
    SpeechStream& operator=(SpeechStream&& other) noexcept;
    SpeechStream(const SpeechStream&) = delete;
    SpeechStream& operator=(const SpeechStream&) = delete;
    // Closes the channel (the workers stop at their next send or wait) and waits for every worker.
    ~SpeechStream() { release(); }

    // The next sound chunk (possibly empty), or nothing at the end; throws the generation's Error, and
    // the fault error when a worker ended by a fault. After the end or an error, always nothing.
    std::optional<std::vector<float>> next();
    uint32_t sample_rate() const { return sample_rate_; }
    bool done() const { return done_; }

private:
    void release();
    // Joins every worker once; true when one ended by a fault.
    bool join_workers();

    std::optional<Receiver<AudioItem>> audio_;
    std::optional<std::vector<Worker>> workers_;
    uint32_t sample_rate_ = 0;
    bool done_ = false;
};

}  // namespace stts
