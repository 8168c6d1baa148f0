// The speech detector: the loader's checks on bad files, the network against a plain double
// reference over a run of windows, and the hand-set loudness detector on speech and silence.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "maker/vad_maker.h"
#include "support/made_models.h"
#include "vad/vad.h"

// Checks the speech detector from its file on disk to its verdict on sound. The loader tests start
// from one well-formed model file, change it as text, write it to a temporary directory and
// compare the exact error that loading leaves behind. The network tests run loaded weights beside
// a slow double-precision copy, and the loudness tests count speech verdicts over windows of 512
// samples at 16 kHz. The detector carries its state from one window to the next, so windows go in
// order and the state is cleared before an unrelated run.
extern char** environ;

namespace {

namespace fs = std::filesystem;

class vad_files : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path goes to a loader. An existing file of the same name is overwritten.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    morvel_test::temp_dir tmp{"morvel-vad"};
    // Refers into tmp, so tmp has to stay declared above it: members are constructed in the order
    // they are declared.
    const fs::path& dir = tmp.dir;
};

// A file split into its header text and data area, edited as text and put together again.
struct st_file {
    std::string header, data;

    // Reads the 8-byte little-endian header length, starting from its highest byte: 10 01 00 ...
    // gives 0x0110 = 272, so the header is bytes 8 to 279 and the data starts at 280. The cast to
    // uint8_t keeps bytes of 0x80 and above from being sign-extended. The input must hold at least
    // 8 bytes.
    explicit st_file(const std::string& bytes) {
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
        header = bytes.substr(8, n);
        data = bytes.substr(8 + n);
    }
    // The length is a parameter so that a test can write one that disagrees with the header; the
    // overload without it writes the true size, which keeps the file consistent after an edit that
    // lengthens or shortens the header.
    std::string bytes(uint64_t length_field) const {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((length_field >> (8 * i)) & 0xFF);
        return out + header + data;
    }
    std::string bytes() const { return bytes(header.size()); }

    // Gives the position of the opening quote of the first match. A missing name is reported as a
    // test failure but does not stop the test, and npos is returned.
    size_t entry(const std::string& name) const {
        size_t at = header.find("\"" + name + "\"");
        EXPECT_NE(at, std::string::npos) << name;
        return at;
    }
    // Replaces the text from `key` (searched from the entry) up to the next `stop` character.
    void replace_after(const std::string& name, const std::string& key, char stop, const std::string& with) {
        // The stop character is replaced too, so the new text has to bring its own closing bracket
        // or comma. Changing the header's length does not disturb the other tables, since
        // data_offsets count from the start of the data area and not of the file.
        size_t at = header.find(key, entry(name));
        size_t end = header.find(stop, at);
        header.replace(at, end + 1 - at, with);
    }
    void set_offsets(const std::string& name, const std::string& text) {
        replace_after(name, "\"data_offsets\"", ']', "\"data_offsets\":" + text);
    }
    void set_dtype(const std::string& name, const std::string& dtype) {
        replace_after(name, "\"dtype\"", ',', "\"dtype\":\"" + dtype + "\",");
    }
    // The pattern allows no blank before the comma, so call this before set_offsets writes a form
    // with blanks.
    std::pair<uint64_t, uint64_t> offsets(const std::string& name) const {
        size_t at = header.find('[', header.find("\"data_offsets\"", entry(name)));
        unsigned long long a = 0, b = 0;
        EXPECT_EQ(std::sscanf(header.c_str() + at, "[%llu,%llu]", &a, &b), 2);
        return {a, b};
    }
};

// The fixed seed makes each call give the same file, so cases can be compared with one another.
std::string good_bytes() { return vad_maker_bytes(vad_maker_random(7)); }

