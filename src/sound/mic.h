// Microphone and loopback capture: a thread of its own reads one device and hands each packet, mixed
// to mono float at the device's rate, to a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/capture.h"

struct morvel_mic_device {
    std::string id;  // "out:" + id names an output whose own sound is captured
    std::string name;
};

using morvel_samples_fn = std::function<void(const float* samples, int count, double rate)>;
using morvel_stopped_fn = std::function<void(const std::string& message)>;

// The owner serialises start, stop and reads of name and error with its own mutex.
class morvel_mic {
public:
    std::thread thread;
    std::atomic<bool> running{false};   // the capture delivers sound
    std::atomic<bool> stopping{false};  // the capture thread must end
    std::string error;                  // why the last start failed; empty after a good start
    std::string name;                   // friendly name of the device being captured

    std::shared_ptr<morvel_capture_backend> backend;
    std::function<double()> clock;  // steady seconds; drives the loopback's silence fill

    morvel_mic();  // over PulseAudio
    explicit morvel_mic(std::shared_ptr<morvel_capture_backend> backend);
    ~morvel_mic();
    morvel_mic(const morvel_mic&) = delete;
    morvel_mic& operator=(const morvel_mic&) = delete;

    // Inputs as (id, name), then outputs as ("out:" + id, "PC sound: " + name); empty without a server.
    std::vector<morvel_mic_device> list();
    // Starts a capture of the device ("" = default input, "out:" alone = default output) and, once it
    // runs, stops the capture that ran before; between the two, `between` runs (no capture delivers
    // then). True when it runs; false with the reason in error, and a capture that was running goes on.
    bool start(const std::string& id, morvel_samples_fn on_samples, morvel_stopped_fn on_stopped);
    bool start(const std::string& id, morvel_samples_fn on_samples, morvel_stopped_fn on_stopped,
               const std::function<void()>& between);
    // Ends the capture; never calls on_stopped.
    void stop();
    // True when the program can capture sound itself (the sound server answers).
    bool available();
};

// Loopback silence made up after a gap is capped at this many seconds (a PC waking from sleep).
constexpr double morvel_mic_fill_cap = 1.0;

// The user's message for a failed step; loopback changes what "no device" means.
std::string morvel_mic_say(const morvel_capture_error& err, bool loopback);

// Mixes frames of the given format to mono: the mean of the channels, integers scaled to full scale 1.0.
void morvel_mic_mix(const uint8_t* data, uint32_t frames, const morvel_capture_format& format, float* out);
