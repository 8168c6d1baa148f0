// QR encoder: symbols are rendered with rsvg-convert and read back with zbarimg, for every text length
// the encoder takes; plus the fixed bit patterns (format, version information, dark module) and the SVG.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "web/qr.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using matrix = std::vector<std::vector<bool>>;

namespace {

bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

using morvel_test::read_file;

// A temporary folder under the name these tests give it.
struct scratch_dir : morvel_test::temp_dir {
    const fs::path& path = dir;
    scratch_dir() : temp_dir("morvel-qr") {}
};

// An SVG of a matrix, drawn by the test itself (for symbols with a forced mask).
std::string svg_of(const matrix& m) {
    int n = int(m.size()) + 8;
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(n) + " " +
                    std::to_string(n) + "\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
    for (size_t r = 0; r < m.size(); ++r)
        for (size_t c = 0; c < m.size(); ++c)
            if (m[r][c])
                s += "<rect x=\"" + std::to_string(c + 4) + "\" y=\"" + std::to_string(r + 4) +
                     "\" width=\"1\" height=\"1\"/>";
    return s + "</svg>";
}

// Renders an SVG at 6 pixels per module and decodes it; "<none>" when nothing was read.
std::string decode_svg(const std::string& svg, const fs::path& dir, const std::string& tag) {
    fs::path in = dir / (tag + ".svg"), png = dir / (tag + ".png"), out = dir / (tag + ".out");
    std::ofstream(in, std::ios::binary) << svg;
    std::string cmd = "rsvg-convert -z 6 -b white -o '" + png.string() + "' '" + in.string() + "' 2>/dev/null && " +
                      "zbarimg --nodbus -q --raw -Sbinary '" + png.string() + "' > '" + out.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "<none>";
    std::string got = read_file(out);
    if (!got.empty() && got.back() == '\n') got.pop_back();  // zbarimg ends each symbol with a newline
    return got;
}

// A text of n bytes, different for every length: printable ASCII, or with every fifth byte from the
// upper half as in UTF-8 text.
std::string text_of(size_t n, bool upper_half = true) {
    std::string t;
    uint32_t x = 2463534242u ^ uint32_t(n * 2654435761u);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Mostly printable, with some bytes from the upper half, as UTF-8 text has.
        t += (upper_half && i % 5 == 4) ? char(0x80 + x % 128) : char(0x20 + x % 95);
    }
    return t;
}

int format_bits_first(const matrix& m) {
    auto b = [&](int r, int c) { return m[r][c] ? 1 : 0; };
    int v = 0;
    for (int i = 0; i <= 5; ++i) v |= b(i, 8) << i;
    v |= b(7, 8) << 6 | b(8, 8) << 7 | b(8, 7) << 8;
    for (int i = 9; i < 15; ++i) v |= b(8, 14 - i) << i;
    return v;
}

int format_bits_second(const matrix& m) {
    int size = int(m.size()), v = 0;
    for (int i = 0; i < 8; ++i) v |= (m[8][size - 1 - i] ? 1 : 0) << i;
    for (int i = 8; i < 15; ++i) v |= (m[size - 15 + i][8] ? 1 : 0) << i;
    return v;
}

class QrTools : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the QR images are decoded with Linux tools (rsvg-convert, zbarimg) in the Linux build";
#endif
        ASSERT_TRUE(have_tool("rsvg-convert")) << "rsvg-convert missing (Debian package librsvg2-bin)";
        ASSERT_TRUE(have_tool("zbarimg")) << "zbarimg missing (Debian package zbar-tools)";
    }
    scratch_dir dir;
};

}  // namespace

