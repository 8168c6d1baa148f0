// GGUF reader and writer: round trips of every key and table type, and corrupt files that must be
// refused with a reason (never a crash or an out-of-bounds read).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "runtime/gguf.h"
#include "support/temp_dir.h"

namespace {

// Writes GGUF files with the writer and reads them back, then feeds the reader files that break
// one rule at a time. The round trips run once per format, a version with an alignment, and
// compare keys, shapes, strides and table bytes with what was set. The refusal cases are built
// field by field with raw, and each must fail with the same reason from memory and from a file.
// The last tests cut or change a valid file at every byte. Files go into one temporary folder that
// lives as long as the process, so a reused name overwrites the earlier file.
std::string temp_path(const std::string& name) {
    static const morvel_test::temp_dir dir("morvel-gguf");
    return dir.path(name);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

template <class T>
T load_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- Round trip of keys ----------------------------------------------------------------------------

struct format_case {
    uint32_t version;
    uint32_t alignment;
};

class GgufRoundTrip : public ::testing::TestWithParam<format_case> {};

TEST_P(GgufRoundTrip, EveryKeyTypeComesBack) {
    gguf_writer w;
    w.set_version(GetParam().version);
    // 32 is GGUF's default alignment. Leaving it unset tests that the reader falls back to it by
    // itself, while the other formats have to state theirs.
    if (GetParam().alignment != 32) w.set_alignment(GetParam().alignment);
    // The values sit at or near the ends of their ranges, so a wrong width or sign shows: 250 read
    // as a signed byte would be -6.
    w.set_u8("k.u8", 250);
    w.set_i8("k.i8", -128);
    w.set_u16("k.u16", 65535);
    w.set_i16("k.i16", -32768);
    w.set_u32("k.u32", 0xffffffffu);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value has no
    // plain literal.
    w.set_i32("k.i32", -2147483647 - 1);
    w.set_u64("k.u64", 0xffffffffffffffffull);
    w.set_i64("k.i64", -9000000000000000000ll);
    w.set_f32("k.f32", -0.1f);
    w.set_f64("k.f64", 1.0 / 3.0);
    w.set_bool("k.bool", true);
    w.set_bool("k.false", false);
    w.set_str("k.str", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 text");
    w.set_str("k.empty", "");
    w.set_str(std::string(1000, 'k'), "long key");
    const uint8_t a_u8[] = {0, 1, 255};
    const int8_t a_i8[] = {-128, 0, 127};
    const uint16_t a_u16[] = {1, 65535};
    const int16_t a_i16[] = {-32768, 32767};
    const uint32_t a_u32[] = {7, 0xffffffffu};
    const int32_t a_i32[] = {-1, 2, -3};
    const uint64_t a_u64[] = {1ull << 63};
    const int64_t a_i64[] = {-1, 1ll << 62};
    // The negative zero is here for its sign bit: == would call it equal to 0.0f, but the arrays
    // are compared by their bytes below.
    const float a_f32[] = {1.5f, -0.0f, 3e38f};
    const double a_f64[] = {-1e-300};
    const uint8_t a_bool[] = {1, 0, 0, 1};
    w.set_arr("a.u8", GGUF_TYPE_UINT8, a_u8, 3);
    w.set_arr("a.i8", GGUF_TYPE_INT8, a_i8, 3);
    w.set_arr("a.u16", GGUF_TYPE_UINT16, a_u16, 2);
    w.set_arr("a.i16", GGUF_TYPE_INT16, a_i16, 2);
    w.set_arr("a.u32", GGUF_TYPE_UINT32, a_u32, 2);
    w.set_arr("a.i32", GGUF_TYPE_INT32, a_i32, 3);
    w.set_arr("a.u64", GGUF_TYPE_UINT64, a_u64, 1);
    w.set_arr("a.i64", GGUF_TYPE_INT64, a_i64, 2);
    w.set_arr("a.f32", GGUF_TYPE_FLOAT32, a_f32, 3);
    w.set_arr("a.f64", GGUF_TYPE_FLOAT64, a_f64, 1);
    w.set_arr("a.bool", GGUF_TYPE_BOOL, a_bool, 4);
    // An empty array may come with a null pointer, and it still has to keep its element type.
    w.set_arr("a.none", GGUF_TYPE_FLOAT32, nullptr, 0);
    w.set_arr_str("a.str", {"one", "", "\xeb\x91\x98", std::string(5000, 'z')});
    w.set_u32("k.replaced", 1);
    w.set_u32("k.replaced", 2);  // a second set replaces the first

    std::string path = temp_path("keys.gguf");
    std::string err;
    ASSERT_TRUE(w.write(path, err)) << err;
    // Both ways out of the writer must give identical bytes, so the tests that use only to_bytes
    // also speak for written files.
    EXPECT_EQ(read_file(path), w.to_bytes());
    auto g = gguf_init_from_file(path, err);
    ASSERT_TRUE(g) << err;
    EXPECT_EQ(g->version, GetParam().version);
    EXPECT_EQ(g->alignment, GetParam().alignment);
    EXPECT_EQ(g->data_offset % GetParam().alignment, 0u);
    EXPECT_EQ(g->kv.size(), w.kv.size());

    auto id = [&](const char* k) {
        int64_t i = gguf_find_key(*g, k);
        EXPECT_GE(i, 0) << k;
        return i;
    };
    EXPECT_EQ(gguf_get_kv_type(*g, id("k.u8")), GGUF_TYPE_UINT8);
    // The 8-bit and 16-bit values are read straight from the entry: unsigned ones widened in u,
    // signed ones in i. A signed value has to be sign-extended, or -128 would come back as 128.
    EXPECT_EQ(g->kv[id("k.u8")].u, 250u);
    EXPECT_EQ(g->kv[id("k.i8")].i, -128);
    EXPECT_EQ(g->kv[id("k.u16")].u, 65535u);
    EXPECT_EQ(g->kv[id("k.i16")].i, -32768);
    EXPECT_EQ(gguf_get_val_u32(*g, id("k.u32")), 0xffffffffu);
    EXPECT_EQ(gguf_get_val_i32(*g, id("k.i32")), -2147483647 - 1);
    EXPECT_EQ(gguf_get_val_u64(*g, id("k.u64")), 0xffffffffffffffffull);
    EXPECT_EQ(gguf_get_val_i64(*g, id("k.i64")), -9000000000000000000ll);
    // Exact comparison is right here, since a float is stored as its bits and never rounded on the
    // way.
    EXPECT_EQ(gguf_get_val_f32(*g, id("k.f32")), -0.1f);
    EXPECT_EQ(gguf_get_val_f64(*g, id("k.f64")), 1.0 / 3.0);
    EXPECT_TRUE(gguf_get_val_bool(*g, id("k.bool")));
    EXPECT_FALSE(gguf_get_val_bool(*g, id("k.false")));
    EXPECT_EQ(gguf_get_val_str(*g, id("k.str")), "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 text");
    EXPECT_EQ(gguf_get_val_str(*g, id("k.empty")), "");
    EXPECT_EQ(gguf_get_val_str(*g, gguf_find_key(*g, std::string(1000, 'k'))), "long key");
    EXPECT_EQ(gguf_get_val_u32(*g, id("k.replaced")), 2u);

    struct arr_case {
        const char* key;
        int32_t type;
        const void* data;
        uint64_t n;
        // Bytes in one element; with n it gives the length to compare, e.g. 3 floats of 4 bytes
        // are 12.
        size_t size;
    };
    const arr_case arrays[] = {
        {"a.u8", GGUF_TYPE_UINT8, a_u8, 3, 1},     {"a.i8", GGUF_TYPE_INT8, a_i8, 3, 1},
        {"a.u16", GGUF_TYPE_UINT16, a_u16, 2, 2},  {"a.i16", GGUF_TYPE_INT16, a_i16, 2, 2},
        {"a.u32", GGUF_TYPE_UINT32, a_u32, 2, 4},  {"a.i32", GGUF_TYPE_INT32, a_i32, 3, 4},
        {"a.u64", GGUF_TYPE_UINT64, a_u64, 1, 8},  {"a.i64", GGUF_TYPE_INT64, a_i64, 2, 8},
        {"a.f32", GGUF_TYPE_FLOAT32, a_f32, 3, 4}, {"a.f64", GGUF_TYPE_FLOAT64, a_f64, 1, 8},
        {"a.bool", GGUF_TYPE_BOOL, a_bool, 4, 1},  {"a.none", GGUF_TYPE_FLOAT32, nullptr, 0, 4},
    };
    for (const arr_case& c : arrays) {
        SCOPED_TRACE(c.key);
        int64_t i = id(c.key);
        EXPECT_EQ(gguf_get_kv_type(*g, i), GGUF_TYPE_ARRAY);
        EXPECT_EQ(gguf_get_arr_type(*g, i), c.type);
        // This has to stop the test on a mismatch, because the comparison below reads c.n elements
        // from the reader's array.
        ASSERT_EQ(gguf_get_arr_n(*g, i), c.n);
        // "a.none" has a null pointer on the expected side, which memcmp must not be given even
        // for zero bytes.
        if (c.n) {
            EXPECT_EQ(std::memcmp(gguf_get_arr_data(*g, i), c.data, c.n * c.size), 0);
        }
    }
    int64_t s = id("a.str");
    EXPECT_EQ(gguf_get_arr_type(*g, s), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(*g, s), 4u);
    EXPECT_EQ(gguf_get_arr_str(*g, s, 0), "one");
    EXPECT_EQ(gguf_get_arr_str(*g, s, 1), "");
    EXPECT_EQ(gguf_get_arr_str(*g, s, 2), "\xeb\x91\x98");
    EXPECT_EQ(gguf_get_arr_str(*g, s, 3), std::string(5000, 'z'));
    // Strings differ in length, so there is no flat block of elements to point at. Callers fetch
    // them one by one and get null here.
    EXPECT_EQ(gguf_get_arr_data(*g, s), nullptr);
}

// ---- Round trip of tables --------------------------------------------------------------------------

TEST_P(GgufRoundTrip, EveryTableTypeComesBack) {
    struct type_case {
        int32_t type;
        // Elements in one block, the smallest unit a type can store; bytes is the size of that
        // block. Q4_0 packs 32 elements into 18 bytes.
        int64_t block;
        size_t bytes;
    };
    // Block sizes of the GGUF format.
    const type_case types[] = {
        {VEK_TYPE_F32, 1, 4},      {VEK_TYPE_F16, 1, 2},      {VEK_TYPE_BF16, 1, 2},     {VEK_TYPE_Q4_0, 32, 18},
        {VEK_TYPE_Q4_1, 32, 20},   {VEK_TYPE_Q5_0, 32, 22},   {VEK_TYPE_Q5_1, 32, 24},   {VEK_TYPE_Q8_0, 32, 34},
        {VEK_TYPE_Q8_1, 32, 36},   {VEK_TYPE_Q2_K, 256, 84},  {VEK_TYPE_Q3_K, 256, 110}, {VEK_TYPE_Q4_K, 256, 144},
        {VEK_TYPE_Q5_K, 256, 176}, {VEK_TYPE_Q6_K, 256, 210}, {VEK_TYPE_Q8_K, 256, 292}, {VEK_TYPE_I8, 1, 1},
        {VEK_TYPE_I16, 1, 2},      {VEK_TYPE_I32, 1, 4},      {VEK_TYPE_I64, 1, 8},      {VEK_TYPE_F64, 1, 8},
    };
    gguf_writer w;
    w.set_version(GetParam().version);
    if (GetParam().alignment != 32) w.set_alignment(GetParam().alignment);
    struct expect {
        std::string name;
        int32_t type;
        std::vector<int64_t> ne;
        std::vector<uint8_t> bytes;
    };
    std::vector<expect> want;
    uint32_t fill = 1;
    for (const type_case& t : types) {
        EXPECT_EQ(vek_type_block(t.type), t.block) << vek_type_name(t.type);
        EXPECT_EQ(vek_type_bytes(t.type), t.bytes) << vek_type_name(t.type);
        // Shapes of 1 to 4 dimensions in turn; byte patterns differ per table.
        std::vector<int64_t> ne = {t.block * 2};
        // The number of tables so far picks the shape. Q4_0 is the fourth, so want.size() is 3 and
        // its shape becomes {64, 2, 3, 4}; the fifth table starts again with one dimension.
        for (size_t d = 1; d < (want.size() % 4) + 1; ++d) ne.push_back(static_cast<int64_t>(d + 1));
        // Two blocks make a row, and each further dimension multiplies the size. For Q4_0 that is
        // 18 * 2 = 36 bytes a row, times 2 * 3 * 4, so 864.
        size_t n = t.bytes * 2;
        for (size_t d = 1; d < ne.size(); ++d) n *= ne[d];
        std::vector<uint8_t> bytes(n);
        // A linear congruential generator whose unsigned overflow is well defined. Its lowest bits
        // repeat after a few steps, so the byte is taken from bit 16 up. fill carries on from
        // table to table, and the run is the same each time.
        for (auto& b : bytes) b = static_cast<uint8_t>((fill = fill * 1103515245u + 12345u) >> 16);
        std::string name = std::string("t.") + vek_type_name(t.type);
        w.add_tensor(name, t.type, ne, bytes);
        want.push_back({name, t.type, ne, bytes});
    }
    // 70000 is above 65535, so a name length squeezed into 16 bits would be caught.
    std::string long_name(70000, 'n');  // names of any length
    w.add_tensor(long_name, VEK_TYPE_F32, {3}, std::vector<uint8_t>(12, 7));
    want.push_back({long_name, VEK_TYPE_F32, {3}, std::vector<uint8_t>(12, 7)});
    // A zero dimension makes a table without bytes. It must still get its own directory entry and
    // keep its shape.
    w.add_tensor("t.empty", VEK_TYPE_F32, {0, 5}, {});
    want.push_back({"t.empty", VEK_TYPE_F32, {0, 5}, {}});

    std::string err;
    std::vector<uint8_t> file = w.to_bytes();
    auto g = gguf_init_from_memory(file.data(), file.size(), err);
    ASSERT_TRUE(g) << err;
    ASSERT_EQ(gguf_get_n_tensors(*g), static_cast<int64_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const expect& e = want[i];
        SCOPED_TRACE(e.name.substr(0, 20));
        int64_t id = gguf_find_tensor(*g, e.name);
        // The index of a table is its place in the order of add_tensor calls; stopping here keeps
        // a failed search from indexing tensors below.
        ASSERT_EQ(id, static_cast<int64_t>(i));
        EXPECT_EQ(gguf_get_tensor_name(*g, id), e.name);
        const vek_tensor& t = g->tensors[id];
        EXPECT_EQ(t.type, e.type);
        EXPECT_EQ(t.n_dims, static_cast<int32_t>(e.ne.size()));
        // Dimensions the file does not give read as 1, so code may multiply all four without
        // looking at n_dims.
        for (int d = 0; d < 4; ++d) EXPECT_EQ(t.ne[d], d < static_cast<int>(e.ne.size()) ? e.ne[d] : 1);
        EXPECT_EQ(t.nbytes(), e.bytes.size());
        EXPECT_EQ(t.nb[0], vek_type_bytes(e.type));
        // A stride is the bytes to step for the next index. Rows count in whole blocks: for Q4_0
        // with {64, 2, 3, 4}, nb[0] is 18, nb[1] is 64 / 32 * 18 = 36, nb[2] is 72 and nb[3] is
        // 216.
        EXPECT_EQ(t.nb[1], t.ne[0] / vek_type_block(e.type) * vek_type_bytes(e.type));
        EXPECT_EQ(t.nb[2], t.nb[1] * t.ne[1]);
        EXPECT_EQ(t.nb[3], t.nb[2] * t.ne[2]);
        EXPECT_EQ(gguf_get_tensor_offset(*g, id) % GetParam().alignment, 0u);
        // A table's offset counts from the start of the data section, not of the file, so the two
        // are added to find its bytes.
        uint64_t at = gguf_get_data_offset(*g) + gguf_get_tensor_offset(*g, id);
        // Has to hold before the comparison, which would otherwise run past the end of file.
        ASSERT_LE(at + e.bytes.size(), file.size());
        EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), file.begin() + at));
    }
    EXPECT_EQ(gguf_find_tensor(*g, "t.absent"), -1);
    EXPECT_EQ(gguf_find_key(*g, "absent"), -1);
}

