// Input recorder: its settings from the environment's texts, rows appended as halves in a temporary
// folder, and what the per-token and batch passes of a tiny synthetic Orsek hand it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "orsek/orsek.h"
#include "orsek/recorder.h"
#include "support/made_models.h"
#include "runtime/tables.h"

namespace {

// A fresh folder inside the program's shared folder (removed at exit).
std::string new_dir(const char* name) {
    // The number keeps folders apart when a name is used twice. The recorder appends to files it
    // finds, so a shared folder would mix the rows of two tests.
    static int serial = 0;
    const std::string d = made_folder() + "/" + name + "_" + std::to_string(serial++);
    std::filesystem::create_directories(d);
    return d;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Bytes are joined low byte first by arithmetic, so the result does not depend on the machine's
// byte order: 00 3E becomes 0x3E00. A file that is missing reads as empty, so tests that care
// about the difference ask exists() as well.
std::vector<uint16_t> read_halves(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    EXPECT_EQ(bytes.size() % 2, 0u);
    return out;
}

// A recorder made as the process would make it, its start-up line kept.
struct made_recorder {
    // Owned by this struct and null when make() declines; deleting a null pointer does nothing, so
    // the destructor needs no check.
    vek_recorder* r = nullptr;
    std::string said;
    made_recorder(const char* dir, const char* every, const char* slot) {
        // Google Test allows one capture of stderr at a time, so a made_recorder must not be
        // created while a test is capturing on its own.
        testing::internal::CaptureStderr();
        r = vek_recorder::make(dir, every, slot);
        said = testing::internal::GetCapturedStderr();
    }
    ~made_recorder() { delete r; }
};

// ---- settings --------------------------------------------------------------------------------------

TEST(RecorderSettings, EveryAndSlotTexts) {
    // An unset text and an unreadable one differ: without a slot text the result is -1, every
    // kind, while "abc" or "" reads as 0, the first kind. Digits before other characters count
    // ("12x" is 12). Intervals below 1 become 1, and slots are held within -1..5, so 99999999999
    // ends as 5 and -7 as -1.
    struct setting_case {
        const char* every;
        const char* slot;
        int64_t want_every;
        int32_t want_slot;
    } cases[] = {
        {nullptr, nullptr, 1, -1},
        {"4", "2", 4, 2},
        {"0", "0", 1, 0},
        {"-3", "-1", 1, -1},
        {"abc", "abc", 1, 0},
        {"12x", "3 ", 12, 3},
        {"9000000000", "4", 9000000000LL, 4},
        {"", "", 1, 0},
        {"1", "5", 1, 5},
        {"1", "99999999999", 1, 5},
        {"1", "-7", 1, -1},
    };
    const std::string dir = new_dir("settings");
    for (const setting_case& sc : cases) {
        made_recorder m(dir.c_str(), sc.every, sc.slot);
        ASSERT_NE(m.r, nullptr);
        EXPECT_EQ(m.r->every, sc.want_every) << (sc.every ? sc.every : "(unset)");
        EXPECT_EQ(m.r->slot, sc.want_slot) << (sc.slot ? sc.slot : "(unset)");
        EXPECT_EQ(m.r->count, 0);
        // The start-up line gives the interval after its correction, so "-3" is announced as one
        // position in 1.
        EXPECT_EQ(m.said, "vek-orsek: recording table inputs to " + dir + ", one position in " +
                              std::to_string(sc.want_every) + "\n");
    }
}

TEST(RecorderSettings, NoFolderMeansNoRecorderAndNoWords) {
    // Without a folder, unset or empty, the result is a null pointer and the other two texts have
    // no effect. Code that uses the recorder therefore has to allow for null.
    for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
        made_recorder m(dir, "4", "2");
        EXPECT_EQ(m.r, nullptr);
        EXPECT_EQ(m.said, "");
    }
}

// ---- rows ------------------------------------------------------------------------------------------

TEST(RecorderRows, OnePositionInEveryCountedFromTheFirstPosition) {
    const std::string dir = new_dir("every");
    made_recorder m(dir.c_str(), "4", nullptr);
    // The stride is wider than the row, so the two values between rows must be skipped. With equal
    // numbers a mix-up of the two would go unnoticed.
    const int32_t width = 3, stride = 5;
    std::vector<float> rows(10 * stride);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.25f * float(i);
    // Positions 2 .. 11: 4 and 8 are recorded.
    m.r->rows(3, vek_recorder::attn_out, rows.data(), width, 10, stride, 2);
    const std::vector<uint16_t> got = read_halves(dir + "/L3.attn_out.f16");
    ASSERT_EQ(got.size(), 2u * width);
    for (int32_t d = 0; d < width; ++d) {
        // The first row given is position 2, so position 4 is row 2, starting at value 10 (2.5),
        // and position 8 is row 6, starting at value 30 (7.5). Counting by row number instead
        // would pick positions 2, 6 and 10.
        EXPECT_EQ(got[size_t(d)], vek_f2h(rows[size_t(2 * stride + d)]));
        EXPECT_EQ(got[size_t(width + d)], vek_f2h(rows[size_t(6 * stride + d)]));
    }
    // A row whose position is not recorded still makes its file, empty.
    m.r->rows(0, vek_recorder::ffn_in, rows.data(), width, 1, stride, 1);
    // Position 1 is not a multiple of 4, yet the file appears. An empty file thus means that the
    // kind was handed over but not sampled, a missing one that it was not written for at all.
    ASSERT_TRUE(exists(dir + "/L0.ffn_in.f16"));
    EXPECT_TRUE(read_halves(dir + "/L0.ffn_in.f16").empty());
}

TEST(RecorderRows, SlotPicksOneKindOrNone) {
    struct slot_case {
        // Slot 5 is one past the last kind and matches none, which makes it the setting that
        // writes nothing. "abc" reads as 0 and so selects kind 0.
        const char* slot;
        std::vector<int32_t> written;
    } cases[] = {{"-1", {0, 1, 2, 3, 4}}, {"2", {2}}, {"0", {0}}, {"5", {}}, {"abc", {0}}};
    for (const slot_case& sc : cases) {
        const std::string dir = new_dir("slot");
        made_recorder m(dir.c_str(), "1", sc.slot);
        const float row[4] = {1, 2, 3, 4};
        for (int32_t kind = 0; kind < vek_recorder::kinds; ++kind) m.r->rows(1, kind, row, 4, 1, 4, 0);
        for (int32_t kind = 0; kind < vek_recorder::kinds; ++kind) {
            const bool want = std::find(sc.written.begin(), sc.written.end(), kind) != sc.written.end();
            EXPECT_EQ(exists(m.r->path(1, kind)), want) << "slot " << sc.slot << " kind " << kind;
        }
    }
}

// The inner blocks delete the first recorder before the second is made, and both before the file
// is read, as two runs of a program would. 65504 is the largest finite half, so the extreme of the
// range is written too.
TEST(RecorderRows, ASecondRunAppendsToTheFirst) {
    const std::string dir = new_dir("append");
    const float first[2] = {1.5f, -2.0f}, second[2] = {0.125f, 65504.0f};
    {
        made_recorder m(dir.c_str(), nullptr, nullptr);
        m.r->rows(0, vek_recorder::in, first, 2, 1, 2, 0);
    }
    {
        made_recorder m(dir.c_str(), nullptr, nullptr);
        m.r->rows(0, vek_recorder::in, second, 2, 1, 2, 0);
    }
    const std::vector<uint16_t> got = read_halves(dir + "/L0.in.f16");
    EXPECT_EQ(got, (std::vector<uint16_t>{vek_f2h(1.5f), vek_f2h(-2.0f), vek_f2h(0.125f), vek_f2h(65504.0f)}));
    // Little-endian halves: 1.5 is 0x3E00, its low byte first.
    std::ifstream f(dir + "/L0.in.f16", std::ios::binary);
    unsigned char b0 = 0, b1 = 0;
    f.read(reinterpret_cast<char*>(&b0), 1).read(reinterpret_cast<char*>(&b1), 1);
    EXPECT_EQ(b0, 0x00);
    EXPECT_EQ(b1, 0x3E);
}

TEST(RecorderRowsDeathTest, AFolderThatIsNotThereEndsTheProcess) {
    // The threadsafe style runs the statement in a newly started copy of the test program instead
    // of continuing from a fork, which matters in a program that also starts worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vek_recorder* r = vek_recorder::make("/tmp/no such folder for the recorder/x", nullptr, nullptr);
            const float row[1] = {1};
            r->rows(0, 0, row, 1, 1, 1, 0);
        },
        testing::ExitedWithCode(1), "vek-orsek: cannot write /tmp/no such folder for the recorder/x/L0.in.f16");
}

