// Writes the voice engine's Unicode character data, all taken from ICU, in the layout
// stts/src/ucd/tables.h describes: stts/src/ucd/tables.cpp (general categories, the binary properties
// the engine tests, combining classes, simple and full case mappings of the root locale) and
// stts/src/ucd/normalization_tables.cpp (full canonical and compatibility decompositions, primary
// composites). Usage as every table generator, after the name of the file's part:
//   gen_ucd_tables properties|normalization [OUT | --check FILE]
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gen_table_main.h"
#include "ucd/tables.h"

namespace {

using stts::ucd::tables::middle_shift;
using stts::ucd::tables::top_shift;
namespace flag = stts::ucd::tables;
constexpr uint32_t hangul_first = 0xAC00, hangul_last = 0xD7A3;

// ICU's UCharCategory values in order, by their two-letter names (the order of stts::ucd::Category).
const char* const category_names[U_CHAR_CATEGORY_COUNT] = {
    "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
    "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf",
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gen_ucd_tables: %s\n", what);
    std::exit(1);
}

struct Record {
    int category;
    int combining_class;
    unsigned flags;
    int32_t upper, lower;
    auto key() const { return std::tie(category, combining_class, flags, upper, lower); }
    bool operator<(const Record& o) const { return key() < o.key(); }
};

std::u32string to_u32(const icu::UnicodeString& s) {
    std::u32string out;
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(s.char32At(i)));
    return out;
}

std::u32string case_mapped(UChar32 c, bool upper) {
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, c);
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t m = upper ? u_strToUpper(dst, 16, src, n, "", &status) : u_strToLower(dst, 16, src, n, "", &status);
    if (U_FAILURE(status)) fail("ICU cannot case-map a character");
    return to_u32(icu::UnicodeString(dst, m));
}

// Numbers separated by ", ", wrapped at 120 columns, each line indented by four blanks.
template <class T, class Fmt>
void write_list(std::ostringstream& o, const std::vector<T>& values, Fmt fmt) {
    std::string line = "   ";
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string item = " " + fmt(values[i]) + ",";
        if (line.size() + item.size() > 120) {
            o << line << "\n";
            line = "   ";
        }
        line += item;
    }
    if (line.size() > 3) o << line << "\n";
}

std::string decimal(uint64_t v) { return std::to_string(v); }

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

