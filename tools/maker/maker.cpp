// The model-file maker library: seeded random numbers, round-to-nearest quantisers into the GGUF block
// layouts, table helpers over gguf_writer, and the registry of per-model writers.
#include "maker/maker.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "os/paths.h"

// ---- Arguments -------------------------------------------------------------------------------------

std::string maker_args::opt(const std::string& key, const std::string& def) const {
    // A key given with an empty value returns that empty text, not def; only opt_i and opt_f treat
    // an empty value as absent.
    auto it = opts.find(key);
    return it == opts.end() ? def : it->second;
}

// A value that is not wholly a number gives def rather than its leading digits: "12k" yields def,
// not 12. Base 0 lets the prefix choose the base, so "0x10" reads as 16 and "010" as 8.
int64_t maker_args::opt_i(const std::string& key, int64_t def) const {
    auto it = opts.find(key);
    if (it == opts.end() || it->second.empty()) return def;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 0);
    return *end ? def : v;
}

// The same all-or-nothing rule as opt_i. strtod also accepts "nan" and "-inf", which the load-test
// options of the writers depend on.
double maker_args::opt_f(const std::string& key, double def) const {
    auto it = opts.find(key);
    if (it == opts.end() || it->second.empty()) return def;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    return *end ? def : v;
}

// ---- Registry --------------------------------------------------------------------------------------

namespace {
// Function-local, so writers registering from other files' static initialisers find it built.
std::map<std::string, maker_entry>& registry() {
    static std::map<std::string, maker_entry> r;
    return r;
}
}  // namespace

bool maker_register(maker_entry e) {
    if (e.kind.empty() || !e.write) return false;
    // The key is copied before the entry is moved, because a pair builds its first member before
    // its second. emplace does not replace an existing kind, so a duplicate registration returns
    // false and the earlier writer stays.
    return registry().emplace(e.kind, std::move(e)).second;
}

// Entries come out sorted by kind, since the registry is an ordered map; the order of static
// initialisation does not show.
std::vector<maker_entry> maker_list() {
    std::vector<maker_entry> out;
    for (const auto& [k, e] : registry()) out.push_back(e);
    return out;
}

// The writer works on args.out + ".part", and the result is renamed to its final name only after
// the writer succeeds. A failed writer therefore leaves an earlier output untouched. Arguments are
// checked before anything on disk is changed.
bool maker_run(const std::string& kind, const maker_args& args, std::string& err) {
    auto it = registry().find(kind);
    if (it == registry().end()) {
        err = "unknown model kind '" + kind + "' (see --list)";
        return false;
    }
    if (args.size != "tiny" && args.size != "full") {
        err = "size must be tiny or full, not '" + args.size + "'";
        return false;
    }
    // Cleared so that an empty err after a failed write means the writer gave no reason, and the
    // generic message below is used.
    err.clear();
    namespace fs = std::filesystem;
    const std::string part = args.out + ".part";
    std::error_code ec;
    // Leftovers of an interrupted run would otherwise mix with the new output. remove_all serves
    // both shapes an output can take, a single file or a folder.
    fs::remove_all(os_path(part), ec);
    maker_args at_part = args;
    at_part.out = part;
    if (!it->second.write(at_part, err)) {
        if (err.empty()) err = "the " + kind + " writer failed";
        fs::remove_all(os_path(part), ec);
        return false;
    }
    // A folder cannot be renamed over a folder: the old one steps aside first and goes afterwards.
    const std::string old = args.out + ".old";
    const bool folder = fs::is_directory(os_path(part), ec) && fs::is_directory(os_path(args.out), ec);
    // The folder checks can leave an error in ec, for instance when the output does not exist yet.
    // Without the reset, the test before the final rename would take that for a failure.
    ec.clear();
    if (folder) {
        fs::remove_all(os_path(old), ec);
        fs::rename(os_path(args.out), os_path(old), ec);
    }
    // Skipped when the old folder could not step aside, so ec still holds that first error for the
    // message.
    if (!ec) fs::rename(os_path(part), os_path(args.out), ec);
    if (ec) {
        // The message is built before the clean-up, because the calls below reuse ec. If the old
        // folder had stepped aside, it goes back to its own name before the partial output is
        // removed.
        err = "cannot put " + args.out + " in place: " + ec.message();
        if (folder) fs::rename(os_path(old), os_path(args.out), ec);
        fs::remove_all(os_path(part), ec);
        return false;
    }
    if (folder) fs::remove_all(os_path(old), ec);
    return true;
}

