/*
 * Hands out sound chunks until the channel ends and then joins the workers; when it stops earlier
 * the channel is closed first, because a worker blocked on it would keep the join waiting.
 */
#include "synth/stream.h"

namespace stts {

SpeechStream& SpeechStream::operator=(SpeechStream&& other) noexcept {
    if (this != &other) {
        release();
        audio_ = std::move(other.audio_);
        workers_ = std::move(other.workers_);
        other.audio_.reset();
        other.workers_.reset();
        sample_rate_ = other.sample_rate_;
        done_ = other.done_;
    }
    return *this;
}

bool SpeechStream::join_workers() {
    if (!workers_) return false;
    std::vector<Worker> workers = std::move(*workers_);
    workers_.reset();
    bool faulted = false;
    // join() stands left of the ||, so a fault already seen does not skip the joins of the
    // remaining workers.
    for (Worker& w : workers) faulted = w.join() || faulted;
    return faulted;
}

void SpeechStream::release() {
    if (audio_) {
        audio_->close();
        audio_.reset();
    }
    (void)join_workers();
}

std::optional<std::vector<float>> SpeechStream::next() {
    if (done_ || !audio_) return std::nullopt;
    std::optional<AudioItem> item = audio_->recv();
    if (item) {
        if (auto* samples = std::get_if<std::vector<float>>(&*item)) return std::move(*samples);
        done_ = true;
        audio_->close();
        audio_.reset();
        (void)join_workers();
        throw std::get<Error>(std::move(*item));
    }
    done_ = true;
    // A worker's fault surfaces only once the channel has run dry, after the sound sent before it
    // was handed out.
    if (join_workers()) throw Error::from(tensor::TensorError::message(worker_fault_text));
    return std::nullopt;
}

}  // namespace stts
