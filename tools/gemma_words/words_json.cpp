/*
 * Turns the text of a tokenizer JSON file into word, kind and merge lists indexed by token id,
 * then writes those lists as GGUF metadata. A pull reader walks the text once with a single
 * cursor, and its callers ask for each value in the order it stands and skip what they don't need.
 * Vocabulary and added words are gathered first and placed by id after the parse, because the
 * fields may come in any order. Reader errors travel as an exception that is caught at the parse
 * entry point and handed back as a reason text. The lists are meant for writing after the parse
 * has returned true, as a failed one may leave them partly filled.
 */
#include "gemma_words/words_json.h"

#include <algorithm>
#include <cstring>

#include "runtime/gguf.h"

namespace {

// A small pull reader of JSON text: enough for a tokenizer file, whose words may hold any character
// (the replacement character included) written as UTF-8 or as escapes.
class json_in {
public:
    // The reader keeps a view and not a copy, so the text must outlive it.
    explicit json_in(std::string_view text) : s_(text) {}

    struct fault {
        std::string what;
    };

    // Skips white space and shows the next character without taking it. Running out of text
    // throws, so callers may use the result without a bounds check.
    char peek() {
        space();
        if (at_ >= s_.size()) fail("the text ends too early");
        return s_[at_];
    }
    bool eat(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void expect(char c) {
        if (!eat(c)) fail(std::string("'") + c + "' expected");
    }
    // Object members: call after '{'; false at the closing brace.
    bool next_key(bool& first, std::string& key) {
        // The closing brace is tried before the comma, so an empty object ends at once. After a
        // comma str() demands a quote, so {"a":1,} is refused at the brace.
        if (eat('}')) return false;
        if (!first) expect(',');
        first = false;
        key = str();
        expect(':');
        return true;
    }
    // Array elements: call after '['; false at the closing bracket.
    bool next_item(bool& first) {
        if (eat(']')) return false;
        if (!first) expect(',');
        first = false;
        return true;
    }
    // White space is skipped before the opening quote only; from there the bytes are read straight
    // from the view, so blanks inside a word survive.
    std::string str() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= s_.size()) fail("a text is not closed");
            // The cast to unsigned matters where char is signed: UTF-8 bytes from 0x80 up would be
            // negative and fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("a control character in a text");
            if (c != '\\') {
                out.push_back(char(c));
                continue;
            }
            if (at_ >= s_.size()) fail("a text is not closed");
            const char e = s_[at_++];
            switch (e) {
            case '"': case '\\': case '/': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.substr(at_, 2) != "\\u") fail("a lone surrogate");
                    at_ += 2;
                    const uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("a lone surrogate");
                }
                put_utf8(out, cp);
                break;
            }
            default: fail("an unknown escape");
            }
        }
    }
    // A number; its value when it is a whole number from 0 to 2^31 - 1, else -1.
    int64_t number() {
        space();
        const size_t from = at_;
        while (at_ < s_.size() && std::strchr("+-0123456789.eE", s_[at_])) ++at_;
        if (at_ == from) fail("a value expected");
        int64_t v = 0;
        for (size_t i = from; i < at_; ++i) {
            // The size test runs before each multiplication, so v stays far inside 64 bits however
            // many digits follow. A sign, point or exponent also ends here: "-1" and "1.0" both
            // give -1, with the cursor already past the number.
            if (s_[i] < '0' || s_[i] > '9' || v > INT32_MAX) return -1;
            v = v * 10 + (s_[i] - '0');
        }
        return v > INT32_MAX ? -1 : v;
    }
    bool boolean() {
        if (word("true")) return true;
        if (word("false")) return false;
        fail("true or false expected");
    }
    // Passes over one value of any kind, calling itself for nested ones. Strings go through str(),
    // so a bracket or quote inside a text can't be taken for structure.
    void skip() {
        const char c = peek();
        bool first = true;
        std::string key;
        if (c == '{') {
            ++at_;
            while (next_key(first, key)) skip();
        } else if (c == '[') {
            ++at_;
            while (next_item(first)) skip();
        } else if (c == '"') {
            str();
        } else if (!word("true") && !word("false") && !word("null")) {
            number();
        }
    }
    void finish() {
        space();
        if (at_ != s_.size()) fail("more after the end");
    }
    // The position is the cursor's at the time of the throw, often just past the offending
    // character. Being noreturn, it lets functions such as boolean() end on it without a return
    // value.
    [[noreturn]] void fail(const std::string& what) const {
        throw fault{what + " at byte " + std::to_string(at_)};
    }

