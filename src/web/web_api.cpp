// The API handler's routes and the loading-time handler, with the guards that keep acting routes to
// the PC itself and to our own pages.
#include "web/web_api.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "live/terms.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "web/events.h"
#include "web/net.h"
#include "web/qr.h"

namespace {

const char plain[] = "text/plain";
const char plain8[] = "text/plain; charset=utf-8";

morvel_reply text(int status, const char* type, std::string body) {
    morvel_reply r;
    r.status = status;
    r.type = type;
    r.body = std::move(body);
    return r;
}

morvel_reply ok() { return text(200, plain, "ok"); }

double steady_now(const std::function<double()>& now) {
    if (now) return now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// host[:port] of one of our own names and our port.
bool our_authority(const std::string& authority, int port) {
    const std::string a = lower(authority);
    const std::string p = std::to_string(port);
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
        const std::string n = name;
        if (a == n + ":" + p) return true;
        if (port == 80 && a == n) return true;
    }
    return false;
}

morvel_reply refused(const char* why) { return text(403, plain8, why); }

// The guard of an acting route: empty status (0) when the request may go on.
morvel_reply guard(const morvel_request& rq, int port) {
    if (!morvel_web_from_pc(rq, port)) return refused("only on the computer running Morvel");
    if (rq.method == "POST" && !morvel_web_own_origin(rq, port)) return refused("not from this page");
    morvel_reply r;
    r.status = 0;
    return r;
}

bool guarded(const morvel_request& rq) {
    if (rq.method == "POST" && (rq.path == "/mic" || rq.path.starts_with("/api/"))) return true;
    return rq.path == "/api/mics" || rq.path == "/api/log" || rq.path == "/api/level";
}

const char* yes(bool b) { return b ? "true" : "false"; }

std::string dbl(double v) {
    if (!std::isfinite(v)) v = -120.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// A sample rate given by the browser: absent keeps the last one (0); otherwise a number in the
// accepted range, else false.
bool read_rate(const std::string& t, double& rate) {
    rate = 0.0;
    if (t.empty()) return true;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    if (!morvel_rate_ok(v)) return false;
    rate = v;
    return true;
}

morvel_reply browser_sound(morvel_web_context& c, const morvel_request& rq) {
    double rate;
    if (!read_rate(rq.q("rate"), rate)) return text(400, plain, "rate must be 1000 to 384000");
    // The post holds the road's turn while its sound is resampled and pushed, so each post reaches the
    // interpreter whole and in the order the posts took the turn (the resampler carries sound from one
    // post into the next). It is converted a block at a time: a post holds no more than its body and
    // one block however long it is.
    constexpr size_t block = 16384;
    const size_t n = rq.body.size() / 2;
    const auto* b = reinterpret_cast<const unsigned char*>(rq.body.data());
    std::vector<float> in(std::min(n, block));
    size_t at = 0;
    std::lock_guard lk(c.web_mic_mutex);
    do {  // an empty post is pushed too, once
        const size_t k = std::min(block, n - at);
        for (size_t i = 0; i < k; ++i, ++at)
            in[i] = float(int16_t(uint16_t(b[2 * at] | b[2 * at + 1] << 8))) / 32768.0f;
        c.web_mic.resample(in.data(), k, rate);
        if (c.live.push) c.live.push(c.web_mic.buffer.data(), c.web_mic.buffer.size());
    } while (at < n);
    return ok();
}

morvel_reply mic_list(morvel_web_context& c) {
    std::string body = "{\"computer\":";
    body += yes(c.mic && c.mic->available());
    body += ",\"list\":[";
    if (c.mic) {
        bool first = true;
        for (const auto& d : c.mic->list()) {
            if (!first) body += ',';
            first = false;
            body += "{\"id\":" + morvel_json(d.id) + ",\"name\":" + morvel_json(d.name) + "}";
        }
    }
    body += "]}";
    return text(200, "application/json", body);
}

morvel_reply mic_switch(morvel_web_context& c, const morvel_request& rq) {
    if (!c.mic || !c.mic_mutex) return text(409, plain8, "no microphone here");
    std::lock_guard lk(*c.mic_mutex);
    if (rq.q("on") == "1") {
        const std::string dev = rq.q("dev");
        auto tell = [&](const std::string& why) {
            if (!c.mic_why_mutex || !c.mic_why) return;
            std::lock_guard wl(*c.mic_why_mutex);
            *c.mic_why = why;
        };
        // The input that runs keeps running until the new one does; the capture road's rate belongs to
        // the capture thread, so it is set afresh between the two.
        if (!c.mic->start(dev, c.on_samples, c.on_mic_stopped, [&] {
                if (c.mic_rate) *c.mic_rate = 0.0;
            })) {
            tell(c.mic->error);
            if (c.out) {
                std::fprintf(c.out, "  could not listen to %s: %s\n",
                             dev.starts_with("out:") ? "the PC's sound" : "the microphone", c.mic->error.c_str());
                std::fflush(c.out);
            }
            return text(409, plain8, c.mic->error);
        }
        tell("");
        if (c.live.listening) *c.live.listening = true;
        if (c.out) {
            std::fprintf(c.out, "  listening to %s: %s\n",
                         dev.starts_with("out:") ? "the PC's sound" : "the microphone", c.mic->name.c_str());
            std::fflush(c.out);
        }
        return text(200, plain8, "ok");
    }
    c.mic->stop();
    if (c.live.listening) *c.live.listening = false;
    return text(200, plain8, "ok");
}

morvel_reply settings(morvel_web_context& c, const morvel_request& rq) {
    const std::string listening = rq.q("listening"), voice = rq.q("voice"), spoken = rq.q("spoken");
    if (!listening.empty() && c.live.listening) *c.live.listening = listening == "1";
    if (!voice.empty() && c.live.voice_on) *c.live.voice_on = voice == "1";
    if (!spoken.empty() && c.english_wanted) {
        const bool wanted = spoken == "en";
        if (c.english_wanted->exchange(wanted) != wanted && c.run_stop) *c.run_stop = true;
    }
    return ok();
}

morvel_reply terms(morvel_web_context& c, const morvel_request& rq) {
    int skipped = 0;
    const size_t pairs = morvel_parse_terms(rq.body, &skipped).size();
    if (const std::string note = morvel_terms_note(rq.body, pairs, skipped); !note.empty() && c.log)
        (*c.log)("the terms from the screen: " + note);
    // Applied and saved in one turn: of two saves at once, the list that applies is the one on the disk,
    // so a restart starts with what the screen showed last.
    std::lock_guard lk(c.terms_mutex);
    if (c.live.set_terms) c.live.set_terms(rq.body);
    const std::string fallback = os_join(c.settings_dir.empty() ? std::string(".") : c.settings_dir, "terms.txt");
    if (c.terms_path.empty()) c.terms_path = fallback;
    // The settings folder is made by the first save into it, not at start.
    auto save = [&](std::string& why) {
        std::string unmade;
        if (c.terms_path == fallback && !c.settings_dir.empty()) os_make_dirs(c.settings_dir, unmade);
        return morvel_web_save(c.terms_path, rq.body, why);
    };
    std::string why;
    if (save(why)) return ok();
    if (c.terms_path != fallback) {
        std::string why2;
        c.terms_path = fallback;
        if (save(why2)) return ok();
        why += "; " + why2;
    }
    return text(500, plain8, "The words apply now but were not saved: " + why);
}

morvel_reply allow_phones(morvel_web_context& c) {
    std::string why;
    if (!c.allow_phones) return text(409, plain8, "no process");
    if (!c.allow_phones(why)) return text(409, plain8, why);
    bool reopened = c.reopen_all ? c.reopen_all(why) : (c.server && c.server->reopen(false, why));
    if (!reopened) return text(500, plain8, why.empty() ? "the server did not reopen" : why);
    if (c.out) {
        std::fprintf(c.out, "  Phones allowed: they can reach Morvel now.\n");
        std::fflush(c.out);
    }
    return text(200, plain8, "ok");
}

bool has_updates(const morvel_web_context& c) {
    const auto& u = c.update;
    return u.mutex && u.stage && u.new_version && u.why && u.check_now;
}

morvel_reply state(morvel_web_context& c, const morvel_request& rq) {
    const bool pc = morvel_web_from_pc(rq, c.port);
    if (pc && rq.q("w") == "1" && c.win_seen) *c.win_seen = steady_now(c.now);
    const bool local_only = !c.server || c.server->local_only;
    std::string addresses;
    // Another device gets what showing the talk needs: not the PC's terms, microphone errors, sound level
    // or network addresses.
    if (!local_only && pc) {
        for (const auto& a : c.addresses ? c.addresses() : morvel_addresses()) {
            if (!addresses.empty()) addresses += ',';
            addresses += morvel_json(a);
        }
    }
    // Only the PC's own screen offers updates and the transcripts folder; phones are not told them.
    const bool mic_here = c.mic && c.mic->available();
    std::string update = "null";
    if (pc && c.updates_on && c.wav.empty() && mic_here && has_updates(c)) {
        std::lock_guard lk(*c.update.mutex);
        update = "{\"version\":" + morvel_json(c.version) + ",\"stage\":" + std::to_string(c.update.stage->load()) +
                 ",\"new\":" + morvel_json(*c.update.new_version) + ",\"why\":" + morvel_json(*c.update.why) + "}";
    }
    // The running flag before the reason: a capture that ends by itself records why before it clears
    // the flag, so a poll that sees it stopped also carries the reason.
    const bool mic_on = c.mic && c.mic->running.load();
    std::string why;
    if (pc && c.mic_why_mutex && c.mic_why) {
        std::lock_guard lk(*c.mic_why_mutex);
        why = *c.mic_why;
    }
    const auto& l = c.live;
    std::string b = "{\"listening\":";
    b += yes(l.listening && l.listening->load());
    b += ",\"voice\":";
    b += yes(l.voice_on && l.voice_on->load());
    b += ",\"listeners\":" + std::to_string(c.server ? c.server->listeners() : 0);
    b += ",\"voice_listeners\":" + std::to_string(c.server ? c.server->voice_listeners() : 0);
    // The phones alone: "listeners" counts the room screen's own stream too.
    b += ",\"phone_listeners\":" + std::to_string(c.server ? c.server->phone_listeners() : 0);
    b += ",\"pieces\":" + std::to_string(l.pieces ? l.pieces() : 0);
    b += ",\"sentences\":" + std::to_string(l.sentences ? l.sentences() : 0);
    b += ",\"spoken\":";
    b += c.english_wanted && c.english_wanted->load() ? "\"en\"" : "\"ko\"";
    b += ",\"level\":" + dbl(pc && l.level ? l.level() : -120.0);
    b += ",\"port\":" + std::to_string(c.port.load());
    b += ",\"phones\":";
    b += yes(!local_only);
    b += ",\"addresses\":[" + addresses + "]";
    b += ",\"terms\":" + morvel_json(pc && l.terms_text ? l.terms_text() : std::string());
    b += ",\"transcripts\":" + morvel_json(pc ? c.transcripts : std::string());
    b += ",\"transcript_err\":" + morvel_json(pc && c.transcript_error ? c.transcript_error() : std::string());
    b += ",\"mic\":";
    b += mic_here ? "\"computer\"" : "\"browser\"";
    b += ",\"mic_on\":";
    b += yes(mic_on);
    b += ",\"mic_err\":" + morvel_json(why);
    // A replayed WAV feeds the interpreter: the room screen shows captions without a Start.
    b += ",\"replay\":";
    b += yes(!c.wav.empty());
    b += ",\"update\":" + update + "}";
    return text(200, "application/json", b);
}

morvel_reply update_check(morvel_web_context& c) {
    if (!c.updates_on || !c.wav.empty() || !has_updates(c)) return text(409, plain, "updates are off");
    {
        std::lock_guard lk(*c.update.mutex);
        c.update.new_version->clear();
        c.update.why->clear();
        *c.update.stage = 1;
    }
    *c.update.check_now = true;
    return ok();
}

morvel_reply update_restart(morvel_web_context& c) {
    const bool running = c.mic && c.mic->running.load();
    const int stage = c.update.stage ? c.update.stage->load() : 0;
    if (stage == 3 && !running) {
        if (c.restart) *c.restart = true;
        if (c.stop) *c.stop = true;
        return ok();
    }
    if (running) return text(409, plain, "listening");
    return text(409, plain, "nothing to restart for");
}

morvel_reply log_lines(morvel_web_context& c) {
    std::string body;
    if (c.log) {
        std::lock_guard lk(c.log->mutex);
        for (const auto& line : c.log->lines) body += line + "\n";
    }
    return text(200, plain8, body);
}

morvel_reply page(const char* name, const char* type) {
    morvel_reply r;
    r.type = type;
    r.body = std::string(morvel_web_file(name));
    return r;
}

// The pages name the icon; a browser that asks for /favicon.ico all the same gets it too.
bool icon_path(const std::string& p) { return p == "/favicon.svg" || p == "/favicon.ico"; }

}  // namespace

bool morvel_web_from_pc(const morvel_request& rq, int port) { return rq.local && our_authority(rq.host, port); }

bool morvel_web_own_origin(const morvel_request& rq, int port) {
    if (rq.origin.empty()) return true;
    const std::string o = lower(rq.origin);
    return o.starts_with("http://") && our_authority(o.substr(7), port);
}

bool morvel_web_save(const std::string& path, const std::string& text, std::string& why) {
    const os_placed saved = os_place_bytes(path, text);
    if (saved) return true;
    const std::string shown = os_native_path(path);
    if (saved.stage != os_place_stage::place)
        why = "can't write a new file beside " + shown + ": " + saved.why;
    else if (saved.err == EBUSY)  // saved.why: "another program holds it open (...)"
        why = "can't replace " + shown + ": " + saved.why + "; close it in that program and save again";
    else
        why = "can't replace " + shown + ": " + saved.why;
    return false;
}

namespace {

morvel_reply read_on() {
    morvel_reply r;
    r.status = 0;
    return r;
}

morvel_reply too_large(unsigned long long cap) {
    return text(413, plain8, "too large: this address takes at most " + std::to_string(cap) + " bytes");
}

}  // namespace

morvel_reply morvel_web_api_gate(const morvel_web_context& c, const morvel_request& rq, unsigned long long length) {
    if (guarded(rq)) {
        morvel_reply g = guard(rq, c.port);
        if (g.status) return g;
    }
    const bool post = rq.method == "POST";
    const unsigned long long cap = post && rq.path == "/mic"         ? morvel_web_mic_body_cap
                                   : post && rq.path == "/api/terms" ? morvel_web_terms_body_cap
                                                                     : morvel_web_other_body_cap;
    return length > cap ? too_large(cap) : read_on();
}

morvel_reply morvel_web_loading_gate(const morvel_web_loading_context& c, const morvel_request& rq,
                                     unsigned long long length) {
    if (rq.method == "POST" && rq.path == "/api/window/bye") {
        morvel_reply g = guard(rq, c.port);
        if (g.status) return g;
    }
    return length > morvel_web_other_body_cap ? too_large(morvel_web_other_body_cap) : read_on();
}

morvel_reply morvel_web_loading(morvel_web_loading_context& c, const morvel_request& rq) {
    if (rq.path == "/screen") return page("loading.html", "text/html; charset=utf-8");
    if (icon_path(rq.path)) return page("favicon.svg", "image/svg+xml");
    if (rq.method == "POST" && rq.path == "/api/window/bye") {
        morvel_reply g = guard(rq, c.port);
        if (g.status) return g;
        if (c.win_bye) *c.win_bye = steady_now(c.now);
        return ok();
    }
    return text(404, plain, "loading");
}

morvel_reply morvel_web_api(morvel_web_context& c, const morvel_request& rq) {
    const std::string& p = rq.path;
    const bool post = rq.method == "POST";
    if (guarded(rq)) {
        morvel_reply g = guard(rq, c.port);
        if (g.status) return g;
    }
    if (p == "/" || p == "/index.html") return page("phone.html", "text/html; charset=utf-8");
    if (p == "/screen") return page("screen.html", "text/html; charset=utf-8");
    if (p == "/worklet.js") return page("worklet.js", "text/javascript");
    if (icon_path(p)) return page("favicon.svg", "image/svg+xml");
    if (p == "/qr.svg") {
        morvel_reply r;
        r.type = "image/svg+xml";
        r.body = morvel_qr_svg(rq.q("text"));
        if (r.body.empty()) r.status = 404;
        return r;
    }
    if (post && p == "/mic") return browser_sound(c, rq);
    if (p == "/api/mics") return mic_list(c);
    if (post && p == "/api/mic") return mic_switch(c, rq);
    if (p == "/api/level") return text(200, plain, dbl(c.live.level ? c.live.level() : -120.0));
    if (post && p == "/api/set") return settings(c, rq);
    if (post && p == "/api/terms") return terms(c, rq);
    if (post && p == "/api/transcripts") {
        if (c.transcripts.empty()) return text(409, plain8, "no transcripts");
        if (c.open_folder) c.open_folder(c.transcripts);
        return text(200, plain8, "ok");
    }
    if (post && p == "/api/allow-phones") return allow_phones(c);
    if (post && p == "/api/window/bye") {
        if (c.win_bye) *c.win_bye = steady_now(c.now);
        return ok();
    }
    if (p == "/api/state") return state(c, rq);
    if (post && p == "/api/update/check") return update_check(c);
    if (post && p == "/api/update/restart") return update_restart(c);
    if (p == "/api/log") return log_lines(c);
    morvel_reply r;
    r.status = 404;
    r.body = "not here";
    return r;
}
