// A Windows program that the Core Audio capture test runs under Wine beside a PulseAudio server of its own:
// it lists the devices, checks a known tone captured from a device, or follows a capture while the test
// takes its device away. It prints one line per fact and flushes it, so the test can act on each.
//   wasapi_probe list
//   wasapi_probe tone ID HZ PEAK      captures 2 s of the sine and checks rate, level, pitch and gaps
//   wasapi_probe lose ID              reports "running", then how the capture ended; opens the ID again
//                                     while it is away, and once more after a line on its input
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

#include "sound/mic.h"
#include "support/sound_sink.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

void say(const char* fmt, const std::string& a = "", const std::string& b = "") {
    std::printf(fmt, a.c_str(), b.c_str());
    std::fflush(stdout);
}

int list() {
    morvel_mic mic;
    for (auto& d : mic.list()) say("device\t%s\t%s\n", d.id, d.name);
    return 0;
}

// Starts a capture into the sink and says how that went ("WORD\tname" or "NO\treason").
bool begin(morvel_mic& mic, const std::string& id, morvel_test::sound_sink& sink, const char* word, const char* no) {
    if (!mic.start(id, sink.samples_fn(), sink.stopped_fn())) {
        say((std::string(no) + "\t%s\n").c_str(), mic.error);
        return false;
    }
    say((std::string(word) + "\t%s\n").c_str(), mic.name);
    return true;
}

int tone(const std::string& id, double hz, double peak) {
    morvel_test::sound_sink sink;
    morvel_mic mic;
    if (!begin(mic, id, sink, "started", "failed")) return 3;
    // The analysis starts a little after the tone shows (the monitor may begin with the quiet before it).
    size_t onset = 0;
    double rate = 0;
    bool heard = sink.wait(
        [&] {
            for (; onset < sink.samples.size(); onset++)
                if (std::fabs(sink.samples[onset]) > peak / 4) return true;
            return false;
        },
        20s);
    if (!heard) {
        say("bad\tno tone arrived within 20 s\n");
        return 1;
    }
    size_t first;
    steady::time_point t0;
    {
        std::lock_guard<std::mutex> l(sink.m);
        rate = sink.rates.back();
        first = sink.samples.size();
        t0 = steady::now();
    }
    const size_t from = onset + size_t(0.1 * rate), span = size_t(2.0 * rate);
    size_t last = 0;
    steady::time_point t1;
    bool enough = sink.wait(
        [&] {
            if (sink.samples.size() < from + span || sink.samples.size() < first + size_t(2.0 * rate)) return false;
            last = sink.samples.size();
            t1 = steady::now();
            return true;
        },
        20s);
    mic.stop();
    if (!enough) {
        say("bad\tthe capture delivered under 2 s of sound in 20 s\n");
        return 1;
    }
    for (double r : sink.rates)
        if (r != rate) {
            say("bad\tthe rate changed within one capture\n");
            return 1;
        }
    // Level and pitch; a pure sine obeys x[n+1] + x[n-1] = 2 cos(w) x[n], so a dropped, doubled or zeroed
    // piece anywhere shows as a jump in that residual.
    const float* x = sink.samples.data() + from;
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double sum2 = 0, worst = 0;
    size_t rises = 0;
    for (size_t i = 0; i < span; i++) {
        sum2 += double(x[i]) * x[i];
        if (i > 0 && x[i - 1] < 0 && x[i] >= 0) rises++;
        if (i > 0 && i + 1 < span) worst = std::fmax(worst, std::fabs(x[i + 1] + x[i - 1] - c * x[i]));
    }
    const double rms = std::sqrt(sum2 / double(span)), pitch = double(rises) / 2.0;
    const double flow = double(last - first) / std::chrono::duration<double>(t1 - t0).count();
    char line[256];
    std::snprintf(line, sizeof line,
                  "measured\trate %.0f Hz, delivered %.0f frames/s, rms %.4f, pitch %.1f Hz, worst jump %.5f\n", rate,
                  flow, rms, pitch, worst);
    std::fputs(line, stdout);
    std::fflush(stdout);
    const double want_rms = peak / std::sqrt(2.0);
    bool ok = std::fabs(rms - want_rms) < 0.1 * want_rms && std::fabs(pitch - hz) < 0.01 * hz + 1 && worst < 0.01 &&
              std::fabs(flow - rate) < 0.05 * rate;
    say(ok ? "ok\n" : "bad\tthe captured tone is not the one played\n");
    return ok ? 0 : 1;
}

bool reopen(morvel_mic& mic, const std::string& id, const char* word);

int lose(const std::string& id) {
    morvel_test::sound_sink sink;
    morvel_mic mic;
    if (!begin(mic, id, sink, "started", "failed")) return 3;
    if (!sink.wait([&] { return sink.samples.size() > 4410; }, 20s)) {
        say("bad\tnothing arrived\n");
        return 1;
    }
    say("running\n");
    if (!sink.wait([&] { return !sink.stops.empty(); }, 60s)) {
        say("bad\tthe capture did not end within 60 s of losing its device\n");
        return 1;
    }
    say("stopped\t%s\n", sink.stops.front());
    for (int i = 0; i < 200 && mic.running.load(); i++) std::this_thread::sleep_for(10ms);
    say(mic.running.load() ? "still running\n" : "not running\n");
    // Opened again while the device is away: the default device of the kind stands in.
    if (!reopen(mic, id, "reopened")) return 0;
    // The test brings the device back and says so on a line of its own.
    say("waiting\n");
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    reopen(mic, id, "back");
    return 0;
}

bool reopen(morvel_mic& mic, const std::string& id, const char* word) {
    morvel_test::sound_sink sink;
    if (!begin(mic, id, sink, word, "refused")) return false;
    say(sink.wait([&] { return sink.samples.size() > 4410; }, 20s) ? "flowing\n" : "silent\n");
    mic.stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "list") return list();
    if (what == "tone" && argc == 5) return tone(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    if (what == "lose" && argc == 3) return lose(argv[2]);
    std::fprintf(stderr, "usage: wasapi_probe list | tone ID HZ PEAK | lose ID\n");
    return 2;
}
