// vek_file (block and lazy modes, kept copies, dropping the data, missing tables) and the model-file
// maker (seeded generator, quantisers against a plain decode, the writer registry).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>

#include "maker/maker.h"
#include "runtime/model.h"
#include "support/temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Writes small GGUF files into a temporary folder, loads them through vek_file and checks where
// each table's bytes lie, how long they live and what goes to stderr. A block load puts the tables
// into one aligned allocation, while a lazy load leaves their data null until need() reads them
// and done() lets them go. In both modes keep() moves a table to a private copy that outlives
// drop_data(). The later tests run the model-file maker through its registry of kinds, then check
// its random numbers, conversions and quantisers, the last against decoders written here.
constexpr uintptr_t k_mib2 = 2u << 20;

class ModelFile : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // write the path still comes back, and the caller's load is what stops the test. A second call
    // with the default name writes to the same path again.
    std::string write(gguf_writer& w, const std::string& name = "m.gguf") {
        std::string path = (dir / name).string(), err;
        EXPECT_TRUE(w.write(path, err)) << err;
        return path;
    }

    // Byte i is seed + 7i, cut to eight bits: seed 1 gives 1, 8, 15 and so on. Tables with
    // different seeds differ at every position, and a read that starts too early or late shows up
    // unless it is off by a multiple of 256.
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
        return b;
    }

    // Three tables: 100 bytes, 64 bytes, 204 bytes.
    std::string three_tables() {
        // The byte counts follow from the types: 25 and 16 floats of 4 bytes give 100 and 64, and
        // 64 x 3 values of Q8_0 are 6 blocks of 34 bytes, 204.
        gguf_writer w;
        w.add_tensor("a", VEK_TYPE_F32, {25}, pattern(100, 1));
        w.add_tensor("b", VEK_TYPE_F32, {16}, pattern(64, 2));
        w.add_tensor("c", VEK_TYPE_Q8_0, {64, 3}, pattern(204, 3));
        return write(w);
    }

    // A missing table or one without data counts as not holding the bytes. The sizes are compared
    // before memcmp, which would otherwise read past the shorter side.
    static bool holds(const vek_tensor* t, const std::vector<uint8_t>& bytes) {
        return t && t->data && t->nbytes() == bytes.size() && std::memcmp(t->data, bytes.data(), bytes.size()) == 0;
    }

    // The table itself must not be null. After the block is gone, b is null and the answer is
    // false.
    static bool in_block(const vek_file& f, const vek_tensor* t) {
        auto* p = static_cast<const uint8_t*>(t->data);
        auto* b = static_cast<const uint8_t*>(f.block);
        return b && p >= b && p < b + f.block_bytes;
    }

    morvel_test::temp_dir tmp{"morvel-model"};
    // Refers into tmp, so it must stay declared after it: members are set up in the order they are
    // declared.
    const std::filesystem::path& dir = tmp.dir;
};

// ---- Block mode ------------------------------------------------------------------------------------

TEST_F(ModelFile, NoTablesGiveABlockOfExactly2MiB) {
    gguf_writer w;
    w.set_u32("k", 1);
    vek_file f;
    ASSERT_TRUE(f.load(write(w), false, false));
    ASSERT_NE(f.block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.block) % k_mib2, 0u);
    // No table bytes round up to nothing, which leaves just the 2 MiB that a block has to spare.
    EXPECT_EQ(f.block_alloc, k_mib2);
    EXPECT_EQ(f.block_bytes, 0u);
    CaptureStderr();
    f.drop_data();
    f.drop_data();  // the second call prints nothing
    EXPECT_EQ(GetCapturedStderr(), "vek: 0 MB of the file let go, 0 MB kept\n");
    EXPECT_EQ(f.block, nullptr);
}

TEST_F(ModelFile, BlockHoldsTablesInFileOrderOn64ByteSteps) {
    vek_file f;
    ASSERT_TRUE(f.load(three_tables(), false, false));
    vek_tensor* a = f.get("a", true);
    vek_tensor* b = f.get("b", true);
    vek_tensor* c = f.get("c", true);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.block) % k_mib2, 0u);
    EXPECT_EQ(a->data, f.block);
    EXPECT_EQ(static_cast<uint8_t*>(b->data) - static_cast<uint8_t*>(a->data), 128);  // 100 bytes, then 64
    EXPECT_EQ(static_cast<uint8_t*>(c->data) - static_cast<uint8_t*>(b->data), 64);
    // The last table is padded as well: its 204 bytes take 256, for a total of 448.
    EXPECT_EQ(f.block_bytes, 128u + 64u + 256u);
    EXPECT_EQ(f.block_alloc, 2 * k_mib2);  // rounded up to 2 MiB plus 2 MiB to spare
    EXPECT_TRUE(holds(a, pattern(100, 1)));
    EXPECT_TRUE(holds(b, pattern(64, 2)));
    EXPECT_TRUE(holds(c, pattern(204, 3)));
    EXPECT_EQ(f.lazy_file, nullptr);
    EXPECT_TRUE(f.need(a));  // data already there
    EXPECT_TRUE(f.ok());
}