// An edit often trips more than one check, so several blocks first expect the earlier error, then
// mend that part and expect the next one. The expected texts therefore also pin the order of the
// loader's checks.
TEST_F(vad_files, loader_error_table) {
    struct error_case {
        const char* what;
        std::string bytes;
        std::string error;  // empty: the load succeeds
    };
    std::vector<error_case> cases;
    const std::string good = good_bytes();
    cases.push_back({"a good file", good, ""});
    cases.push_back({"shorter than 8 bytes", "\x10\0\0\0", "not a safetensors file"});
    cases.push_back({"empty", "", "not a safetensors file"});
    {
        st_file f(good);
        // One byte over 16 MiB; a later test shows that exactly 16777216 is still accepted. The
        // next case claims one byte more than follows the length field.
        cases.push_back({"header length over 16 MiB", f.bytes(16777217), "not a safetensors file"});
        cases.push_back({"header length past the end", f.bytes(f.header.size() + f.data.size() + 1), "short header"});
    }
    {
        st_file f(good);
        // The 25 characters are the 23 of the name and its two quotes. The file stays well formed,
        // and the error names the table that was looked for, not the unknown one.
        f.header.replace(f.entry("decoder.lstm.bias_hh_l0"), 25, "\"decoder.lstm.bias_hh_lX\"");
        cases.push_back({"a missing table", f.bytes(), "no tensor decoder.lstm.bias_hh_l0"});
    }
    {
        st_file f(good);
        f.header.replace(f.header.find("\"dtype\"", f.entry("decoder.output.bias")), 7, "\"dtypo\"");
        cases.push_back({"an entry with a misspelt dtype", f.bytes(),
                         "tensor \"decoder.output.bias\": its entry has a field \"dtypo\" the format does not define"});
    }
    {
        st_file f(good);
        size_t at = f.header.find("\"data_offsets\"", f.entry("decoder.output.bias"));
        f.header.replace(at, 14, "\"data_offsetz\"");
        cases.push_back({"an entry with misspelt offsets", f.bytes(),
                         "tensor \"decoder.output.bias\": its entry has a field \"data_offsetz\" the format does not define"});
    }
    {
        st_file f(good);
        // F16 takes 2 bytes a value where F32 takes 4, so the untouched range is twice what the
        // shape needs. Doubling the last dimension evens it out: 64 x 64 x 3 x 4 and 64 x 64 x 6 x
        // 2 are both 49152 bytes, and the type check is reached.
        f.set_dtype("encoder.2.conv.weight", "F16");
        cases.push_back({"an F16 table whose bytes hold twice its values", f.bytes(),
                         "tensor \"encoder.2.conv.weight\": its byte range does not hold its shape"});
        f.replace_after("encoder.2.conv.weight", "\"shape\"", ']', "\"shape\":[64,64,6]");
        cases.push_back({"an F16 table", f.bytes(), "encoder.2.conv.weight is not float32"});
    }
    {
        st_file f(good);
        auto [a, b] = f.offsets("decoder.output.weight");
        f.set_offsets("decoder.output.weight", "[ " + std::to_string(a) + " , " + std::to_string(b) + " ]");
        cases.push_back({"offsets with blanks", f.bytes(), ""});
    }
    {
        st_file f(good);
        auto [a, b] = f.offsets("decoder.output.weight");
        // 508 bytes against a shape of 128 floats, which need 512. With the shape then set to 127
        // the entry agrees with itself, and what fails is the comparison with the count the
        // network needs.
        f.set_offsets("decoder.output.weight", "[" + std::to_string(a) + "," + std::to_string(b - 4) + "]");
        cases.push_back({"one value too few for its shape", f.bytes(),
                         "tensor \"decoder.output.weight\": its byte range does not hold its shape"});
        f.replace_after("decoder.output.weight", "\"shape\"", ']', "\"shape\":[127]");
        cases.push_back({"one value too few", f.bytes(), "decoder.output.weight: 127 numbers, 128 expected"});
    }
    {
        st_file f(good);
        uint64_t size = f.data.size();
        // The range is 4 bytes long, right for the single bias value, so its place past the end is
        // the one thing wrong with it.
        f.set_offsets("decoder.output.bias", "[" + std::to_string(size) + "," + std::to_string(size + 4) + "]");
        cases.push_back({"offsets past the data", f.bytes(),
                         "tensor \"decoder.output.bias\": its bytes run to byte " + std::to_string(size + 4) +
                             " of the data, which holds " + std::to_string(size) + ": the file is cut short"});
    }
    {
        // A file cut short inside its first table: the count is right, the data is not there.
        st_file f(good);
        std::string cut = f.bytes();
        const uint64_t held = 1000;  // inside the first table
        cut.resize(8 + f.header.size() + held);
        cases.push_back({"a file cut short", cut,
                         "tensor \"stft.conv.weight\": its bytes run to byte " +
                             std::to_string(f.offsets("stft.conv.weight").second) + " of the data, which holds " +
                             std::to_string(held) + ": the file is cut short"});
    }
    {
        st_file f(good);
        // Each dimension is 2^40 and their product 2^120, which does not fit 64 bits. The expected
        // error names a single dimension, so it must come before any multiplied count is relied
        // on.
        f.replace_after("decoder.output.weight", "\"shape\"", ']',
                        "\"shape\":[1099511627776,1099511627776,1099511627776]");
        cases.push_back({"a huge declared shape", f.bytes(),
                         "tensor \"decoder.output.weight\": its dimension 1099511627776 is too large"});
    }
    {
        st_file f(good);
        // 2 x 64 is also 128, so neither the byte range nor the count gives it away; the
        // dimensions themselves have to be compared. 2 x 65 needs 520 bytes and fails earlier, on
        // the 512-byte range.
        f.replace_after("decoder.output.weight", "\"shape\"", ']', "\"shape\":[2,64]");
        cases.push_back({"another shape of the same count", f.bytes(), "decoder.output.weight: shape [2, 64], [128] expected"});
        f.replace_after("decoder.output.weight", "\"shape\"", ']', "\"shape\":[2,65]");
        cases.push_back({"a shape of another count", f.bytes(),
                         "tensor \"decoder.output.weight\": its byte range does not hold its shape"});
        // The expected position is that of the x, counted from the start of the header text: one
        // past the bracket.
        f.replace_after("decoder.output.weight", "\"shape\"", ']', "\"shape\":[x]");
        cases.push_back({"an unreadable shape", f.bytes(),
                         "the header does not parse: an unknown word at byte " +
                             std::to_string(f.header.find("[x]") + 1)});
    }
    {
        st_file f(good);
        // This edit stays in the header for the next case as well, whose expected error names the
        // weight table. That text therefore depends on which of the two bad entries is reported.
        f.set_offsets("decoder.output.bias", "[8,4]");
        cases.push_back({"start after end", f.bytes(),
                         "tensor \"decoder.output.bias\": its data_offsets [8, 4] end before they begin"});
        // end - start wraps round to 512 bytes: a reader that only compared the size would copy
        // from far outside the data.
        f.set_offsets("decoder.output.weight", "[18446744073709551104,0]");
        cases.push_back({"offsets that wrap round", f.bytes(),
                         "tensor \"decoder.output.weight\": its data_offsets [18446744073709551104, 0] end before "
                         "they begin"});
    }
    struct offsets_case {
        std::string text, why;
        int at;  // where the fault lies, from the '[' (-1: the reason names no place)
    };
    // Two kinds of fault: text that is not JSON, reported with a byte position, and valid JSON
    // that is no pair of counts, reported with the table's name. The long number does not fit 64
    // bits, and a list of one number is treated as no offsets.
    for (const offsets_case& c : std::vector<offsets_case>{
             {"[a,b]", "the header does not parse: an unknown word at byte ", 1},
             {"[1;2]", "the header does not parse: a comma or the end of the array should be here at byte ", 2},
             {"[99999999999999999999999,1]", "tensor \"encoder.0.conv.bias\": data_offsets are not counts", -1},
             {"[-4,0]", "tensor \"encoder.0.conv.bias\": data_offsets are not counts", -1},
             {"[4]", "tensor \"encoder.0.conv.bias\": no data_offsets", -1}}) {
        st_file f(good);
        f.set_offsets("encoder.0.conv.bias", c.text);
        // Searched for after the edit, because the position depends on the header as it is written
        // to the file.
        const std::string where = c.at < 0 ? "" : std::to_string(f.header.find(c.text) + size_t(c.at));
        cases.push_back({"unreadable offsets", f.bytes(), c.why + where});
    }
    {
        // Each table named once, with bytes of its own: a reader that took the first name it met, or
        // read one table's bytes as another's, would run on a network nobody wrote.
        st_file f(good);
        const std::string bias = "\"decoder.output.bias\"";
        const size_t at = f.entry("decoder.output.bias");
        // Copies from the name to the first closing brace, which is the end of the entry as long
        // as entries hold no nested object. The copy goes in after the header's first comma, so
        // that comma must separate top-level entries.
        const std::string entry = f.header.substr(at, f.header.find('}', at) + 1 - at);
        f.header.insert(f.header.find(',') + 1, entry + ",");
        cases.push_back({"a table listed twice", f.bytes(), "tensor " + bias + ": it is listed twice"});
    }
    {
        st_file f(good);
        auto [a, b] = f.offsets("decoder.output.weight");
        // The bias takes the first 4 bytes of the weight's range. Its size still fits its shape,
        // so the overlap alone is at fault.
        f.set_offsets("decoder.output.bias", "[" + std::to_string(a) + "," + std::to_string(a + 4) + "]");
        cases.push_back({"two tables sharing bytes", f.bytes(),
                         "tensors \"decoder.output.bias\" and \"decoder.output.weight\" share bytes of the data"});
    }
    {
        // A table with no values whose other dimensions multiply past any count.
        st_file f(good);
        // The two large dimensions are 2^62 each. With the leading zero the product is 0 and
        // agrees with the empty range [0,0], so a check of the product alone would let them
        // through.
        f.header.insert(1, "\"extra\":{\"dtype\":\"F32\",\"shape\":[0,4611686018427387904,4611686018427387904],"
                           "\"data_offsets\":[0,0]},");
        cases.push_back({"zero, then huge dimensions", f.bytes(),
                         "tensor \"extra\": its dimension 4611686018427387904 is too large"});
    }
    {
        // A table's name as a metadata key, met before the table itself: the table is read, not the text.
        st_file f(good);
        f.header.insert(f.header.find("{\"format\"") + 1, "\"decoder.output.bias\":\"dtype F16, data_offsets [0,4]\",");
        cases.push_back({"a table's name in the metadata", f.bytes(), ""});
    }
    {
        st_file f(good);
        f.header.replace(f.entry("stft.conv.weight"), 18, "\"stft.conv.weigh\"");
        cases.push_back({"no front table", f.bytes(), "no tensor stft.conv.weight"});
    }

    // One detector goes through all the cases. The first one loads, so the failure after it shows
    // that old tables are dropped, and a later success has to clear the error text left by the
    // failure before it.
    vek_vad v;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::string path = write("case" + std::to_string(i) + ".safetensors", cases[i].bytes);
        bool ok = v.load(path);
        EXPECT_EQ(ok, cases[i].error.empty());
        EXPECT_EQ(v.error, cases[i].error);
        EXPECT_EQ(v.out_b.empty(), !ok);  // a failed load leaves the detector unloaded
    }
    // The file whose metadata names a table holds the same network as the good one.
    vek_vad g;
    ASSERT_TRUE(g.load(write("good.safetensors", good)));
    // Compares the tables and not just the success of the load: out_b is the table whose name the
    // metadata repeats, and it must hold the values from the data area.
    for (const error_case& c : cases)
        if (c.what == std::string("a table's name in the metadata")) {
            ASSERT_TRUE(v.load(write("named.safetensors", c.bytes))) << v.error;
            EXPECT_EQ(v.out_b, g.out_b);
            EXPECT_EQ(v.lstm_b_hh, g.lstm_b_hh);
        }
    EXPECT_FALSE(v.load((dir / "nothing.safetensors").string()));
    EXPECT_EQ(v.error, "can't open " + (dir / "nothing.safetensors").string() + ": No such file or directory");
}