TEST(Qr, VersionFollowsByteLength) {
    struct row {
        size_t bytes;
        int size;
    };
    const row rows[] = {{0, 21},   {14, 21},  {15, 25},  {26, 25},  {27, 29},  {42, 29},  {43, 33},  {62, 33},
                        {63, 37},  {84, 37},  {85, 41},  {106, 41}, {107, 45}, {122, 45}, {123, 49}, {152, 49},
                        {153, 53}, {180, 53}, {181, 57}, {213, 57}, {214, 0},  {1000, 0}};
    for (const auto& r : rows) {
        matrix m = morvel_qr(std::string(r.bytes, 'a'));
        EXPECT_EQ(int(m.size()), r.size) << r.bytes << " bytes";
        for (const auto& row : m) EXPECT_EQ(int(row.size()), r.size);
    }
    EXPECT_EQ(morvel_qr_svg(std::string(214, 'a')), "");
    // Korean takes three bytes a letter: 71 letters are 213 bytes, 72 are too many.
    std::string ko;
    for (int i = 0; i < 71; ++i) ko += "\xEA\xB0\x80";
    EXPECT_EQ(morvel_qr(ko).size(), 57u);
    EXPECT_TRUE(morvel_qr(ko + "\xEA\xB0\x80").empty());
}

TEST(Qr, FormatInformationForEveryMask) {
    // The level-M format strings of the standard, masks 0 to 7.
    const int expected[8] = {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0};
    for (const char* text : {"", "hello", "http://192.168.0.10:8080/"})
        for (int mask = 0; mask < 8; ++mask) {
            matrix m = morvel_qr_masked(text, mask);
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(format_bits_first(m), expected[mask]) << "mask " << mask;
            EXPECT_EQ(format_bits_second(m), expected[mask]) << "mask " << mask;
            EXPECT_TRUE(m[m.size() - 8][8]) << "dark module";
        }
    EXPECT_TRUE(morvel_qr_masked("x", 8).empty());
    // The chosen symbol's format names one of the masks, and its dark module is set.
    for (size_t n : {0, 20, 100, 213}) {
        matrix m = morvel_qr(text_of(n));
        EXPECT_NE(std::find(expected, expected + 8, format_bits_first(m)), expected + 8);
        EXPECT_TRUE(m[m.size() - 8][8]);
    }
}

TEST(Qr, VersionInformationFromVersion7) {
    struct row {
        size_t bytes;
        int bits;
    };
    // The standard's version information for versions 7 to 10.
    const row rows[] = {{107, 0x07C94}, {123, 0x085BC}, {153, 0x09A99}, {181, 0x0A4D3}};
    for (const auto& r : rows) {
        matrix m = morvel_qr(std::string(r.bytes, 'z'));
        int size = int(m.size()), a = 0, b = 0;
        for (int i = 0; i < 18; ++i) {
            a |= (m[i / 3][size - 11 + i % 3] ? 1 : 0) << i;
            b |= (m[size - 11 + i % 3][i / 3] ? 1 : 0) << i;
        }
        EXPECT_EQ(a, r.bits) << r.bytes;
        EXPECT_EQ(b, r.bits) << r.bytes;
    }
}

TEST(Qr, SvgForm) {
    const std::string svg = morvel_qr_svg("");
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">"
        "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    ASSERT_EQ(svg.substr(0, head.size()), head);
    EXPECT_EQ(svg.substr(svg.size() - 9), "\"/></svg>");
    EXPECT_EQ(svg.find('\n'), std::string::npos);
    // The path holds one square per dark module, in row-major order, offset by the quiet zone.
    matrix m = morvel_qr("");
    std::string path;
    for (int r = 0; r < 21; ++r)
        for (int c = 0; c < 21; ++c)
            if (m[r][c]) path += "M" + std::to_string(c + 4) + " " + std::to_string(r + 4) + "h1v1h-1z";
    EXPECT_EQ(svg, head + path + "\"/></svg>");
    // The top-left finder's corner is the first square.
    EXPECT_EQ(path.substr(0, 12), "M4 4h1v1h-1z");
}