// ---- through the passes ----------------------------------------------------------------------------

std::string model_path() { return made_model("orsek", "model", {}, 9); }

struct recording_model {
    vek_orsek m;
    made_recorder rec;
    std::string dir;
    recording_model(const std::string& d, const char* every, const char* slot) : rec(d.c_str(), every, slot), dir(d) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(m.load(model_path(), 2, 64, nullptr));
        testing::internal::GetCapturedStderr();
        // The passes reach the recorder through this static pointer, so one recording_model may
        // exist at a time. It is set after loading, once the recorder is known to be made.
        vek_recorder::stand_in = rec.r;
    }
    // The destructor's body runs before the members are destroyed, so the shared pointer is
    // cleared while the recorder still exists and no later pass can follow it to freed memory.
    ~recording_model() { vek_recorder::stand_in = nullptr; }
    // Three words one by one, then seven in one batch: positions 0 .. 9.
    void run() {
        const int32_t ids[10] = {3, 14, 15, 92, 65, 35, 89, 79, 32, 38};
        for (int i = 0; i < 3; ++i) m.step(ids[i], nullptr, false);
        m.step_batch(ids + 3, nullptr, 7, false, nullptr);
    }
    // Two kinds of nothing are kept apart: size_t(-1) says there is no file, 0 says the file
    // exists without rows.
    size_t rows_in(int32_t layer, int32_t kind, int32_t width) const {
        const std::string p = rec.r->path(layer, kind);
        if (!exists(p)) return size_t(-1);
        return read_halves(p).size() / size_t(width);
    }
};