TEST_F(vad_files, header_of_exactly_16_mib_is_read) {
    st_file f(good_bytes());
    // Pads with blanks, which JSON allows after the closing brace, so the length field says
    // exactly 16 MiB and the header still parses.
    f.header.resize(16777216, ' ');
    vek_vad v;
    EXPECT_TRUE(v.load(write("big.safetensors", f.bytes()))) << v.error;
}

// The file starts as a good model, so its size is the only reason to refuse it. Shrinking it to 4
// MiB keeps the tables, about 1.2 MB, and leaves zeros behind them.
TEST_F(vad_files, files_over_the_size_cap_are_refused) {
    std::string path = write("huge.safetensors", good_bytes());
    fs::resize_file(path, static_cast<uintmax_t>(vek_vad::max_file_bytes) + 1);  // sparse
    vek_vad v;
    EXPECT_FALSE(v.load(path));
    EXPECT_NE(v.error.find("too large"), std::string::npos) << v.error;
    // Trailing bytes under the cap are no fault.
    fs::resize_file(path, 4 << 20);
    EXPECT_TRUE(v.load(path)) << v.error;
}

// ---- The network against a plain double reference --------------------------------------------

struct reference {
    // The weights are read from the loaded detector, so this checks its arithmetic and not its
    // loading, and the detector must outlive the reference. The state below is the reference's own
    // and starts at zero, like a fresh run.
    const vek_vad& t;
    std::vector<double> hidden = std::vector<double>(128), cell = std::vector<double>(128),
                        context = std::vector<double>(64);

