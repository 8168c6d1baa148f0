// The API and loading-time handlers over loopback HTTP (requests from phones, which loopback cannot
// make, go to the handler directly): every route's status, type and body, the guards on acting routes,
// and the side effects on a stand-in interpreter, the microphone over a scripted capture backend, the
// terms file, the update status and the program-wide flags.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "web/events.h"
#include "fakes/capture_fake.h"
#include "web/qr.h"
#include "support/eventually.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "web/web_api.h"

namespace fs = std::filesystem;

namespace {

// Stands in for morvel_live: the members the handler binds to, with what they were given recorded.
struct fake_live {
    // These are atomics because a request over HTTP changes them on a server thread while the test
    // reads them on its own. Both switches start on, so a test of "off" sees a real change and a
    // refused request must leave them true.
    std::atomic<bool> listening{true}, voice_on{true};
    std::atomic<float> level_db{-120.0f};
    std::atomic<int> heard_count{0}, said_count{0};
    // Guards the recorded pushes, the terms and their count. Tests that look at those fields
    // directly do so after the reply has come back, when the handler is done with them.
    std::mutex mutex;
    std::vector<std::vector<float>> pushes;
    std::string terms;
    // Counts calls rather than comparing texts, so a refused request can be told from one that set
    // an empty or identical text.
    int terms_sets = 0;

    void push(const float* s, uint64_t n) {
        std::lock_guard lk(mutex);
        // The samples are copied, since the caller's buffer need not outlive the call. A push of
        // zero samples still adds an empty entry: the one-byte post in BrowserSound expects
        // exactly one such entry.
        pushes.emplace_back(s, s + n);
    }
    void set_terms(const std::string& t) {
        std::lock_guard lk(mutex);
        terms = t;
        ++terms_sets;
    }
    std::string terms_text() {
        std::lock_guard lk(mutex);
        return terms;
    }
};

std::string file_text(const fs::path& p) { return morvel_test::read_file(p); }

struct reply_seen {
    // Stays 0 when no complete reply head came back, so a lost connection shows up as a wrong
    // status in the caller's check.
    int status = 0;
    std::string type, body;
};

// One raw HTTP exchange over loopback; the reply's status, type and body.
reply_seen http(int port, const std::string& method, const std::string& target, const std::string& host,
                const std::string& origin, const std::string& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    // An empty host or origin leaves the header out altogether instead of sending it blank. The
    // "no host" row depends on this.
    if (!host.empty()) raw += "Host: " + host + "\r\n";
    if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    os_socket s = os_connect_loopback(port);
    os_tune_connection(s, 10000);
    // A send may take just part of the data, so the loop goes on from where the last one stopped.
    // An error ends the sending but not the exchange: a server that refuses a body early may
    // already have put its reply on the wire.
    for (size_t at = 0; at < raw.size();) {
        long n = os_send(s, raw.data() + at, raw.size() - at);
        if (n <= 0) break;
        at += size_t(n);
    }
    std::string got;
    char buf[65536];
    // The reply ends where the connection does; its Content-Length is not looked at. A server that
    // kept the connection open would hold this loop until the receive fails.
    for (;;) {
        long n = os_recv(s, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    os_close(s);
    reply_seen r;
    size_t head_end = got.find("\r\n\r\n");
    // The status line starts with "HTTP/1.1 ", nine characters, and the three digits follow at 9
    // to 11, so fewer than 12 bytes cannot hold a status. For "HTTP/1.1 404 ..." the next line
    // reads "404".
    if (got.size() < 12 || head_end == std::string::npos) return r;
    r.status = std::stoi(got.substr(9, 3));
    size_t t = got.find("Content-Type: ");
    // "Content-Type: " is 14 characters long, so the value starts at t + 14 and runs to the end of
    // that header line. The match is case-sensitive; with no such header the type stays empty.
    if (t != std::string::npos) r.type = got.substr(t + 14, got.find("\r\n", t) - t - 14);
    r.body = got.substr(head_end + 4);
    return r;
}

struct room;

// Most rooms share one server (a server's stop waits for its accept loop); it serves the current room.
room*& current() {
    // Handed out by reference so that a room can put itself here and take itself away again. It is
    // null while no shared-server room is alive, and the server's handler and gate both check for
    // that.
    static room* r = nullptr;
    return r;
}
// Declared ahead of the room because the room's constructor binds to it, while its definition
// needs the complete room to reach its context.
morvel_server& shared();

// The room's state: everything the handler points at, with a server on a free loopback port.
struct room {
    fake_live live;
    std::shared_ptr<morvel_capture_fake> backend = std::make_shared<morvel_capture_fake>();
    std::unique_ptr<morvel_mic> mic;
    std::mutex mic_mutex, mic_why_mutex;
    std::string mic_why;
    // Starts at a value that no route sets, so the rows can tell a successful start, which puts it
    // to 0.0, from a failed switch, which leaves 44100.
    double mic_rate = 44100.0;
    std::atomic<bool> english_wanted{false}, run_stop{false};
    // 0.0 means "not heard from". The context's clock stands at 123.5, so a route that notes the
    // time leaves exactly that number here.
    std::atomic<double> win_bye{0.0}, win_seen{0.0};
    std::atomic<bool> restart{false}, stop{false};
    std::mutex up_mutex;
    // The rows pin down how the routes use the stage: an update check puts it to 1, and a restart
    // is accepted at 3 with the microphone off but answered "nothing to restart for" at 4.
    std::atomic<int> up_stage{0};
    std::string up_new, up_why;
    std::atomic<bool> up_check{false};
    morvel_log_sink log;
    // Must stay declared before the reference below. Members are initialised in the order of
    // declaration, and that reference is bound to *own when there is one.
    std::unique_ptr<morvel_server> own;  // a server of the room's own, when asked for
    morvel_server& server;
    morvel_web_context ctx;
    std::vector<std::string> opened;
    std::string allow_why;   // "" = the firewall job succeeds
    std::string reopen_why;  // "" = the reopen succeeds
    // Takes what the handler would print for the user, so that printed() can read it back. The
    // file vanishes when the destructor closes it.
    std::FILE* out = std::tmpfile();
    morvel_test::temp_dir tmp{"morvel-web"};
    // Refers into the scratch folder declared just above, which therefore has to be constructed
    // first.
    const fs::path& dir = tmp.dir;

    // Wires the context to this room's own members, then makes the room reachable: either through
    // a server of its own, started here, or by becoming the shared server's current room. Just one
    // room at a time can use the shared server, as a second would take the first one's place.
    explicit room(bool own_server = false)
        : own(own_server ? std::make_unique<morvel_server>() : nullptr), server(own ? *own : shared()) {
        // The quotes in the name make the device list prove its JSON escaping: it must come out as
        // Desk \"mic\" there, but unescaped in the printed lines.
        backend->add_room("Desk \"mic\"");
        mic = std::make_unique<morvel_mic>(backend);

        log.out = nullptr;
        // These two lines are what the /api/log test reads back, so they must be the first two in
        // the log.
        log("first line");
        log("second line");

        ctx.live = morvel_web_bind_live(live);
        ctx.mic = mic.get();
        ctx.mic_mutex = &mic_mutex;
        ctx.mic_why_mutex = &mic_why_mutex;
        ctx.mic_why = &mic_why;
        ctx.mic_rate = &mic_rate;
        ctx.on_samples = [](const float*, int, double) {};
        ctx.on_mic_stopped = [](const std::string&) {};
        ctx.english_wanted = &english_wanted;
        ctx.run_stop = &run_stop;
        ctx.settings_dir = (dir / "settings").string();
        fs::create_directories(ctx.settings_dir);
        ctx.transcripts = (dir / "transcripts").string();
        // Notes the folder instead of opening a window on the machine that runs the tests.
        ctx.open_folder = [this](const std::string& f) { opened.push_back(f); };
        ctx.server = &server;
        // Plays the firewall job. The reason doubles as the result: an empty one means success,
        // and any other text makes the job fail with that text as the reply's body.
        ctx.allow_phones = [this](std::string& why) {
            why = allow_why;
            return allow_why.empty();
        };
        ctx.reopen_all = [this](std::string& why) {
            why = reopen_why;
            if (!reopen_why.empty()) return false;
            server.local_only = false;  // what a reopen on every address reports; loopback stays bound here
            return true;
        };
        // Fixed addresses, so the state's JSON can be compared as a whole on any machine. They
        // differ from the loopback address the server really listens on.
        ctx.addresses = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
        ctx.version = "2.1";
        ctx.update = {&up_mutex, &up_stage, &up_new, &up_why, &up_check};
        ctx.win_bye = &win_bye;
        ctx.win_seen = &win_seen;
        ctx.restart = &restart;
        ctx.stop = &stop;
        ctx.log = &log;
        // A clock that stands still lets the tests compare the recorded times with == rather than
        // within a margin.
        ctx.now = [] { return 123.5; };
        ctx.out = out;

        // The shared server outlives the rooms, and a room that allowed phones leaves this false.
        // Without the reset, the next room's result would depend on which test ran before it.
        server.local_only = true;
        if (own) {
            server.log = [](const std::string&) {};
            // The handler has to see the room's live context, not a snapshot of it: tests such as
            // StateSaysWhyTranscriptsAreNotWritten change ctx after this point and expect the next
            // reply over HTTP to show the change.
            server.handler = morvel_web_api_handler(ctx);
            server.gate = morvel_web_api_gate_of(ctx);
            std::string why;
            // Port 0 lets the system pick a free one, so parallel runs do not collide. ADD_FAILURE
            // is used since googletest's fatal assertions return from the function, which a
            // constructor does not allow.
            if (!server.start(0, why)) ADD_FAILURE() << why;
        } else {
            current() = this;
        }
        // Comes after the start because the number is not known before it. The guards compare the
        // port in Host and Origin with this one, so a wrong value would have the PC's own requests
        // refused.
        ctx.port = server.port;
    }
    // The order matters: first requests are cut off from this room, by stopping its own server or
    // by clearing the current room, then the microphone is stopped while its callbacks and locks
    // still exist, and last the print file is closed. The other members go after that.
    ~room() {
        if (own)
            own->stop();
        else
            current() = nullptr;
        mic->stop();
        std::fclose(out);
    }

    // Returns what has been printed so far. The flush and the rewind are both needed: C streams
    // require a repositioning between writing and reading, and the text starts at the beginning of
    // the file.
    std::string printed() {
        std::fflush(out);
        std::rewind(out);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
        return s;
    }
};

morvel_server& shared() {
    // Built on first use, and just once even if threads race for it, as the language promises for
    // a local static. Its callbacks hold no room; they look up the current one at each request,
    // which is how one server can serve many rooms in turn.
    static morvel_server* s = [] {
        auto* srv = new morvel_server;  // lives until the process ends
        srv->log = [](const std::string&) {};
        srv->handler = [](const morvel_request& rq) {
            room* r = current();
            // A request that arrives between two rooms gets a plain 500 instead of reaching a
            // destroyed context.
            if (!r) return morvel_reply{500, "text/plain", "no room"};
            return morvel_web_api(r->ctx, rq);
        };
        srv->gate = [](const morvel_request& rq, unsigned long long length) {
            room* r = current();
            // Status 0 from a gate means "read on". With no room the gate lets the request pass,
            // and the handler then gives the 500.
            if (!r) return morvel_reply{0, "", ""};
            return morvel_web_api_gate(r->ctx, rq, length);
        };
        std::string why;
        if (!srv->start(0, why)) ADD_FAILURE() << why;
        return srv;
    }();
    return *s;
}

// One request: over HTTP from the PC, or straight to the handler for a phone. "@" in host and origin
// stands for the server's port.
struct ask {
    std::string method = "GET", target, body;
    bool phone = false;
    std::string host = "127.0.0.1:@";
    std::string origin = "";
};

std::string with_port(std::string s, int port, const std::string& mark = "@") {
    for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), std::to_string(port));
    return s;
}

// The request as the server hands it to the handler.
morvel_request request_of(room& r, const ask& a) {
    morvel_request rq;
    rq.method = a.method;
    // The target is cut at the first question mark: "/mic?rate=1000" gives the path "/mic" and the
    // query "rate=1000". Without one, substr takes the whole target as the path and the query
    // stays empty.
    size_t qm = a.target.find('?');
    rq.path = a.target.substr(0, qm);
    if (qm != std::string::npos) rq.query = a.target.substr(qm + 1);
    rq.body = a.body;
    // This flag is what makes a request a phone's. Over loopback the server would see the PC
    // itself, which is why send() takes phone requests past HTTP.
    rq.local = !a.phone;
    rq.host = with_port(a.host, r.server.port);
    rq.origin = with_port(a.origin, r.server.port);
    return rq;
}

// Picks the road. A PC request goes over HTTP and so through the gate and then the handler; a
// phone's request, or one for the loading time, is handed straight to its handler and skips the
// gate. The phone rows answered with 403 therefore prove the handler's own guard. With loading
// set, lc must not be null.
reply_seen send(room& r, const ask& a, bool loading = false, morvel_web_loading_context* lc = nullptr) {
    const morvel_request rq = request_of(r, a);
    if (!a.phone && !loading) return http(r.server.port, a.method, a.target, rq.host, rq.origin, a.body);
    morvel_reply rep = loading ? morvel_web_loading(*lc, rq) : morvel_web_api(r.ctx, rq);
    return {rep.status, rep.type, rep.body};
}

const char* html = "text/html; charset=utf-8";
const char* plain = "text/plain";
// Two kinds of plain text are told apart on purpose: the rows compare the whole Content-Type, so a
// route that gains or loses its charset fails here.
const char* plain8 = "text/plain; charset=utf-8";
const char* json = "application/json";
const char* not_pc = "only on the computer running Morvel";
const char* not_page = "not from this page";

// A table row: the request, the reply expected ("*" body: not compared), and what else must hold.
struct row {
    const char* name;
    ask request;
    int status;
    const char* type;
    // Compared in full after "{port}" has been replaced by the server's port, unless it is the
    // single "*".
    std::string body;
    // Runs on the row's fresh room before the request is sent; the function after it gets the same
    // room once the reply is in. Either may be null.
    std::function<void(room&)> before = nullptr;
    std::function<void(room&)> after = nullptr;
};

std::string page(const char* name) { return file_text(fs::path(MORVEL_WEB_DIR) / name); }

void run_rows(const std::vector<row>& rows) {
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        // A new room for each row, so nothing a row switches, saves or starts can reach the next
        // one, and the rows may be put in any order.
        room r;
        // A failed ASSERT inside this function leaves just that function. The request is still
        // sent, and the row goes on to its other checks.
        if (t.before) t.before(r);
        reply_seen got = send(r, t.request);
        EXPECT_EQ(got.status, t.status);
        EXPECT_EQ(got.type, t.type);
        if (t.body != "*") {
            // The mark here is "{port}" and not "@", so a page or text that contains an "@" is
            // compared as it stands.
            EXPECT_EQ(got.body, with_port(t.body, r.server.port, "{port}"));
        }
        if (t.after) t.after(r);
    }
}

