#include "kernels/permutation.h"

#include <random>
#include <utility>

namespace ruko::kernels {

namespace {

// A uniform draw from 0 .. bound (inclusive): the smallest all-ones mask covering the bound, and
// the masked outputs drawn until one is within it. Bounds past 32 bits take two outputs, the
// first as the high half.
std::uint64_t draw_up_to(std::mt19937 &generator, std::uint64_t bound) {
    if (bound == 0) return 0;
    std::uint64_t mask = bound;
    for (int shift : {1, 2, 4, 8, 16, 32}) mask |= mask >> shift;
    std::uint64_t value;
    if (bound <= 0xffffffffULL) {
        do value = static_cast<std::uint64_t>(generator()) & mask;
        while (value > bound);
    } else {
        do {
            std::uint64_t high = generator();
            value = ((high << 32) | static_cast<std::uint64_t>(generator())) & mask;
        } while (value > bound);
    }
    return value;
}

}  // namespace

std::vector<std::int64_t> legacy_permutation(std::size_t n, std::uint32_t seed) {
    std::vector<std::int64_t> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::int64_t>(i);
    // The standard engine's seeding is the legacy generator's for an integer seed.
    std::mt19937 generator(seed);
    for (std::size_t i = n; i-- > 1;) std::swap(positions[i], positions[draw_up_to(generator, i)]);
    return positions;
}

}  // namespace ruko::kernels
