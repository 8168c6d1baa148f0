// Synthetic speech detectors (silero_vad.safetensors): random weights, or a hand-set network whose
// output follows the window's loudness against the room's floor.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One float32 table of the file.
struct vad_maker_table {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// The fifteen tables with random weights (the front transform is a Hann-windowed DFT). Same seed,
// same tables.
std::vector<vad_maker_table> vad_maker_random(uint64_t seed);

// The hand-set detector: it measures each window's level in the speech band (roughly in 6 dB
// steps), keeps a floor from the windows before it that drops at once to a quieter window and
// rises slowly (tens of seconds), and says speech when the level lies more than about 15 dB above
// that floor. Digital silence is never speech.
std::vector<vad_maker_table> vad_maker_loudness();

// The bytes of a safetensors file holding the tables in the given order.
std::string vad_maker_bytes(const std::vector<vad_maker_table>& tables);
bool vad_maker_write(const std::string& path, const std::vector<vad_maker_table>& tables, std::string& err);
