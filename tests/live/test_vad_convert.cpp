// The trained detector's converter: ONNX models written by the test (the 16 kHz network in one branch of
// an If, an 8 kHz decoy in the other), the tables picked and renamed, a file the detector loads, and a
// table of damaged models refused with a reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vad/vad.h"
#include "support/temp_dir.h"
#include "vad_convert/onnx_read.h"
#include "vad_convert/onnx_write.h"
#include "vad_convert/vad_convert.h"

namespace {

using namespace onnx_write;

struct spec {
    const char* name;
    std::vector<int64_t> dims;
};
const std::vector<spec> net16 = {
    {"stft.forward_basis_buffer", {258, 1, 256}},
    {"encoder.0.reparam_conv.weight", {128, 129, 3}},
    {"encoder.0.reparam_conv.bias", {128}},
    {"encoder.1.reparam_conv.weight", {64, 128, 3}},
    {"encoder.1.reparam_conv.bias", {64}},
    {"encoder.2.reparam_conv.weight", {64, 64, 3}},
    {"encoder.2.reparam_conv.bias", {64}},
    {"encoder.3.reparam_conv.weight", {128, 64, 3}},
    {"encoder.3.reparam_conv.bias", {128}},
    {"decoder.rnn.weight_ih", {512, 128}},
    {"decoder.rnn.weight_hh", {512, 128}},
    {"decoder.rnn.bias_ih", {512}},
    {"decoder.rnn.bias_hh", {512}},
    {"decoder.decoder.2.weight", {1, 128, 1}},
    {"decoder.decoder.2.bias", {1}},
};

size_t count(const std::vector<int64_t>& d) {
    size_t n = 1;
    for (int64_t x : d) n *= size_t(x);
    return n;
}
// Values that tell tables and positions apart.
std::vector<float> pattern(size_t table, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(table) + float(i % 1000) * 1e-4f - 0.05f;
    return v;
}

// The network as Constants of one graph; `change` may alter a table's dims, skip it, or send it as
// float_data with dims one by one.
std::string network(int rows, const std::function<void(size_t, spec&, bool& skip, bool& raw)>& change = {}) {
    std::string g;
    for (size_t i = 0; i < net16.size(); ++i) {
        spec s = net16[i];
        if (i == 0) s.dims[0] = rows;
        bool skip = false, raw = true;
        if (change) change(i, s, skip, raw);
        if (skip) continue;
        g += constant(tensor(s.name, s.dims, pattern(i, count(s.dims)), raw, raw));
    }
    return g;
}

std::string good_model() {
    // The 8 kHz decoy (130 rows) comes first, in the else branch; both are inside an If of the main graph.
    return model(if_node(network(258, [](size_t i, spec&, bool&, bool& raw) { raw = i != 11; }), network(130)));
}

bool convert(const std::string& bytes, std::vector<vad_maker_table>& tables, std::string& why) {
    onnx_contents c;
    return onnx_read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), c, why) &&
           vad_from_onnx(c, tables, why);
}

}  // namespace

TEST(VadConvert, PicksTheSixteenKilohertzNetworkAndTheDetectorLoadsIt) {
    std::vector<vad_maker_table> tables;
    std::string why;
    ASSERT_TRUE(convert(good_model(), tables, why)) << why;
    ASSERT_EQ(tables.size(), net16.size());
    const char* ours[] = {"stft.conv.weight",          "encoder.0.conv.weight",     "encoder.0.conv.bias",
                          "encoder.1.conv.weight",     "encoder.1.conv.bias",       "encoder.2.conv.weight",
                          "encoder.2.conv.bias",       "encoder.3.conv.weight",     "encoder.3.conv.bias",
                          "decoder.lstm.weight_ih_l0", "decoder.lstm.weight_hh_l0", "decoder.lstm.bias_ih_l0",
                          "decoder.lstm.bias_hh_l0",   "decoder.output.weight",     "decoder.output.bias"};
    for (size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(tables[i].name, ours[i]);
        EXPECT_EQ(tables[i].shape, net16[i].dims);
        EXPECT_EQ(tables[i].values, pattern(i, count(net16[i].dims))) << ours[i];
    }
    morvel_test::temp_dir dir("morvel-vad-convert");
    const std::string path = (dir.dir / "silero_vad.safetensors").string();
    ASSERT_TRUE(vad_maker_write(path, tables, why)) << why;
    vek_vad vad;
    ASSERT_TRUE(vad.load(path)) << vad.error;
    EXPECT_EQ(vad.front, tables[0].values);
}

TEST(VadConvert, DamagedModelsAreRefusedWithAReason) {
    struct row {
        const char* what;
        std::string bytes;
        std::string why;
    };
    const std::string good = good_model();
    std::vector<row> rows = {
        {"empty", "", "no graph: not an ONNX model"},
        {"no graph", int_field(1, 8), "no graph: not an ONNX model"},
        {"a length past the end", key(7, 2) + varint(1000) + "abc", "a field's length runs past the end"},
        {"a key cut short", std::string(1, char(0x80)), "a field key runs past the end"},
        {"an unknown wire type", key(7, 3), "an unknown wire type 3"},
        {"only the 8 kHz network", model(network(130)), "no 16 kHz network (no stft.forward_basis_buffer of 258 rows)"},
        {"a missing table", model(network(258, [](size_t i, spec&, bool& skip, bool&) { skip = i == 12; })),
         "the 16 kHz network has no decoder.rnn.bias_hh"},
        {"a table of another shape",
         model(network(258,
                       [](size_t i, spec& s, bool&, bool&) {
                           if (i == 10) s.dims = {128, 512};
                       })),
         "decoder.rnn.weight_hh is float32 [128,512], not float32 [512,128]"},
        {"raw data of the wrong size",
         model(constant(int_field(2, 1) + bytes_field(1, varint(4)) + bytes_field(9, "abc") + bytes_field(8, "x"))),
         "tensor x: 3 bytes of data for 4 values"},
    };
    // Graphs nested 70 deep.
    std::string deep = network(258);
    for (int i = 0; i < 70; ++i) deep = if_node(deep, "");
    rows.push_back({"graphs nested too deep", model(deep), "graphs nested deeper than 64"});
    for (const row& r : rows) {
        std::vector<vad_maker_table> tables;
        std::string why;
        EXPECT_FALSE(convert(r.bytes, tables, why)) << r.what;
        EXPECT_EQ(why, r.why) << r.what;
    }
    // Every cut of a good model is refused or read, never read out of bounds.
    for (size_t n = 0; n < good.size(); n += 997) {
        onnx_contents c;
        std::string why;
        onnx_read(reinterpret_cast<const uint8_t*>(good.data()), n, c, why);
    }
}