ask get(const std::string& target) { return {"GET", target, "", false}; }
ask post(const std::string& target, const std::string& body = "") { return {"POST", target, body, false}; }
// Sets the host as well as the flag, so it overwrites a host given earlier. To combine the two,
// host() has to be the outer call. These helpers take the request by value and return it, which
// lets them be nested inside a table row.
ask phone(ask a) {
    a.phone = true;
    a.host = "192.168.1.20:@";
    return a;
}
ask host(ask a, const std::string& h) {
    a.host = h;
    return a;
}
ask origin(ask a, const std::string& o) {
    a.origin = o;
    return a;
}

TEST(WebApi, PagesAndFilesAreTheFilesOfTheSourceTree) {
    // The embedded copies are byte for byte the files; the worklet is exactly its two lines.
    for (const char* name : {"phone.html", "screen.html", "loading.html", "worklet.js", "favicon.svg"})
        EXPECT_EQ(std::string(morvel_web_file(name)), page(name)) << name;
    // The script is compared literally as well as with its file, so an edit to the file alone
    // cannot slip by. There is no line break after the second line.
    EXPECT_EQ(std::string(morvel_web_file("worklet.js")),
              "class Grab extends AudioWorkletProcessor{process(i){const c=i[0]&&i[0][0];if(c)this.port."
              "postMessage(c.slice(0));return true}}\nregisterProcessor('grab',Grab);");
    // An unknown name gives an empty result instead of an error, so a caller has to check for
    // emptiness itself.
    EXPECT_TRUE(morvel_web_file("nothing.html").empty());
}

