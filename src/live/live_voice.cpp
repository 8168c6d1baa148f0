// The Sirel voice thread: takes queued texts one at a time, has the engine speak them through the flat
// interface, trims the quiet out of the sound and passes the 24 kHz samples on. And the loop's side of
// it: lending a worker to the voice while it makes a piece.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "live/live_run.h"
#include "stts.h"

namespace {

constexpr size_t frame_n = 480;     // 20 ms at 24 kHz
constexpr size_t lead_keep = 1440;  // 60 ms of quiet kept before the first sound

// Mean power in dB, quiet at -50 or below, which is a mean square of about 1e-5. The 1e-12 keeps
// the logarithm finite, so all-zero samples give -120 dB, and an empty run counts as quiet.
bool quiet(const float* s, size_t n) {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m += double(s[i]) * double(s[i]);
    m = n ? m / double(n) : 0;
    return 10 * std::log10(m + 1e-12) <= -50;
}

// After the first sound: quiet frames wait in `held` until a loud frame follows.
void after_sound(morvel_take& t, const float* s, size_t n, double now) {
    // Frames are counted from the start of each call, so the last may be short and is judged on
    // its own length: 1000 samples give 480, 480 and 40.
    for (size_t at = 0; at < n; at += frame_n) {
        const size_t len = std::min(frame_n, n - at);
        if (quiet(s + at, len)) {
            t.held.insert(t.held.end(), s + at, s + at + len);
        } else {
            // The pause goes out ahead of the loud frame to keep the samples in order; the swap
            // empties `held`, so the same quiet is not sent twice.
            if (!t.held.empty()) {
                std::vector<float> h;
                h.swap(t.held);
                morvel_take_send(t, h.data(), h.size(), now);
            }
            morvel_take_send(t, s + at, len, now);
        }
    }
}

}  // namespace

// vsnprintf returns the length it wanted, not what fitted: a 2000-byte line leaves 1023 bytes in
// `buf`, and only such a cut line goes through vek_whole_utf8_len. A formatting error gives an
// empty string.
std::string morvel_format_line(const char* fmt, va_list ap) {
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return {};
    size_t len = std::min<size_t>(size_t(n), sizeof buf - 1);
    if (size_t(n) > len) len = vek_whole_utf8_len(buf, len);
    return std::string(buf, len);
}

std::string morvel_format_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = morvel_format_line(fmt, ap);
    va_end(ap);
    return line;
}

// Looks for the first loud whole frame; a remainder under 480 samples waits for more sound. On
// true, `from` is where to start sending; on false it is left untouched.
bool morvel_leading_quiet(std::vector<float>& held, size_t& from) {
    for (size_t at = 0; at + frame_n <= held.size(); at += frame_n)
        if (!quiet(held.data() + at, frame_n)) {
            // Taking the maximum first stops the unsigned subtraction from wrapping: a loud frame
            // at 1920 gives 480, one at 960 gives 0.
            from = std::max(at, lead_keep) - lead_keep;
            return true;
        }
    // With nothing loud yet, only the newest 60 ms stays, so a long silent start does not pile up.
    if (held.size() > lead_keep) held.erase(held.begin(), held.end() - long(lead_keep));
    return false;
}

void morvel_take_send(morvel_take& t, const float* samples, size_t count, double now) {
    if (count == 0) return;
    // New sound plays after what is already due, or at once if that has run out. With an end at 12
    // s and now at 10 s, 24000 samples start at 12 and move the end to 13.
    const double start = std::max(t.play_end_ptr ? t.play_end_ptr->load() : 0.0, now);
    if (t.first_at < 0) t.first_at = start;
    if (t.play_end_ptr) t.play_end_ptr->store(start + double(count) / 24000);
    t.sent += count;
    if (t.events && t.events->on_sound) t.events->on_sound(t.id, samples, count);
}

// Callback for stts_speak, with the take as `user`. It returns false once a stop or ending flag is
// set, after this call's samples have been handled.
bool morvel_take_audio(const float* samples, size_t count, void* user) {
    morvel_take& t = *static_cast<morvel_take*>(user);
    const double now = t.now_fn ? t.now_fn() : 0.0;
    if (t.before_sound) {
        t.held.insert(t.held.end(), samples, samples + count);
        size_t from = 0;
        if (morvel_leading_quiet(t.held, from)) {
            // Copied out because after_sound itself appends to `held`. The lead-in quiet goes back
            // there first and is sent with the loud frame that follows it.
            std::vector<float> kept(t.held.begin() + long(from), t.held.end());
            t.held.clear();
            t.before_sound = false;
            after_sound(t, kept.data(), kept.size(), now);
        }
    } else {
        after_sound(t, samples, count, now);
    }
    return !((t.stop && t.stop->load()) || (t.ending && t.ending->load()));
}

morvel_tail_keep morvel_tail_quiet(const std::string& text, bool queued, double waiting) {
    const size_t last = text.find_last_not_of(" \n");
    if (last != std::string::npos && (text[last] == ',' || text[last] == ';')) return {8640, -1};
    if (!queued) return {9120, -1};
    // Slides from 0.38 s down to 0.18 s as the backlog grows: 4 s waiting keeps about 6720
    // samples, and at 8 s it meets the fixed 4320 below.
    if (waiting < 8) return {uint64_t((0.38 - 0.025 * waiting) * 24000), waiting};
    return {4320, waiting};
}

