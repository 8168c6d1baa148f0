// The captured-sound road and the WAV replay over the sound code.
#include "start.h"

#include "sound.h"

// Joins two sources of sound to one push: captured packets pass through the resampler first, while
// a WAV replay comes from its feeder. The callbacks handed out keep a raw pointer or references,
// so this state and the caller's flags must outlive the capture.
struct morvel_sound_roads::impl {
  std::function<void(const float*, int)> push;
  morvel_sound_in capture;   // touched only by the capture thread, and reset only while none runs
  morvel_wav_feeder feeder;
};

morvel_sound_roads::morvel_sound_roads(std::function<void(const float*, int)> push) : p(new impl) {
  p->push = std::move(push);
}

// Joins before p is freed, since the replay uses it. Nothing here sets stop, so a long replay
// holds destruction until it ends.
morvel_sound_roads::~morvel_sound_roads() { join_wav(); }

morvel_samples_fn morvel_sound_roads::on_samples() {
  impl* s = p.get();
  return [s](const float* samples, int count, double rate) {
    s->capture.on_samples(samples, count, rate, s->push);
  };
}

morvel_stopped_fn morvel_sound_roads::on_mic_stopped(std::atomic<bool>& listening, std::mutex& why_mutex,
                                                     std::string& why) {
  return [&listening, &why_mutex, &why](const std::string& message) {
    morvel_mic_stopped(listening, why_mutex, why, message);
  };
}

double& morvel_sound_roads::capture_rate() { return p->capture.rate; }

bool morvel_sound_roads::play_wav(const std::string& path, double from, std::atomic<bool>& stop) {
  return morvel_wav_play(path, from, p->push, stop, p->feeder);
}

void morvel_sound_roads::join_wav() { p->feeder.join(); }