INSTANTIATE_TEST_SUITE_P(Formats, GgufRoundTrip,
                         ::testing::Values(format_case{3, 32}, format_case{2, 32}, format_case{3, 64},
                                           format_case{2, 1}, format_case{3, 4096}),
                         [](const auto& i) {
                             // GoogleTest allows only letters, digits and underscores here, giving
                             // names such as v3_align64.
                             return "v" + std::to_string(i.param.version) + "_align" +
                                    std::to_string(i.param.alignment);
                         });

TEST(Gguf, GettersOfTheWrongTypeOrIdGiveZero) {
    gguf_writer w;
    w.set_str("s", "text");
    w.set_i32("i", -5);
    std::vector<uint8_t> b = w.to_bytes();
    std::string err;
    auto g = gguf_init_from_memory(b.data(), b.size(), err);
    ASSERT_TRUE(g) << err;
    int64_t s = gguf_find_key(*g, "s"), i = gguf_find_key(*g, "i");
    EXPECT_EQ(gguf_get_val_u32(*g, s), 0u);
    EXPECT_EQ(gguf_get_val_f32(*g, i), 0.0f);
    EXPECT_EQ(gguf_get_val_u32(*g, i), 0u);  // a signed key is not read as unsigned
    EXPECT_EQ(gguf_get_val_str(*g, i), "");
    EXPECT_EQ(gguf_get_arr_n(*g, s), 0u);
    EXPECT_EQ(gguf_get_arr_data(*g, s), nullptr);
    EXPECT_EQ(gguf_get_arr_str(*g, s, 0), "");
    // -1 is what a failed search returns, 2 is the first id after the two keys, and 1 << 40 would
    // turn into the valid id 0 if it were cut to 32 bits.
    for (int64_t bad : {int64_t(-1), int64_t(2), int64_t(1) << 40}) {
        EXPECT_EQ(gguf_get_kv_type(*g, bad), -1);
        EXPECT_EQ(gguf_get_val_i32(*g, bad), 0);
        EXPECT_EQ(gguf_get_val_str(*g, bad), "");
        // The file has no tables, so the tensor getters must refuse each of these ids as well.
        EXPECT_EQ(gguf_get_tensor_name(*g, bad), "");
        EXPECT_EQ(gguf_get_tensor_offset(*g, bad), 0u);
    }
}

