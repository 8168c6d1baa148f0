// QR encoder (ISO/IEC 18004, byte mode, level M, versions 1-10) and its SVG writer.
#include "web/qr.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

using matrix = std::vector<std::vector<bool>>;

// Turns a text into a matrix of dark and light modules and, on request, into SVG path data. The
// encoder picks the smallest version that fits, draws the fixed patterns, lays data and
// error-correction codewords into the cells left over, then masks those cells. The fixed patterns
// must come first, because they fill in is_function, which tells the later steps what to leave
// alone. Unless a mask is given, all eight are tried on copies of one symbol and the lowest
// penalty wins. A text too long for the largest version gives an empty matrix.
constexpr int max_version = 10;
// Level M per version 1..10: error-correction codewords per block, and number of blocks.
constexpr int ecc_per_block[max_version + 1] = {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26};
constexpr int block_count[max_version + 1] = {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5};

// Modules left for codewords once the fixed patterns are taken away, not necessarily a multiple of
// 8. Version 2 gives 384 - 25 = 359, so 44 codewords and 7 modules over. From version 7 on, the
// two version blocks take 36 more.
int raw_data_modules(int v) {
    int r = (16 * v + 128) * v + 64;
    if (v >= 2) {
        int a = v / 7 + 2;
        r -= (25 * a - 10) * a - 55;
        if (v >= 7) r -= 36;
    }
    return r;
}
int total_codewords(int v) { return raw_data_modules(v) / 8; }
int data_codewords(int v) { return total_codewords(v) - ecc_per_block[v] * block_count[v]; }
// Width of the length field. The fit test and the encoder both rely on it, so they cannot disagree
// about how much room a text needs.
int count_bits(int v) { return v <= 9 ? 8 : 16; }

// GF(256) with the reducing polynomial 0x11D.
uint8_t gf_mul(uint8_t x, uint8_t y) {
    int z = 0;
    for (int i = 7; i >= 0; --i) {
        // Doubles z and folds a ninth bit back in, which keeps z below 256: 0x80 times 2 becomes
        // 0x100 ^ 0x11D = 0x1D.
        z = (z << 1) ^ ((z >> 7) * 0x11D);
        z ^= ((y >> i) & 1) * x;
    }
    return uint8_t(z);
}

// Coefficients of prod (x - a^i), i = 0..n-1, highest power first, leading 1 dropped.
std::vector<uint8_t> rs_generator(int n) {
    std::vector<uint8_t> g(n, 0);
    // Starts from the constant 1 and multiplies by (x - root) each round; subtraction is XOR here.
    // j must ascend, since g[j + 1] is needed with its old value. For n = 2 the array goes {0, 1},
    // {1, 1}, {3, 2}, meaning x^2 + 3x + 2.
    g[n - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            g[j] = gf_mul(g[j], root);
            if (j + 1 < n) g[j] ^= g[j + 1];
        }
        root = gf_mul(root, 2);
    }
    return g;
}

std::vector<uint8_t> rs_remainder(const std::vector<uint8_t>& data, const std::vector<uint8_t>& gen) {
    std::vector<uint8_t> r(gen.size(), 0);
    for (uint8_t b : data) {
        // One step of long division: the factor cancels the leading term, which the shift then
        // drops. That is why gen can leave out its leading 1.
        uint8_t factor = b ^ r[0];
        r.erase(r.begin());
        r.push_back(0);
        for (size_t i = 0; i < r.size(); ++i) r[i] ^= gf_mul(gen[i], factor);
    }
    return r;
}

// Remainder of value * 2^shift divided by the generator polynomial gen of degree deg.
int bch_remainder(int value, int shift, int gen, int deg) {
    int r = value << shift;
    // The | 1 keeps __builtin_clz away from 0, where its result is undefined. A value of 0, as for
    // mask 0, skips the loop and leaves remainder 0.
    for (int i = 31 - __builtin_clz(unsigned(r | 1)); i >= deg; --i)
        if (r >> i & 1) r ^= gen << (i - deg);
    return r;
}

class code {
public:
    int version;
    // Must stay declared before the matrices: members are initialised in declaration order, and
    // both matrices are sized from it.
    int size;
    matrix modules;
    matrix is_function;

