#include "kernels/key_inference.h"

#include <algorithm>

#include "kernels/parallel.h"

namespace ruko::kernels {

bool small_range_codes(const std::int64_t *values, std::size_t n, std::int64_t *codes,
                       std::vector<std::size_t> &first_rows) {
    first_rows.clear();
    if (n == 0) return true;
    auto [lo, hi] = std::minmax_element(values, values + n);
    // The span in unsigned arithmetic: hi - lo cannot overflow there.
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    const std::uint64_t limit = std::min<std::uint64_t>(std::max<std::uint64_t>(8 * n, 1024), std::uint64_t{1} << 27);
    if (span >= limit) return false;
    const std::uint64_t base = static_cast<std::uint64_t>(*lo);
    std::vector<std::int64_t> table(static_cast<std::size_t>(span) + 1, -1);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t &code = table[static_cast<std::size_t>(static_cast<std::uint64_t>(values[i]) - base)];
        if (code < 0) {
            code = static_cast<std::int64_t>(first_rows.size());
            first_rows.push_back(i);
        }
        codes[i] = code;
    }
    return true;
}

std::vector<char> keyed_values(const KeyInference &in) {
    std::vector<char> used(in.values, 0);
    for (std::size_t i = 0; i < in.rows; ++i)
        if (in.key_codes[i] >= 0) used[static_cast<std::size_t>(in.value_codes[i])] = 1;
    return used;
}

std::vector<std::int8_t> infer_key_classes(const KeyInference &in, const double *log_p0, const double *log_p1,
                                           double log_prior0, double log_prior1) {
    // The linked values grouped by key with a stable counting sort, so each key's values keep
    // their row order and are added in the order of their first row. The values themselves are
    // moved (not row numbers), so the per-key loop below reads memory in order.
    std::vector<std::size_t> start(in.keys + 1, 0);
    for (std::size_t i = 0; i < in.rows; ++i)
        if (in.key_codes[i] >= 0) ++start[static_cast<std::size_t>(in.key_codes[i]) + 1];
    for (std::size_t k = 0; k < in.keys; ++k) start[k + 1] += start[k];
    std::vector<std::int64_t> grouped(start[in.keys]);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < in.rows; ++i)
            if (in.key_codes[i] >= 0) grouped[next[static_cast<std::size_t>(in.key_codes[i])]++] = in.value_codes[i];
    }
    std::vector<std::int8_t> classes(in.keys, 0);
    const std::size_t ranges = range_count(in.rows);
    for_ranges(in.keys, ranges, [&](std::size_t, std::size_t begin, std::size_t end) {
        // Per worker: the slot of each value in the current key's counter, valid while its stamp
        // equals the key.
        std::vector<std::size_t> stamp(in.values, static_cast<std::size_t>(-1)), slot(in.values, 0);
        std::vector<std::int64_t> counted_value;
        std::vector<std::int64_t> counts;
        for (std::size_t k = begin; k < end; ++k) {
            counted_value.clear();
            counts.clear();
            for (std::size_t r = start[k]; r < start[k + 1]; ++r) {
                auto v = static_cast<std::size_t>(grouped[r]);
                if (stamp[v] != k) {
                    stamp[v] = k;
                    slot[v] = counts.size();
                    counted_value.push_back(static_cast<std::int64_t>(v));
                    counts.push_back(0);
                }
                ++counts[slot[v]];
            }
            double s0 = log_prior0, s1 = log_prior1;
            for (std::size_t j = 0; j < counts.size(); ++j) {
                auto v = static_cast<std::size_t>(counted_value[j]);
                auto c = static_cast<double>(counts[j]);
                s0 += log_p0[v] * c;
                s1 += log_p1[v] * c;
            }
            // Ties go to class 0; a NaN score compares false and gives 1.
            classes[k] = s0 >= s1 ? 0 : 1;
        }
    });
    return classes;
}

}  // namespace ruko::kernels
