// The voice model's weight types as the synthesiser names them (in its order), the compute devices,
// their text forms, and which device runs which weight type.
#pragma once
#include <string>
#include <string_view>

#include "transformer/weight_type.h"

namespace stts {

enum class Quant { F32, Q8_0, Q8_1, Q8K, Q6K, Q5_0, Q5_1, Q5K, Q4_0, Q4_1, Q4K };

std::string_view quant_name(Quant q);
// Trimmed and lower-cased: "f32"/"none", "q8_0"/"q8", "q5_0"/"q5", "q4_0"/"q4" and the other names;
// anything else is an Error (InvalidArgument) quoting the text as given.
Quant quant_from_str(std::string_view text);
// The model layers' block format of a weight type.
WeightType weight_type_of(Quant q);

enum class DeviceKind { Auto, Cpu, Cuda, Vulkan, Metal };

std::string_view device_debug_name(DeviceKind d);  // "Auto", "Cpu", ...
DeviceKind device_from_str(std::string_view text);

// Throws Error (Unsupported) when the weight type cannot run on the device, or the device is not in
// this build (only the processor is).
void check_device(Quant q, DeviceKind d);

}  // namespace stts