    explicit code(int v)
        : version(v),
          size(4 * v + 17),
          modules(size, std::vector<bool>(size)),
          is_function(size, std::vector<bool>(size)) {}

    void set_function(int row, int col, bool dark) {
        modules[row][col] = dark;
        is_function[row][col] = true;
    }

    std::vector<int> alignment_positions() const {
        if (version == 1) return {};
        int n = version / 7 + 2;
        // Centres are filled in from the far edge backwards. Version 7 has size 45 and step 16,
        // giving 6, 22, 38.
        int step = (4 * version + 2 * (version / 7) + 5) / (2 * (version / 7) + 2) * 2;
        std::vector<int> pos(n);
        pos[0] = 6;
        for (int i = n - 1, p = size - 7; i >= 1; --i, p -= step) pos[i] = p;
        return pos;
    }

    void function_patterns() {
        for (int i = 0; i < size; ++i) {
            set_function(6, i, i % 2 == 0);
            set_function(i, 6, i % 2 == 0);
        }
        const int centres[3][2] = {{3, 3}, {3, size - 4}, {size - 4, 3}};
        for (const auto& c : centres)
            for (int dr = -4; dr <= 4; ++dr)
                for (int dc = -4; dc <= 4; ++dc) {
                    int r = c[0] + dr, col = c[1] + dc;
                    // The outermost ring is the light separator; part of it lies off the symbol,
                    // for example at row 3 - 4 = -1.
                    if (r < 0 || r >= size || col < 0 || col >= size) continue;
                    int d = std::max(std::abs(dr), std::abs(dc));
                    set_function(r, col, d != 2 && d != 4);
                }
        std::vector<int> pos = alignment_positions();
        int n = int(pos.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // These three corners hold finder patterns, which an alignment pattern would
                // overwrite. Version 2 is left with a single one, at (18, 18).
                if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
                for (int dr = -2; dr <= 2; ++dr)
                    for (int dc = -2; dc <= 2; ++dc)
                        set_function(pos[i] + dr, pos[j] + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
            }
        // The mask is not known yet; this call reserves the format cells so that no data lands
        // there. The real bits overwrite them after masking.
        format(0);
        if (version >= 7) {
            int bits = version << 12 | bch_remainder(version, 12, 0x1F25, 12);
            for (int i = 0; i < 18; ++i) {
                bool b = bits >> i & 1;
                set_function(i / 3, size - 11 + i % 3, b);
                set_function(size - 11 + i % 3, i / 3, b);
            }
        }
    }

    // Writes the 15 format bits twice, once around the top-left finder and once split between the
    // other two. The jumps in the first copy step over the timing row and column 6. Mask 0 has
    // remainder 0, so its bits are just 0x5412.
    void format(int mask) {
        int data = mask;  // level M is 00
        int bits = (data << 10 | bch_remainder(data, 10, 0x537, 10)) ^ 0x5412;
        auto bit = [&](int i) { return (bits >> i & 1) != 0; };
        for (int i = 0; i <= 5; ++i) set_function(i, 8, bit(i));
        set_function(7, 8, bit(6));
        set_function(8, 8, bit(7));
        set_function(8, 7, bit(8));
        for (int i = 9; i < 15; ++i) set_function(8, 14 - i, bit(i));
        for (int i = 0; i < 8; ++i) set_function(8, size - 1 - i, bit(i));
        for (int i = 8; i < 15; ++i) set_function(size - 15 + i, 8, bit(i));
        set_function(size - 8, 8, true);
    }

    void place(const std::vector<uint8_t>& codewords) {
        size_t i = 0, nbits = codewords.size() * 8;
        for (int right = size - 1; right >= 1; right -= 2) {
            // Column 6 is all timing pattern, so the column pairs shift left by one from here on:
            // 8 and 7, then 5 and 4.
            if (right == 6) right = 5;
            // size - 1 is a multiple of 4, so the first pair runs upward and the direction
            // alternates from there, also across the shift at column 6.
            bool upward = ((right + 1) & 2) == 0;
            for (int vert = 0; vert < size; ++vert)
                for (int j = 0; j < 2; ++j) {
                    int col = right - j;
                    int row = upward ? size - 1 - vert : vert;
                    // Cells beyond the last codeword bit stay light here, but apply_mask still
                    // flips them like data.
                    if (is_function[row][col] || i >= nbits) continue;
                    modules[row][col] = (codewords[i >> 3] >> (7 - (i & 7)) & 1) != 0;
                    ++i;
                }
        }
    }

    void apply_mask(int mask) {
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) {
                if (is_function[i][j]) continue;
                bool flip = false;
                switch (mask) {
                    case 0:
                        flip = (i + j) % 2 == 0;
                        break;
                    case 1:
                        flip = i % 2 == 0;
                        break;
                    case 2:
                        flip = j % 3 == 0;
                        break;
                    case 3:
                        flip = (i + j) % 3 == 0;
                        break;
                    case 4:
                        flip = (i / 2 + j / 3) % 2 == 0;
                        break;
                    case 5:
                        flip = (i * j) % 2 + (i * j) % 3 == 0;
                        break;
                    case 6:
                        flip = ((i * j) % 2 + (i * j) % 3) % 2 == 0;
                        break;
                    case 7:
                        flip = ((i + j) % 2 + (i * j) % 3) % 2 == 0;
                        break;
                }
                if (flip) modules[i][j] = !modules[i][j];
            }
    }

