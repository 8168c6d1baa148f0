// What a synthesiser offers the voice catalog: its registered voice names and registering a voice file.
#pragma once
#include <string>
#include <vector>

namespace stts {

class SynthApi {
public:
    virtual ~SynthApi() = default;
    // The registered voice names, in name order.
    virtual std::vector<std::string> voices() const = 0;
    // Loads a voice file and registers it under the name (replacing one of that name); throws Error.
    virtual void add_voice_file(const std::string& name, const std::string& path) = 0;
};

}  // namespace stts