    // Takes 512 samples and updates hidden, cell and context, so it must see the same windows in
    // the same order as the detector under test.
    double prob(const float* samples) {
        std::vector<double> x(640);
        for (int i = 0; i < 64; ++i) x[i] = context[i];
        for (int i = 0; i < 512; ++i) x[64 + i] = samples[i];
        // Mirrors the end without repeating the last sample: x[576] = x[574], down to x[639] =
        // x[511]. The 640 values then hold exactly four frames of 256 at steps of 128, the last
        // one starting at 384.
        for (int i = 0; i < 64; ++i) x[576 + i] = x[574 - i];
        // Saved after x is filled, because x needs the previous window's last 64 samples and this
        // overwrites them.
        for (int i = 0; i < 64; ++i) context[i] = samples[448 + i];

        std::vector<std::vector<double>> in(129, std::vector<double>(4));
        for (int f = 0; f < 4; ++f)
            for (int k = 0; k < 129; ++k) {
                // The front table has 258 rows of 256: rows 0 to 128 give the real parts and rows
                // 129 to 257 the imaginary ones. Only the magnitude goes on to the layers.
                double re = 0, im = 0;
                for (int n = 0; n < 256; ++n) {
                    re += double(t.front[k * 256 + n]) * x[128 * f + n];
                    im += double(t.front[(129 + k) * 256 + n]) * x[128 * f + n];
                }
                in[k][f] = std::sqrt(re * re + im * im);
            }
        const int cin[4] = {129, 128, 64, 64}, cout[4] = {128, 64, 64, 128}, stride[4] = {1, 2, 2, 1};
        for (int l = 0; l < 4; ++l) {
            // The strides take the time steps from 4 to 4, 2, 1 and 1. A single step is left after
            // the last layer, which is why the recurrent part reads in[n][0].
            int tin = int(in[0].size()), tout = (tin - 1) / stride[l] + 1;
            std::vector<std::vector<double>> out(cout[l], std::vector<double>(tout));
            for (int o = 0; o < cout[l]; ++o)
                for (int s = 0; s < tout; ++s) {
                    double sum = t.enc_b[l][o];
                    for (int i = 0; i < cin[l]; ++i)
                        for (int k = 0; k < 3; ++k) {
                            // The kernel of 3 is centred on the step; places before the first or
                            // after the last step count as zero. At s = 0 and k = 0 this is -1 and
                            // is skipped.
                            int at = s * stride[l] + k - 1;
                            if (at >= 0 && at < tin) sum += double(t.enc_w[l][(o * cin[l] + i) * 3 + k]) * in[i][at];
                        }
                    out[o][s] = std::max(sum, 0.0);
                }
            in = out;
        }
        auto sig = [](double z) { return 1 / (1 + std::exp(-z)); };
        // All 512 sums are finished before hidden changes, since each of them reads the previous
        // window's values. The four blocks of 128 are the input gate, the forget gate, the
        // candidate and the output gate.
        std::vector<double> g(512);
        for (int j = 0; j < 512; ++j) {
            double sum = double(t.lstm_b_ih[j]) + t.lstm_b_hh[j];
            for (int n = 0; n < 128; ++n)
                sum += double(t.lstm_w_ih[j * 128 + n]) * in[n][0] + double(t.lstm_w_hh[j * 128 + n]) * hidden[n];
            g[j] = sum;
        }
        double y = t.out_b[0];
        for (int n = 0; n < 128; ++n) {
            // The cell is updated first because the new hidden value is taken from the new cell.
            cell[n] = sig(g[128 + n]) * cell[n] + sig(g[n]) * std::tanh(g[256 + n]);
            hidden[n] = sig(g[384 + n]) * std::tanh(cell[n]);
            y += double(t.out_w[n]) * std::max(hidden[n], 0.0);
        }
        return sig(y);
    }
};

