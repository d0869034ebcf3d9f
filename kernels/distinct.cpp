/*
 * Maps each value to a 64-bit key, equal exactly when two values count as the same, and collects
 * keys in a hash set until it holds `stop` of them. Every overload runs this one loop; only the
 * making of the key depends on the element type.
 */
#include "kernels/distinct.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_set>

namespace ruko::kernels {
namespace {

// Floats keyed by their bits after folding -0.0 into 0.0 and every NaN into one NaN.
template <typename T> uint64_t key_of(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        // Widening a float is exact, so different floats keep different keys.
        double v = static_cast<double>(value);
        if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
        else if (v == 0.0) v = 0.0;
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    } else {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    }
}

template <typename T> std::size_t count(const T *values, std::size_t n, std::size_t stop) {
    if (stop == 0) return 0;
    std::unordered_set<uint64_t> seen;
    // The cap keeps a huge `stop` from allocating up front; the set can still grow past it.
    seen.reserve(std::min<std::size_t>(stop, 1 << 16) * 2);
    // Zero has key 0, which `last` also starts with: without this flag the column {0, 0} would
    // count 0 values, not 1.
    bool have_last = false;
    uint64_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t key = key_of(values[i]);
        // Runs of one value (sorted or constant columns) need no set lookup.
        if (have_last && key == last) continue;
        have_last = true;
        last = key;
        if (seen.insert(key).second && seen.size() >= stop) return stop;
    }
    return seen.size();
}

}  // namespace

std::size_t count_distinct_until(const double *v, std::size_t n, std::size_t stop) { return count(v, n, stop); }
std::size_t count_distinct_until(const float *v, std::size_t n, std::size_t stop) { return count(v, n, stop); }
std::size_t count_distinct_until(const int64_t *v, std::size_t n, std::size_t stop) { return count(v, n, stop); }
std::size_t count_distinct_until(const int32_t *v, std::size_t n, std::size_t stop) { return count(v, n, stop); }
std::size_t count_distinct_until(const int16_t *v, std::size_t n, std::size_t stop) { return count(v, n, stop); }

}  // namespace ruko::kernels
