// The one way a file that must survive is written: a new file of its own beside the target, filled from
// bytes or copied from a file, hashed on the way where a hash is wanted, written to the disk and put in
// place (os_new_file does the system's part).
#include "os/place.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include "os/crypto.h"
#include "os/paths.h"

// Writes a file under a temporary name beside its target and gives it the target's name only once
// its content is complete, checked and synced. os_place_bytes and os_place_copy both drive a
// placing object: open, then write for each piece, then finish. A failure at any step goes through
// placing::fail, which discards the new file and records the error and its stage. Temporary names
// have a fixed shape, so the tidy functions can recognise what an interrupted run left behind.
std::function<void(const std::string&, const char*)>& os_place_watch() {
    static std::function<void(const std::string&, const char*)> watch;
    return watch;
}

// Shared by the whole process and empty until set. A non-zero answer from it is treated as the
// error code of the step named.
std::function<int(const char*, const std::string&)>& os_place_fault() {
    static std::function<int(const char*, const std::string&)> fault;
    return fault;
}

namespace {

std::string hex_of(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace

// Gives 16 lowercase hex digits, the ending os_place_leftover looks for; changing the length or
// the case here would stop the tidy from finding leftovers.
std::string os_place_unique() {
    unsigned char b[8];
    if (!os_random_bytes(b, sizeof b)) {
        // Unique enough without the system's generator: the time and a count of this process's names.
        static std::atomic<uint64_t> count{0};
        const uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        // The count keeps two names apart when the clock reads the same for both.
        const uint64_t v = t * 0x9e3779b97f4a7c15ull + count++;
        for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(v >> (8 * i));
    }
    return hex_of(b, sizeof b);
}

os_leftover os_place_leftover(const std::string& target_name, const std::string& name) {
    // Target name, a five-character mark, then 16 digits: for "a.txt" that is 5 + 5 + 16 = 26
    // characters. The length is checked first, so the substr and the loop below stay within the
    // name.
    if (name.size() != target_name.size() + 5 + 16 || !name.starts_with(target_name)) return os_leftover::none;
    const std::string kind = name.substr(target_name.size(), 5);
    for (size_t i = target_name.size() + 5; i < name.size(); ++i)
        if (!std::isxdigit((unsigned char)name[i]) || std::isupper((unsigned char)name[i])) return os_leftover::none;
    return kind == ".tmp-" ? os_leftover::new_file : kind == ".old-" ? os_leftover::set_aside : os_leftover::none;
}

os_leftover os_place_leftover_of(const std::string& name, std::string& target_name) {
    target_name.clear();
    // A name of 21 characters or fewer would leave no target name in front of the mark.
    if (name.size() <= 5 + 16) return os_leftover::none;
    const std::string base = name.substr(0, name.size() - 5 - 16);
    const os_leftover kind = os_place_leftover(base, name);
    if (kind != os_leftover::none) target_name = base;
    return kind;
}

void os_place_tidy(const std::string& target) {
    const size_t cut = target.find_last_of(std::string("/") + os_separator);
    // A bare name lies in the current folder, and "/x" keeps the "/" as its folder instead of an
    // empty text.
    const std::string folder = cut == std::string::npos ? "."
                               : cut == 0               ? target.substr(0, 1)
                                                        : target.substr(0, cut),
                      name = cut == std::string::npos ? target : target.substr(cut + 1);
    // A target ending in a separator names no file.
    if (name.empty()) return;
    for (const std::string& entry : os_folder_names(folder)) {
        const os_leftover kind = os_place_leftover(name, entry);
        if (kind != os_leftover::none) os_place_tidy_entry(folder, name, entry, kind);
    }
}

// Works without knowing the targets, by taking each one from the leftover's own name. A depth of 0
// stays in this folder, and each level below uses up one.
void os_place_tidy_folder(const std::string& folder, int depth) {
    for (const std::string& entry : os_folder_names(folder)) {
        std::string name;
        const os_leftover kind = os_place_leftover_of(entry, name);
        if (kind != os_leftover::none)
            os_place_tidy_entry(folder, name, entry, kind);
        else if (depth > 0 && os_entry_of(os_join(folder, entry)).kind == os_entry::folder)
            os_place_tidy_folder(os_join(folder, entry), depth - 1);
    }
}

int os_new_file::create(const std::string& target, std::string& why) {
    // The object can be used again: an earlier file not yet placed is removed first.
    discard();
    on_disk_ = true;
    os_place_tidy(target);
    for (int tries = 0;; ++tries) {
        const std::string name = target + ".tmp-" + os_place_unique();
        const int e = open_new(name, why);
        if (e == 0) {
            path_ = name;
            target_ = target;
            return 0;
        }
        // Nine names are tried at most. EEXIST also covers a new file lost to another process's
        // tidy before it was locked; other errors would come back for any name, so they end the
        // loop.
        if (e != EEXIST || tries >= 8) return e;  // a name taken: another one
    }
}

namespace {

// The placing after the bytes: the hash checked, the program mark, the disk, the name.
class placing {
public:
    explicit placing(const os_place_options& o) : opt(o), hashing(!o.sha.empty() || o.hash) {
        // A constructor has no result to give, so the failure is kept until finish() reports it.
        if (hashing && !hash.reset()) hash_failed = true;
        file.repair_at_logon(o.repair_at_logon);
    }

    bool open(const std::string& target) {
        if (const int e = file.create(target, out.why)) return fail(e, os_place_stage::write);
        return true;
    }
    bool write(const void* p, size_t n) {
        if (hashing) hash.feed(p, n);
        if (const int e = file.write(p, n, out.why)) return fail(e, os_place_stage::write);
        return true;
    }
    // The hash comes before the placing, so wrong content never takes the target's name. The
    // program mark comes before the sync, so the sync covers it too.
    os_placed finish() {
        if (hashing) {
            unsigned char d[32];
            if (hash_failed || !hash.finish(d)) {
                fail(EIO, os_place_stage::check);
                out.why = "the system's SHA-256 failed";
                return out;
            }
            out.sha = hex_of(d, sizeof d);
            // Compared as text, so the wanted hash must be in lowercase hex. out.sha keeps the
            // hash found, even on a mismatch.
            if (!opt.sha.empty() && out.sha != opt.sha) {
                fail(EINVAL, os_place_stage::check);
                out.why = "its SHA-256 is not the one wanted";
                return out;
            }
        }
        int e = opt.runnable ? file.make_runnable(opt.runnable == 2, out.why) : 0;
        if (!e) e = file.sync(out.why);
        if (e) {
            fail(e, os_place_stage::write);
            return out;
        }
        if ((e = file.place(opt.replace, out.why, opt.patience))) {
            fail(e, os_place_stage::place);
            return out;
        }
        // The file is in place from here on. A folder that could not be synced leaves err unset
        // and shows only in on_disk and why.
        out.on_disk = file.on_disk();
        if (out.on_disk) out.why.clear();  // else: what the system answered when asked to write it to the disk
        return out;
    }
    // Returns false so that callers can end with it. It leaves why alone, which the caller sets
    // before or after.
    bool fail(int e, os_place_stage stage) {
        out.err = e;
        out.stage = stage;
        file.discard();
        return false;
    }

    os_placed out;

private:
    const os_place_options& opt;
    const bool hashing;
    bool hash_failed = false;
    os_sha256 hash;
    os_new_file file;
};

}  // namespace

os_placed os_place_bytes(const std::string& target, std::string_view bytes, const os_place_options& options) {
    placing p(options);
    if (!p.open(target) || !p.write(bytes.data(), bytes.size())) return p.out;
    return p.finish();
}

os_placed os_place_copy(const std::string& source, const std::string& target, const os_place_options& options) {
    placing p(options);
    os_read_file in;
    uint64_t size = 0;
    // The source is opened and measured before the target is touched, so an unreadable source
    // creates nothing beside it.
    if (const int e = in.open(source)) {
        p.fail(e, os_place_stage::read);
        p.out.why = os_file_error(e);
        return p.out;
    }
    if (!in.regular_size(size)) {
        p.fail(EIO, os_place_stage::read);
        p.out.why = "its size cannot be read";
        return p.out;
    }
    if (!p.open(target)) return p.out;
    // The file as it was when opened: what a writer adds later is not taken, and one cut short meanwhile
    // fails the copy.
    std::vector<char> buf(size_t(1) << 20);
    for (uint64_t at = 0; at < size;) {
        // 2.5 MiB goes as 1, 1 and 0.5 MiB. An empty source skips the loop and places an empty
        // file.
        const uint64_t n = std::min<uint64_t>(buf.size(), size - at);
        if (const int e = in.read_at(at, buf.data(), n)) {
            p.fail(e < 0 ? EIO : e, os_place_stage::read);
            p.out.why = e < 0 ? "it got shorter while it was copied" : os_file_error(e);
            return p.out;
        }
        if (!p.write(buf.data(), size_t(n))) return p.out;
        at += n;
    }
    return p.finish();
}
