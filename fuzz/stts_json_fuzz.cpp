// libFuzzer target over the voice engine's JSON reader: any bytes either read as a value or fail with
// the reader's error (never a crash, a deep recursion or a read past the end); a record read through the
// helpers behaves the same, and a value read back from its own reading is the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

using namespace stts::json;

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Number:
        return a.number.kind == b.number.kind && a.number.u == b.number.u && a.number.i == b.number.i &&
               (a.number.f == b.number.f || (a.number.f != a.number.f && b.number.f != b.number.f));
    case Kind::String: return a.string == b.string;
    case Kind::Array:
        if (a.items.size() != b.items.size()) return false;
        for (size_t i = 0; i < a.items.size(); ++i)
            if (!same(a.items[i], b.items[i])) return false;
        return true;
    case Kind::Object:
        if (a.members.size() != b.members.size()) return false;
        for (size_t i = 0; i < a.members.size(); ++i)
            if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Value v = parse(text);
        // Held: reading the value again through a cursor gives the same value.
        ValueCursor c(v, Pos{});
        if (!same(c.read_value(), v)) std::abort();
    } catch (const Error& e) {
        if (e.text().find(" at line ") == std::string::npos) std::abort();
    }
    try {
        std::string name;
        uint64_t count = 0;
        size_t mode = 0;
        const std::string_view modes[] = {"a", "b", "c"};
        const Field fields[] = {
            {"name", true, false, [&](Cursor& c) { name = c.read_string(); }},
            {"count", false, true, [&](Cursor& c) { count = c.read_u64(); }},
            {"mode", false, true, [&](Cursor& c) { mode = read_enum(c, modes); }},
            {"x", false, true, [&](Cursor& c) { (void)c.read_f32(); }},
        };
        Reader r(text);
        read_record(r, "struct Fuzz", fields);
        r.finish();
        (void)count;
        (void)mode;
    } catch (const Error&) {
    }
    return 0;
}