// Sound whose loudness and pitch change from window to window.
std::vector<float> test_sound(int windows, uint32_t seed, float gain) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(size_t(windows) * 512);
    for (size_t i = 0; i < x.size(); ++i) {
        double t = double(i) / 16000;
        // The envelope swings between 0 and 1 at 1.7 Hz, so the 24 windows, about 0.77 s, include
        // both loud and faint ones.
        double env = 0.5 + 0.5 * std::sin(2 * M_PI * 1.7 * t);
        x[i] = gain * float(env * std::sin(2 * M_PI * (150 + 90 * std::sin(t * 3)) * t) + 0.1 * noise(rng));
    }
    return x;
}

TEST_F(vad_files, prob_follows_the_double_reference_over_a_run_of_windows) {
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::string path =
            write("vad" + std::to_string(seed) + ".safetensors", vad_maker_bytes(vad_maker_random(seed)));
        vek_vad v;
        ASSERT_TRUE(v.load(path)) << v.error;
        // Made before the first window, so both sides start from cleared state and then step
        // together.
        reference r{v};
        std::vector<float> x = test_sound(24, uint32_t(seed), seed == 1 ? 0.3f : 0.02f);
        double lo = 1, hi = 0;
        for (int w = 0; w < 24; ++w) {
            float p = v.prob(x.data() + w * 512);
            double q = r.prob(x.data() + w * 512);
            lo = std::min(lo, q), hi = std::max(hi, q);
            // q(1 - q) is the slope of the sigmoid, so the second term allows an error of about
            // 1e-4 before it. At q = 0.5 the limit is 4.5e-5; near 0 or 1 it shrinks to 2e-5.
            ASSERT_NEAR(p, q, 2e-5 + 1e-4 * q * (1 - q)) << "window " << w;
            for (int n = 0; n < 128; ++n) {
                ASSERT_NEAR(v.hidden[n], r.hidden[n], 1e-4) << "window " << w << " unit " << n;
                // Hidden values stay between -1 and 1, so a fixed limit serves them. The cell adds
                // up over windows and can grow past 1, so its limit grows with it.
                ASSERT_NEAR(v.cell[n], r.cell[n], 1e-4 * (1 + std::abs(r.cell[n]))) << "window " << w;
            }
            // Compared exactly: the context is copied samples, and a double holds a float without
            // loss.
            for (int i = 0; i < 64; ++i) ASSERT_EQ(v.context[i], float(r.context[i]));
        }
        // Guards the comparison itself, since a network that answers the same for all sound would
        // agree with the reference without testing much.
        EXPECT_GT(hi - lo, 0.01) << "the windows should not all give the same probability";
    }
}