TEST(Gguf, WriterRefusesTablesWhoseBytesDoNotMatchTheirShape) {
    struct bad_table {
        const char* what;
        int32_t type;
        std::vector<int64_t> ne;
        size_t bytes;
    };
    // Each row breaks one rule. Four floats need 16 bytes, not 15; one Q8_0 block is 34 bytes, not
    // 35; and 16 elements are half a Q4_0 block, even though 9 bytes would be half its size.
    const bad_table cases[] = {
        {"too few bytes", VEK_TYPE_F32, {4}, 15},
        {"too many bytes", VEK_TYPE_Q8_0, {32}, 35},
        {"row not a whole block", VEK_TYPE_Q4_0, {16}, 9},
        {"unknown type", 99, {4}, 4},
        {"five dimensions", VEK_TYPE_F32, {1, 1, 1, 1, 1}, 4},
        {"no dimensions", VEK_TYPE_F32, {}, 0},
    };
    for (const bad_table& c : cases) {
        gguf_writer w;
        w.add_tensor("t", c.type, c.ne, std::vector<uint8_t>(c.bytes));
        std::string err;
        // add_tensor reports nothing itself; a bad table comes to light when the file is written.
        EXPECT_FALSE(w.write(temp_path("bad.gguf"), err)) << c.what;
        EXPECT_NE(err, "") << c.what;
    }
    gguf_writer w;
    // 48 is a multiple of 16 but not a power of two. The writer holds no tables here, so the
    // alignment alone must cause the refusal.
    w.set_alignment(48);
    std::string err;
    EXPECT_FALSE(w.write(temp_path("bad.gguf"), err));
}

