// Equal-width buckets between a smallest and a largest value. The map from value to bucket is
// monotone (x <= y puts x in the same or an earlier bucket), so counting values per bucket
// orders them up to the bucket without sorting, and only the few buckets that matter need a
// closer look.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ruko::kernels {

struct RangeBuckets {
    double lo = 0, scale = 0;
    std::size_t count = 0;

    // `buckets` buckets over [lo, hi]; false when the range is not finite and positive, where
    // (x - lo) * scale could leave [0, buckets].
    bool set(double lo_, double hi, std::size_t buckets) {
        if (!(hi > lo_) || !std::isfinite(hi - lo_) || buckets == 0) return false;
        lo = lo_;
        count = buckets;
        scale = static_cast<double>(buckets) / (hi - lo_);
        return std::isfinite(scale);
    }

    // The bucket of a value in [lo, hi] (no NaN). Rounding never breaks the order: the
    // difference, the product and the truncation are each monotone.
    std::size_t of(double x) const { return std::min(count - 1, static_cast<std::size_t>((x - lo) * scale)); }
};

}  // namespace ruko::kernels