bool maker_write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = os_fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

// ---- Random numbers --------------------------------------------------------------------------------

namespace {
// Takes the state by reference and advances it, so repeated calls on one variable give a sequence.
uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
// k must lie in 1..63: with k = 0 the right shift would be by 64, which is undefined. The callers
// use 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

maker_rng::maker_rng(uint64_t seed) {
    // Spreads one seed over the four state words. The generator would stay at zero for ever from
    // an all-zero state; four successive splitmix64 outputs are all different, so even seed 0
    // cannot produce one.
    for (auto& v : s) v = splitmix64(seed);
}

// One step of xoshiro256**. The result and t are taken from s[1] before it changes, and each xor
// uses words already updated above it, so reordering these lines changes every generated table.
uint64_t maker_rng::next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// The top 24 bits divided by 2^24. Every such value fits a float exactly, so the largest is
// 16777215/16777216 and 1.0 is never returned.
float maker_rng::uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }

// Rounding can make the result equal hi, although uniform() stays below 1: uniform(1, 2) with the
// largest draw is halfway between two floats and rounds to 2.
float maker_rng::uniform(float lo, float hi) { return lo + (hi - lo) * uniform(); }

// Box-Muller, using the cosine half only. Each call takes exactly two draws from next(), so the
// number of values made fixes the position in the stream.
float maker_rng::normal() {
    // The + 1.0 keeps u1 above zero, where the logarithm would be infinite. The smallest u1 is
    // 2^-53, which limits the result to about 8.57 in magnitude.
    double u1 = (static_cast<double>(next() >> 11) + 1.0) * (1.0 / 9007199254740992.0);  // (0, 1]
    double u2 = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

// For n <= 0 nothing is drawn, so the stream does not advance.
int64_t maker_rng::below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }

std::vector<float> maker_random(maker_rng& rng, int64_t n, float scale) {
    std::vector<float> v(std::max<int64_t>(n, 0));
    for (float& x : v) x = rng.normal() * scale;
    return v;
}

std::vector<float> maker_uniform(maker_rng& rng, int64_t n, float lo, float hi) {
    std::vector<float> v(std::max<int64_t>(n, 0));
    for (float& x : v) x = rng.uniform(lo, hi);
    return v;
}

// ---- Half floats -----------------------------------------------------------------------------------

uint16_t maker_f2h(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }
float maker_h2f(uint16_t h) { return _cvtsh_ss(h); }

uint16_t maker_f2bf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    // NaNs are handled before rounding. Just dropping the low half could lose the whole mantissa:
    // 0x7f800001 would become 0x7f80, which is infinity. Setting 0x40 keeps the mantissa non-zero.
    if ((u & 0x7fffffff) > 0x7f800000) return static_cast<uint16_t>((u >> 16) | 0x40);  // quiet NaN
    // Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit. The tie
    // 0x3f808000 becomes 0x3f80ffff and gives 0x3f80; the tie 0x3f818000 becomes 0x3f820000 and
    // gives 0x3f82. The largest finite float carries into infinity, 0x7f80.
    u += 0x7fff + ((u >> 16) & 1);
    return static_cast<uint16_t>(u >> 16);
}

