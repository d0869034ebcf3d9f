#include "kernels/key_inference.h"

#include "kernels/parallel.h"

namespace ruko::kernels {

std::vector<char> keyed_values(const KeyInference &in) {
    std::vector<char> used(in.values, 0);
    for (std::size_t i = 0; i < in.rows; ++i)
        if (in.key_codes[i] >= 0) used[static_cast<std::size_t>(in.value_codes[i])] = 1;
    return used;
}

std::vector<std::int8_t> infer_key_classes(const KeyInference &in, const double *log_p0, const double *log_p1,
                                           double log_prior0, double log_prior1) {
    // Rows grouped by key with a stable counting sort, so each key's rows keep their order and
    // its values are added in the order of their first row.
    std::vector<std::size_t> start(in.keys + 1, 0);
    for (std::size_t i = 0; i < in.rows; ++i)
        if (in.key_codes[i] >= 0) ++start[static_cast<std::size_t>(in.key_codes[i]) + 1];
    for (std::size_t k = 0; k < in.keys; ++k) start[k + 1] += start[k];
    std::vector<std::size_t> order(start[in.keys]);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < in.rows; ++i)
            if (in.key_codes[i] >= 0) order[next[static_cast<std::size_t>(in.key_codes[i])]++] = i;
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
                auto v = static_cast<std::size_t>(in.value_codes[order[r]]);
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
