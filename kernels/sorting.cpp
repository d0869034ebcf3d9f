#include "kernels/sorting.h"

#include <algorithm>
#include <numeric>

namespace ruko::kernels {
namespace {
constexpr int kBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;
constexpr std::uint64_t kMask = kBuckets - 1;
template <typename Key> constexpr int kPasses = (static_cast<int>(sizeof(Key)) * 8 + kBits - 1) / kBits;

// Counts of every digit position in one read of the keys.
template <typename Key> std::vector<std::size_t> digit_counts(const std::vector<Key> &keys) {
    std::vector<std::size_t> counts(kPasses<Key> * kBuckets, 0);
    for (Key k : keys)
        for (int p = 0; p < kPasses<Key>; ++p) counts[p * kBuckets + ((k >> (p * kBits)) & kMask)] += 1;
    return counts;
}
}  // namespace

namespace {
// Least-significant-digit radix passes over 64-bit keys. `scatter(i, at)` moves the payload of
// row i to slot `at` of its buffer, `swap_payload()` makes that buffer current after a pass.
template <typename Key, typename Scatter, typename Swap>
void radix_passes(std::vector<Key> &keys, Scatter scatter, Swap swap_payload) {
    const std::size_t n = keys.size();
    std::vector<std::size_t> counts = digit_counts(keys);
    std::vector<Key> key_buffer(n);
    for (int p = 0; p < kPasses<Key>; ++p) {
        std::size_t *c = &counts[p * kBuckets];
        const int shift = p * kBits;
        if (c[(keys[0] >> shift) & kMask] == n) continue;  // one digit value: the pass changes nothing
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) { std::size_t t = c[b]; c[b] = offset; offset += t; }
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = c[(keys[i] >> shift) & kMask]++;
            key_buffer[at] = keys[i];
            scatter(i, at);
        }
        keys.swap(key_buffer);
        swap_payload();
    }
}
}  // namespace

void radix_sort_keys(std::vector<std::uint64_t> &keys) {
    if (keys.size() < 2) return;
    radix_passes(keys, [](std::size_t, std::size_t) {}, [] {});
}

std::vector<std::uint32_t> argsort_values(const double *x, std::size_t n) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (n < 2048) {
        std::stable_sort(order.begin(), order.end(),
                         [x](std::uint32_t a, std::uint32_t b) { return nan_last_less(x[a], x[b]); });
        return order;
    }
    // The rows by 32-bit keys of the values rounded to float (rounding keeps the order, so
    // only rows of one key may be out of order): half the passes of 64-bit keys, each moving
    // less. The rows of one key, in row order, are then sorted by their values, stably.
    std::vector<std::uint32_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = narrow_sort_key(x[i]);
    std::vector<std::uint32_t> index_buffer(n);
    radix_passes(
        keys, [&](std::size_t i, std::size_t at) { index_buffer[at] = order[i]; }, [&] { order.swap(index_buffer); });
    auto less = [x](std::uint32_t a, std::uint32_t b) { return nan_last_less(x[a], x[b]); };
    for (std::size_t begin = 0; begin < n;) {
        std::size_t end = begin + 1;
        while (end < n && keys[end] == keys[begin]) ++end;
        if (end - begin > 1 && !std::is_sorted(order.begin() + static_cast<std::ptrdiff_t>(begin),
                                               order.begin() + static_cast<std::ptrdiff_t>(end), less))
            std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin),
                             order.begin() + static_cast<std::ptrdiff_t>(end), less);
        begin = end;
    }
    return order;
}

}  // namespace ruko::kernels
