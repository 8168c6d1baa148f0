// Small synthetic model files from the model-file maker: written into a test's own folder, or once per
// program into a folder its tests share (removed when the program ends); and a table read back as floats.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/gguf.h"
#include "maker/maker.h"
#include "temp_dir.h"

using maker_opts = std::map<std::string, std::string>;

// Writes a tiny model of the kind to path; a writer that fails fails the test.
inline std::string write_model_at(const std::string& kind, const std::string& path, const maker_opts& opts,
                                  uint64_t seed) {
    maker_args a;
    a.out = path;
    a.seed = seed;
    a.opts = opts;
    std::string err;
    EXPECT_TRUE(maker_run(kind, a, err)) << kind << ": " << err;
    return a.out;
}

// Writes a model of the kind to d.path(name).
inline std::string write_model(const std::string& kind, const morvel_test::temp_dir& d, const std::string& name,
                               const maker_opts& opts, uint64_t seed) {
    return write_model_at(kind, d.path(name), opts, seed);
}

inline std::string write_voice(const morvel_test::temp_dir& d, const maker_opts& opts, const std::string& name,
                               uint64_t seed) {
    return write_model("voice", d, name, opts, seed);
}

// The folder the program's tests share for files written once, and its name.
inline const morvel_test::temp_dir& made_dir() {
    static const morvel_test::temp_dir shared("morvel_made");
    return shared;
}
inline const std::string& made_folder() {
    static const std::string folder = made_dir().dir.string();
    return folder;
}

// A model of the kind at made_folder()/name.gguf, written at the first call for that kind and name.
inline std::string made_model(const std::string& kind, const std::string& name, const maker_opts& opts, uint64_t seed) {
    static std::map<std::string, std::string> done;
    const std::string key = kind + "/" + name;
    if (auto it = done.find(key); it != done.end()) return it->second;
    return done[key] = write_model(kind, made_dir(), name + ".gguf", opts, seed);
}

// Every value of a table as floats (rows of ne[0], planes after one another).
inline std::vector<float> values(const vek_tensor* t) {
    const auto* b = static_cast<const uint8_t*>(t->data);
    if (t->type == VEK_TYPE_F32) return std::vector<float>((const float*)b, (const float*)b + t->nelements());
    return maker_dequantize(t->type, b, t->nelements());
}
