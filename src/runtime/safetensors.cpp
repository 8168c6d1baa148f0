// The safetensors header reader: a strict JSON reader into a small value tree (UTF-8 text, escapes
// decoded, nesting bounded), then the format's checks on the tree.
#include "runtime/safetensors.h"

#include <algorithm>
#include <set>

#include "runtime/utf8.h"

namespace {

struct jmember;

// One JSON value. A number keeps only whether it is a count (digits alone, within 64 bits) and its value.
struct jvalue {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
    bool is_count = false;
    uint64_t count = 0;
    std::string text;
    std::vector<jvalue> items;
    std::vector<jmember> members;  // in file order, repeats included
};

struct jmember {
    std::string key;
    jvalue value;
};

class jreader {
public:
    explicit jreader(std::string_view s) : s_(s) {}

    // The whole text as one value followed by white space only; false with the fault in `why`.
    bool document(jvalue& out, std::string& why) {
        if (!vek_utf8_valid(s_)) return (why = "it is not UTF-8 text", false);
        space();
        if (!value(out, 0)) return (why = fault_ + " at byte " + std::to_string(at_), false);
        space();
        if (at_ != s_.size()) return (why = "text follows the object at byte " + std::to_string(at_), false);
        return true;
    }

private:
    static constexpr int deepest = 128;

    bool fail(const char* what) {
        fault_ = what;
        return false;
    }
    int peek() const { return at_ < s_.size() ? static_cast<unsigned char>(s_[at_]) : -1; }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return fail("an unknown word");
        at_ += w.size();
        return true;
    }

    bool value(jvalue& v, int depth) {
        if (depth > deepest) return fail("values nested too deeply");
        switch (peek()) {
        case '{': return object(v, depth);
        case '[': return array(v, depth);
        case '"': v.kind = jvalue::string_v; return string(v.text);
        case 't': v.kind = jvalue::bool_v; return word("true");
        case 'f': v.kind = jvalue::bool_v; return word("false");
        case 'n': v.kind = jvalue::null_v; return word("null");
        case -1: return fail("the text ends where a value should be");
        default: v.kind = jvalue::number_v; return number(v);
        }
    }

    bool object(jvalue& v, int depth) {
        v.kind = jvalue::object_v;
        ++at_;
        space();
        if (take('}')) return true;
        for (;;) {
            jmember m;
            space();
            if (peek() != '"') return fail("a key should be here");
            if (!string(m.key)) return false;
            space();
            if (!take(':')) return fail("a colon should be here");
            space();
            if (!value(m.value, depth + 1)) return false;
            v.members.push_back(std::move(m));
            space();
            if (take('}')) return true;
            if (!take(',')) return fail("a comma or the end of the object should be here");
        }
    }

    bool array(jvalue& v, int depth) {
        v.kind = jvalue::array_v;
        ++at_;
        space();
        if (take(']')) return true;
        for (;;) {
            space();
            v.items.emplace_back();
            if (!value(v.items.back(), depth + 1)) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return fail("a comma or the end of the array should be here");
        }
    }

