// The voice engine's tensor layer against plain references written here (index maths in double):
// views and sharing, element-wise and broadcast arithmetic, reductions and norms, products,
// convolutions, rotary embedding, decode attention, Q8_0 blocks and products, and the weight store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "runtime/tables.h"
#include "support/stts_support.h"
#include "tensor/q8.h"
#include "tensor/store.h"
#include "tensor/tensor.h"

namespace {

using namespace stts::tensor;

Tensor random(const Shape& shape, uint32_t seed, float scale = 1.0f) { return morvel_test::stts_random(shape, seed, scale); }

// Element (multi-index) of any tensor, read through its strides.
double get(const Tensor& t, const std::vector<size_t>& idx) {
    // Follows the strides from the view's base without a bounds check, so it reads transposed,
    // narrowed and broadcast tensors without first making them contiguous. The reference formulas
    // thereby stay independent of the code that copies views.
    int64_t off = 0;
    for (size_t i = 0; i < idx.size(); ++i) off += static_cast<int64_t>(idx[i]) * t.strides()[i];
    return t.base()[off];
}

// Calls f with each multi-index in row-major order, the last axis running fastest. A shape with a
// zero-length axis gives no call, and an empty shape gives one call with an empty index.
void each_index(const Shape& shape, const std::function<void(const std::vector<size_t>&)>& f) {
    for (size_t d : shape)
        if (d == 0) return;
    std::vector<size_t> idx(shape.size(), 0);
    while (true) {
        f(idx);
        // Counts up like an odometer. In the shape {2, 3}, index {0, 2} first becomes {0, 3}, is
        // reset to {0, 0} and carries over to {1, 0}. A carry out of axis 0 means that all indices
        // have been visited.
        size_t a = shape.size();
        while (a > 0) {
            --a;
            if (++idx[a] < shape[a]) break;
            idx[a] = 0;
            if (a == 0) return;
        }
        // A tensor of rank 0 has no axis to carry out of, so the loop above is skipped and this
        // line ends the walk after its single call.
        if (shape.empty()) return;
    }
}

// Gives the text of the error that the call throws, or "(no error)" when it throws none, which is
// what the refusals below are compared with.
constexpr auto& error_of = morvel_test::stts_error_of;

// The allowance is tol x (1 + |want|), absolute near zero and relative for large values; a tol of
// 0 demands equality. The walk uses the shape of the result, so a wrong or empty shape is not
// noticed here and has to be checked by the caller. A failed ASSERT leaves only the lambda, and
// the remaining elements are still compared.
void expect_close(const Tensor& got, const std::function<double(const std::vector<size_t>&)>& want, double tol,
                  const std::string& what) {
    each_index(got.shape(), [&](const std::vector<size_t>& idx) {
        const double w = want(idx), g = get(got, idx);
        ASSERT_NEAR(g, w, tol * (1.0 + std::fabs(w))) << what;
    });
}

TEST(SttsTensor, ViewsShareAndCopiesDoNot) {
    const Tensor base = Tensor::from_vector({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {3, 4});
    EXPECT_EQ(base.at({1, 2}), 6);
    const Tensor t = base.transpose(0, 1);
    EXPECT_EQ(t.shape(), (Shape{4, 3}));
    EXPECT_FALSE(t.is_contiguous());
    // Index {2, 1} of the transposed view is {1, 2} of the base, the same element 6 as above.
    EXPECT_EQ(t.at({2, 1}), 6);
    EXPECT_EQ(t.contiguous().to_vector(), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    EXPECT_EQ(base.narrow(1, 1, 2).to_vector(), (std::vector<float>{1, 2, 5, 6, 9, 10}));
    EXPECT_EQ(base.select(0, 2).to_vector(), (std::vector<float>{8, 9, 10, 11}));
    EXPECT_EQ(base.select(1, 3).to_vector(), (std::vector<float>{3, 7, 11}));
    // The one open length is worked out from the rest: 12 / 2 = 6.
    EXPECT_EQ(base.reshape({2, infer}).shape(), (Shape{2, 6}));
    EXPECT_TRUE(base.reshape({2, 6}).shares_storage(base));
    EXPECT_FALSE(t.reshape({12}).shares_storage(base));  // not contiguous: copied
    EXPECT_EQ(t.reshape({12}).to_vector(), t.contiguous().to_vector());
    EXPECT_EQ(base.unsqueeze(0).shape(), (Shape{1, 3, 4}));
    EXPECT_EQ(base.unsqueeze(2).shape(), (Shape{3, 4, 1}));
    EXPECT_EQ(base.unsqueeze(0).squeeze(0).to_vector(), base.to_vector());
    // Axis i of the result is the axis named at place i, so p[i][j][k] is the source's [j][k][i].
    // Index {1, 2, 0} reads [2][0][1], which is 2 x 4 + 0 x 2 + 1 = 9.
    const Tensor p = base.reshape({3, 2, 2}).permute({2, 0, 1});
    EXPECT_EQ(p.shape(), (Shape{2, 3, 2}));
    EXPECT_EQ(p.at({1, 2, 0}), 9);
    const Tensor b = Tensor::from_vector({1, 2, 3}, {3, 1}).broadcast_as({2, 3, 4});
    EXPECT_EQ(b.at({1, 2, 3}), 3);
    // The view repeats 3 stored values; making it contiguous writes out all 2 x 3 x 4 of them.
    EXPECT_EQ(b.contiguous().numel(), 24u);

    // Writes through slice_set are seen by every view of the storage, and not by copies.
    Tensor buffer = Tensor::zeros({2, 5, 3});
    const Tensor view = buffer.narrow(1, 0, 3);
    const Tensor copy = buffer.copy();
    // Fills positions 1 and 2 of the middle axis. The view covers positions 0 to 2, so it sees the
    // sevens at 2 and still the zero at 0.
    buffer.slice_set(Tensor::full({2, 2, 3}, 7.0f), 1, 1);
    EXPECT_EQ(view.at({1, 2, 2}), 7);
    EXPECT_EQ(view.at({1, 0, 2}), 0);
    EXPECT_EQ(copy.at({1, 2, 2}), 0);
    // The offset of a write counts from the start of the view: 1 in this window, which itself
    // begins at 3, is position 4 of the buffer.
    Tensor window = buffer.narrow(1, 3, 2);
    window.slice_set(Tensor::full({2, 1, 3}, 5.0f), 1, 1);
    EXPECT_EQ(buffer.at({0, 4, 1}), 5);
    // A write that does not fit is refused before anything is written.
    EXPECT_NE(error_of([&] { buffer.slice_set(Tensor::full({2, 2, 3}, 9.0f), 1, 4); }).find("do not fit"), std::string::npos);
    EXPECT_EQ(buffer.at({0, 4, 1}), 5);
    // Here the position fits, but the last axis of the source is 4 wide and the buffer's 3. Axes
    // other than the written one have to agree.
    EXPECT_NE(error_of([&] { buffer.slice_set(Tensor::full({2, 1, 4}, 9.0f), 1, 0); }), "(no error)");
    // Writing a view of itself into itself reads the source before writing.
    Tensor seq = Tensor::from_vector({0, 1, 2, 3, 4}, {5});
    // Source and target overlap by one step. Copying element by element from the front would read
    // values already overwritten and smear the first 0 over the whole sequence.
    seq.slice_set(seq.narrow(0, 0, 4), 0, 1);
    EXPECT_EQ(seq.to_vector(), (std::vector<float>{0, 0, 1, 2, 3}));

    // Zero-length axes.
    const Tensor empty = Tensor::zeros({3, 0, 2});
    EXPECT_EQ(empty.numel(), 0u);
    EXPECT_EQ(empty.transpose(0, 2).contiguous().shape(), (Shape{2, 0, 3}));
    EXPECT_EQ(empty.reshape({0, 5}).shape(), (Shape{0, 5}));
    // A start equal to the axis length is allowed when the length is 0.
    EXPECT_EQ(base.narrow(0, 3, 0).numel(), 0u);
    // An empty part adds nothing to the joined tensor and must not disturb the part after it.
    EXPECT_EQ(cat(std::vector<Tensor>{base.narrow(0, 0, 0), base}, 0).to_vector(), base.to_vector());
    // A zero-length axis does not excuse the others: their strides must still be numbers (under the
    // undefined-behaviour sanitizer these once overflowed).
    const Shape huge{0, size_t(1) << 62, size_t(1) << 62};
    // It has no bytes, which does match its zero elements, so the refusal has to come from the
    // shape and not from a byte count.
    StoredTensor none;
    none.shape = huge;
    for (const auto& make : std::vector<std::function<void()>>{
             [&] { Tensor::zeros(huge); }, [&] { Tensor::from_vector({}, huge); }, [&] { empty.reshape(huge); },
             [&] { Tensor::zeros({1}).broadcast_as(huge); }, [&] { WeightSource().insert("w", none); }})
        EXPECT_NE(error_of(make).find("too large"), std::string::npos) << error_of(make);
    // The other two axes multiply to 2^60, which still fits, so an empty tensor of this shape is
    // accepted. In the refused shape they would give 2^124.
    EXPECT_EQ(Tensor::zeros({0, size_t(1) << 40, size_t(1) << 20}).numel(), 0u);

    // Shape errors.
    EXPECT_NE(error_of([&] { base.narrow(1, 3, 2); }), "(no error)");
    // 12 elements do not divide by 5, so no length fits the open axis.
    EXPECT_NE(error_of([&] { base.reshape({5, infer}); }), "(no error)");
    // With two open lengths the shape would be ambiguous.
    EXPECT_NE(error_of([&] { base.reshape({infer, infer}); }), "(no error)");
    EXPECT_NE(error_of([&] { base.broadcast_as({3, 5}); }), "(no error)");
    // Naming axis 0 twice leaves axis 1 out, so this is no permutation.
    EXPECT_NE(error_of([&] { base.permute({0, 0}); }), "(no error)");
    // Axis 0 has length 3; only an axis of length 1 can be removed.
    EXPECT_NE(error_of([&] { base.squeeze(0); }), "(no error)");
    EXPECT_NE(error_of([&] { Tensor::from_vector({1, 2}, {3}); }), "(no error)");
    // A transposed view has no plain row-major memory to point at, so asking for its data is
    // refused instead of handing out elements in the wrong order.
    EXPECT_NE(error_of([&] { (void)t.data(); }), "(no error)");
}

TEST(SttsTensor, ConcatStackPadGather) {
    const Tensor a = random({2, 3, 4}, 1), b = random({2, 1, 4}, 2);
    // Swapping an axis with itself changes nothing, so b takes part as a view with its usual
    // layout.
    const Tensor c = cat(std::vector<Tensor>{a, b.transpose(0, 0)}, 1);
    EXPECT_EQ(c.shape(), (Shape{2, 4, 4}));
    // The first 3 positions of axis 1 come from a, the one after them from b. The tolerance of 0
    // asks for exact copies.
    expect_close(c, [&](const std::vector<size_t>& i) {
        return i[1] < 3 ? get(a, i) : get(b, {i[0], i[1] - 3, i[2]});
    }, 0, "cat");
    const Tensor s = stack(std::vector<Tensor>{a, a}, 1);
    EXPECT_EQ(s.shape(), (Shape{2, 2, 3, 4}));
    EXPECT_EQ(s.at({1, 1, 2, 3}), a.at({1, 2, 3}));
    // The arguments are the axis, the zeros before and the zeros after: 2 + 4 + 1 = 7, and the old
    // element 0 moves to position 2.
    const Tensor p = pad_zeros(a, 2, 2, 1);
    EXPECT_EQ(p.shape(), (Shape{2, 3, 7}));
    EXPECT_EQ(p.at({1, 1, 0}), 0);
    EXPECT_EQ(p.at({1, 1, 2}), a.at({1, 1, 0}));
    EXPECT_EQ(p.at({1, 1, 6}), 0);
    // The rows are out of order and one is taken twice, so the result follows the list and is not
    // a mere filter.
    const int64_t rows[] = {2, 0, 2};
    const Tensor g = index_select(a, rows, 1);
    EXPECT_EQ(g.shape(), (Shape{2, 3, 4}));
    EXPECT_EQ(g.at({1, 0, 3}), a.at({1, 2, 3}));
    EXPECT_EQ(g.at({1, 1, 3}), a.at({1, 0, 3}));
    // Axis 1 has 3 rows, so 3 is the first index past its end.
    const int64_t bad[] = {3};
    EXPECT_NE(error_of([&] { index_select(a, bad, 1); }).find("outside"), std::string::npos);
    const int64_t negative[] = {-1};
    EXPECT_NE(error_of([&] { index_select(a, negative, 1); }).find("outside"), std::string::npos);
    // Axis 1 may differ between the parts, but the last axis is 4 in one and 5 in the other.
    EXPECT_NE(error_of([&] { cat(std::vector<Tensor>{a, random({2, 3, 5}, 3)}, 1); }), "(no error)");
}

TEST(SttsTensor, ElementwiseAndBroadcasting) {
    struct Case {
        Shape a, b;
    };
    // Shapes are lined up from the right and an axis of length 1 stretches: {4, 1, 3} with {2, 1}
    // gives {4, 2, 3}. Stretching works down to zero as well, so {2, 0} with {1, 1} stays {2, 0}.
    const Case cases[] = {{{2, 3}, {2, 3}}, {{2, 3}, {3}}, {{4, 1, 3}, {2, 1}}, {{1}, {5, 2}}, {{0, 3}, {3}},
                          {{2, 0}, {1, 1}}, {{3, 4}, {1, 4}}};
    for (const Case& c : cases) {
        const Tensor a = random(c.a, 4), b = random(c.b, 5);
        const Tensor sum = add(a, b), product = mul(a, b), diff = sub(a, b);
        const size_t r = sum.rank();
        // Maps an index of the result back to an operand: leading axes the operand lacks are
        // skipped, and an axis of length 1 is read at 0. For {2, 1} in a result of rank 3, its
        // axis 0 follows the result's axis 1.
        auto pick = [&](const Tensor& t, const std::vector<size_t>& idx) {
            std::vector<size_t> j(t.rank());
            for (size_t i = 0; i < t.rank(); ++i) j[i] = t.shape()[i] == 1 ? 0 : idx[r - t.rank() + i];
            return get(t, j);
        };
        expect_close(sum, [&](auto& i) { return pick(a, i) + pick(b, i); }, 1e-6, "add");
        expect_close(product, [&](auto& i) { return pick(a, i) * pick(b, i); }, 1e-6, "mul");
        expect_close(diff, [&](auto& i) { return pick(a, i) - pick(b, i); }, 1e-6, "sub");
    }
    // Non-contiguous operands.
    const Tensor m = random({3, 4}, 6), n = random({4, 3}, 7);
    expect_close(add(m.transpose(0, 1), n), [&](auto& i) { return get(m, {i[1], i[0]}) + get(n, i); }, 1e-6, "add view");
    EXPECT_NE(error_of([&] { add(random({2, 3}, 1), random({3, 2}, 1)); }).find("do not broadcast"), std::string::npos);

    // The width of 25 leaves room to cut a window of 19 out of each row below, so rows are
    // separated by gaps in memory.
    const Tensor x = random({5, 7}, 8, 2.0f), wide = random({2, 3, 25}, 10, 2.0f);
    // Each operation is paired with its definition in double. The reciprocal square root takes
    // squared input, since x has negative values for which it is not defined; the reference is
    // then 1 / |v|.
    const std::pair<std::function<Tensor(const Tensor&)>, std::function<double(double)>> unary[] = {
        {[](const Tensor& t) { return sqr(t); }, [](double v) { return v * v; }},
        {[](const Tensor& t) { return exp(t); }, [](double v) { return std::exp(v); }},
        {[](const Tensor& t) { return cos(t); }, [](double v) { return std::cos(v); }},
        {[](const Tensor& t) { return sin(t); }, [](double v) { return std::sin(v); }},
        {[](const Tensor& t) { return tanh(t); }, [](double v) { return std::tanh(v); }},
        {[](const Tensor& t) { return sigmoid(t); }, [](double v) { return 1 / (1 + std::exp(-v)); }},
        {[](const Tensor& t) { return silu(t); }, [](double v) { return v / (1 + std::exp(-v)); }},
        {[](const Tensor& t) { return elu(t, 0.7f); }, [](double v) { return v >= 0 ? v : 0.7 * (std::exp(v) - 1); }},
        {[](const Tensor& t) { return gelu_erf(t); }, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {[](const Tensor& t) { return affine(t, 3.0f, -1.0f); }, [](double v) { return 3 * v - 1; }},
        {[](const Tensor& t) { return neg(t); }, [](double v) { return -v; }},
        {[](const Tensor& t) { return rsqrt(sqr(t)); }, [](double v) { return 1 / std::fabs(v); }},
    };
    for (const auto& entry : unary) {
        const auto& [op, f] = entry;
        const auto& ref = f;  // a lambda may not capture a structured binding under clang 14
        expect_close(op(x), [&](auto& i) { return ref(get(x, i)); }, 1e-5, "unary");
        // The transposed input has no contiguous rows, so it takes the other way through the
        // operation but has to give the same values.
        expect_close(op(x.transpose(0, 1)), [&](auto& i) { return ref(get(x, {i[1], i[0]})); }, 1e-5, "unary view");
        // Rows of a narrowed signal, read in place: whole vectors and a tail in each row.
        expect_close(op(wide.narrow(2, 3, 19)), [&](auto& i) { return ref(get(wide, {i[0], i[1], i[2] + 3})); }, 1e-5,
                     "unary rows");
    }
    // A carried-over tail followed by the ELU of a chunk, in one pass: the values of elu behind the tail,
    // for a whole chunk, a narrowed one (rows read in place), a transposed one and an empty tail.
    const Tensor tail = random({2, 3, 4}, 11);
    for (const Tensor& chunk : {wide, wide.narrow(2, 3, 19), random({2, 9, 3}, 12).transpose(1, 2)}) {
        // A head narrowed to length 0 stands for the first chunk of a stream, with nothing carried
        // over; the result is then just the ELU.
        for (const Tensor& head : {tail, tail.narrow(2, 0, 0)}) {
            const size_t g = head.shape()[2];
            const Tensor joined = cat_elu(head, chunk, 0.7f);
            ASSERT_EQ(joined.shape(), (Shape{2, 3, g + chunk.shape()[2]}));
            expect_close(joined, [&](auto& i) {
                if (i[2] < g) return double(get(head, i));
                const double v = get(chunk, {i[0], i[1], i[2] - g});
                return v >= 0 ? v : 0.7 * (std::exp(v) - 1);
            }, 1e-5, "cat_elu");
            // Compared exactly, not within a tolerance: the single pass has to give the same
            // floats as the ELU followed by the concatenation, so either form may replace the
            // other.
            EXPECT_EQ(joined.to_vector(), cat(std::vector<Tensor>{head, elu(chunk, 0.7f)}, 2).to_vector());
        }
    }
    // The chunk has 4 channels and the tail 3.
    EXPECT_NE(error_of([&] { cat_elu(tail, random({2, 4, 5}, 1), 1.0f); }), "(no error)");
}

TEST(SttsTensor, ReductionsAndNorms) {
    const Tensor x = random({3, 4, 6}, 9);
    for (size_t axis = 0; axis < 3; ++axis) {
        const Tensor s = sum(x, axis, false);
        expect_close(s, [&](auto& i) {
            double total = 0;
            for (size_t k = 0; k < x.shape()[axis]; ++k) {
                // The result has lost the summed axis, so the reference puts k back at that place
                // to index x. For axis 1, the result index {i, l} becomes {i, k, l}.
                std::vector<size_t> j = i;
                j.insert(j.begin() + static_cast<long>(axis), k);
                total += get(x, j);
            }
            return total;
        }, 1e-5, "sum");
        EXPECT_EQ(sum(x, axis, true).rank(), 3u);
    }
    const Tensor masked = Tensor::from_vector({1, -INFINITY, 2, 0}, {2, 2});
    // exp(-inf) is exactly 0, so a masked position gets no weight at all, not just a small one,
    // and does not turn the row into NaN.
    EXPECT_EQ(softmax_last(masked).at({0, 1}), 0.0f);
    const Tensor sm = softmax_last(x);
    expect_close(sm, [&](auto& i) {
        // The largest value is subtracted before the exponentials. The quotient stays the same and
        // no term can overflow.
        double m = -1e300, total = 0;
        for (size_t k = 0; k < 6; ++k) m = std::max(m, get(x, {i[0], i[1], k}));
        for (size_t k = 0; k < 6; ++k) total += std::exp(get(x, {i[0], i[1], k}) - m);
        return std::exp(get(x, i) - m) / total;
    }, 1e-5, "softmax");
    const Tensor w = random({6}, 10), b = random({6}, 11);
    // The variance divides by 6, not 5, and epsilon is added inside the square root. Scale and
    // bias are then applied per element of the last axis.
    expect_close(layer_norm(x, w, b, 1e-5f), [&](auto& i) {
        double mean = 0, var = 0;
        for (size_t k = 0; k < 6; ++k) mean += get(x, {i[0], i[1], k}) / 6;
        for (size_t k = 0; k < 6; ++k) var += std::pow(get(x, {i[0], i[1], k}) - mean, 2) / 6;
        return (get(x, i) - mean) / std::sqrt(var + 1e-5) * get(w, {i[2]}) + get(b, {i[2]});
    }, 1e-4, "layer_norm");
    // Unlike layer_norm this subtracts no mean and adds no bias; it divides by the root of the
    // mean square alone.
    expect_close(rms_norm(x, w, 1e-6f), [&](auto& i) {
        double ss = 0;
        for (size_t k = 0; k < 6; ++k) ss += std::pow(get(x, {i[0], i[1], k}), 2) / 6;
        return get(x, i) / std::sqrt(ss + 1e-6) * get(w, {i[2]});
    }, 1e-4, "rms_norm");
    // The weight has 5 values for a last axis of 6.
    EXPECT_NE(error_of([&] { layer_norm(x, random({5}, 1), b, 1e-5f); }), "(no error)");
}

TEST(SttsTensor, Products) {
    struct Case {
        Shape a, b;
        bool transpose_b;
    };
    // The rows cover a matrix shared by a batch, batches on both sides, a transposed right side
    // and empty sizes. {3, 0} with {0, 4} has an inner length of 0, so its result is 3 x 4 zeros,
    // the sums of no terms.
    const Case cases[] = {
        {{3, 5}, {5, 4}, false},       {{2, 3, 5}, {2, 5, 4}, false}, {{2, 3, 5}, {5, 4}, false},
        {{2, 3, 5}, {2, 4, 5}, true},  {{1, 7}, {7, 9}, false},       {{0, 5}, {5, 4}, false},
        {{3, 0}, {0, 4}, false},       {{2, 2, 3, 8}, {2, 2, 6, 8}, true},
    };
    for (const Case& c : cases) {
        const Tensor a = random(c.a, 12), b = random(c.b, 13);
        const Tensor out = matmul(a, b, c.transpose_b);
        const size_t k = c.a.back();
        expect_close(out, [&](auto& i) {
            const size_t r = i.size();
            // The batch indices are common to both sides. A right side of lower rank has no batch
            // axes, so the same matrix serves the whole batch and lead is emptied.
            std::vector<size_t> lead(i.begin(), i.end() - 2);
            if (b.rank() < a.rank()) lead.clear();
            double total = 0;
            for (size_t j = 0; j < k; ++j) {
                std::vector<size_t> ia = i, ib = lead;
                ia[r - 1] = j;
                // With transpose_b the columns of the product are stored as rows of b, so the free
                // index comes before the summed one.
                if (c.transpose_b) {
                    ib.push_back(i[r - 1]);
                    ib.push_back(j);
                } else {
                    ib.push_back(j);
                    ib.push_back(i[r - 1]);
                }
                total += get(a, ia) * get(b, ib);
            }
            return total;
        }, 1e-4, "matmul " + shape_text(c.a) + shape_text(c.b));
    }
    // Non-contiguous operands give the same result.
    const Tensor a = random({4, 6}, 14), b = random({5, 6}, 15);
    // The transposed view and the flag describe the same product, and the results have to be equal
    // to the last bit.
    EXPECT_EQ(matmul(a, b.transpose(0, 1)).to_vector(), matmul(a, b, true).to_vector());

    // linear: one row (matrix-vector) and many rows (matrix-matrix) agree with the reference.
    const Tensor w = random({9, 6}, 16), bias = random({9}, 17);
    // Covers a bare vector, a batch of one, two leading axes and no rows at all.
    for (const Shape& xs : {Shape{6}, Shape{1, 6}, Shape{2, 3, 6}, Shape{0, 6}}) {
        const Tensor x = random(xs, 18);
        const Tensor y = linear(x, w, bias);
        expect_close(y, [&](auto& i) {
            double total = get(bias, {i.back()});
            std::vector<size_t> ix = i;
            for (size_t j = 0; j < 6; ++j) {
                ix.back() = j;
                // The weight is stored as outputs x inputs, here 9 x 6, so row i.back() of w makes
                // one output.
                total += get(x, ix) * get(w, {i.back(), j});
            }
            return total;
        }, 1e-5, "linear " + shape_text(xs));
    }
    // The input is 5 wide and the weight expects 6.
    EXPECT_NE(error_of([&] { linear(random({2, 5}, 1), w); }), "(no error)");
}

// Plain convolution: out[b][o][t] = bias[o] + sum over c in o's group, k: w[o][c][k] x[b][g*cin_g + c][t*s + k*d - p].
TEST(SttsTensor, Convolutions) {
    struct Case {
        size_t batch, cin, cout, len, kernel, stride, padding, dilation, groups;
    };
    const Case cases[] = {
        {1, 3, 4, 10, 3, 1, 0, 1, 1},   {2, 4, 6, 11, 5, 2, 2, 1, 2}, {1, 6, 6, 9, 3, 1, 1, 1, 6},
        {2, 2, 3, 16, 3, 3, 0, 2, 1},   {1, 8, 4, 7, 7, 1, 3, 1, 4},  {1, 2, 2, 1, 1, 1, 0, 1, 1},
        {1, 4, 8, 20, 4, 4, 0, 1, 1},   {1, 3, 5, 12, 3, 1, 2, 2, 1}, {2, 16, 13, 40, 3, 1, 0, 3, 1},
        {1, 2, 256, 40, 8, 4, 2, 1, 1},  // transposed: 2048 columns per input step, taken in runs of steps
        {1, 16, 12, 30, 10, 5, 0, 1, 1}, {2, 8, 6, 25, 12, 6, 3, 1, 2},  // the codec's kernel of twice the stride
        {1, 5, 64, 600, 8, 4, 0, 1, 1},   // transposed by rows: 512 columns a step, steps in two blocks
        {1, 3, 5, 33, 7, 3, 2, 1, 1},     // a kernel that is no multiple of the stride, with padding
        {2, 6, 9, 17, 11, 4, 6, 1, 3},    // groups of odd widths, padding beyond a stride
        {1, 7, 3, 21, 16, 8, 5, 1, 1},    // the codec's first upsampling shape, stride 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cin << "->" << c.cout << " k" << c.kernel << " s" << c.stride << " p"
                                        << c.padding << " d" << c.dilation << " g" << c.groups);
        // The weight's second axis holds the inputs of one group only: 4 channels in 2 groups give
        // a weight of 6 x 2 x 5.
        const Tensor x = random({c.batch, c.cin, c.len}, 20), w = random({c.cout, c.cin / c.groups, c.kernel}, 21);
        const Tensor bias = random({c.cout}, 22);
        const Tensor y = conv1d(x, w, bias, {c.stride, c.padding, c.dilation, c.groups});
        // The usual length formula. The second row has length 11, padding 2, kernel 5 and stride
        // 2: (11 + 4 - 4 - 1) / 2 + 1 = 6.
        const size_t out_len = (c.len + 2 * c.padding - c.dilation * (c.kernel - 1) - 1) / c.stride + 1;
        ASSERT_EQ(y.shape(), (Shape{c.batch, c.cout, out_len}));
        const size_t cin_g = c.cin / c.groups, cout_g = c.cout / c.groups;
        expect_close(y, [&](auto& i) {
            double total = get(bias, {i[1]});
            const size_t g = i[1] / cout_g;
            for (size_t ch = 0; ch < cin_g; ++ch)
                for (size_t k = 0; k < c.kernel; ++k) {
                    // Computed as signed, because positions inside the left padding are negative.
                    // At output 0 with padding 2, the first kernel step lies at -2.
                    const int64_t at = int64_t(i[2] * c.stride + k * c.dilation) - int64_t(c.padding);
                    // Positions outside the signal are padding and count as zero, so they add
                    // nothing.
                    if (at < 0 || at >= int64_t(c.len)) continue;
                    total += get(w, {i[1], ch, k}) * get(x, {i[0], g * cin_g + ch, size_t(at)});
                }
            return total;
        }, 1e-4, "conv1d");

        // Transposed: out[b][g*cout_g + o][t*s + k - p] += w[g*cin_g + c][o][k] x[b][g*cin_g + c][t].
        const Tensor wt = random({c.cin, cout_g, c.kernel}, 23);
        // An output padding of 1 is tried only where the stride exceeds 1; at stride 1 both rounds
        // use 0.
        for (size_t output_padding : {size_t(0), c.stride > 1 ? size_t(1) : size_t(0)}) {
            if (c.len * c.stride + c.kernel <= 2 * c.padding) continue;
            const Tensor yt = conv_transpose1d(x, wt, bias, {c.stride, c.padding, output_padding, c.groups});
            // For the second row, (11 - 1) x 2 + 5 - 4 gives 21 outputs, or 22 with an output
            // padding of 1.
            const size_t tlen = (c.len - 1) * c.stride + c.kernel - 2 * c.padding + output_padding;
            ASSERT_EQ(yt.shape(), (Shape{c.batch, c.cout, tlen}));
            // Built the other way round from conv1d: each input step is spread over the kernel's
            // width of outputs and overlapping contributions add up, so the whole result is
            // collected before the comparison.
            std::vector<double> ref(c.batch * c.cout * tlen, 0.0);
            for (size_t b = 0; b < c.batch; ++b)
                for (size_t o = 0; o < c.cout; ++o) {
                    const size_t g = o / cout_g;
                    // The bias is set once per output, before the contributions; added inside the
                    // loops it would count once for each of them.
                    for (size_t t = 0; t < tlen; ++t) ref[(b * c.cout + o) * tlen + t] = get(bias, {o});
                    for (size_t ch = 0; ch < cin_g; ++ch)
                        for (size_t t = 0; t < c.len; ++t)
                            for (size_t k = 0; k < c.kernel; ++k) {
                                const int64_t at = int64_t(t * c.stride + k) - int64_t(c.padding);
                                // Contributions that fall into the padding on either side are cut
                                // off, which is how padding shortens a transposed convolution.
                                if (at < 0 || at >= int64_t(tlen)) continue;
                                ref[(b * c.cout + o) * tlen + size_t(at)] +=
                                    get(wt, {g * cin_g + ch, o % cout_g, k}) * get(x, {b, g * cin_g + ch, t});
                            }
                }
            expect_close(yt, [&](auto& i) { return ref[(i[0] * c.cout + i[1]) * tlen + i[2]]; }, 1e-4, "conv_transpose1d");
            // The weight rearranged once into rows gives the same values, in the same order of additions.
            const Tensor rows = conv_transpose1d_rows(wt, c.groups);
            // Output channel and kernel step are folded into one axis, with the inputs of a group
            // side by side behind it. The second row gives {2, 3 x 5, 2} = {2, 15, 2}.
            ASSERT_EQ(rows.shape(), (Shape{c.groups, cout_g * c.kernel, cin_g}));
            const Tensor yr = conv_transpose1d_by_rows(x, rows, c.kernel, bias, {c.stride, c.padding, output_padding, c.groups});
            ASSERT_EQ(yr.shape(), yt.shape());
            expect_close(yr, [&](auto& i) { return ref[(i[0] * c.cout + i[1]) * tlen + i[2]]; }, 1e-4, "conv_transpose1d_by_rows");
            // Both forms are compared bit by value, not within a tolerance, so a change in the
            // order of additions in just one of them shows up here.
            EXPECT_EQ(yr.to_vector(), yt.to_vector());
        }
    }
    // A non-contiguous input gives the same result as its copy.
    const Tensor x = random({2, 5, 3}, 24).transpose(1, 2), w = random({4, 3, 2}, 25);
    EXPECT_EQ(conv1d(x, w, std::nullopt, {}).to_vector(), conv1d(x.contiguous(), w, std::nullopt, {}).to_vector());
    // Two samples without padding cannot hold a kernel of 5. The length formula in unsigned
    // numbers would wrap around instead of giving a small result.
    EXPECT_NE(error_of([&] { conv1d(random({1, 3, 2}, 1), random({2, 3, 5}, 1), std::nullopt, {}); }).find("shorter"),
              std::string::npos);
    // Three input channels cannot be split into two groups.
    EXPECT_NE(error_of([&] { conv1d(random({1, 3, 9}, 1), random({2, 3, 5}, 1), std::nullopt, {1, 0, 1, 2}); }),
              "(no error)");
    // A stride of 0 would be a division by zero in the output length.
    EXPECT_NE(error_of([&] { conv1d(random({1, 3, 9}, 1), random({3, 3, 5}, 1), std::nullopt, {0, 0, 1, 1}); }),
              "(no error)");
}

TEST(SttsTensor, RotaryAndDecodeAttention) {
    const size_t b = 2, h = 3, t = 4, d = 8;
    const Tensor x = random({b, h, t, d}, 30);
    // The tables have one row more than there are steps, which is allowed; the rotation reads the
    // first t rows.
    const Tensor cs = random({t + 1, d / 2}, 31), sn = random({t + 1, d / 2}, 32);
    // Neighbouring elements 2p and 2p + 1 form a pair that is turned by the angle in column p of
    // the tables, so 8 values need 4 columns. The tables are random here, not real cosines and
    // sines, which makes a mix-up of the two visible.
    expect_close(rope_interleaved(x, cs, sn), [&](auto& i) {
        const size_t pair = i[3] / 2;
        const double c = get(cs, {i[2], pair}), s = get(sn, {i[2], pair});
        const double x0 = get(x, {i[0], i[1], i[2], 2 * pair}), x1 = get(x, {i[0], i[1], i[2], 2 * pair + 1});
        return i[3] % 2 == 0 ? x0 * c - x1 * s : x1 * c + x0 * s;
    }, 1e-5, "rope");
    // One row too few for the 4 steps.
    EXPECT_NE(error_of([&] { rope_interleaved(x, random({t - 1, d / 2}, 1), random({t - 1, d / 2}, 1)); }), "(no error)");
    // A width of 7 leaves one element without a partner.
    EXPECT_NE(error_of([&] { rope_interleaved(random({1, 1, 1, 7}, 1), random({1, 3}, 1), random({1, 3}, 1)); }),
              "(no error)");

    // Keys and values as views of the filled prefix of a bigger buffer.
    const size_t filled = 5;
    // The buffer has room for 9 steps and 5 are in use. With a batch of 2 the views have a gap
    // between the batches, so the attention has to step by the strides and not by the filled
    // length.
    const Tensor kbuf = random({b, 9, h, d}, 33), vbuf = random({b, 9, h, d}, 34);
    const Tensor k = kbuf.narrow(1, 0, filled), v = vbuf.narrow(1, 0, filled);
    const Tensor q = random({b, 1, h, d}, 35);
    // The mask is added to the scores: -inf removes step 1 altogether, and 0.5 favours the last
    // step without excluding the others.
    const Tensor mask = Tensor::from_vector({0, -INFINITY, 0, 0, 0.5f}, {filled});
    for (bool with_mask : {false, true}) {
        const Tensor o = decode_attention(q, k, v, with_mask ? std::optional(mask) : std::nullopt, 0.35f);
        ASSERT_EQ(o.shape(), (Shape{b, 1, h * d}));
        expect_close(o, [&](auto& i) {
            // The heads lie side by side in the output: element 13 with d = 8 belongs to head 1,
            // value 5.
            const size_t head = i[2] / d, j = i[2] % d;
            std::vector<double> s(filled);
            double top = -1e300, total = 0, out = 0;
            for (size_t f = 0; f < filled; ++f) {
                double dot = 0;
                for (size_t e = 0; e < d; ++e) dot += get(q, {i[0], 0, head, e}) * get(k, {i[0], f, head, e});
                // The scale applies to the dot product only; the mask is added after it and stays
                // unscaled.
                s[f] = dot * 0.35 + (with_mask ? get(mask, {f}) : 0.0);
                top = std::max(top, s[f]);
            }
            for (size_t f = 0; f < filled; ++f) total += std::exp(s[f] - top);
            for (size_t f = 0; f < filled; ++f) out += std::exp(s[f] - top) / total * get(v, {i[0], f, head, j});
            return out;
        }, 1e-5, "decode attention");
    }
    // The keys have 5 steps and the values all 9 of the buffer.
    EXPECT_NE(error_of([&] { decode_attention(q, k, vbuf, std::nullopt, 1.0f); }), "(no error)");
}

TEST(SttsQ8, KnownBlocks) {
    // Largest magnitude 127: d is exactly 1 (half 0x3C00) and every value is its own quant.
    std::vector<float> x(32);
    // Runs from -127 in steps of 8; the last would be 121, and the extra 6 brings it to 127. The
    // values are whole numbers, so dividing by a scale of 1 loses nothing.
    for (int i = 0; i < 32; ++i) x[i] = static_cast<float>(i * 8 - 127 + (i == 31 ? 6 : 0));
    x[31] = 127;
    // One block is 34 bytes: the scale as a 16-bit float, low byte first, and then 32 signed
    // bytes.
    uint8_t block[34];
    quantize_q8_0(x.data(), 32, block);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x3C);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<int8_t>(block[2 + i]), static_cast<int8_t>(x[i])) << i;
    // Largest magnitude 254: d = 2 (0x4000); 3 / 2 rounds away from zero to 2, -3 / 2 to -2.
    std::vector<float> y(32, 0.0f);
    // Sets the scale: 254 / 127 = 2, so this value itself becomes the quant 127.
    y[0] = 254;
    y[1] = 3;
    y[2] = -3;
    y[3] = 1;
    quantize_q8_0(y.data(), 32, block);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x40);
    EXPECT_EQ(static_cast<int8_t>(block[2]), 127);
    EXPECT_EQ(static_cast<int8_t>(block[3]), 2);
    EXPECT_EQ(static_cast<int8_t>(block[4]), -2);
    // 1 / 2 is a tie too and goes up to 1. Rounding ties to even would give 0, so this separates
    // the rounding of stored weights from that of inputs.
    EXPECT_EQ(static_cast<int8_t>(block[5]), 1);
    // All zero: d = 0 and every quant 0.
    std::vector<float> zero(32, 0.0f);
    quantize_q8_0(zero.data(), 32, block);
    for (uint8_t byte : block) EXPECT_EQ(byte, 0);
    std::vector<float> back(32);
    dequantize_q8_0(block, 32, back.data());
    // Reading back multiplies by a scale of 0 and has to give plain zeros, with no division by the
    // scale on the way.
    EXPECT_EQ(back, zero);
}

