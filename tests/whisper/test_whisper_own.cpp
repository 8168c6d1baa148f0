// The in-house Whisper recogniser on the maker's tiny whisper.bin: the load refusals (one row each; the
// order of tables does not matter), the sound front end against a plain double DFT, the two kernels
// against a plain product for every output form and mode, and the encoder and decoder against a plain
// double Whisper written here from the file's own tables (read by a reader of this test's own); results
// bit-identical for 1 to 4 team members.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "maker/maker.h"
#include "os/cpus.h"
#include "runtime/team.h"
#include "runtime/team_sizer.h"
#include "support/late_member.h"
#include "support/made_models.h"
#include "support/temp_dir.h"
#include "whisper/whisper_own.h"

using morvel_test::late_member;

namespace {

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"whisper_own"};
    return d;
}

// The maker's tiny whisper.bin, with options, in this test's folder.
std::string make(const std::string& name, const maker_opts& opts = {}) {
    return write_model("whisper", dir(), name, opts, 7);
}

const std::string& tiny() {
    static const std::string p = make("tiny.bin");
    return p;
}

vek_team& team_of(int members) {
    static std::map<int, std::unique_ptr<vek_team>> teams;
    auto& t = teams[members];
    if (!t) {
        t = std::make_unique<vek_team>();
        t->start(members);
        t->set_active(members);
    }
    return *t;
}

// ---- loading ----

