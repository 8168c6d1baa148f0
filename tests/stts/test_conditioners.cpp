// The conditioners: the lookup table's load-time projection, padding row and id range; the named
// conditioners' loading refusals, defaults, value lookup, number syntax and sum; the sinusoidal
// embedding in closed form.
#include "conditioners/conditioners.h"
#include "error.h"
#include "stts_test.h"

namespace {

using namespace stts_test;

// An in-memory stand for a checkpoint: put stores random weights under a full key and hands the
// tensor back, so a test can work out its expected result from the very values the loader reads.
// The generator belongs to the Store and advances with each put, so the order of puts decides the
// numbers in each tensor.
struct Store {
    std::shared_ptr<WeightSource> source = std::make_shared<WeightSource>();
    std::mt19937 rng{5};
    Tensor put(const std::string& key, const Shape& shape) {
        std::normal_distribution<float> n(0.0f, 0.5f);
        size_t count = 1;
        for (size_t d : shape) count *= d;
        std::vector<float> v(count);
        for (float& x : v) x = n(rng);
        const Tensor t = Tensor::from_vector(std::move(v), shape);
        source->insert(key, t);
        return t;
    }
    WeightPath root() const { return WeightPath(source); }
};

// The list of values is always set here, even when it is empty; a test that wants it absent has to
// reset it. n_bins is one less than the rows of the stored table, so 2 goes with a table of 3
// rows.
ConditionerConfig lut_entry(const std::string& name, uint64_t n_bins, uint64_t dim, std::vector<std::string> values,
                            std::string tokenizer = "noop") {
    ConditionerConfig c;
    c.kind = ConditionerConfig::Kind::Lut;
    c.name = name;
    c.lut = LutConditionerConfig{n_bins, dim, std::move(tokenizer), std::move(values)};
    return c;
}

ConditionerConfig continuous_entry(const std::string& name, uint64_t dim, float scale, float max_period) {
    ConditionerConfig c;
    c.kind = ConditionerConfig::Kind::Continuous;
    c.name = name;
    c.continuous = ContinuousConditionerConfig{scale, dim, max_period};
    return c;
}

// Everything but the width and the conditioners keeps its default, so there is no fuser unless a
// test adds one.
TTSConfig with(uint64_t d_model, std::vector<ConditionerConfig> entries) {
    TTSConfig t;
    t.flow_lm.d_model = d_model;
    t.conditioners = std::move(entries);
    return t;
}

// A plain matrix-vector product: the weight has one row per output and one column per input, so
// {6, 3} turns 3 values into 6. The result vector starts at zero and is summed in double
// precision.
std::vector<double> project(const Tensor& w, const std::vector<double>& x) {
    std::vector<double> y(w.dim(0));
    for (size_t o = 0; o < y.size(); ++o)
        for (size_t i = 0; i < x.size(); ++i) y[o] += double(w.at({o, i})) * x[i];
    return y;
}

// The first half holds cosines, the second sines. The exponent i / (half - 1) runs from 0 to 1, so
// the frequencies go from 1 down to 1 / max_period. It needs a dim of at least 4, since with half
// = 1 the division would be 0 / 0.
std::vector<double> sin_reference(double value, size_t dim, double max_period) {
    const size_t half = dim / 2;
    std::vector<double> e(dim);
    for (size_t i = 0; i < half; ++i) {
        const double phase = value / std::pow(max_period, double(i) / double(half - 1));
        e[i] = std::cos(phase);
        e[half + i] = std::sin(phase);
    }
    return e;
}

void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    // A size mismatch leaves this helper at once, which keeps the loop from reading past the
    // shorter vector. The calling test still goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(SttsConditioners, LookupTable) {
    // Projected once at load; the padding row appended but never addressable.
    Store s;
    const Tensor embed = s.put("t.embed.weight", {5, 3});
    const Tensor proj = s.put("t.output_proj.weight", {6, 3});
    const Tensor pad = s.put("t.learnt_padding", {1, 1, 6});
    const LUTConditioner c = LUTConditioner::load(s.root().pp("t"), 4, nullptr, 3, 6);
    // Five rows of width 3 are projected to width 6, and the padding adds a sixth row, hence 6 by
    // 6, while only the first 5 rows count as tokens.
    EXPECT_EQ(c.table().shape(), (Shape{6, 6}));
    EXPECT_EQ(c.token_rows(), 5u);
    EXPECT_EQ(c.learnt_padding()->shape(), (Shape{1, 1, 6}));
    // The padding row equals the stored weight exactly: it already has the output width and does
    // not go through the projection.
    EXPECT_EQ(c.table().select(0, 5).to_vector(), pad.reshape({6}).to_vector());
    // The repeated and unordered ids check that each position looks up its own row, with 4 being
    // the last id allowed.
    const uint32_t ids[] = {4, 0, 4};
    const Tensor got = c.embed_tokens(ids);
    ASSERT_EQ(got.shape(), (Shape{1, 3, 6}));
    for (size_t k = 0; k < 3; ++k) {
        const std::vector<float> row = embed.select(0, ids[k]).to_vector();
        expect_near(got.select(1, k).reshape({6}).to_vector(), project(proj, {row.begin(), row.end()}), 1e-5);
    }
    EXPECT_EQ(c.embed_tokens({}).shape(), (Shape{1, 0, 6}));
    const uint32_t past = 5;
    // Row 5 does exist in the joined table, as the padding. The refusal therefore has to compare
    // with the token rows and not with the height of the table.
    EXPECT_EQ(error_of([&] { c.embed_tokens(std::span(&past, 1)); }),
              "token id 5 is past this checkpoint's 5-entry embedding table: the tokenizer.json does not belong to this "
              "checkpoint");
    EXPECT_EQ(error_of([&] { c.tokenize("a"); }), "No tokenizer available for LUTConditioner");