// Input row i of x times weight row r of stored Q8_0 blocks as the kernels define it: the input quantised
// per block to the nearest step (ties to even), the exact integer sums scaled by both blocks' scales,
// summed in double; with the size of the sum of magnitudes, for a bound on the float accumulation.
std::pair<double, double> exact_block_sums(const std::vector<uint8_t>& blocks, size_t cols, const Tensor& x, size_t i,
                                           size_t r) {
    double want = 0, size = 0;
    for (size_t b = 0; b < cols / 32; ++b) {
        // The blocks are stored row after row, cols / 32 to a row. With 96 columns, block 1 of row
        // 2 is block 2 x 3 + 1 = 7.
        const uint8_t* block = blocks.data() + (r * (cols / 32) + b) * q8_block_bytes;
        float xmax = 0;
        for (size_t j = 0; j < 32; ++j) xmax = std::max(xmax, std::fabs(x.at({i, b * 32 + j})));
        // A block of zeros has a step of 0; its inverse is set to 0 so that the quants become 0
        // and not NaN.
        const float dx = xmax / 127.0f, inv = dx != 0 ? 1.0f / dx : 0.0f;
        uint16_t half;
        // Copied byte by byte, since a block starts at any even offset of a byte array and is not
        // an object of this type.
        std::memcpy(&half, block, 2);
        int64_t sum = 0, magnitude = 0;
        for (size_t j = 0; j < 32; ++j) {
            const int64_t p =
                static_cast<int64_t>(std::nearbyint(x.at({i, b * 32 + j}) * inv)) * static_cast<int8_t>(block[2 + j]);
            // The integers add up without rounding, so the reference is exact up to the scaling
            // below.
            sum += p;
            magnitude += std::abs(p);
        }
        want += double(vek_h2f(half)) * dx * double(sum);
        // Terms of opposite sign may cancel and leave a small sum, while the rounding errors
        // follow the size of the terms. A tolerance relative to the result itself would be too
        // strict there.
        size += double(vek_h2f(half)) * dx * double(magnitude);
    }
    return {want, size};
}