    long penalty() const {
        long score = 0;
        auto line_score = [&](auto at) {
            // N1: runs of five or more; N3: finder-like 1:1:3:1:1 with four light modules on one side.
            static const bool p1[11] = {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1};
            static const bool p2[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
            int run = 1;
            // k == size is an extra round that closes the last run; the size test comes first so
            // that at() is never asked for a cell outside. A run of 5 scores 3, one of 7 scores 5.
            for (int k = 1; k <= size; ++k) {
                if (k < size && at(k) == at(k - 1)) {
                    ++run;
                    continue;
                }
                if (run >= 5) score += run - 2;
                run = 1;
            }
            for (int s = 0; s + 11 <= size; ++s) {
                bool m1 = true, m2 = true;
                for (int k = 0; k < 11; ++k) {
                    bool d = at(s + k);
                    m1 = m1 && d == p1[k];
                    m2 = m2 && d == p2[k];
                }
                score += (m1 ? 40 : 0) + (m2 ? 40 : 0);
            }
        };
        for (int r = 0; r < size; ++r) line_score([&](int k) { return bool(modules[r][k]); });
        for (int c = 0; c < size; ++c) line_score([&](int k) { return bool(modules[k][c]); });
        long dark = 0;
        for (int r = 0; r < size; ++r)
            for (int c = 0; c < size; ++c) {
                dark += modules[r][c];
                // Squares may overlap, so a 3 by 3 area of one colour counts four times and scores
                // 12.
                if (r + 1 < size && c + 1 < size) {
                    bool v = modules[r][c];
                    if (modules[r][c + 1] == v && modules[r + 1][c] == v && modules[r + 1][c + 1] == v) score += 3;
                }
            }
        long t = long(size) * size;
        // Ten points for each full 5% step away from half dark, with exact multiples rounded down.
        // Of 441 modules, 242 dark gives k = 0 and 243 gives k = 1; an exact half gives -1, hence
        // the test below.
        long k = (t + std::labs(20 * dark - 10 * t) - 1) / t - 1;
        if (k > 0) score += 10 * k;
        return score;
    }
};

// The version must be one that version_for accepts for this text; otherwise cap_bits - bit_len
// would wrap around and the data would outgrow the blocks.
std::vector<uint8_t> codewords_for(const std::string& text, int version) {
    const int capacity = data_codewords(version);
    std::vector<uint8_t> data;
    data.reserve(capacity);
    uint32_t acc = 0;
    int nacc = 0;
    size_t bit_len = 0;
    auto put = [&](uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = acc << 1 | (value >> i & 1);
            ++bit_len;
            if (++nacc == 8) {
                data.push_back(uint8_t(acc));
                acc = 0;
                nacc = 0;
            }
        }
    };
    put(0x4, 4);
    put(uint32_t(text.size()), count_bits(version));
    for (unsigned char c : text) put(c, 8);
    size_t cap_bits = size_t(capacity) * 8;
    // Header and text end four bits into a byte, so the terminator completes it. In version 1,
    // "Hi" takes 28 bits, becomes 4 bytes here and gets 12 pad bytes, alternating 0xEC and 0x11.
    put(0, int(std::min<size_t>(4, cap_bits - bit_len)));
    if (nacc) put(0, 8 - nacc);
    for (uint8_t pad = 0xEC; int(data.size()) < capacity; pad ^= 0xEC ^ 0x11) data.push_back(pad);