TEST_F(ModelFile, FastKernelsFallBackToTheBlock) {
    gguf_writer w;
    // Q4_0 packs 32 values into 18 bytes, so a row of 32 takes 18 bytes and a row of 64 takes 36.
    // The tables differ in row count, dimensions and type, and each must end up in the same place.
    w.add_tensor("token_embd.weight", VEK_TYPE_Q4_0, {32, 8}, pattern(8 * 18, 1));
    w.add_tensor("blk.0.ffn_up.weight", VEK_TYPE_Q4_0, {64, 16}, pattern(16 * 36, 2));
    w.add_tensor("rows12", VEK_TYPE_Q4_0, {32, 12}, pattern(12 * 18, 3));
    w.add_tensor("three_d", VEK_TYPE_Q4_0, {32, 8, 2}, pattern(16 * 18, 4));
    w.add_tensor("half", VEK_TYPE_F16, {8, 8}, pattern(128, 5));
    std::string path = write(w);
    // With no buffer type for repacked tables, asking for fast kernels must change nothing: tables
    // go to the block, or wait unread in lazy mode.
    EXPECT_EQ(vek_repack_buft(), nullptr);
    for (bool lazy : {false, true}) {
        vek_file f;
        CaptureStderr();
        ASSERT_TRUE(f.load(path, true, lazy));
        EXPECT_EQ(GetCapturedStderr(), "");  // no fast-kernel line: nothing went there
        EXPECT_EQ(f.fast, nullptr);
        for (const char* name : {"token_embd.weight", "blk.0.ffn_up.weight", "rows12", "three_d", "half"}) {
            vek_tensor* t = f.get(name, true);
            ASSERT_NE(t, nullptr);
            if (lazy) {
                EXPECT_EQ(t->data, nullptr) << name;
            } else {
                EXPECT_TRUE(in_block(f, t)) << name;
            }
        }
    }
}

// ---- Lazy mode -------------------------------------------------------------------------------------

TEST_F(ModelFile, LazyReadsATableOnceWhenNeededAndFreesItWhenDone) {
    vek_file f;
    ASSERT_TRUE(f.load(three_tables(), false, true));
    EXPECT_EQ(f.block, nullptr);
    EXPECT_NE(f.lazy_file, nullptr);
    for (const vek_tensor& t : *f.ctx) EXPECT_EQ(t.data, nullptr) << t.name;  // nothing read at load

    vek_tensor* a = f.get("a", true);
    vek_tensor* b = f.get("b", true);
    f.done(b);  // never needed: nothing changes
    EXPECT_EQ(b->data, nullptr);
    EXPECT_TRUE(f.lazy.empty());

    ASSERT_TRUE(f.need(a));
    void* first = a->data;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    EXPECT_TRUE(holds(a, pattern(100, 1)));
    ASSERT_TRUE(f.need(a));
    EXPECT_EQ(a->data, first);  // read once
    EXPECT_EQ(f.lazy.size(), 1u);
    // One done() frees the table although need() was called twice, so calls are not counted. Code
    // that shares a table must not call done() while another user still reads it.
    f.done(a);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_TRUE(f.lazy.empty());
    // A null table is refused, so the result of a failed get() can be passed straight on.
    EXPECT_FALSE(f.need(nullptr));
}

TEST_F(ModelFile, CloseLazyFreesEveryTableReadSilently) {
    vek_file f;
    ASSERT_TRUE(f.load(three_tables(), false, true));
    vek_tensor* a = f.get("a", true);
    vek_tensor* c = f.get("c", true);
    ASSERT_TRUE(f.need(a) && f.need(c));
    CaptureStderr();
    // Both tables were read and never given back with done(). Closing frees them and clears their
    // data pointers, so neither is left pointing at freed memory.
    f.close_lazy();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(c->data, nullptr);
    EXPECT_TRUE(f.lazy.empty());
    EXPECT_EQ(f.lazy_file, nullptr);
    EXPECT_FALSE(f.need(a));  // no file to read from any more
}

TEST_F(ModelFile, AShortReadFailsNeedAndLeavesNothingBehind) {
    std::string path = three_tables();
    vek_file f;
    ASSERT_TRUE(f.load(path, false, true));
    // The header was parsed at load, so only the later read can notice the cut. It leaves 50 of
    // the 100 bytes of table a, which makes the read come up short instead of finding nothing.
    std::filesystem::resize_file(path, f.gguf->data_offset + 50);  // the file shrinks after opening
    vek_tensor* a = f.get("a", true);
    CaptureStderr();
    EXPECT_FALSE(f.need(a));
    EXPECT_EQ(GetCapturedStderr(), "vek: short read on a\n");
    // The data stays null after a failed read, so a half-filled table cannot pass for a good one.
    EXPECT_EQ(a->data, nullptr);
    EXPECT_TRUE(f.lazy.empty());
}

// ---- Kept copies and dropping the data -------------------------------------------------------------