TEST(WebApi, PageRoutes) {
    // One text long enough to be refused: its row expects a 404 that still has the image type but
    // an empty body.
    std::string big(214, 'a');
    // The pages answer to a phone and to any Host, because they only show things. Routes that act
    // exist for POST alone: a GET on them is an ordinary 404, and the rows with an after-check
    // prove that it changed nothing.
    run_rows({
        {"phone page", get("/"), 200, html, page("phone.html")},
        {"phone page by name, any query", get("/index.html?from=qr"), 200, html, page("phone.html")},
        {"phone page for a phone", phone(get("/")), 200, html, page("phone.html")},
        {"phone page asked by any name", host(get("/"), "morvel.example:80"), 200, html, page("phone.html")},
        {"room screen", get("/screen"), 200, html, page("screen.html")},
        {"room screen for another device", phone(get("/screen")), 200, html, page("screen.html")},
        {"worklet", get("/worklet.js"), 200, "text/javascript", page("worklet.js")},
        {"the icon the pages name", get("/favicon.svg"), 200, "image/svg+xml", page("favicon.svg")},
        {"the icon a browser asks for by itself", get("/favicon.ico"), 200, "image/svg+xml", page("favicon.svg")},
        {"the icon for a phone", phone(get("/favicon.ico")), 200, "image/svg+xml", page("favicon.svg")},
        {"paths are case-sensitive", get("/Screen"), 404, html, "not here"},
        {"unknown path", get("/nothing"), 404, html, "not here"},
        {"qr code", get("/qr.svg?text=http%3A%2F%2F192.168.1.20%3A8080"), 200, "image/svg+xml",
         morvel_qr_svg("http://192.168.1.20:8080")},
        {"qr code of nothing", get("/qr.svg"), 200, "image/svg+xml", morvel_qr_svg("")},
        {"qr code too long", get("/qr.svg?text=" + big), 404, "image/svg+xml", ""},
        {"qr code for a phone", phone(get("/qr.svg?text=x")), 200, "image/svg+xml", morvel_qr_svg("x")},
        {"wrong method on /api/set", get("/api/set?listening=0"), 404, html, "not here", nullptr,
         [](room& r) { EXPECT_TRUE(r.live.listening); }},
        {"wrong method on /mic", get("/mic?rate=16000"), 404, html, "not here"},
        {"wrong method on update check", get("/api/update/check"), 404, html, "not here", nullptr,
         [](room& r) { EXPECT_EQ(r.up_stage, 0); }},
    });
}

TEST(WebApi, GuardsKeepActingRoutesOnThePc) {
    // Looks at the state the acting routes would change, against the room's starting values. A 403
    // alone would not do, since a handler could act first and refuse afterwards.
    auto untouched = [](room& r) {
        EXPECT_TRUE(r.live.listening);
        EXPECT_FALSE(r.mic->running);
        EXPECT_FALSE(r.run_stop);
        EXPECT_EQ(r.live.terms_sets, 0);
        EXPECT_EQ(r.win_bye, 0.0);
        EXPECT_TRUE(r.live.pushes.empty());
    };
    // The body tells which guard refused. A phone, or a Host that is not this PC's own name and
    // port, gets the first text; a request that passes that test but carries another page's Origin
    // gets the second. A missing Origin is accepted, and one that is present must match in scheme,
    // name and port.
    run_rows({
        // A phone may read the talk but not act.
        {"phone: stop listening", phone(post("/api/set?listening=0")), 403, plain8, not_pc, nullptr, untouched},
        {"phone: microphone", phone(post("/api/mic?on=1")), 403, plain8, not_pc, nullptr, untouched},
        {"phone: microphone list", phone(get("/api/mics")), 403, plain8, not_pc},
        {"phone: sound", phone(post("/mic?rate=16000", "abcd")), 403, plain8, not_pc, nullptr, untouched},
        {"phone: terms", phone(post("/api/terms", "a = b")), 403, plain8, not_pc, nullptr, untouched},
        {"phone: log", phone(get("/api/log")), 403, plain8, not_pc},
        {"phone: window goodbye", phone(post("/api/window/bye")), 403, plain8, not_pc, nullptr, untouched},
        {"phone: an unknown POST under /api/", phone(post("/api/other")), 403, plain8, not_pc},
        {"phone: restart", phone(post("/api/update/restart")), 403, plain8, not_pc, [](room& r) { r.up_stage = 3; },
         [](room& r) { EXPECT_FALSE(r.stop); }},
        {"phone: allow phones", phone(post("/api/allow-phones")), 403, plain8, not_pc},
        {"phone: level", phone(get("/api/level")), 403, plain8, not_pc},
        // From the PC, but asked for by a foreign name (a rebound DNS name) or on another port.
        {"foreign host", host(post("/api/set?listening=0"), "evil.example:@"), 403, plain8, not_pc, nullptr, untouched},
        {"foreign host reading the log", host(get("/api/log"), "evil.example"), 403, plain8, not_pc},
        {"no host", host(get("/api/mics"), ""), 403, plain8, not_pc},
        {"our name on another port", host(post("/api/set?listening=0"), "127.0.0.1:1"), 403, plain8, not_pc, nullptr,
         untouched},
        {"localhost", host(post("/api/set?listening=0"), "localhost:@"), 200, plain, "ok", nullptr,
         [](room& r) { EXPECT_FALSE(r.live.listening); }},
        {"LOCALHOST", host(post("/api/set?listening=0"), "LOCALHOST:@"), 200, plain, "ok"},
        {"[::1]", host(post("/api/set?listening=0"), "[::1]:@"), 200, plain, "ok"},
        // Forged by another page open in the PC's browser.
        {"foreign origin", origin(post("/api/set?listening=0"), "http://evil.example"), 403, plain8, not_page, nullptr,
         untouched},
        {"opaque origin", origin(post("/api/terms", "x"), "null"), 403, plain8, not_page, nullptr, untouched},
        {"our name over https", origin(post("/api/set?listening=0"), "https://localhost:@"), 403, plain8, not_page,
         nullptr, untouched},
        {"our name on another port", origin(post("/api/set?listening=0"), "http://localhost:1"), 403, plain8, not_page,
         nullptr, untouched},
        {"our own page", origin(post("/api/set?listening=0"), "http://localhost:@"), 200, plain, "ok"},
        {"our own page by address", origin(post("/api/set?listening=0"), "http://127.0.0.1:@"), 200, plain, "ok"},
        {"foreign origin on a GET that only reads", origin(get("/api/state"), "http://evil.example"), 200, json, "*"},
    });
}

TEST(WebApi, BrowserSound) {
    // Makes an after-check for a table row. The expected samples are captured by value because the
    // row keeps the function long after this call has returned. Exactly one push is required, even
    // when it holds no samples.
    auto pushed = [](std::vector<float> want) {
        return [want](room& r) {
            ASSERT_EQ(r.live.pushes.size(), 1u);
            EXPECT_EQ(r.live.pushes[0], want);
        };
    };
    // 0x7fff, 0x8000, 0xffff, 0x0001 little-endian; before any rate the resampler passes sound through.
    const std::string four("\xff\x7f\x00\x80\xff\xff\x01\x00", 8);
    // Two bytes make one sample, low byte first, divided by 32768: 00 40 is 0x4000 = 16384, which
    // gives 0.5, and the odd byte 07 after it is dropped. Both ends of the rate's range, 1000 and
    // 384000, are accepted, while 999 and 384001 are refused before anything is pushed.
    run_rows({
        {"samples pass through", post("/mic", four), 200, plain, "ok", nullptr,
         pushed({32767 / 32768.0f, -1.0f, -1 / 32768.0f, 1 / 32768.0f})},
        {"one byte pushes nothing, once", post("/mic", "\x01"), 200, plain, "ok", nullptr, pushed({})},
        {"three bytes push one sample", post("/mic", std::string("\x00\x40\x07", 3)), 200, plain, "ok", nullptr,
         pushed({0.5f})},
        {"rate too low", post("/mic?rate=999", four), 400, plain, "rate must be 1000 to 384000", nullptr,
         [](room& r) { EXPECT_TRUE(r.live.pushes.empty()); }},
        {"rate too high", post("/mic?rate=384001", four), 400, plain, "rate must be 1000 to 384000"},
        {"rate not a number", post("/mic?rate=fast", four), 400, plain, "rate must be 1000 to 384000"},
        {"rate with trailing text", post("/mic?rate=16000x", four), 400, plain, "rate must be 1000 to 384000"},
        {"rate zero", post("/mic?rate=0", four), 400, plain, "rate must be 1000 to 384000"},
        {"rate infinite", post("/mic?rate=inf", four), 400, plain, "rate must be 1000 to 384000"},
        {"lowest rate", post("/mic?rate=1000", four), 200, plain, "ok"},
        {"highest rate", post("/mic?rate=384000", four), 200, plain, "ok"},
        {"empty rate keeps the last", post("/mic?rate=", four), 200, plain, "ok", nullptr,
         pushed({32767 / 32768.0f, -1.0f, -1 / 32768.0f, 1 / 32768.0f})},
    });
}

