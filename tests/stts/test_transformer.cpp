// The streaming transformer (both attention kinds), its states, masks and rotary tables, the int8
// copies, and the streaming convolutions, against plain double-precision references written here.
#include "conv/conv.h"
#include "rope.h"
#include "step_graph/step_graph.h"
#include "transformer/transformer.h"
#include "transformer_reference.h"

namespace {

using namespace stts_test;

TEST(SttsTransformer, FlowKindMatchesTheReferenceWholeAndStepwise) {
    std::mt19937 rng(1);
    // Fewer key/value heads than query heads: with hd = 8, the queries take 4 * 8 = 32 values and
    // the keys and values 2 * 8 = 16 each, so the joint input projection below has 32 + 2 * 2 * 8
    // = 64 outputs.
    const size_t d = 32, heads = 4, kv = 2, ff = 64, hd = d / heads, n = 7;
    auto source = std::make_shared<WeightSource>();
    // The weights go into the source under the names that load asks for, and come back in the form
    // the reference takes, so both sides compute with the same numbers.
    const auto ref_layers = make_weights(*source, "t.", 2, d, d + 2 * kv * hd, ff, false, rng);
    const StreamingTransformer st = StreamingTransformer::load(WeightPath(source).pp("t"), d, heads, 2, std::nullopt, ff,
                                                               std::nullopt, 10000.0f, StreamingTransformer::FlowAttention{d, kv});
    const Tensor x = random({1, n, d}, rng, 1.0f);
    // The 0 is the place of the attention window, which the flow kind does not have, and the flag
    // after it selects the tanh form of GELU, as the later calls in this file show.
    const Mat want = reference(rows_of(x), ref_layers, d, heads, kv, ff, 0, false, false);

    // The budget of 16 positions is larger than the 7 used, so unused room in the buffers must not
    // affect the result.
    StreamingTransformerState whole = st.init_state(1, 16);
    expect_rows(st.forward(x, whole), want, 0, 1e-4, "one call");
    // Checked on the second layer, because every layer keeps its own count.
    EXPECT_EQ(std::get<StreamingMHAState>(whole.layers[1]).filled, n);

    StreamingTransformerState steps = st.init_state(1, 16);
    // Only the state links these calls. A wrong position for the rotary angles or a wrong number
    // of visible keys would show from the second row on.
    for (size_t p = 0; p < n; ++p) expect_rows(st.forward(x.narrow(1, p, 1), steps), want, p, 1e-4, "one at a time");
    StreamingTransformerState chunks = st.init_state(1, 16);
    expect_rows(st.forward(x.narrow(1, 0, 3), chunks), want, 0, 1e-4, "chunk 1");
    expect_rows(st.forward(x.narrow(1, 3, 4), chunks), want, 3, 1e-4, "chunk 2");

    // The tanh form.
    StreamingTransformer tanh_form = st;
    tanh_form.set_gelu(Gelu::Tanh);
    StreamingTransformerState s2 = tanh_form.init_state(1, 8);
    expect_rows(tanh_form.forward(x, s2), reference(rows_of(x), ref_layers, d, heads, kv, ff, 0, true, false), 0, 1e-4, "tanh");

    // Q8_0 weights: the same keys, quantised at load. Weights and inputs both at 8 bits per 32 values,
    // through two layers and a softmax: within 5% of the output's largest magnitude.
    const StreamingTransformer q = StreamingTransformer::load(WeightPath(source).pp("t"), d, heads, 2, std::nullopt, ff,
                                                              std::nullopt, 10000.0f,
                                                              StreamingTransformer::FlowAttention{d, kv}, WeightType::Q8_0);
    StreamingTransformerState s3 = q.init_state(1, 8);
    expect_rows(q.forward(x, s3), want, 0, 0.05 * largest(want), "q8_0");
}

// The INFO spans: one "transformer-layer" per layer stepped, "attn" inside it around the flow kind's
// attention, "transformer" around a projected transformer; events inside carry the open spans; with INFO
// off nothing is opened.
TEST(SttsTransformer, SpansAroundLayersAndAttention) {
    std::mt19937 rng(11);
    const size_t d = 16, heads = 2, ff = 32;
    auto source = std::make_shared<WeightSource>();
    // With as many key/value heads as query heads, the joint projection is three times the width,
    // hence 3 * d.
    make_weights(*source, "flow.", 2, d, 3 * d, ff, false, rng);
    make_weights(*source, "codec.transformer.", 2, d, 3 * d, ff, true, rng);
    const StreamingTransformer flow =
        StreamingTransformer::load(WeightPath(source).pp("flow"), d, heads, 2, std::nullopt, ff, std::nullopt, 10000.0f,
                                   StreamingTransformer::FlowAttention{d, heads});
    const ProjectedTransformer codec =
        ProjectedTransformer::load(WeightPath(source).pp("codec"), d, {d}, d, heads, 2, 0.01, 4, 10000.0f, ff);
    const Tensor x = random({1, 3, d}, rng, 1.0f);
    // The helper returns a line for each span that closes, with the path of spans around it.
    const std::vector<std::string> flow_lines = morvel_test::stts_span_lines([&] {
        StreamingTransformerState s = flow.init_state(1, 8);
        flow.forward(x, s);
    });
    // Two layers with one attention span each make four lines.
    EXPECT_EQ(flow_lines.size(), 4u);
    EXPECT_EQ(morvel_test::stts_count(flow_lines, "transformer-layer:attn: stts::transformer: close"), 2u);
    EXPECT_EQ(morvel_test::stts_count(flow_lines, "transformer-layer: stts::transformer: close"), 2u);
    // A state with one entry steps one layer.
    const std::vector<std::string> one = morvel_test::stts_span_lines([&] {
        StreamingTransformerState s = flow.init_state(1, 8);
        // The number of entries in the state decides how many layers run, so dropping one leaves
        // the second layer out.
        s.layers.pop_back();
        flow.forward(x, s);
    });
    EXPECT_EQ(morvel_test::stts_count(one, "transformer-layer: stts::transformer: close"), 1u);
    const std::vector<std::string> codec_lines = morvel_test::stts_span_lines([&] {
        StreamingTransformerState s = codec.init_state(1, 0);
        // The projected transformer takes channels before time, the other way round from the plain
        // one, so the same input is transposed and then laid out contiguously.
        codec.forward(x.transpose(1, 2).contiguous(), s);
    });
    // Inner spans close first, so the outer line comes last. There is no "attn" line because only
    // the flow kind opens that span.
    EXPECT_EQ(codec_lines, (std::vector<std::string>{"transformer:transformer-layer: stts::transformer: close",
                                                     "transformer:transformer-layer: stts::transformer: close",
                                                     "transformer: stts::transformer: close"}));

    // Events inside spans carry them; with INFO off a span opens nothing.
    stts::log::set_level(stts::log::Level::info);
    testing::internal::CaptureStderr();
    {
        const stts::log::Span outer("stts::transformer", "transformer");
        const stts::log::Span inner("stts::transformer", "transformer-layer");
        EXPECT_EQ(stts::log::open_spans(), "transformer:transformer-layer");
        stts::log::info("stts::test", "inside", {{"n", "1"}});
    }
    EXPECT_EQ(stts::log::open_spans(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "info transformer:transformer-layer: stts::test: inside n=1\n");
    // The level is shared by the whole process, so this both prepares the next check and takes the
    // INFO setting back for later tests.
    stts::log::set_level(stts::log::Level::warn);
    testing::internal::CaptureStderr();
    {
        const stts::log::Span off("stts::transformer", "transformer");
        EXPECT_EQ(stts::log::open_spans(), "");
        StreamingTransformerState s = flow.init_state(1, 8);
        flow.forward(x, s);
    }
    // Besides the span opened here, the forward call runs the layer and attention spans, and these
    // must stay silent too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SttsTransformer, BuffersBudgetsAndForks) {
    std::mt19937 rng(2);
    const size_t d = 16, heads = 2, ff = 32;
    auto source = std::make_shared<WeightSource>();
    make_weights(*source, "", 1, d, 3 * d, ff, false, rng);
    const StreamingTransformer st = StreamingTransformer::load(WeightPath(source), d, heads, 1, std::nullopt, ff, std::nullopt,
                                                               10000.0f, StreamingTransformer::FlowAttention{d, heads});
    const Tensor x = random({1, 6, d}, rng, 1.0f);
    // Overflow of the budget fails and leaves filled as it was.
    StreamingTransformerState small = st.init_state(1, 4);
    st.forward(x.narrow(1, 0, 3), small);
    EXPECT_NE(error_of([&] { st.forward(x.narrow(1, 3, 2), small); }).find("do not fit"), std::string::npos);
    EXPECT_EQ(std::get<StreamingMHAState>(small.layers[0]).filled, 3u);
    StreamingTransformerState zero = st.init_state(1, 0);
    // error_of gives "(no error)" when nothing is thrown, so this only asks that a budget of 0
    // fails at the first position.
    EXPECT_NE(error_of([&] { st.forward(x.narrow(1, 0, 1), zero); }), "(no error)");

    // with_seq_budget: the filled prefix moves to fresh buffers; a budget below filled is refused.
    EXPECT_EQ(error_of([&] { small.with_seq_budget(2); }), "cannot fit 3 filled KV positions into a budget of 2");
    const StreamingTransformerState exact = small.with_seq_budget(3);
    EXPECT_EQ(std::get<StreamingMHAState>(exact.layers[0]).budget(), 3u);
    const StreamingTransformerState bigger = small.with_seq_budget(10);
    const auto& src = std::get<StreamingMHAState>(small.layers[0]);
    const auto& dst = std::get<StreamingMHAState>(bigger.layers[0]);
    EXPECT_FALSE(dst.keys.shares_storage(src.keys));
    // Only the first three positions are compared, as nothing has been written past them.
    EXPECT_EQ(dst.keys.narrow(1, 0, 3).to_vector(), src.keys.narrow(1, 0, 3).to_vector());
    // A state with nothing filled yet can be given another budget too, and keeps its single layer.
    EXPECT_EQ(st.init_state(1, 5).with_seq_budget(7).layers.size(), 1u);

    // A fork shares the buffers: advancing it leaves the source's prefix and count, and its writes show
    // past the source's filled count; both continue to the same result.
    StreamingTransformerState base = st.init_state(1, 8);
    st.forward(x.narrow(1, 0, 2), base);
    const std::vector<float> prefix = std::get<StreamingMHAState>(base.layers[0]).keys.narrow(1, 0, 2).to_vector();
    // A plain copy of the state: the filled count is the fork's own, but the key and value tensors
    // still point to the same storage.
    StreamingTransformerState fork = base;
    const Tensor from_fork = st.forward(x.narrow(1, 2, 2), fork);
    const auto& b0 = std::get<StreamingMHAState>(base.layers[0]);
    EXPECT_EQ(b0.filled, 2u);
    EXPECT_EQ(b0.keys.narrow(1, 0, 2).to_vector(), prefix);
    // Positions 2 and 3 were written by the fork. The base sees them in the buffer but does not
    // count them as filled.
    EXPECT_EQ(b0.keys.narrow(1, 2, 2).to_vector(), std::get<StreamingMHAState>(fork.layers[0]).keys.narrow(1, 2, 2).to_vector());
    // Although the budget is unchanged, this makes fresh buffers with just the two filled
    // positions, so the run below cannot profit from what the fork wrote.
    StreamingTransformerState again = base.with_seq_budget(8);
    EXPECT_EQ(st.forward(x.narrow(1, 2, 2), again).to_vector(), from_fork.to_vector());

    // No entries: the input comes back; fewer entries than layers run only those layers.
    StreamingTransformerState none;
    EXPECT_TRUE(st.forward(x, none).shares_storage(x));
    // A new pool holds no graph yet, so there is nothing to take.
    EXPECT_EQ(GraphPool::make()->take().has_value(), false);
}

TEST(SttsTransformer, MasksAndRotaryTables) {
    StreamingMHAState s;
    // Three positions are already cached and two are new, so the mask has 2 rows and 3 + 2 = 5
    // columns. Row i may see columns up to 3 + i: the first new position is kept from the second,
    // the second sees everything.
    s.filled = 3;
    const Tensor m = s.materialize_causal_mask(2);
    EXPECT_EQ(m.shape(), (Shape{2, 5}));
    const std::vector<float> row0 = m.select(0, 0).to_vector(), row1 = m.select(0, 1).to_vector();
    EXPECT_EQ(row0, (std::vector<float>{0, 0, 0, 0, -INFINITY}));
    EXPECT_EQ(row1, (std::vector<float>{0, 0, 0, 0, 0}));
    // Lists the columns that one row may attend to. The mask is added to the scores before the
    // softmax, so 0 leaves a column visible and minus infinity removes it.
    auto visible = [](const Tensor& mask, size_t row) {
        std::vector<size_t> cols;
        const std::vector<float> r = mask.select(0, 0).select(0, 0).select(0, row).to_vector();
        for (size_t j = 0; j < r.size(); ++j)
            if (r[j] == 0.0f) cols.push_back(j);
        return cols;
    };
    // Two new positions after five old ones, window 3. Row 0 is position 5 and sees 3 to 5; row 1
    // is position 6 and sees 4 to 6.
    const Tensor w = windowed_mask(2, 5, 3);
    EXPECT_EQ(w.shape(), (Shape{1, 1, 2, 7}));
    EXPECT_EQ(visible(w, 0), (std::vector<size_t>{3, 4, 5}));
    EXPECT_EQ(visible(w, 1), (std::vector<size_t>{4, 5, 6}));
    // Without a past the window is cut off at the start: row 0 sees only itself, and row 3 sees
    // the full two positions.
    const Tensor e = windowed_mask(4, 0, 2);
    EXPECT_EQ(visible(e, 0), (std::vector<size_t>{0}));
    EXPECT_EQ(visible(e, 3), (std::vector<size_t>{2, 3}));

    // At position 0 each angle is 0, so cosine is 1 and sine is 0, and the rotation must return
    // its input bit for bit. A width of 8 gives 4 angles, one for each pair of values.
    const RotaryEmbedding identity = RotaryEmbedding::make(8, 0, 1, 10000.0f);
    EXPECT_EQ(identity.cos.to_vector(), std::vector<float>(4, 1.0f));
    EXPECT_EQ(identity.sin.to_vector(), std::vector<float>(4, 0.0f));
    std::mt19937 rng(3);
    const Tensor q = random({1, 1, 2, 8}, rng, 1.0f);
    EXPECT_EQ(identity.forward(q, q).first.to_vector(), q.to_vector());
    const RotaryEmbedding r = RotaryEmbedding::make(64, 1, 1, 10000.0f);  // position 1: angle = inv_freq
    for (size_t i = 0; i < 32; ++i) {
        // The frequencies fall from 1 at i = 0 through 0.01 at i = 16. They are worked out in
        // double here and compared with the table's floats.
        const double inv = std::pow(10000.0, -double(i) / 32.0);
        EXPECT_NEAR(r.cos.at({0, i}), std::cos(inv), 1e-6);
        EXPECT_NEAR(r.sin.at({0, i}), std::sin(inv), 1e-6);
    }
}

TEST(SttsTransformer, CodecKindWindowCacheAndInt8) {
    std::mt19937 rng(4);
    const size_t d = 32, heads = 2, ff = 64, n = 9, context = 3;
    auto source = std::make_shared<WeightSource>();
    const auto ref_layers = make_weights(*source, "transformer.", 2, d, 3 * d, ff, true, rng);
    source->insert("input_proj.weight", random({d, 16}, rng, 0.3f));
    // The output width equal to d has no weight here; only the second output, of width 8, needs a
    // projection, and its index 1 is part of the name.
    source->insert("output_proj.1.weight", random({8, d}, rng, 0.3f));
    ProjectedTransformer pt = ProjectedTransformer::load(WeightPath(source), 16, {d, 8}, d, heads, 2, 0.01, context,
                                                         10000.0f, ff);
    const StreamingTransformer& st = pt.transformer();
    const Tensor x = random({1, n, d}, rng, 1.0f);
    const Mat want = reference(rows_of(x), ref_layers, d, heads, heads, ff, context, false, true);
    // The codec kind accepts a budget of 0, because its cache is bounded by the context and not by
    // the budget. The same call would leave a flow state with no room.
    StreamingTransformerState whole = st.init_state(1, 0);
    expect_rows(st.forward(x, whole), want, 0, 1e-4, "codec one call");
    const KvCache& c = std::get<KvCache>(whole.layers[0]);
    // The offset counts the positions seen, 9 here, while the cache keeps just the last 2. Both
    // are needed: positions must go on counting after old keys have been dropped.
    EXPECT_EQ(c.offset, n);
    // One less than the context, since the current position takes the last place in its own
    // window.
    EXPECT_EQ(c.cached(), context - 1);
    StreamingTransformerState steps = st.init_state(1, 0);
    for (size_t p = 0; p < n; ++p) {
        expect_rows(st.forward(x.narrow(1, p, 1), steps), want, p, 1e-4, "codec steps");
        // Grows by one for each step until it reaches 2, then stays there: 1, 2, 2 and so on.
        EXPECT_EQ(std::get<KvCache>(steps.layers[1]).cached(), std::min(p + 1, context - 1));
    }
    StreamingTransformerState chunks = st.init_state(1, 0);
    // Each chunk is longer than the window of 3, so limiting the cache is not enough; the mask has
    // to hide older positions inside the chunk as well.
    expect_rows(st.forward(x.narrow(1, 0, 4), chunks), want, 0, 1e-4, "codec chunk 1");
    expect_rows(st.forward(x.narrow(1, 4, 5), chunks), want, 4, 1e-4, "codec chunk 2");
    // The projections: (1, 16, t) in, one output per width, the first the transformer's own.
    StreamingTransformerState ps = pt.init_state(1, 0);
    const std::vector<Tensor> outs = pt.forward(random({1, 16, 5}, rng, 1.0f), ps);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].shape(), (Shape{1, d, 5}));
    EXPECT_EQ(outs[1].shape(), (Shape{1, 8, 5}));