    // Without padding every row is addressable; the table is used as read.
    Store plain;
    const Tensor e2 = plain.put("embed.weight", {3, 4});
    const LUTConditioner bare = LUTConditioner::load(plain.root(), 2, nullptr, 4, 4);
    // token_rows is empty when there is no padding, and the limit is then the table's own height,
    // 3 rows here.
    EXPECT_FALSE(bare.token_rows());
    const uint32_t two = 2, three = 3;
    EXPECT_EQ(bare.embed_tokens(std::span(&two, 1)).reshape({4}).to_vector(), e2.select(0, 2).to_vector());
    EXPECT_NE(error_of([&] { bare.embed_tokens(std::span(&three, 1)); }).find("token id 3 is past this checkpoint's 3-entry"),
              std::string::npos);
    // A width that differs without a projection loads, and fails at the reshape of a lookup...
    const LUTConditioner narrow = LUTConditioner::load(plain.root(), 2, nullptr, 4, 6);
    // With no ids the result is a shape only, so the wrong width of the stored rows does not show
    // yet.
    EXPECT_EQ(narrow.embed_tokens({}).shape(), (Shape{1, 0, 6}));
    EXPECT_NE(error_of([&] { narrow.embed_tokens(std::span(&two, 1)); }), "(no error)");
    // ...and with a padding row of the other width the concatenation fails at load.
    plain.put("learnt_padding", {1, 1, 6});
    // Rows of width 4 cannot be joined with a padding row of width 6, so the same mismatch that
    // was tolerated above is now an error during the load.
    EXPECT_NE(error_of([&] { LUTConditioner::load(plain.root(), 2, nullptr, 4, 6); }), "(no error)");
    // Missing or mis-shaped weights fail with the store's error.
    EXPECT_NE(error_of([&] { LUTConditioner::load(plain.root(), 3, nullptr, 4, 4); }).find("shape mismatch"),
              std::string::npos);
}

TEST(SttsConditioners, SinEmbedding) {
    // dim 4: the frequencies 1 and 1/max_period.
    const float x = 0.7f;
    const std::vector<float> four = sin_embedding(x, 4, 50.0f);
    // With dim 4 the two phases are 0.7 and 0.7 / 50 = 0.014, cosines first.
    expect_near(four, {std::cos(0.7), std::cos(0.7 / 50), std::sin(0.7), std::sin(0.7 / 50)}, 1e-6);
    expect_near(sin_embedding(3.5f, 16, 10000.0f), sin_reference(3.5, 16, 10000.0), 1e-5);
    // 3 and 7 cannot be split into two halves. 0 and 2 are even but leave no two frequencies to
    // spread between 1 and 1 / max_period.
    for (uint64_t dim : {0, 2, 3, 7})
        EXPECT_EQ(error_of([&] { sin_embedding(1.0f, dim, 10.0f); }),
                  "a sinusoidal embedding needs an even dim of at least 4, got " + std::to_string(dim));
}

