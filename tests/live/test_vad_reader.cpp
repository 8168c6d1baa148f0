// The speech detector and the voice engine read safetensors headers alike: every bad header of a table
// is refused by the shared reader, by the detector and by the engine's weights and voice-file readers,
// each with the same reason; and a header is read as JSON, not searched as text. In a folder with
// Korean letters in its name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "error.h"
#include "loader/voices.h"
#include "loader/weights.h"
#include "maker/vad_maker.h"
#include "runtime/safetensors.h"
#include "support/temp_dir.h"
#include "vad/vad.h"

namespace {

// A file of a header and data_bytes zero bytes of data.
std::string file_bytes(const std::string& header, size_t data_bytes) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[size_t(i)] = char((uint64_t(header.size()) >> (8 * i)) & 0xFF);
    return out + header + std::string(data_bytes, '\0');
}

std::string write(const morvel_test::temp_dir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.path(name);
    std::ofstream(morvel_test::temp_dir::utf8_path(path), std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

std::string engine_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const stts::Error& e) {
        return e.text();
    }
    return "(no error)";
}

// A header of `size` bytes: one array, [0,0,0,...].
std::string zeros_header(size_t size) {
    std::string h = "[0";
    while (h.size() + 3 <= size) h += ",0";
    return h + std::string(size - 1 - h.size(), ' ') + "]";
}

// An entry of dtype F32.
std::string f32(const std::string& shape, uint64_t begin, uint64_t end) {
    return R"({"dtype":"F32","shape":)" + shape + R"(,"data_offsets":[)" + std::to_string(begin) + "," +
           std::to_string(end) + "]}";
}

