// Turns the trained speech detector published as an ONNX model (the 16 kHz network) into the tables of
// silero_vad.safetensors, under the names and shapes the detector reads.
#pragma once
#include <string>
#include <vector>

#include "maker/vad_maker.h"
#include "vad_convert/onnx_read.h"

// Picks the 16 kHz network's tables (the graph whose front transform has 258 rows of 256) and renames
// them; false with a reason when a table is missing or has another shape.
bool vad_from_onnx(const onnx_contents& model, std::vector<vad_maker_table>& tables, std::string& why);

// Reads the ONNX model at onnx_path and writes the detector's file at out_path; false with a reason (the
// file that could not be read or written, or what the model lacks).
bool vad_convert_file(const std::string& onnx_path, const std::string& out_path, std::string& why);
