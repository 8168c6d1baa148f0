// The graph path's entry points in a build without the ggml library: loading it is refused with the
// reason, so the model runs the processor passes; the away gate is the process's own.
#include "gemma/gemma4_graph.h"

#include "gemma/gemma4.h"

bool vek_gemma4::gpu_wanted = false;
int vek_gemma4_gpu_fail_next = 0;

vek_away_gate<>& vek_gemma4_away() {
    static vek_away_gate<> gate;
    return gate;
}

// Made before main, so the first set_away from any thread finds it.
static const bool away_made = (vek_gemma4_away(), true);

void vek_gemma4::set_away(bool away) { vek_gemma4_away().set_away(away); }

bool vek_gemma4::gpu_load(const std::string&) {
    gpu_reason = "the graph path needs the ggml library, which this build does not include";
    on_gpu = false;
    return false;
}