TEST(SttsQ8, ProductsMatchTheFloatProduct) {
    // 96 columns make 3 blocks a row. The odd number of rows leaves a remainder for kernels that
    // take several rows at a time.
    const size_t rows = 37, cols = 96;
    const Tensor w = random({rows, cols}, 40, 0.5f), bias = random({rows}, 41);
    const Q8Matrix q = Q8Matrix::quantize(w);
    const Tensor deq = q.dequantize();
    // Each weight is within half a step of its block's scale (the scale stored as a half: 1/8 more).
    for (size_t r = 0; r < rows; ++r)
        for (size_t b = 0; b < cols / 32; ++b) {
            // The scale belongs to a block of 32 and not to the row, so the bound is taken from
            // each block's own largest weight. Half a step is amax / 127 / 2 = amax / 254.
            double amax = 0;
            for (size_t j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(get(w, {r, b * 32 + j})));
            for (size_t j = 0; j < 32; ++j)
                EXPECT_LE(std::fabs(get(w, {r, b * 32 + j}) - get(deq, {r, b * 32 + j})), amax / 254 * 1.13 + 1e-7);
        }
    for (const Shape& xs : {Shape{cols}, Shape{1, cols}, Shape{5, cols}, Shape{2, 13, cols}, Shape{0, cols}}) {
        const Tensor x = random(xs, 42);
        const Tensor y = q.linear(x, bias);
        // The input is quantised per block too (step max|x| / 127): against the dequantised weights the
        // error is within sum |w| x step / 2 per block; against the float weights the weights' own step
        // (max|w| / 127 x 1.13 / 2) adds sum |x| x that.
        each_index(y.shape(), [&](const std::vector<size_t>& i) {
            // Two references are summed side by side: with_deq isolates the error from quantising
            // the input, while exact also includes the error of the stored weights and so gets the
            // wider bound.
            double with_deq = get(bias, {i.back()}), exact = with_deq, input_bound = 0, weight_bound = 0;
            std::vector<size_t> ix = i;
            for (size_t b = 0; b < cols / 32; ++b) {
                double xmax = 0, wmax = 0, wsum = 0, xsum = 0;
                for (size_t j = b * 32; j < b * 32 + 32; ++j) {
                    ix.back() = j;
                    xmax = std::max(xmax, std::fabs(get(x, ix)));
                    wmax = std::max(wmax, std::fabs(get(w, {i.back(), j})));
                    wsum += std::fabs(get(deq, {i.back(), j}));
                    xsum += std::fabs(get(x, ix));
                    with_deq += get(x, ix) * get(deq, {i.back(), j});
                    exact += get(x, ix) * get(w, {i.back(), j});
                }
                // A rounding error of up to half an input step, xmax / 127 / 2, is weighted by
                // each |w|, so the errors add up to at most wsum times that.
                input_bound += wsum * xmax / 127 / 2;
                weight_bound += xsum * wmax / 127 * 1.13 / 2;
            }
            EXPECT_NEAR(get(y, i), with_deq, input_bound * 1.01 + 1e-4) << shape_text(xs);
            EXPECT_NEAR(get(y, i), exact, input_bound * 1.01 + weight_bound + 1e-4) << shape_text(xs);
        });
    }
    // Exactly the integer sums of the blocks (inputs quantised to the nearest step, ties to even), each
    // scaled by both blocks' scales: only the float accumulation rounds.
    {
        const std::vector<uint8_t> stored = q.blocks();
        const Tensor x = random({3, cols}, 44);
        const Tensor y = q.linear(x);
        for (size_t i = 0; i < 3; ++i)
            for (size_t r = 0; r < rows; ++r) {
                const auto [want, size] = exact_block_sums(stored, cols, x, i, r);
                // The allowance follows the sum of magnitudes. The tiny constant covers sums whose
                // terms are all zero.
                EXPECT_NEAR(y.at({i, r}), want, 1e-5 * size + 1e-12) << i << ", " << r;
            }
    }
    // Many rows at once equal one row at a time (the kernels sum in another order).
    const Tensor batch = random({7, cols}, 43);
    const Tensor all = q.linear(batch);
    for (size_t r = 0; r < 7; ++r) {
        const std::vector<float> one = q.linear(batch.select(0, r)).to_vector(), many = all.select(0, r).to_vector();
        // A tolerance is needed here, because one row and many rows may add their terms in
        // different orders and round differently.
        for (size_t j = 0; j < rows; ++j) EXPECT_NEAR(one[j], many[j], 1e-5 * (1 + std::fabs(many[j])));
    }
    // Stored blocks give the same matrix.
    const Q8Matrix again = Q8Matrix::from_blocks(rows, cols, q.blocks());
    // The same blocks and the same number of input rows take the same way through the kernels, so
    // here the results have to be equal.
    EXPECT_EQ(again.linear(batch).to_vector(), all.to_vector());
    // 40 columns are one block and a rest of 8, and there are no partial blocks.
    EXPECT_NE(error_of([&] { Q8Matrix::quantize(random({4, 40}, 1)); }).find("not a multiple of 32"), std::string::npos);
    // A 2 x 32 matrix takes two blocks of 34 bytes, 68 in all.
    EXPECT_NE(error_of([&] { Q8Matrix::from_blocks(2, 32, std::vector<uint8_t>(33)); }), "(no error)");
    // The input is 64 wide and the matrix 96.
    EXPECT_NE(error_of([&] { q.linear(random({3, 64}, 1)); }), "(no error)");
}