float maker_bf2f(uint16_t h) {
    uint32_t u = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// ---- Quantisers ------------------------------------------------------------------------------------

namespace {

// Goes through memcpy because p points into a byte buffer and need not be aligned for a 16-bit
// store.
void put_half(uint8_t* p, float f) {
    uint16_t h = maker_f2h(f);
    std::memcpy(p, &h, 2);
}
float get_half(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return maker_h2f(h);
}

// Q4_0: d = the signed value of largest magnitude / -8, so that value maps to nibble 0.
void q4_0_block(const float* x, uint8_t* out) {
    float amax = 0, vmax = 0;
    for (int i = 0; i < 32; ++i)
        if (std::fabs(x[i]) > amax) {
            amax = std::fabs(x[i]);
            vmax = x[i];
        }
    // The codes stand for -8..7, so the sign of d is chosen to give the peak the longer side. With
    // a peak of -4, d is 0.5 and -4 gets code 0; a +4 in the same block would need 16, is clamped
    // to 15 and reads back as 3.5. With a peak of +4, d is -0.5.
    put_half(out, vmax / -8.0f);
    float d = get_half(out);  // quantise against the scale as stored
    // A block of zeros, or one whose scale vanishes as a half float, has d = 0. The inverse is
    // then 0 and every value gets code 8, which decodes to zero.
    float id = d != 0 ? 1.0f / d : 0.0f;
    uint8_t q[32];
    for (int i = 0; i < 32; ++i) q[i] = static_cast<uint8_t>(std::clamp<int>(std::lround(x[i] * id) + 8, 0, 15));
    // Values 0..15 fill the low nibbles and 16..31 the high ones; maker_dequantize relies on this
    // split.
    for (int j = 0; j < 16; ++j) out[2 + j] = static_cast<uint8_t>(q[j] | (q[j + 16] << 4));
}

// Q4_1 stores a scale and a minimum, so codes 0..15 run from lo to hi. With lo = -1 and hi = 6.5,
// d is 0.5; the value 2 gets code 6 and reads back as 0.5 * 6 - 1 = 2. A constant block has d = 0
// and decodes to its minimum alone.
void q4_1_block(const float* x, uint8_t* out) {
    float lo = x[0], hi = x[0];
    for (int i = 1; i < 32; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    put_half(out, (hi - lo) / 15.0f);
    put_half(out + 2, lo);
    float d = get_half(out), m = get_half(out + 2);
    float id = d != 0 ? 1.0f / d : 0.0f;
    uint8_t q[32];
    for (int i = 0; i < 32; ++i) q[i] = static_cast<uint8_t>(std::clamp<int>(std::lround((x[i] - m) * id), 0, 15));
    for (int j = 0; j < 16; ++j) out[4 + j] = static_cast<uint8_t>(q[j] | (q[j + 16] << 4));
}

void q8_0_block(const float* x, uint8_t* out) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    put_half(out, amax / 127.0f);
    float d = get_half(out);
    float id = d != 0 ? 1.0f / d : 0.0f;
    for (int i = 0; i < 32; ++i)
        out[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int>(std::lround(x[i] * id), -127, 127)));
}

// Q6_K: a positive scale per 16 values (largest magnitude / 31), the scales quantised to signed bytes
// against the super-block's d, then each value to 6 bits stored with an offset of 32.
void q6_k_block(const float* x, uint8_t* out) {
    float sc[16];
    float smax = 0;
    for (int j = 0; j < 16; ++j) {
        float amax = 0;
        for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(x[16 * j + i]));
        sc[j] = amax / 31.0f;
        smax = std::max(smax, sc[j]);
    }
    // The 210-byte block holds 128 bytes of low nibbles, 64 bytes of top bit pairs, 16 signed
    // scales and the half-float d.
    uint8_t* ql = out;
    uint8_t* qh = out + 128;
    int8_t* scales = reinterpret_cast<int8_t*>(out + 192);
    put_half(out + 208, smax / 127.0f);
    float d = get_half(out + 208);
    float id = d != 0 ? 1.0f / d : 0.0f;
    uint8_t q[256];
    for (int j = 0; j < 16; ++j) {
        int s = std::clamp<int>(std::lround(sc[j] * id), -128, 127);
        scales[j] = static_cast<int8_t>(s);
        // The step is rebuilt from the stored d and the rounded scale, as the decoder will do.
        // With d = 1/256, a group peaking at 3.1 wants scale 0.1, stores 26 and gets step
        // 0.1015625; the peak becomes 31 steps and reads back as about 3.148.
        float step = d * static_cast<float>(s);
        // A group far smaller than the largest one can get scale 0; all its values then take code
        // 32, which decodes to zero.
        float is = step != 0 ? 1.0f / step : 0.0f;
        for (int i = 0; i < 16; ++i)
            q[16 * j + i] = static_cast<uint8_t>(std::clamp<int>(std::lround(x[16 * j + i] * is), -32, 31) + 32);
    }
    // Each half of 128 values is packed in fours that lie 32 apart, sharing one byte of bit pairs.
    // Value 70 is v[64] at l = 6: its low four bits go to the high nibble of ql[6], its top two to
    // bits 4 and 5 of qh[6].
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t* v = q + 128 * h + l;
            ql[64 * h + l] = static_cast<uint8_t>((v[0] & 15) | ((v[64] & 15) << 4));
            ql[64 * h + l + 32] = static_cast<uint8_t>((v[32] & 15) | ((v[96] & 15) << 4));
            qh[32 * h + l] =
                static_cast<uint8_t>((v[0] >> 4) | ((v[32] >> 4) << 2) | ((v[64] >> 4) << 4) | ((v[96] >> 4) << 6));
        }
    }
}