    // Int8 copies: prepared first, installed together, used for every projection; within 5% of the
    // output's largest magnitude, as the flow kind's Q8_0 weights.
    StreamingTransformer q = st;
    q.apply_q8(q.prepare_q8());
    StreamingTransformerState qs = q.init_state(1, 0);
    expect_rows(q.forward(x, qs), want, 0, 0.05 * largest(want), "int8");
    const auto& a = std::get<MimiStreamingMultiheadAttention>(q.layers()[0].self_attn);
    EXPECT_TRUE(a.in_proj_q8 && a.out_proj_q8 && q.layers()[1].linear1_q8);
    StreamingTransformer partial = st;
    std::vector<LayerQ8> one = partial.prepare_q8();
    // With one entry for two layers, the copies go to the layers in order and the rest keep their
    // float weights.
    one.pop_back();
    partial.apply_q8(std::move(one));
    EXPECT_TRUE(partial.layers()[0].linear1_q8.has_value());
    EXPECT_FALSE(partial.layers()[1].linear1_q8.has_value());
}

TEST(SttsTransformer, Refusals) {
    auto source = std::make_shared<WeightSource>();
    std::mt19937 rng(5);
    // The width of 1024 is for the head checks; the feed-forward width of 8 keeps the weights
    // small.
    make_weights(*source, "", 1, 1024, 3 * 1024, 8, false, rng);
    const WeightPath root(source);
    EXPECT_EQ(error_of([&] { StreamingTransformer::load(root, 1024, 3, 1, std::nullopt, 8, std::nullopt, 1e4f, std::nullopt); }),
              "the config's 3 attention heads do not divide its width 1024");
    // 16 heads divide 1024, so the first check passes and the key/value check is the one that
    // speaks.
    EXPECT_EQ(error_of([&] {
                  StreamingTransformer::load(root, 1024, 16, 1, std::nullopt, 8, std::nullopt, 1e4f,
                                             StreamingTransformer::FlowAttention{1024, 3});
              }),
              "the config's 3 key/value heads do not divide its 16 attention heads");
    // With no FlowAttention given, the codec kind is loaded, and the context matters only there. A
    // window of 0 would leave a position without even itself to attend to.
    EXPECT_EQ(error_of([&] { StreamingTransformer::load(root, 1024, 16, 1, std::nullopt, 8, size_t(0), 1e4f, std::nullopt); }),
              "the codec transformer's context is 0; it must be at least 1");
    EXPECT_EQ(error_of([&] {
                  StreamingTransformer::load(root, 1024, 16, 1, std::nullopt, 8, std::nullopt, 1e4f,
                                             StreamingTransformer::FlowAttention{1024, 16}, WeightType::Q4_0);
              }),
              "weight type q4_0 is not supported by this engine (only f32 and q8_0)");
    // Kind mismatch, and quantising the flow kind.
    auto flow_source = std::make_shared<WeightSource>();
    make_weights(*flow_source, "", 1, 32, 96, 64, false, rng);
    const StreamingTransformer flow = StreamingTransformer::load(WeightPath(flow_source), 32, 2, 1, std::nullopt, 64,
                                                                 std::nullopt, 1e4f, StreamingTransformer::FlowAttention{32, 2});
    // Both kinds load from the same source, so the refusal that follows can come only from the
    // kind of state passed in.
    const StreamingTransformer codec = StreamingTransformer::load(WeightPath(flow_source), 32, 2, 1, std::nullopt, 64, 4, 1e4f,
                                                                  std::nullopt);
    // The state comes from the codec transformer and goes to the flow one. The mismatch must be
    // reported before any layer's result is used.
    StreamingTransformerState wrong = codec.init_state(1, 4);
    EXPECT_EQ(error_of([&] { flow.forward(random({1, 1, 32}, rng, 1.0f), wrong); }), "attention kind and state type mismatch");
    EXPECT_EQ(error_of([&] { flow.prepare_q8(); }), "only a Mimi transformer can be quantized this way");
}

