// A scripted capture backend for tests: devices with fixed formats whose packets are queued in advance
// or while a capture runs, and which can fail to open or vanish while captured.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "os/capture.h"

struct morvel_fake_packet {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    bool silent = false;  // the packet is marked silent; its bytes are not read
};

// Interleaved samples in -1..1 as one packet of the format (integers rounded and clamped to full scale).
morvel_fake_packet morvel_fake_encode(const morvel_capture_format& format, const std::vector<double>& values);

struct morvel_fake_device {
    std::string id, name;
    bool output = false;  // captured by loopback
    morvel_capture_format format{true, 2, 4, 48000.0};
    morvel_capture_error open_error;   // open() fails with this when set
    morvel_capture_error start_error;  // start() fails with this when set
};

class morvel_capture_fake : public morvel_capture_backend {
public:
    bool server = true;  // false: no sound server answers
    std::string default_input, default_output;

    void add(const morvel_fake_device& d);
    // The room's devices: the default input "mic1" (16-bit stereo at 48 kHz) named `mic_name`, an input
    // "bad" ("Broken mic") that another program holds, and the output "spk" ("Speakers").
    void add_room(const std::string& mic_name = "Desk mic");
    // Queues a packet for the device; a capture replays the queue in order.
    void feed(const std::string& id, morvel_fake_packet p);
    // Unplugs the device: a capture of it fails at its next read, and it is no longer found.
    void lose(const std::string& id);
    // Streams open now and streams ever opened.
    int open_streams();
    int opened();
    // Packets still queued for the device.
    size_t queued(const std::string& id);

    bool available() override { return server; }
    bool list(std::vector<morvel_capture_device>& inputs, std::vector<morvel_capture_device>& outputs) override;
    std::unique_ptr<morvel_capture_stream> open(const std::string& id, bool loopback, std::string& name,
                                                morvel_capture_format& format, morvel_capture_error& err) override;

    struct state {
        morvel_fake_device dev;
        std::deque<morvel_fake_packet> packets;
        bool lost = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<state>> devices;
    int streams_open = 0, streams_opened = 0;

private:
    std::shared_ptr<state> find(const std::string& id, bool output);
};