TEST_F(ModelFile, KeepCopiesOnceAndTheCopyOutlivesDropData) {
    vek_file f;
    ASSERT_TRUE(f.load(three_tables(), false, false));
    vek_tensor* a = f.keep("a", true);
    ASSERT_NE(a, nullptr);
    // keep() returns the same table with its data pointer moved out of the block, so code that
    // already holds the table sees the private copy too.
    EXPECT_FALSE(in_block(f, a));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % 64, 0u);
    EXPECT_TRUE(holds(a, pattern(100, 1)));
    void* copy = a->data;
    EXPECT_EQ(f.keep("a", true), a);  // no second copy
    EXPECT_EQ(a->data, copy);
    EXPECT_EQ(f.kept.size(), 1u);

    CaptureStderr();
    f.drop_data();
    EXPECT_EQ(GetCapturedStderr(), "vek: 0 MB of the file let go, 0 MB kept\n");
    EXPECT_TRUE(holds(a, pattern(100, 1)));
    // The table can still be looked up after the drop, but its data is null. Whoever needs the
    // values later must have called keep() first.
    EXPECT_EQ(f.get("b", true)->data, nullptr);
    EXPECT_EQ(f.get("c", true)->data, nullptr);
    EXPECT_EQ(f.keep("a", true), a);  // still the same copy
    EXPECT_EQ(f.kept.size(), 1u);
}

TEST_F(ModelFile, DropDataReportsMegabytesLetGoAndKept) {
    gguf_writer w;
    w.add_tensor("big", VEK_TYPE_F32, {1 << 19}, std::vector<uint8_t>(2u << 20, 1));   // 2 MB
    w.add_tensor("kept", VEK_TYPE_F32, {3 << 18}, std::vector<uint8_t>(3u << 20, 2));  // 3 MB
    vek_file f;
    ASSERT_TRUE(f.load(write(w), false, false));
    EXPECT_EQ(f.block_alloc, 4 * k_mib2);  // 5 MiB rounded up to 6, plus 2 MiB to spare
    ASSERT_NE(f.keep("kept", true), nullptr);
    CaptureStderr();
    f.drop_data();
    // The amount let go is the whole block, 2 + 3 MB, and includes the original bytes of the kept
    // table. Its private copy is counted apart, as the 3 MB kept.
    EXPECT_EQ(GetCapturedStderr(), "vek: 5 MB of the file let go, 3 MB kept\n");
}

TEST_F(ModelFile, KeepInLazyModeMovesTheTableToAPrivateCopy) {
    gguf_writer w;
    w.add_tensor("a", VEK_TYPE_F32, {1024}, pattern(4096, 1));
    w.add_tensor("b", VEK_TYPE_F32, {16}, pattern(64, 2));
    vek_file f;
    ASSERT_TRUE(f.load(write(w), false, true));
    vek_tensor* a = f.keep("a", true);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(holds(a, pattern(4096, 1)));
    // The kept table is listed in `kept` and not in `lazy`, so dropping the lazily read tables
    // does not take it along.
    EXPECT_TRUE(f.lazy.empty());
    EXPECT_EQ(f.kept.size(), 1u);
    EXPECT_EQ(f.keep("a", true), a);
    EXPECT_EQ(f.kept.size(), 1u);

    vek_tensor* b = f.get("b", true);
    ASSERT_TRUE(f.need(b));
    CaptureStderr();
    // Table b was read and never given back. The first call frees it and closes the file, and the
    // second adds no line to the one expected below.
    f.drop_data();
    f.drop_data();
    EXPECT_EQ(GetCapturedStderr(), "vek: the file was read table by table, 4 KB kept\n");
    EXPECT_EQ(b->data, nullptr);
    EXPECT_TRUE(holds(a, pattern(4096, 1)));
    EXPECT_EQ(f.lazy_file, nullptr);
}

TEST_F(ModelFile, FreeBlockLeavesTheTablesAlone) {
    vek_file f;
    ASSERT_TRUE(f.load(three_tables(), false, false));
    vek_tensor* a = f.get("a", true);
    void* before = a->data;
    f.free_block();
    EXPECT_EQ(f.block, nullptr);
    EXPECT_EQ(f.block_bytes, 0u);
    // The pointer keeps its old address although the block is gone, so it may be compared but not
    // read. Clearing the tables' pointers is the part that drop_data() does.
    EXPECT_EQ(a->data, before);
    CaptureStderr();
    f.drop_data();  // nothing left to drop
    EXPECT_EQ(GetCapturedStderr(), "");
}

// ---- Keys ------------------------------------------------------------------------------------------

TEST_F(ModelFile, KeysAreReadOnlyFromTheirOwnTypes) {
    gguf_writer w;
    w.set_i32("i32", -1);
    // Too large for a signed 32-bit number, so it comes back right only if it is widened without a
    // sign.
    w.set_u32("u32", 4000000000u);
    w.set_u64("u64", 1ull << 40);
    w.set_u8("u8", 5);
    w.set_i64("i64", -7);
    w.set_str("str", "12");
    w.set_f32("f32", 2.5f);
    w.set_f64("f64", 2.5);
    vek_file f;
    ASSERT_TRUE(f.load(write(w), false, false));
    struct key_case {
        const char* key;
        int64_t i;
        float f;
    };
    // The fallbacks 99 and 9.0 are values that no key holds, so getting one back proves that the
    // key was not read. Integers come from i32, u32 and u64 only, and floats from f32 only: even
    // the i64 key gives the fallback.
    const key_case cases[] = {
        {"i32", -1, 9.0f}, {"u32", 4000000000ll, 9.0f}, {"u64", 1ll << 40, 9.0f},
        {"u8", 99, 9.0f},  {"i64", 99, 9.0f},           {"str", 99, 9.0f},
        {"f32", 99, 2.5f}, {"f64", 99, 9.0f},           {"absent", 99, 9.0f},
    };
    for (const key_case& c : cases) {
        EXPECT_EQ(f.key_i(c.key, 99), c.i) << c.key;
        EXPECT_EQ(f.key_f(c.key, 9.0f), c.f) << c.key;
    }
    ASSERT_NE(f.key("str"), nullptr);
    EXPECT_EQ(f.key("str")->str, "12");
    EXPECT_EQ(f.key("absent"), nullptr);
}

