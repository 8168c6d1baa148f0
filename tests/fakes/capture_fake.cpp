// Scripted capture backend for tests.
#include "fakes/capture_fake.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

// Plays queued packets to capture code in place of real devices. A test adds devices and feeds
// packets to them by id; open finds a device and returns a stream that shares its state, and the
// stream takes packets from the front of that queue. One mutex in the backend guards the queues,
// the lost flags and the stream counts, and one condition variable wakes streams waiting for a
// packet or a loss. Streams hold a plain pointer to the backend and lock its mutex even in their
// destructor, so the backend must outlive them.
morvel_fake_packet morvel_fake_encode(const morvel_capture_format& f, const std::vector<double>& values) {
    morvel_fake_packet p;
    // A channel count of zero or less is taken as one, which keeps the division below defined.
    size_t ch = f.channels > 0 ? size_t(f.channels) : 1;
    p.frames = uint32_t(values.size() / ch);
    p.bytes.reserve(values.size() * size_t(f.bytes));
    for (double v : values) {
        if (f.is_float) {
            float x = float(v);
            uint8_t b[4];
            std::memcpy(b, &x, 4);
            p.bytes.insert(p.bytes.end(), b, b + 4);
            continue;
        }
        double full = std::ldexp(1.0, 8 * f.bytes - 1);
        double r = std::nearbyint(v * full);
        // The positive side has one step less: with 2 bytes full is 32768, so 1.0 is clamped to
        // 32767 while -1.0 stays -32768.
        int64_t q = int64_t(std::fmax(-full, std::fmin(full - 1, r)));
        // Low byte first; the unsigned cast keeps the two's complement bits, so -2 in 2 bytes
        // becomes FE FF.
        for (int i = 0; i < f.bytes; i++) p.bytes.push_back(uint8_t(uint64_t(q) >> (8 * i)));
    }
    return p;
}

namespace {

class fake_stream : public morvel_capture_stream {
public:
    morvel_capture_fake* owner;
    std::shared_ptr<morvel_capture_fake::state> st;
    bool loopback;
    // Owns the bytes that get() hands out, so they stay valid until a later get() takes another
    // packet.
    morvel_fake_packet current;

    fake_stream(morvel_capture_fake* o, std::shared_ptr<morvel_capture_fake::state> s, bool lb)
        : owner(o), st(std::move(s)), loopback(lb) {}
    ~fake_stream() override {
        std::lock_guard<std::mutex> lock(owner->mutex);
        owner->streams_open--;
    }

    bool start(morvel_capture_error& err) override {
        std::lock_guard<std::mutex> lock(owner->mutex);
        if (st->dev.start_error.fault != morvel_capture_fault::none) {
            err = st->dev.start_error;
            return false;
        }
        return true;
    }

    void wait(int ms) override {
        // A loopback wait sleeps its full time without the lock; neither a fed packet nor a loss
        // cuts it short.
        if (loopback) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        // Like a device period: wake at least every 20 ms.
        std::unique_lock<std::mutex> lock(owner->mutex);
        // Returns at once if a packet is already queued. It can also time out with none, so the
        // caller still has to ask next_size().
        owner->changed.wait_for(lock, std::chrono::milliseconds(std::min(ms, 20)),
                                [&] { return st->lost || !st->packets.empty(); });
    }

    bool next_size(uint32_t& frames) override {
        std::lock_guard<std::mutex> lock(owner->mutex);
        // A loss comes before the queue: packets still waiting are not delivered once the device
        // is lost.
        if (st->lost) return false;
        frames = st->packets.empty() ? 0 : st->packets.front().frames;
        return true;
    }