TEST(SttsQ8, KernelsGiveTheSameBits) {
    // Stored blocks may hold any byte, -128 included: both kernels give the exact block sums, and the
    // AVX-VNNI kernel the AVX2 one's results bit for bit for every number of input rows (one, two at a
    // time, and an odd one left).
    const size_t rows = 9, cols = 128;
    // The generator's sequence is fixed by the C++ standard, so this seed gives the same bytes on
    // each run and platform.
    std::mt19937 rng(7);
    std::vector<uint8_t> blocks(rows * cols / 32 * q8_block_bytes);
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(rng());
    // Random bytes could form a scale that is infinite or NaN, and then no sums could be compared.
    // Each block therefore gets a power of two from 2^-6 to 2^2, which a 16-bit float holds
    // exactly; the random quants stay.
    for (size_t b = 0; b < blocks.size(); b += q8_block_bytes) {
        const uint16_t half = vek_f2h(std::ldexp(1.0f, static_cast<int>(rng() % 9) - 6));
        std::memcpy(blocks.data() + b, &half, 2);
        if (b % (3 * q8_block_bytes) == 0) std::memset(blocks.data() + b + 2, 0x80, 32);  // every quant -128
    }
    const Q8Matrix q = Q8Matrix::from_blocks(rows, cols, blocks);
    const Tensor bias = random({rows}, 51);
    const bool vnni = q8_kernel_available(Q8Kernel::AvxVnni);
    if (!vnni) {
        // Asking for a kernel the processor lacks has to end in an error, not in an illegal
        // instruction.
        EXPECT_NE(error_of([&] { q.linear_with(Q8Kernel::AvxVnni, random({1, cols}, 52)); }), "(no error)");
    }
    for (size_t n : {1, 2, 3, 6}) {
        Tensor x = random({n, cols}, 53 + static_cast<uint32_t>(n), 4.0f);
        float* xs = x.mutable_data();
        // Gives the first block of the first input row a step of exactly 1, so the quants are -127
        // and 127 themselves. Rows 0, 3 and 6 of the weights have -128 throughout that block,
        // which makes products of up to 16256 in size.
        for (size_t j = 0; j < 32; ++j) xs[j] = j % 2 ? 127.0f : -127.0f;  // the largest quants of both signs
        const Tensor plain = q.linear_with(Q8Kernel::Avx2, x, bias);
        // Both are the exact block sums, -128 quants against negative inputs included.
        for (size_t i = 0; i < n; ++i)
            for (size_t r = 0; r < rows; ++r) {
                const auto [want, size] = exact_block_sums(blocks, cols, x, i, r);
                // The absolute part is larger than in the test above because the bias is added in
                // float as well.
                EXPECT_NEAR(plain.at({i, r}), want + bias.at({r}), 1e-5 * size + 1e-5) << n << " rows, " << i << ", " << r;
            }
        // Without the instruction set there is no second kernel to compare, but the AVX2 results
        // have been checked by now.
        if (!vnni) continue;
        const Tensor fast = q.linear_with(Q8Kernel::AvxVnni, x, bias);
        ASSERT_EQ(fast.shape(), plain.shape());
        // Compares the bytes, which is stricter than comparing floats: 0 and -0 would count as
        // different.
        EXPECT_EQ(std::memcmp(fast.data(), plain.data(), plain.numel() * sizeof(float)), 0) << n << " input rows";
        // linear, which picks a kernel itself, has to give these same bits too.
        EXPECT_EQ(std::memcmp(q.linear(x, bias).data(), fast.data(), plain.numel() * sizeof(float)), 0);
    }
}