TEST(VadReader, BadHeadersAreRefusedAlikeByEveryReader) {
    const morvel_test::temp_dir dir("morvel-검출기");
    struct bad_case {
        std::string header;
        size_t data_bytes;
        std::string why;
    };
    const std::string dims62 = "[0,4611686018427387904,4611686018427387904]";
    const bad_case cases[] = {
        // Names, fields and bytes each given once.
        {R"({"emb":)" + f32("[1]", 0, 4) + R"(,"emb":)" + f32("[1]", 4, 8) + "}", 8, "tensor \"emb\": it is listed twice"},
        {R"({"emb":)" + f32("[2]", 0, 8) + R"(,"b":)" + f32("[2]", 4, 12) + "}", 12,
         "tensors \"emb\" and \"b\" share bytes of the data"},
        {R"({"b":)" + f32("[1]", 4, 8) + R"(,"emb":)" + f32("[4]", 0, 16) + "}", 16,
         "tensors \"emb\" and \"b\" share bytes of the data"},
        {R"({"emb":{"dtype":"F32","shape":[1],"dtype":"F16","data_offsets":[0,4]}})", 4,
         "tensor \"emb\": its entry gives \"dtype\" twice"},
        {R"({"__metadata__":{},"emb":)" + f32("[1]", 0, 4) + R"(,"__metadata__":{}})", 4, "__metadata__ is given twice"},
        {R"({"__metadata__":{"k":"a","k":"b"}})", 0, "__metadata__ gives \"k\" twice"},
        {R"({"__metadata__":{"\u006b":"a","j":"c","k":"b"}})", 0, "__metadata__ gives \"k\" twice"},
        // Metadata are texts naming texts.
        {R"({"__metadata__":{"k":5}})", 0, "__metadata__ \"k\" is not a text"},
        {R"({"__metadata__":{"a":"b","k":{"model_ext":"x"}}})", 0, "__metadata__ \"k\" is not a text"},
        {R"({"__metadata__":{"k":["x"]}})", 0, "__metadata__ \"k\" is not a text"},
        {R"({"__metadata__":{"k":null}})", 0, "__metadata__ \"k\" is not a text"},
        // Shapes: a zero-length axis does not excuse the others.
        {R"({"emb":)" + f32(dims62, 0, 0) + "}", 0, "tensor \"emb\": its dimension 4611686018427387904 is too large"},
        {R"({"emb":)" + f32("[4294967297,0]", 0, 0) + "}", 0, "tensor \"emb\": its dimension 4294967297 is too large"},
        {R"({"emb":)" + f32("[0,65536,65536,65536]", 0, 0) + "}", 0, "tensor \"emb\": its shape is too large"},
        {R"({"emb":)" + f32("[1,1,1,1,1,1,1,1,1]", 0, 4) + "}", 4, "tensor \"emb\": more than 8 dimensions"},
        {R"({"emb":)" + f32("[2.0]", 0, 8) + "}", 8, "tensor \"emb\": a dimension is not a count"},
        {R"({"emb":)" + f32("[3]", 0, 8) + "}", 8, "tensor \"emb\": its byte range does not hold its shape"},
        {R"({"emb":{"dtype":"F9","shape":[1],"data_offsets":[0,4]}})", 4, "tensor \"emb\": unknown dtype \"F9\""},
        // Four and six bits a value: not a byte each, and never a part of a byte left over.
        {R"({"emb":{"dtype":"F4","shape":[4],"data_offsets":[0,4]}})", 4, "tensor \"emb\": its byte range does not hold its shape"},
        {R"({"emb":{"dtype":"F6_E2M3","shape":[2,2],"data_offsets":[0,4]}})", 4,
         "tensor \"emb\": its byte range does not hold its shape"},
        {R"({"emb":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}})", 2,
         "tensor \"emb\": its 3 values of 4 bits are not a whole number of bytes"},
        {R"({"emb":{"dtype":"F6_E3M2","shape":[1,2],"data_offsets":[0,2]}})", 2,
         "tensor \"emb\": its 2 values of 6 bits are not a whole number of bytes"},
        // Byte ranges.
        {R"({"emb":)" + f32("[2]", 0, 8) + "}", 4, "tensor \"emb\": its bytes run to byte 8 of the data, which holds 4: the file is cut short"},
        {R"({"emb":)" + f32("[2]", 8, 0) + "}", 8, "tensor \"emb\": its data_offsets [8, 0] end before they begin"},
        {R"({"emb":{"dtype":"F32","shape":[1],"data_offsets":[0,1e1]}})", 4, "tensor \"emb\": data_offsets are not counts"},
        {R"({"emb":{"dtype":"F32","shape":[1]}})", 4, "tensor \"emb\": no data_offsets"},
        {R"({"emb":[]})", 0, "tensor \"emb\": its entry is not an object"},
        // JSON itself.
        {"[]", 0, "the header is not a JSON object"},
        {R"({"emb":)" + f32("[1]", 0, 4) + "} x", 4, "the header does not parse: text follows the object at byte "},
        {R"({"e\ud800":1})", 0, "the header does not parse: a high surrogate without its low one at byte "},
        {"{\"e\x01\":1}", 0, "the header does not parse: a control character inside a string at byte "},
        {"{\"e\xff\":1}", 0, "the header does not parse: it is not UTF-8 text at byte 3"},
        {"{\"__metadata__\":{\"k\":\"\xed\xa0\x80\"}}", 0, "the header does not parse: it is not UTF-8 text at byte 22"},
        {"{\xff}", 0, "the header does not parse: it is not UTF-8 text at byte 1"},
        {"{\xc3\xa9}", 0, "the header does not parse: a key should be here at byte 1"},
        {R"({"emb":{"dtype":"F32","shape":[01],"data_offsets":[0,4]}})", 4,
         "the header does not parse: a number with a leading zero at byte "},
        // A value of the wrong kind is refused where it begins, however deep it would go.
        {R"({"__metadata__":{"k":)" + std::string(200, '[') + std::string(200, ']') + "}}", 0,
         "__metadata__ \"k\" is not a text"},
        {R"({"emb":{"dtype":"F32","shape":[[[1]]],"data_offsets":[0,4]}})", 4, "tensor \"emb\": a dimension is not a count"},
        {R"({"emb":"F32"})", 0, "tensor \"emb\": its entry is not an object"},
        {R"({"emb":{"dtype":["F32"],"shape":[1],"data_offsets":[0,4]}})", 4, "tensor \"emb\": no dtype"},
        // An entry has the three fields the format defines, no other.
        {R"({"emb":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"note":1}})", 4,
         "tensor \"emb\": its entry has a field \"note\" the format does not define"},
        {R"({"emb":{"dtype":"F32","shape":[tru]}})", 0, "tensor \"emb\": a dimension is not a count"},
        {R"({"emb":{"dtype":"F32","shape":[x]}})", 0, "the header does not parse: an unknown word at byte "},
        {R"({"emb":{"dtype":"x)", 0, "the header does not parse: a string is not closed at byte "},
        {R"({"emb":{"dtype":"x\)", 0, "the header does not parse: a string is not closed at byte "},
        {R"({"\q":1})", 0, "the header does not parse: an unknown escape at byte "},
        // As large a header as the detector takes, one array of zeros: refused, at the cost of its bytes.
        {zeros_header(16777216), 0, "the header is not a JSON object"},
    };
    int serial = 0;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.header.substr(0, 200));
        vek_st_header h;
        std::string why;
        EXPECT_FALSE(vek_st_read_header(c.header, c.data_bytes, h, why));
        EXPECT_EQ(why.substr(0, c.why.size()), c.why);
        const std::string path = write(dir, "잘못-" + std::to_string(serial++) + ".safetensors", file_bytes(c.header, c.data_bytes));
        vek_vad vad;
        EXPECT_FALSE(vad.load(path));
        EXPECT_EQ(vad.error, why);
        const std::string weights = engine_error([&] { stts::loader::load_weights(path); });
        EXPECT_NE(weights.find(why), std::string::npos) << weights;
        const std::string voice = engine_error([&] { stts::loader::load_voice_emb(path, std::nullopt, std::nullopt); });
        EXPECT_NE(voice.find(why), std::string::npos) << voice;
    }
}

