// The signed update lists: the signature line found from the end, checked with ECDSA P-256 over the
// SHA-256 of every byte before it, then the lines read by the list format's rules. SHA-256 and the hex
// decoder live here too.
#include <cstdlib>
#include <sstream>

#include "app/update.h"
#include "os/install.h"

#ifndef MORVEL_UPDATE_KEY
// A build can define this itself. The key in use must be 128 lower-case hex digits (64 bytes, X ||
// Y), or parse_list refuses every list.
#define MORVEL_UPDATE_KEY ""
#endif

// The names a first list may carry. A file line with another name makes parse_list refuse the
// whole list, so a name must be known here before a list uses it.
const std::set<std::string> NAMES = {os_program_file, "orsek.gguf", "orsek-mm.gguf", "silero_vad.safetensors"};
// The second list's names. A file line with a name not in this set is skipped, so that list can
// gain files without being refused here. A '/' becomes a folder in staged_path.
const std::set<std::string> NAMES2 = {"gemma.gguf",           "whisper.bin",         "sirel/config.json",
                                      "sirel/tokenizer.json", "sirel/model.q8.gguf", "sirel/voices/orlend.safetensors",
                                      "licenses.txt"};
// staged_needed leaves these two out for a bundle whose record says it is without Orsek.
const std::set<std::string> ORSEK_PAIR = {"orsek.gguf", "orsek-mm.gguf"};

// The key is chosen once, at the first call. The reference is to that one string, so a change made
// through it holds for every later parse_list.
std::string& morvel_update_public_key() {
    // MORVEL_UPDATE_TEST_KEY is for tests that run the program against a test server with lists they
    // sign themselves (whoever can set this process's environment can run any program anyway).
    static std::string key = [] {
        const char* test = std::getenv("MORVEL_UPDATE_TEST_KEY");
        return std::string(test && *test ? test : MORVEL_UPDATE_KEY);
    }();
    return key;
}

int sha256::reset() { return h_.reset() ? 0 : -1; }

void sha256::feed(const void* data, size_t n) { h_.feed(data, n); }

// Gives 64 lower-case digits, or "" when the hash fails; "" can never equal a listed SHA-256,
// since is_sha demands 64 digits.
std::string sha256::hex() {
    unsigned char out[32];
    const bool ok = h_.finish(out);
    return ok ? to_hex(out, sizeof out) : "";
}

std::string to_hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

void sha256::close() { h_.close(); }

// Takes lower-case digits only: "4f" gives 4 * 16 + 15 = 79. Empty text succeeds with no bytes, so
// callers must check the length too; after a failure bytes may hold the part already decoded.
bool unhex(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (text.size() % 2) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

namespace {

// Upper case is refused because hashes are compared as text with what to_hex writes.
bool is_sha(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A file's size as atoll reads it (leading blanks, a sign, the digits up to the first other character),
// except that a size above update_max_bytes gives -1: such a size would overflow the free-space sum
// and no real file comes near it.
int64_t size_word(const std::string& w) {
    size_t i = 0;
    while (i < w.size() && (w[i] == '\t' || w[i] == '\v' || w[i] == '\f' || w[i] == '\r' || w[i] == '\n')) ++i;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
    int64_t n = 0;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i) {
        n = n * 10 + (w[i] - '0');
        // Tested after each digit, so a long run of digits stops here before n can grow further.
        if (n > update_max_bytes) return -1;
    }
    return negative ? -n : n;
}

bool good_path(const std::string& p) {
    if (p.size() < 17 || p.size() > 200 || p.rfind("/download/update/", 0) != 0 || p.find("..") != std::string::npos)
        return false;
    for (char c : p)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '_'))
            return false;
    return true;
}

// ECDSA P-256: the 64-byte raw signature r || s over the 32-byte hash, with the key X || Y.
bool verify(const std::vector<uint8_t>& sig, const unsigned char* hash, const std::vector<uint8_t>& key) {
    // The system call gets bare pointers, so both lengths must be settled before it.
    return sig.size() == 64 && key.size() == 64 && os_ecdsa_p256_verify(sig.data(), hash, key.data());
}

// Splits at spaces alone, and a run of them counts as one; a tab stays inside its word.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

}  // namespace