// ---- Failures --------------------------------------------------------------------------------------

TEST_F(ModelFile, AMissingRequiredTableFailsTheLoadInsteadOfTheProcess) {
    vek_file f;
    ASSERT_TRUE(f.load(three_tables(), false, false));
    CaptureStderr();
    EXPECT_EQ(f.get("absent", false), nullptr);
    EXPECT_EQ(f.keep("absent", false), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(f.ok());

    CaptureStderr();
    EXPECT_EQ(f.get("first", true), nullptr);
    EXPECT_EQ(f.keep("second", true), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "vek: missing tensor first\nvek: missing tensor second\n");
    // A failed required lookup is remembered in the file object. A loader can therefore fetch its
    // tables one after another and ask ok() once at the end.
    EXPECT_TRUE(f.missing);
    EXPECT_FALSE(f.ok());
    // Later misses are printed but do not replace the first name.
    EXPECT_EQ(f.missing_name, "first");
    EXPECT_NE(f.get("a", true), nullptr);  // other lookups go on working
}

TEST_F(ModelFile, AKeepThatCannotReadItsTableFailsTheLoad) {
    std::string path = three_tables();
    vek_file f;
    ASSERT_TRUE(f.load(path, false, true));
    // Table b starts after the 100 bytes of table a, so with 10 bytes of data left none of it can
    // be read.
    std::filesystem::resize_file(path, f.gguf->data_offset + 10);
    CaptureStderr();
    EXPECT_EQ(f.keep("b", true), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "vek: short read on b\n");
    // The file does list this table, but a required copy that cannot be filled counts as missing
    // all the same, so ok() covers read errors too.
    EXPECT_TRUE(f.missing);
    EXPECT_EQ(f.missing_name, "b");
    EXPECT_TRUE(f.kept.empty());
    EXPECT_TRUE(f.lazy.empty());
}

// A file that cannot be loaded prints nothing of its own: what is wrong goes back in `error`, which the
// loader's caller names with the file on one line (a damaged file once gave three lines, the first
// "cannot read" though the file was read).
TEST_F(ModelFile, UnreadableFilesFailTheLoadWithTheirReasonAndNoLineOfTheirOwn) {
    std::string absent = (dir / "absent.gguf").string();
    std::string bad = (dir / "bad.gguf").string();
    std::string damaged = (dir / "damaged.gguf").string();
    std::ofstream(bad) << "not a model file at all";
    {
        std::filesystem::copy_file(three_tables(), damaged);
        // The braces around this stream close it, and so write out the change, before the file is
        // loaded.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8);  // the table count, after the magic and the version
        // Six bytes of 255 and two of 0, lowest byte first, make 2^48 - 1 = 281474976710655, the
        // count named in the expected reason. The length is given because the text holds zero
        // bytes.
        f.write("\xff\xff\xff\xff\xff\xff\x00\x00", 8);
    }
    const std::pair<std::string, std::string> cases[] = {
        {absent, "No such file or directory"},
        {bad, "not a GGUF file"},
        {damaged, "table count 281474976710655 is more than the file can hold"},
    };
    for (const auto& [path, reason] : cases) {
        for (bool lazy : {false, true}) {
            vek_file f;
            CaptureStderr();
            EXPECT_FALSE(f.load(path, false, lazy));
            EXPECT_EQ(GetCapturedStderr(), "") << path;
            EXPECT_NE(f.error.find(reason), std::string::npos) << f.error;
            EXPECT_EQ(f.get("a", false), nullptr);  // a failed file answers lookups safely
            EXPECT_EQ(f.key_i("k", 3), 3);
        }
    }
}

// ---- The maker -------------------------------------------------------------------------------------

TEST_F(ModelFile, TheMakersSampleFileLoadsWithEveryTable) {
    maker_args a;
    a.out = (dir / "sample.gguf").string();
    a.seed = 7;
    std::string err;
    ASSERT_TRUE(maker_run("gguf", a, err)) << err;
    vek_file f;
    ASSERT_TRUE(f.load(a.out, false, false));
    EXPECT_EQ(f.key_i("sample.i32", 0), -1);
    EXPECT_EQ(f.key_i("sample.u32", 0), 4000000000ll);
    // 0.15625 is 5/32, which a float holds exactly, so plain equality is right here.
    EXPECT_EQ(f.key_f("sample.f32", 0), 0.15625f);
    for (const char* type : {"F32", "F16", "BF16", "Q4_0", "Q4_1", "Q8_0", "Q6_K", "I8", "I16", "I32", "I64", "F64"}) {
        vek_tensor* t = f.get(std::string("sample.") + type, true);
        ASSERT_NE(t, nullptr) << type;
        EXPECT_STREQ(vek_type_name(t->type), type);
        // A row of 256 values is a whole number of blocks for each type listed, including Q6_K
        // with its blocks of 256.
        EXPECT_EQ(t->ne[0], 256);
        EXPECT_EQ(t->ne[1], 4);
        ASSERT_NE(t->data, nullptr);
    }
    vek_tensor* ones = f.get("sample.ones", true);
    ASSERT_NE(ones, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<const float*>(ones->data)[i], 1.0f);
    EXPECT_TRUE(f.ok());
}

TEST_F(ModelFile, TheSameSeedWritesTheSameFile) {
    auto make = [&](uint64_t seed, const char* name) {
        maker_args a;
        a.out = (dir / name).string();
        a.seed = seed;
        std::string err;
        EXPECT_TRUE(maker_run("gguf", a, err)) << err;
        std::ifstream in(a.out, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto one = make(3, "one.gguf");
    // The two files have different names, so this also shows that the output path does not get
    // into the contents.
    EXPECT_EQ(one, make(3, "two.gguf"));
    EXPECT_NE(one, make(4, "three.gguf"));
}

TEST(Maker, RegistryRefusesUnknownKindsBadSizesAndDoubleRegistration) {
    std::string err;
    maker_args a;
    a.out = "/nonexistent/x.gguf";
    EXPECT_FALSE(maker_run("no-such-kind", a, err));
    EXPECT_NE(err.find("unknown model kind"), std::string::npos);
    a.size = "huge";
    // The path cannot be written either, yet the complaint is about the size, so a bad size is
    // reported ahead of any trouble with the file.
    EXPECT_FALSE(maker_run("gguf", a, err));
    EXPECT_NE(err.find("tiny or full"), std::string::npos);
    a.size = "tiny";
    EXPECT_FALSE(maker_run("gguf", a, err));  // the writer's own failure reaches the caller
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;

    // A kind that is taken and an empty kind are both refused, and the search below shows that the
    // first "gguf" entry is still listed.
    EXPECT_FALSE(maker_register(maker_entry{"gguf", "again", [](const maker_args&, std::string&) { return true; }}));
    EXPECT_FALSE(maker_register(maker_entry{"", "no kind", [](const maker_args&, std::string&) { return true; }}));
    bool found = false;
    for (const maker_entry& e : maker_list()) found |= e.kind == "gguf";
    EXPECT_TRUE(found);
}

// A writer stopped half-way (here: one that fails after writing part of its file) leaves the file or
// folder that was there before untouched and nothing of its own; a writer that finishes replaces it whole.
TEST_F(ModelFile, TheMakerPutsAFileInPlaceOnlyWhenItIsWhole) {
    auto text_of = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The registry lasts as long as the process, so these kinds stay in it after the test. The
    // results are ignored because a repeated run finds the kinds taken, and the entries from the
    // first run do the same work.
    maker_register(maker_entry{"test-half", "writes half and fails", [](const maker_args& a, std::string& err) {
                                   std::ofstream(a.out, std::ios::binary) << "GGUF half";
                                   err = "stopped";
                                   return false;
                               }});
    maker_register(maker_entry{"test-whole", "writes a file", [](const maker_args& a, std::string&) {
                                   std::ofstream(a.out, std::ios::binary) << "new";
                                   return true;
                               }});
    maker_register(maker_entry{"test-folder", "writes a folder", [](const maker_args& a, std::string&) {
                                   std::filesystem::create_directories(a.out + "/voices");
                                   std::ofstream(a.out + "/voices/new.txt") << "new";
                                   return true;
                               }});
    const std::filesystem::path file = dir / "orsek.gguf", folder = dir / "sirel";
    std::ofstream(file) << "old";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "old.txt") << "old";

    std::string err;
    maker_args a;
    a.out = file.string();
    EXPECT_FALSE(maker_run("test-half", a, err));
    EXPECT_EQ(err, "stopped");
    // The writer did write to the path in its arguments. The old text survives because maker_run
    // gives the writer a path other than the caller's and moves the result into place only on
    // success.
    EXPECT_EQ(text_of(file), "old");
    EXPECT_TRUE(maker_run("test-whole", a, err)) << err;
    EXPECT_EQ(text_of(file), "new");
    a.out = folder.string();
    EXPECT_TRUE(maker_run("test-folder", a, err)) << err;
    EXPECT_EQ(text_of(folder / "voices/new.txt"), "new");
    // A folder is replaced and not merged: a file that the new run did not write must be gone.
    EXPECT_FALSE(std::filesystem::exists(folder / "old.txt"));
    // Nothing of the runs is left beside them.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"orsek.gguf", "sirel"}));
}

// The check the demo makes before it keeps a made file: each kind's whole file passes; the same file cut
// short by one byte, or by half, fails with its name.
TEST_F(ModelFile, TheMakersCheckFindsFilesCutShort) {
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> kinds = {
        {"orsek", {}}, {"whisper", {}}, {"vad", {}}, {"sirel-tokenizer", {}}};
    for (const auto& [kind, opts] : kinds) {
        SCOPED_TRACE(kind);
        maker_args a;
        a.out = (dir / ("m-" + kind)).string();
        a.opts = opts;
        std::string err;
        ASSERT_TRUE(maker_run(kind, a, err)) << err;
        std::string why;
        EXPECT_TRUE(maker_check(a.out, why)) << why;
        const uintmax_t size = std::filesystem::file_size(a.out);
        // Both lengths are worked out from the whole file first, and the second is the shorter, so
        // the same file can be cut twice without being made again.
        for (uintmax_t cut : {size - 1, size / 2}) {
            std::filesystem::resize_file(a.out, cut);
            EXPECT_FALSE(maker_check(a.out, why)) << cut;
            EXPECT_NE(why.find(a.out), std::string::npos) << why;
        }
    }
    // A folder is whole when every file in it is.
    maker_args a;
    a.out = (dir / "sirel").string();
    std::string err, why;
    ASSERT_TRUE(maker_run("sirel", a, err)) << err;
    EXPECT_TRUE(maker_check(a.out, why)) << why;
    // Damage to one file is enough to fail the folder, and the reason must name that file and not
    // just the folder.
    std::filesystem::resize_file(dir / "sirel/model.q8.gguf", 1000);
    EXPECT_FALSE(maker_check(a.out, why));
    EXPECT_NE(why.find("model.q8.gguf"), std::string::npos) << why;
}

TEST(Maker, ArgsReadOptions) {
    maker_args a;
    // The hex text shows that a 0x prefix is understood. "12x" must give the fallback and not 12:
    // a number followed by anything else is no number.
    a.opts = {{"n", "12"}, {"hex", "0x10"}, {"bad", "12x"}, {"f", "0.5"}};
    EXPECT_EQ(a.opt_i("n", 0), 12);
    EXPECT_EQ(a.opt_i("hex", 0), 16);
    EXPECT_EQ(a.opt_i("bad", -1), -1);
    EXPECT_EQ(a.opt_i("absent", 3), 3);
    EXPECT_EQ(a.opt_f("f", 0), 0.5);
    EXPECT_EQ(a.opt("absent", "d"), "d");
    EXPECT_TRUE(a.tiny());
    a.size = "full";
    EXPECT_FALSE(a.tiny());
}

TEST(Maker, RandomNumbersAreSeededAndWellSpread) {
    maker_rng a(42), b(42), c(43);
    for (int i = 0; i < 8; ++i) {
        uint64_t x = a.next();
        EXPECT_EQ(x, b.next());
        // Even neighbouring seeds must differ from the first number on, not drift apart later.
        EXPECT_NE(x, c.next());
    }
    maker_rng r(1);
    double sum = 0, sq = 0, usum = 0;
    // With 200000 draws the mean of the normal numbers has a standard error of about 0.002, and
    // their mean square one of about 0.003, so the limit of 0.02 leaves ample room. The seed is
    // fixed, so the outcome does not change between runs.
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        float u = r.uniform();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        usum += u;
        double z = r.normal();
        sum += z;
        sq += z * z;
        int64_t k = r.below(5);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 5);
    }
    EXPECT_NEAR(usum / n, 0.5, 0.01);
    EXPECT_NEAR(sum / n, 0.0, 0.02);
    EXPECT_NEAR(sq / n, 1.0, 0.02);
}

