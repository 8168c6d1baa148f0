/*
 * Reads JSON either straight from text (Reader) or from a tree already in memory (ValueCursor),
 * with the typed reads and record helpers written once against Cursor. A caller peeks at the next
 * kind, then makes the matching raw read; containers are opened, stepped with next_element or
 * next_key, and closed when those report the end or by an explicit end call. Both cursors keep a
 * stack of frames for the open containers, and each returned element or key must be followed by
 * reading or skipping one value. Errors are thrown with a position, so a failed read leaves the
 * cursor wherever it stopped.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "error.h"
#include "utils.h"

namespace stts::json {

Error::Error(std::string message, Pos pos)
    : message_(std::move(message)),
      pos_(pos),
      text_(message_ + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column)) {}

// The walk does not stop at a match, so the last of several equal keys wins. The pointer refers
// into members and is null when the key is absent.
const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : members)
        if (k == key) found = &v;
    return found;
}

std::string describe(const Number& n) {
    switch (n.kind) {
    case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Float: {
        // Fixed notation can be long: the largest double has 309 digits before the point.
        char buf[400];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n.f, std::chars_format::fixed);
        std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(n.f);
        // The shortest fixed form of 3.0 is 3, so the suffix keeps it from reading like an
        // integer; NaN and infinities are left as they are.
        if (std::isfinite(n.f) && s.find('.') == std::string::npos) s += ".0";
        return "floating point `" + s + "`";
    }
    }
    return "number";
}

std::string describe(const Value& v) {
    switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return describe(v.number);
    case Kind::String: return "string " + quoted(v.string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

// ---- Typed reads -------------------------------------------------------------------------------------

void Cursor::fail(const std::string& message) const { throw Error(message, here()); }
void Cursor::fail_next(const std::string& message) const { throw Error(message, next_here()); }

// Scalars are consumed before failing, so the message can quote them and the position is just past
// the value. Arrays and objects are not read; the error points at their opening byte instead.
void Cursor::invalid_type(std::string_view expected) {
    const std::string tail = ", expected " + std::string(expected);
    switch (peek_kind()) {
    case Kind::Null: raw_null(); fail("invalid type: null" + tail);
    case Kind::Bool: fail(std::string("invalid type: boolean `") + (raw_bool() ? "true" : "false") + "`" + tail);
    case Kind::Number: fail("invalid type: " + describe(raw_number()) + tail);
    case Kind::String: fail("invalid type: string " + quoted(raw_string()) + tail);
    case Kind::Array: fail_next("invalid type: sequence" + tail);
    case Kind::Object: fail_next("invalid type: map" + tail);
    }
    fail("invalid type" + tail);
}

uint64_t Cursor::read_u64() {
    if (peek_kind() != Kind::Number) invalid_type("u64");
    const Number n = raw_number();
    switch (n.kind) {
    case Number::Unsigned: return n.u;
    // Reader gives this kind to any integer written with a minus sign, so -0 is accepted as 0
    // while -5 is an invalid value. A float such as 5.0 is refused by type even though it is
    // whole.
    case Number::Signed:
        if (n.i >= 0) return static_cast<uint64_t>(n.i);
        fail("invalid value: " + describe(n) + ", expected u64");
    case Number::Float: fail("invalid type: " + describe(n) + ", expected u64");
    }
    return 0;
}

namespace {
double as_double(const Number& n) {
    switch (n.kind) {
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Signed: return static_cast<double>(n.i);
    case Number::Float: return n.f;
    }
    return 0;
}
}  // namespace

double Cursor::read_f64() {
    if (peek_kind() != Kind::Number) invalid_type("f64");
    return as_double(raw_number());
}

float Cursor::read_f32() {
    if (peek_kind() != Kind::Number) invalid_type("f32");
    // The value is rounded to double first and narrowed to float afterwards.
    return static_cast<float>(as_double(raw_number()));
}

bool Cursor::read_bool() {
    if (peek_kind() != Kind::Bool) invalid_type("a boolean");
    return raw_bool();
}

std::string Cursor::read_string() {
    if (peek_kind() != Kind::String) invalid_type("a string");
    return raw_string();
}

// On false the value itself is still unread, so the caller can go on to read it as another kind.
bool Cursor::take_null() {
    if (peek_kind() != Kind::Null) return false;
    raw_null();
    return true;
}

void Cursor::read_null_or_fail(std::string_view expected) {
    if (!take_null()) invalid_type(expected);
}

// The kind is checked here because the raw openers do not look at the bracket they consume.
void Cursor::begin_array(std::string_view expected) {
    if (peek_kind() != Kind::Array) invalid_type(expected);
    raw_begin_array();
}

void Cursor::begin_object(std::string_view expected) {
    if (peek_kind() != Kind::Object) invalid_type(expected);
    raw_begin_object();
}

// ---- Streaming reader --------------------------------------------------------------------------------

Reader::Reader(std::string_view text, size_t depth_limit) : text_(text), depth_limit_(depth_limit) {}

// The column counts bytes consumed on the current line, not characters; a newline moves to the
// next line at column 0.
void Reader::take() {
    if (at_ >= text_.size()) return;
    if (text_[at_] == '\n') {
        ++pos_.line;
        pos_.column = 0;
    } else {
        ++pos_.column;
    }
    ++at_;
}

// Position of the first unread byte, one past the last consumed. At the end of the text there is
// no such byte, so the current position is used.
Pos Reader::next_pos() const {
    if (at_ >= text_.size()) return pos_;
    return Pos{pos_.line, pos_.column + 1};
}

Pos Reader::here() const { return pos_; }

Pos Reader::next_here() const { return next_pos(); }

void Reader::skip_space() {
    for (int b = peek_byte(); b == ' ' || b == '\t' || b == '\n' || b == '\r'; b = peek_byte()) take();
}

void Reader::enter() {
    // Tested before the frame is pushed, so at most depth_limit_ containers are open at once. This
    // also bounds the recursion of read_value and skip_value.
    if (frames_.size() >= depth_limit_) fail_next("recursion limit exceeded");
}

Kind Reader::peek_kind() {
    // next_key leaves the colon unread, so the first peek after a key has to consume it. Clearing
    // the flag makes a second peek harmless.
    if (colon_pending_) {
        skip_space();
        const int b = peek_byte();
        if (b < 0) fail("EOF while parsing an object");
        if (b != ':') fail_next("expected `:`");
        take();
        colon_pending_ = false;
    }
    skip_space();
    const int b = peek_byte();
    // Only the first byte decides: nul is reported as Null here and fails later, in literal.
    switch (b) {
    case -1: fail("EOF while parsing a value");
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
        if (b == '-' || (b >= '0' && b <= '9')) return Kind::Number;
        fail_next("expected value");
    }
}

void Reader::literal(std::string_view word) {
    for (char c : word) {
        const int b = peek_byte();
        if (b < 0) fail("EOF while parsing a value");
        // The byte is consumed before it is compared, so a mismatch is reported at the offending
        // byte: nulx fails on its fourth.
        take();
        if (b != static_cast<unsigned char>(c)) fail("expected ident");
    }
}

void Reader::raw_null() { literal("null"); }

bool Reader::raw_bool() {
    // Anything but t is read as false, so the caller must have seen Bool from peek_kind first.
    if (peek_byte() == 't') {
        literal("true");
        return true;
    }
    literal("false");
    return false;
}

Number Reader::raw_number() {
    // Digits are checked one by one against the JSON grammar while the integer value is built.
    // Plain integers that fit stay exact; the rest are converted again from the text starting
    // here.
    const size_t start = at_;
    auto digit = [&] {
        const int b = peek_byte();
        return b >= '0' && b <= '9';
    };
    auto need_digit = [&] {
        if (peek_byte() < 0) fail("EOF while parsing a value");
        if (!digit()) fail_next("invalid number");
    };
    const bool negative = peek_byte() == '-';
    if (negative) take();
    need_digit();
    bool is_float = false, overflow = false;
    uint64_t magnitude = 0;
    if (peek_byte() == '0') {
        take();
        // JSON allows no leading zeros, so 01 fails at its second digit.
        if (digit()) fail_next("invalid number");
    } else {
        while (digit()) {
            const uint64_t d = static_cast<uint64_t>(peek_byte() - '0');
            // Tests magnitude * 10 + d without computing it. From 1844674407370955161, a 5 reaches
            // the 64-bit maximum exactly and a 6 overflows. The flag stays set and the remaining
            // digits are still consumed.
            if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
            else magnitude = magnitude * 10 + d;
            take();
        }
    }
    if (peek_byte() == '.') {
        is_float = true;
        take();
        need_digit();
        while (digit()) take();
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        is_float = true;
        take();
        if (peek_byte() == '+' || peek_byte() == '-') take();
        need_digit();
        while (digit()) take();
    }
    Number n;
    if (!is_float && !overflow) {
        if (!negative) {
            n.kind = Number::Unsigned;
            n.u = magnitude;
            return n;
        }
        // The lowest int64 has a magnitude one above the highest, so 9223372036854775808 is
        // allowed here but cannot be negated from a positive int64; it is assigned directly.
        // Anything lower becomes a float.
        if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
            n.kind = Number::Signed;
            n.i = magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                      ? std::numeric_limits<int64_t>::min()
                      : -static_cast<int64_t>(magnitude);
            return n;
        }
    }
    // Reached by a fraction, an exponent or an integer too large for 64 bits; such an integer
    // loses precision as a double.
    const std::string_view literal = text_.substr(start, at_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too small is zero; too large is out of range.
        const size_t e = literal.find_first_of("eE");
        // from_chars reports underflow and overflow with the same code and leaves value unchanged,
        // so the exponent's sign tells them apart: 1e-400 becomes 0 and 1e400 is refused.
        const bool tiny = e != std::string_view::npos && literal.substr(e + 1, 1) == "-";
        if (!tiny) fail("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(value)) {
        fail("number out of range");
    }
    n.kind = Number::Float;
    n.f = value;
    return n;
}

std::string Reader::raw_string() {
    take();  // the opening quote
    std::string out;
    // Reads exactly four hex digits, most significant first: 00e9 gives 0xE9. Each is consumed
    // before it is checked, so an error lands on the bad digit.
    auto hex4 = [&]() -> uint32_t {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int b = peek_byte();
            if (b < 0) fail("EOF while parsing a string");
            take();
            int d;
            if (b >= '0' && b <= '9') d = b - '0';
            else if (b >= 'a' && b <= 'f') d = b - 'a' + 10;
            else if (b >= 'A' && b <= 'F') d = b - 'A' + 10;
            else fail("invalid escape");
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    };
    while (true) {
        const int b = peek_byte();
        if (b < 0) fail("EOF while parsing a string");
        if (b == '"') {
            take();
            return out;
        }
        if (b < 0x20) {
            take();
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (b == '\\') {
            take();
            const int e = peek_byte();
            if (e < 0) fail("EOF while parsing a string");
            take();
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t c = hex4();
                // The second half of a surrogate pair cannot come first; on its own it is not a
                // character.
                if (c >= 0xDC00 && c <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                if (c >= 0xD800 && c <= 0xDBFF) {
                    if (peek_byte() != '\\') fail("lone leading surrogate in hex escape");
                    take();
                    if (peek_byte() != 'u') fail("lone leading surrogate in hex escape");
                    take();
                    const uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    // Each half carries ten bits above 0x10000. For D83D and DE00 this is 0x10000
                    // + 0xF400 + 0x200 = 0x1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8_append(out, c);
                break;
            }
            default: fail("invalid escape");
            }
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            take();
            continue;
        }
        // A multi-byte character must be well formed.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // The lead byte sets the length. A stray continuation byte gets length 1, and a character
        // cut off by the end of the text gives a shorter slice; both are refused below.
        const std::string_view seq = text_.substr(at_, len);
        const std::u32string decoded = utf8_decode(seq);
        // Only the lead byte is consumed before the check, so an error points at the start of the
        // character; the others follow once it passes.
        take();
        if (len == 1 || seq.size() != len || decoded.size() != 1 || decoded[0] == 0xFFFD)
            fail("invalid unicode code point");
        for (size_t k = 1; k < len; ++k) take();
        out += seq;
    }
}

void Reader::raw_begin_array() {
    enter();
    take();
    // The second flag says no element has been read yet, so next_element does not ask for a comma
    // before the first.
    frames_.push_back({true, true});
}

// After true the caller must consume one value. After false the bracket is consumed and the frame
// is gone, so another call would act on the enclosing container.
bool Reader::next_element() {
    skip_space();
    int b = peek_byte();
    if (b == ']') {
        take();
        frames_.pop_back();
        return false;
    }
    if (b < 0) fail("EOF while parsing a list");
    Frame& f = frames_.back();
    if (!f.first) {
        if (b != ',') fail_next("expected `,` or `]`");
        take();
        skip_space();
        // The comma is already consumed, so a closing bracket here means that no element followed
        // it.
        if (peek_byte() == ']') fail_next("trailing comma");
    }
    f.first = false;
    return true;
}

// For a caller that has all the elements it wants and has not yet seen the end. A further element
// is an error, with a dangling comma told apart from real extra content.
void Reader::end_array() {
    skip_space();
    const int b = peek_byte();
    if (b == ']') {
        take();
        frames_.pop_back();
        return;
    }
    if (b < 0) fail("EOF while parsing a list");
    if (b == ',') {
        take();
        skip_space();
        if (peek_byte() == ']') fail_next("trailing comma");
    }
    fail_next("trailing characters");
}

void Reader::raw_begin_object() {
    enter();
    take();
    frames_.push_back({false, true});
}

// Hands out the key with its escapes decoded and leaves the colon to the next peek_kind, so a raw
// read straight after this would start on the colon.
std::optional<std::string> Reader::next_key() {
    skip_space();
    int b = peek_byte();
    if (b == '}') {
        take();
        frames_.pop_back();
        return std::nullopt;
    }
    if (b < 0) fail("EOF while parsing an object");
    Frame& f = frames_.back();
    if (!f.first) {
        if (b != ',') fail_next("expected `,` or `}`");
        take();
        skip_space();
        // Read again after the comma, because the quote test below must see the key's first byte.
        b = peek_byte();
        if (b == '}') fail_next("trailing comma");
        if (b < 0) fail("EOF while parsing a value");
    }
    f.first = false;
    if (b != '"') fail_next("key must be a string");
    std::string key = raw_string();
    colon_pending_ = true;
    return key;
}

// Accepts nothing but the closing brace, so a comma or another key fails here.
void Reader::end_object() {
    skip_space();
    const int b = peek_byte();
    if (b == '}') {
        take();
        frames_.pop_back();
        return;
    }
    if (b < 0) fail("EOF while parsing an object");
    fail_next("expected value");
}

// Recurses once per nesting level, stopped by the depth limit. Duplicate keys are all kept, in
// text order.
Value Reader::read_value() {
    Value v;
    v.kind = peek_kind();
    switch (v.kind) {
    case Kind::Null: raw_null(); break;
    case Kind::Bool: v.boolean = raw_bool(); break;
    case Kind::Number: v.number = raw_number(); break;
    case Kind::String: v.string = raw_string(); break;
    case Kind::Array:
        raw_begin_array();
        while (next_element()) v.items.push_back(read_value());
        break;
    case Kind::Object:
        raw_begin_object();
        while (auto key = next_key()) {
            Value member = read_value();
            v.members.push_back(Member{std::move(*key), std::move(member)});
        }
        break;
    }
    return v;
}

// Walks the value without building a tree, but through the same raw reads, so malformed content
// fails even in a field nobody wants.
void Reader::skip_value() {
    switch (peek_kind()) {
    case Kind::Null: raw_null(); break;
    case Kind::Bool: raw_bool(); break;
    case Kind::Number: raw_number(); break;
    case Kind::String: raw_string(); break;
    case Kind::Array:
        raw_begin_array();
        while (next_element()) skip_value();
        break;
    case Kind::Object:
        raw_begin_object();
        while (next_key()) skip_value();
        break;
    }
}

void Reader::finish() {
    skip_space();
    if (at_ < text_.size()) fail_next("trailing characters");
}

// finish makes the text hold exactly one value: only white space may follow it.
Value parse(std::string_view text, size_t depth_limit) {
    Reader r(text, depth_limit);
    Value v = r.read_value();
    r.finish();
    return v;
}

// ---- Held values -------------------------------------------------------------------------------------

ValueCursor::ValueCursor(const Value& value, Pos at) : root_(&value), at_(at) {}

// Held values carry no positions of their own, so every error reports the one given at
// construction.
Pos ValueCursor::here() const { return at_; }
Pos ValueCursor::next_here() const { return at_; }

// Valid only while the top frame has an item left; next_element or next_key must have confirmed
// that, as there is no bounds check here.
const Value& ValueCursor::current() const {
    if (frames_.empty()) return *root_;
    const Frame& f = frames_.back();
    return f.container->kind == Kind::Array ? f.container->items[f.next] : f.container->members[f.next].second;
}

// Marks one value as consumed, either in the innermost open container or at the root.
void ValueCursor::advance() {
    if (frames_.empty()) root_done_ = true;
    else ++frames_.back().next;
}

Kind ValueCursor::peek_kind() {
    // The root can be read once; a second read fails like text that has run out.
    if (frames_.empty() && root_done_) fail("EOF while parsing a value");
    return current().kind;
}

void ValueCursor::raw_null() { advance(); }
bool ValueCursor::raw_bool() {
    const bool b = current().boolean;
    advance();
    return b;
}
Number ValueCursor::raw_number() {
    const Number n = current().number;
    advance();
    return n;
}
std::string ValueCursor::raw_string() {
    std::string s = current().string;
    advance();
    return s;
}

void ValueCursor::raw_begin_array() {
    if (frames_.size() >= 128) fail("recursion limit exceeded");
    // The frame points into the held tree, so the tree must outlive the cursor and stay unchanged.
    // The parent's index does not move until this container is closed.
    frames_.push_back({&current(), 0, false});
}

bool ValueCursor::next_element() {
    Frame& f = frames_.back();
    if (f.next < f.container->items.size()) return true;
    // Popping comes first so that advance moves the parent. In [[1], 2], ending the inner array
    // takes the outer index from 0 to 1.
    frames_.pop_back();
    advance();
    return false;
}

void ValueCursor::end_array() {
    Frame& f = frames_.back();
    // The index is the number of elements read: stopping after 2 of 3 reports length 3, expected
    // 2.
    if (f.next < f.container->items.size())
        fail("invalid length " + std::to_string(f.container->items.size()) + ", expected " + std::to_string(f.next) +
             " elements in sequence");
    frames_.pop_back();
    advance();
}

void ValueCursor::raw_begin_object() {
    if (frames_.size() >= 128) fail("recursion limit exceeded");
    frames_.push_back({&current(), 0, false});
}

std::optional<std::string> ValueCursor::next_key() {
    Frame& f = frames_.back();
    // The index stays put until the value is read or skipped, so asking again before that returns
    // the same key.
    if (f.next < f.container->members.size()) return f.container->members[f.next].first;
    frames_.pop_back();
    advance();
    return std::nullopt;
}

void ValueCursor::end_object() {
    Frame& f = frames_.back();
    if (f.next < f.container->members.size()) fail("expected value");
    frames_.pop_back();
    advance();
}

Value ValueCursor::read_value() {
    // Copies the whole subtree, so the result does not depend on the held tree.
    Value v = current();
    advance();
    return v;
}

void ValueCursor::skip_value() { advance(); }

// ---- Records -----------------------------------------------------------------------------------------

void read_record(Cursor& c, std::string_view expected, std::span<const Field> fields) {
    // An object is matched to the fields by name in any order, an array by position in the order
    // of fields.
    switch (c.peek_kind()) {
    case Kind::Object: {
        c.raw_begin_object();
        std::vector<bool> seen(fields.size(), false);
        while (auto key = c.next_key()) {
            size_t i = 0;
            while (i < fields.size() && fields[i].key != *key) ++i;
            // Unknown keys are ignored, but their value must still be consumed to reach the next
            // key.
            if (i == fields.size()) {
                c.skip_value();
                continue;
            }
            // Refused before the second value is read, so the first one is not overwritten.
            if (seen[i]) c.fail("duplicate field `" + *key + "`");
            seen[i] = true;
            fields[i].read(c);
        }
        // Checked in field order once the object has ended, so the earliest missing field is the
        // one named.
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required_in_object && !seen[i]) c.fail("missing field `" + std::string(fields[i].key) + "`");
        return;
    }
    case Kind::Array: {
        c.raw_begin_array();
        size_t read = 0;
        bool ended = false;
        for (const Field& f : fields) {
            // Once the array has ended its frame is gone, so next_element is not called again.
            // With three fields and two elements, the third must be defaulted in arrays or the
            // record fails with length 2.
            if (!ended && !c.next_element()) ended = true;
            if (ended) {
                if (!f.defaulted_in_array)
                    c.fail("invalid length " + std::to_string(read) + ", expected " + std::string(expected) + " with " +
                           std::to_string(fields.size()) + " elements");
                continue;
            }
            f.read(c);
            ++read;
        }
        // Still open when each field got an element; this closes the array and refuses extra ones.
        if (!ended) c.end_array();
        return;
    }
    default:
        c.invalid_type(expected);
    }
}

std::string expected_variants(std::span<const std::string_view> variants) {
    if (variants.empty()) return "there are no variants";
    if (variants.size() == 1) return "expected `" + std::string(variants[0]) + "`";
    if (variants.size() == 2)
        return "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    std::string out = "expected one of ";
    // Three names a, b and c give: expected one of `a`, `b`, `c`.
    for (size_t i = 0; i < variants.size(); ++i) out += (i ? ", `" : "`") + std::string(variants[i]) + "`";
    return out;
}

namespace {
size_t variant_index(Cursor& c, const std::string& name, std::span<const std::string_view> variants) {
    for (size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == name) return i;
    // fail throws, so an index is returned only for a known name; the comparison is exact,
    // including case.
    c.fail("unknown variant `" + name + "`, " + expected_variants(variants));
}
}  // namespace

size_t read_enum(Cursor& c, std::span<const std::string_view> variants) {
    switch (c.peek_kind()) {
    case Kind::String: return variant_index(c, c.raw_string(), variants);
    // A variant may also be written as an object with its name as the single key and null as the
    // value; end_object refuses a second key.
    case Kind::Object: {
        c.raw_begin_object();
        auto key = c.next_key();
        if (!key) c.fail("expected value");
        const size_t i = variant_index(c, *key, variants);
        c.read_null_or_fail("unit variant");
        c.end_object();
        return i;
    }
    default:
        c.fail_next("expected value");
    }
}

void read_tagged(Cursor& c, std::string_view tag, std::span<const std::string_view> variants,
                 std::string_view expected, const std::function<void(size_t, Cursor&)>& read) {
    if (c.peek_kind() != Kind::Object) c.invalid_type(expected);
    // The tag may stand anywhere in the object, so the whole object is read into memory before the
    // variant is known.
    Value held = c.read_value();
    // Taken after the object was consumed, so every later error, including those from read, is
    // reported at its end.
    const Pos end = c.here();
    ValueCursor at_end(held, end);
    const Value* tag_value = nullptr;
    Value rest;
    rest.kind = Kind::Object;
    for (auto& [key, value] : held.members) {
        if (key == tag) {
            if (tag_value) at_end.fail("duplicate field `" + std::string(tag) + "`");
            // Points into held, which must not change while the pointer is in use; the other
            // members are copied to rest in their order.
            tag_value = &value;
        } else {
            rest.members.push_back(Member{key, value});
        }
    }
    if (!tag_value) at_end.fail("missing field `" + std::string(tag) + "`");
    ValueCursor tag_cursor(*tag_value, end);
    // The kind is checked before the string is used, so a tag such as 3 gives a type error and not
    // an unknown variant.
    if (tag_value->kind != Kind::String) tag_cursor.invalid_type("variant identifier");
    const size_t index = variant_index(at_end, tag_value->string, variants);
    // This cursor borrows rest, a local, so read must finish with it before returning. It sees the
    // members without the tag.
    ValueCursor content(rest, end);
    read(index, content);
}

}  // namespace stts::json
