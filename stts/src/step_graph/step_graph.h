// The step-graph pool: on a backend that records computation graphs it would hand out a reusable record
// of one generation step. On the processor no step graph exists, so `take` always gives nothing.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace stts {

struct StepGraph {};

class GraphPool {
public:
    static std::shared_ptr<GraphPool> make() { return std::make_shared<GraphPool>(); }
    std::optional<StepGraph> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (graphs_.empty()) return std::nullopt;
        StepGraph g = graphs_.back();
        graphs_.pop_back();
        return g;
    }

private:
    std::mutex mutex_;
    std::vector<StepGraph> graphs_;
};

}  // namespace stts