TEST(Gguf, FilesThatCannotBeOpenedAreRefusedWithAReason) {
    std::string err;
    EXPECT_FALSE(gguf_init_from_file(temp_path("does-not-exist.gguf"), err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
    err.clear();
    // A folder can be there and still not be readable as a file. How that fails depends on the
    // system, so only the presence of a reason is checked.
    EXPECT_FALSE(gguf_init_from_file(std::filesystem::temp_directory_path().string(), err));
    EXPECT_NE(err, "");
}

// ---- Corrupt files ---------------------------------------------------------------------------------

// Builds GGUF bytes by hand, so every field can be set to a bad value.
struct raw {
    std::vector<uint8_t> b;
    // The integer helpers copy the value as it lies in memory, which matches GGUF's little-endian
    // layout on a little-endian machine. Each helper returns the object, so a file reads as one
    // chain in field order.
    raw& u32(uint32_t v) { return put(&v, 4); }
    raw& i32(int32_t v) { return put(&v, 4); }
    raw& u64(uint64_t v) { return put(&v, 8); }
    raw& i64(int64_t v) { return put(&v, 8); }
    // A GGUF string is a 64-bit length and then the bytes, with no terminator. Cases that need a
    // false length write it with u64 and add the bytes themselves.
    raw& str(const std::string& s) {
        u64(s.size());
        return put(s.data(), s.size());
    }
    raw& put(const void* p, size_t n) {
        auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    // Takes 24 bytes: magic 4, version 4 and two counts of 8. The counts are written as given and
    // need not match what follows, which several cases depend on.
    raw& header(uint64_t n_tensors, uint64_t n_kv, uint32_t version = 3) {
        put("GGUF", 4);
        u32(version);
        u64(n_tensors);
        return u64(n_kv);
    }
    // Fills with zeros up to the next multiple of a, as from 57 to 64 for 32, and adds nothing
    // when the size already fits. a must not be zero.
    raw& pad(size_t a) {
        while (b.size() % a) b.push_back(0);
        return *this;
    }
    // Often used as filler after a bad field, so that the reader meets that field and not simply
    // the end of the file.
    raw& zeros(size_t n) {
        b.resize(b.size() + n);
        return *this;
    }
    // Table directory entry.
    raw& table(const std::string& name, std::vector<int64_t> ne, int32_t type, uint64_t offset) {
        // The order is fixed by the format: name, number of dimensions, the dimensions, type,
        // offset. The count comes from ne, so a false count has to be written by hand.
        str(name);
        u32(static_cast<uint32_t>(ne.size()));
        for (int64_t n : ne) i64(n);
        i32(type);
        return u64(offset);
    }
};

struct corrupt_case {
    const char* name;
    // A function rather than ready bytes, so each file is built only when its own test runs.
    std::function<std::vector<uint8_t>()> make;
    const char* reason;  // a part of the expected reason
};

void PrintTo(const corrupt_case& c, std::ostream* os) { *os << c.name; }

// A file with the single table "t" and data zero bytes behind it. Padding to 32, the default
// alignment, puts the data section where the reader expects it, so type, shape, offset and data
// length alone decide the outcome. Eight floats need 32 bytes, for example, so 31 is one too few.
std::vector<uint8_t> one_table_file(int32_t type, std::vector<int64_t> ne, uint64_t offset, size_t data) {
    raw r;
    r.header(1, 0).table("t", ne, type, offset).pad(32).zeros(data);
    return r.b;
}

// The rest of each file is kept valid, so that the check named by the reason is the one that
// refuses it. In "table offset wraps", 32 bytes at offset 2^64 - 32 end at 0 in 64-bit arithmetic;
// the offset is aligned, so only a range check that allows for the wrap refuses it.
const corrupt_case k_corrupt[] = {
    {"empty", [] { return std::vector<uint8_t>{}; }, "shorter than a GGUF header"},
    {"truncated header",
     [] {
         auto b = raw().header(0, 0).b;
         // Cuts the 24-byte header inside its first count, after a correct magic and version.
         b.resize(10);
         return b;
     },
     "shorter than a GGUF header"},
    {"bad magic",
     [] {
         auto b = raw().header(0, 0).b;
         b[0] = 'X';
         return b;
     },
     "bad magic"},
    {"version 1", [] { return raw().header(0, 0, 1).b; }, "version 1"},
    {"version 4", [] { return raw().header(0, 0, 4).b; }, "unsupported GGUF version 4"},
    {"big-endian", [] { return raw().header(0, 0, 0x03000000).b; }, "big-endian"},
    {"huge key count", [] { return raw().header(0, 1ull << 62).b; }, "key count"},
    {"huge table count", [] { return raw().header(~0ull, 0).b; }, "table count"},
    {"key past the end", [] { return raw().header(0, 1).u64(1000).put("ab", 2).zeros(8).b; }, "runs past the end"},
    {"key length of 2^64-1", [] { return raw().header(0, 1).u64(~0ull).zeros(16).b; }, "runs past the end"},
    {"string value past the end",
     [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_STRING).u64(1ull << 40).zeros(8).b; }, "runs past the end"},
    {"truncated scalar", [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_UINT64).u32(1).b; }, "truncated value"},
    {"unknown key type", [] { return raw().header(0, 1).str("k").i32(13).u64(0).b; }, "unknown type 13"},
    {"negative key type", [] { return raw().header(0, 1).str("k").i32(-1).u64(0).b; }, "unknown type -1"},
    {"huge array",
     [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT32).u64(1ull << 62).zeros(8).b; },
     "runs past the end"},
    {"huge string array",
     [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(1ull << 40).zeros(64).b; },
     "more than the file holds"},
    {"array string past the end",
     [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(1).u64(99).b; },
     "runs past the end"},
    {"array of arrays",
     [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_ARRAY).i32(GGUF_TYPE_ARRAY).u64(0).zeros(8).b; },
     "holds arrays"},
    {"array of an unknown type",
     [] { return raw().header(0, 1).str("k").i32(GGUF_TYPE_ARRAY).i32(77).u64(0).zeros(8).b; }, "unknown element type"},
    {"duplicate key",
     [] {
         // Both entries are complete and hold the same value; the repeated name alone is refused,
         // even though nothing conflicts.
         return raw()
             .header(0, 2)
             .str("k")
             .i32(GGUF_TYPE_UINT8)
             .put("\1", 1)
             .str("k")
             .i32(GGUF_TYPE_UINT8)
             .put("\1", 1)
             .zeros(16)
             .b;
     },
     "appears twice"},
    {"alignment not a power of two",
     [] { return raw().header(0, 1).str("general.alignment").i32(GGUF_TYPE_UINT32).u32(48).zeros(16).b; },
     "not a power of two"},
    {"alignment zero",
     [] { return raw().header(0, 1).str("general.alignment").i32(GGUF_TYPE_UINT32).u32(0).zeros(16).b; },
     "not a power of two"},
    {"alignment of the wrong type",
     [] { return raw().header(0, 1).str("general.alignment").i32(GGUF_TYPE_UINT64).u64(32).zeros(16).b; },
     "not an unsigned 32-bit"},
    {"table name past the end",
     [] {
         auto b = raw().header(1, 0).u64(500).zeros(40).b;
         return b;
     },
     "runs past the end"},
    {"unknown table type", [] { return one_table_file(31, {4}, 0, 16); }, "unknown type 31"},
    {"negative table type", [] { return one_table_file(-3, {4}, 0, 16); }, "unknown type -3"},
    {"5 dimensions",
     [] {
         return one_table_file(VEK_TYPE_F32, {1, 1, 1, 1, 1}, 0, 16);
     },
     "5 dimensions"},
    {"0 dimensions", [] { return one_table_file(VEK_TYPE_F32, {}, 0, 16); }, "0 dimensions"},
    {"huge dimension count",
     [] {
         // Only 64 bytes follow a claim of over four billion dimensions, so the count has to be
         // checked before it is used to read them.
         raw r;
         r.header(1, 0).str("t").u32(0xffffffffu).zeros(64);
         return r.b;
     },
     "dimensions"},
    {"negative dimension", [] { return one_table_file(VEK_TYPE_F32, {-4}, 0, 16); }, "negative dimension"},
    {"dimension product overflows",
     [] {
         // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would pass for an empty table.
         return one_table_file(VEK_TYPE_F32, {1ll << 32, 1ll << 32}, 0, 16);
     },
     "too many elements"},
    {"byte size overflows",
     [] {
         // The 2^62 elements still fit in 64 bits, but at 8 bytes each they make 2^65, so the size
         // needs an overflow check of its own.
         return one_table_file(VEK_TYPE_F64, {1ll << 31, 1ll << 31}, 0, 16);
     },
     "too large"},
    {"row not a whole block", [] { return one_table_file(VEK_TYPE_Q4_0, {48}, 0, 64); }, "not a multiple of its block"},
    {"table past the end", [] { return one_table_file(VEK_TYPE_F32, {8}, 0, 31); }, "runs past the end"},
    {"table offset past the end", [] { return one_table_file(VEK_TYPE_F32, {1}, 1ull << 40, 64); },
     "runs past the end"},
    {"table offset wraps", [] { return one_table_file(VEK_TYPE_F32, {8}, ~0ull - 31, 64); }, "runs past the end"},
    {"table offset not aligned", [] { return one_table_file(VEK_TYPE_F32, {1}, 4, 64); }, "not aligned"},
    {"data section past the end",
     [] {
         raw r;
         // The directory ends at byte 57, and without padding the file stops before the data
         // section at 64. The table is empty, yet having a table at all makes the section
         // necessary.
         r.header(1, 0).table("t", {0}, VEK_TYPE_F32, 0);
         return r.b;
     },
     "past the end"},
    {"duplicate table",
     [] {
         raw r;
         // The offsets 0 and 32 are both aligned and inside the data, so only the repeated name is
         // wrong.
         r.header(2, 0).table("t", {1}, VEK_TYPE_F32, 0).table("t", {1}, VEK_TYPE_F32, 32).pad(32).zeros(64);
         return r.b;
     },
     "appears twice"},
    {"truncated table entry",
     [] {
         raw r;
         // Two dimensions are announced. The 12 zero bytes after the first one serve as the second
         // dimension and the type, so the entry breaks off where its offset should be.
         r.header(1, 0).str("t").u32(2).i64(4);
         r.zeros(12);
         return r.b;
     },
     "truncated"},
};