void q6_k_decode(const uint8_t* in, float* y) {
    const uint8_t* ql = in;
    const uint8_t* qh = in + 128;
    const int8_t* scales = reinterpret_cast<const int8_t*>(in + 192);
    float d = get_half(in + 208);
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            uint8_t lo0 = ql[64 * h + l], lo1 = ql[64 * h + l + 32], hi = qh[32 * h + l];
            int q[4] = {(lo0 & 15) | ((hi & 3) << 4), (lo1 & 15) | (((hi >> 2) & 3) << 4),
                        (lo0 >> 4) | (((hi >> 4) & 3) << 4), (lo1 >> 4) | (((hi >> 6) & 3) << 4)};
            for (int k = 0; k < 4; ++k) {
                // Undoes the packing: k picks the member of the four, and v / 16 finds the scale
                // of its group.
                int v = 128 * h + 32 * k + l;
                y[v] = d * scales[v / 16] * static_cast<float>(q[k] - 32);
            }
        }
    }
}

// Values outside the range of T saturate, so 300 stored as int8_t gives 127. nearbyint rounds ties
// to even in the default mode, 2.5 to 2, unlike the lround of the block quantisers.
template <class T>
void put_int(uint8_t* p, float x) {
    double lo = static_cast<double>(std::numeric_limits<T>::min());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    T v = static_cast<T>(std::clamp<double>(std::nearbyint(static_cast<double>(x)), lo, hi));
    std::memcpy(p, &v, sizeof v);
}
template <class T>
float get_int(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
}

}  // namespace

// The gate for maker_quantize, maker_dequantize and shape_ok. A type added here needs a case in
// both conversion switches, or they return an empty result for it.
bool maker_can_quantize(int32_t type) {
    switch (type) {
        case VEK_TYPE_F32:
        case VEK_TYPE_F16:
        case VEK_TYPE_BF16:
        case VEK_TYPE_F64:
        case VEK_TYPE_Q4_0:
        case VEK_TYPE_Q4_1:
        case VEK_TYPE_Q8_0:
        case VEK_TYPE_Q6_K:
        case VEK_TYPE_I8:
        case VEK_TYPE_I16:
        case VEK_TYPE_I32:
        case VEK_TYPE_I64:
            return true;
        default:
            return false;
    }
}

// Returns an empty vector when it refuses the input, and also when there are no values, so a
// caller has to tell the two apart by the shape.
std::vector<uint8_t> maker_quantize(int32_t type, const float* x, int64_t n_per_row, int64_t rows) {
    int64_t block = vek_type_block(type);
    size_t bytes = vek_type_bytes(type);
    // The row length, not just the total, must be a multiple of the block, so that no block spans
    // two rows. The supported-type test comes first and keeps the modulo away from unknown types.
    if (!maker_can_quantize(type) || n_per_row < 0 || rows < 0 || n_per_row % block != 0) return {};
    int64_t n = n_per_row * rows;
    // For example, 4 rows of 256 values in Q4_0 make 32 blocks of 18 bytes, 576 in all.
    std::vector<uint8_t> out(static_cast<size_t>(n / block) * bytes);
    uint8_t* o = out.data();
    for (int64_t i = 0; i < n; i += block, o += bytes) {
        const float* v = x + i;
        switch (type) {
            case VEK_TYPE_F32:
                std::memcpy(o, v, 4);
                break;
            case VEK_TYPE_F16:
                put_half(o, *v);
                break;
            case VEK_TYPE_BF16: {
                uint16_t h = maker_f2bf(*v);
                std::memcpy(o, &h, 2);
                break;
            }
            case VEK_TYPE_F64: {
                double d = *v;
                std::memcpy(o, &d, 8);
                break;
            }
            case VEK_TYPE_Q4_0:
                q4_0_block(v, o);
                break;
            case VEK_TYPE_Q4_1:
                q4_1_block(v, o);
                break;
            case VEK_TYPE_Q8_0:
                q8_0_block(v, o);
                break;
            case VEK_TYPE_Q6_K:
                q6_k_block(v, o);
                break;
            case VEK_TYPE_I8:
                put_int<int8_t>(o, *v);
                break;
            case VEK_TYPE_I16:
                put_int<int16_t>(o, *v);
                break;
            case VEK_TYPE_I32:
                put_int<int32_t>(o, *v);
                break;
            case VEK_TYPE_I64:
                put_int<int64_t>(o, *v);
                break;
            default:
                return {};
        }
    }
    return out;
}