// A long post (a page catching up) is converted and pushed a block at a time, so a burst of them holds
// little more than their bodies; the blocks together are the post resampled in one go.
TEST(WebApi, ALongPostIsPushedInBlocksAsOneSound) {
    // 240000 samples, five seconds at 48 kHz. The body is 480000 bytes, well under the 4194304
    // that /mic takes, so the post is not refused for its size.
    const size_t n = 5 * 48000;
    std::string body(2 * n, '\0');
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) {
        // Spreads the samples over the whole 16-bit range. 7919 is odd, so the remainders run
        // through all 65536 values before they repeat: i = 0 gives -32768 and i = 1 gives 7919 -
        // 32768 = -24849. A lost, doubled or swapped block would therefore show.
        const auto v = int16_t(int(i * 7919 % 65536) - 32768);
        body[2 * i] = char(uint16_t(v) & 0xff);
        body[2 * i + 1] = char(uint16_t(v) >> 8);
        in[i] = float(v) / 32768.0f;
    }
    // The reference: the same sound through a resampler of the test's own, in a single push from
    // 48 kHz to 16 kHz.
    morvel_resampler whole;
    ASSERT_TRUE(whole.reset(48000, 16000));
    std::vector<float> want;
    whole.push(in.data(), n, want);
    room r;
    reply_seen got = send(r, post("/mic?rate=48000", body));
    EXPECT_EQ(got.status, 200);
    std::vector<float> all;
    for (const auto& p : r.live.pushes) {
        EXPECT_LE(p.size(), 16384u);
        all.insert(all.end(), p.begin(), p.end());
    }
    // Shows that the post really was split; with one push the comparison below would prove nothing
    // about the seams between blocks.
    EXPECT_GT(r.live.pushes.size(), 1u);
    // Exact equality, float for float. It holds only if the resampler's state is carried across
    // the block borders.
    EXPECT_EQ(all, want);
}

// Two posts at once reach the interpreter whole and in order: a post sent while another (three blocks
// long) is being pushed comes after all of the other's sound, and what comes out is the two posts
// resampled one after the other (the resampler carries sound from one post into the next). Before, the
// second post's sound went in between two blocks of the first.
TEST(WebApi, ConcurrentPostsReachTheInterpreterWholeAndInOrder) {
    // Builds a post's body and appends the same samples as floats to the given vector. The seed
    // shifts the sequence, so the two posts differ: their first samples are 1 - 32768 = -32767 and
    // 2 - 32768 = -32766.
    auto sound = [](size_t n, unsigned seed, std::vector<float>& floats) {
        std::string body(2 * n, '\0');
        for (size_t i = 0; i < n; ++i) {
            const auto v = int16_t(int((i * 7919 + seed) % 65536) - 32768);
            body[2 * i] = char(uint16_t(v) & 0xff);
            body[2 * i + 1] = char(uint16_t(v) >> 8);
            floats.push_back(float(v) / 32768.0f);
        }
        return body;
    };
    std::vector<float> first_in, second_in;
    const std::string first = sound(3 * 16384, 1, first_in), second = sound(1000, 2, second_in);
    // One resampler takes the first post and then the second without a reset in between. Two
    // separate resamplers would give other samples at the point where the posts meet.
    morvel_resampler one_road;
    ASSERT_TRUE(one_road.reset(1000, 16000));
    std::vector<float> want;
    one_road.push(first_in.data(), first_in.size(), want);
    one_road.push(second_in.data(), second_in.size(), want);

    room r;
    std::mutex m;
    // Each push is kept with the thread that made it. The two requests are under way at the same
    // time and so run on different threads, which tells their blocks apart.
    std::vector<std::pair<std::thread::id, std::vector<float>>> pushes;
    std::thread other;
    reply_seen other_reply;
    // Replaces the binding the room made, before a request is sent. It runs inside the handler, so
    // the first post stands still in the middle of its work for as long as this function waits.
    r.ctx.live.push = [&](const float* s, size_t n) {
        std::unique_lock lk(m);
        pushes.emplace_back(std::this_thread::get_id(), std::vector<float>(s, s + n));
        // Just the very first push starts the second post. Later pushes, from either post, are
        // recorded and return at once.
        if (pushes.size() != 1) return;
        // The lock has to go before the wait: the condition below takes it again on this same
        // thread, which a std::mutex does not allow, and the second post's push may need it too.
        lk.unlock();
        // The second post is sent while the first is under way: it goes through, or waits for its turn.
        other = std::thread([&] { other_reply = send(r, post("/mic?rate=1000", second)); });
        // Holds the first post until the second has either pushed sound or is queued at the mutex
        // for browser sound. This makes the overlap certain instead of a matter of timing, and the
        // time limit turns a hang into a failure.
        EXPECT_TRUE(morvel_test::eventually(
            [&] {
                std::lock_guard g(m);
                return pushes.size() > 1 || r.ctx.web_mic_mutex.waiting() > 0;
            },
            std::chrono::seconds(20)));
    };
    EXPECT_EQ(send(r, post("/mic?rate=1000", first)).status, 200);
    // The thread was started during the first post's first push, so it exists by the time that
    // post has been answered. It must be joined before its reply and the pushes are read.
    other.join();
    EXPECT_EQ(other_reply.status, 200);
    ASSERT_FALSE(pushes.empty());
    const std::thread::id first_thread = pushes.front().first;
    std::vector<float> all;
    size_t switches = 0;
    for (size_t i = 0; i < pushes.size(); ++i) {
        // Counts the changes between the first thread and the other one. Pushes in the order A A A
        // B give 1, and A B A A gives 2. Zero would mean that the second post pushed nothing.
        switches += i > 0 && (pushes[i].first == first_thread) != (pushes[i - 1].first == first_thread);
        all.insert(all.end(), pushes[i].second.begin(), pushes[i].second.end());
    }
    EXPECT_EQ(switches, 1u) << "one post's sound went in between the other's blocks";
    // Compared through EXPECT_TRUE so that a failure prints one number and not two long lists of
    // samples.
    EXPECT_TRUE(all == want) << "not the two posts one after the other (" << all.size() << " samples)";
}

TEST(WebApi, BrowserSoundResetsTheResamplerOnlyForANewRate) {
    room r;
    // 100 ms of a 1 kHz sine at each rate; what comes out is 16 kHz whatever went in.
    auto tone = [](double rate) {
        std::string b;
        // A tenth of a second is rate / 10 samples: 4800 at 48 kHz and 4410 at 44.1 kHz. Either
        // should come out as about 1600 samples at 16 kHz.
        for (int i = 0; i < int(rate / 10); ++i) {
            int16_t v = int16_t(std::lrint(8000 * std::sin(2 * M_PI * 1000 * i / rate)));
            b += char(v & 0xff);
            b += char((v >> 8) & 0xff);
        }
        return b;
    };
    auto total = [&] {
        size_t n = 0;
        for (auto& p : r.live.pushes) n += p.size();
        return n;
    };
    EXPECT_EQ(send(r, post("/mic?rate=48000", tone(48000))).status, 200);
    EXPECT_EQ(r.ctx.web_mic.rate, 48000.0);
    EXPECT_EQ(send(r, post("/mic?rate=48000", tone(48000))).status, 200);
    // The same rate again goes on from where the first request stopped: 200 ms in, 3200 samples out
    // (less the filter's delay).
    EXPECT_NEAR(double(total()), 3200.0, 20.0);
    // A different rate must set the resampler up anew. Kept at 48000, the 4410 samples would come
    // out as about 1470 and not 1600.
    EXPECT_EQ(send(r, post("/mic?rate=44100", tone(44100))).status, 200);
    EXPECT_EQ(r.ctx.web_mic.rate, 44100.0);
    // No rate in the query: the last one given, 44100, stays in force, which the next check reads
    // from the context.
    EXPECT_EQ(send(r, post("/mic", tone(44100))).status, 200);
    EXPECT_EQ(r.ctx.web_mic.rate, 44100.0);
    // Four posts of 100 ms make 6400 samples. The margin of 40 is narrow enough to catch a single
    // post read at the wrong rate, which would be about 130 samples short.
    EXPECT_NEAR(double(total()), 6400.0, 40.0);
}

