// numpy's legacy generator drawing a permutation, natively: the positions 0 .. n-1 in the order
// numpy.random.RandomState(seed).permutation(n) gives them, for an integer seed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

// MT19937 seeded with `seed` as the legacy generator seeds an integer, then a Fisher-Yates
// shuffle of 0 .. n-1 from the last position down; each draw is the generator's output masked to
// the bound's bit width, drawn again while above the bound.
std::vector<std::int64_t> legacy_permutation(std::size_t n, std::uint32_t seed);

}  // namespace ruko::kernels