// ---- streaming convolutions ----------------------------------------------------------------------

// Plain causal convolution of a whole signal with `left` zeros (or copies of the first sample) in front.
std::vector<double> conv_ref(const Tensor& x, const Tensor& w, const std::optional<Tensor>& bias, size_t stride,
                             size_t dilation, size_t left, bool replicate, size_t& out_len) {
    const size_t cin = x.shape()[1], L = x.shape()[2], cout = w.shape()[0], k = w.shape()[2];
    // Reads a sample at a signed time. Negative times lie in the padding before the signal.
    auto at = [&](size_t c, int64_t t) -> double {
        if (t < 0) return replicate ? x.at({0, c, 0}) : 0.0;
        return x.at({0, c, size_t(t)});
    };
    // The span is the stretch of input under one kernel: kernel 3 with dilation 2 covers (3 - 1) *
    // 2 + 1 = 5 samples.
    const size_t total = L + left, span = (k - 1) * dilation + 1;
    // The sizes are unsigned, so a signal shorter than the span is caught before the subtraction,
    // which would wrap round. For kernel 4, stride 2, 14 samples and 2 in front: (16 - 4) / 2 + 1
    // = 7.
    out_len = total < span ? 0 : (total - span) / stride + 1;
    std::vector<double> y(cout * out_len);
    for (size_t o = 0; o < cout; ++o)
        for (size_t p = 0; p < out_len; ++p) {
            double s = bias ? bias->at({o}) : 0.0;
            for (size_t c = 0; c < cin; ++c)
                for (size_t i = 0; i < k; ++i) s += w.at({o, c, i}) * at(c, int64_t(p * stride + i * dilation) - int64_t(left));
            y[o * out_len + p] = s;
        }
    return y;
}