// The caller must supply enough bytes at in for n values; the length is not passed and cannot be
// checked here.
std::vector<float> maker_dequantize(int32_t type, const uint8_t* in, int64_t n) {
    int64_t block = vek_type_block(type);
    size_t bytes = vek_type_bytes(type);
    if (!maker_can_quantize(type) || n < 0 || n % block != 0) return {};
    std::vector<float> y(n);
    for (int64_t i = 0; i < n; i += block, in += bytes) {
        float* v = y.data() + i;
        switch (type) {
            case VEK_TYPE_F32:
                std::memcpy(v, in, 4);
                break;
            case VEK_TYPE_F16:
                *v = get_half(in);
                break;
            case VEK_TYPE_BF16: {
                uint16_t h;
                std::memcpy(&h, in, 2);
                *v = maker_bf2f(h);
                break;
            }
            case VEK_TYPE_F64: {
                double d;
                std::memcpy(&d, in, 8);
                *v = static_cast<float>(d);
                break;
            }
            case VEK_TYPE_Q4_0: {
                float d = get_half(in);
                for (int j = 0; j < 16; ++j) {
                    v[j] = d * static_cast<float>((in[2 + j] & 15) - 8);
                    v[j + 16] = d * static_cast<float>((in[2 + j] >> 4) - 8);
                }
                break;
            }
            case VEK_TYPE_Q4_1: {
                float d = get_half(in), m = get_half(in + 2);
                for (int j = 0; j < 16; ++j) {
                    v[j] = d * static_cast<float>(in[4 + j] & 15) + m;
                    v[j + 16] = d * static_cast<float>(in[4 + j] >> 4) + m;
                }
                break;
            }
            case VEK_TYPE_Q8_0: {
                float d = get_half(in);
                for (int j = 0; j < 32; ++j) v[j] = d * static_cast<float>(static_cast<int8_t>(in[2 + j]));
                break;
            }
            case VEK_TYPE_Q6_K:
                q6_k_decode(in, v);
                break;
            case VEK_TYPE_I8:
                *v = get_int<int8_t>(in);
                break;
            case VEK_TYPE_I16:
                *v = get_int<int16_t>(in);
                break;
            case VEK_TYPE_I32:
                *v = get_int<int32_t>(in);
                break;
            case VEK_TYPE_I64:
                *v = get_int<int64_t>(in);
                break;
            default:
                return {};
        }
    }
    return y;
}

// ---- Tables ----------------------------------------------------------------------------------------

int64_t maker_count(const std::vector<int64_t>& ne) {
    // An empty shape counts as one value, and a zero in any dimension gives 0.
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    return n;
}

namespace {
// Only ne[0] must fit the block size, because blocks run along a row. Zero dimensions pass, so the
// callers guard their division by ne[0].
bool shape_ok(int32_t type, const std::vector<int64_t>& ne) {
    if (ne.empty() || ne.size() > 4 || !maker_can_quantize(type)) return false;
    for (int64_t d : ne)
        if (d < 0) return false;
    return ne[0] % vek_type_block(type) == 0;
}
}  // namespace