TEST(WhisperOwn, LoadRefusals) {
    struct Case {
        std::map<std::string, std::string> opts;
        std::string error;  // what the reason contains
    };
    const std::string encq = "encoder.blocks.1.attn.key.weight";
    const Case cases[] = {
        {{{"vocab", "51864"}}, "not a many-language Whisper with matching encoder and decoder"},
        {{{"mels", "128"}}, "not a many-language Whisper with matching encoder and decoder"},
        {{{"words", "50256"}}, "unexpected word list"},
        {{{"drop", "decoder.ln.bias"}}, ": 88 of 89 tables found"},
        {{{"twice", "encoder.ln_post.bias"}}, ": 90 of 89 tables found"},
        {{{"drop", "decoder.blocks.1.cross_attn.value.weight"}}, ": 88 of 89 tables found"},
        {{{"f16", encq}}, encq + ": could not be read into vek's tables (8-bit expected)"},
        {{{"f16", "decoder.blocks.0.mlp.2.weight"}},
         "decoder.blocks.0.mlp.2.weight: could not be read into vek's tables"},
        {{{"heads", "3"}, {"width", "96"}}, "shapes this Whisper cannot use"},  // head width 32: fine; 96 / 3 = 32
        {{{"audio_ctx", "1501"}}, "shapes this Whisper cannot use"},
        {{{"text_ctx", "4"}}, "shapes this Whisper cannot use"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = make("bad" + std::to_string(i++) + ".bin", c.opts);
        vek_whisper w;
        const bool ok = w.load(path, &team_of(1));
        if (c.opts.count("heads")) {  // the one good shape in the table
            EXPECT_TRUE(ok) << w.error;
            continue;
        }
        EXPECT_FALSE(ok) << c.error;
        EXPECT_NE(w.error.find(c.error), std::string::npos) << w.error;
        EXPECT_EQ(w.error.find('\n'), std::string::npos);
    }
    // Damaged bytes: a wrong magic, the file cut inside a table's data, inside a record head, a record
    // of a type the reader does not know, a table whose shape does not fit the model.
    std::ifstream in(tiny(), std::ios::binary);
    const std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const std::string& name, const std::vector<char>& bytes) {
        const std::string p = dir().path(name);
        std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return p;
    };
    auto refused = [&](const std::string& p) {
        vek_whisper w;
        EXPECT_FALSE(w.load(p, &team_of(1)));
        return w.error;
    };
    std::vector<char> b = good;
    b[0] = 'x';
    EXPECT_EQ(refused(write("magic.bin", b)), dir().path("magic.bin") + " is not a whisper.cpp model file");
    b = good;
    b.resize(b.size() - 10);
    EXPECT_NE(refused(write("cut.bin", b)).find("decoder.ln.bias: the file ends early"), std::string::npos);
    // The same in a Korean user's folder: the file's size is read there too.
    const std::string korean = "\xeb\xaa\xa8\xeb\x8d\xb8";  // 모델
    std::filesystem::create_directories(dir().dir / morvel_test::temp_dir::utf8_path(korean));
    EXPECT_NE(refused(write(korean + "/cut.bin", b)).find("decoder.ln.bias: the file ends early"), std::string::npos);
    // A record that claims a table of 64 GiB at the end: refused by the file's size before anything is
    // set aside for it, there too.
    b = good;
    for (const int32_t v : {3, 4, 0, 1 << 30, 16, 1}) b.insert(b.end(), (const char*)&v, (const char*)&v + 4);
    for (const char c : std::string("huge")) b.push_back(c);
    EXPECT_EQ(refused(write(korean + "/huge.bin", b)), "huge: the file ends early");
    // Cut inside the sound filters, as a download or copy that stopped early leaves it: named as such.
    for (const size_t keep : {size_t(4 + 44 + 4), size_t(4 + 44 + 8 + 1000)}) {
        b = good;
        b.resize(keep);
        const std::string p = write("mel.bin", b);
        EXPECT_EQ(refused(p), p + " is cut short: it ends in its sound filters, after " + std::to_string(keep) + " bytes");
    }
    b = good;
    b.resize(b.size() - 4 * 64 - 15 - 4 - 8);  // inside the last record's head: it ends the tables
    EXPECT_NE(refused(write("head.bin", b)).find("88 of 89 tables found"), std::string::npos);
    // The first record starts right after the words: change its type to 3.
    vek_whisper ok;
    ASSERT_TRUE(ok.load(tiny(), &team_of(1))) << ok.error;
    size_t at = 4 + 44 + 8 + 80 * 201 * 4 + 4;
    for (const std::string& word : ok.words) at += 4 + word.size();
    b = good;
    const int32_t three = 3;
    std::memcpy(b.data() + at + 8, &three, 4);
    EXPECT_NE(
        refused(write("type.bin", b)).find("encoder.positional_embedding: a table type this Whisper does not read"),
        std::string::npos);
    const std::string shaped = make("shape.bin", {{"audio_ctx", "1000"}});
    std::ifstream in2(shaped, std::ios::binary);
    std::vector<char> s((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
    const int32_t more = 1200;
    std::memcpy(s.data() + 8, &more, 4);  // the header promises more audio rows than the table holds
    EXPECT_NE(refused(write("shape2.bin", s)).find("encoder.positional_embedding holds 64000 values, 76800 expected"),
              std::string::npos);
    EXPECT_EQ(refused(dir().path("none.bin")), "can't open " + dir().path("none.bin") + ": No such file or directory");

    // Any order, unknown names and layers the model has not: the same tables.
    vek_whisper mixed;
    ASSERT_TRUE(mixed.load(make("mixed.bin", {{"shuffle", "1"}, {"extra", "1"}}), &team_of(1))) << mixed.error;
    EXPECT_EQ(mixed.encoded_at, -1);
    EXPECT_EQ(ok.token_space, 32);
    EXPECT_EQ(ok.token_translate, 50358);
    EXPECT_EQ(ok.token_beg, 51865 - 1501);
    auto same = [](const vek_q8g& a, const vek_q8g& b) {
        return a.rows == b.rows && a.bytes == b.bytes && std::memcmp(a.memory, b.memory, a.bytes) == 0;
    };
    EXPECT_TRUE(same(ok.cross_table, mixed.cross_table));
    EXPECT_TRUE(same(ok.enc[1].qkv, mixed.enc[1].qkv));
    EXPECT_TRUE(same(ok.dec[0].qkv, mixed.dec[0].qkv));
    EXPECT_EQ(ok.cross_bias, mixed.cross_bias);
    EXPECT_FLOAT_EQ(ok.key_scale, std::pow(32.0f, -0.25f));
}

// ---- the file's tables, read plainly ----

struct Tables {
    int32_t S = 0, H = 0, L = 0, vocab = 0, text_ctx = 0;
    int32_t ftype = -1;  // the header's file type
    std::vector<float> filters;
    std::map<std::string, std::vector<float>> t;  // every table as floats, row-major
    std::map<std::string, int32_t> types;         // every table's record type (0 F32, 1 F16, 8 Q8_0)
    std::map<std::string, int32_t> dim_count;     // and its dimension count
    explicit Tables(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        auto i32 = [&] {
            int32_t v = 0;
            in.read(reinterpret_cast<char*>(&v), 4);
            return v;
        };
        i32();
        int32_t h[11];
        for (int32_t& v : h) v = i32();
        vocab = h[0], S = h[2], H = h[3], L = h[4], text_ctx = h[5], ftype = h[10];
        i32(), i32();
        filters.resize(80 * 201);
        in.read(reinterpret_cast<char*>(filters.data()), std::streamsize(filters.size() * 4));
        const int32_t words = i32();
        for (int32_t i = 0; i < words; ++i) in.ignore(i32());
        for (;;) {
            const int32_t dims = i32(), len = i32(), type = i32();
            if (!in) break;
            int64_t n = 1;
            for (int32_t d = 0; d < dims; ++d) n *= i32();
            std::string name(size_t(len), ' ');
            in.read(name.data(), len);
            const int32_t vt = type == 0 ? VEK_TYPE_F32 : type == 1 ? VEK_TYPE_F16 : VEK_TYPE_Q8_0;
            const size_t bytes = type == 0 ? size_t(n) * 4 : type == 1 ? size_t(n) * 2 : size_t(n) / 32 * 34;
            std::vector<uint8_t> raw(bytes);
            in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(bytes));
            t[name] = maker_dequantize(vt, raw.data(), n);
            types[name] = type;
            dim_count[name] = dims;
        }
    }
    const std::vector<float>& operator[](const std::string& n) const { return t.at(n); }
};

using vec = std::vector<double>;

// y = W x + b for W of rows x cols (row-major).
vec product(const std::vector<float>& W, const vec& x, const std::vector<float>* b = nullptr) {
    const size_t cols = x.size(), rows = W.size() / cols;
    vec y(rows);
    for (size_t r = 0; r < rows; ++r) {
        double s = b ? double((*b)[r]) : 0.0;
        for (size_t c = 0; c < cols; ++c) s += double(W[r * cols + c]) * x[c];
        y[r] = s;
    }
    return y;
}
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }
vec layernorm(const vec& x, const std::vector<float>& w, const std::vector<float>& b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * double(w[i]) + double(b[i]);
    return y;
}
// Softmax attention of one query over rows of keys and values (head slice [h d, h d + d)).
vec attention(const vec& q, const std::vector<vec>& K, const std::vector<vec>& V, size_t h, size_t d, double scale) {
    vec s(K.size());
    double m = -1e300, z = 0;
    for (size_t j = 0; j < K.size(); ++j) {
        double dot = 0;
        for (size_t i = 0; i < d; ++i) dot += q[h * d + i] * K[j][h * d + i];
        s[j] = dot * scale;
        m = std::max(m, s[j]);
    }
    for (double& e : s) z += (e = std::exp(e - m));
    vec out(d);
    for (size_t j = 0; j < K.size(); ++j)
        for (size_t i = 0; i < d; ++i) out[i] += s[j] / z * V[j][h * d + i];
    return out;
}
double worst(const std::vector<float>& a, const vec& b) {
    double m = 0;
    for (size_t i = 0; i < b.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - b[i]));
    return m;
}

// The header's file type is the one whisper.cpp expects of the large weights (every two-dimensional
// ".weight" table: 7 with them all Q8_0, 1 with them F16); the reader itself ignores the field.
TEST(WhisperOwn, HeaderTypeMatchesTheLargeTables) {
    struct Case {
        std::map<std::string, std::string> opts;
        int32_t ftype, large;  // header, and the record type every large table must have (-1: mixed)
    };
    const Case cases[] = {
        {{}, 7, 8},
        {{{"f16", "all"}}, 1, 1},
        {{{"f16", "decoder.blocks.1.mlp.0.weight"}}, 1, -1},
    };
    int i = 0;
    for (const Case& c : cases) {
        const Tables file(make("ftype" + std::to_string(i++) + ".bin", c.opts));
        EXPECT_EQ(file.ftype, c.ftype);
        int large = 0;
        for (const auto& [name, type] : file.types) {
            const bool weight = name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
            if (!weight || file.dim_count.at(name) != 2) continue;
            ++large;
            if (c.large >= 0) {
                EXPECT_EQ(type, c.large) << name;
            }
        }
        EXPECT_EQ(large, file.L * 16 + 1);  // 6 per encoder layer, 10 per decoder layer, the word table
    }
    // Any file type in the header loads: each table carries its own.
    std::ifstream in(tiny(), std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int32_t ftype : {0, 1, 2, 7, 2007}) {
        std::memcpy(b.data() + 44, &ftype, 4);
        const std::string p = dir().path("ftype_" + std::to_string(ftype) + ".bin");
        std::ofstream(p, std::ios::binary).write(b.data(), std::streamsize(b.size()));
        vek_whisper w;
        EXPECT_TRUE(w.load(p, &team_of(1))) << ftype << ": " << w.error;
    }
}