TEST(WebApi, Microphone) {
    run_rows({
        {"list", get("/api/mics"), 200, json,
         "{\"computer\":true,\"list\":[{\"id\":\"mic1\",\"name\":\"Desk \\\"mic\\\"\"},{\"id\":\"bad\",\"name\":"
         "\"Broken mic\"},{\"id\":\"out:spk\",\"name\":\"PC sound: Speakers\"}]}"},
        {"list without a sound server", get("/api/mics"), 200, json, "{\"computer\":false,\"list\":[]}",
         [](room& r) { r.backend->server = false; }},
        {"start", post("/api/mic?on=1&dev=mic1"), 200, plain8, "ok",
         [](room& r) {
             // Sets up the traces of an earlier failure, listening off and a reason on show, so
             // the checks afterwards prove that a successful start clears them.
             r.live.listening = false;
             r.mic_why = "The microphone was unplugged.";
         },
         [](room& r) {
             EXPECT_TRUE(r.mic->running);
             EXPECT_TRUE(r.live.listening);
             EXPECT_EQ(r.mic_why, "");
             // Put to zero from the room's 44100: the rate of whatever was captured before must
             // not be taken for the new device's.
             EXPECT_EQ(r.mic_rate, 0.0);
             EXPECT_EQ(r.printed(), "  listening to the microphone: Desk \"mic\"\n");
         }},
        {"start the default input", post("/api/mic?on=1"), 200, plain8, "ok", nullptr,
         [](room& r) { EXPECT_EQ(r.mic->name, "Desk \"mic\""); }},
        {"start fails", post("/api/mic?on=1&dev=bad"), 409, plain8, "*", [](room& r) { r.live.listening = false; },
         [](room& r) {
             // A start that fails from standstill leaves listening off, as it was. The same reason
             // has to turn up in three places: the microphone's own error, the text kept for the
             // screen, and the printed line.
             EXPECT_FALSE(r.mic->running);
             EXPECT_FALSE(r.live.listening);
             EXPECT_FALSE(r.mic->error.empty());
             EXPECT_EQ(r.mic_why, r.mic->error);
             EXPECT_EQ(r.printed(), "  could not listen to the microphone: " + r.mic->error + "\n");
         }},
        // Switching to the PC's sound when it cannot start: the microphone that runs goes on, and the
        // reason reaches the screen's poll and the log.
        {"switch fails", post("/api/mic?on=1&dev=out:spk"), 409, plain8, "*",
         [](room& r) {
             // The third device is the PC's sound, "out:spk" in the list above. Its scripted error
             // supplies both details, the step and the system's code, that the expected sentence
             // shows in brackets.
             r.backend->devices[2]->dev.open_error = {morvel_capture_fault::other, "read", "Windows error 0x88890003"};
             // Started directly and not through the route, so mic_rate keeps its 44100 and the row
             // can tell whether the failed switch touched it.
             ASSERT_TRUE(r.mic->start("mic1", r.ctx.on_samples, r.ctx.on_mic_stopped));
             r.live.listening = true;
         },
         [](room& r) {
             const std::string why = "The PC's sound could not be captured (read, Windows error 0x88890003).";
             EXPECT_TRUE(r.mic->running);
             EXPECT_EQ(r.mic->name, "Desk \"mic\"");
             EXPECT_TRUE(r.live.listening);
             EXPECT_EQ(r.mic_rate, 44100.0);  // the running road's rate is left alone
             EXPECT_EQ(r.mic_why, why);
             EXPECT_EQ(r.printed(), "  could not listen to the PC's sound: " + why + "\n");
         }},
        {"stop", post("/api/mic?on=0"), 200, plain8, "ok",
         [](room& r) { ASSERT_TRUE(r.mic->start("mic1", r.ctx.on_samples, r.ctx.on_mic_stopped)); },
         [](room& r) {
             EXPECT_FALSE(r.mic->running);
             EXPECT_FALSE(r.live.listening);
         }},
        {"no parameters stops", post("/api/mic"), 200, plain8, "ok", nullptr,
         [](room& r) { EXPECT_FALSE(r.live.listening); }},
    });
    // A failed start answers with the capture's own words.
    room r;
    // Done outside the table because the expected body is known only after the attempt: it is
    // whatever error this room's microphone now holds.
    reply_seen got = send(r, post("/api/mic?on=1&dev=bad"));
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(got.body, r.mic->error);
}

TEST(WebApi, LevelAndSettings) {
    // The level is printed with six decimals. The tests use values such as -33.5, which a float
    // holds exactly, so the text can be compared whole. Parameters work independently of each
    // other, and one that is present but empty is ignored.
    run_rows({
        {"level", get("/api/level"), 200, plain, "-33.500000", [](room& r) { r.live.level_db = -33.5f; }},
        {"listening off", post("/api/set?listening=0"), 200, plain, "ok", nullptr,
         [](room& r) { EXPECT_FALSE(r.live.listening); }},
        {"listening on", post("/api/set?listening=1"), 200, plain, "ok", [](room& r) { r.live.listening = false; },
         [](room& r) { EXPECT_TRUE(r.live.listening); }},
        {"empty listening changes nothing", post("/api/set?listening="), 200, plain, "ok",
         [](room& r) { r.live.listening = false; }, [](room& r) { EXPECT_FALSE(r.live.listening); }},
        {"voice off", post("/api/set?voice=0"), 200, plain, "ok", nullptr,
         [](room& r) {
             EXPECT_FALSE(r.live.voice_on);
             EXPECT_TRUE(r.live.listening);
         }},
        {"English spoken restarts the run", post("/api/set?spoken=en"), 200, plain, "ok", nullptr,
         [](room& r) {
             // The room starts with Korean spoken, so "en" is a change of direction, and the
             // current run has to be stopped for it to take effect.
             EXPECT_TRUE(r.english_wanted);
             EXPECT_TRUE(r.run_stop);
         }},
        {"the same direction again", post("/api/set?spoken=ko"), 200, plain, "ok", nullptr,
         [](room& r) {
             EXPECT_FALSE(r.english_wanted);
             // Asking for the direction already in use must not stop the run, or a repeated click
             // would interrupt the talk for nothing.
             EXPECT_FALSE(r.run_stop);
         }},
        {"anything but en means Korean", post("/api/set?spoken=fr"), 200, plain, "ok",
         [](room& r) { r.english_wanted = true; },
         [](room& r) {
             EXPECT_FALSE(r.english_wanted);
             EXPECT_TRUE(r.run_stop);
         }},
        {"all three", post("/api/set?listening=0&voice=0&spoken=en"), 200, plain, "ok", nullptr,
         [](room& r) {
             EXPECT_FALSE(r.live.listening);
             EXPECT_FALSE(r.live.voice_on);
             EXPECT_TRUE(r.english_wanted);
         }},
    });
}