TEST(SttsConditioners, LoadRefusals) {
    Store s;
    s.put("a.embed.weight", {3, 4});
    auto load = [&](const TTSConfig& t) { return error_of([&] { Conditioners::load(s.root(), t); }); };
    TTSConfig fused = with(4, {lut_entry("a", 2, 4, {"x"})});
    // The sum names other conditioners but not "a", which is enough for a refusal.
    fused.fuser = FuserConfig{{"b", "z"}};
    TTSConfig empty_sum = fused;
    // A fuser with an empty sum is not the same as no fuser: it admits no conditioner, while
    // without one they are all accepted.
    empty_sum.fuser->sum.clear();
    TTSConfig admitted = fused;
    // Names in the sum that match no conditioner, such as "zz", do no harm.
    admitted.fuser->sum = {"zz", "a"};
    const std::pair<TTSConfig, std::string> cases[] = {
        {fused, "conditioner \"a\" is not in the fuser's sum, the only fusion supported"},
        {empty_sum, "conditioner \"a\" is not in the fuser's sum, the only fusion supported"},
        {admitted, "(no error)"},
        {with(4, {lut_entry("a", 2, 4, {"x"}, "sentencepiece\n")}), "unsupported tokenizer \"sentencepiece\\n\" for a lut conditioner"},
        {with(4, {lut_entry("a", 2, 4, {})}), "(no error)"},
        {with(4, {continuous_entry("c", 8, 1.0f, 10.0f)}), "conditioner of dim 8 has no output_proj to 4"},
        {with(4, {continuous_entry("c", 4, 1.0f, 10.0f)}), "(no error)"},
        {with(4, {lut_entry("a", 5, 4, {"x"})}), "shape mismatch for a.embed.weight, expected [6, 4], got [3, 4]"},
    };
    // Two cases turn on the width: dim 8 cannot be added to a model of width 4 without an
    // output_proj, while dim 4 already fits and loads without weights. The tokenizer's newline
    // must come out escaped, so that the message stays on one line.
    for (const auto& [config, want] : cases) EXPECT_EQ(load(config), want);
    TTSConfig no_values = with(4, {lut_entry("a", 2, 4, {})});
    // An empty list loaded in the table above; it is the absent list that is refused.
    no_values.conditioners[0].lut.possible_values.reset();
    EXPECT_EQ(load(no_values), "a lut conditioner without possible_values is not supported");
    // A continuous conditioner's padding is read (so it counts as used) and dropped; a wrong shape fails.
    Store p;
    p.put("c.learnt_padding", {1, 1, 4});
    const Conditioners loaded = Conditioners::load(p.root(), with(4, {continuous_entry("c", 4, 1.0f, 10.0f)}));
    EXPECT_EQ(p.source->used().count("c.learnt_padding"), 1u);
    // The width equals d_model and no output_proj is stored, so the projection stays unset and the
    // embedding is used directly.
    EXPECT_FALSE(loaded.entries()[0].second.continuous.output_proj);
    // The same key is put again and takes the place of the earlier tensor, as the shape in the
    // expected message shows.
    p.put("c.learnt_padding", {1, 1, 5});
    EXPECT_EQ(error_of([&] { Conditioners::load(p.root(), with(4, {continuous_entry("c", 4, 1.0f, 10.0f)})); }),
              "shape mismatch for c.learnt_padding, expected [1, 1, 4], got [1, 1, 5]");
}