// ---- the sound front end ----

std::vector<float> sound(int n, float loud = 0.3f) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        s[size_t(i)] =
            loud * float(std::sin(i * 0.05) * 0.6 + std::sin(i * 0.31 + 1.0) * 0.3 + std::sin(i * 1.7) * 0.1);
    return s;
}

TEST(WhisperOwn, FrontEndAgainstAPlainDft) {
    vek_whisper w;
    ASSERT_TRUE(w.load(tiny(), &team_of(3))) << w.error;
    const Tables file(tiny());
    for (int n : {16000, 100, 0, 4321}) {
        const std::vector<float> s = sound(n, n == 4321 ? 200.0f : 0.3f);
        ASSERT_TRUE(w.hear(s.data(), n, 8));
        // The sizes, and the reference spectrogram (double DFT, the reflected start).
        EXPECT_EQ(w.mel_len, (n + 480000) / 160);
        EXPECT_EQ(w.mel_len_org, (n - 200) / 160 + 1);
        const int F = std::min(w.mel_len, (n + 200) / 160 + 1);
        ASSERT_EQ(w.mel_frames, F);
        if (n == 16000) {
            EXPECT_EQ(w.mel_len, 3100);
            EXPECT_EQ(w.mel_len_org, 99);
            EXPECT_EQ(F, 102);
        }
        std::vector<double> padded(size_t(n) + 800, 0.0);
        for (int i = 0; i < n; ++i) padded[size_t(200 + i)] = s[size_t(i)];
        for (int j = 1; j <= std::min(std::max(n - 1, 0), 200); ++j) padded[size_t(200 - j)] = s[size_t(j)];
        std::vector<double> ref(size_t(80) * size_t(F));
        double mmax = -10;
        for (int f = 0; f < F; ++f) {
            std::vector<double> power(201);
            for (int k = 0; k <= 200; ++k) {
                double re = 0, im = 0;
                for (int j = 0; j < 400; ++j) {
                    const size_t at = size_t(160 * f + j);
                    const double v =
                        (160 * f + j < n + 200 ? padded[at] : 0.0) * 0.5 * (1 - std::cos(2 * M_PI * j / 400));
                    re += v * std::cos(2 * M_PI * k * j / 400);
                    im -= v * std::sin(2 * M_PI * k * j / 400);
                }
                power[size_t(k)] = re * re + im * im;
            }
            for (int b = 0; b < 80; ++b) {
                double sum = 0;
                for (int k = 0; k <= 200; ++k) sum += power[size_t(k)] * double(file.filters[size_t(b * 201 + k)]);
                ref[size_t(b * F + f)] = std::log10(std::max(sum, 1e-10));
                mmax = std::max(mmax, ref[size_t(b * F + f)]);
            }
        }
        for (double& v : ref) v = (std::max(v, mmax - 8) + 4) / 4;
        double off = 0;
        for (size_t i = 0; i < ref.size(); ++i) off = std::max(off, std::fabs(double(w.mel[i]) - ref[i]));
        EXPECT_LT(off, 2e-3) << n << " samples";
        EXPECT_NEAR(w.mel_pad, mmax - 8 > -10 ? (mmax - 8 + 4) / 4 : -1.5, 1e-4) << n;
        if (n == 0) {
            EXPECT_EQ(F, 2);
            EXPECT_EQ(w.mel_len, 3000);
            EXPECT_EQ(w.mel_len_org, 0);
            for (float v : w.mel) EXPECT_EQ(v, -1.5f);
            EXPECT_EQ(w.mel_pad, -1.5f);
        }
        if (n == 4321) {
            EXPECT_GT(w.mel_pad, -1.5f);  // loud: the floor is above silence
        }
    }
    // The audio rows asked for, limited to the model's.
    const std::vector<float> s = sound(800);
    w.hear(s.data(), 800, 0);
    EXPECT_EQ(w.audio_rows, 1);
    w.hear(s.data(), 800, 3000);
    EXPECT_EQ(w.audio_rows, 1500);
    // The transform itself: the 400-point recursion against a direct sum.
    std::vector<float> x(400), X(800);
    for (int i = 0; i < 400; ++i) x[size_t(i)] = float(std::sin(i * 0.37) + 0.25 * std::cos(i * 2.1));
    whisper_own::fft(x.data(), 400, X.data());
    for (int k = 0; k <= 200; k += 7) {
        double re = 0, im = 0;
        for (int j = 0; j < 400; ++j) {
            re += x[size_t(j)] * std::cos(2 * M_PI * k * j / 400);
            im -= x[size_t(j)] * std::sin(2 * M_PI * k * j / 400);
        }
        EXPECT_NEAR(X[size_t(2 * k)], re, 1e-3) << k;
        EXPECT_NEAR(X[size_t(2 * k + 1)], im, 1e-3) << k;
    }
}

// ---- the kernels ----

