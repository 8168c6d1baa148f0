// The sound roads that start-up wires to the interpreter: the computer's capture (resampled to 16 kHz)
// and the WAV replay. Their state lives behind this small face so that start-up's own source file
// needs none of the sound code's types.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mic.h"

class morvel_sound_roads {
 public:
  // push: where 16 kHz mono samples go (the interpreter's push).
  explicit morvel_sound_roads(std::function<void(const float* samples, int count)> push);
  ~morvel_sound_roads();
  morvel_sound_roads(const morvel_sound_roads&) = delete;
  morvel_sound_roads& operator=(const morvel_sound_roads&) = delete;

  // The capture thread's callbacks for morvel_mic::start.
  morvel_samples_fn on_samples();
  morvel_stopped_fn on_mic_stopped(std::atomic<bool>& listening, std::mutex& why_mutex, std::string& why);
  // The input rate the capture road's resampler is set for; set to 0 before each new capture (while
  // none runs) so that its first packet sets the resampler up afresh.
  double& capture_rate();

  // Reads the WAV file and starts replaying it from `from` seconds; false (with the message printed
  // and stop set) when the file can't be read.
  bool play_wav(const std::string& path, double from, std::atomic<bool>& stop);
  // Waits for the replay to end (it watches stop); nothing when none runs.
  void join_wav();

 private:
  struct impl;
  std::unique_ptr<impl> p;
};