TEST(WebApi, Terms) {
    const std::string words = "사사기 = Judges\nGrace = 은혜\n";
    // Takes a function for the expected place and not a path, because each row's room has its own
    // scratch folder, unknown while the table is built. The row must end with the words applied,
    // the file holding the same bytes, and terms_path naming that file.
    auto saved_in = [words](std::function<fs::path(room&)> where) {
        return [words, where](room& r) {
            EXPECT_EQ(r.live.terms, words);
            EXPECT_EQ(file_text(where(r)), words);
            // The same file, whichever separator the path was built with ('/' also works on Windows).
            EXPECT_EQ(fs::path(r.ctx.terms_path).lexically_normal(), where(r).lexically_normal());
            // Walks the room's whole folder to catch leftovers: a temporary file such as
            // "terms.txt.saving" has another extension and fails here.
            for (auto& e : fs::recursive_directory_iterator(r.dir))
                EXPECT_EQ(e.path().extension(), e.is_directory() ? "" : ".txt") << e.path();
        };
    };
    run_rows({
        {"first save goes to the settings folder", post("/api/terms", words), 200, plain, "ok", nullptr,
         saved_in([](room& r) { return fs::path(r.ctx.settings_dir) / "terms.txt"; })},
        {"a found terms file is replaced", post("/api/terms", words), 200, plain, "ok",
         [](room& r) {
             r.ctx.terms_path = (r.dir / "mine.txt").string();
             // Longer than the new words, so an old tail left behind would show. The unnamed
             // stream closes at the end of the statement, which puts the text on the disk before
             // the request is sent.
             std::ofstream(r.ctx.terms_path) << "old = words, and a much longer line than the new text\n";
         },
         saved_in([](room& r) { return r.dir / "mine.txt"; })},
        {"an unwritable terms file falls back", post("/api/terms", words), 200, plain, "ok",
         [](room& r) { r.ctx.terms_path = (r.dir / "gone" / "terms.txt").string(); },
         saved_in([](room& r) { return fs::path(r.ctx.settings_dir) / "terms.txt"; })},
        {"the first save makes the settings folder", post("/api/terms", words), 200, plain, "ok",
         [](room& r) { r.ctx.settings_dir = r.tmp.path("\xec\x84\xa4\xec\xa0\x95/Morvel"); },  // 설정
         [words](room& r) {
             EXPECT_EQ(file_text(r.dir / morvel_test::temp_dir::utf8_path("\xec\x84\xa4\xec\xa0\x95") / "Morvel" /
                                 "terms.txt"),
                       words);
         }},
        {"nowhere to save", post("/api/terms", words), 500, plain8, "*",
         [](room& r) {
             r.ctx.terms_path = (r.dir / "gone" / "terms.txt").string();
             // A plain file stands where a folder would be needed, so the fallback fails as well,
             // whatever rights the test runs with.
             std::ofstream(r.dir / "a file.txt") << "in the way";
             r.ctx.settings_dir = (r.dir / "a file.txt" / "gone too").string();
         },
         [words](room& r) {
             EXPECT_EQ(r.live.terms, words);  // the words still apply
             // The folder of a terms file that has gone missing is not made again; only the
             // settings folder is created on demand.
             EXPECT_FALSE(fs::exists(r.dir / "gone"));
         }},
    });
    room r;
    r.ctx.terms_path = (r.dir / "gone" / "terms.txt").string();
    std::ofstream(r.dir / "a file.txt") << "in the way";
    r.ctx.settings_dir = (r.dir / "a file.txt" / "gone too").string();
    reply_seen got = send(r, post("/api/terms", words));
    // Just the start is compared, since the rest is a reason that depends on the system.
    EXPECT_TRUE(got.body.starts_with("The words apply now but were not saved: ")) << got.body;

    // Lines that give no term are told in the log, and bytes that are not UTF-8 never reach the JSON.
    room bad;
    // Three lines, of which one gives a term: the second has no "=", and the third has bytes that
    // are not UTF-8 on both sides. Hence "1 term; 2 lines were skipped". The save itself still
    // succeeds.
    EXPECT_EQ(send(bad, post("/api/terms", "a = b\nno pair\n\xFF = \xFE")).status, 200);
    {
        // The log is shared with the server's threads, so its lines are read under its own lock.
        std::lock_guard lk(bad.log.mutex);
        size_t told = 0;
        for (const std::string& line : bad.log.lines)
            told += line.find("the terms from the screen: 1 term; 2 lines were skipped") != std::string::npos;
        EXPECT_EQ(told, 1u);
    }
    const std::string state = send(bad, get("/api/state")).body;
    // Each bad byte becomes the replacement character U+FFFD, which is EF BF BD in UTF-8. The
    // skipped lines stay in the text shown, so the user can mend them.
    EXPECT_NE(state.find("\"terms\":\"a = b\\nno pair\\n\xEF\xBF\xBD = \xEF\xBF\xBD\""), std::string::npos) << state;
    EXPECT_EQ(state.find('\xFF'), std::string::npos);
}

// Two saves at once: the words that apply are the words on the disk, in a Korean user's settings folder
// too. Before, a second save could run whole between the first one's applying and its writing, and the
// file then kept the first one's words while the second's applied.
TEST(WebApi, TwoSavesAtOnceLeaveOnTheDiskWhatApplies) {
    const morvel_test::temp_dir settings("morvel-terms \xec\x84\xa4\xec\xa0\x95");  // 설정
    const std::string first = "\xec\x82\xac\xec\x82\xac\xea\xb8\xb0 = Judges\n";  // 사사기
    const std::string second = "\xec\x9d\x80\xed\x98\x9c = grace\n";                 // 은혜
    room r;
    r.ctx.settings_dir = settings.text();
    std::mutex m;
    std::string applied;
    bool second_done = false;
    std::thread other;
    reply_seen other_reply;
    // Stands in for the interpreter at the moment between a save's applying and its writing, which
    // is where a second save could slip in.
    r.ctx.live.set_terms = [&](const std::string& t) {
        {
            std::lock_guard lk(m);
            applied = t;
        }
        // Only the first save starts another one; without this return the second would start a
        // third thread from here.
        if (t != first) return;
        other = std::thread([&] {
            other_reply = send(r, post("/api/terms", second));
            std::lock_guard lk(m);
            second_done = true;
        });
        // The second save runs whole meanwhile, or waits for the first to be written.
        EXPECT_TRUE(morvel_test::eventually(
            [&] {
                // Either outcome ends the wait: the second save has finished, meaning nothing held
                // it back, or it is queued at the terms mutex. The checks after the join decide
                // which result is right.
                std::lock_guard lk(m);
                return second_done || r.ctx.terms_mutex.waiting() > 0;
            },
            std::chrono::seconds(20)));
    };
    EXPECT_EQ(send(r, post("/api/terms", first)).status, 200);
    other.join();
    EXPECT_EQ(other_reply.status, 200);
    // The second save must be the last to apply, and the file has to agree with it. Had the first
    // written after the second, the file would hold the first one's words.
    EXPECT_EQ(applied, second);
    EXPECT_EQ(file_text(settings.dir / "terms.txt"), applied);
}

TEST(WebApi, TranscriptsPhonesWindowUpdatesLog) {
    run_rows({
        {"transcripts", post("/api/transcripts"), 200, plain8, "ok", nullptr,
         [](room& r) { EXPECT_EQ(r.opened, std::vector<std::string>{r.ctx.transcripts}); }},
        {"no transcripts", post("/api/transcripts"), 409, plain8, "no transcripts",
         [](room& r) { r.ctx.transcripts.clear(); }, [](room& r) { EXPECT_TRUE(r.opened.empty()); }},
        {"phones allowed", post("/api/allow-phones"), 200, plain8, "ok", nullptr,
         [](room& r) {
             EXPECT_FALSE(r.server.local_only);
             EXPECT_EQ(r.printed(), "  Phones allowed: they can reach Morvel now.\n");
         }},
        {"administrator declined", post("/api/allow-phones"), 409, plain8, "declined",
         [](room& r) { r.allow_why = "declined"; }, [](room& r) { EXPECT_TRUE(r.server.local_only); }},
        {"reopen failed", post("/api/allow-phones"), 500, plain8, "port taken",
         [](room& r) { r.reopen_why = "port taken"; }, [](room& r) { EXPECT_EQ(r.printed(), ""); }},
        {"window goodbye", post("/api/window/bye"), 200, plain, "ok", nullptr,
         [](room& r) { EXPECT_EQ(r.win_bye, 123.5); }},
        {"update check", post("/api/update/check"), 200, plain, "ok",
         [](room& r) {
             // Leftovers of a failed check: a stage, a reason and a version. A new check must
             // clear the texts along with asking for the check, or the screen would show an old
             // failure beside it.
             r.up_stage = 5;
             r.up_why = "no network";
             r.up_new = "2.2";
         },
         [](room& r) {
             EXPECT_EQ(r.up_stage, 1);
             EXPECT_EQ(r.up_why, "");
             EXPECT_EQ(r.up_new, "");
             EXPECT_TRUE(r.up_check);
         }},
        {"updates off", post("/api/update/check"), 409, plain, "updates are off",
         [](room& r) { r.ctx.updates_on = false; }, [](room& r) { EXPECT_FALSE(r.up_check); }},
        {"updates off while a file is replayed", post("/api/update/check"), 409, plain, "updates are off",
         [](room& r) { r.ctx.wav = "talk.wav"; }, [](room& r) { EXPECT_FALSE(r.up_check); }},
        {"restart into the update", post("/api/update/restart"), 200, plain, "ok", [](room& r) { r.up_stage = 3; },
         [](room& r) {
             // Both flags are needed: one ends the program, the other says that it should come
             // back.
             EXPECT_TRUE(r.restart);
             EXPECT_TRUE(r.stop);
         }},
        {"restart while listening", post("/api/update/restart"), 409, plain, "listening",
         [](room& r) {
             r.up_stage = 3;
             ASSERT_TRUE(r.mic->start("mic1", r.ctx.on_samples, r.ctx.on_mic_stopped));
         },
         [](room& r) { EXPECT_FALSE(r.stop); }},
        {"restart while downloading and listening", post("/api/update/restart"), 409, plain, "listening",
         [](room& r) {
             // Even when the update is not ready, a running microphone is the reason given.
             r.up_stage = 2;
             ASSERT_TRUE(r.mic->start("mic1", r.ctx.on_samples, r.ctx.on_mic_stopped));
         }},
        {"nothing to restart for", post("/api/update/restart"), 409, plain, "nothing to restart for",
         [](room& r) { r.up_stage = 4; }, [](room& r) { EXPECT_FALSE(r.restart); }},
        {"log", get("/api/log"), 200, plain8, "*", nullptr, nullptr},
    });
    room r;
    reply_seen got = send(r, get("/api/log"));
    // The body is the log's lines, each followed by a line break. They are taken from the log
    // itself and not spelled out, so anything it adds to a line is accepted.
    EXPECT_EQ(got.body, r.log.lines[0] + "\n" + r.log.lines[1] + "\n");
    EXPECT_NE(got.body.find("first line\n"), std::string::npos);
}

