// Event senders and the log sink.
#include "web/events.h"

#include <cmath>
#include <cstdint>

#include "os/ask.h"
#include "web/server.h"
#include "web/transcript.h"

namespace {

// Turns recognised text, translations and sound into JSON events for the server, and keeps a
// stamped log of recent lines. Ids are sent with id_base added, and the text events that carry an
// id first raise next_id_base past it. A finished sentence also goes to the transcript, whose
// answer may feed the log.
std::string id_text(int id, int base) { return std::to_string(id + base); }

void raise_next(std::atomic<int>& next, int value) {
    // A failed exchange reloads cur, so the loop ends once the value is stored or another thread
    // has gone as high; it never lowers next.
    int cur = next.load();
    while (cur < value && !next.compare_exchange_weak(cur, value)) {
    }
}

}  // namespace

int16_t morvel_sample16(float x) {
    // Written as a negation so that NaN lands here too and never reaches lrintf.
    if (!(x < 1.0f)) return 32767;
    if (x <= -1.0f) return -32767;
    return int16_t(std::lrintf(x * 32767.0f));
}

void morvel_event_senders::heard(const std::string& text) {
    server.send("ko", std::string(english_spoken ? "{\"en\":" : "{\"ko\":") + morvel_json(text) + "}", false, false);
}

void morvel_event_senders::writing(int id, const std::string& text) {
    // Read once so the raised number and the sent id agree: id 4 over base 10 sends 14 and raises
    // to 15.
    const int base = id_base;
    raise_next(next_id_base, id + base + 1);
    server.send("w",
                "{\"id\":" + id_text(id, base) + (english_spoken ? ",\"ko\":" : ",\"en\":") + morvel_json(text) + "}",
                false, false);
}

void morvel_event_senders::said(int id, const std::string& heard, const std::string& translation) {
    const bool english = english_spoken;
    const int base = id_base;
    const std::string& en = english ? heard : translation;
    const std::string& ko = english ? translation : heard;
    raise_next(next_id_base, id + base + 1);
    server.send("en",
                "{\"id\":" + id_text(id, base) + ",\"ko\":" + morvel_json(ko) + ",\"en\":" + morvel_json(en) +
                    ",\"from\":" + (english ? "\"en\"}" : "\"ko\"}"),
                true, false);
    std::string news = transcript.add(heard, translation);
    if (!news.empty() && log) log(news);
}

void morvel_event_senders::sound(int id, const float* samples, size_t count) {
    std::vector<unsigned char> bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // The unsigned copy keeps the two's complement bits, sent low byte first: -2 becomes FE
        // FF.
        uint16_t v = uint16_t(morvel_sample16(samples[i]));
        bytes[2 * i] = uint8_t(v);
        bytes[2 * i + 1] = uint8_t(v >> 8);
    }
    server.send("sp",
                "{\"id\":" + id_text(id, id_base) + ",\"d\":\"" + morvel_base64(bytes.data(), bytes.size()) + "\"}",
                false, true);
}

void morvel_log_sink::operator()(const std::string& text) {
    auto t = now ? now() : std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(t - start).count();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%8.2f  ", seconds);
    std::string line = stamp + text;
    // In one write, and held while a question waits in the terminal (os/ask.h).
    morvel_print_line(out, line);
    // Taken after the print, so a held-back line does not keep the mutex locked.
    std::lock_guard lk(mutex);
    lines.push_back(std::move(line));
    if (lines.size() > 400) lines.erase(lines.begin(), lines.begin() + 100);
}
