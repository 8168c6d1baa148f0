// Fetching from the update server: one GET with its failures named the way the rest of the program
// reports them, both lists fetched and checked, and checked downloads into place: resumed from the
// partial file, hashed while written (per 64 MiB piece and whole), kept to 1 MB/s while the
// interpreter is busy, refused when they would leave less than 1 GiB free.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/update.h"
#include "os/cpus.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "os/https.h"

#ifndef MORVEL_UPDATE_HOST
#define MORVEL_UPDATE_HOST "update.morvel.app"
#endif

namespace fs = std::filesystem;

morvel_fetch_hooks& morvel_fetch_seams() {
    static morvel_fetch_hooks h{
        [](const std::string& folder, int64_t& bytes) { return os_free_bytes(folder, bytes); },
        [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
        [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, 60};
    return h;
}

std::atomic<int64_t>& morvel_fetch_reread_bytes() {
    static std::atomic<int64_t> bytes{0};
    return bytes;
}

std::string morvel_update_host() {
    const char* test = std::getenv("MORVEL_UPDATE_TEST_HOST");
    return test && *test ? test : MORVEL_UPDATE_HOST;
}

bool http_get(const std::string& path, int64_t offset, const std::function<bool(unsigned)>& status_ok,
              const std::function<bool(const char*, size_t)>& on_data, std::string& error) {
    os_https_request r;
    r.host = morvel_update_host();
    r.path = path;
    r.offset = offset;
    if (const char* ca = std::getenv("MORVEL_UPDATE_TEST_CA")) r.ca_file = ca;
    r.receive_timeout_s = morvel_fetch_seams().receive_timeout_s;
    const os_https_result res = os_https_get(r, status_ok, on_data);
    const std::string n = std::to_string(res.code);
    switch (res.stage) {
        case os_https_stage::done:
            return true;
        case os_https_stage::open:
            error = res.why.empty() ? "WinHttpOpen " + n : res.why;
            break;
        case os_https_stage::connect:
            error = "connect " + n;
            break;
        case os_https_stage::answer:
            error = "no answer (" + n + ")";
            break;
        case os_https_stage::status:
            error = "HTTP " + std::to_string(res.status);
            break;
        case os_https_stage::cut:
            error = "download cut off (" + n + ")";
            break;
        case os_https_stage::stopped:
            if (error.empty()) error = "stopped";
            break;
    }
    return false;
}

bool fetch_list(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    return http_get(
        path, 0, [](unsigned s) { return s == 200; },
        [&](const char* p, size_t n) {
            text.append(p, n);
            return text.size() < 65536;
        },
        error);
}

bool arm_computer() {
    static const bool arm = [] { return os_machine() == "aarch64"; }();
    return arm;
}

bool get_lists(list& first, list& second, std::string& error, morvel_install_trouble& trouble) {
    trouble = 3;
    std::string a, b, why;
    const bool fetched = fetch_list(arm_computer() ? "/pc/arm/latest.txt" : "/pc/latest.txt", a, why) &&
                         fetch_list("/pc/latest2.txt", b, why);
    if (!fetched) {
        if (why.rfind("HTTP ", 0) != 0 && why != "stopped") trouble = 1;
        error = "can't read the update lists: " + why;
        return false;
    }
    std::string m;
    if (!parse_list(a, first, m, 1)) {
        error = "update list refused: " + m;
        return false;
    }
    if (!parse_list(b, second, m, 2)) {
        error = "second update list refused: " + m;
        return false;
    }
    if (first.version != second.version) {
        error = "the two update lists are for " + first.version + " and " + second.version;
        return false;
    }
    trouble = 0;
    return true;
}

int64_t file_size(const std::string& path) {
    uint64_t n = 0;
    return os_file_size(path, n) ? int64_t(n) : -1;
}

std::string file_sha(const std::string& path) {
    int err = 0;
    std::FILE* f = os_open_file(path, err);
    if (!f) return "";
    sha256 h;
    h.reset();
    std::vector<char> buf(1 << 20);
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) h.feed(buf.data(), n);
    std::fclose(f);
    return h.hex();
}

bool read_all(const std::string& path, std::string& text, std::string* why) {
    // Records, tags and lists are small: a file past 1 MB, or anything but a regular file, is not one.
    std::string reason;
    if (os_read_whole(path, morvel_record_max_bytes, text, reason)) return true;
    text.clear();
    if (why) *why = reason;
    return false;
}

bool write_all(const std::string& path, const std::string& text) {
    const os_placed placed = os_place_bytes(path, text);
    return placed && placed.on_disk;
}

std::string partial_tag(const std::string& target) { return target + ".part.sha"; }

namespace {

// Partial files found whole and right whose rename was refused (a target another program holds without
// letting its name go, a read-only one): the next try only renames them again, without hashing
// gigabytes once more, while each stays untouched (the same stamp).
struct checked_part {
    std::string sha;
    os_file_stamp stamp;
};
std::mutex checked_parts_mutex;
std::map<std::string, checked_part> checked_parts;

bool part_checked(const std::string& part, const std::string& sha) {
    os_file_stamp now;
    std::lock_guard lock(checked_parts_mutex);
    const auto known = checked_parts.find(part);
    return known != checked_parts.end() && known->second.sha == sha && os_stamp_of(part, now) &&
           now == known->second.stamp;
}

// Renames a whole, checked partial file into place, then removes its tag.
bool place_part(const std::string& part, const std::string& target, const std::string& sha, const std::string& folder,
                std::string& error) {
    std::string why;
    // The number is errno's; the reason says whether another program holds the target (EBUSY: tried again
    // at the next check) or the refusal stands (a read-only target, another user's), with Windows' own number.
    if (const int rc = os_replace_file(part, target, why); rc != 0) {
        checked_part c{sha, {}};
        std::lock_guard lock(checked_parts_mutex);
        if (os_stamp_of(part, c.stamp)) checked_parts[part] = c;
        error = "rename failed (error " + std::to_string(rc) + "): " + why;
        return false;
    }
    {
        std::lock_guard lock(checked_parts_mutex);
        checked_parts.erase(part);
    }
    std::error_code ec;
    fs::remove(os_path(partial_tag(target)), ec);
    os_sync_path(folder, true);
    return true;
}

}  // namespace

bool fetch_to(const entry& file, const std::string& target, const std::function<bool()>& slow,
              const std::atomic<bool>& stop, std::string& error, const std::function<void(int64_t)>& progress) {
    morvel_fetch_hooks& hooks = morvel_fetch_seams();
    const std::string part = target + ".part", tag = partial_tag(target);
    const std::string folder =
        os_path(target).parent_path().empty() ? "." : os_path_text(os_path(target).parent_path());
    // A file already in place at the listed size is trusted only when its hash matches.
    if (file_size(target) == file.size && file_sha(target) == file.sha) return true;
    // The partial file is resumed only when its tag names this file's SHA-256: one left by another
    // version of the file (or by a program that kept no tag) starts again from nothing.
    std::string tagged;
    const bool ours = read_all(tag, tagged) && tagged == file.sha;
    int64_t have = ours ? file_size(part) : 0;
    if (have > file.size) have = 0;
    if (have < 0) have = 0;
    if (have == file.size && part_checked(part, file.sha)) return place_part(part, target, file.sha, folder, error);
    int64_t free_bytes = 0;
    if (hooks.free_bytes && hooks.free_bytes(folder, free_bytes) && file.size - have + 1073741823 >= free_bytes) {
        error = "not enough free disk space";
        return false;
    }
    std::FILE* f = os_fopen(part, have > 0 ? "r+b" : "w+b");
    if (!f && have > 0) f = os_fopen(part, "w+b");
    if (!f) {
        error = "can't write " + part + " (" + std::to_string(errno) + ")";
        return false;
    }
    if (!ours) {
        // The old tag goes first, so that a tag that cannot be written leaves no tag (never resumed)
        // rather than a wrong one.
        std::error_code ec;
        fs::remove(os_path(tag), ec);
        write_all(tag, file.sha);
    }
    sha256 whole;
    // Keeps the first n bytes of the partial file, hashed again into the whole-file hash, and cuts the
    // file there; false when they cannot be read back.
    auto keep_prefix = [&](int64_t n) -> bool {
        whole.reset();
        std::vector<char> buf(1 << 20);
        int64_t read = 0;
        if (!os_seek(f, 0)) return false;
        while (read < n) {
            const size_t want = size_t(std::min<int64_t>(n - read, int64_t(buf.size())));
            if (std::fread(buf.data(), 1, want, f) != want) return false;
            morvel_fetch_reread_bytes() += int64_t(want);
            whole.feed(buf.data(), want);
            read += int64_t(want);
        }
        return os_truncate(f, uint64_t(n));
    };
    if (!keep_prefix(have)) {
        have = 0;
        if (!keep_prefix(0)) {
            std::fclose(f);
            error = "disk write failed";
            return false;
        }
    }
    if (progress) progress(have);
    double noted_at = hooks.now_s();
    int64_t noted = have, done = have;
    // The download goes back to `start` bytes (the file's start, or a piece's): the partial file is cut
    // there, and the counts and the speed measure start again from it.
    auto back_to = [&](int64_t start) -> bool {
        if (!keep_prefix(start)) {
            error = "disk write failed";
            return false;
        }
        have = done = noted = start;
        noted_at = hooks.now_s();
        if (progress) progress(done);
        return true;
    };
    // One received block: written, hashed, counted, reported, and slowed while the interpreter is busy.
    auto write_block = [&](const char* p, size_t n) -> bool {
        if (stop.load()) return false;
        if (std::fwrite(p, 1, n, f) != n) {
            error = "disk write failed";
            return false;
        }
        whole.feed(p, n);
        done += int64_t(n);
        if (done > file.size) {
            error = "longer than the list says";
            return false;
        }
        if (progress) progress(done);
        if (slow && slow()) {
            const double x = double(done - noted) / 1e6 - (hooks.now_s() - noted_at);
            if (x > 0.05) hooks.sleep_ms(int(x * 1000));
        }
        return true;
    };
    bool ok = true;
    std::string whole_hex;
    if (have == file.size) {
        // Every byte is here already (a rename that failed last time): renamed when it is the listed
        // file, else fetched again from the start.
        whole_hex = whole.hex();
        if (whole_hex != file.sha) {
            whole_hex.clear();
            if (!back_to(0)) {
                std::fclose(f);
                return false;
            }
        }
    }
    if (!whole_hex.empty()) {
        // nothing to fetch
    } else if (file.pieces.empty()) {
        ok = http_get(
            file.path, have,
            [&](unsigned s) {
                if (s == 206) return have > 0;
                if (s != 200) return false;
                return have == 0 || back_to(0);  // the whole file from its start
            },
            write_block, error);
    } else {
        for (int64_t i = done / update_piece_bytes; ok && i < int64_t(file.pieces.size()); ++i) {
            const int64_t start = i * update_piece_bytes;
            int64_t piece_have = done - start;
            const int64_t length = std::min(file.size - start, update_piece_bytes);
            sha256 piece;
            piece.reset();
            ok = http_get(
                "/p/" + file.pieces[size_t(i)], piece_have,
                [&](unsigned s) {
                    if (piece_have <= 0) return s == 200;
                    if (s == 206) return true;
                    if (s != 200) return false;
                    // The whole piece to a range request: the piece is taken again from its start.
                    piece_have = 0;
                    return back_to(start);
                },
                [&](const char* p, size_t n) {
                    if (done + int64_t(n) > start + length) {
                        error = "a piece longer than the list says";
                        return false;
                    }
                    if (piece_have == 0) piece.feed(p, n);
                    return write_block(p, n);
                },
                error);
            if (!ok) break;
            if (start + length != done) {
                error = "download ended early";
                ok = false;
                break;
            }
            if (piece_have == 0 && piece.hex() != file.pieces[size_t(i)]) {
                os_truncate(f, uint64_t(start));
                error = "a piece's SHA-256 does not match";
                ok = false;
            }
        }
    }
    const bool flushed = os_flush_to_disk(f);
    std::fclose(f);
    if (!ok) return false;
    if (!flushed) {
        error = "disk write failed";
        return false;
    }
    if (done != file.size) {
        error = "download ended early";
        return false;
    }
    if (whole_hex.empty()) whole_hex = whole.hex();
    std::error_code ec;
    if (whole_hex != file.sha) {
        fs::remove(os_path(part), ec);
        fs::remove(os_path(tag), ec);
        error = "SHA-256 does not match";
        return false;
    }
    return place_part(part, target, file.sha, folder, error);
}