private:
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    // Moves the cursor only on a match, so a caller can try one literal after another.
    bool word(std::string_view w) {
        space();
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    uint32_t hex4() {
        // Checking all four digits up front lets the loop index the view without a test of its
        // own.
        if (at_ + 4 > s_.size()) fail("a short escape");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[at_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f') v |= uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= uint32_t(h - 'A' + 10);
            else fail("a bad escape");
        }
        return v;
    }
    // Picks the shortest UTF-8 form for the code point: 0xAC00 is below 0x10000 and becomes EA B0
    // 80. Surrogates must be joined or refused beforehand, as str() does.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view s_;
    size_t at_ = 0;
};

// Matches exactly six characters with upper-case digits: "<0x0A>" passes, "<0x0a>" doesn't.
bool is_byte_word(const std::string& t) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return t.size() == 6 && t.compare(0, 3, "<0x") == 0 && hex(t[3]) && hex(t[4]) && t[5] == '>';
}

struct added {
    std::string text;
    // -1 means no usable id was read; read_added() refuses an entry left that way.
    int64_t id = -1;
    bool special = false;
};

// One entry of "added_tokens": its text, id and whether it is special; other fields are passed over.
added read_added(json_in& r) {
    added a;
    bool first = true, has_text = false;
    std::string key;
    r.expect('{');
    while (r.next_key(first, key)) {
        if (key == "content" && r.peek() == '"') {
            a.text = r.str();
            // A separate flag, because an empty text is accepted as long as it was given.
            has_text = true;
        } else if (key == "id" && r.peek() != '"') {
            a.id = r.number();
        } else if (key == "special" && (r.peek() == 't' || r.peek() == 'f')) {
            a.special = r.boolean();
        } else {
            r.skip();
        }
    }
    if (!has_text || a.id < 0) r.fail("an added word without its text or id");
    return a;
}

}  // namespace