// The complete state expected for a room prepared by busy(), with the parts that vary as
// parameters. Addresses, transcripts and update are pasted in as ready JSON, so the caller
// supplies their quotes, or null. The comparison is by text, so the order of the keys counts too.
std::string state_of(bool phones, const std::string& addresses, const std::string& transcripts, const std::string& mic,
                     bool mic_on, const std::string& update, bool replay = false) {
    return std::string(
               "{\"listening\":false,\"voice\":true,\"listeners\":0,\"voice_listeners\":0,\"phone_listeners\":0,\"pieces\":7,"
               "\"sentences\":3,\"spoken\":\"en\",\"level\":-42.250000,\"port\":{port},\"phones\":") +
           (phones ? "true" : "false") + ",\"addresses\":[" + addresses +
           "],\"terms\":\"a = \\\"b\\\"\\n\",\"transcripts\":" + transcripts + ",\"transcript_err\":\"\",\"mic\":\"" +
           mic + "\",\"mic_on\":" + (mic_on ? "true" : "false") + ",\"mic_err\":\"The microphone was unplugged.\"" +
           ",\"replay\":" + (replay ? "true" : "false") + ",\"update\":" + update + "}";
}

TEST(WebApi, State) {
    // Gives the room values that differ from its defaults, so a field the reply fails to fill in
    // shows up.
    auto busy = [](room& r) {
        r.live.listening = false;
        r.live.heard_count = 7;
        r.live.said_count = 3;
        r.live.level_db = -42.25f;
        // A quote and a line break, which must both be escaped in the JSON.
        r.live.terms = "a = \"b\"\n";
        r.english_wanted = true;
        r.mic_why = "The microphone was unplugged.";
        r.up_stage = 2;
        r.up_new = "2.2";
        r.ctx.transcripts = "/home/pat/Documents/Morvel";
    };
    const std::string folder = "\"/home/pat/Documents/Morvel\"";
    const std::string update = "{\"version\":\"2.1\",\"stage\":2,\"new\":\"2.2\",\"why\":\"\"}";
    run_rows({
        {"on the PC, phones kept out", get("/api/state"), 200, json,
         state_of(false, "", folder, "computer", false, update), busy},
        {"phones allowed", get("/api/state"), 200, json,
         state_of(true, "\"192.168.1.20\",\"10.0.0.5\"", folder, "computer", false, update),
         [busy](room& r) {
             busy(r);
             r.server.local_only = false;
         }},
        {"no sound server: the browser carries the sound and there are no updates", get("/api/state"), 200, json,
         state_of(false, "", folder, "browser", false, "null"),
         [busy](room& r) {
             busy(r);
             r.backend->server = false;
         }},
        {"updates off", get("/api/state"), 200, json, state_of(false, "", folder, "computer", false, "null"),
         [busy](room& r) {
             busy(r);
             r.ctx.updates_on = false;
         }},
        {"a file replayed", get("/api/state"), 200, json, state_of(false, "", folder, "computer", false, "null", true),
         [busy](room& r) {
             busy(r);
             r.ctx.wav = "talk.wav";
         }},
        {"microphone on", get("/api/state"), 200, json, state_of(false, "", folder, "computer", true, update),
         [busy](room& r) {
             busy(r);
             // Starting the microphone directly does not switch listening on, so "listening" stays
             // false beside "mic_on" true, as state_of expects.
             ASSERT_TRUE(r.mic->start("mic1", r.ctx.on_samples, r.ctx.on_mic_stopped));
         }},
        {"a phone is told neither the folder, the updates, the terms, the level, the microphone's error nor "
         "the addresses",
         phone(get("/api/state")), 200, json,
         "{\"listening\":false,\"voice\":true,\"listeners\":0,\"voice_listeners\":0,\"phone_listeners\":0,\"pieces\":7,"
         "\"sentences\":3,\"spoken\":\"en\",\"level\":-120.000000,\"port\":{port},\"phones\":true,"
         "\"addresses\":[],\"terms\":\"\",\"transcripts\":\"\",\"transcript_err\":\"\",\"mic\":\"computer\",\"mic_on\":"
         "false,"
         "\"mic_err\":\"\",\"replay\":false,\"update\":null}",
         [busy](room& r) {
             busy(r);
             r.server.local_only = false;
         }},
        {"the window's poll", get("/api/state?w=1"), 200, json, "*", nullptr,
         [](room& r) { EXPECT_EQ(r.win_seen, 123.5); }},
        {"a phone's w=1 is not the window", phone(get("/api/state?w=1")), 200, json, "*", nullptr,
         [](room& r) { EXPECT_EQ(r.win_seen, 0.0); }},
        {"a poll without w", get("/api/state"), 200, json, "*", nullptr, [](room& r) { EXPECT_EQ(r.win_seen, 0.0); }},
    });
}