    // Four hexadecimal digits after "\u".
    bool hex4(uint32_t& u) {
        if (s_.size() - at_ < 4) return fail("a cut \\u escape");
        u = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return fail("a \\u escape that is not hexadecimal");
            u = u * 16 + uint32_t(d);
        }
        return true;
    }

    static void put_utf8(uint32_t u, std::string& out) {
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xC0 | (u >> 6));
            out += char(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += char(0xE0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
        } else {
            out += char(0xF0 | (u >> 18));
            out += char(0x80 | ((u >> 12) & 0x3F));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
        }
    }

    // A string, its escapes decoded (the text is already known to be UTF-8).
    bool string(std::string& out) {
        ++at_;
        for (;;) {
            const int c = peek();
            if (c == -1) return fail("a string is not closed");
            ++at_;
            if (c == '"') return true;
            if (c < 0x20) return fail("a control character inside a string");
            if (c != '\\') {
                out += char(c);
                continue;
            }
            // The one-letter escapes and what they stand for.
            static constexpr std::string_view letters = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            const int e = peek();
            if (e == -1) return fail("a string is not closed");
            ++at_;
            if (e != 'u') {
                const size_t k = letters.find(char(e));
                if (k == std::string_view::npos) return fail("an unknown escape");
                out += meant[k];
                continue;
            }
            uint32_t u = 0;
            if (!hex4(u)) return false;
            if (u >= 0xDC00 && u <= 0xDFFF) return fail("a lone low surrogate");
            if (u >= 0xD800 && u <= 0xDBFF) {
                uint32_t lo = 0;
                if (!take('\\') || !take('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                    return fail("a high surrogate without its low one");
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(u, out);
        }
    }

    bool digits() {
        const size_t from = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; a count when only the integer digits are
    // there, without a sign, and the value fits in 64 bits.
    bool number(jvalue& v) {
        const bool minus = take('-');
        const size_t int_from = at_;
        if (!digits()) return fail("an unknown word");
        if (s_[int_from] == '0' && at_ - int_from > 1) return fail("a number with a leading zero");
        const size_t int_to = at_;
        bool plain = !minus;
        if (take('.')) {
            plain = false;
            if (!digits()) return fail("a number without digits after its point");
        }
        if (take('e') || take('E')) {
            plain = false;
            if (!take('+')) take('-');
            if (!digits()) return fail("a number without digits in its exponent");
        }
        if (!plain) return true;
        uint64_t n = 0;
        for (size_t i = int_from; i < int_to; ++i) {
            const uint64_t d = uint64_t(s_[i] - '0');
            if (n > (UINT64_MAX - d) / 10) return true;  // a number, but past any count
            n = n * 10 + d;
        }
        v.is_count = true;
        v.count = n;
        return true;
    }

    std::string_view s_;
    size_t at_ = 0;
    std::string fault_;
};

// A name as the messages show it: in double quotes, quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (static_cast<unsigned char>(c) >= 16) out += hex[static_cast<unsigned char>(c) >> 4];
            out += hex[static_cast<unsigned char>(c) & 15];
            out += '}';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const jvalue* field(const jvalue& entry, std::string_view key) {
    for (const jmember& m : entry.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// One tensor's entry; false with the reason (without the tensor's name) in `why`.
bool read_entry(const jvalue& t, uint64_t data_size, vek_st_entry& e, std::string& why) {
    if (t.kind != jvalue::object_v) return (why = "its entry is not an object", false);
    std::set<std::string_view> fields;
    for (const jmember& f : t.members)
        if (!fields.insert(f.key).second) return (why = "its entry gives " + quote(f.key) + " twice", false);
    const jvalue* dtype = field(t, "dtype");
    const jvalue* shape = field(t, "shape");
    const jvalue* offsets = field(t, "data_offsets");
    if (!dtype || dtype->kind != jvalue::string_v) return (why = "no dtype", false);
    if (!shape || shape->kind != jvalue::array_v) return (why = "no shape", false);
    if (!offsets || offsets->kind != jvalue::array_v || offsets->items.size() != 2) return (why = "no data_offsets", false);
    e.dtype = dtype->text;
    const uint64_t size = vek_st_dtype_bytes(e.dtype);
    if (size == 0) return (why = "unknown dtype " + quote(e.dtype), false);
    if (shape->items.size() > vek_st_max_rank)
        return (why = "more than " + std::to_string(vek_st_max_rank) + " dimensions", false);
    // Every dimension counts towards the extent, those after a zero as much as those before it.
    uint64_t extent = 1;
    bool empty = false;
    for (const jvalue& d : shape->items) {
        if (d.kind != jvalue::number_v || !d.is_count) return (why = "a dimension is not a count", false);
        if (d.count > vek_st_max_dim) return (why = "its dimension " + std::to_string(d.count) + " is too large", false);
        const uint64_t k = std::max<uint64_t>(d.count, 1);
        if (extent > vek_st_max_extent / k) return (why = "its shape is too large", false);
        extent *= k;
        empty = empty || d.count == 0;
        e.shape.push_back(d.count);
    }
    for (const jvalue& o : offsets->items)
        if (o.kind != jvalue::number_v || !o.is_count) return (why = "data_offsets are not counts", false);
    e.begin = offsets->items[0].count;
    e.end = offsets->items[1].count;
    if (e.begin > e.end)
        return (why = "its data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                      "] end before they begin",
                false);
    if (e.end > data_size)
        return (why = "its bytes run to byte " + std::to_string(e.end) + " of the data, which holds " +
                      std::to_string(data_size) + ": the file is cut short",
                false);
    const uint64_t bytes = empty ? 0 : extent * size;  // within 2^43: no overflow
    if (bytes != e.end - e.begin) return (why = "its byte range does not hold its shape", false);
    return true;
}

}  // namespace

uint64_t vek_st_dtype_bytes(std::string_view dtype) {
    static const std::pair<std::string_view, uint64_t> sizes[] = {
        {"BOOL", 1}, {"U8", 1},   {"I8", 1},   {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"F8_E8M0", 1}, {"I16", 2},
        {"U16", 2},  {"F16", 2},  {"BF16", 2}, {"I32", 4},     {"U32", 4},     {"F32", 4},     {"F64", 8},
        {"I64", 8},  {"U64", 8},  {"C64", 8},  {"F6_E2M3", 1}, {"F6_E3M2", 1}, {"F4", 1},
    };
    for (const auto& [name, size] : sizes)
        if (name == dtype) return size;
    return 0;
}

bool vek_st_read_header(std::string_view header, uint64_t data_size, vek_st_header& out, std::string& why) {
    out = {};
    jvalue root;
    if (!jreader(header).document(root, why)) return (why = "the header does not parse: " + why, false);
    if (root.kind != jvalue::object_v) return (why = "the header is not a JSON object", false);
    // Each tensor is named once and each field of an entry given once, and every tensor has bytes of its
    // own: a second name or a shared byte would leave which tensor is meant to chance.
    std::set<std::string_view> names;
    for (const jmember& m : root.members) {
        if (!names.insert(m.key).second) {
            if (m.key == "__metadata__") return (why = "__metadata__ is given twice", false);
            return (why = "tensor " + quote(m.key) + ": it is listed twice", false);
        }
        if (m.key == "__metadata__") {
            if (m.value.kind != jvalue::object_v) return (why = "__metadata__ is not an object", false);
            std::set<std::string_view> keys;
            for (const jmember& md : m.value.members) {
                if (!keys.insert(md.key).second) return (why = "__metadata__ gives " + quote(md.key) + " twice", false);
                if (md.value.kind == jvalue::string_v) out.metadata.emplace_back(md.key, md.value.text);
            }
            continue;
        }
        vek_st_entry e;
        e.name = m.key;
        if (!read_entry(m.value, data_size, e, why)) return (why = "tensor " + quote(m.key) + ": " + why, false);
        out.entries.push_back(std::move(e));
    }
    std::vector<const vek_st_entry*> by_start;
    for (const vek_st_entry& e : out.entries)
        if (e.end > e.begin) by_start.push_back(&e);  // an empty tensor has no bytes to share
    std::sort(by_start.begin(), by_start.end(), [](const vek_st_entry* a, const vek_st_entry* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    for (size_t i = 1; i < by_start.size(); ++i)
        if (by_start[i]->begin < by_start[i - 1]->end)
            return (why = "tensors " + quote(by_start[i - 1]->name) + " and " + quote(by_start[i]->name) +
                          " share bytes of the data",
                    false);
    return true;
}
