// Start-up's checks of what it was given, and its messages about them: the speech detector's file, the
// voice folder, and who holds the page's port. Kept apart from start.cpp, which wires the interpreter,
// so that they need none of its code.
#include <cstdlib>
#include <string>

#include "app/shell.h"
#include "app/start.h"
#include "os/files.h"
#include "vad/vad.h"
#include "os/paths.h"
#include "os/sockets.h"

std::string morvel_named_files_problem(const morvel_options& o) {
    std::string missing;
    int count = 0;
    auto need = [&](const char* option, const std::string& path, bool used = true) {
        if (!used || path.empty() || morvel_exists(path)) return;
        missing += std::string("  ") + option + " " + os_native_path(path) + "\n";
        ++count;
    };
    // A file that will not be used is not asked for: Gemma or Whisper turned off, the voice folder with
    // Orsek's own voice.
    need("--bundle", o.bundle);
    need("--model", o.model);
    need("--mm", o.mm);
    need("--gemma", o.gemma, o.want_gemma);
    need("--whisper", o.whisper, o.want_whisper);
    need("--vad", o.vad);
    need("--voice-dir", o.voice_dir, !o.old_voice);
    if (count == 0) return "";
    return (count == 1 ? "This path given on the command line is not there:\n"
                       : "These paths given on the command line are not there:\n") +
           missing;
}

std::string morvel_transcripts_problem(const morvel_options& o) {
    if (!o.transcripts_on || o.transcripts.empty()) return "";
    const std::string shown = "\n  " + os_native_path(o.transcripts) + "\n";
    const os_entry e = os_entry_of(o.transcripts, true);
    if (e.kind == os_entry::folder) return "";
    if (e.kind == os_entry::file)
        return "The transcripts folder given with --transcripts is a file, not a folder:" + shown;
    if (e.kind == os_entry::other)
        return "The transcripts folder given with --transcripts is not a folder (a device, a pipe or a socket):" +
               shown;
    // Not there yet: it is made once the program runs, which needs a folder above it, not a file.
    std::string above = o.transcripts;
    for (;;) {
        const size_t cut = above.find_last_of(os_separator == '\\' ? "\\/" : "/");
        if (cut == std::string::npos || cut == 0) return "";
        above.resize(cut);
        const os_entry up = os_entry_of(above, true);
        if (up.kind == os_entry::folder) return "";
        if (up.kind != os_entry::none)
            return "The transcripts folder given with --transcripts cannot be made: " + os_native_path(above) +
                   " is not a folder:" + shown;
    }
}

morvel_detector_check morvel_check_detector(const std::string& path, bool given) {
    morvel_detector_check c;
    if (path.empty() || (!given && !morvel_exists(path))) return c;  // none here: said once the models are in
    vek_vad v;
    if (v.load(path)) {
        c.use = true;
        return c;
    }
    c.fatal = given;
    const std::string shown = os_native_path(path);
    c.message = given ? "Morvel could not start: the speech detector " + shown + " did not load (" + v.error + ")."
                      : "The speech detector " + shown + " did not load (" + v.error +
                            "): every piece is heard, noise too. Replace that file to use it.";
    return c;
}

std::string morvel_voice_folder_problem(const std::string& voice_dir, const std::string& given,
                                        const std::string& program_dir) {
    if (!voice_dir.empty() && morvel_exists(os_join(voice_dir, "config.json"))) return "";
    if (!given.empty()) {
        if (!morvel_exists(given))
            return "The voice folder given with --voice-dir is not there:\n  " + os_native_path(given) + "\n";
        return "The voice folder given with --voice-dir has no config.json (it is not a Sirel voice folder):\n  " +
               os_native_path(given) + "\n";
    }
    return "The voice folder is missing. Put the sirel folder next to this program.\n  looked in " +
           os_native_path(voice_dir.empty() ? os_join(program_dir, "sirel") : voice_dir) + "\n";
}

bool morvel_answers_on(int port) {
    if (port <= 0 || port > 65535 || !os_net_start()) return false;
    os_socket s = os_connect_loopback(port);
    if (s == os_no_socket) return false;
    os_tune_connection(s, 2000);
    const std::string ask = "GET /api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
    bool sent = true;
    for (size_t at = 0; at < ask.size() && sent;) {
        const long n = os_send(s, ask.data() + at, ask.size() - at);
        sent = n > 0;
        if (sent) at += size_t(n);
    }
    // The head and as much of the body as its length promises (the connection may stay open).
    std::string got;
    size_t want = std::string::npos;
    char buf[4096];
    while (sent && got.size() < (64u << 10) && (want == std::string::npos || got.size() < want)) {
        const long n = os_recv(s, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        const size_t head = got.find("\r\n\r\n");
        if (want == std::string::npos && head != std::string::npos) {
            const size_t cl = got.find("Content-Length: ");
            want = cl != std::string::npos && cl < head ? head + 4 + size_t(std::atoi(got.c_str() + cl + 16))
                                                        : std::string::npos;
            if (want == std::string::npos) break;
        }
    }
    os_close(s);
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const std::string body = got.substr(head + 4);
    if (got.starts_with("HTTP/1.1 200 "))
        return body.find("\"port\":" + std::to_string(port)) != std::string::npos &&
               body.find("\"replay\":") != std::string::npos;
    return got.starts_with("HTTP/1.1 404 ") && body == "loading";
}

std::string morvel_page_failure(const std::string& why, int port, bool this_users) {
    const std::string p = std::to_string(port);
    if (port != 0 && this_users)
        return "Morvel could not start its page: Morvel is already running on port " + p + " (http://localhost:" + p +
               "/screen).";
    // A Morvel answers there that is not this user's: its page is not this user's to open.
    if (port != 0 && morvel_answers_on(port))
        return "Morvel could not start its page: another user's Morvel on this computer holds port " + p +
               ". Start this one on a port of its own with --port (for example --port " +
               std::to_string(port < 65535 ? port + 1 : port - 1) + ", or --port 0 for any free one).";
    return "Morvel could not start its page: " + why + ".";
}
