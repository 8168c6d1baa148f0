// Installing and updating, the parts that lists and downloads need: the signed update lists, SHA-256,
// HTTPS fetching from the update server with checked, resumable downloads, the small file helpers, and
// the records that describe a program folder (bundle.txt, install.txt).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/crypto.h"

// ---- update lists ----

// One file line of an update list: its name under a program folder ('/' between folders), its
// SHA-256 (64 lowercase hexadecimal characters), its server path (or "-" for a file fetched in
// pieces), its size and, for pieces, each 64 MiB piece's SHA-256.
struct entry {
    std::string name;
    std::string sha;
    std::string path;
    int64_t size = 0;
    std::vector<std::string> pieces;
};
// One checked update list.
struct list {
    std::string version;
    std::vector<entry> files;
};

inline constexpr int64_t update_piece_bytes = int64_t(1) << 26;
// The largest file size a list may give (1 PiB); larger ones are refused as a bad size.
inline constexpr int64_t update_max_bytes = int64_t(1) << 50;

// The names each list may carry: the first list (program and core files), the second (models and the
// licence text), and Orsek's two files.
extern const std::set<std::string> NAMES;
extern const std::set<std::string> NAMES2;
extern const std::set<std::string> ORSEK_PAIR;

// The ECDSA P-256 public key the lists must be signed with: X then Y, big-endian, as 128 lowercase
// hexadecimal characters. A build setting; tests put their own key here.
std::string& morvel_update_public_key();

// Reads one list (kind 2: the second list; else the first) and checks its signature; false with the
// reason in error.
bool parse_list(const std::string& text, list& out, std::string& error, int kind);
// Bytes as lowercase hexadecimal text, and back (lowercase digits only).
std::string to_hex(const unsigned char* bytes, size_t n);
bool unhex(const std::string& text, std::vector<uint8_t>& bytes);

// SHA-256: reset (0 on success), feed, then hex (64 lowercase characters, "" after a failure).
class sha256 {
public:
    sha256() = default;
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;
    int reset();
    void feed(const void* data, size_t n);
    std::string hex();
    void close();

private:
    os_sha256 h_;
};

// ---- fetching ----

// The update server: the build's host, or MORVEL_UPDATE_TEST_HOST (host:port, for tests; lists are
// signed and files hashed, so another host cannot change what is installed).
std::string morvel_update_host();
// The kinds of trouble that stop a setup download: 0 none, 1 no connection, 2 no disk space, 3 other.
using morvel_install_trouble = int;

// Seams of the downloads, for tests: free bytes of a folder's volume (false: unknown), the clock in
// seconds, sleeping, and the receive time-out.
struct morvel_fetch_hooks {
    std::function<bool(const std::string& folder, int64_t& bytes)> free_bytes;
    std::function<double()> now_s;
    std::function<void(int ms)> sleep_ms;
    int receive_timeout_s = 60;
};
morvel_fetch_hooks& morvel_fetch_seams();
// The bytes downloads have read back from partial files to hash them again (for tests).
std::atomic<int64_t>& morvel_fetch_reread_bytes();

// One HTTPS GET of path on the update server from a byte offset; the body goes to on_data.
bool http_get(const std::string& path, int64_t offset, const std::function<bool(unsigned)>& status_ok,
              const std::function<bool(const char*, size_t)>& on_data, std::string& error);
// One list's text (status 200 only; 65,536 bytes or more fail with "stopped").
bool fetch_list(const std::string& path, std::string& text, std::string& error);
// Fetches and checks both lists.
bool get_lists(list& first, list& second, std::string& error, morvel_install_trouble& trouble);
// Downloads one listed file into target, checked. The download grows in target + ".part", tagged with
// the file's SHA-256 (partial_tag), and is resumed only by a fetch of that same file.
bool fetch_to(const entry& file, const std::string& target, const std::function<bool()>& slow,
              const std::atomic<bool>& stop, std::string& error, const std::function<void(int64_t)>& progress = {});
std::string partial_tag(const std::string& target);
// Whether this computer's own processor is 64-bit Arm.
bool arm_computer();

// ---- files ----

int64_t file_size(const std::string& path);
inline constexpr uint64_t morvel_record_max_bytes = uint64_t(1) << 20;
// The SHA-256 of a regular file in hex; "" when it cannot be read.
std::string file_sha(const std::string& path);
// The whole of a record, tag or list (a regular file of at most 1 MB); false, with why in words when asked,
// and nothing in text otherwise.
bool read_all(const std::string& path, std::string& text, std::string* why = nullptr);
// Replaces the file with text: a new file of this writer's own written, synced and renamed over it, the
// folder synced (os_place_bytes); false when the text is not in place, or is but the system did not
// confirm it on the disk.
bool write_all(const std::string& path, const std::string& text);

// ---- program folder records ----

struct bundle_info {
    std::string version;
    std::map<std::string, std::string> files;  // name -> SHA-256 text
    bool without_orsek = false;
};
bundle_info read_bundle(const std::string& folder);
std::string morvel_update_bundle_version(const std::string& folder);
std::set<std::string> install_done(const std::string& folder);
std::string install_path(const std::string& folder, const std::string& name);