TEST_F(vad_files, state_carries_and_clears) {
    vek_vad v;
    ASSERT_TRUE(v.load(write("vad.safetensors", good_bytes()))) << v.error;
    std::vector<float> x = test_sound(6, 3, 0.2f);
    float first = v.prob(x.data()), again = v.prob(x.data());
    // The same samples give another answer because the first call left state behind. The runs
    // below then show that a reset matches a freshly loaded detector and that a whole run repeats
    // exactly.
    EXPECT_NE(first, again);
    // What the interpreter loop does at the start of a run.
    auto clear = [&] { v.reset(); };
    std::vector<float> runs[2];
    for (auto& run : runs) {
        clear();
        for (int w = 0; w < 6; ++w) run.push_back(v.prob(x.data() + w * 512));
    }
    EXPECT_EQ(runs[0][0], first);
    EXPECT_EQ(runs[0], runs[1]);
}

// ---- The hand-set loudness detector -------------------------------------------------------------

// Reads a 16-bit PCM WAV (any rate, first channel) and resamples it linearly to 16 kHz.
std::vector<float> read_wav_16k(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
               uint32_t(uint8_t(b[at + 3])) << 24;
    };
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
    // The size is tested first because the comparisons need 12 bytes. Anything unreadable gives an
    // empty result, not an error, and the caller treats that as having no speech.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
    uint32_t rate = 0, channels = 1, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t len = u32(at + 4);
        std::string id = b.substr(at, 4);
        // Counted from the chunk's start, channels are at 10, the rate at 12 and the bits at 22.
        // The chunk has to come before the data, otherwise bits is still 0 and the result is
        // empty.
        if (id == "fmt " && at + 24 <= b.size()) {
            channels = u16(at + 10), rate = u32(at + 12), bits = u16(at + 22);
        } else if (id == "data") {
            if (bits != 16 || rate == 0 || channels == 0) return {};
            size_t end = std::min<size_t>(b.size(), at + 8 + size_t(len));  // espeak may leave len open
            std::vector<float> in;
            for (size_t p = at + 8; p + 2 * channels <= end; p += 2 * channels)
                in.push_back(int16_t(u16(p)) / 32768.0f);
            std::vector<float> out(size_t(double(in.size()) * 16000 / rate));
            for (size_t i = 0; i < out.size(); ++i) {
                // The place in the source for output sample i. From 22050 Hz, i = 1 falls at
                // 1.378, so the result is 0.622 of sample 1 and 0.378 of sample 2. Past the last
                // sample a zero stands in.
                double src = double(i) * rate / 16000;
                size_t j = size_t(src);
                double fr = src - double(j);
                out[i] = float(in[j] * (1 - fr) + (j + 1 < in.size() ? in[j + 1] : 0.0f) * fr);
            }
            return out;
        }
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
    }
    return {};
}