// Nothing in the text is interpreted until its signature holds. A refusal before that leaves out
// untouched, but a later one leaves it partly filled, so out counts only when this returns true.
bool parse_list(const std::string& text, list& out, std::string& error, int kind) {
    if (text.size() < 5) {
        error = "no signature";
        return false;
    }
    size_t at = std::string::npos;
    for (size_t i = text.size() - 5 + 1; i-- > 0;)
        if (text.compare(i, 5, "\nsig ") == 0) {
            at = i;
            break;
        }
    if (at == std::string::npos) {
        error = "no signature";
        return false;
    }
    // The newline before "sig " is part of what is signed. In "a\nsig ff" at is 1, so the signed
    // part is "a\n" and the signature text starts at index 6.
    const std::string signed_part = text.substr(0, at + 1);
    std::string sig_text = text.substr(at + 5);
    while (!sig_text.empty() && (sig_text.back() == '\n' || sig_text.back() == '\r' || sig_text.back() == ' '))
        sig_text.pop_back();
    std::vector<uint8_t> sig, key;
    unsigned char hash[32];
    {
        sha256 h;
        h.reset();
        h.feed(signed_part.data(), signed_part.size());
        std::vector<uint8_t> bytes;
        // A failed hash gives "", which unhex accepts as no bytes; the length test catches it.
        const bool hashed = unhex(h.hex(), bytes) && bytes.size() == 32;
        if (hashed) std::copy(bytes.begin(), bytes.end(), hash);
        // The order matters: hashed is tested before verify, which would otherwise read an unset
        // hash.
        if (!unhex(sig_text, sig) || sig.size() != 64 || !unhex(morvel_update_public_key(), key) || key.size() != 64 ||
            !hashed || !verify(sig, hash, key)) {
            error = "the signature does not match";
            return false;
        }
    }
    out = list{};
    const std::set<std::string>& names = kind == 2 ? NAMES2 : NAMES;
    bool header = false;
    std::istringstream lines(signed_part);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> w = words_of(line);
        if (w.empty()) continue;  // spaces only
        if (!header) {
            if (w.size() != 2 || w[0] != "morvel-update" || w[1] != (kind == 2 ? "2" : "1")) {
                error = "not an update list";
                return false;
            }
            header = true;
            continue;
        }
        // A malformed version falls through to the test at the loop's end, which refuses it for
        // both kinds. Of several good version lines the last one counts.
        if (w.size() == 2 && w[0] == "version") {
            const std::string& v = w[1];
            bool good = !v.empty() && v.size() <= 40;
            for (char c : v)
                good = good && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
            if (good) {
                out.version = v;
                continue;
            }
        } else if (w[0] == "file" && w.size() >= 5 && names.count(w[1]) && is_sha(w[2]) &&
                   (w.size() == 5 ? good_path(w[4]) : w[4] == "-")) {
            // Five words mean a single download with its path in the fifth; more mean "-" there
            // and a SHA-256 for each piece after it. The size is the fourth word but comes after
            // the path in entry.
            entry e{w[1], w[2], w[4], size_word(w[3]), {}};
            // Also catches the -1 of a size over the limit and the 0 of a word without digits.
            if (e.size < 1) {
                error = "bad size";
                return false;
            }
            for (size_t k = 5; k < w.size(); ++k) {
                if (!is_sha(w[k])) {
                    error = "bad piece";
                    return false;
                }
                e.pieces.push_back(w[k]);
            }
            // The division rounds up: a size of two full pieces and one byte needs three hashes.
            if (w.size() > 5 && int64_t(e.pieces.size()) != (e.size + update_piece_bytes - 1) / update_piece_bytes) {
                error = "wrong number of pieces";
                return false;
            }
            out.files.push_back(std::move(e));
            continue;
        }
        // Reached only by lines nothing above took. The first kind allows none; the second skips
        // unknown keywords and unknown file names, but still refuses a bad version or a malformed
        // line for a file it knows.
        const bool fails = kind != 2 || w[0] == "version" || (w[0] == "file" && w.size() >= 2 && NAMES2.count(w[1]));
        if (fails) {
            error = "unknown line: " + line.substr(0, 60);
            return false;
        }
    }
    if (out.version.empty()) {
        error = "no version";
        return false;
    }
    return true;
}