bool maker_add_table(gguf_writer& w, const std::string& name, int32_t type, const std::vector<int64_t>& ne,
                     const std::vector<float>& values) {
    if (!shape_ok(type, ne) || static_cast<int64_t>(values.size()) != maker_count(ne)) return false;
    int64_t rows = ne[0] ? maker_count(ne) / ne[0] : 0;
    w.add_tensor(name, type, ne, maker_quantize(type, values.data(), ne[0], rows));
    return true;
}

bool maker_add_random(gguf_writer& w, maker_rng& rng, const std::string& name, int32_t type,
                      const std::vector<int64_t>& ne, float scale) {
    // A refused shape returns before any draw, leaving the caller's generator where it was.
    if (!shape_ok(type, ne)) return false;
    // Row by row, so a large table never needs all its floats at once.
    int64_t cols = ne[0];
    int64_t rows = cols ? maker_count(ne) / cols : 0;
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(cols / vek_type_block(type)) * vek_type_bytes(type) * rows);
    std::vector<float> row(cols);
    for (int64_t r = 0; r < rows; ++r) {
        for (float& x : row) x = rng.normal() * scale;
        std::vector<uint8_t> q = maker_quantize(type, row.data(), cols, 1);
        bytes.insert(bytes.end(), q.begin(), q.end());
    }
    w.add_tensor(name, type, ne, std::move(bytes));
    return true;
}

bool maker_add_fill(gguf_writer& w, const std::string& name, int32_t type, const std::vector<int64_t>& ne,
                    float value) {
    // Checked before the vector is sized, since a negative dimension could turn into an enormous
    // length.
    if (!shape_ok(type, ne)) return false;
    return maker_add_table(w, name, type, ne, std::vector<float>(maker_count(ne), value));
}

// ---- The "gguf" kind: every key type and every table type the maker can write ------------------------

namespace {

bool write_sample(const maker_args& a, std::string& err) {
    // One generator feeds the random tables in turn, so adding, removing or reordering a table
    // changes the values of those after it.
    maker_rng rng(a.seed);
    gguf_writer w;
    w.set_version(static_cast<uint32_t>(a.opt_i("version", 3)));
    if (a.has("alignment")) w.set_alignment(static_cast<uint32_t>(a.opt_i("alignment", 32)));
    w.set_str("general.architecture", "sample");
    w.set_u8("sample.u8", 200);
    w.set_i8("sample.i8", -100);
    w.set_u16("sample.u16", 60000);
    w.set_i16("sample.i16", -30000);
    w.set_u32("sample.u32", 4000000000u);
    w.set_i32("sample.i32", -1);
    w.set_u64("sample.u64", 0xfedcba9876543210ull);
    w.set_i64("sample.i64", -0x123456789abcll);
    w.set_f32("sample.f32", 0.15625f);
    w.set_f64("sample.f64", -2.718281828459045);
    w.set_bool("sample.bool", true);
    w.set_str("sample.str", "word \xec\x95\x88\xeb\x85\x95");
    const uint8_t u8s[] = {1, 2, 255};
    const int32_t i32s[] = {-5, 0, 7};
    const float f32s[] = {0.5f, -1.25f, 3.0f};
    const uint8_t bools[] = {1, 0, 1, 1};
    const double f64s[] = {1e300, -1e-300};
    w.set_arr("sample.arr.u8", GGUF_TYPE_UINT8, u8s, 3);
    w.set_arr("sample.arr.i32", GGUF_TYPE_INT32, i32s, 3);
    w.set_arr("sample.arr.f32", GGUF_TYPE_FLOAT32, f32s, 3);
    w.set_arr("sample.arr.bool", GGUF_TYPE_BOOL, bools, 4);
    w.set_arr("sample.arr.f64", GGUF_TYPE_FLOAT64, f64s, 2);
    w.set_arr("sample.arr.empty", GGUF_TYPE_UINT32, nullptr, 0);
    w.set_arr_str("sample.arr.str", {"a", "", "\xea\xb0\x80", std::string(300, 'x')});

    int64_t rows = a.opt_i("rows", a.tiny() ? 4 : 256);
    // The column count must suit every type in the list. Q6_K needs a multiple of 256, so cols=32
    // passes for Q4_0 but ends in the error below.
    int64_t cols = a.opt_i("cols", 256);
    const int32_t types[] = {VEK_TYPE_F32,  VEK_TYPE_F16, VEK_TYPE_BF16, VEK_TYPE_Q4_0, VEK_TYPE_Q4_1, VEK_TYPE_Q8_0,
                             VEK_TYPE_Q6_K, VEK_TYPE_I8,  VEK_TYPE_I16,  VEK_TYPE_I32,  VEK_TYPE_I64,  VEK_TYPE_F64};
    // tables=0 leaves the typed tables out (a small file, e.g. for the fuzz corpus).
    for (int32_t t : types) {
        if (a.opt_i("tables", 1) == 0) break;
        std::string name = std::string("sample.") + vek_type_name(t);
        // Integer tables use -100..100, which fits int8_t and survives rounding; normal values of
        // scale 0.5 would mostly round to 0. The range test relies on the integer types being
        // numbered next to each other.
        bool ok = t >= VEK_TYPE_I8 && t <= VEK_TYPE_I64
                      ? maker_add_table(w, name, t, {cols, rows}, maker_uniform(rng, cols * rows, -100, 100))
                      : maker_add_random(w, rng, name, t, {cols, rows}, 0.5f);
        if (!ok) {
            err = "cannot make a " + name + " table of " + std::to_string(cols) + " columns";
            return false;
        }
    }
    // These small tables are written even with tables=0.
    maker_add_random(w, rng, "sample.3d", VEK_TYPE_F32, {8, 3, 2}, 1.0f);
    maker_add_random(w, rng, "sample.4d", VEK_TYPE_F16, {4, 3, 2, 2}, 1.0f);
    maker_add_fill(w, "sample.ones", VEK_TYPE_F32, {10}, 1.0f);
    maker_add_fill(w, "sample." + std::string(200, 'n'), VEK_TYPE_F32, {1}, 0.0f);
    return w.write(a.out, err);
}

MAKER_REGISTER(
    gguf_sample, "gguf",
    "sample file with every key type and every table type (options: version, alignment, rows, cols, tables=0)",
    write_sample);

}  // namespace

