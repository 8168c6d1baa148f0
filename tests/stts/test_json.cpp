// The voice engine's JSON reader: values, the exact messages and places of its faults, and the record
// helpers (object and array forms, missing and duplicate fields, enumerations, tagged variants).
#include <gtest/gtest.h>

#include <map>

#include "json/json.h"

namespace {

using namespace stts::json;

// A compact form of a value for comparisons: numbers tagged by kind, strings in quotes.
std::string show(const Value& v) {
    // The result is compared as plain text, so it is built by recursion: arrays and objects call
    // show on each child and join the pieces with commas.
    switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "true" : "false";
    case Kind::Number:
        // The one-letter tag keeps apart numbers that would otherwise print alike: the text 42
        // gives u42, -0 gives i0 and 8.0 gives f8, so a change in how the parser picks a number's
        // kind makes a case fail.
        switch (v.number.kind) {
        case Number::Unsigned: return "u" + std::to_string(v.number.u);
        case Number::Signed: return "i" + std::to_string(v.number.i);
        case Number::Float: {
            char buf[64];
            // Seventeen significant digits identify a double exactly, so two different values
            // cannot print alike. The price is output such as f-0.0025000000000000001 for -2.5E-3.
            std::snprintf(buf, sizeof buf, "f%.17g", v.number.f);
            return buf;
        }
        }
        return "?";
    // The contents go out unescaped, so expected strings in the tables hold the decoded bytes: an
    // escaped newline in the input appears here as a real one.
    case Kind::String: return "\"" + v.string + "\"";
    case Kind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + show(v.items[i]);
        return out + "]";
    }
    // Members are walked by index in stored order and none are merged, which is how the case with
    // two "a" keys can expect {a:u1,a:u2}.
    case Kind::Object: {
        std::string out = "{";
        for (size_t i = 0; i < v.members.size(); ++i)
            out += (i ? "," : "") + v.members[i].first + ":" + show(v.members[i].second);
        return out + "}";
    }
    }
    return "?";
}

// Folds success and failure into one string so that a single table can hold both. A shown string
// value starts with a quote, so no parsed value can be mistaken for the "error: " form. An
// exception of another type is not caught here and fails the test.
std::string outcome(std::string_view text) {
    try {
        return show(parse(text));
    } catch (const Error& e) {
        return "error: " + e.text();
    }
}

TEST(SttsJson, ValuesAndSyntaxFaults) {
    // Each pair is input and expected outcome. Integers stay exact while they fit 64 bits and
    // become floats beyond that: 18446744073709551615 is unsigned, one more is a float. Columns
    // start at 1 and count bytes, and a newline starts them afresh. Most syntax faults name the
    // offending byte, as in "{} x" at column 4, while an early end names the last byte read, which
    // gives column 0 for empty input. A bad surrogate is reported at the last hex digit read.
    const std::pair<std::string, std::string> cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"false", "false"},
        {"0", "u0"},
        {"-0", "i0"},
        {"42", "u42"},
        {"-17", "i-17"},
        {"18446744073709551615", "u18446744073709551615"},
        {"18446744073709551616", "f1.8446744073709552e+19"},
        {"-9223372036854775808", "i-9223372036854775808"},
        {"-9223372036854775809", "f-9.2233720368547758e+18"},
        {"1.5", "f1.5"},
        {"8.0", "f8"},
        {"1e3", "f1000"},
        {"-2.5E-3", "f-0.0025000000000000001"},
        {"1e-400", "f0"},
        {"\"\"", "\"\""},
        {"\"a\\\"b\\\\c\\/d\\n\"", "\"a\"b\\c/d\n\""},
        {"\"\\u00e9\\u20AC\"", "\"\xc3\xa9\xe2\x82\xac\""},
        {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
        {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        {"[]", "[]"},
        {"[1,[2,[]],{}]", "[u1,[u2,[]],{}]"},
        {"{\"a\":1,\"a\":2}", "{a:u1,a:u2}"},
        {"{ \"k\" : [ null , true ] }", "{k:[null,true]}"},
        {"\n\n  {\"x\": 1}\r\n", "{x:u1}"},
        // Faults, with their places.
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"   ", "error: EOF while parsing a value at line 1 column 3"},
        {"x", "error: expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "error: expected value at line 1 column 1"},
        {"nul", "error: EOF while parsing a value at line 1 column 3"},
        {"nulx", "error: expected ident at line 1 column 4"},
        {"tru", "error: EOF while parsing a value at line 1 column 3"},
        {"{} x", "error: trailing characters at line 1 column 4"},
        {"1 2", "error: trailing characters at line 1 column 3"},
        {"{", "error: EOF while parsing an object at line 1 column 1"},
        {"[", "error: EOF while parsing a list at line 1 column 1"},
        {"[1", "error: EOF while parsing a list at line 1 column 2"},
        {"[1,]", "error: trailing comma at line 1 column 4"},
        {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "error: key must be a string at line 1 column 2"},
        {"{\"a\":}", "error: expected value at line 1 column 6"},
        {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "error: invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "error: invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "error: lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "error: lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "error: invalid unicode code point at line 1 column 2"},
        {"\"\xc3\"", "error: invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 2"},
        {"01", "error: invalid number at line 1 column 2"},
        {"-", "error: EOF while parsing a value at line 1 column 1"},
        {"-a", "error: invalid number at line 1 column 2"},
        {"1.", "error: EOF while parsing a value at line 1 column 2"},
        {"1.e5", "error: invalid number at line 1 column 3"},
        {"1e", "error: EOF while parsing a value at line 1 column 2"},
        {"1e400", "error: number out of range at line 1 column 5"},
        {"+1", "error: expected value at line 1 column 1"},
        {"{\"a\":\n  [1,\n   x]}", "error: expected value at line 3 column 4"},
    };
    // All rows share this one assertion, so the input is streamed into the failure message to tell
    // which row broke. EXPECT_EQ lets the remaining rows run.
    for (const auto& [in, want] : cases) EXPECT_EQ(outcome(in), want) << in;
}

