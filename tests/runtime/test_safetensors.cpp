// The safetensors header reader's memory: a header is checked as it is read, so what reading or refusing
// it takes from the heap grows with the tensors and metadata texts it describes, never with the bytes of
// values it is refused for. Measured with this program's own operator new and delete,
// which count the live heap bytes and their peak. (The checks and their reasons are tested beside the
// detector's and the voice engine's readers, in test_vad_reader.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "runtime/safetensors.h"

namespace {

// Live heap bytes and their highest point, kept by the operators below (the tests run on one thread).
size_t heap_live = 0;
size_t heap_peak = 0;

// Each block carries its size in front of it, 16 bytes to keep the alignment new promises.
constexpr size_t block_head = 16;

void* counted_new(size_t n) {
    void* p = std::malloc(n + block_head);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    heap_live += n;
    if (heap_live > heap_peak) heap_peak = heap_live;
    return static_cast<char*>(p) + block_head;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - block_head;
    heap_live -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }

namespace {

constexpr size_t sixteen_mib = size_t(16) << 20;

// The most the reader took from the heap, over what was live before, while it read `header`.
size_t reader_heap(const std::string& header, uint64_t data_size, bool& read, std::string& why, size_t& entries,
                   size_t& texts) {
    vek_st_header h;
    why.clear();
    why.reserve(256);  // the reason's own bytes are not the reader's
    const size_t before = heap_live;
    heap_peak = heap_live;
    read = vek_st_read_header(header, data_size, h, why);
    const size_t most = heap_peak - before;
    entries = h.entries.size();
    texts = h.metadata.size();
    return most;
}

// "0,0,0,..." until the text reaches `size` bytes (the last item may be cut to fit).
std::string zeros_until(std::string text, size_t size, const std::string& close) {
    while (text.size() + 2 + close.size() <= size) text += "0,";
    while (text.size() + 1 + close.size() <= size) text += "0";
    if (text.back() == ',') text.pop_back();
    return text + close;
}

TEST(SafetensorsHeader, ValuesItIsRefusedForCostNothing) {
    const std::string entry = R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4],)";
    const struct {
        const char* what;
        std::string header;
        std::string why;  // the start of the reason
    } cases[] = {
        {"one array of zeros", zeros_until("[", sixteen_mib, "]"), "the header is not a JSON object"},
        {"zeros in a field the format does not define", zeros_until(entry + R"("note":[)", sixteen_mib, "]}}"),
         "tensor \"t\": its entry has a field \"note\" the format does not define"},
        {"a shape of a million dimensions", zeros_until(R"({"t":{"dtype":"F32","shape":[)", sixteen_mib, "]}}"),
         "tensor \"t\": more than 8 dimensions"},
        {"a million offsets", zeros_until(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[)", sixteen_mib, "]}}"),
         "tensor \"t\": no data_offsets"},
        {"zeros as a metadata value", zeros_until(R"({"__metadata__":{"k":[)", sixteen_mib, "]}}"),
         "__metadata__ \"k\" is not a text"},
        {"arrays inside arrays as a shape",
         R"({"t":{"dtype":"F32","shape":)" + std::string(sixteen_mib, '[') + std::string(sixteen_mib, ']') + "}}",
         "tensor \"t\": a dimension is not a count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool read = false;
        std::string why;
        size_t entries = 0, texts = 0;
        const size_t took = reader_heap(c.header, 4, read, why, entries, texts);
        EXPECT_FALSE(read);
        EXPECT_EQ(why.substr(0, c.why.size()), c.why);
        EXPECT_LT(took, size_t(64) << 10) << "bytes taken for a header of " << c.header.size();
    }
}

TEST(SafetensorsHeader, MemoryGrowsWithTensorsAndTexts) {
    // As many small tensors, and as many small metadata texts, as 16 MiB hold: a bounded cost for each.
    std::string tensors = "{";
    uint64_t n = 0;
    for (; tensors.size() < sixteen_mib - 100; ++n)
        tensors += (n ? ",\"" : "\"") + std::to_string(n) + R"(":{"dtype":"U8","shape":[1],"data_offsets":[)" +
                   std::to_string(n) + "," + std::to_string(n + 1) + "]}";
    tensors += "}";
    std::string metadata = R"({"__metadata__":{)";
    uint64_t m = 0;
    for (; metadata.size() < sixteen_mib - 100; ++m) metadata += (m ? ",\"" : "\"") + std::to_string(m) + "\":\"v\"";
    metadata += "}}";

    bool read = false;
    std::string why;
    size_t entries = 0, texts = 0;
    const size_t for_tensors = reader_heap(tensors, n, read, why, entries, texts);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(entries, n);
    // An entry, its shape, the growth of the list that holds them and the sorting of names and ranges;
    // the entries themselves are seen, so the heap is really counted.
    EXPECT_GT(for_tensors, n * sizeof(vek_st_entry));
    EXPECT_LT(for_tensors, n * 400) << n << " tensors";
    const size_t for_texts = reader_heap(metadata, 0, read, why, entries, texts);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(texts, m);
    // A text's bytes and two ends, the growth of the lists that hold them and the sorting of keys.
    EXPECT_GT(for_texts, m * 2 * sizeof(uint64_t));
    EXPECT_LT(for_texts, m * 100) << m << " texts";
}

}  // namespace