TEST(SttsConv, StreamingEqualsWhole) {
    std::mt19937 rng(6);
    struct Case {
        size_t cin, cout, k, stride, dilation;
        PadMode mode;
        std::vector<size_t> chunks;
    };
    // The chunk lengths are multiples of the stride, so no samples are left over between calls.
    // The second case begins with a chunk of 1 sample, far below its span of 5, and the two with
    // kernel equal to stride need no history at all.
    const Case cases[] = {
        {3, 4, 4, 2, 1, PadMode::Constant, {4, 4, 6}},  {2, 3, 3, 1, 2, PadMode::Constant, {1, 5, 2}},
        {2, 2, 4, 1, 1, PadMode::Replicate, {3, 2, 5}}, {4, 4, 1, 1, 1, PadMode::Replicate, {3, 3}},
        {2, 2, 2, 2, 1, PadMode::Constant, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k" << c.k << " s" << c.stride << " d" << c.dilation);
        auto source = std::make_shared<WeightSource>();
        source->insert("conv.weight", random({c.cout, c.cin, c.k}, rng, 0.5f));
        source->insert("conv.bias", random({c.cout}, rng, 0.5f));
        const StreamingConv1d conv = StreamingConv1d::load(WeightPath(source), c.cin, c.cout, c.k, c.stride, c.dilation,
                                                           c.mode, 1, true);
        size_t total = 0;
        for (size_t n : c.chunks) total += n;
        const Tensor x = random({1, c.cin, total}, rng, 1.0f);
        StreamingConv1dState state = conv.init_state(1);
        std::vector<Tensor> outs;
        size_t at = 0;
        for (size_t n : c.chunks) {
            // The state carries the end of each chunk into the next call; the slices themselves do
            // not overlap.
            outs.push_back(conv.forward(x.narrow(2, at, n), state));
            at += n;
        }
        const Tensor y = tensor::cat(outs, 2);
        size_t len = 0;
        // The history in front of the signal is the span less the stride: 4 - 2 = 2 in the first
        // case and 5 - 1 = 4 in the second. With it, n samples give exactly n / stride outputs.
        const size_t g = (c.k - 1) * c.dilation + 1 - c.stride;
        const std::vector<double> want = conv_ref(x, conv.conv.weight, conv.conv.bias, c.stride, c.dilation, g,
                                                  c.mode == PadMode::Replicate, len);
        // Fatal on a mismatch, because the loops below index y up to len.
        ASSERT_EQ(y.shape()[2], len);
        for (size_t o = 0; o < c.cout; ++o)
            for (size_t p = 0; p < len; ++p) EXPECT_NEAR(y.at({0, o, p}), want[o * len + p], 1e-4);

        // The ELU taken on the way in gives the same bits and carries the same tail as an ELU before.
        StreamingConv1dState fused = conv.init_state(1), apart = conv.init_state(1);
        at = 0;
        for (size_t n : c.chunks) {
            const Tensor chunk = x.narrow(2, at, n);
            EXPECT_EQ(conv.forward_elu(chunk, fused).to_vector(), conv.forward(tensor::elu(chunk, 1.0f), apart).to_vector());
            // The tail of the separate path comes from input that has been through the ELU, so the
            // fused path must carry activated samples too and not activate them again in the next
            // call.
            EXPECT_EQ(fused.prev_xs.to_vector(), apart.prev_xs.to_vector());
            at += n;
        }
    }
}

TEST(SttsConv, TransposedStreamingEqualsWholeWithTheBiasOnce) {
    std::mt19937 rng(7);
    // Neighbouring outputs overlap by kernel less stride: 2, 3, 0 and 3 samples. The third pair
    // has no overlap to carry over.
    for (const auto& [k, s] : {std::pair<size_t, size_t>{4, 2}, {6, 3}, {3, 3}, {5, 2}}) {
        auto source = std::make_shared<WeightSource>();
        source->insert("convtr.weight", random({3, 2, k}, rng, 0.5f));
        source->insert("convtr.bias", random({2}, rng, 0.5f));
        const StreamingConvTranspose1d tr = StreamingConvTranspose1d::load(WeightPath(source), 3, 2, k, s, 1, true);
        const Tensor x = random({1, 3, 7}, rng, 1.0f);
        StreamingConvTr1dState state = tr.init_state(1);
        std::vector<Tensor> outs;
        size_t at = 0;
        for (size_t n : {2, 1, 4}) {
            outs.push_back(tr.forward(x.narrow(2, at, n), state));
            // Each call gives out only the samples that later input can no longer change, and
            // holds back the overlap.
            EXPECT_EQ(outs.back().shape()[2], n * s);
            at += n;
        }
        const Tensor y = tensor::cat(outs, 2);
        // The whole transposed convolution is longer by the overlap: for kernel 4 and stride 2 it
        // has 6 * 2 + 4 = 16 samples against 14 streamed. The comparison stops at 7 * s.
        const Tensor whole = tensor::conv_transpose1d(x, tr.convtr.weight, tr.convtr.bias, {s, 0, 0, 1});
        EXPECT_EQ(y.shape()[2], 7 * s);
        for (size_t o = 0; o < 2; ++o)
            for (size_t p = 0; p < 7 * s; ++p) EXPECT_NEAR(y.at({0, o, p}), whole.at({0, o, p}), 1e-5) << k << " " << s;
    }
}

TEST(SttsConv, Int8PathsAndRefusals) {
    std::mt19937 rng(8);
    auto source = std::make_shared<WeightSource>();
    source->insert("conv.weight", random({8, 32, 3}, rng, 0.3f));
    source->insert("conv.bias", random({8}, rng, 0.3f));
    source->insert("convtr.weight", random({64, 4, 4}, rng, 0.3f));
    source->insert("convtr.bias", random({4}, rng, 0.3f));
    StreamingConv1d conv = StreamingConv1d::load(WeightPath(source), 32, 8, 3, 1, 1, PadMode::Constant, 1, true);
    StreamingConvTranspose1d tr = StreamingConvTranspose1d::load(WeightPath(source), 64, 4, 4, 2, 1, true);
    const Tensor x = random({1, 32, 10}, rng, 1.0f), xt = random({1, 64, 5}, rng, 1.0f);
    StreamingConv1dState cs = conv.init_state(1);
    StreamingConvTr1dState ts = tr.init_state(1);
    // Run in float first, since the lines below switch these same two objects to int8.
    const Tensor yf = conv.forward(x, cs), tf = tr.forward(xt, ts);
    conv.conv.q8 = conv.conv.prepare_q8();
    tr.convtr.q8 = tr.convtr.prepare_q8();
    // Fresh states, so that the int8 runs start from the same history as the float runs did.
    StreamingConv1dState cs8 = conv.init_state(1);
    StreamingConvTr1dState ts8 = tr.init_state(1);
    const Tensor y8 = conv.forward(x, cs8), t8 = tr.forward(xt, ts8);
    // The shapes are fatal checks because the loops below index both results by the float count.
    ASSERT_EQ(y8.shape(), yf.shape());
    ASSERT_EQ(t8.shape(), tf.shape());
    for (size_t i = 0; i < yf.numel(); ++i) EXPECT_NEAR(y8.to_vector()[i], yf.to_vector()[i], 0.1);
    for (size_t i = 0; i < tf.numel(); ++i) EXPECT_NEAR(t8.to_vector()[i], tf.to_vector()[i], 0.1);
    // An empty chunk on the int8 path names the carried-over length.
    EXPECT_EQ(error_of([&] { conv.forward(Tensor::zeros({1, 32, 0}), cs8); }), "conv input of length 2 is shorter than its kernel");

    // The first two load without complaint and are refused only when int8 copies are asked for; 96
    // inputs per output is 32 channels times kernel 3. The next four fail in load: 3 groups divide
    // neither 32 nor 8, and a span shorter than the stride would make the history negative. The
    // last fails in forward, where one sample is less than one stride.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] {
             auto s = std::make_shared<WeightSource>();
             s->insert("conv.weight", Tensor::zeros({4, 32, 3}));
             StreamingConv1d::load(WeightPath(s), 32, 4, 3, 2, 1, PadMode::Constant, 1, false).conv.prepare_q8();
         },
         "cannot quantize a conv with stride 2, 1 groups and 96 inputs per output"},
        {[&] {
             auto s = std::make_shared<WeightSource>();
             s->insert("convtr.weight", Tensor::zeros({64, 4, 3}));
             StreamingConvTranspose1d::load(WeightPath(s), 64, 4, 3, 2, 1, false).convtr.prepare_q8();
         },
         "cannot quantize a transposed conv with kernel 3, stride 2, 1 groups and 64 inputs"},
        {[&] { StreamingConv1d::load(WeightPath(source), 32, 8, 3, 0, 1, PadMode::Constant, 1, false); },
         "a convolution needs a kernel, stride, dilation and groups of at least 1"},
        {[&] { StreamingConv1d::load(WeightPath(source), 32, 8, 3, 1, 1, PadMode::Constant, 3, false); },
         "a convolution of 32 to 8 channels cannot have 3 groups"},
        {[&] { StreamingConv1d::load(WeightPath(source), 32, 8, 2, 3, 1, PadMode::Constant, 1, false); },
         "a convolution's kernel span 2 is shorter than its stride 3"},
        {[&] { StreamingConvTranspose1d::load(WeightPath(source), 64, 4, 4, 5, 1, false); },
         "a transposed convolution's kernel 4 is shorter than its stride 5"},
        {[&] {
             auto s = std::make_shared<WeightSource>();
             s->insert("conv.weight", Tensor::zeros({2, 2, 4}));
             const StreamingConv1d c = StreamingConv1d::load(WeightPath(s), 2, 2, 4, 2, 1, PadMode::Constant, 1, false);
             StreamingConv1dState st = c.init_state(1);
             c.forward(Tensor::zeros({1, 2, 1}), st);
         },
         "a chunk of 1 samples is shorter than the stride 2"},
    };
    for (const auto& [f, message] : refusals) EXPECT_EQ(error_of(f), message);

    // Padding to whole frames.
    EXPECT_EQ(pad_for_conv1d(Tensor::zeros({1, 1, 10}), 4, 4).shape()[2], 12u);
    const Tensor twelve = Tensor::zeros({1, 1, 12});
    // A length that already fits is returned without copying.
    EXPECT_TRUE(pad_for_conv1d(twelve, 4, 4).shares_storage(twelve));
    // An empty signal stays empty and is not padded to one frame.
    EXPECT_EQ(pad_for_conv1d(Tensor::zeros({1, 1, 0}), 4, 4).shape()[2], 0u);
}

}  // namespace
