// Splitting a loop over rows across threads: each worker handles one contiguous range and
// writes only its own result slot, so no locking is needed.
#pragma once
#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace ruko::kernels {

// Number of ranges to use for n rows: one per 250,000 rows, at most the hardware threads (8 max).
inline std::size_t range_count(std::size_t n) {
    std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(n / 250000, 1, std::min<std::size_t>(hw, 8));
}

// Calls body(range_index, begin, end) for `ranges` contiguous ranges covering [0, n), the
// first on the calling thread and the others on worker threads; returns when all are done.
template <typename Body> void for_ranges(std::size_t n, std::size_t ranges, Body &&body) {
    if (ranges <= 1) {
        body(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(ranges - 1);
    const std::size_t step = (n + ranges - 1) / ranges;
    for (std::size_t r = 1; r < ranges; ++r) {
        std::size_t begin = std::min(n, r * step), end = std::min(n, begin + step);
        workers.emplace_back([&body, r, begin, end] { body(r, begin, end); });
    }
    body(std::size_t{0}, std::size_t{0}, std::min(n, step));
    for (auto &w : workers) w.join();
}

}  // namespace ruko::kernels