TEST(WhisperOwn, KernelsAgainstAPlainProduct) {
    vek_whisper w;
    w.team = &team_of(3);
    const int K = 64;
    maker_rng rng(3);
    for (int N : {1, 2, 3, 4, 5, 6, 7, 8, 17, 48}) {
        const std::vector<float> Wf = maker_random(rng, int64_t(N) * K, 0.2f);
        std::vector<uint8_t> bytes = maker_quantize(VEK_TYPE_Q8_0, Wf.data(), K, N);
        const std::vector<float> Wq = maker_dequantize(VEK_TYPE_Q8_0, bytes.data(), int64_t(N) * K);
        vek_tensor t;
        t.type = VEK_TYPE_Q8_0;
        t.ne[0] = K, t.ne[1] = N;
        t.nb[0] = 34, t.nb[1] = K / 32 * 34, t.nb[2] = t.nb[1] * size_t(N), t.nb[3] = t.nb[2];
        t.data = bytes.data();
        vek_rows rows;
        for (int r = 0; r < N; ++r) rows.emplace_back(&t, r);
        vek_q8g table;
        ASSERT_TRUE(table.build(rows));
        vek_wg ftable;
        ASSERT_TRUE(ftable.build(Wf.data(), N, K));
        // The same table in halves, and its values as floats.
        std::vector<uint16_t> halves(size_t(N) * K);
        std::vector<float> Wh(halves.size());
        for (size_t i = 0; i < halves.size(); ++i) Wh[i] = vek_h2f(halves[i] = vek_f2h(Wf[i]));
        vek_tensor ht;
        ht.type = VEK_TYPE_F16;
        ht.ne[0] = K, ht.ne[1] = N;
        ht.nb[0] = 2, ht.nb[1] = size_t(K) * 2, ht.nb[2] = ht.nb[1] * size_t(N), ht.nb[3] = ht.nb[2];
        ht.data = halves.data();
        vek_rows hrows;
        for (int r = 0; r < N; ++r) hrows.emplace_back(&ht, r);
        vek_wg htable;
        ASSERT_TRUE(htable.build(hrows));
        ASSERT_FALSE(htable.is_f32);
        const std::vector<float> bias = maker_random(rng, N, 0.5f), scale = maker_uniform(rng, N, 0.5f, 2.0f);
        for (int n : {1, 2, 6, 7, 12, 13, 25}) {
            const std::vector<float> x = maker_random(rng, int64_t(n) * K, 1.0f);
            // The plain product with bias, per row and column.
            auto plain = [&](const std::vector<float>& Wt, int i, int j) {
                double s = double(bias[size_t(j)]);
                for (int k = 0; k < K; ++k) s += double(Wt[size_t(j * K + k)]) * double(x[size_t(i * K + k)]);
                return s;
            };
            // x in 12-row blocks.
            const int B12 = (n + 11) / 12;
            std::vector<float> xb(size_t(B12) * 12 * K, 0.0f);
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < K; ++k)
                    xb[size_t(i / 12) * 12 * K + size_t(12 * k + i % 12)] = x[size_t(i * K + k)];
            struct Form {
                const char* name;
                int mode, plane;
                bool scaled, half, in_blocked, out_blocked;
            };
            const Form forms[] = {
                {"store", 0, 0, false, false, false, false},
                {"add", 1, 0, false, false, false, false},
                {"gelu", 2, 0, false, false, false, false},
                {"scaled", 0, 0, true, false, false, false},
                {"planes", 0, 8, false, false, false, false},
                {"half", 1, 8, true, true, false, false},
                {"in blocks", 1, 0, false, false, true, false},
                {"out blocks", 2, 0, false, false, true, true},
                {"half rows", 2, 0, false, true, false, false},
                {"out blocks added", 1, 0, true, false, true, true},
                {"wide planes", 1, 16, true, false, false, false},
                {"wide half planes", 0, 16, false, true, false, false},
            };
            // Also with the input taken one block per run.
            for (const size_t run_bytes : {size_t(768) << 10, size_t(1)})
                for (const Form& f : forms) {
                    w.mm_run_bytes = run_bytes;
                    if (f.plane && N % f.plane) continue;
                    const std::vector<float> before = maker_random(rng, int64_t(B12) * 12 * N, 1.0f);
                    std::vector<float> out = before;
                    std::vector<uint16_t> out16(size_t(n) * size_t(N), 0);
                    vek_whisper::mm_opt opt;
                    opt.mode = f.mode;
                    opt.plane = f.plane;
                    opt.scale = f.scaled ? scale.data() : nullptr;
                    opt.out16 = f.half ? out16.data() : nullptr;
                    opt.in_blocked = f.in_blocked;
                    opt.out_blocked = f.out_blocked;
                    w.mm(table, f.in_blocked ? xb.data() : x.data(), n, out.data(), bias.data(), opt);
                    double off = 0;
                    for (int i = 0; i < n; ++i)
                        for (int j = 0; j < N; ++j) {
                            double v = plain(Wq, i, j) * (f.scaled ? double(scale[size_t(j)]) : 1.0);
                            const size_t at =
                                f.out_blocked ? size_t(i / 12) * 12 * size_t(N) + 12 * size_t(j) + size_t(i % 12)
                                : f.plane     ? size_t(f.plane) * (size_t(n) * size_t(j / f.plane) + size_t(i)) +
                                                size_t(j % f.plane)
                                          : size_t(i) * size_t(N) + size_t(j);
                            if (f.half) {
                                off =
                                    std::max(off, std::fabs(double(vek_h2f(out16[at])) - v) / (1 + std::fabs(v)) / 100);
                                continue;
                            }
                            if (f.mode == 1) v += double(before[at]);
                            if (f.mode == 2) v = gelu(v);
                            off = std::max(off, std::fabs(double(out[at]) - v));
                        }
                    EXPECT_LT(off, 1e-4) << f.name << " n=" << n << " N=" << N << " run bytes " << run_bytes;
                    // Nothing past the outputs is written: the float output's rows past n (in blocks, the
                    // last block's padding rows), or any of it when the output is in halves.
                    for (size_t at = 0; at < out.size(); ++at) {
                        const size_t row = f.out_blocked ? at / (12 * size_t(N)) * 12 + at % 12 : at / size_t(N);
                        if (f.half || row >= size_t(n)) {
                            ASSERT_EQ(out[at], before[at]) << f.name << " at " << at;
                        }
                    }
                }
            // The float and the half table, stored, added and through GELU, with the input in one run and
            // one block per run: near the plain product, and bit for bit the twelve-input kernel's tile
            // of each group and block plus the bias, finished by the mode.
            for (const vek_wg* ft : {&ftable, &htable})
                for (const size_t run_bytes : {size_t(768) << 10, size_t(1)})
                    for (int mode : {0, 1, 2}) {
                        w.mm_run_bytes = run_bytes;
                        const char* kind = ft->is_f32 ? "float" : "half";
                        std::vector<float> out(size_t(n) * size_t(N), 1.0f);
                        w.mmf(*ft, x.data(), n, out.data(), bias.data(), mode);
                        double off = 0;
                        for (int i = 0; i < n; ++i)
                            for (int j = 0; j < N; ++j) {
                                double v = plain(ft->is_f32 ? Wf : Wh, i, j);
                                v = mode == 1 ? v + 1.0 : mode == 2 ? gelu(v) : v;
                                off = std::max(off, std::fabs(double(out[size_t(i * N + j)]) - v));
                            }
                        EXPECT_LT(off, 1e-4) << "mmf " << kind << " mode " << mode << " n=" << n << " N=" << N;
                        alignas(32) float tile[12 * 8];
                        for (int b = 0; b < B12; ++b)
                            for (int g = 0; g < (N + 7) / 8; ++g) {
                                vek_wg_group12(*ft, xb.data() + size_t(b) * 12 * K, g, tile);
                                for (int r = 0; r < 12 && 12 * b + r < n; ++r)
                                    for (int s = 0; s < 8 && 8 * g + s < N; ++s) {
                                        const int i = 12 * b + r, j = 8 * g + s;
                                        const float v = tile[r * 8 + s] + bias[size_t(j)];
                                        const float want = mode == 1 ? 1.0f + v : mode == 2 ? whisper_own::gelu(v) : v;
                                        ASSERT_EQ(out[size_t(i * N + j)], want)
                                            << "mmf " << kind << " mode " << mode << " n=" << n << " N=" << N
                                            << " at " << i << ", " << j << " run bytes " << run_bytes;
                                    }
                            }
                    }
        }
    }
    EXPECT_GT(w.mm_gmac, 0.0);
    // GELU's ends and the softmax exponential.
    EXPECT_EQ(whisper_own::gelu(0.0f), 0.0f);
    EXPECT_EQ(whisper_own::gelu(50.0f), 50.0f);
    EXPECT_EQ(whisper_own::gelu(-100.0f), 0.0f);
    std::vector<float> e = {0.0f, -1.0f, -150.0f, -400.0f, 2.0f, 2.0f, 1.0f, -0.5f, 1.5f, 7.0f};
    vek_exp_sub(e.data(), 9, 2.0f);
    EXPECT_EQ(e[4], 1.0f);
    EXPECT_NEAR(e[1], std::exp(-3.0f), 1e-7f);
    EXPECT_EQ(e[3], 0.0f);
    EXPECT_EQ(e[9], 7.0f);  // past the count: never stored
    std::vector<float> c(64, 0.3f), out(64), wgt(64, 2.0f), b(64, 0.5f);
    whisper_own::layernorm(c.data(), wgt.data(), b.data(), out.data(), 64);
    for (float v : out) EXPECT_EQ(v, 0.5f);  // a constant row gives the bias
    // The layer norm against its plain form (sums in double, one value at a time), bit for bit, on
    // rows with and without a tail past whole eights and values of very different sizes.
    maker_rng lrng(11);
    for (int n : {1, 7, 8, 64, 75, 768}) {
        std::vector<float> row = maker_random(lrng, n, 3.0f), w8 = maker_random(lrng, n, 1.0f),
                           b8 = maker_random(lrng, n, 0.5f);
        std::vector<float> got(static_cast<size_t>(n));
        for (int i = 0; i < n; i += 5) row[size_t(i)] *= 1000.0f;
        whisper_own::layernorm(row.data(), w8.data(), b8.data(), got.data(), n);
        double sum = 0.0;
        for (float v : row) sum += double(v);
        const float mean = float(sum / double(n));
        double sq = 0.0;
        for (float v : row) sq += double((v - mean) * (v - mean));
        const float r = 1.0f / std::sqrt(float(sq / double(n)) + 1e-5f);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(got[size_t(i)], std::fma((row[size_t(i)] - mean) * r, w8[size_t(i)], b8[size_t(i)]))
                << "n " << n << " at " << i;
    }
}

