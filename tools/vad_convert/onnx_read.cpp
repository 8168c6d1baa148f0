// Protocol-buffer walking for ONNX: ModelProto.graph (7) -> GraphProto { node (1), initializer (5) };
// NodeProto { output (2), op_type (4), attribute (5) }; AttributeProto { name (1), t (5), g (6),
// graphs (11) }; TensorProto { dims (1), data_type (2), float_data (4), name (8), raw_data (9) }.
#include "vad_convert/onnx_read.h"

#include <cstring>

namespace {

// Collects the tensors stored in an ONNX file by descending from model to graph, node and
// attribute, and from there into nested graphs. Each level runs a walker over its own bytes, picks
// the fields it knows and passes over the rest. Spans point into the caller's buffer, which must
// stay in place during the read, while names and values are copied into the result. A failure at
// any level returns false with why set and stops the whole read; the output may then hold the
// tensors found so far. max_depth bounds the recursion through nested graphs.
constexpr int max_depth = 64;

// A view that owns nothing; copying it copies no bytes.
struct span {
    const uint8_t* p = nullptr;
    size_t n = 0;
};

// One field: its number, wire type and value (varint, or the bytes of a length-delimited field).
struct field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t varint = 0;
    span bytes;
};

// Steps through one message field by field. at_ never passes s_.n, so the remainder s_.n - at_
// used in the length checks cannot wrap.
class walker {
public:
    explicit walker(span s) : s_(s) {}
    bool done() const { return at_ >= s_.n; }
    // False with why on a malformed field.
    bool next(field& f, std::string& why) {
        uint64_t key = 0;
        if (!varint(key)) return fail(why, "a field key runs past the end");
        // The low three bits are the wire type and the rest the field number: key 0x3A (58) is
        // field 7 with wire type 2.
        f.number = uint32_t(key >> 3);
        f.wire = uint32_t(key & 7);
        if (f.number == 0) return fail(why, "a field numbered 0");
        switch (f.wire) {
            case 0:
                if (!varint(f.varint)) return fail(why, "a number runs past the end");
                return true;
            case 1:
                // Fixed-width values are stepped over without being stored, so f carries only
                // their number and wire type.
                if (s_.n - at_ < 8) return fail(why, "a fixed 64-bit field runs past the end");
                at_ += 8;
                return true;
            case 5:
                if (s_.n - at_ < 4) return fail(why, "a fixed 32-bit field runs past the end");
                at_ += 4;
                return true;
            case 2: {
                uint64_t len = 0;
                if (!varint(len)) return fail(why, "a length runs past the end");
                // Comparing with the remainder, not adding len to at_, keeps a huge length from
                // wrapping round and passing.
                if (len > s_.n - at_) return fail(why, "a field's length runs past the end");
                f.bytes = {s_.p + at_, size_t(len)};
                at_ += size_t(len);
                return true;
            }
            default:
                return fail(why, "an unknown wire type " + std::to_string(f.wire));
        }
    }

private:
    span s_;
    size_t at_ = 0;

    bool varint(uint64_t& v) {
        v = 0;
        // Seven bits per byte, lowest group first, with the high bit meaning more follow: AC 02 is
        // 0x2C + (2 << 7) = 300.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= s_.n) return false;
            const uint8_t b = s_.p[at_++];
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;  // more than ten bytes
    }
    static bool fail(std::string& why, const std::string& what) {
        why = what;
        return false;
    }
};

// Packed varints (repeated int64 dims).
bool read_varints(span s, std::vector<int64_t>& out, std::string& why) {
    size_t at = 0;
    while (at < s.n) {
        uint64_t v = 0;
        int shift = 0;
        for (;;) {
            // Checked before each byte, so a number cut off at the end of the span and one longer
            // than ten bytes both fail.
            if (at >= s.n || shift >= 64) {
                why = "a packed number runs past the end";
                return false;
            }
            const uint8_t b = s.p[at++];
            v |= uint64_t(b & 0x7f) << shift;
            shift += 7;
            if (!(b & 0x80)) break;
        }
        // Appends without clearing, so dims spread over several fields add up in order. The cast
        // brings a negative number back from its two's complement form.
        out.push_back(int64_t(v));
    }
    return true;
}

