// orsek-probe: loads an orsek.gguf, steps a list of word ids through it and prints the ten best word ids
// with their scores after the last one, per-token, as one batch, or paired (two conversations in step).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "orsek/orsek.h"

namespace {

// Loads a model, feeds it the given ids in one of three ways and prints the top scores after the
// last id. main parses the whole command line before loading, and checks the ids against the
// vocabulary after loading, before the first step. Token and batch mode drive the model's own
// state; paired mode steps a second state with the same ids and reports how far its scores are
// from the first. The exit status is 2 for bad arguments or ids and 1 when the model does not
// load.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: orsek-probe MODEL [--mode token|batch|paired] [--threads N] ID...\n"
                 "Steps the word ids through the model and prints the ten best next ids with their scores.\n"
                 "  token   one per-token step per id (the default)\n"
                 "  batch   all ids in one batch step\n"
                 "  paired  two conversations take the ids side by side in paired steps\n");
}

// Reads base ten only and needs the whole string to be a number within lo to hi, so "" and "12x"
// fail. v keeps its old value on failure.
bool parse_int(const char* s, long lo, long hi, long& v) {
    if (!*s) return false;
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so it has to be
    // cleared first.
    errno = 0;
    long x = std::strtol(s, &end, 10);
    if (*end || errno || x < lo || x > hi) return false;
    v = x;
    return true;
}

// Sorts ids by their scores and leaves the scores in place. Scores {1.0, 3.0, 3.0} print ids 1, 2,
// 0.
void print_best(const std::vector<float>& logits) {
    std::vector<int32_t> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0);
    // With fewer than ten scores all are printed; with none, nothing is.
    const size_t n = std::min<size_t>(10, ids.size());
    // Highest score first; the lower id first on equal scores.
    std::partial_sort(ids.begin(), ids.begin() + long(n), ids.end(), [&](int32_t a, int32_t b) {
        return logits[size_t(a)] != logits[size_t(b)] ? logits[size_t(a)] > logits[size_t(b)] : a < b;
    });
    for (size_t i = 0; i < n; ++i) std::printf("%d %.4f\n", ids[i], double(logits[size_t(ids[i])]));
}

}  // namespace

int main(int argc, char** argv) {
    std::string model, mode = "token";
    long threads = 4;
    std::vector<int32_t> ids;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--mode" || a == "--threads") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orsek-probe: %s needs a value\n", a.c_str());
                return 2;
            }
            const char* v = argv[++i];
            if (a == "--mode") {
                mode = v;
                if (mode != "token" && mode != "batch" && mode != "paired") {
                    std::fprintf(stderr, "orsek-probe: unknown mode %s\n", v);
                    return 2;
                }
            } else if (!parse_int(v, 1, 256, threads)) {
                std::fprintf(stderr, "orsek-probe: --threads takes 1 to 256\n");
                return 2;
            }
            continue;
        }
        // The first plain word is the model path and each later one must be an id. A negative id
        // such as "-1" fails the lower bound of 0 in parse_int.
        if (model.empty()) {
            model = a;
            continue;
        }
        long id = 0;
        if (!parse_int(argv[i], 0, INT32_MAX, id)) {
            std::fprintf(stderr, "orsek-probe: %s is not a word id\n", argv[i]);
            return 2;
        }
        ids.push_back(int32_t(id));
    }
    if (model.empty() || ids.empty()) {
        usage(stderr);
        return 2;
    }

    vek_orsek o;
    // The context grows with the input so that all ids fit with one place to spare: 5000 ids give
    // 5001, 10 ids give 4096.
    const int32_t n_ctx = std::max<int32_t>(4096, int32_t(ids.size()) + 1);
    if (!o.load(model, int32_t(threads), n_ctx, nullptr)) {
        std::fprintf(stderr, "orsek-probe: cannot load %s\n", model.c_str());
        return 1;
    }
    o.own_team.set_active(o.own_team.members());  // every asked-for thread takes part
    for (int32_t id : ids) {
        // The vocabulary size is known only after loading. Ids count from 0, so an id equal to
        // n_vocab is already outside; negative ones were refused while parsing.
        if (id >= o.n_vocab) {
            std::fprintf(stderr, "orsek-probe: word %d is outside the word table (%d words)\n", id, o.n_vocab);
            return 2;
        }
    }

    if (mode == "token") {
        // The flag is true for the last id alone, as print_best needs only the scores after it.
        for (size_t i = 0; i < ids.size(); ++i) o.step(ids[i], nullptr, i + 1 == ids.size());
        print_best(o.logits);
    } else if (mode == "batch") {
        o.step_batch(ids.data(), nullptr, int32_t(ids.size()), true, nullptr);
        print_best(o.logits);
    } else {
        // Made before the first step. Both conversations then take the same id and flag in each
        // paired call, so their scores can be compared one by one.
        vek_orsek_state other = o.new_state();
        for (size_t i = 0; i < ids.size(); ++i) {
            const bool last = i + 1 == ids.size();
            o.step2(ids[i], nullptr, last, other, ids[i], nullptr, last);
        }
        print_best(o.logits);
        float most = 0.0f;
        // Keeps the largest absolute gap: {1.0, 2.0} against {1.0, 1.5} gives 0.5. Both score
        // lists must have the same length, since one index serves both.
        for (size_t i = 0; i < o.logits.size(); ++i) most = std::max(most, std::fabs(o.logits[i] - other.logits[i]));
        std::printf("second conversation: largest score difference %.6f\n", double(most));
    }
    return 0;
}