TEST(VadReader, HeadersAreReadAsJson) {
    const morvel_test::temp_dir dir("morvel-검출기");
    // Names with escapes are the names they spell.
    vek_st_header h;
    std::string why;
    ASSERT_TRUE(vek_st_read_header(R"({"\u00e9\ud83d\ude00\"":{"dtype":"BF16","shape":[],)"
                                   R"("data_offsets":[ 0 , 2 ]},"__metadata__":{"format":"pt","\u006e":"5\t","설명":"목소리"}} )",
                                   2, h, why))
        << why;
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].name, "\xc3\xa9\xf0\x9f\x98\x80\"");
    EXPECT_EQ(h.entries[0].shape, std::vector<uint64_t>{});
    ASSERT_EQ(h.metadata.size(), 3u);
    EXPECT_EQ(h.metadata.key(0), "format");
    EXPECT_EQ(h.metadata.value(0), "pt");
    EXPECT_EQ(h.metadata.key(1), "n");
    EXPECT_EQ(h.metadata.value(1), "5\t");
    EXPECT_EQ(h.metadata.find("n"), std::optional<std::string_view>("5\t"));
    EXPECT_EQ(h.metadata.find("x"), std::nullopt);
    EXPECT_EQ(h.metadata.find("설명"), std::optional<std::string_view>("목소리"));

    // Four and six bits a value, packed: four F4 values in 2 bytes, four F6 values in 3.
    ASSERT_TRUE(vek_st_read_header(R"({"a":{"dtype":"F4","shape":[2,2],"data_offsets":[0,2]},)"
                                   R"("b":{"dtype":"F6_E2M3","shape":[4],"data_offsets":[2,5]},)"
                                   R"("c":{"dtype":"F6_E3M2","shape":[0,3],"data_offsets":[5,5]}})",
                                   5, h, why))
        << why;
    ASSERT_EQ(h.entries.size(), 3u);
    EXPECT_EQ(h.entries[1].end - h.entries[1].begin, 3u);

    // The detector finds a table whose name the header spells with an escape, and is not misled by the
    // same name as a metadata key met first.
    const std::string good = vad_maker_bytes(vad_maker_random(7));
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | uint8_t(good[size_t(i)]);
    std::string header = good.substr(8, size_t(n));
    const std::string data = good.substr(8 + size_t(n));
    header.replace(header.find("\"decoder.output.bias\""), 21, "\"decoder.output.bia\\u0073\"");
    header.insert(header.find("{\"format\"") + 1, "\"decoder.output.bias\":\"F16\",");
    vek_vad plain, spelled;
    ASSERT_TRUE(plain.load(write(dir, "plain.safetensors", good))) << plain.error;
    ASSERT_TRUE(spelled.load(write(dir, "spelled.safetensors", file_bytes(header, 0) + data))) << spelled.error;
    EXPECT_EQ(spelled.out_b, plain.out_b);
}

// The detector takes each table in its own shape, dimensions of size one aside: a table of the right size
// in another shape (a matrix stored the other way round) would put its values in the wrong places.
TEST(VadReader, TablesAreTakenInTheirShape) {
    const morvel_test::temp_dir dir("morvel-검출기");
    const struct {
        const char* table;
        std::vector<int64_t> shape;
        std::string why;  // empty: the detector loads, with the same network
    } cases[] = {
        {"decoder.lstm.weight_ih_l0", {128, 512}, "decoder.lstm.weight_ih_l0: shape [128, 512], [512, 128] expected"},
        {"encoder.1.conv.weight", {64, 3, 128}, "encoder.1.conv.weight: shape [64, 3, 128], [64, 128, 3] expected"},
        {"decoder.output.weight", {2, 64}, "decoder.output.weight: shape [2, 64], [128] expected"},
        {"decoder.lstm.bias_hh_l0", {512, 1, 1}, ""},
        {"stft.conv.weight", {258, 256}, ""},
        {"stft.conv.weight", {1, 258, 1, 256}, ""},
        {"decoder.output.weight", {128}, ""},
        {"decoder.output.bias", {}, ""},
    };
    const std::vector<vad_maker_table> tables = vad_maker_random(7);
    vek_vad plain;
    ASSERT_TRUE(plain.load(write(dir, "plain.safetensors", vad_maker_bytes(tables)))) << plain.error;
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        std::vector<vad_maker_table> t = tables;
        for (vad_maker_table& one : t)
            if (one.name == c.table) one.shape = c.shape;
        vek_vad vad;
        const bool loaded = vad.load(write(dir, "모양-" + std::to_string(serial++) + ".safetensors", vad_maker_bytes(t)));
        EXPECT_EQ(loaded, c.why.empty());
        EXPECT_EQ(vad.error, c.why);
        if (loaded) {
            EXPECT_EQ(vad.front, plain.front);
            EXPECT_EQ(vad.lstm_b_hh, plain.lstm_b_hh);
            EXPECT_EQ(vad.out_w, plain.out_w);
            EXPECT_EQ(vad.out_b, plain.out_b);
        }
    }
}

}  // namespace