void morvel_voice_thread(morvel_voice_thread_args a) {
    morvel_voice_queue& q = *a.queue;
    auto log = [&](const std::string& line) {
        if (a.log) a.log(line);
    };
    auto stopping = [&] { return a.stop->load() || (a.ending && a.ending->load()); };
    while (!stopping()) {
        voice_item item;
        {
            std::unique_lock lock(q.mutex);
            // Fixed before the loop, so early wakes don't lengthen the wait; the stop flags are
            // looked at again within about 50 ms.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            while (q.items.empty() && !stopping())
                if (q.ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
            if (q.items.empty()) continue;
            item = std::move(q.items.front());
            q.items.pop_front();
            // Set under the same lock as the pop, so lending_step can't see an empty queue and an
            // idle voice between the two.
            q.speaking = true;
        }
        // A refused item is dropped, not put back.
        if (a.voice_test && !a.voice_test()) {
            std::lock_guard lock(q.mutex);
            q.speaking = false;
            continue;
        }

        const double started = a.now();
        morvel_take take;
        take.events = a.events;
        take.stop = a.stop;
        take.ending = a.ending;
        take.now_fn = a.now;
        take.play_end_ptr = &q.play_end_s;
        take.id = item.id;
        SttsStats stats{};
        stts_set_seed(q.engine, uint64_t(item.id) + 11);
        const bool ok = stts_speak(q.engine, item.text.c_str(), morvel_take_audio, &take, &stats);

        morvel_tail_keep keep;
        if (const size_t last = item.text.find_last_not_of(" \n");
            last != std::string::npos && (item.text[last] == ',' || item.text[last] == ';')) {
            keep = morvel_tail_quiet(item.text, false, -1);
        } else {
            std::lock_guard lock(q.mutex);
            double waiting = 0;
            if (!q.items.empty()) {
                waiting = std::max(0.0, q.play_end_s.load() - a.now());
                // Estimates unspoken texts by their bytes: 2 s still to play plus 100 bytes at
                // 0.06 s each makes 8 s.
                for (const voice_item& i : q.items) waiting += double(i.text.size()) * q.s_per_byte.load();
            }
            keep = morvel_tail_quiet(item.text, !q.items.empty(), waiting);
        }

        uint64_t left_off = 0;
        // If no loud frame came, the held quiet is dropped whole. Otherwise `held` is the quiet
        // tail: of 12000 samples with 9120 to keep, 2880 are left off.
        if (!take.before_sound) {
            const size_t n = size_t(std::min<uint64_t>(keep.samples, take.held.size()));
            std::vector<float> h;
            h.swap(take.held);
            morvel_take_send(take, h.data(), n, a.now());
            left_off = h.size() - n;
        }

        if (ok && take.sent > 0 && !item.text.empty()) {
            // Moving average, one tenth from the newest piece: 0.06 with a piece at 0.1 s per byte
            // becomes 0.064. The empty-text test above prevents a division by zero.
            q.s_per_byte.store(0.9 * q.s_per_byte.load() +
                               0.1 * (double(take.sent) / 24000) / double(item.text.size()));
            q.first_sound_s.store(0.9 * q.first_sound_s.load() + 0.1 * stats.first_audio_ms / 1000);
        }
        {
            std::lock_guard lock(q.mutex);
            q.speaking = false;
        }
        if (ok) {
            // A figure that was not reckoned is left out rather than shown as -1, which reads as a fault.
            const std::string plays =
                take.first_at < 0 ? "nothing loud enough to send"
                                  : morvel_format_line("plays %.0f ms after it was translated",
                                                       (take.first_at - item.queued_at) * 1000);
            const std::string waiting =
                keep.waiting < 0 ? "" : morvel_format_line(", %.1f s of speech waiting after it", keep.waiting);
            log(morvel_format_line(
                "spoke %d: %.2f s of speech, waited %.0f ms, first sound %.0f ms, made in %.0f ms, %s, %.0f ms of "
                "quiet left off its end%s%s",
                item.id, double(stats.samples) / 24000, (started - item.queued_at) * 1000, stats.first_audio_ms,
                stats.total_ms, plays.c_str(), double(left_off) / 24, item.more ? ", more of it follows" : "",
                waiting.c_str()));
        } else {
            const char* why = stts_last_error(q.engine);
            log(morvel_format_line("voice failed on %d: %s", item.id, why && *why ? why : "no reason given"));
        }
    }
}

void morvel_run::decide_lending() {
    lending = false;
    if (!live.voice_queue) return;
    const int32_t P = live.processors > 0 ? live.processors : morvel_processors();
    const int32_t A = live.team.active();
    // Lending needs at least two workers, so one remains, and no processor to spare: 4 workers on
    // 4 processors lend, 3 on 4 don't.
    if (!live.lend || sizer.self_sizing() || A < 2 || A < P) {
        log("%d processors, %d workers: %s", P, A,
            A < P ? "the voice has a processor of its own" : "the voice shares the workers' processors");
        return;
    }
    lending = true;
    log("%d processors, %d workers: %s", P, A, "a worker sits out while the voice makes a piece");
}

void morvel_run::lending_step() {
    morvel_voice_queue& q = *live.voice_queue;
    bool busy;
    {
        std::lock_guard lock(q.mutex);
        busy = q.speaking || !q.items.empty();
    }
    sizer.lend(busy);
    const double at = now();
    // Time since the last step is charged to the state seen then, so this must run before
    // `voice_was_busy` is overwritten: busy at 10.0 and idle at 10.4 adds 0.4 s.
    if (voice_was_busy) voice_busy_s += at - busy_mark;
    busy_mark = at;
    voice_was_busy = busy;
}