// espeak-ng saying a sentence, at 16 kHz; empty when espeak-ng cannot run.
std::vector<float> spoken(const fs::path& dir) {
    std::string wav = (dir / "say.wav").string();
    const char* argv[] = {"espeak-ng", "-w", wav.c_str(),
                          "Good morning everyone. Thank you for coming to the meeting today.", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return {};
    int status = 0;
    // Waiting for the child ensures that the WAV is complete before it is read. A program that
    // cannot be started may show up here as a non-zero exit and not as a spawn error, so both end
    // in an empty result.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return read_wav_16k(wav);
}

// A voiced stand-in: a 120 Hz buzz with its harmonics, in syllables of about 0.2 s with short gaps.
std::vector<float> buzz(double seconds) {
    std::vector<float> x(size_t(seconds * 16000));
    for (size_t i = 0; i < x.size(); ++i) {
        // Each 0.25 s holds a half-sine swell of 0.2 s and a gap of 0.05 s. At t = 0.35 s syl is
        // 0.1, the top of the second swell.
        double t = double(i) / 16000, syl = std::fmod(t, 0.25);
        double env = syl < 0.2 ? std::sin(M_PI * syl / 0.2) : 0.0;
        double v = 0;
        for (int h = 1; h <= 20; ++h) v += std::sin(2 * M_PI * 120 * h * t) / h;
        x[i] = float(0.15 * env * v);
    }
    return x;
}

double window_db(const float* w) {
    double e = 0;
    for (int i = 0; i < 512; ++i) e += double(w[i]) * w[i];
    // The small constant keeps the logarithm finite: a window of zeros gives -120 dB, and a
    // constant level of 1 gives about 0 dB.
    return 10 * std::log10(e / 512 + 1e-12);
}

// Windows that touch the speech but lie 20 dB or more below the loudest are counted in neither
// group, since gaps and fading ends have no clear right answer.
struct verdicts {
    int loud = 0, loud_speech = 0, silent = 0, silent_speech = 0;
};

// Silence (with an optional noise floor), the speech, silence again; judges every window.
verdicts judge(vek_vad& v, const std::vector<float>& speech, float noise_rms) {
    std::vector<float> x(16000, 0.0f);
    size_t speech_at = x.size();
    x.insert(x.end(), speech.begin(), speech.end());
    size_t speech_end = x.size();
    x.resize(x.size() + 16000, 0.0f);
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, noise_rms);
    if (noise_rms > 0)
        for (float& s : x) s += n(rng);
    double top = -200;
    for (size_t w = 0; w + 512 <= x.size(); w += 512) top = std::max(top, window_db(x.data() + w));
    // The same detector judges several sounds, so what it carried over from the last one is wiped.
    // The sizeof works because these fields are arrays; for a pointer it would clear only the
    // pointer's own size.
    std::memset(v.hidden, 0, sizeof v.hidden);
    std::memset(v.cell, 0, sizeof v.cell);
    std::memset(v.context, 0, sizeof v.context);
    verdicts out;
    for (size_t w = 0; w + 512 <= x.size(); w += 512) {
        // Called for every window, even one that is then left out of the counts, because the state
        // has to follow the sound without gaps.
        bool speech_said = v.prob(x.data() + w) > 0.5f;
        // True for any overlap. The speech starts at sample 16000, which is no multiple of 512:
        // window 31 runs from 15872 to 16383, so it belongs to the speech and not to the silence.
        bool in_speech = w + 512 > speech_at && w < speech_end;
        if (!in_speech) {
            ++out.silent;
            out.silent_speech += speech_said;
        } else if (window_db(x.data() + w) > top - 20) {
            ++out.loud;
            out.loud_speech += speech_said;
        }
    }
    return out;
}

