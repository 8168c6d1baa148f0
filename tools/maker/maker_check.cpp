// Whether a made file (or folder) is whole: every table of a GGUF, Whisper or safetensors file lies inside
// the file, and a JSON text closes every bracket it opens. A file cut short fails, so a caller (the demo)
// writes it again instead of keeping it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "maker/maker.h"
#include "os/files.h"

namespace {

// The parser works out the table list from the path, while `size` is the byte count `check_file`
// already read. A parse failure hands its own text back through `why`.
bool check_gguf(const std::string& path, uint64_t size, std::string& why) {
    std::string err;
    const auto g = gguf_init_from_file(path, err);
    if (!g) {
        why = err;
        return false;
    }
    // Table offsets count from `data_offset`, and a table may end exactly at `size`: with data at
    // 1024, offset 64 and 100 bytes, the end is 1188, so a file of 1187 bytes fails.
    for (const vek_tensor& t : g->tensors)
        if (g->data_offset + t.offset + t.nbytes() > size) {
            why = "table " + t.name + " ends past the end of the file";
            return false;
        }
    return true;
}

// The legacy Whisper layout as the maker writes it: header, mel filters, words, then the tables.
bool check_whisper(const std::string& bytes, std::string& why) {
    // Both helpers test before they move, so `at` never passes the end and the subtraction in
    // `skip` cannot wrap.
    size_t at = 0;
    auto i32 = [&](int32_t& v) {
        if (at + 4 > bytes.size()) return false;
        std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return true;
    };
    auto skip = [&](uint64_t n) {
        if (n > bytes.size() - at) return false;
        at += n;
        return true;
    };
    int32_t v = 0, mels = 0, bins = 0, words = 0;
    // The first of these reads is the tag `check_file` has matched; the others are stepped over
    // unjudged.
    for (int i = 0; i < 12; ++i)
        if (!i32(v)) return (why = "the header is cut short", false);
    // Signs are tested before the casts, since a negative count would turn into a huge unsigned
    // one. 80 mels by 201 bins skip 64320 bytes.
    if (!i32(mels) || !i32(bins) || mels < 0 || bins < 0 || !skip(uint64_t(mels) * uint64_t(bins) * 4) || !i32(words) ||
        words < 0)
        return (why = "the mel filters are cut short", false);
    for (int32_t w = 0; w < words; ++w)
        if (!i32(v) || v < 0 || !skip(uint64_t(v))) return (why = "the word list is cut short", false);
    // No table count is read: tables follow until the bytes run out, and 1 to 11 leftover bytes
    // fail as a cut head.
    while (at < bytes.size()) {
        int32_t dims = 0, name = 0, type = 0;
        if (!i32(dims) || !i32(name) || !i32(type) || dims < 1 || dims > 4 || name < 0)
            return (why = "a table's head is cut short", false);
        uint64_t count = 1;
        for (int32_t d = 0; d < dims; ++d) {
            if (!i32(v) || v < 0) return (why = "a table's shape is cut short", false);
            count *= uint64_t(v);
        }
        // Types other than 0 and 1 are sized as 34-byte blocks of 32 values, so 128 values take
        // 512, 256 or 136 bytes.
        const uint64_t data = type == 0 ? count * 4 : type == 1 ? count * 2 : count / 32 * 34;
        if (!skip(uint64_t(name)) || !skip(data)) return (why = "a table is cut short", false);
    }
    return true;
}

// Needs at least 9 bytes, which `check_file` ensures before calling; the length loop and the `- 8`
// rely on it.
bool check_safetensors(const std::string& bytes, std::string& why) {
    uint64_t n = 0;
    // The length is little-endian, so the top byte goes in first: bytes 10 01 then zeros (hex)
    // give 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | uint8_t(bytes[size_t(i)]);
    if (n > bytes.size() - 8) return (why = "the header is cut short", false);
    const std::string header = bytes.substr(8, size_t(n));
    uint64_t end = 0;
    for (size_t p = header.find("\"data_offsets\""); p != std::string::npos;
         p = header.find("\"data_offsets\"", p + 1)) {
        unsigned long long a = 0, b = 0;
        const size_t open = header.find('[', p);
        if (open == std::string::npos || std::sscanf(header.c_str() + open, "[%llu,%llu]", &a, &b) != 2)
            return (why = "a table's offsets cannot be read", false);
        // Offsets count from the end of the header, so only the furthest end matters, in whatever
        // order the tables are listed.
        end = std::max<uint64_t>(end, b);
    }
    if (end > bytes.size() - 8 - n) return (why = "a table ends past the end of the file", false);
    return true;
}

// Brackets closed in order, strings ended: a cut JSON text fails.
bool check_json(const std::string& bytes, std::string& why) {
    // Used as a stack: a closer must match the last opener, so `{[}` fails at the brace. Brackets
    // inside strings are not counted.
    std::string open;
    bool in_string = false, escaped = false;
    for (char c : bytes) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            open += c;
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back() != (c == '}' ? '{' : '['))
                return (why = "its brackets do not match", false);
            open.pop_back();
        }
    }
    if (in_string || !open.empty()) return (why = "it is cut short", false);
    return true;
}

// The kind is told from the content, not the file name. Non-empty content that matches no known
// form passes.
bool check_file(const std::string& path, std::string& why) {
    std::string b;
    if (!os_read_whole(path, UINT64_MAX, b, why)) return false;
    if (b.empty()) return (why = "it is empty", false);
    if (b.compare(0, 4, "GGUF") == 0) return check_gguf(path, b.size(), why);
    if (b.size() >= 4 && b.compare(0, 4, "lmgg") == 0) return check_whisper(b, why);
    if (b.size() >= 9 && b[0] != '{' && b[8] == '{') return check_safetensors(b, why);
    const size_t first = b.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (b[first] == '{' || b[first] == '[')) return check_json(b, why);
    return true;
}

}  // namespace

bool maker_check(const std::string& path, std::string& why) {
    const os_entry e = os_entry_of(path, true);
    if (e.kind == os_entry::file) {
        if (check_file(path, why)) return true;
        // The path is added here only, so a failure deep in a folder names its file once.
        why = path + ": " + why;
        return false;
    }
    if (e.kind != os_entry::folder) {
        why = path + ": not there";
        return false;
    }
    bool any = false;
    for (const std::string& name : os_folder_names(path)) {
        const std::string p = path + "/" + name;
        const os_entry::kind_t k = os_entry_of(p, true).kind;
        // Other kinds of entry are passed over and do not set `any`, so a folder holding nothing
        // else counts as empty.
        if (k != os_entry::file && k != os_entry::folder) continue;
        if (!maker_check(p, why)) return false;
        any = true;
    }
    if (!any) why = path + ": an empty folder";
    return any;
}