// Gathers the fields first and checks them afterwards, since the data may come before the dims or
// the type in the bytes.
bool read_tensor(span s, int32_t graph, onnx_tensor& t, std::string& why) {
    t = {};
    t.graph = graph;
    walker w(s);
    span raw;
    bool has_raw = false;
    std::vector<float> floats;
    while (!w.done()) {
        field f;
        if (!w.next(f, why)) return false;
        if (f.number == 1) {
            // Repeated numbers may be stored one per field or packed into one; both forms end in
            // the same list.
            if (f.wire == 0)
                t.dims.push_back(int64_t(f.varint));
            else if (f.wire == 2 && !read_varints(f.bytes, t.dims, why))
                return false;
        } else if (f.number == 2 && f.wire == 0) {
            t.data_type = int32_t(f.varint);
        } else if (f.number == 8 && f.wire == 2) {
            t.name.assign(reinterpret_cast<const char*>(f.bytes.p), f.bytes.n);
        } else if (f.number == 9 && f.wire == 2) {
            raw = f.bytes;
            has_raw = true;
        } else if (f.number == 4 && f.wire == 2) {
            if (f.bytes.n % 4) {
                why = "tensor " + t.name + ": float data is not whole numbers";
                return false;
            }
            // Float data may arrive in several fields, so each block goes behind the earlier ones.
            const size_t n = f.bytes.n / 4;
            const size_t old = floats.size();
            floats.resize(old + n);
            if (n) std::memcpy(floats.data() + old, f.bytes.p, f.bytes.n);
        }
    }
    // Tensors of other element types keep their name, dims and type but get no values, and their
    // dims are not range-checked.
    if (t.data_type != 1) return true;
    // The value count from the dims, with overflow caught.
    uint64_t count = 1;
    for (int64_t d : t.dims) {
        // Dividing the limit by d tests the product before it is formed. The count stays at or
        // below 2^40, so count * 4 cannot overflow: 2^20 by 2^20 passes, and a further dim of 2
        // fails. No dims at all means one value.
        if (d < 0 || (d != 0 && count > (uint64_t(1) << 40) / uint64_t(d))) {
            why = "tensor " + t.name + ": dims out of range";
            return false;
        }
        count *= uint64_t(d);
    }
    // Raw data wins when both forms are present. The flag tells an empty raw field from an absent
    // one.
    if (has_raw) {
        if (raw.n != count * 4) {
            why = "tensor " + t.name + ": " + std::to_string(raw.n) + " bytes of data for " + std::to_string(count) +
                  " values";
            return false;
        }
        t.values.resize(size_t(count));
        if (raw.n) std::memcpy(t.values.data(), raw.p, raw.n);  // little-endian float32, as on this machine
    } else {
        if (floats.size() != count) {
            why = "tensor " + t.name + ": " + std::to_string(floats.size()) + " values for " + std::to_string(count);
            return false;
        }
        t.values = std::move(floats);
    }
    return true;
}

// Declared ahead because graphs, nodes and attributes call each other in a circle.
bool read_graph(span s, int depth, onnx_contents& out, std::string& why);

bool read_attribute(span s, int depth, bool constant, onnx_contents& out, int32_t graph, std::string& why) {
    walker w(s);
    std::string name;
    // Held back until the loop ends, because the attribute's name may follow its contents.
    std::vector<span> tensors, graphs;
    while (!w.done()) {
        field f;
        if (!w.next(f, why)) return false;
        if (f.number == 1 && f.wire == 2)
            name.assign(reinterpret_cast<const char*>(f.bytes.p), f.bytes.n);
        else if (f.number == 5 && f.wire == 2)
            tensors.push_back(f.bytes);
        else if ((f.number == 6 || f.number == 11) && f.wire == 2)
            graphs.push_back(f.bytes);
    }
    if (constant && name == "value")
        for (span t : tensors) {
            onnx_tensor x;
            if (!read_tensor(t, graph, x, why)) return false;
            // A Constant's tensor is kept only under its own name. An unnamed one is still parsed,
            // and can fail the read, but is then dropped.
            if (!x.name.empty()) out.tensors.push_back(std::move(x));
        }
    // Nested graphs are followed whatever the attribute or operator is called, so tensors inside
    // branch and loop bodies are found too.
    for (span g : graphs)
        if (!read_graph(g, depth + 1, out, why)) return false;
    return true;
}

bool read_node(span s, int depth, onnx_contents& out, int32_t graph, std::string& why) {
    walker w(s);
    std::string op;
    std::vector<span> attributes;
    while (!w.done()) {
        field f;
        if (!w.next(f, why)) return false;
        if (f.number == 4 && f.wire == 2)
            op.assign(reinterpret_cast<const char*>(f.bytes.p), f.bytes.n);
        else if (f.number == 5 && f.wire == 2)
            attributes.push_back(f.bytes);
    }
    // Attributes wait until the whole node is read, since only its operator type tells whether a
    // "value" tensor counts.
    for (span a : attributes)
        if (!read_attribute(a, depth, op == "Constant", out, graph, why)) return false;
    return true;
}

bool read_graph(span s, int depth, onnx_contents& out, std::string& why) {
    // The outermost graph has depth 0, so depth 64 is still read and 65 is refused. Without the
    // limit a deeply nested file could exhaust the stack.
    if (depth > max_depth) {
        why = "graphs nested deeper than " + std::to_string(max_depth);
        return false;
    }
    // The number is taken before any child is read, so a graph comes ahead of those nested in it.
    // Tensors carry it, which keeps equal names from different graphs apart.
    const int32_t graph = out.graphs++;
    walker w(s);
    while (!w.done()) {
        field f;
        if (!w.next(f, why)) return false;
        if (f.wire != 2) continue;
        if (f.number == 1) {
            if (!read_node(f.bytes, depth, out, graph, why)) return false;
        } else if (f.number == 5) {
            onnx_tensor t;
            if (!read_tensor(f.bytes, graph, t, why)) return false;
            out.tensors.push_back(std::move(t));
        }
    }
    return true;
}

}  // namespace

bool onnx_read(const uint8_t* data, size_t size, onnx_contents& out, std::string& why) {
    out = {};
    walker w({data, size});
    bool graph_seen = false;
    while (!w.done()) {
        field f;
        if (!w.next(f, why)) return false;
        if (f.number == 7 && f.wire == 2) {
            if (!read_graph(f.bytes, 0, out, why)) return false;
            graph_seen = true;
        }
    }
    // Empty input has no fields and passes the loop without an error, so this is the test that
    // refuses it, along with other messages that hold no graph field.
    if (!graph_seen) {
        why = "no graph: not an ONNX model";
        return false;
    }
    return true;
}