// The attention kernels against the plain softmax in double: one head over float rows at a position
// (the decoder's self-attention), over half rows (the cross-attention), and the encoder's items of up to
// twelve query rows over keys and values in its blocked layouts; row counts around the blocks of 4, 8
// and 16 and heads of one or more eights.
TEST(WhisperOwn, AttentionKernelsAgainstAPlainSoftmax) {
    struct size_case {
        int n, d, heads;
    };
    maker_rng rng(21);
    for (const size_case c : {size_case{1, 8, 1}, size_case{3, 16, 2}, size_case{4, 64, 3}, size_case{9, 24, 2},
                              size_case{17, 64, 2}, size_case{40, 40, 1}}) {
        const size_t S = size_t(c.d) * size_t(c.heads), n = size_t(c.n), d = size_t(c.d);
        SCOPED_TRACE("n " + std::to_string(c.n) + " d " + std::to_string(c.d));
        const std::vector<float> kf = maker_random(rng, int64_t(n * S), 1.0f), vf = maker_random(rng, int64_t(n * S), 1.0f);
        std::vector<uint16_t> kh(n * S), vh(n * S);
        for (size_t i = 0; i < n * S; ++i) kh[i] = vek_f2h(kf[i]), vh[i] = vek_f2h(vf[i]);
        std::vector<vec> K(n), V(n), K16(n), V16(n);
        for (size_t j = 0; j < n; ++j)
            for (size_t i = 0; i < S; ++i) {
                K[j].push_back(kf[j * S + i]);
                V[j].push_back(vf[j * S + i]);
                K16[j].push_back(vek_h2f(kh[j * S + i]));
                V16[j].push_back(vek_h2f(vh[j * S + i]));
            }
        const size_t last = size_t(c.heads - 1) * d;  // the last head: its rows end at the row's end
        const std::vector<float> qf = maker_random(rng, int64_t(S), 1.0f);
        const vec q(qf.begin(), qf.end());
        std::vector<float> e(n + 16), out(d);
        whisper_own::self_head(qf.data() + last, kf.data() + last, vf.data() + last, c.n - 1, S, c.d, e.data(), out.data());
        EXPECT_LT(worst(out, attention(q, K, V, size_t(c.heads - 1), d, 1.0)), 1e-5);
        whisper_own::attend_h(qf.data() + last, kh.data() + last, vh.data() + last, c.n, int32_t(S), c.d, 0.5f, e.data(),
                              out.data());
        EXPECT_LT(worst(out, attention(q, K16, V16, size_t(c.heads - 1), d, 0.5)), 1e-5);

        // The encoder's item: rows of scaled queries, keys transposed in blocks of 16, values in blocks
        // of 16 columns (and one of 8).
        const int keys = (c.n + 15) / 16 * 16;
        for (int rows : {1, 6, 7, 12}) {
            const std::vector<float> qs = maker_random(rng, int64_t(whisper_own::rows_per_item) * c.d, 1.0f);
            std::vector<float> qt(size_t(whisper_own::rows_per_item) * d, 0.0f), kt(size_t(keys) * d, 0.0f), vt(n * d);
            std::copy_n(qs.begin(), size_t(rows) * d, qt.begin());
            for (size_t t = 0; t < n; ++t)
                for (size_t s2 = 0; s2 < d; ++s2) {
                    kt[(t / 16 * d + s2) * 16 + t % 16] = kf[t * S + last + s2];
                    const size_t c0 = s2 / 16 * 16, width = std::min<size_t>(16, d - c0);
                    vt[n * c0 + t * width + s2 - c0] = vf[t * S + last + s2];
                }
            std::vector<float> scores(size_t(whisper_own::rows_per_item) * size_t(keys)), got(size_t(rows) * d + 8, 7.0f);
            whisper_own::attend_item(qt.data(), kt.data(), vt.data(), c.n, keys, c.d, rows, scores.data(), got.data(), d);
            for (int r = 0; r < rows; ++r) {
                vec qr(S, 0.0);
                for (size_t s2 = 0; s2 < d; ++s2) qr[last + s2] = qs[size_t(r) * d + s2];
                const std::vector<float> row(got.begin() + long(size_t(r) * d), got.begin() + long(size_t(r + 1) * d));
                EXPECT_LT(worst(row, attention(qr, K, V, size_t(c.heads - 1), d, 1.0)), 1e-5) << "row " << r;
            }
            EXPECT_EQ(got[size_t(rows) * d], 7.0f) << "rows past the item are not written";
        }
    }
}