TEST(RecorderPasses, EveryLayerAndKindGetsItsRows) {
    const std::string dir = new_dir("passes");
    recording_model t(dir, nullptr, nullptr);
    t.run();
    EXPECT_EQ(t.rec.r->count, 10);
    const vek_orsek& m = t.m;
    for (int32_t li = 0; li < int32_t(m.layers.size()); ++li) {
        const bool conv = m.layers[size_t(li)].is_conv;
        EXPECT_EQ(t.rows_in(li, vek_recorder::in, m.n_embd), 10u) << li;
        EXPECT_EQ(t.rows_in(li, vek_recorder::ffn_in, m.n_embd), 10u) << li;
        EXPECT_EQ(t.rows_in(li, vek_recorder::ffn_down, m.n_ff), 10u) << li;
        // A convolution layer has no attention output and an attention layer no convolution
        // output, so for each layer one of these two files must be missing while the other has all
        // ten rows.
        EXPECT_EQ(t.rows_in(li, vek_recorder::conv_out, m.n_embd), conv ? 10u : size_t(-1)) << li;
        EXPECT_EQ(t.rows_in(li, vek_recorder::attn_out, m.n_heads * m.head_dim), conv ? size_t(-1) : 10u) << li;
    }
    // Layer 0's input rows are the words' embeddings under the first norm, from either pass.
    const std::vector<uint16_t> in0 = read_halves(t.rec.r->path(0, vek_recorder::in));
    const int32_t ids[10] = {3, 14, 15, 92, 65, 35, 89, 79, 32, 38};
    const int32_t E = m.n_embd;
    std::vector<float> x(static_cast<size_t>(E));
    for (int p = 0; p < 10; ++p) {
        // The word table is stored in Q6_K, whose blocks hold 256 values, hence E / 256 blocks for
        // one embedding.
        vek_q6k_dequant_row(m.word_rows + size_t(ids[p]) * m.word_row_bytes, x.data(), E / 256);
        double ss = 0;
        for (float v : x) ss += double(v) * v;
        // Root-mean-square norm: the embedding is divided by the root of its mean square, with eps
        // added inside the root, then multiplied by the layer's weights. No mean is subtracted.
        const double inv = 1.0 / std::sqrt(ss / E + double(m.eps));
        for (int32_t i = 0; i < E; ++i) {
            const float want = float(double(x[size_t(i)]) * inv * double(m.layers[0].attn_norm[i]));
            const float got = vek_h2f(in0[size_t(p) * E + size_t(i)]);
            // The recorded value went through a half, so the allowance grows with its size: 0.001
            // near zero, 0.003 for a value of 2.
            ASSERT_NEAR(got, want, 1e-3f * (1.0f + std::fabs(want))) << "position " << p << " value " << i;
        }
    }
}

// Position 0 comes from the single steps, 4 and 8 from the batch that starts at position 3, which
// makes three rows. The count goes on for positions that are not sampled, so it reads 11 after the
// last step while the files still hold three.
TEST(RecorderPasses, OneInFourCountedAcrossBothPasses) {
    const std::string dir = new_dir("four");
    recording_model t(dir, "4", "-1");
    t.run();  // positions 0, 4 and 8
    for (int32_t li = 0; li < int32_t(t.m.layers.size()); ++li)
        EXPECT_EQ(t.rows_in(li, vek_recorder::ffn_down, t.m.n_ff), 3u) << li;
    t.m.step(7, nullptr, false);  // position 10: not recorded
    EXPECT_EQ(t.rows_in(0, vek_recorder::in, t.m.n_embd), 3u);
    EXPECT_EQ(t.rec.r->count, 11);
}

TEST(RecorderPasses, SlotTwoWritesAttentionOutputsOfAttentionLayersOnly) {
    const std::string dir = new_dir("slot2");
    recording_model t(dir, "1", "2");
    t.run();
    for (int32_t li = 0; li < int32_t(t.m.layers.size()); ++li) {
        const bool conv = t.m.layers[size_t(li)].is_conv;
        for (int32_t kind = 0; kind < vek_recorder::kinds; ++kind) {
            // Kind number 2 is the attention output, so convolution layers write no file at all
            // under this setting, not even an empty one.
            const bool want = kind == vek_recorder::attn_out && !conv;
            EXPECT_EQ(exists(t.rec.r->path(li, kind)), want) << li << " " << kind;
        }
    }
}

TEST(RecorderPasses, PairedPassRecordsNothing) {
    const std::string dir = new_dir("paired");
    recording_model t(dir, nullptr, nullptr);
    vek_orsek_state other = t.m.new_state();
    // The paired step leaves both the count and the folder untouched, so positions run through it
    // do not shift the sampling of later passes.
    t.m.step2(3, nullptr, false, other, 4, nullptr, false);
    EXPECT_EQ(t.rec.r->count, 0);
    EXPECT_FALSE(exists(t.rec.r->path(0, vek_recorder::in)));
}

}  // namespace
