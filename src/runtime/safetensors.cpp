// The safetensors header reader: a strict JSON pull reader (UTF-8 text, escapes decoded) that checks each
// value as it reads it. It builds no tree and reads no value it would not keep: each value must be of the
// kind the format gives its place (an entry's three fields, the texts of "__metadata__"), or the header
// is refused where it begins. So a header costs the memory and time of what it describes and no more.
#include "runtime/safetensors.h"

#include <algorithm>
#include <numeric>

#include "runtime/utf8.h"

namespace {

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

void put_utf8(uint32_t u, std::string& out) {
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

class header_reader {
public:
    header_reader(std::string_view s, uint64_t data_size, vek_st_header& out) : s_(s), data_size_(data_size), out_(out) {}

    bool read() {
        space();
        if (peek() != '{') return refuse("the header is not a JSON object");
        bool metadata_seen = false;
        std::string name;
        const bool read = members(&name, [&] {
            if (name != "__metadata__") return entry(name);
            if (metadata_seen) return refuse("__metadata__ is given twice");
            metadata_seen = true;
            return metadata();
        });
        if (!read) return false;
        space();
        if (at_ != s_.size()) return syntax("text follows the object");
        return named_once() && apart();
    }

    std::string why;

private:
    bool refuse(std::string reason) {
        why = std::move(reason);
        return false;
    }
    bool refuse_tensor(std::string_view name, const std::string& reason) {
        return refuse("tensor " + quote(name) + ": " + reason);
    }
    bool syntax(const char* what) {
        // Bytes that are no UTF-8 are named as such, wherever the reading stops at them.
        if (peek() >= 0x80 && vek_utf8_char(s_.substr(at_)) == 0) what = "it is not UTF-8 text";
        return refuse(std::string("the header does not parse: ") + what + " at byte " + std::to_string(at_));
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

    // The members of the object at the reader: each key goes into *key and `value` reads the value after
    // it (each value is of a kind its reader expects, or the header is refused there).
    template <class F>
    bool members(std::string* key, F&& value) {
        ++at_;
        space();
        if (take('}')) return true;
        for (;;) {
            space();
            if (peek() != '"') return syntax("a key should be here");
            key->clear();
            if (!string(key)) return false;
            space();
            if (!take(':')) return syntax("a colon should be here");
            space();
            if (!value()) return false;
            space();
            if (take('}')) return true;
            if (!take(',')) return syntax("a comma or the end of the object should be here");
        }
    }

    // The items of the array at the reader, each read by `item`.
    template <class F>
    bool items(F&& item) {
        ++at_;
        space();
        if (take(']')) return true;
        for (;;) {
            space();
            if (!item()) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return syntax("a comma or the end of the array should be here");
        }
    }

    // Four hexadecimal digits after "\u".
    bool hex4(uint32_t& u) {
        if (s_.size() - at_ < 4) return syntax("a cut \\u escape");
        u = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return syntax("a \\u escape that is not hexadecimal");
            u = u * 16 + uint32_t(d);
        }
        return true;
    }

    // The string at the reader, its escapes decoded and appended to `out`. Strings are the only place
    // for bytes past ASCII, so the text's UTF-8 is checked here, as it is read.
    bool string(std::string* out) {
        ++at_;
        for (;;) {
            const size_t from = at_;
            for (;;) {
                const int c = peek();
                if (c == '"' || c == '\\' || c < 0x20) break;  // the end of the text (-1) too
                if (c < 0x80) {
                    ++at_;
                    continue;
                }
                const size_t n = vek_utf8_char(s_.substr(at_));
                if (n == 0) return syntax("it is not UTF-8 text");
                at_ += n;
            }
            out->append(s_.substr(from, at_ - from));
            const int c = peek();
            if (c == -1) return syntax("a string is not closed");
            if (c < 0x20) return syntax("a control character inside a string");
            ++at_;
            if (c == '"') return true;
            // The one-letter escapes and what they stand for.
            static constexpr std::string_view letters = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            const int e = peek();
            if (e == -1) return syntax("a string is not closed");
            ++at_;
            if (e != 'u') {
                const size_t k = letters.find(char(e));
                if (k == std::string_view::npos) return syntax("an unknown escape");
                *out += meant[k];
                continue;
            }
            uint32_t u = 0;
            if (!hex4(u)) return false;
            if (u >= 0xDC00 && u <= 0xDFFF) return syntax("a lone low surrogate");
            if (u >= 0xD800 && u <= 0xDBFF) {
                uint32_t lo = 0;
                if (!take('\\') || !take('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                    return syntax("a high surrogate without its low one");
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(u, *out);
        }
    }

    bool digits() {
        const size_t from = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }

    // A count: digits alone, within 64 bits. Any other JSON number is read and refused as `not_count`;
    // another kind of value is refused as `not_count` where it begins.
    bool count(uint64_t& n, const std::string& name, const char* not_count) {
        const int c = peek();
        if (c == -1) return syntax("the text ends where a value should be");
        if (c == '"' || c == '[' || c == '{' || c == 't' || c == 'f' || c == 'n') return refuse_tensor(name, not_count);
        // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
        const bool minus = take('-');
        const size_t int_from = at_;
        if (!digits()) return syntax("an unknown word");
        if (s_[int_from] == '0' && at_ - int_from > 1) return syntax("a number with a leading zero");
        const size_t int_to = at_;
        bool plain = !minus;
        if (take('.')) {
            plain = false;
            if (!digits()) return syntax("a number without digits after its point");
        }
        if (take('e') || take('E')) {
            plain = false;
            if (!take('+')) take('-');
            if (!digits()) return syntax("a number without digits in its exponent");
        }
        if (!plain) return refuse_tensor(name, not_count);
        n = 0;
        for (size_t i = int_from; i < int_to; ++i) {
            const uint64_t d = uint64_t(s_[i] - '0');
            if (n > (UINT64_MAX - d) / 10) return refuse_tensor(name, not_count);  // a number, but past any count
            n = n * 10 + d;
        }
        return true;
    }

    // One tensor's entry: the three fields the format defines, each once and of its kind, read as they
    // come (a shape of more than vek_st_max_rank dimensions or a third offset refused at once); the entry
    // is then checked whole.
    bool entry(const std::string& name) {
        if (peek() != '{') return refuse_tensor(name, "its entry is not an object");
        std::string field, dtype;
        bool has_dtype = false, has_shape = false, has_offsets = false;
        uint64_t dims[vek_st_max_rank], offsets[2];
        size_t rank = 0, n_offsets = 0;
        // An array of counts into `into`: at most `most` of them, one more refused as `too_many`.
        const auto counts = [&](bool& seen, uint64_t* into, size_t& n, size_t most, const std::string& missing,
                                const std::string& too_many, const char* not_count) {
            if (seen) return refuse_tensor(name, "its entry gives " + quote(field) + " twice");
            seen = true;
            if (peek() != '[') return refuse_tensor(name, missing);
            return items([&] { return n == most ? refuse_tensor(name, too_many) : count(into[n++], name, not_count); });
        };
        const bool read = members(&field, [&] {
            if (field == "dtype") {
                if (has_dtype) return refuse_tensor(name, "its entry gives \"dtype\" twice");
                has_dtype = true;
                return peek() == '"' ? string(&dtype) : refuse_tensor(name, "no dtype");
            }
            if (field == "shape")
                return counts(has_shape, dims, rank, vek_st_max_rank, "no shape",
                              "more than " + std::to_string(vek_st_max_rank) + " dimensions", "a dimension is not a count");
            if (field == "data_offsets")
                return counts(has_offsets, offsets, n_offsets, 2, "no data_offsets", "no data_offsets",
                              "data_offsets are not counts");
            // A field the format does not define: what it means no reader knows, and a reader that passed
            // it over would have to read its value, however large, for nothing.
            return refuse_tensor(name, "its entry has a field " + quote(field) + " the format does not define");
        });
        if (!read) return false;

        if (!has_dtype) return refuse_tensor(name, "no dtype");
        if (!has_shape) return refuse_tensor(name, "no shape");
        if (n_offsets != 2) return refuse_tensor(name, "no data_offsets");
        const uint64_t bits = vek_st_dtype_bits(dtype);
        if (bits == 0) return refuse_tensor(name, "unknown dtype " + quote(dtype));
        vek_st_entry e;
        // Every dimension counts towards the extent, those after a zero as much as those before it.
        uint64_t extent = 1;
        bool empty = false;
        for (size_t i = 0; i < rank; ++i) {
            if (dims[i] > vek_st_max_dim) return refuse_tensor(name, "its dimension " + std::to_string(dims[i]) + " is too large");
            const uint64_t k = std::max<uint64_t>(dims[i], 1);
            if (extent > vek_st_max_extent / k) return refuse_tensor(name, "its shape is too large");
            extent *= k;
            empty = empty || dims[i] == 0;
            e.shape.push_back(dims[i]);
        }
        e.begin = offsets[0];
        e.end = offsets[1];
        if (e.begin > e.end)
            return refuse_tensor(name, "its data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                                           "] end before they begin");
        if (e.end > data_size_)
            return refuse_tensor(name, "its bytes run to byte " + std::to_string(e.end) + " of the data, which holds " +
                                           std::to_string(data_size_) + ": the file is cut short");
        const uint64_t values = empty ? 0 : extent;
        if (values * bits % 8 != 0)  // within 2^46: no overflow
            return refuse_tensor(name, "its " + std::to_string(values) + " values of " + std::to_string(bits) +
                                           " bits are not a whole number of bytes");
        if (values * bits / 8 != e.end - e.begin) return refuse_tensor(name, "its byte range does not hold its shape");
        e.name = name;
        e.dtype = std::move(dtype);
        out_.entries.push_back(std::move(e));
        return true;
    }

    // "__metadata__": texts by text, each key once.
    bool metadata() {
        if (peek() != '{') return refuse("__metadata__ is not an object");
        vek_st_metadata& m = out_.metadata;
        std::string key;
        const bool read = members(&key, [&] {
            if (peek() != '"') return refuse("__metadata__ " + quote(key) + " is not a text");
            m.text += key;
            m.ends.push_back(m.text.size());
            if (!string(&m.text)) return false;
            m.ends.push_back(m.text.size());
            return true;
        });
        if (!read) return false;
        // Sorted by key, a key given twice sits beside its twin.
        std::vector<size_t> order(m.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.key(a) < m.key(b); });
        for (size_t i = 1; i < order.size(); ++i)
            if (m.key(order[i]) == m.key(order[i - 1])) return refuse("__metadata__ gives " + quote(m.key(order[i])) + " twice");
        return true;
    }

    // Each tensor is named once: a second entry of a name would leave which tensor is meant to chance.
    bool named_once() {
        std::vector<const vek_st_entry*> by_name;
        by_name.reserve(out_.entries.size());
        for (const vek_st_entry& e : out_.entries) by_name.push_back(&e);
        std::sort(by_name.begin(), by_name.end(), [](const vek_st_entry* a, const vek_st_entry* b) { return a->name < b->name; });
        for (size_t i = 1; i < by_name.size(); ++i)
            if (by_name[i]->name == by_name[i - 1]->name) return refuse_tensor(by_name[i]->name, "it is listed twice");
        return true;
    }

    // Every tensor has bytes of its own (an empty tensor has none to share).
    bool apart() {
        std::vector<const vek_st_entry*> by_start;
        for (const vek_st_entry& e : out_.entries)
            if (e.end > e.begin) by_start.push_back(&e);
        std::sort(by_start.begin(), by_start.end(), [](const vek_st_entry* a, const vek_st_entry* b) {
            return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
        });
        for (size_t i = 1; i < by_start.size(); ++i)
            if (by_start[i]->begin < by_start[i - 1]->end)
                return refuse("tensors " + quote(by_start[i - 1]->name) + " and " + quote(by_start[i]->name) +
                              " share bytes of the data");
        return true;
    }

    std::string_view s_;
    size_t at_ = 0;
    uint64_t data_size_;
    vek_st_header& out_;
};

}  // namespace

std::string_view vek_st_metadata::key(size_t i) const {
    const uint64_t from = i ? ends[2 * i - 1] : 0;
    return std::string_view(text).substr(from, ends[2 * i] - from);
}

std::string_view vek_st_metadata::value(size_t i) const {
    return std::string_view(text).substr(ends[2 * i], ends[2 * i + 1] - ends[2 * i]);
}

std::optional<std::string_view> vek_st_metadata::find(std::string_view k) const {
    for (size_t i = 0; i < size(); ++i)
        if (key(i) == k) return value(i);
    return std::nullopt;
}

uint64_t vek_st_dtype_bits(std::string_view dtype) {
    static const std::pair<std::string_view, uint64_t> sizes[] = {
        {"BOOL", 8},  {"U8", 8},   {"I8", 8},   {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"F8_E8M0", 8}, {"I16", 16},
        {"U16", 16},  {"F16", 16}, {"BF16", 16}, {"I32", 32},    {"U32", 32},    {"F32", 32},    {"F64", 64},
        {"I64", 64},  {"U64", 64}, {"C64", 64},  {"F6_E2M3", 6}, {"F6_E3M2", 6}, {"F4", 4},
    };
    for (const auto& [name, bits] : sizes)
        if (name == dtype) return bits;
    return 0;
}

bool vek_st_read_header(std::string_view header, uint64_t data_size, vek_st_header& out, std::string& why) {
    out = {};
    header_reader reader(header, data_size, out);
    if (reader.read()) return true;
    why = std::move(reader.why);
    out = {};
    return false;
}