// ---- the encoder and decoder against a plain double Whisper ----

struct Plain {
    const Tables& f;
    int S, H, d, L;
    double ks;
    explicit Plain(const Tables& t)
        : f(t), S(t.S), H(t.H), d(t.S / t.H), L(t.L), ks(std::pow(double(t.S / t.H), -0.25)) {}
    std::string e(int l, const std::string& n) const { return "encoder.blocks." + std::to_string(l) + "." + n; }
    std::string dd(int l, const std::string& n) const { return "decoder.blocks." + std::to_string(l) + "." + n; }

    // The cross keys (scaled) and values of every decoder layer, for R rows from frame offset.
    std::vector<std::pair<std::vector<vec>, std::vector<vec>>> encode(const vek_whisper& w, int R, int offset) const {
        auto frame = [&](int at, int b) -> double {
            if (at < 0 || at >= 2 * R) return 0;
            const int fr = offset + at;
            return fr < w.mel_frames ? w.mel[size_t(b) * size_t(w.mel_frames) + size_t(fr)]
                   : fr < w.mel_len  ? w.mel_pad
                                     : 0;
        };
        const auto& W1 = f["encoder.conv1.weight"];
        const auto& W2 = f["encoder.conv2.weight"];
        std::vector<vec> c1(static_cast<size_t>(2 * R), vec(static_cast<size_t>(S)));
        for (int t = 0; t < 2 * R; ++t)
            for (int o = 0; o < S; ++o) {
                double s = f["encoder.conv1.bias"][size_t(o)];
                for (int b = 0; b < 80; ++b)
                    for (int q = 0; q < 3; ++q) s += double(W1[size_t(o * 240 + b * 3 + q)]) * frame(t + q - 1, b);
                c1[size_t(t)][size_t(o)] = gelu(s);
            }
        std::vector<vec> x(static_cast<size_t>(R), vec(static_cast<size_t>(S)));
        for (int t = 0; t < R; ++t)
            for (int o = 0; o < S; ++o) {
                double s = f["encoder.conv2.bias"][size_t(o)];
                for (int c = 0; c < S; ++c)
                    for (int q = 0; q < 3; ++q) {
                        const int src = 2 * t - 1 + q;
                        if (src >= 0 && src < 2 * R)
                            s += double(W2[size_t(o * 3 * S + c * 3 + q)]) * c1[size_t(src)][size_t(c)];
                    }
                x[size_t(t)][size_t(o)] = gelu(s) + double(f["encoder.positional_embedding"][size_t(t * S + o)]);
            }
        for (int l = 0; l < L; ++l) {
            std::vector<vec> Q, K, V;
            for (const vec& row : x) {
                const vec n = layernorm(row, f[e(l, "attn_ln.weight")], f[e(l, "attn_ln.bias")]);
                Q.push_back(product(f[e(l, "attn.query.weight")], n, &f[e(l, "attn.query.bias")]));
                K.push_back(product(f[e(l, "attn.key.weight")], n));
                V.push_back(product(f[e(l, "attn.value.weight")], n, &f[e(l, "attn.value.bias")]));
            }
            for (int t = 0; t < R; ++t) {
                vec att;
                for (int h = 0; h < H; ++h) {
                    const vec a = attention(Q[size_t(t)], K, V, size_t(h), size_t(d), 1.0 / std::sqrt(double(d)));
                    att.insert(att.end(), a.begin(), a.end());
                }
                const vec o = product(f[e(l, "attn.out.weight")], att, &f[e(l, "attn.out.bias")]);
                for (int s = 0; s < S; ++s) x[size_t(t)][size_t(s)] += o[size_t(s)];
                const vec n = layernorm(x[size_t(t)], f[e(l, "mlp_ln.weight")], f[e(l, "mlp_ln.bias")]);
                vec h = product(f[e(l, "mlp.0.weight")], n, &f[e(l, "mlp.0.bias")]);
                for (double& v : h) v = gelu(v);
                const vec m = product(f[e(l, "mlp.2.weight")], h, &f[e(l, "mlp.2.bias")]);
                for (int s = 0; s < S; ++s) x[size_t(t)][size_t(s)] += m[size_t(s)];
            }
        }
        std::vector<std::pair<std::vector<vec>, std::vector<vec>>> cross(static_cast<size_t>(L));
        for (const vec& row : x) {
            const vec n = layernorm(row, f["encoder.ln_post.weight"], f["encoder.ln_post.bias"]);
            for (int l = 0; l < L; ++l) {
                vec k = product(f[dd(l, "cross_attn.key.weight")], n);
                for (double& v : k) v *= ks;
                cross[size_t(l)].first.push_back(k);
                cross[size_t(l)].second.push_back(
                    product(f[dd(l, "cross_attn.value.weight")], n, &f[dd(l, "cross_attn.value.bias")]));
            }
        }
        return cross;
    }