TEST(SttsJson, DepthLimit) {
    // The default limit is inclusive: 128 nested arrays still parse, and as each holds just the
    // next one, show gives back the same brackets.
    EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']')), std::string(128, '[') + std::string(128, ']'));
    // The fault falls on the bracket that goes one level too deep, here the 129th byte, before any
    // closing bracket is looked at.
    EXPECT_EQ(outcome(std::string(129, '[') + std::string(129, ']')),
              "error: recursion limit exceeded at line 1 column 129");
    // Deep nesting far past the limit fails the same way (no stack exhaustion).
    EXPECT_EQ(outcome(std::string(100000, '[')), "error: recursion limit exceeded at line 1 column 129");
    try {
        // The second argument replaces the default depth limit. With 2, the third opening bracket
        // must throw.
        parse("[[[1]]]", 2);
        // Reached only when parse returns without throwing; without it the test would pass
        // silently in that case.
        FAIL();
    } catch (const Error& e) {
        // message() is the bare wording, whereas text(), used by outcome, adds the line and
        // column.
        EXPECT_EQ(e.message(), "recursion limit exceeded");
    }
}

// A record with every kind of field, as the configuration readers declare theirs.
struct Sample {
    std::string name;
    uint64_t count = 0;
    // Empty both when the field is absent and when it is null, so the two cannot be told apart
    // after reading.
    std::optional<float> scale;
    bool flag = false;
    std::vector<uint64_t> list;
    // An index into modes. The default 1 selects "drifting", which is what records without a mode
    // are expected to show.
    size_t mode = 1;
};

// The order matters: read_enum yields a position in this list, Sample::mode defaults to position
// 1, and the unknown variant message names the entries in this order.
const std::string_view modes[] = {"lsd", "drifting", "pointwise"};

Sample read_sample(std::string_view text) {
    Sample s;
    // The order of the entries is also the order of elements in the array form. The first flag
    // makes a missing field a fault in the object form; the second lets the array form end before
    // that field. With scale set to false, false, an object may omit it, yet ["a",3] fails with
    // "invalid length 2" and ["a",3,null] passes.
    const Field fields[] = {
        {"name", true, false, [&](Cursor& c) { s.name = c.read_string(); }},
        {"count", true, false, [&](Cursor& c) { s.count = c.read_u64(); }},
        {"scale", false, false, [&](Cursor& c) { s.scale = c.take_null() ? std::nullopt : std::optional(c.read_f32()); }},
        {"flag", false, true, [&](Cursor& c) { s.flag = c.read_bool(); }},
        {"list", false, true,
         [&](Cursor& c) {
             // The argument is the wording used after "expected" when the value is of another
             // type, as in "invalid type: null, expected a sequence". The loop then takes elements
             // until next_element reports the end, so an empty array leaves the list empty.
             c.begin_array("a sequence");
             while (c.next_element()) s.list.push_back(c.read_u64());
         }},
        {"mode", false, true, [&](Cursor& c) { s.mode = read_enum(c, modes); }},
    };
    Reader r(text);
    read_record(r, "struct Sample", fields);
    // read_record stops at the end of the record, so this call is what turns leftover text into a
    // fault, such as the x after the closing brace at column 23.
    r.finish();
    return s;
}

