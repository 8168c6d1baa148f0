// The voice engine's JSON reader: a byte pull parser that knows its line and column, a generic value, and
// the helpers that read records (object or array form, declared fields, defaults, duplicate and missing
// fields, enumerations, tagged variants) with the messages their users quote.
//
// Every fault is a json::Error: a message and the place it was found; `text()` gives
// "MESSAGE at line L column C". Lines count from 1; the column is the byte count within the line of the
// last byte read (so the first byte of a line is column 1, and a fault found before anything is read is
// at column 0).
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stts::json {

struct Pos {
    uint64_t line = 1, column = 0;
};

class Error : public std::exception {
public:
    Error(std::string message, Pos pos);
    const std::string& message() const { return message_; }
    const Pos& pos() const { return pos_; }
    // "MESSAGE at line L column C"
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string message_;
    Pos pos_;
    std::string text_;
};

struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    uint64_t u = 0;  // Unsigned
    int64_t i = 0;   // Signed (written with "-")
    double f = 0;    // Float
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

// A whole JSON value, members kept in file order (duplicates included).
struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    std::string string;
    std::vector<Value> items;
    std::vector<Member> members;

    // The last member of that key, or null.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string first;
    Value second;
};

// How a value shows in a type message: "string \"x\"", "integer `5`", "floating point `8.0`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const Number& n);
std::string describe(const Value& v);

// What record readers read from: the streaming reader, or a value held earlier (whose faults are all
// reported at the place where it ended).
class Cursor {
public:
    virtual ~Cursor() = default;

    // The kind of the next value ("expected value" / "EOF while parsing a value" when there is none).
    virtual Kind peek_kind() = 0;
    // Reading a value of a known kind (call after peek_kind).
    virtual void raw_null() = 0;
    virtual bool raw_bool() = 0;
    virtual Number raw_number() = 0;
    virtual std::string raw_string() = 0;
    // Containers: begin after peek_kind said Array/Object; next_element is false at the end, next_key
    // gives nothing at the end (the closing bracket then read).
    virtual void raw_begin_array() = 0;
    virtual bool next_element() = 0;
    virtual void raw_begin_object() = 0;
    virtual std::optional<std::string> next_key() = 0;
    // After an array form's last field: the array must end here.
    virtual void end_array() = 0;
    // After an enumeration's one-key object: the object must end here ("expected value").
    virtual void end_object() = 0;
    // The place reached (where faults found now are reported).
    virtual Pos here() const = 0;
    virtual void skip_value() = 0;
    virtual Value read_value() = 0;
    // The place of the next byte (not read yet).
    virtual Pos next_here() const = 0;
    // A fault at the place reached (the last byte read).
    [[noreturn]] void fail(const std::string& message) const;
    // A fault at the next byte.
    [[noreturn]] void fail_next(const std::string& message) const;

    // Typed reads with the type messages ("invalid type: ..., expected ...").
    uint64_t read_u64();
    double read_f64();
    float read_f32();
    bool read_bool();
    std::string read_string();
    void read_null_or_fail(std::string_view expected);
    // True (and the null read) when the next value is null.
    bool take_null();
    void begin_array(std::string_view expected);
    void begin_object(std::string_view expected);
    // Reads the next value and fails with "invalid type: <it>, expected <expected>".
    [[noreturn]] void invalid_type(std::string_view expected);
};

// The streaming reader over a text (bytes).
class Reader final : public Cursor {
public:
    explicit Reader(std::string_view text, size_t depth_limit = 128);

    Kind peek_kind() override;
    void raw_null() override;
    bool raw_bool() override;
    Number raw_number() override;
    std::string raw_string() override;
    void raw_begin_array() override;
    bool next_element() override;
    void raw_begin_object() override;
    std::optional<std::string> next_key() override;
    void end_array() override;
    void end_object() override;
    Pos here() const override;
    void skip_value() override;
    Value read_value() override;
    Pos next_here() const override;

    // After the root value: only white space may follow ("trailing characters").
    void finish();

private:
    int peek_byte() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
    void take();
    void skip_space();
    void literal(std::string_view word);
    Pos next_pos() const;
    void enter();

    struct Frame {
        bool array;
        bool first;
    };
    std::string_view text_;
    size_t at_ = 0;
    Pos pos_;
    size_t depth_limit_;
    std::vector<Frame> frames_;
    bool colon_pending_ = false;
};

// Reads records out of a value held earlier; every fault is reported at `at`.
class ValueCursor final : public Cursor {
public:
    ValueCursor(const Value& value, Pos at);

    Kind peek_kind() override;
    void raw_null() override;
    bool raw_bool() override;
    Number raw_number() override;
    std::string raw_string() override;
    void raw_begin_array() override;
    bool next_element() override;
    void raw_begin_object() override;
    std::optional<std::string> next_key() override;
    void end_array() override;
    void end_object() override;
    Pos here() const override;
    void skip_value() override;
    Value read_value() override;
    Pos next_here() const override;

private:
    const Value& current() const;
    void advance();

    struct Frame {
        const Value* container;
        size_t next;
        bool key_read;  // objects: the key of member `next` was given, its value comes next
    };
    const Value* root_;
    bool root_done_ = false;
    std::vector<Frame> frames_;
    Pos at_;
};

// ---- Records ----------------------------------------------------------------------------------------

struct Field {
    std::string_view key;
    // Object form: a missing key fails with "missing field `key`" (else the reader leaves the default).
    bool required_in_object;
    // Array form: the array may end before this position (else "invalid length ...").
    bool defaulted_in_array;
    std::function<void(Cursor&)> read;
};

// Reads a record from an object or an array. `expected` names it in messages ("struct TTSConfig").
// Unknown keys are skipped, a repeated key fails with "duplicate field `key`", the first missing
// required key (in declared order) with "missing field `key`", a short array with
// "invalid length N, expected struct X with M elements".
void read_record(Cursor& c, std::string_view expected, std::span<const Field> fields);

// An enumeration written as a string or as an object whose only key is the variant (value null):
// the index of the variant. Messages: "unknown variant `x`, expected ...", "expected value".
size_t read_enum(Cursor& c, std::span<const std::string_view> variants);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> variants);

// An internally tagged variant: the whole object is held, its `tag` member names the variant; `read`
// gets the variant's index and a cursor over the held object (the tag member removed), whose faults are
// reported where the object ended.
void read_tagged(Cursor& c, std::string_view tag, std::span<const std::string_view> variants,
                 std::string_view expected, const std::function<void(size_t, Cursor&)>& read);

// A whole document into a value (the root followed by white space only).
Value parse(std::string_view text, size_t depth_limit = 128);

}  // namespace stts::json