    // The decoder, one token at a time at positions 0 ...; cross from the recogniser's own cross memory.
    struct State {
        std::vector<std::vector<vec>> K, V;  // per layer, per position
    };
    vec step(const vek_whisper& w, State& st, int token, int p) const {
        const int R = w.audio_rows;
        st.K.resize(static_cast<size_t>(L));
        st.V.resize(static_cast<size_t>(L));
        vec x(static_cast<size_t>(S));
        const auto& emb = f["decoder.token_embedding.weight"];
        for (int s = 0; s < S; ++s)
            x[size_t(s)] = double(emb[size_t(token) * size_t(S) + size_t(s)]) +
                           double(f["decoder.positional_embedding"][size_t(p * S + s)]);
        for (int l = 0; l < L; ++l) {
            vec n = layernorm(x, f[dd(l, "attn_ln.weight")], f[dd(l, "attn_ln.bias")]);
            const vec q = product(f[dd(l, "attn.query.weight")], n, &f[dd(l, "attn.query.bias")]);
            st.K[size_t(l)].push_back(product(f[dd(l, "attn.key.weight")], n));
            st.V[size_t(l)].push_back(product(f[dd(l, "attn.value.weight")], n, &f[dd(l, "attn.value.bias")]));
            vec att;
            for (int h = 0; h < H; ++h) {
                const vec a =
                    attention(q, st.K[size_t(l)], st.V[size_t(l)], size_t(h), size_t(d), 1.0 / std::sqrt(double(d)));
                att.insert(att.end(), a.begin(), a.end());
            }
            vec o = product(f[dd(l, "attn.out.weight")], att, &f[dd(l, "attn.out.bias")]);
            for (int s = 0; s < S; ++s) x[size_t(s)] += o[size_t(s)];
            n = layernorm(x, f[dd(l, "cross_attn_ln.weight")], f[dd(l, "cross_attn_ln.bias")]);
            const vec cq = product(f[dd(l, "cross_attn.query.weight")], n, &f[dd(l, "cross_attn.query.bias")]);
            std::vector<vec> CK, CV;
            for (int t = 0; t < R; ++t) {
                vec k(static_cast<size_t>(S)), v(static_cast<size_t>(S));
                for (int s = 0; s < S; ++s) {
                    k[size_t(s)] = vek_h2f(w.cross_kv[(size_t(2 * l) * size_t(R) + size_t(t)) * size_t(S) + size_t(s)]);
                    v[size_t(s)] =
                        vek_h2f(w.cross_kv[(size_t(2 * l + 1) * size_t(R) + size_t(t)) * size_t(S) + size_t(s)]);
                }
                CK.push_back(k);
                CV.push_back(v);
            }
            att.clear();
            for (int h = 0; h < H; ++h) {
                const vec a = attention(cq, CK, CV, size_t(h), size_t(d), ks);
                att.insert(att.end(), a.begin(), a.end());
            }
            o = product(f[dd(l, "cross_attn.out.weight")], att, &f[dd(l, "cross_attn.out.bias")]);
            for (int s = 0; s < S; ++s) x[size_t(s)] += o[size_t(s)];
            n = layernorm(x, f[dd(l, "mlp_ln.weight")], f[dd(l, "mlp_ln.bias")]);
            vec h = product(f[dd(l, "mlp.0.weight")], n, &f[dd(l, "mlp.0.bias")]);
            for (double& v : h) v = gelu(v);
            o = product(f[dd(l, "mlp.2.weight")], h, &f[dd(l, "mlp.2.bias")]);
            for (int s = 0; s < S; ++s) x[size_t(s)] += o[size_t(s)];
        }
        return product(emb, layernorm(x, f["decoder.ln.weight"], f["decoder.ln.bias"]));
    }
};

TEST(WhisperOwn, EncoderAgainstAPlainWhisper) {
    // Heads of 32 values on the tiny file, and of 24 (a block of 16 value columns and one of 8) on a
    // narrow one; query rows in items of 12 and keys in blocks of 16, whole and cut short.
    const std::string narrow = make("narrow.bin", {{"width", "96"}, {"heads", "4"}, {"layers", "1"}});
    const std::vector<float> s = sound(5000);
    struct Case {
        const std::string* path;
        int R, offset;
    };
    // (rows, offset): one row; a window running past the computed frames into the padding; a window
    // running past the sound and its 30 s of silence into zeros.
    const Case cases[] = {{&tiny(), 1, 0},     {&tiny(), 20, 0}, {&tiny(), 13, 20},
                          {&tiny(), 16, 3015}, {&tiny(), 45, 0}, {&narrow, 37, 0}};
    for (const auto& [path, R, offset] : cases) {
        const Tables file(*path);
        const Plain plain(file);
        vek_whisper w;
        ASSERT_TRUE(w.load(*path, &team_of(3))) << w.error;
        ASSERT_TRUE(w.hear(s.data(), int32_t(s.size()), R));
        if (offset) w.encode(offset);
        EXPECT_EQ(w.encoded_at, offset);
        ASSERT_EQ(w.cross_kv.size(), size_t(file.L) * 2 * size_t(R) * size_t(file.S));
        const auto ref = plain.encode(w, R, offset);
        double off = 0, big = 0;
        for (int l = 0; l < file.L; ++l)
            for (int plane = 0; plane < 2; ++plane)
                for (int t = 0; t < R; ++t)
                    for (int c = 0; c < file.S; ++c) {
                        const double want =
                            (plane ? ref[size_t(l)].second : ref[size_t(l)].first)[size_t(t)][size_t(c)];
                        const double got = vek_h2f(
                            w.cross_kv[(size_t(2 * l + plane) * size_t(R) + size_t(t)) * size_t(file.S) + size_t(c)]);
                        off = std::max(off, std::fabs(got - want) / (1 + std::fabs(want)));
                        big = std::max(big, std::fabs(want));
                    }
        EXPECT_LT(off, 5e-3) << "rows " << R << " offset " << offset << " width " << file.S;
        EXPECT_GT(big, 0.1);
    }
}