// The two files: properties and case mappings, then decompositions and composites.
std::pair<std::string, std::string> generate() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) fail("no normalisation data in ICU");

    std::map<Record, uint16_t> record_ids;
    std::vector<Record> records;
    auto record_id = [&](const Record& r) {
        auto [it, added] = record_ids.emplace(r, static_cast<uint16_t>(records.size()));
        if (added) records.push_back(r);
        return it->second;
    };
    record_id(Record{U_UNASSIGNED, 0, 0, 0, 0});

    std::vector<uint16_t> of(0x110000);
    // Each decomposition's pool entry: a header (canonical length + 32 x compatibility length, the
    // latter 0 when both are the same), the canonical characters, then the compatibility ones.
    std::vector<char32_t> pool;
    struct Decomposition {
        uint32_t c;
        uint16_t at;
    };
    std::vector<Decomposition> decompositions;
    std::map<std::pair<std::u32string, std::u32string>, uint16_t> pooled;  // entries are shared
    auto add_decomposition = [&](uint32_t c, const std::u32string& canonical, const std::u32string& compatibility) {
        const std::u32string second = compatibility == canonical ? std::u32string() : compatibility;
        if (canonical.size() >= 32 || second.size() >= 32) fail("a decomposition of 32 characters or more");
        auto [it, added] = pooled.emplace(std::make_pair(canonical, second), static_cast<uint16_t>(pool.size()));
        decompositions.push_back({c, it->second});
        if (!added) return;
        if (pool.size() + 1 + canonical.size() + second.size() > 0xFFFF) fail("the pool outgrew 16-bit offsets");
        pool.push_back(static_cast<char32_t>(canonical.size() + 32 * second.size()));
        pool.insert(pool.end(), canonical.begin(), canonical.end());
        pool.insert(pool.end(), second.begin(), second.end());
    };
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> compositions;
    std::vector<std::pair<uint32_t, std::u32string>> special_upper, special_lower;

    constexpr std::pair<UProperty, unsigned> properties[] = {{UCHAR_WHITE_SPACE, flag::WhiteSpace},
                                                             {UCHAR_ALPHABETIC, flag::Alphabetic},
                                                             {UCHAR_GRAPHEME_EXTEND, flag::GraphemeExtend},
                                                             {UCHAR_UPPERCASE, flag::Uppercase},
                                                             {UCHAR_LOWERCASE, flag::Lowercase},
                                                             {UCHAR_CASED, flag::Cased},
                                                             {UCHAR_CASE_IGNORABLE, flag::CaseIgnorable}};
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        Record r{u_charType(c), u_getCombiningClass(c), 0, u_toupper(c) - c, u_tolower(c) - c};
        for (const auto& [property, bit] : properties)
            if (u_hasBinaryProperty(c, property)) r.flags |= bit;
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        if (!surrogate) {
            const icu::UnicodeString one(c);
            const std::u32string canonical = to_u32(nfd->normalize(one, status));
            const std::u32string compatibility = to_u32(nfkd->normalize(one, status));
            if (U_FAILURE(status)) fail("ICU cannot normalise a character");
            const bool has_canonical = canonical != std::u32string(1, char32_t(c));
            const bool has_compatibility = compatibility != std::u32string(1, char32_t(c));
            if (has_canonical) r.flags |= flag::CanonicalDecomposition;
            if (has_compatibility) r.flags |= flag::CompatibilityDecomposition;
            const bool hangul = uint32_t(c) >= hangul_first && uint32_t(c) <= hangul_last;
            if (has_compatibility && !hangul)
                add_decomposition(uint32_t(c), has_canonical ? canonical : std::u32string(), compatibility);
            icu::UnicodeString raw;
            if (!hangul && nfc->getRawDecomposition(c, raw) && raw.countChar32() == 2) {
                const UChar32 a = raw.char32At(0), b = raw.char32At(raw.moveIndex32(0, 1));
                if (nfc->composePair(a, b) == c) compositions.emplace_back(a, b, c);
            }
            const std::u32string upper = case_mapped(c, true), lower = case_mapped(c, false);
            if (upper != std::u32string(1, char32_t(c + r.upper))) {
                if (upper.size() > 3) fail("a full upper-case mapping longer than three characters");
                special_upper.emplace_back(c, upper);
                r.flags |= flag::SpecialUpper;
            }
            if (lower != std::u32string(1, char32_t(c + r.lower))) {
                if (lower.size() > 3) fail("a full lower-case mapping longer than three characters");
                special_lower.emplace_back(c, lower);
                r.flags |= flag::SpecialLower;
            }
            if (u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) != UNORM_YES) r.flags |= flag::NfcUnstable;
            if (u_getIntPropertyValue(c, UCHAR_NFKC_QUICK_CHECK) != UNORM_YES) r.flags |= flag::NfkcUnstable;
        }
        of[c] = record_id(r);
    }
    std::sort(compositions.begin(), compositions.end());

    // Leaf blocks of 16 record ids, middle blocks of 64 leaf ids, one top entry per 1024 code points.
    constexpr uint32_t leaf = 1u << middle_shift, per_middle = 1u << (top_shift - middle_shift);
    std::map<std::vector<uint16_t>, uint16_t> leaf_ids, middle_ids;
    std::vector<uint16_t> leaves, middle;
    std::vector<uint8_t> top;
    std::vector<uint16_t> middle_block;
    for (uint32_t c = 0; c < 0x110000; c += leaf) {
        std::vector<uint16_t> block(of.begin() + c, of.begin() + c + leaf);
        auto [it, added] = leaf_ids.emplace(block, static_cast<uint16_t>(leaf_ids.size()));
        if (added) leaves.insert(leaves.end(), block.begin(), block.end());
        middle_block.push_back(it->second);
        if (middle_block.size() == per_middle) {
            auto [m, new_middle] = middle_ids.emplace(middle_block, static_cast<uint16_t>(middle_ids.size()));
            if (new_middle) middle.insert(middle.end(), middle_block.begin(), middle_block.end());
            if (m->second > 0xFF) fail("more middle blocks than an 8-bit top entry can name");
            top.push_back(static_cast<uint8_t>(m->second));
            middle_block.clear();
        }
    }
    if (leaf_ids.size() > 0x10000 || records.size() > 0x10000) fail("more blocks or records than 16 bits can name");

    UVersionInfo unicode;
    u_getUnicodeVersion(unicode);
    char line[256];
    auto begin = [&](std::ostringstream& o, const char* what) {
        std::snprintf(line, sizeof line,
                      "// Generated by tools/gen_ucd_tables.cpp from ICU %s (Unicode %d.%d); do not edit by hand.\n",
                      U_ICU_VERSION, unicode[0], unicode[1]);
        o << line << "// " << what
          << "; layout and meaning in stts/src/ucd/tables.h.\n"
             "#include \"ucd/tables.h\"\n\n"
             "namespace stts::ucd::tables {\n\n";
    };

    std::ostringstream o;
    begin(o, "Categories, properties, combining classes and case mappings");
    std::snprintf(line, sizeof line,
                  "using enum Category;\n\n// %zu records: category, combining class, flags, upper and lower deltas.\n",
                  records.size());
    o << line << "const Record records[" << records.size() << "] = {\n";
    write_list(o, records, [](const Record& r) {
        char b[64];
        std::snprintf(b, sizeof b, "{%s, %d, 0x%03X, %d, %d}", category_names[r.category], r.combining_class, r.flags,
                      r.upper, r.lower);
        return std::string(b);
    });
    o << "};\n\n";
    o << "const uint8_t top[top_size] = {\n";
    write_list(o, top, [](uint8_t v) { return decimal(v); });
    std::snprintf(line, sizeof line, "};\n\n// %zu middle blocks of %u.\nconst uint16_t middle[%zu] = {\n",
                  middle_ids.size(), per_middle, middle.size());
    o << line;
    write_list(o, middle, [](uint16_t v) { return decimal(v); });
    std::snprintf(line, sizeof line, "};\n\n// %zu leaf blocks of %u.\nconst uint16_t leaves[%zu] = {\n",
                  leaf_ids.size(), leaf, leaves.size());
    o << line;
    write_list(o, leaves, [](uint16_t v) { return decimal(v); });
    o << "};\n\n";
    auto write_special = [&](const char* name, const std::vector<std::pair<uint32_t, std::u32string>>& list) {
        o << "const SpecialCase " << name << "[" << list.size() << "] = {\n";
        write_list(o, list, [](const std::pair<uint32_t, std::u32string>& s) {
            std::string t = "{" + hex(s.first) + ", {";
            for (size_t i = 0; i < s.second.size(); ++i) t += (i ? ", " : "") + hex(s.second[i]);
            return t + "}}";
        });
        o << "};\nconst size_t " << name << "_count = " << list.size() << ";\n";
    };
    write_special("special_upper", special_upper);
    o << "\n";
    write_special("special_lower", special_lower);
    o << "\n}  // namespace stts::ucd::tables\n";

    std::ostringstream n;
    begin(n, "Decompositions and primary composites");
    n << "const char32_t pool[" << pool.size() << "] = {\n";
    write_list(n, pool, [](char32_t v) { return decimal(v); });
    n << "};\n\n";
    n << "// Code point, place in the pool.\nconst Decomposition decompositions[" << decompositions.size() << "] = {\n";
    write_list(n, decompositions, [](const Decomposition& d) { return "{" + hex(d.c) + ", " + decimal(d.at) + "}"; });
    n << "};\nconst size_t decomposition_count = " << decompositions.size() << ";\n\n";
    n << "const Composition compositions[" << compositions.size() << "] = {\n";
    write_list(n, compositions, [](const std::tuple<uint32_t, uint32_t, uint32_t>& t) {
        return "{" + hex(std::get<0>(t)) + ", " + hex(std::get<1>(t)) + ", " + hex(std::get<2>(t)) + "}";
    });
    n << "};\nconst size_t composition_count = " << compositions.size() << ";\n\n}  // namespace stts::ucd::tables\n";
    return {o.str(), n.str()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "";
    if (which != "properties" && which != "normalization") {
        std::fprintf(stderr, "usage: gen_ucd_tables properties|normalization [OUT | --check FILE]\n");
        return 2;
    }
    const auto [properties, normalization] = generate();
    return generated_file_main(argc - 1, argv + 1, "gen_ucd_tables",
                               which == "properties" ? properties : normalization);
}
