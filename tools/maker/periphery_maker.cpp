// Writers of Orsek's periphery files: the memory codec (kind "ogg") and a skill add-on (kind "skill"),
// seeded and shaped to fit the synthetic orsek.gguf of the same size.
//
// ogg options: layers, heads, head_dim, sink, lam (variance of coefficient 0), decay (ratio of each
// coefficient's variance to the one before), mu (spread of the mean row), identity=0|1 (enc = dec = I
// instead of a random rotation), omit=NAME (leave out one table, for load tests).
// skill options: layers=PATTERN (as the orsek writer), n_embd, n_heads, kv_heads, head_dim, n_ff, rank,
// tables=in_proj,out_proj,qkvg,o,gate_up,down (the ones to write), value (spread of the values).
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "maker/maker.h"

namespace {

// A random orthonormal n x n matrix (Gram-Schmidt over Gaussian rows, in double), row-major.
std::vector<double> random_rotation(maker_rng& rng, int64_t n) {
    std::vector<double> q(size_t(n * n));
    for (int64_t i = 0; i < n; ++i) {
        for (;;) {
            double* r = &q[size_t(i * n)];
            for (int64_t j = 0; j < n; ++j) r[j] = rng.normal();
            for (int64_t p = 0; p < i; ++p) {
                const double* o = &q[size_t(p * n)];
                double d = 0;
                for (int64_t j = 0; j < n; ++j) d += r[j] * o[j];
                for (int64_t j = 0; j < n; ++j) r[j] -= d * o[j];
            }
            double len = 0;
            for (int64_t j = 0; j < n; ++j) len += r[j] * r[j];
            len = std::sqrt(len);
            if (len < 1e-6) continue;
            for (int64_t j = 0; j < n; ++j) r[j] /= len;
            break;
        }
    }
    return q;
}

bool write_ogg(const maker_args& a, std::string& err) {
    const bool tiny = a.tiny();
    const int64_t layers = a.opt_i("layers", tiny ? 3 : 6);
    const int64_t heads = a.opt_i("heads", tiny ? 2 : 8);
    const int64_t hd = a.opt_i("head_dim", tiny ? 32 : 128);
    const int64_t sink = a.opt_i("sink", 4);
    const double lam0 = a.opt_f("lam", 1.0);
    const double decay = a.opt_f("decay", 1.0);
    const double mu_spread = a.opt_f("mu", 0.0);
    const bool identity = a.opt_i("identity", 0) != 0;
    const std::string omit = a.opt("omit", "");
    if (layers < 1 || heads < 1 || hd < 1 || hd > 1024 || sink < 0 || lam0 < 0 || decay < 0) {
        err = "ogg: unusable shape options";
        return false;
    }
    maker_rng rng(a.seed);
    gguf_writer w;
    w.set_str("general.architecture", "ogg");
    w.set_u32("ogg.head_dim", uint32_t(hd));
    w.set_u32("ogg.sink", uint32_t(sink));
    auto add = [&](const std::string& name, std::vector<int64_t> ne, const std::vector<float>& v) {
        if (name == omit) return true;
        return maker_add_table(w, name, VEK_TYPE_F32, ne, v);
    };
    for (int64_t l = 0; l < layers; ++l) {
        for (int64_t h = 0; h < heads; ++h) {
            for (const char* side : {"k", "v"}) {
                const std::string p = "ogg." + std::to_string(l) + "." + std::to_string(h) + "." + side + ".";
                std::vector<float> enc(size_t(hd * hd), 0.0f), dec(size_t(hd * hd), 0.0f);
                if (identity) {
                    for (int64_t i = 0; i < hd; ++i) enc[size_t(i * hd + i)] = dec[size_t(i * hd + i)] = 1.0f;
                } else {
                    // dec's rows are the directions; enc is its transpose (c_k = sum_j x_j enc[j][k]).
                    std::vector<double> q = random_rotation(rng, hd);
                    for (int64_t k = 0; k < hd; ++k)
                        for (int64_t j = 0; j < hd; ++j) {
                            dec[size_t(k * hd + j)] = float(q[size_t(k * hd + j)]);
                            enc[size_t(j * hd + k)] = float(q[size_t(k * hd + j)]);
                        }
                }
                std::vector<float> mu = maker_random(rng, hd, float(mu_spread));
                std::vector<float> lam(static_cast<size_t>(hd), 0.0f);
                double l0 = lam0;
                for (int64_t k = 0; k < hd; ++k, l0 *= decay) lam[size_t(k)] = float(l0);
                if (!add(p + "enc", {hd, hd}, enc) || !add(p + "dec", {hd, hd}, dec) || !add(p + "mu", {hd}, mu) ||
                    !add(p + "lam", {hd}, lam)) {
                    err = "ogg: cannot make the tables of " + p;
                    return false;
                }
            }
        }
    }
    return w.write(a.out, err);
}

bool write_skill(const maker_args& a, std::string& err) {
    const bool tiny = a.tiny();
    const std::string pattern = a.opt("layers", tiny ? "cacscs" : "ccaccaccaccscscs");
    const int64_t E = a.opt_i("n_embd", tiny ? 256 : 2048);
    const int64_t H = a.opt_i("n_heads", tiny ? 8 : 16);
    const int64_t HD = a.opt_i("head_dim", tiny ? 32 : 128);
    const int64_t KV = a.opt_i("kv_heads", tiny ? 2 : 8);
    const int64_t FF = a.opt_i("n_ff", tiny ? 512 : 8192);
    const int64_t rank = a.opt_i("rank", 32);
    const float spread = float(a.opt_f("value", 1.0));
    std::vector<std::string> wanted;
    {
        std::stringstream ss(a.opt("tables", "in_proj,out_proj,qkvg,o,gate_up,down"));
        std::string t;
        while (std::getline(ss, t, ','))
            if (!t.empty()) wanted.push_back(t);
    }
    if (E < 32 || H < 1 || HD < 1 || KV < 1 || FF < 32 || rank < 32 || rank % 32 != 0) {
        err = "skill: unusable shape options (rank: a multiple of 32, Q8_0 rows)";
        return false;
    }
    for (char c : pattern)
        if (c != 'c' && c != 'a' && c != 's') {
            err = "skill: layers takes the letters c, a and s";
            return false;
        }
    auto want = [&](const std::string& t) {
        for (const std::string& x : wanted)
            if (x == t) return true;
        return false;
    };
    maker_rng rng(a.seed);
    gguf_writer w;
    w.set_str("general.architecture", "orsek-skill");
    // One table pair: A of parts x rank rows of `cols`, B of `rows` rows of rank.
    auto pair = [&](const std::string& p, const std::string& t, int64_t parts, int64_t cols, int64_t rows) {
        if (!want(t)) return true;
        return maker_add_random(w, rng, p + t + ".a", VEK_TYPE_Q8_0, {cols, parts * rank},
                                spread / std::sqrt(float(cols))) &&
               maker_add_random(w, rng, p + t + ".b", VEK_TYPE_Q8_0, {rank, rows}, spread / std::sqrt(float(rank)));
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        bool ok = true;
        if (pattern[i] == 'c') {
            ok = pair(p, "in_proj", 1, E, 3 * E) && pair(p, "out_proj", 1, E, E);
        } else {
            ok = pair(p, "qkvg", 4, E, H * HD + 2 * KV * HD + H) && pair(p, "o", 1, H * HD, E);
        }
        ok = ok && pair(p, "gate_up", 2, E, 2 * FF) && pair(p, "down", 1, FF, E);
        if (!ok) {
            err = "skill: cannot make the tables of layer " + std::to_string(i);
            return false;
        }
    }
    return w.write(a.out, err);
}

MAKER_REGISTER(ogg, "ogg",
               "Orsek memory codec (options: layers, heads, head_dim, sink, lam, decay, mu, identity=0|1, omit=NAME)",
               write_ogg);
MAKER_REGISTER(skill, "skill",
               "Orsek skill add-on (options: layers=cacs.., n_embd, n_heads, kv_heads, head_dim, n_ff, rank, "
               "tables=in_proj,out_proj,qkvg,o,gate_up,down, value)",
               write_skill);

}  // namespace
