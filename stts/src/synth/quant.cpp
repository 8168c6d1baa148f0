/*
 * Turns the names of weight types and devices into enum values and back, and decides which pairs
 * of them may run. Printing and parsing a weight type go through one table, so a printed name
 * reads back as the same value. Both parsers trim and lower-case first, but quote the raw text
 * when they refuse it. check_device asks first whether the weight type suits the device, and then
 * whether this build has the device at all.
 */
#include "synth/quant.h"

#include <array>
#include <utility>

#include "error.h"
#include "preprocess/chars.h"

namespace stts {

namespace {

// Needs one row for each Quant: without a row a value would print as "?" and its own name would be
// refused by quant_from_str.
constexpr std::array<std::pair<Quant, std::string_view>, 11> names = {{
    {Quant::F32, "f32"},
    {Quant::Q8_0, "q8_0"},
    {Quant::Q8_1, "q8_1"},
    {Quant::Q8K, "q8k"},
    {Quant::Q6K, "q6k"},
    {Quant::Q5_0, "q5_0"},
    {Quant::Q5_1, "q5_1"},
    {Quant::Q5K, "q5k"},
    {Quant::Q4_0, "q4_0"},
    {Quant::Q4_1, "q4_1"},
    {Quant::Q4K, "q4k"},
}};

// White space off both ends, lower-cased: the form both parsers compare.
std::string trimmed_lower(std::string_view text) { return preprocess::lower_text(preprocess::trim_text(text)); }

struct DeviceRow {
    DeviceKind device;
    const char* name;
    bool available;
};
// The GPU back ends this build knows of; the processor is always there and is not a row.
constexpr DeviceRow device_table[] = {
    {DeviceKind::Cuda, "cuda", false},
    {DeviceKind::Vulkan, "vulkan", false},
    {DeviceKind::Metal, "metal", false},
};

}  // namespace

std::string_view quant_name(Quant q) {
    for (const auto& [value, name] : names)
        if (value == q) return name;
    return "?";
}

Quant quant_from_str(std::string_view text) {
    const std::string t = trimmed_lower(text);
    // The short forms have no rows in the table, so they are matched here: " Q8 " becomes "q8" and
    // gives Q8_0, while "q6" matches nothing and is refused.
    if (t == "none") return Quant::F32;
    if (t == "q8") return Quant::Q8_0;
    if (t == "q5") return Quant::Q5_0;
    if (t == "q4") return Quant::Q4_0;
    for (const auto& [value, name] : names)
        if (t == name) return value;
    throw Error::invalid_argument("unsupported quantization '" + std::string(text) +
                                  "'; expected one of f32, q8_0, q8_1, q8k, q6k, q5_0, q5_1, q5k, q4_0, q4_1, q4k");
}

WeightType weight_type_of(Quant q) {
    switch (q) {
    case Quant::F32: return WeightType::F32;
    case Quant::Q8_0: return WeightType::Q8_0;
    case Quant::Q8_1: return WeightType::Q8_1;
    case Quant::Q8K: return WeightType::Q8K;
    case Quant::Q6K: return WeightType::Q6K;
    case Quant::Q5_0: return WeightType::Q5_0;
    case Quant::Q5_1: return WeightType::Q5_1;
    case Quant::Q5K: return WeightType::Q5K;
    case Quant::Q4_0: return WeightType::Q4_0;
    case Quant::Q4_1: return WeightType::Q4_1;
    case Quant::Q4K: return WeightType::Q4K;
    }
    // Reached only by a value outside the enum, since the switch covers every enumerator.
    return WeightType::F32;
}

std::string_view device_debug_name(DeviceKind d) {
    switch (d) {
    case DeviceKind::Auto: return "Auto";
    case DeviceKind::Cpu: return "Cpu";
    case DeviceKind::Cuda: return "Cuda";
    case DeviceKind::Vulkan: return "Vulkan";
    case DeviceKind::Metal: return "Metal";
    }
    return "?";
}

DeviceKind device_from_str(std::string_view text) {
    const std::string t = trimmed_lower(text);
    if (t == "auto") return DeviceKind::Auto;
    if (t == "cpu") return DeviceKind::Cpu;
    if (t == "cuda") return DeviceKind::Cuda;
    if (t == "vulkan") return DeviceKind::Vulkan;
    if (t == "metal") return DeviceKind::Metal;
    throw Error::invalid_argument("unknown device '" + std::string(text) + "'; expected auto, cpu, cuda, vulkan or metal");
}

void check_device(Quant q, DeviceKind d) {
    // Auto counts as the processor, so it takes every weight type and never gets to the table.
    const DeviceKind device = d == DeviceKind::Auto ? DeviceKind::Cpu : d;
    // F32 passes on each device and Q8_0 also on Cuda, while Q4K on Cuda stops here.
    const bool runs = device == DeviceKind::Cpu || q == Quant::F32 || (device == DeviceKind::Cuda && q == Quant::Q8_0);
    if (!runs)
        throw Error::unsupported("quantization (" + std::string(quant_name(q)) +
                                 ") runs on the CPU, and q8_0 on CUDA too, but the selected device is " +
                                 std::string(device_debug_name(device)));
    if (device == DeviceKind::Cpu) return;
    // Passing the rule above is not enough: F32 on Cuda gets this far, finds its row marked as not
    // available, and is refused with "cpu" as the only choice.
    for (const DeviceRow& row : device_table) {
        if (row.device != device || row.available) continue;
        std::string available;
        for (const DeviceRow& r : device_table)
            if (r.available) available += std::string(r.name) + ", ";
        available += "cpu";
        throw Error::unsupported("device '" + std::string(row.name) + "' is not available in this build; available devices: " +
                                 available);
    }
}

}  // namespace stts