TEST(SttsWeights, StoreAndPaths) {
    auto source = std::make_shared<WeightSource>();
    source->insert("flow_lm.transformer.layers.0.norm1.weight", random({8}, 50));
    source->insert("flow_lm.linear.weight", random({4, 64}, 51));
    StoredTensor half;
    half.dtype = DType::F16;
    half.shape = {2};
    // The bytes are stored low byte first: 0x3C00 and 0xC000 as 16-bit floats.
    half.bytes = {0x00, 0x3C, 0x00, 0xC0};  // 1.0, -2.0
    source->insert("h", half);
    StoredTensor bf;
    bf.dtype = DType::BF16;
    bf.shape = {2};
    // The upper halves of 32-bit floats, low byte first: 0x3F80 and 0x4040.
    bf.bytes = {0x80, 0x3F, 0x40, 0x40};  // 1.0, 3.0
    source->insert("b", bf);
    StoredTensor q8;
    q8.dtype = DType::Q8_0;
    q8.shape = {1, 32};
    q8.bytes.assign(34, 0);
    // The high byte of the scale: 0x3C00 is 1.0, so the first quant of 5 reads back as 5.0.
    q8.bytes[1] = 0x3C;
    q8.bytes[2] = 5;
    source->insert("q", q8);

    const WeightPath root(source);
    // Each pp adds one part of the name with a dot, and a number works as a layer index.
    const WeightPath layer = root.pp("flow_lm").pp("transformer").pp("layers").pp(size_t(0));
    EXPECT_EQ(layer.key("norm1.weight"), "flow_lm.transformer.layers.0.norm1.weight");
    EXPECT_TRUE(layer.contains("norm1.weight"));
    EXPECT_FALSE(layer.contains("norm2.weight"));
    EXPECT_EQ(layer.get("norm1.weight", {8}).shape(), (Shape{8}));
    EXPECT_EQ(error_of([&] { layer.get("norm2.weight", {8}); }),
              "cannot find tensor flow_lm.transformer.layers.0.norm2.weight");
    // The number of values is the same, but the order of the axes counts: a transposed weight is
    // reported with both shapes and not loaded.
    EXPECT_EQ(error_of([&] { root.get("flow_lm.linear.weight", {64, 4}); }),
              "shape mismatch for flow_lm.linear.weight, expected [64, 4], got [4, 64]");
    EXPECT_EQ(root.get("h", {2}).to_vector(), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(root.get_any("b").to_vector(), (std::vector<float>{1.0f, 3.0f}));
    EXPECT_EQ(root.get("q", {1, 32}).at({0, 0}), 5.0f);
    // A tensor already stored as Q8_0 keeps its blocks, so byte 2 is still the first quant. The
    // line above reads the same tensor as floats.
    EXPECT_EQ(root.get_q8("q", {1, 32}).blocks()[2], 5);
    // A tensor stored as floats is quantised on the way, so the caller need not know how the file
    // holds it.
    const Q8Matrix quantised = root.get_q8("flow_lm.linear.weight", {4, 64});
    EXPECT_EQ(quantised.rows(), 4u);
    // Its last axis has length 2, which does not fill a block.
    EXPECT_NE(error_of([&] { root.get_q8("h", {2}); }).find("not a multiple of 32"), std::string::npos);

    // Reading marks a name as used, whether as floats or as blocks. The failed request for
    // norm2.weight left nothing behind.
    EXPECT_EQ(source->used(), (std::set<std::string>{"flow_lm.transformer.layers.0.norm1.weight", "flow_lm.linear.weight",
                                                     "h", "b", "q"}));
    auto fresh = std::make_shared<WeightSource>();
    fresh->insert("b.w", random({1}, 1));
    fresh->insert("a.w", random({1}, 1));
    fresh->insert("mimi.quantizer.x", random({1}, 1));
    // True for names that begin with the prefix; rfind from position 0 can match at the very start
    // only.
    auto allowed = [](const std::string& k) { return k.rfind("mimi.quantizer", 0) == 0; };
    // The names are listed in sorted order although b.w went in first, and the allowed tensor is
    // neither counted nor named.
    EXPECT_EQ(error_of([&] { check_all_weights_used(*fresh, allowed); }), "2 unused tensors [\"a.w\", \"b.w\"]");
    fresh->get_any("a.w");
    fresh->get_any("b.w");
    EXPECT_EQ(error_of([&] { check_all_weights_used(*fresh, allowed); }), "(no error)");
    StoredTensor wrong;
    wrong.dtype = DType::F32;
    wrong.shape = {3};
    // Three floats need 12 bytes. The mismatch is refused on insertion and not at the first read.
    wrong.bytes.resize(8);
    EXPECT_NE(error_of([&] { fresh->insert("x", wrong); }), "(no error)");
}

// One set of weights used from several threads at once gives every thread the result of a single
// thread (run under ThreadSanitizer too): the products keep their packed copies per thread, and the
// convolutions (strided, and shifted rows with a copy of each tile) are where shared scratch would show.
TEST(SttsConcurrent, SharedWeightsFromManyThreads) {
    auto source = std::make_shared<WeightSource>();
    source->insert("w", random({64, 128}, 60));
    // This one weight serves both directions: as 16 outputs from 8 inputs in conv1d, and as 16
    // inputs to 8 outputs in the transposed convolution. The signals sig and up have the channels
    // to match.
    source->insert("c", random({16, 8, 5}, 61));
    const Tensor w = source->get_any("w");
    const Q8Matrix q = source->get_q8("w", {64, 128});
    const Tensor c = source->get_any("c");
    const Tensor x = random({3, 128}, 62), sig = random({1, 8, 40}, 63), up = random({1, 16, 12}, 64);
    // The expected values are computed before any thread starts, so they come from undisturbed
    // runs.
    const std::vector<float> want_f = linear(x, w).to_vector(), want_q = q.linear(x).to_vector();
    const std::vector<float> want_c = conv1d(sig, c, std::nullopt, {2, 2, 1, 1}).to_vector();
    const std::vector<float> want_s = conv1d(sig, c, std::nullopt, {1, 0, 2, 1}).to_vector();
    const std::vector<float> want_t = conv_transpose1d(up, c, std::nullopt, {2, 1, 0, 1}).to_vector();
    std::vector<std::thread> threads;
    // Mismatches are counted and checked once after the join, which keeps test assertions out of
    // the threads.
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Many rounds make it likely that different operations overlap in time. The
            // comparisons are exact, because the same call with the same input has to repeat its
            // own additions in the same order.
            for (int round = 0; round < 60; ++round) {
                if (linear(x, w).to_vector() != want_f) ++bad;
                if (q.linear(x).to_vector() != want_q) ++bad;
                if (conv1d(sig, c, std::nullopt, {2, 2, 1, 1}).to_vector() != want_c) ++bad;
                if (conv1d(sig, c, std::nullopt, {1, 0, 2, 1}).to_vector() != want_s) ++bad;
                if (conv_transpose1d(up, c, std::nullopt, {2, 1, 0, 1}).to_vector() != want_t) ++bad;
                // A lookup by name in the shared source, made while other threads do the same.
                if (!source->contains("w")) ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Big tensors (whose storage a thread keeps for its next ones when they are dropped) made on one thread
// and dropped on another keep their values while alive, and a thread's new tensors never share a
// living one's storage (run under ThreadSanitizer too).
TEST(SttsConcurrent, BigTensorsCrossThreads) {
    const size_t n = 1 << 18;  // a megabyte
    // Sized before the threads start, so the slots never move while one thread writes and the
    // other reads.
    std::vector<Tensor> handed(16);
    std::atomic<int> ready{0}, bad{0};
    std::thread maker([&] {
        for (int i = 0; i < 16; ++i) {
            handed[i] = Tensor::full({n}, float(i));
            // Publishes the slot: ready is i + 1 only after handed[i] is filled. The release pairs
            // with the acquire in the other thread, which may then read slots 0 to i.
            ready.store(i + 1, std::memory_order_release);
        }
    });
    std::thread user([&] {
        std::vector<Tensor> mine;
        for (int i = 0; i < 16; ++i) {
            while (ready.load(std::memory_order_acquire) <= i) std::this_thread::yield();
            // Takes the tensor out of its slot, so its last owner is t and its storage is dropped
            // on this thread at the end of the round, although the other thread made it.
            Tensor t = std::move(handed[i]);
            if (t.at({n - 1}) != float(i) || t.at({0}) != float(i)) ++bad;
            // A factor of 0 and an offset of -i fill the new tensor with -i, values that differ
            // from those of the tensor just received, so a storage mixed up between the two would
            // show.
            mine.push_back(affine(t, 0.0f, float(-i)));  // the dropped ones' storage serves these
            // All pairs are checked again each round, so a storage handed out twice is noticed as
            // soon as it happens.
            for (size_t j = 0; j < mine.size(); ++j)
                for (size_t k = j + 1; k < mine.size(); ++k)
                    if (mine[j].shares_storage(mine[k])) ++bad;
        }
        // Read once more at the end, when later tensors have had their chance to overwrite an
        // earlier one.
        for (size_t i = 0; i < mine.size(); ++i)
            if (mine[i].at({0}) != -float(i) || mine[i].at({n / 2}) != -float(i)) ++bad;
    });
    maker.join();
    user.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