    // Split into blocks, add each block's error correction, interleave.
    const int blocks = block_count[version], ecc = ecc_per_block[version];
    const int total = total_codewords(version);
    // When the total does not divide evenly, the last blocks carry one data byte more. Version 8
    // has 242 codewords in 4 blocks: two with 38 data bytes, then two with 39, each with 22 for
    // error correction.
    const int short_blocks = blocks - total % blocks;
    const int short_len = total / blocks;  // data + ecc of a short block
    const std::vector<uint8_t> gen = rs_generator(ecc);
    std::vector<std::vector<uint8_t>> bd, be;
    for (int b = 0, at = 0; b < blocks; ++b) {
        int n = short_len - ecc + (b < short_blocks ? 0 : 1);
        bd.emplace_back(data.begin() + at, data.begin() + at + n);
        be.push_back(rs_remainder(bd.back(), gen));
        at += n;
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    // Runs one index past the short blocks to reach the extra byte of the long ones; the size test
    // skips blocks that have none.
    for (int i = 0; i <= short_len - ecc; ++i)
        for (int b = 0; b < blocks; ++b)
            if (i < int(bd[b].size())) out.push_back(bd[b][i]);
    for (int i = 0; i < ecc; ++i)
        for (int b = 0; b < blocks; ++b) out.push_back(be[b][i]);
    return out;
}

// Returns 0 when nothing fits. Version 1 holds 16 data bytes, so up to 14 text bytes after the 12
// header bits; version 10 holds up to 213. Length is counted in bytes, not characters.
int version_for(const std::string& text) {
    for (int v = 1; v <= max_version; ++v)
        if (size_t(4 + count_bits(v)) + 8 * text.size() <= size_t(data_codewords(v)) * 8) return v;
    return 0;
}

matrix encode(const std::string& text, int fixed_mask) {
    int v = version_for(text);
    if (!v) return {};
    code c(v);
    c.function_patterns();
    c.place(codewords_for(text, v));
    if (fixed_mask >= 0) {
        c.apply_mask(fixed_mask);
        c.format(fixed_mask);
        return c.modules;
    }
    matrix best;
    long best_score = 0;
    for (int mask = 0; mask < 8; ++mask) {
        // Masking flips cells in place, so each candidate needs a fresh copy of the unmasked
        // symbol.
        code m = c;
        m.apply_mask(mask);
        // Has to precede penalty(), because the format cells differ by mask and count towards the
        // score.
        m.format(mask);
        long s = m.penalty();
        // Strictly less, so the lowest mask number wins a tie.
        if (best.empty() || s < best_score) {
            best = std::move(m.modules);
            best_score = s;
        }
    }
    return best;
}

}  // namespace

std::vector<std::vector<bool>> morvel_qr(const std::string& text) { return encode(text, -1); }

std::vector<std::vector<bool>> morvel_qr_masked(const std::string& text, int mask) {
    if (mask < 0 || mask > 7) return {};
    return encode(text, mask);
}

std::string morvel_qr_svg(const std::string& text) {
    matrix m = morvel_qr(text);
    if (m.empty()) return "";
    const int size = int(m.size());
    // Four modules of margin on each side: a 21-module symbol gets a 29-unit view box.
    const std::string n = std::to_string(size + 8);
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
                    "<path fill=\"#000\" d=\"";
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            if (m[r][c]) {
                // x comes from the column and y from the row, both moved by the margin; the
                // top-left module becomes "M4 4h1v1h-1z".
                s += 'M';
                s += std::to_string(c + 4);
                s += ' ';
                s += std::to_string(r + 4);
                s += "h1v1h-1z";
            }
    s += "\"/></svg>";
    return s;
}