std::string record(std::string_view text) {
    try {
        const Sample s = read_sample(text);
        // The parts are name, count, scale, flag, list and mode, split by bars. std::to_string
        // prints six decimals, so a scale of 2 shows as 2.000000.
        std::string out = s.name + "|" + std::to_string(s.count) + "|" +
                          (s.scale ? std::to_string(*s.scale) : std::string("none")) + "|" + (s.flag ? "1" : "0") + "|";
        // Every element gets a comma after it, so [1,2] shows as "1,2," and an empty list leaves
        // two bars side by side.
        for (uint64_t v : s.list) out += std::to_string(v) + ",";
        return out + "|" + std::string(modes[s.mode]);
    } catch (const Error& e) {
        return "error: " + e.text();
    }
}

TEST(SttsJson, Records) {
    // Unknown names are skipped, even when repeated, and names match by case after escapes are
    // decoded. A missing field is reported at the closing brace, a duplicate at the end of the
    // second key, before its value is read. A scalar of the wrong type is reported at its last
    // byte, a sequence at its opening bracket. An enumeration may be a string or an object with
    // one key whose value is null.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"a","count":3})", "a|3|none|0||drifting"},
        {R"({"count":3,"name":"a","scale":2,"flag":true,"list":[1,2],"mode":"pointwise"})",
         "a|3|2.000000|1|1,2,|pointwise"},
        {R"({"name":"a","count":3,"extra":{"deep":[1,{"x":null}]},"Name":5})", "a|3|none|0||drifting"},
        {R"({"na\u006de":"a","count":3})", "a|3|none|0||drifting"},
        {R"({"name":"a","count":3,"scale":null})", "a|3|none|0||drifting"},
        {R"({"mode":{"lsd":null},"name":"a","count":0})", "a|0|none|0||lsd"},
        {R"(["a",3,null])", "a|3|none|0||drifting"},
        {R"(["a",3,1.5,true,[7],"lsd"])", "a|3|1.500000|1|7,|lsd"},
        // Faults.
        {R"({"count":3})", "error: missing field `name` at line 1 column 11"},
        {R"({})", "error: missing field `name` at line 1 column 2"},
        {R"({"name":"a"})", "error: missing field `count` at line 1 column 12"},
        {R"({"name":"a","count":1,"name":"a"})", "error: duplicate field `name` at line 1 column 28"},
        {R"({"name":"a","extra":1,"extra":2,"count":1})", "a|1|none|0||drifting"},
        {R"(["a"])", "error: invalid length 1, expected struct Sample with 6 elements at line 1 column 5"},
        {R"(["a",3])", "error: invalid length 2, expected struct Sample with 6 elements at line 1 column 7"},
        {R"(["a",3,null,true,[],"lsd",9])", "error: trailing characters at line 1 column 27"},
        {R"(["a",3,null,true,[],"lsd",])", "error: trailing comma at line 1 column 27"},
        {R"("x")", "error: invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {R"(5)", "error: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {R"(null)", "error: invalid type: null, expected struct Sample at line 1 column 4"},
        {R"({"name":1,"count":1})", "error: invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"name":"a","count":8.0})", "error: invalid type: floating point `8.0`, expected u64 at line 1 column 23"},
        {R"({"name":"a","count":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {R"({"name":"a","count":null})", "error: invalid type: null, expected u64 at line 1 column 24"},
        {R"({"name":"a","count":"3"})", "error: invalid type: string \"3\", expected u64 at line 1 column 23"},
        {R"({"name":"a","count":[1]})", "error: invalid type: sequence, expected u64 at line 1 column 21"},
        {R"({"name":"a","count":1,"flag":"yes"})", "error: invalid type: string \"yes\", expected a boolean at line 1 column 34"},
        {R"({"name":"a","count":1,"list":null})", "error: invalid type: null, expected a sequence at line 1 column 33"},
        {R"({"name":"a","count":1,"mode":"LSD"})",
         "error: unknown variant `LSD`, expected one of `lsd`, `drifting`, `pointwise` at line 1 column 34"},
        {R"({"name":"a","count":1,"mode":null})", "error: expected value at line 1 column 30"},
        {R"({"name":"a","count":1,"mode":3})", "error: expected value at line 1 column 30"},
        {R"({"name":"a","count":1,"mode":{"lsd":1}})", "error: invalid type: integer `1`, expected unit variant at line 1 column 37"},
        {R"({"name":"a","count":1,"mode":{"lsd":null,"x":null}})", "error: expected value at line 1 column 41"},
        {R"({"name":"a","count":1}x)", "error: trailing characters at line 1 column 23"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(record(in), want) << in;
}

TEST(SttsJson, TaggedVariantsAreHeldAndFaultsInsideThemPointAtTheirEnd) {
    // The position of a name here is the number handed to the callback as kind.
    const std::string_view kinds[] = {"lut", "continuous"};
    auto read = [&](std::string_view text) -> std::string {
        try {
            Reader r(text);
            std::string out;
            // The tag may come after the other fields, so the object has to be read whole before
            // the callback can run. The callback then takes the fields from its own cursor c, not
            // from r.
            read_tagged(r, "type", kinds, "internally tagged enum ConditionerConfig", [&](size_t kind, Cursor& c) {
                std::string name;
                uint64_t dim = 0;
                const Field fields[] = {
                    {"name", true, false, [&](Cursor& c2) { name = c2.read_string(); }},
                    {"dim", true, false, [&](Cursor& c2) { dim = c2.read_u64(); }},
                };
                // Faults raised here surface at the end of the whole object, because the held
                // values are read after the text has been passed.
                read_record(c, "struct Settings", fields);
                out = std::string(kinds[kind]) + ":" + name + ":" + std::to_string(dim);
            });
            r.finish();
            return out;
        } catch (const Error& e) {
            return "error: " + e.text();
        }
    };
    EXPECT_EQ(read(R"({"type":"lut","name":"speaker","dim":8})"), "lut:speaker:8");
    // The tag comes last, yet name and dim are still delivered to the callback.
    EXPECT_EQ(read(R"({"name":"x","dim":2,"type":"continuous"})"), "continuous:x:2");
    EXPECT_EQ(read(R"({"name":"x","dim":2})"), "error: missing field `type` at line 1 column 20");
    // Two names are joined with "or"; the three modes in the record tests use the "one of" form
    // instead.
    EXPECT_EQ(read(R"({"type":"lot","name":"x","dim":2})"),
              "error: unknown variant `lot`, expected `lut` or `continuous` at line 1 column 33");
    EXPECT_EQ(read("{\"type\":\"lut\",\n\"name\":\"x\",\n\"dim\":\"2\"}"),
              "error: invalid type: string \"2\", expected u64 at line 3 column 10");
    EXPECT_EQ(read(R"({"type":"lut","name":"x"})"), "error: missing field `dim` at line 1 column 25");
    // Column 46 is the closing brace, unlike a duplicate in a plain record, which is reported at
    // the second key.
    EXPECT_EQ(read(R"({"type":"lut","type":"lut","name":"x","dim":1})"), "error: duplicate field `type` at line 1 column 46");
    EXPECT_EQ(read(R"({"type":5,"name":"x","dim":1})"),
              "error: invalid type: integer `5`, expected variant identifier at line 1 column 29");
    // A value that is not an object has no held end to point at, so the fault is placed at its
    // first byte.
    EXPECT_EQ(read(R"(["lut"])"),
              "error: invalid type: sequence, expected internally tagged enum ConditionerConfig at line 1 column 1");
    // Syntax faults inside the held object keep their own place.
    EXPECT_EQ(read("{\"type\":\"lut\",\n \"name\": x}"), "error: expected value at line 2 column 10");
}

TEST(SttsJson, HeldValuesReadLikeTheText) {
    const Value v = parse(R"({"name":"b","count":2,"list":[4,5],"mode":{"pointwise":null}})");
    Sample s;
    const Field fields[] = {
        {"name", true, false, [&](Cursor& c) { s.name = c.read_string(); }},
        {"count", true, false, [&](Cursor& c) { s.count = c.read_u64(); }},
        {"list", false, true,
         [&](Cursor& c) {
             // Elements are appended to s.list, so reading a second record with a list into the
             // same s would add to the first one's elements.
             c.begin_array("a sequence");
             while (c.next_element()) s.list.push_back(c.read_u64());
         }},
        {"mode", false, true, [&](Cursor& c) { s.mode = read_enum(c, modes); }},
    };
    // A parsed Value is read here without its text, so the caller supplies the place for faults. 7
    // and 9 match nothing in the one-line input, which shows that a reported place came from here.
    ValueCursor c(v, Pos{7, 9});
    read_record(c, "struct Sample", fields);
    EXPECT_EQ(s.name, "b");
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.list, (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(s.mode, 2u);

    // Lacks the required count, so the same fields table must now fail, with the place given to
    // the cursor.
    const Value bad = parse(R"({"name":"b"})");
    ValueCursor c2(bad, Pos{7, 9});
    try {
        read_record(c2, "struct Sample", fields);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "missing field `count` at line 7 column 9");
    }
    // With 295, covers the wordings for no names and for a single name, which the enumerations
    // above do not reach.
    EXPECT_EQ(expected_variants(std::span<const std::string_view>()), "there are no variants");
    const std::string_view one[] = {"a"};
    EXPECT_EQ(expected_variants(one), "expected `a`");
}

}  // namespace