TEST(SttsConditioners, Sum) {
    Store s;
    // The table has 3 rows while the config below lists 4 values, which leaves "3" as a valid
    // value without a row.
    const Tensor speakers = s.put("num_speakers.embed.weight", {3, 6});
    const Tensor bonus_proj = s.put("padding_bonus.output_proj.weight", {6, 8});
    const TTSConfig config = with(6, {lut_entry("num_speakers", 2, 6, {"0", "1", "2", "3"}),
                                      continuous_entry("padding_bonus", 8, 2.0f, 100.0f)});
    const Conditioners c = Conditioners::load(s.root(), config);
    ASSERT_EQ(c.entries().size(), 2u);
    // The bonus is multiplied by the configured scale of 2 before the embedding, the 8 values are
    // projected to 6, and the speaker's row is added on top. The speaker table is 6 wide already
    // and has no projection.
    auto want = [&](size_t speaker_row, double bonus) {
        std::vector<double> total = project(bonus_proj, sin_reference(bonus * 2.0, 8, 100.0));
        for (size_t k = 0; k < 6; ++k) total[k] += speakers.at({speaker_row, k});
        return total;
    };
    // The defaults: "1" and "0.0", so the continuous embedding before projection is four ones, four zeros.
    const std::optional<Tensor> defaults = c.sum({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->shape(), (Shape{1, 1, 6}));
    expect_near(defaults->reshape({6}).to_vector(), want(1, 0.0), 1e-5);
    // -0.25 enters the embedding as -0.5; the minus sign changes the sines and not the cosines, so
    // a lost sign would be caught.
    expect_near(c.sum({{"num_speakers", "2"}, {"padding_bonus", "-0.25"}})->reshape({6}).to_vector(), want(2, -0.25), 1e-5);
    // What parses as a number, and what does not; NaN and infinity are refused.
    const std::pair<std::string, double> numbers[] = {{"1e3", 1000.0}, {"+1.5", 1.5}, {".5", 0.5}, {"2.", 2.0},
                                                      {"-3E-1", -0.3}, {"7", 7.0}};
    // num_speakers is left out here, so its default keeps selecting row 1 while the number
    // changes.
    for (const auto& [text, value] : numbers)
        expect_near(c.sum({{"padding_bonus", text}})->reshape({6}).to_vector(), want(1, value), 1e-4);
    // The whole text has to be a number: blanks around it, a decimal comma, hexadecimal and digit
    // separators are refused, and so is a lone dot or an exponent without digits.
    for (const std::string bad : {" 1", "1 ", "1,5", "", "0x10", "1_000", ".", "e5"})
        EXPECT_EQ(error_of([&] { c.sum({{"padding_bonus", bad}}); }), stts::quoted(bad) + " is not a number") << bad;
    // 1e39 is a well-formed number but lies beyond the largest single-precision value, about
    // 3.4e38, so it counts as infinite.
    for (const std::string bad : {"nan", "-Infinity", "inf", "1e39"})
        EXPECT_EQ(error_of([&] { c.sum({{"padding_bonus", bad}}); }), stts::quoted(bad) + " is not a finite number") << bad;
    // The value list: exact bytes; positions past the table fail at the lookup.
    EXPECT_EQ(error_of([&] { c.sum({{"num_speakers", " 1"}}); }),
              "\" 1\" is not one of the conditioner's values [\"0\", \"1\", \"2\", \"3\"]");
    // "3" passes the check against the list at position 3, and only then meets a table whose rows
    // are 0 to 2.
    EXPECT_EQ(error_of([&] { c.sum({{"num_speakers", "3"}}); }),
              "token id 3 is past this checkpoint's 3-entry embedding table: the tokenizer.json does not belong to this "
              "checkpoint");
    // Unknown names are refused before any embedding, the first in sorted order.
    EXPECT_EQ(error_of([&] { c.sum({{"zeta", "1"}, {"alpha", "1"}, {"num_speakers", "nope"}}); }),
              "no conditioner named \"alpha\" in this checkpoint");
    // A name with no default needs a value.
    Store o;
    o.put("style.embed.weight", {2, 6});
    const Conditioners styled = Conditioners::load(o.root(), with(6, {lut_entry("style", 1, 6, {"calm"})}));
    EXPECT_EQ(error_of([&] { styled.sum({}); }), "conditioner \"style\" has no default, a value has to be given for it");
    // A single conditioner without projection has to come back as its stored row, bit for bit.
    EXPECT_EQ(styled.sum({{"style", "calm"}})->reshape({6}).to_vector(),
              o.source->get_any("style.embed.weight").select(0, 0).to_vector());
    // No conditioners: nothing to sum, and any name is unknown.
    const Conditioners none = Conditioners::load(o.root(), with(6, {}));
    // The result is an empty optional and not a tensor of zeros, so a caller has to test it before
    // use.
    EXPECT_FALSE(none.sum({}));
    EXPECT_EQ(error_of([&] { none.sum({{"num_speakers", "1"}}); }), "no conditioner named \"num_speakers\" in this checkpoint");
    EXPECT_FALSE(load_summed_conditions(o.root(), with(6, {}), {}));
    // A continuous conditioner of dim 2 with a projection loads; every sum then fails on the dim.
    Store d;
    d.put("tiny.output_proj.weight", {6, 2});
    const Conditioners two = Conditioners::load(d.root(), with(6, {continuous_entry("tiny", 2, 1.0f, 10.0f)}));
    // The load checks the projection's shape but not whether the dim can be embedded, so this
    // fault appears with the first sum.
    EXPECT_EQ(error_of([&] { two.sum({{"tiny", "1"}}); }), "a sinusoidal embedding needs an even dim of at least 4, got 2");
}

}  // namespace