class GgufCorrupt : public ::testing::TestWithParam<corrupt_case> {};

TEST_P(GgufCorrupt, IsRefusedWithAReason) {
    std::vector<uint8_t> b = GetParam().make();
    // Exact-size heap copy, so the address sanitizer (when used) sees any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    std::string err;
    EXPECT_FALSE(gguf_init_from_memory(exact.get(), b.size(), err));
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << "reason: " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);  // one line

    // The same through a file.
    std::string path = temp_path(std::string("corrupt-") + std::to_string(getpid()) + ".gguf");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reader opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    std::string ferr;
    EXPECT_FALSE(gguf_init_from_file(path, ferr));
    // Both ways in must give the same text, so a reason about the contents cannot include the
    // file's path.
    EXPECT_EQ(ferr, err);
}

INSTANTIATE_TEST_SUITE_P(Cases, GgufCorrupt, ::testing::ValuesIn(k_corrupt), [](const auto& i) {
    // GoogleTest takes only letters, digits and underscores, so "key length of 2^64-1" becomes
    // key_length_of_2_64_1. Case names must still differ from each other after this.
    std::string n = i.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

TEST(Gguf, AFileWithNoTablesMayEndBeforeItsDataSection) {
    raw r;
    r.header(0, 1).str("k").i32(GGUF_TYPE_UINT8).put("\1", 1);  // 37 bytes, data section would start at 64
    std::string err;
    // Without tables nothing is read from the data section, so the reader accepts that it is
    // absent. data_offset is still rounded up to the alignment and here lies past the end of the
    // bytes; do not read there without a table.
    auto g = gguf_init_from_memory(r.b.data(), r.b.size(), err);
    ASSERT_TRUE(g) << err;
    EXPECT_EQ(g->data_offset, 64u);
}

TEST(Gguf, EveryTruncationOfAValidFileIsRefused) {
    gguf_writer w;
    w.set_u32("a", 1);
    w.set_str("b", "text");
    const float f[] = {1, 2};
    w.set_arr("c", GGUF_TYPE_FLOAT32, f, 2);
    w.set_arr_str("d", {"x", "yz"});
    w.add_tensor("t0", VEK_TYPE_F32, {4}, std::vector<uint8_t>(16, 1));
    // Two rows of one 34-byte block each, 68 bytes. This table has to stay last, because the
    // computation of last_end uses its size.
    w.add_tensor("t1", VEK_TYPE_Q8_0, {32, 2}, std::vector<uint8_t>(68, 2));
    std::vector<uint8_t> b = w.to_bytes();
    std::string err;
    // The whole file must be valid first, or the refusals below would prove nothing about the
    // cuts.
    ASSERT_TRUE(gguf_init_from_memory(b.data(), b.size(), err)) << err;
    // The last table ends exactly at the end of the file (68 bytes padded to 96), so removing its
    // padding keeps the file valid; any cut into real bytes must fail.
    size_t last_end = b.size() - 96 + 68;
    // Starts with an empty file and ends with one that lacks only the last byte of t1.
    for (size_t n = 0; n < last_end; ++n) {
        std::vector<uint8_t> cut(b.begin(), b.begin() + n);
        // Cleared each time, so that a reason left by the previous cut cannot satisfy the check.
        err.clear();
        EXPECT_FALSE(gguf_init_from_memory(cut.data(), cut.size(), err)) << "cut at " << n;
        EXPECT_NE(err, "") << "cut at " << n;
    }
    EXPECT_TRUE(gguf_init_from_memory(b.data(), last_end, err)) << err;
}

TEST(Gguf, ByteFlipsNeverCrash) {
    // Every single-byte change of a small valid file either parses into a directory that lies inside
    // the file, or fails with a reason.
    gguf_writer w;
    w.set_u32("a", 1);
    w.set_arr_str("d", {"x", "yz"});
    w.add_tensor("t0", VEK_TYPE_F16, {4, 2}, std::vector<uint8_t>(16, 1));
    std::vector<uint8_t> b = w.to_bytes();
    for (size_t i = 0; i < b.size(); ++i) {
        // Zero and 0xff push counts and lengths to extremes, the flipped top bit changes signs and
        // sizes, and adding one gives near misses. A value may equal the old byte, and 0xff + 1
        // wraps to 0; both are harmless, as an unchanged file simply parses.
        for (uint8_t v : {uint8_t(0), uint8_t(0xff), uint8_t(b[i] ^ 0x80), uint8_t(b[i] + 1)}) {
            std::vector<uint8_t> m = b;
            m[i] = v;
            std::string err;
            auto g = gguf_init_from_memory(m.data(), m.size(), err);
            // Either outcome is allowed, since a change inside a value or the table data leaves a
            // valid file; only a refusal without a reason is wrong.
            if (!g) {
                EXPECT_NE(err, "");
                continue;
            }
            for (const vek_tensor& t : g->tensors)
                EXPECT_LE(g->data_offset + t.offset + t.nbytes(), m.size()) << "byte " << i;
        }
    }
}

}  // namespace