TEST(WhisperOwn, DecoderAgainstAPlainWhisper) {
    const Tables file(tiny());
    const Plain plain(file);
    vek_whisper w;
    ASSERT_TRUE(w.load(tiny(), &team_of(2))) << w.error;
    const std::vector<float> s = sound(8000);
    ASSERT_TRUE(w.hear(s.data(), int32_t(s.size()), 32));
    const std::vector<int32_t> tokens = {50258, 50259, 400, 1234, 32};
    Plain::State st;
    std::vector<float> logits;
    double off = 0;
    for (int p = 0; p < int(tokens.size()); ++p) {
        w.decode(&tokens[size_t(p)], 1, logits);
        const vec ref = plain.step(w, st, tokens[size_t(p)], p);
        ASSERT_EQ(logits.size(), size_t(w.n_vocab));
        off = std::max(off, worst(logits, ref));
    }
    EXPECT_EQ(w.n_past, 5);
    EXPECT_LT(off, 2e-3);
    // Three tokens in one pass: the same scores as three single passes.
    std::vector<float> one, three;
    w.n_past = 0;
    for (int p = 0; p < 3; ++p) w.decode(&tokens[size_t(p)], 1, one);
    w.n_past = 0;
    w.decode(tokens.data(), 3, three);
    EXPECT_EQ(w.n_past, 3);
    double diff = 0;
    for (size_t i = 0; i < one.size(); ++i) diff = std::max(diff, double(std::fabs(one[i] - three[i])));
    EXPECT_LT(diff, 1e-3);
}

TEST(WhisperOwn, MembersGiveTheSameBits) {
    const std::vector<float> s = sound(12000);
    const std::vector<int32_t> tokens = {50258, 50259, 50359, 7};
    std::vector<uint16_t> first_kv;
    std::vector<float> first_logits, first_mel, first_pass;
    for (int members = 1; members <= 4; ++members) {
        vek_whisper w;
        ASSERT_TRUE(w.load(tiny(), &team_of(members)));
        ASSERT_TRUE(w.hear(s.data(), int32_t(s.size()), 40));
        std::vector<float> logits, pass;
        w.decode(tokens.data(), 4, pass);
        w.decode(tokens.data() + 3, 1, logits);
        if (members == 1) {
            first_kv = w.cross_kv;
            first_logits = logits;
            first_mel = w.mel;
            first_pass = pass;
            continue;
        }
        EXPECT_EQ(w.mel, first_mel) << members;
        EXPECT_EQ(w.cross_kv, first_kv) << members;
        EXPECT_EQ(pass, first_pass) << members;
        EXPECT_EQ(logits, first_logits) << members;
    }
    // The encoder and the pass over several tokens with a fourth member that comes to each late (at
    // its second step, half-way, at its last): the others go on without it, and it joins the steps
    // left; the same cross memory and scores.
    vek_team team;
    team.start(4);
    team.set_active(4);
    vek_whisper w;
    ASSERT_TRUE(w.load(tiny(), &team));
    ASSERT_TRUE(w.hear(s.data(), int32_t(s.size()), 40));
    const int32_t steps = 9 + 9 * w.n_audio_layer;  // the stem's 7, 9 a layer, the final norm, the cross memory
    for (const int32_t at : {1, steps / 2, steps - 1}) {
        std::fill(w.cross_kv.begin(), w.cross_kv.end(), uint16_t(0));
        {
            const late_member hold(w.enc_claims, at);
            ASSERT_TRUE(w.encode(0));
        }
        EXPECT_EQ(w.cross_kv, first_kv) << "late at step " << at;
        EXPECT_GT(w.enc_claims.next[size_t(steps - 1)].load(), 0);  // every step was entered
    }
    const int32_t pass_steps = 18 * w.n_audio_layer + 2;  // 18 a layer, the last row's norm, the scores
    for (const int32_t at : {1, pass_steps / 2, pass_steps - 1}) {
        std::vector<float> pass;
        w.n_past = 0;
        {
            const late_member hold(w.dec_claims, at);
            w.decode(tokens.data(), 4, pass);
        }
        EXPECT_EQ(pass, first_pass) << "late at step " << at;
        EXPECT_GT(w.dec_claims.next[size_t(pass_steps - 1)].load(), 0);
    }
}

namespace {
int64_t no_processor_time() { return 0; }  // members that never seem to run
int64_t always_waiting() {                 // ... for they wait for a processor all the time
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// A team whose members are kept from running waits for them with its short spin and blocks; hearing and
// decoding on it give the bits of a team of one.
TEST(WhisperOwn, ACrowdedTeamGivesTheSameBits) {
    const std::vector<float> s = sound(12000);
    const std::vector<int32_t> tokens = {50258, 50259, 50359, 7};
    auto hear_and_decode = [&](vek_team& team) {
        vek_whisper w;
        EXPECT_TRUE(w.load(tiny(), &team));
        EXPECT_TRUE(w.hear(s.data(), int32_t(s.size()), 40));
        std::vector<float> all = w.mel, logits;
        all.insert(all.end(), w.cross_kv.begin(), w.cross_kv.end());
        w.decode(tokens.data(), 4, logits);
        for (int i = 0; i < 40; ++i) {
            all.insert(all.end(), logits.begin(), logits.end());
            w.decode(tokens.data() + 3, 1, logits);
        }
        return all;
    };
    const std::vector<float> one = hear_and_decode(team_of(1));
    vek_team::thread_cpu_ns = no_processor_time;
    vek_team::thread_ready_ns = always_waiting;
    {
        vek_team squeezed;
        squeezed.start(4);
        squeezed.set_active(4);
        vek_team_sizer watch(squeezed, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the members' first account is due
        EXPECT_EQ(hear_and_decode(squeezed), one);
        EXPECT_GE(watch.crowded_spells(), 1);
    }
    vek_team::thread_cpu_ns = os_thread_cpu_ns;
    vek_team::thread_ready_ns = os_thread_ready_ns;
}

}  // namespace