TEST(WebApi, StateCountsEventStreams) {
    // A server of its own, so the number of streams starts from zero and no other test's
    // connection is counted.
    room r(true);
    os_socket a = os_connect_loopback(r.server.port), b = os_connect_loopback(r.server.port);
    const std::string plain_stream = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string audio_stream = "GET /events?audio=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    os_send(a, plain_stream.data(), plain_stream.size());
    os_send(b, audio_stream.data(), audio_stream.size());
    // Sending returns before the server has taken the streams in, so the test polls, for at most
    // 1000 times 10 ms, ten seconds in all. If they have not arrived by then, the check below
    // fails and shows the state.
    for (int i = 0; i < 1000 && r.server.listeners() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reply_seen got = send(r, get("/api/state"));
    // Both streams come from the PC itself: no phone is counted (the room screen is not a phone).
    EXPECT_NE(got.body.find("\"listeners\":2,\"voice_listeners\":1,\"phone_listeners\":0,"), std::string::npos)
        << got.body;
    os_close(a);
    os_close(b);
}

TEST(WebApi, LoadingTimeHandler) {
    room r;
    morvel_web_loading_context lc;
    // The requests get their port from the room's server, so the loading context needs the same
    // number or its guard would refuse the PC's own goodbye.
    lc.port = r.server.port;
    std::atomic<double> bye{0.0};
    lc.win_bye = &bye;
    lc.now = [] { return 77.0; };
    struct lrow {
        const char* name;
        ask request;
        int status;
        const char* type;
        std::string body;
        double bye;
    };
    const std::vector<lrow> rows = {
        {"loading page", get("/screen"), 200, html, page("loading.html"), 0},
        {"loading page by POST too", post("/screen"), 200, html, page("loading.html"), 0},
        {"state not yet", get("/api/state"), 404, plain, "loading", 0},
        {"phone page not yet", get("/"), 404, plain, "loading", 0},
        {"the icon while loading", get("/favicon.ico"), 200, "image/svg+xml", page("favicon.svg"), 0},
        {"goodbye", post("/api/window/bye"), 200, plain, "ok", 77},
        {"goodbye by GET", get("/api/window/bye"), 404, plain, "loading", 0},
        {"goodbye from a phone", phone(post("/api/window/bye")), 403, plain8, not_pc, 0},
        {"goodbye forged by another page", origin(post("/api/window/bye"), "http://evil.example"), 403, plain8,
         not_page, 0},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        // The context is shared by all rows here, so the time left by an earlier goodbye has to be
        // wiped. An expected 0 then means that the row did not record one.
        bye = 0.0;
        reply_seen got = send(r, t.request, true, &lc);
        EXPECT_EQ(got.status, t.status);
        EXPECT_EQ(got.type, t.type);
        EXPECT_EQ(got.body, t.body);
        EXPECT_EQ(bye, t.bye);
    }
}

// The gates decide from the request line and headers alone, before the body is read: a phone is refused
// every route kept to the PC (32 phone requests with 16 MiB bodies for the terms never cost the memory),
// and each route's body cap refuses a longer body with 413.
TEST(WebApi, GatesRefuseFromTheHeadersAlone) {
    room r;
    morvel_web_loading_context lc;
    lc.port = r.server.port;
    const std::string mib_16 = "16777216";
    struct grow {
        const char* name;
        ask request;
        // The length the request announces, handed to the gate as a number. No body of that size
        // is ever built.
        unsigned long long length;
        int status;  // 0: read on
        std::string body;
        bool loading = false;
    };
    const std::string terms_cap = "too large: this address takes at most 1048576 bytes";
    const std::string mic_cap = "too large: this address takes at most 4194304 bytes";
    const std::string other_cap = "too large: this address takes at most 4096 bytes";
    // Caps are tested at the last length allowed and one byte past it, such as 1048576 and 1048577
    // for the terms. The caps belong to a method and path together, so a GET on the terms gets the
    // small one. Refusal by sender comes before size: a phone's 16 MiB of terms is a 403, not a
    // 413.
    const std::vector<grow> rows = {
        {"phone: terms", phone(post("/api/terms")), 16777216, 403, not_pc},
        {"phone: sound", phone(post("/mic?rate=48000")), 16777216, 403, not_pc},
        {"phone: settings", phone(post("/api/set?listening=0")), 0, 403, not_pc},
        {"phone: log", phone(get("/api/log")), 0, 403, not_pc},
        {"phone: page", phone(get("/")), 0, 0, ""},
        {"phone: page with a body", phone(get("/")), 4097, 413, other_cap},
        {"phone: state", phone(get("/api/state")), 100, 0, ""},
        {"terms at the cap", post("/api/terms"), 1048576, 0, ""},
        {"terms over it", post("/api/terms"), 1048577, 413, terms_cap},
        {"sound at the cap", post("/mic?rate=48000"), 4194304, 0, ""},
        {"sound over it", post("/mic?rate=48000"), 4194305, 413, mic_cap},
        {"settings with a small body", post("/api/set?listening=0"), 4096, 0, ""},
        {"settings with a large one", post("/api/set?listening=0"), 4097, 413, other_cap},
        {"terms by GET take no body", get("/api/terms"), 4097, 413, other_cap},
        {"phone: event stream", phone(get("/events?audio=1")), 0, 0, ""},
        {"phone: event stream with a body", phone(get("/events?audio=1")), 4097, 413, other_cap},
        {"terms forged by another page", origin(post("/api/terms"), "http://evil.example"), 10, 403, not_page},
        {"loading: goodbye from a phone", phone(post("/api/window/bye")), 0, 403, not_pc, true},
        {"loading: goodbye", post("/api/window/bye"), 0, 0, "", true},
        {"loading: page with a body", get("/screen"), 4097, 413, other_cap, true},
        {"loading: event stream with a body", get("/events"), 4097, 413, other_cap, true},
    };
    for (const grow& t : rows) {
        SCOPED_TRACE(t.name);
        const morvel_request head = request_of(r, t.request);
        const morvel_reply got =
            t.loading ? morvel_web_loading_gate(lc, head, t.length) : morvel_web_api_gate(r.ctx, head, t.length);
        EXPECT_EQ(got.status, t.status);
        EXPECT_EQ(got.body, t.body);
    }
    // Over HTTP: a body over the terms' cap, or sent with an event stream's request, is refused before
    // it is sent, and nothing changes.
    for (const auto& [line, cap] : {std::pair{"POST /api/terms", terms_cap}, std::pair{"GET /events", other_cap}}) {
        os_socket s = os_connect_loopback(r.server.port);
        os_tune_connection(s, 10000);
        const std::string head = std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.server.port) +
                                 "\r\nContent-Length: " + mib_16 + "\r\n\r\n";
        // Sends the head alone and no byte of the 16 MiB it announces. A server that waited for
        // the body before answering would leave the read below without a reply.
        ASSERT_EQ(os_send(s, head.data(), head.size()), long(head.size()));
        std::string got;
        char buf[4096];
        for (long n; (n = os_recv(s, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        os_close(s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 413 Error\r\n")) << line << ": " << got;
        EXPECT_TRUE(got.ends_with(cap)) << got;
    }
    // Neither the gate calls nor the refused post over HTTP reached the terms.
    EXPECT_EQ(r.live.terms_sets, 0);
}

TEST(WebApi, GuardFunctions) {
    struct g {
        bool local;
        const char* host;
        const char* origin;
        int port;
        // The two answers are independent: a request from another device under the name localhost
        // fails the first and passes the second, because it carries no foreign Origin.
        bool from_pc, own_origin;
    };
    for (const g& t : std::vector<g>{
             {true, "localhost:8080", "", 8080, true, true},
             {true, "127.0.0.1:8080", "http://127.0.0.1:8080", 8080, true, true},
             {true, "[::1]:8080", "http://[::1]:8080", 8080, true, true},
             {true, "localhost", "http://localhost", 80, true, true},
             {true, "localhost", "http://localhost", 8080, false, false},
             {true, "localhost:80", "http://localhost:80", 80, true, true},
             {true, "localhost.:8080", "http://localhost.:8080", 8080, false, false},
             {true, "127.0.0.2:8080", "http://127.0.0.2:8080", 8080, false, false},
             {true, "localhost:8080@evil", "http://localhost:8080.evil.example", 8080, false, false},
             {false, "localhost:8080", "", 8080, false, true},
             {true, "192.168.1.20:8080", "http://192.168.1.20:8080", 8080, false, false},
         }) {
        morvel_request rq;
        rq.local = t.local;
        rq.host = t.host;
        rq.origin = t.origin;
        EXPECT_EQ(morvel_web_from_pc(rq, t.port), t.from_pc) << t.host;
        EXPECT_EQ(morvel_web_own_origin(rq, t.port), t.own_origin) << t.origin;
    }
}

TEST(WebApi, SaveReplacesWholeOrNothing) {
    const morvel_test::temp_dir tmp("morvel-save");
    const fs::path& dir = tmp.dir;
    std::string why;
    ASSERT_TRUE(morvel_web_save((dir / "t.txt").string(), "long old text\n", why)) << why;
    // The new text is shorter than the old, so the check that follows would find any rest of the
    // old line.
    ASSERT_TRUE(morvel_web_save((dir / "t.txt").string(), "new", why)) << why;
    EXPECT_EQ(file_text(dir / "t.txt"), "new");
    // A folder in the way of the rename: the save fails, says why, and leaves no temporary file.
    fs::create_directories(dir / "d.txt" / "x");
    // The target is a folder with something in it, which a file cannot replace by renaming. The
    // reason must name the path, so that the user can find what is in the way.
    EXPECT_FALSE(morvel_web_save((dir / "d.txt").string(), "x", why));
    EXPECT_NE(why.find("d.txt"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir / "d.txt.saving"));
    // Saving does not make a missing parent folder; it fails and names it. A caller that wants the
    // folder has to create it first.
    EXPECT_FALSE(morvel_web_save((dir / "none" / "t.txt").string(), "x", why));
    EXPECT_NE(why.find("none"), std::string::npos) << why;
}

// The terms are saved in a Korean user's settings folder: the file is replaced under its Korean path and
// no temporary file is left beside it.
TEST(WebApi, SaveInAKoreanFolder) {
    const morvel_test::temp_dir tmp("morvel-save \xec\x84\xa4\xec\xa0\x95");  // 설정
    const std::string path = tmp.path("terms.txt");
    std::string why;
    ASSERT_TRUE(morvel_web_save(path, "old=text\n", why)) << why;
    ASSERT_TRUE(morvel_web_save(path, "\xec\x9a\xa9\xec\x96\xb4=term\n", why)) << why;  // 용어
    EXPECT_EQ(file_text(tmp.dir / "terms.txt"), "\xec\x9a\xa9\xec\x96\xb4=term\n");
    EXPECT_FALSE(fs::exists(tmp.dir / "terms.txt.saving"));
    // One entry in the folder means that the file is alone there, whatever name a leftover might
    // have had.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.dir), fs::directory_iterator()), 1);
}

}  // namespace

TEST(WebApi, StateSaysWhyTranscriptsAreNotWritten) {
    room r(true);
    r.ctx.transcripts = "/home/pat/Documents/Morvel";
    // Set after the room's server has started; the next request still has to pick it up.
    r.ctx.transcript_error = [] { return std::string("No space left on device"); };
    reply_seen got = send(r, get("/api/state"));
    EXPECT_NE(got.body.find("\"transcript_err\":\"No space left on device\""), std::string::npos) << got.body;
    // The same state for a phone: the field is still there, so the page can read it, but the
    // reason is left empty.
    got = send(r, phone(get("/api/state")));
    EXPECT_NE(got.body.find("\"transcript_err\":\"\""), std::string::npos) << got.body;
}
