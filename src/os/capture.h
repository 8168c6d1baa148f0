// The capture backend under morvel_mic: a sound system's input devices, its output devices (captured
// through their monitors, or by loopback) and packet streams in the device's own format. PulseAudio on
// Linux, Core Audio on Windows; a fake for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct morvel_capture_device {
    std::string id;    // the sound system's own name for the device
    std::string name;  // the name people see
};

// A device's sample format: interleaved frames of `channels` samples of `bytes` each, little-endian.
struct morvel_capture_format {
    bool is_float = false;
    int channels = 0;
    int bytes = 0;
    double rate = 0.0;
};

enum class morvel_capture_fault {
    none,
    no_server,    // no sound server answered
    no_device,    // neither the named device nor a default one exists
    device_gone,  // the device vanished while it was being opened
    denied,       // the system refuses access to the device
    in_use,       // another program holds the device exclusively
    other,
};

struct morvel_capture_error {
    morvel_capture_fault fault = morvel_capture_fault::none;
    std::string word;    // the step that failed ("audio devices", "open", "format", "start", "read", "run")
    std::string detail;  // the system's own words for it
    // What the refusal means, in plain words, where the system gives only a number (Windows' sound
    // errors): said before the number. Empty when the backend has no words of its own for it.
    std::string meaning = "";
};

class morvel_capture_stream {
public:
    virtual ~morvel_capture_stream() = default;
    // Starts the flow of packets.
    virtual bool start(morvel_capture_error& err) = 0;
    // Microphone: waits at most ms for a packet. Loopback: lets ms pass while sound collects.
    virtual void wait(int ms) = 0;
    // Frames in the next waiting packet, 0 when none; false when the device is gone.
    virtual bool next_size(uint32_t& frames) = 0;
    // Takes the next packet; data stays valid until release(). A silent packet may carry no data.
    // False when the device is gone.
    virtual bool get(const uint8_t*& data, uint32_t& frames, bool& silent) = 0;
    virtual void release() = 0;
};

class morvel_capture_backend {
public:
    virtual ~morvel_capture_backend() = default;
    // True when the sound system answers.
    virtual bool available() = 0;
    // Input devices, then output devices, each in the system's order; false when the system cannot be asked.
    virtual bool list(std::vector<morvel_capture_device>& inputs, std::vector<morvel_capture_device>& outputs) = 0;
    // Opens an input device, or with loopback the sound going to an output device. An empty id, or one
    // that is not there, opens the default device of that kind. Fills the friendly name and the format.
    // Streams live on one thread: the one that opened them.
    virtual std::unique_ptr<morvel_capture_stream> open(const std::string& id, bool loopback, std::string& name,
                                                        morvel_capture_format& format, morvel_capture_error& err) = 0;
};

// The system's backend: PulseAudio on Linux, Core Audio (WASAPI) on Windows.
std::shared_ptr<morvel_capture_backend> morvel_capture_system();
// The PulseAudio backend (Linux); an empty server address means the client library's default.
std::shared_ptr<morvel_capture_backend> morvel_capture_pulse(const std::string& server = "");