TEST_F(vad_files, loudness_detector_hears_speech_and_not_silence) {
    const std::string path = write_model_at("vad-loudness", (dir / "silero_vad.safetensors").string(), {}, 1);
    vek_vad v;
    ASSERT_TRUE(v.load(path)) << v.error;

    std::vector<float> said = spoken(dir);
    if (said.empty()) std::fprintf(stderr, "espeak-ng did not run: a synthetic voice stands in\n");
    std::vector<std::pair<const char*, std::vector<float>>> voices = {{"buzz", buzz(3.0)}};
    // The buzz is judged whether or not espeak-ng ran, so the test always has a voice that needs
    // no outside program.
    if (!said.empty()) voices.insert(voices.begin(), {"espeak-ng", said});
    for (const auto& [name, sound] : voices)
        for (float noise : {0.0f, 3e-4f}) {  // digital silence, and a floor near -70 dB
            SCOPED_TRACE(std::string(name) + (noise > 0 ? " in noise" : " in silence"));
            verdicts r = judge(v, sound, noise);
            // Without enough loud windows the next check could pass on nothing, as 0 >= 0. Up to
            // about a tenth of the loud windows may be missed, but no silent window may be called
            // speech.
            ASSERT_GT(r.loud, 10);
            EXPECT_GE(r.loud_speech, r.loud * 9 / 10) << r.loud_speech << " of " << r.loud << " loud windows";
            EXPECT_EQ(r.silent_speech, 0) << "of " << r.silent << " silent windows";
        }
}

// The state is kept between the two rooms on purpose: the second one counts as loud only against
// the floor learned in the first.
TEST_F(vad_files, loudness_detector_floor_rises_with_a_louder_room) {
    std::string path = write("loud.safetensors", vad_maker_bytes(vad_maker_loudness()));
    vek_vad v;
    ASSERT_TRUE(v.load(path)) << v.error;
    std::mt19937 rng(9);
    std::normal_distribution<float> quiet_room(0.0f, 3e-4f), loud_room(0.0f, 3e-3f);
    std::vector<float> w(512);
    int said = 0;
    for (int i = 0; i < 60; ++i) {  // 2 s of a quiet room
        for (float& s : w) s = quiet_room(rng);
        said += v.prob(w.data()) > 0.5f;
    }
    EXPECT_EQ(said, 0);
    float first = 0, last = 1;
    // A window lasts 32 ms, so 940 of them are about 30 s and number 780 starts at about 25 s. The
    // tenfold noise level is the 20 dB.
    for (int i = 0; i < 940; ++i) {  // then 30 s of a room 20 dB louder
        for (float& s : w) s = loud_room(rng);
        float p = v.prob(w.data());
        if (i == 1) first = p;
        // Keeps the smallest 1 - p, so a final value above 0.5 means that p stayed below 0.5 in
        // each window from 780 on, not just in the last.
        if (i >= 780) last = std::min(last, 1.0f - p);
    }
    EXPECT_GT(first, 0.5f) << "a sudden rise of 20 dB sounds like speech at first";
    EXPECT_GT(last, 0.5f) << "after 25 s the floor has followed the room";
}

}  // namespace