// Several symbols side by side in one image, each with its own quiet zone, so that one reader run
// checks many of them; the reader prints each symbol's text on a line of its own. (Its binary mode
// runs the symbols' bytes together, so texts read this way are printable ASCII.)
std::vector<std::string> decode_many(const std::vector<std::string>& svgs, const fs::path& dir,
                                     const std::string& tag) {
    const int cell = 66, per_row = 3;
    const int rows = (int(svgs.size()) + per_row - 1) / per_row;
    std::string doc = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(cell * per_row) +
                      "\" height=\"" + std::to_string(cell * rows) +
                      "\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
    for (size_t i = 0; i < svgs.size(); ++i) {
        std::string one = svgs[i];
        const std::string vb = "viewBox=\"0 0 ";
        int n = std::stoi(one.substr(one.find(vb) + vb.size()));
        one.replace(0, 5,
                    "<svg x=\"" + std::to_string(int(i) % per_row * cell) + "\" y=\"" +
                        std::to_string(int(i) / per_row * cell) + "\" width=\"" + std::to_string(n) + "\" height=\"" +
                        std::to_string(n) + "\" ");
        doc += one;
    }
    doc += "</svg>";
    fs::path in = dir / (tag + ".svg"), png = dir / (tag + ".png"), out = dir / (tag + ".out");
    std::ofstream(in, std::ios::binary) << doc;
    std::string cmd = "rsvg-convert -z 5 -b white -o '" + png.string() + "' '" + in.string() + "' 2>/dev/null && " +
                      "zbarimg --nodbus -q --raw '" + png.string() + "' > '" + out.string() + "' 2>/dev/null";
    std::vector<std::string> lines;
    if (std::system(cmd.c_str()) != 0) return lines;
    std::istringstream got(read_file(out));
    for (std::string l; std::getline(got, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every length from 0 to 213 bytes encodes to a symbol that a reader decodes to the same bytes.
TEST_F(QrTools, EveryLengthDecodes) {
    const size_t limit = 213, group = 9;
    std::vector<std::thread> workers;
    std::vector<std::vector<std::string>> want(limit / group + 1), got(want.size());
    for (size_t n = 0; n <= limit; ++n) want[n / group].push_back(text_of(n, false));
    std::atomic<size_t> next{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t g; (g = next++) < want.size();) {
                std::vector<std::string> svgs;
                for (const auto& t : want[g]) svgs.push_back(morvel_qr_svg(t));
                got[g] = decode_many(svgs, dir.path, "group" + std::to_string(g));
            }
        });
    for (auto& w : workers) w.join();
    for (size_t g = 0; g < want.size(); ++g) {
        std::sort(want[g].begin(), want[g].end());
        EXPECT_EQ(got[g], want[g]) << "texts of " << g * group << " to " << g * group + want[g].size() - 1 << " bytes";
    }
}

// Bytes from the upper half (UTF-8 text) survive too, read one symbol at a time in binary mode.
TEST_F(QrTools, UpperHalfBytesDecode) {
    for (size_t n : {1, 14, 15, 26, 27, 62, 106, 122, 152, 180, 181, 213}) {
        const std::string t = text_of(n);
        EXPECT_EQ(decode_svg(morvel_qr_svg(t), dir.path, "u" + std::to_string(n)), t) << n << " bytes";
    }
}

// Each of the eight masks, applied to symbols of several versions, still decodes.
TEST_F(QrTools, EveryMaskDecodes) {
    const std::string texts[] = {"http://192.168.137.1:8080/", text_of(60, false), text_of(130, false),
                                 text_of(200, false)};
    for (size_t i = 0; i < std::size(texts); ++i) {
        std::vector<std::string> svgs;
        for (int mask = 0; mask < 8; ++mask) svgs.push_back(svg_of(morvel_qr_masked(texts[i], mask)));
        EXPECT_EQ(decode_many(svgs, dir.path, "masks" + std::to_string(i)), std::vector<std::string>(8, texts[i]))
            << texts[i].size() << " bytes";
    }
}

TEST_F(QrTools, WifiAndKoreanTexts) {
    const std::string texts[] = {
        "WIFI:T:WPA;S:Morvel room;P:secret \"pass\";;",
        "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94",  // Korean greeting
        "http://10.0.0.5:8080/",
    };
    int i = 0;
    for (const auto& t : texts) EXPECT_EQ(decode_svg(morvel_qr_svg(t), dir.path, "t" + std::to_string(i++)), t);
}