std::function<void(int64_t, float*)> maker_random_fill(uint64_t seed, int64_t cols, float scale) {
    // Held by shared_ptr because std::function copies its target: all copies continue one stream.
    // The row index is ignored, so rows must be requested once each and in order to reproduce a
    // table.
    auto rng = std::make_shared<maker_rng>(seed);
    // A uniform spread over -a..a has standard deviation a / sqrt(3), so this factor makes it
    // equal scale. For scale 1 the values lie within about 1.732 of zero.
    const float a = std::sqrt(3.0f) * scale;
    return [rng, cols, a](int64_t, float* v) {
        for (int64_t i = 0; i < cols; ++i) v[i] = rng->uniform(-a, a);
    };
}

// Fills bytes and ok of each job in place. Threads take whole jobs, so one table's rows are made
// in order by a single thread; as long as no two jobs share a generator, the bytes do not depend
// on the thread count.
void maker_make_jobs(std::vector<maker_table_job>& jobs, int threads) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            // The atomic counter gives each index to one worker only, so the jobs need no lock,
            // but the vector must not be resized meanwhile.
            size_t i = next.fetch_add(1);
            if (i >= jobs.size()) return;
            maker_table_job& j = jobs[i];
            const int64_t cols = j.ne[0];
            const int64_t rows = cols ? maker_count(j.ne) / cols : 0;
            std::vector<float> row(size_t(cols), 0.0f);
            j.bytes.clear();
            j.ok = true;
            for (int64_t r = 0; r < rows && j.ok; ++r) {
                j.fill(r, row.data());
                std::vector<uint8_t> q = maker_quantize(j.type, row.data(), cols, 1);
                // Inside this loop a row has at least one value, so an empty result can only mean
                // a refused type or row length. The job stops there; a table with zero columns
                // skips the loop and stays ok.
                if (q.empty()) j.ok = false;
                j.bytes.insert(j.bytes.end(), q.begin(), q.end());
            }
        }
    };
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works as well; with threads of 1 or less it does
    // all the jobs itself.
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    // The workers use next and jobs by reference, so they must finish before this function
    // returns.
    for (std::thread& t : pool) t.join();
}