bool gemma_words_from_json(std::string_view json, gemma_json_words& out, std::string& why) {
    // Clears what an earlier call left, since merges are appended during the parse.
    out = {};
    std::vector<std::pair<std::string, int64_t>> vocab;
    std::vector<added> extra;
    std::string type;
    bool byte_fallback = false;
    try {
        json_in r(json);
        bool first = true;
        std::string key;
        r.expect('{');
        while (r.next_key(first, key)) {
            if (key == "added_tokens") {
                r.expect('[');
                bool first_item = true;
                while (r.next_item(first_item)) extra.push_back(read_added(r));
            } else if (key == "model") {
                r.expect('{');
                bool first_field = true;
                std::string field;
                while (r.next_key(first_field, field)) {
                    if (field == "type" && r.peek() == '"') {
                        type = r.str();
                    } else if (field == "byte_fallback" && (r.peek() == 't' || r.peek() == 'f')) {
                        byte_fallback = r.boolean();
                    } else if (field == "vocab") {
                        r.expect('{');
                        bool first_word = true;
                        std::string text;
                        while (r.next_key(first_word, text)) {
                            // An id written as a text is turned into -1 without being read, so it
                            // gets the same message, naming the word, as a negative or fractional
                            // one.
                            const int64_t id = r.peek() == '"' ? -1 : r.number();
                            if (id < 0) r.fail("the word \"" + text + "\" has no id");
                            vocab.emplace_back(text, id);
                        }
                    } else if (field == "merges") {
                        // Either "left right" texts or [left, right] pairs.
                        r.expect('[');
                        bool first_merge = true;
                        while (r.next_item(first_merge)) {
                            if (r.peek() == '"') {
                                out.merges.push_back(r.str());
                                continue;
                            }
                            r.expect('[');
                            std::string left = r.str();
                            r.expect(',');
                            // Both spellings end up alike: ["a", "b"] is stored as "a b". The list
                            // keeps the file's order.
                            left += " " + r.str();
                            r.expect(']');
                            out.merges.push_back(std::move(left));
                        }
                    } else {
                        r.skip();
                    }
                }
            } else {
                r.skip();
            }
        }
        r.finish();
    } catch (const json_in::fault& f) {
        why = f.what;
        return false;
    }
    // Tested after the whole parse, since "type" may follow the vocabulary. A type that isn't a
    // text was skipped and counts as absent.
    if (type != "BPE") {
        why = type.empty() ? "no word model" : "the word model is " + type + ", not BPE";
        return false;
    }
    // One more than the highest id, in 64 bits because an id may be INT32_MAX. Ids 0, 1 and 5 give
    // n = 6, and the gap at 2 is reported further down.
    int64_t n = 0;
    for (const auto& [t, id] : vocab) n = std::max(n, id + 1);
    for (const added& a : extra) n = std::max(n, a.id + 1);
    out.tokens.assign(size_t(n), std::string());
    out.kinds.assign(size_t(n), 0);
    // Kept apart from the tokens because an empty string may itself be a word and can't mark a
    // free slot.
    std::vector<bool> given(size_t(n), false);
    auto give = [&](const std::string& t, int64_t id, int32_t kind) {
        // The same text under the same id may come twice, as when an added word is also in the
        // vocabulary; the later call then sets the kind. A different text is a conflict.
        if (given[size_t(id)] && out.tokens[size_t(id)] != t) {
            why = "id " + std::to_string(id) + " is given to \"" + out.tokens[size_t(id)] + "\" and to \"" + t + "\"";
            return false;
        }
        given[size_t(id)] = true;
        out.tokens[size_t(id)] = t;
        out.kinds[size_t(id)] = kind;
        return true;
    };
    // The vocabulary goes in before the added words, so that a word in both ends with its added
    // kind, 3 or 4, instead of 1 or 6. Kind 6 needs both the byte form and byte_fallback, which is
    // known only once the parse is over.
    for (const auto& [t, id] : vocab)
        if (!give(t, id, byte_fallback && is_byte_word(t) ? 6 : 1)) return false;
    // Added words are found in the text whole: the special ones are control words, the others (line
    // breaks, tab and space-mark runs, markup) user-defined ones.
    for (const added& a : extra)
        if (!give(a.text, a.id, a.special ? 3 : 4)) return false;
    // Ids must run from 0 without holes, because the written lists carry no ids: a word's position
    // is its id.
    for (int64_t i = 0; i < n; ++i)
        if (!given[size_t(i)]) {
            why = "id " + std::to_string(i) + " has no word";
            return false;
        }
    for (int64_t i = 0; i < n; ++i) {
        // The scan goes by id, so the lowest one wins if the text stands under several.
        if (out.tokens[size_t(i)] == "<bos>" && out.bos < 0) out.bos = int32_t(i);
        if (out.tokens[size_t(i)] == "<eos>" && out.eos < 0) out.eos = int32_t(i);
    }
    return true;
}

// Expects lists from a successful parse, where tokens and kinds have equal length and share their
// index.
void gemma_words_put(const gemma_json_words& words, gguf_writer& w) {
    w.set_arr_str("tokenizer.ggml.tokens", words.tokens);
    w.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, words.kinds.data(), words.kinds.size());
    w.set_arr_str("tokenizer.ggml.merges", words.merges);
    // A negative id means the word wasn't found. The key is then left out, as the cast would turn
    // -1 into 4294967295.
    if (words.bos >= 0) w.set_u32("tokenizer.ggml.bos_token_id", uint32_t(words.bos));
    if (words.eos >= 0) w.set_u32("tokenizer.ggml.eos_token_id", uint32_t(words.eos));
}