    bool get(const uint8_t*& data, uint32_t& frames, bool& silent) override {
        std::lock_guard<std::mutex> lock(owner->mutex);
        if (st->lost) return false;
        // An empty queue is a success with 0 frames; false is kept for a lost device.
        if (st->packets.empty()) {
            data = nullptr;
            frames = 0;
            silent = false;
            return true;
        }
        current = std::move(st->packets.front());
        st->packets.pop_front();
        data = current.bytes.empty() ? nullptr : current.bytes.data();
        frames = current.frames;
        silent = current.silent;
        owner->changed.notify_all();
        return true;
    }

    void release() override {}
};

}  // namespace

void morvel_capture_fake::add(const morvel_fake_device& d) {
    std::lock_guard<std::mutex> lock(mutex);
    auto s = std::make_shared<state>();
    s->dev = d;
    devices.push_back(std::move(s));
}

void morvel_capture_fake::add_room(const std::string& mic_name) {
    morvel_fake_device m;
    m.id = "mic1";
    m.name = mic_name;
    m.format = {false, 1, 2, 48000.0};
    // add() takes the mutex itself and the mutex is not recursive, so it must not be held here.
    add(m);
    morvel_fake_device bad;
    bad.id = "bad";
    bad.name = "Broken mic";
    bad.open_error = {morvel_capture_fault::in_use, "open", "held by another program"};
    add(bad);
    morvel_fake_device spk;
    spk.id = "spk";
    spk.name = "Speakers";
    spk.output = true;
    add(spk);
    default_input = "mic1";
}

void morvel_capture_fake::feed(const std::string& id, morvel_fake_packet p) {
    if (p.frames == 0) return;  // a packet of no frames is no packet
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& d : devices)
        if (d->dev.id == id) d->packets.push_back(p);
    changed.notify_all();
}

void morvel_capture_fake::lose(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    // The state stays in the list with only its flag set, so open streams sharing it see the loss.
    for (auto& d : devices)
        if (d->dev.id == id) d->lost = true;
    changed.notify_all();
}

int morvel_capture_fake::open_streams() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams_open;
}

int morvel_capture_fake::opened() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams_opened;
}

size_t morvel_capture_fake::queued(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto& d : devices)
        if (d->dev.id == id) n += d->packets.size();
    return n;
}

bool morvel_capture_fake::list(std::vector<morvel_capture_device>& inputs,
                               std::vector<morvel_capture_device>& outputs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!server) return false;
    // Entries are appended to the caller's vectors, and a device that is set to fail on open is
    // listed too.
    for (auto& d : devices) {
        if (d->lost) continue;
        (d->dev.output ? outputs : inputs).push_back({d->dev.id, d->dev.name});
    }
    return true;
}

// The caller must hold the mutex, as open() does; locking here would deadlock. An empty id matches
// nothing.
std::shared_ptr<morvel_capture_fake::state> morvel_capture_fake::find(const std::string& id, bool output) {
    for (auto& d : devices)
        if (!id.empty() && d->dev.id == id && d->dev.output == output && !d->lost) return d;
    return nullptr;
}

std::unique_ptr<morvel_capture_stream> morvel_capture_fake::open(const std::string& id, bool loopback,
                                                                 std::string& name, morvel_capture_format& format,
                                                                 morvel_capture_error& err) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!server) {
        err = {morvel_capture_fault::no_server, "audio devices", "fake: no server"};
        return nullptr;
    }
    auto d = find(id, loopback);
    // An id that is unknown, lost or of the wrong direction falls back to the default: in the
    // room, opening "spk" without loopback gives "mic1".
    if (!d) d = find(loopback ? default_output : default_input, loopback);
    if (!d) {
        err = {morvel_capture_fault::no_device, "open", "fake: no device"};
        return nullptr;
    }
    // Checked before name, format and the counts are touched, so a failed open leaves them
    // unchanged.
    if (d->dev.open_error.fault != morvel_capture_fault::none) {
        err = d->dev.open_error;
        return nullptr;
    }
    name = d->dev.name;
    format = d->dev.format;
    streams_open++;
    streams_opened++;
    return std::make_unique<fake_stream>(this, d, loopback);
}