TEST(Maker, HalfAndBfloatConversionsRoundToNearestEven) {
    struct half_case {
        float f;
        uint16_t h;
    };
    // 65504 is the largest finite half, 1e6 overflows to infinity and 5.96e-8 is 2^-24, the
    // smallest half above zero. Halves near 1 are 1/1024 apart, so 1 + 3/2048 lies midway between
    // 0x3c01 and 0x3c02 and goes to the even one, 0x3c02.
    const half_case halves[] = {{1.0f, 0x3c00},
                                {-2.0f, 0xc000},
                                {65504.0f, 0x7bff},
                                {1e6f, 0x7c00},
                                {5.960464e-8f, 0x0001},
                                {0.0f, 0x0000},
                                {-0.0f, 0x8000},
                                {1.0f + 1.0f / 2048, 0x3c00},  // halfway: to even
                                {1.0f + 3.0f / 2048, 0x3c02}};
    for (const half_case& c : halves) {
        EXPECT_EQ(maker_f2h(c.f), c.h) << c.f;
    }
    // This format has 7 fraction bits, so values near 1 are 1/128 apart. 1 + 1/256 lies midway and
    // goes down to 0x3f80, while 1 + 3/256 goes up to 0x3f82, the even neighbour each time.
    const half_case bfloats[] = {
        {1.0f, 0x3f80}, {-2.0f, 0xc000}, {1.0f + 1.0f / 256, 0x3f80}, {1.0f + 3.0f / 256, 0x3f82}};
    for (const half_case& c : bfloats) {
        EXPECT_EQ(maker_f2bf(c.f), c.h) << c.f;
    }
    EXPECT_EQ(maker_h2f(0x3c00), 1.0f);
    EXPECT_EQ(maker_h2f(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(maker_bf2f(0x3f80), 1.0f);
    // Infinity and NaN differ only in the fraction bits, so a conversion that lost all of those
    // would turn NaN into infinity.
    EXPECT_TRUE(std::isnan(maker_bf2f(maker_f2bf(std::nanf("")))));
}

// Plain decodes of the block formats, written from the layouts (not from the maker's code).
float half(const uint8_t* p) { return maker_h2f(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

// b must hold whole blocks for all n values. Each value is decoded on its own from its index,
// which is slow but keeps every offset in plain view.
std::vector<float> reference_decode(int32_t type, const std::vector<uint8_t>& b, int64_t n) {
    std::vector<float> y(n);
    for (int64_t i = 0; i < n; ++i) {
        if (type == VEK_TYPE_Q4_0) {
            // A block is a 2-byte scale and 16 bytes of codes. The low halves of those bytes hold
            // values 0..15 and the high halves 16..31, so value 20 is the high half of byte 2 + 4.
            // Codes run from 0 to 15 and stand for -8..7 steps.
            const uint8_t* blk = &b[(i / 32) * 18];
            int j = i % 32;
            int nib = j < 16 ? blk[2 + j] & 15 : blk[2 + j - 16] >> 4;
            y[i] = half(blk) * (nib - 8);
        } else if (type == VEK_TYPE_Q4_1) {
            // Here the minimum follows the scale, so the codes start at byte 4 and count steps up
            // from that minimum, with no 8 taken off.
            const uint8_t* blk = &b[(i / 32) * 20];
            int j = i % 32;
            int nib = j < 16 ? blk[4 + j] & 15 : blk[4 + j - 16] >> 4;
            y[i] = half(blk) * nib + half(blk + 2);
        } else if (type == VEK_TYPE_Q8_0) {
            const uint8_t* blk = &b[(i / 32) * 34];
            y[i] = half(blk) * static_cast<int8_t>(blk[2 + i % 32]);
        } else if (type == VEK_TYPE_Q6_K) {
            // The 210 bytes are 128 with the low four bits of the codes, 64 with the high two
            // bits, 16 scales for groups of 16 values, and a 2-byte scale for the whole block.
            const uint8_t* blk = &b[(i / 256) * 210];
            int v = i % 256;
            int h = v / 128, k = (v % 128) / 32, l = v % 32;  // value = 128h + 32k + l
            // Value 200 has h = 1, k = 2 and l = 8. Its low bits are the high half of byte 72, its
            // high bits are bits 4 and 5 of byte 168, and its group scale is byte 204.
            uint8_t lo_byte = blk[64 * h + l + (k & 1) * 32];
            int lo = k < 2 ? lo_byte & 15 : lo_byte >> 4;
            int hi = (blk[128 + 32 * h + l] >> (2 * k)) & 3;
            int scale = static_cast<int8_t>(blk[192 + v / 16]);
            // The two parts join into a code of 0..63, and taking off 32 gives -32..31 steps.
            y[i] = half(blk + 208) * scale * ((lo | (hi << 4)) - 32);
        }
    }
    return y;
}

TEST(Maker, QuantisersMatchTheBlockLayoutsWithinTheirStep) {
    maker_rng rng(9);
    const int64_t n = 1024;
    std::vector<std::vector<float>> inputs;
    inputs.push_back(maker_random(rng, n, 1.0f));
    inputs.push_back(maker_random(rng, n, 0.001f));
    inputs.push_back(maker_uniform(rng, n, 2.0f, 3.0f));  // all positive, far from zero (Q4_1's minimum)
    // All zeros leave no range to take a step from. If that led to a NaN, both the equality with
    // the reference and the error bound would fail.
    inputs.push_back(std::vector<float>(n, 0.0f));
    std::vector<float> spiky = maker_random(rng, n, 0.1f);
    // One value far above its neighbours stretches the step for its whole block. The two spikes
    // lie in different blocks for every type, even Q6_K with its 256 values.
    spiky[5] = 40.0f;
    spiky[300] = -25.0f;
    inputs.push_back(spiky);

    for (int32_t type : {VEK_TYPE_Q4_0, VEK_TYPE_Q4_1, VEK_TYPE_Q8_0, VEK_TYPE_Q6_K}) {
        int64_t block = vek_type_block(type);
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(std::string(vek_type_name(type)) + " input " + std::to_string(k));
            const std::vector<float>& x = inputs[k];
            // Each row has 256 values: one block of Q6_K, or eight blocks of the types that hold
            // 32. For Q6_K the result must be 4 * 210 = 840 bytes.
            std::vector<uint8_t> q = maker_quantize(type, x.data(), n / 4, 4);  // 4 rows
            ASSERT_EQ(q.size(), static_cast<size_t>(n / block) * vek_type_bytes(type));
            std::vector<float> ref = reference_decode(type, q, n);
            // The two decoders must agree exactly, not nearly, so a change in the order of the
            // multiplications can fail here even when the layout is right.
            EXPECT_EQ(maker_dequantize(type, q.data(), n), ref);
            if (k == 0) {
                // Normal input: the error is a small part of the signal.
                double err = 0, sig = 0;
                for (int64_t i = 0; i < n; ++i) {
                    err += (ref[i] - x[i]) * (ref[i] - x[i]);
                    sig += x[i] * x[i];
                }
                // The limits follow the precision of the types: 8-bit codes must come closest,
                // 6-bit codes next, and the two 4-bit types share the loosest limit.
                double limit = type == VEK_TYPE_Q8_0 ? 0.01 : type == VEK_TYPE_Q6_K ? 0.05 : 0.15;
                EXPECT_LT(std::sqrt(err / sig), limit);
            }
            // Error bound per block, from the block's own range.
            for (int64_t b0 = 0; b0 < n; b0 += block) {
                float amax = 0, lo = x[b0], hi = x[b0];
                for (int64_t i = b0; i < b0 + block; ++i) {
                    amax = std::max(amax, std::fabs(x[i]));
                    lo = std::min(lo, x[i]);
                    hi = std::max(hi, x[i]);
                }
                for (int64_t i = b0; i < b0 + block; ++i) {
                    float bound = 0;
                    // The largest magnitude is 127 steps, and rounding costs at most half a step.
                    // The extra 0.01 covers the rounding of the scale itself.
                    if (type == VEK_TYPE_Q8_0) bound = amax / 127 * 0.51f;
                    if (type == VEK_TYPE_Q4_0) bound = amax / 8 * 1.01f;  // the far side may clamp by one step
                    // Sixteen codes span the range in 15 steps. The second part is for the
                    // minimum, which is stored as a half and so can be off by about 0.0005 of its
                    // size.
                    if (type == VEK_TYPE_Q4_1) bound = (hi - lo) / 15 * 0.51f + std::fabs(lo) * 1e-3f;
                    if (type == VEK_TYPE_Q6_K) {
                        // The 16-value group's step as stored; values beyond 31 steps clamp.
                        int64_t g = i / 16 * 16;
                        float gmax = 0;
                        for (int64_t j = g; j < g + 16; ++j) gmax = std::max(gmax, std::fabs(x[j]));
                        const uint8_t* blk = &q[(i / 256) * 210];
                        float step = half(blk + 208) * static_cast<int8_t>(blk[192 + (i % 256) / 16]);
                        // A group whose step is zero or negative may be wrong by its largest
                        // value. Otherwise the bound is half a step, or what lies beyond 31 steps
                        // if that is more: with step 0.1 and a largest value of 3.5 it is 3.5 -
                        // 3.1 = 0.4.
                        bound = step <= 0 ? gmax : std::max(0.5f * step, gmax - 31 * step) * 1.001f;
                    }
                    ASSERT_LE(std::fabs(ref[i] - x[i]), bound + 1e-7f) << "value " << i << " = " << x[i];
                }
            }
        }
    }
}

TEST(Maker, ExactValuesSurviveQ8_0AndQ4_0) {
    std::vector<float> x(32);
    // The first value is 0.25 * -127 = -31.75, already the largest magnitude. The step is then
    // 31.75 / 127 = 0.25, and every value is a whole number of steps.
    for (int i = 0; i < 32; ++i) x[i] = 0.25f * static_cast<float>(i * 8 - 127);  // steps of 0.25, max 31.75
    x[31] = 31.75f;
    EXPECT_EQ(maker_dequantize(VEK_TYPE_Q8_0, maker_quantize(VEK_TYPE_Q8_0, x.data(), 32, 1).data(), 32), x);
    std::vector<float> y(32);
    // All sixteen codes occur twice. The largest magnitude is on the negative side, where -4 is 8
    // steps of 0.5, so the positive end, 3.5, fits in 7 steps and is not clamped.
    for (int i = 0; i < 32; ++i) y[i] = 0.5f * static_cast<float>(i % 16 - 8);  // -4 .. 3.5, d = 0.5
    EXPECT_EQ(maker_dequantize(VEK_TYPE_Q4_0, maker_quantize(VEK_TYPE_Q4_0, y.data(), 32, 1).data(), 32), y);
}

TEST(Maker, TablesAreCheckedAgainstTheirShape) {
    gguf_writer w;
    maker_rng rng(1);
    // The shape asks for 4 * 2 = 8 values and gets 7. The next call fails because 48 values are no
    // whole number of 32-value blocks, and the last of the four because of its five dimensions.
    EXPECT_FALSE(maker_add_table(w, "t", VEK_TYPE_F32, {4, 2}, std::vector<float>(7)));
    EXPECT_FALSE(maker_add_random(w, rng, "t", VEK_TYPE_Q4_0, {48}, 1.0f));
    EXPECT_FALSE(maker_add_random(w, rng, "t", VEK_TYPE_Q4_K, {256}, 1.0f));  // no quantiser for it
    EXPECT_FALSE(maker_add_fill(w, "t", VEK_TYPE_F32, {1, 1, 1, 1, 1}, 1.0f));
    // A refused table must leave nothing in the writer, not even a header without bytes.
    EXPECT_TRUE(w.tables.empty());
    EXPECT_TRUE(maker_add_random(w, rng, "q6", VEK_TYPE_Q6_K, {512, 3}, 1.0f));
    // Values go to the nearest integer, so -2.6 becomes -3 and is not cut to -2. 1e12 does not fit
    // and is held at the largest 32-bit integer.
    EXPECT_TRUE(maker_add_table(w, "i", VEK_TYPE_I32, {3}, {1.4f, -2.6f, 1e12f}));
    ASSERT_EQ(w.tables.size(), 2u);
    // 512 x 3 values are 6 blocks of 256, each 210 bytes long.
    EXPECT_EQ(w.tables[0].bytes.size(), 2u * 3 * 210);
    std::vector<float> ints = maker_dequantize(VEK_TYPE_I32, w.tables[1].bytes.data(), 3);
    EXPECT_EQ(ints, (std::vector<float>{1.0f, -3.0f, 2147483647.0f}));
}

}  // namespace
