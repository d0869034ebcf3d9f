// Naive-Bayes class of record keys from the values a linked feature takes in each key's rows:
// score_c = log prior_c + sum over the key's distinct values v of count(v) * log P(v | c), the
// values added in the order of their first row; the key is class 0 when score_0 >= score_1.
// Pure C++ over category codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

struct KeyInference {
    const std::int64_t *key_codes = nullptr;    // per row: key in [0, keys), or -1 (no key)
    const std::int64_t *value_codes = nullptr;  // per row: linked value in [0, values)
    std::size_t rows = 0;
    std::size_t keys = 0;
    std::size_t values = 0;
};

// Codes 0..k-1 of integer values in order of first appearance, through a direct table when the
// values span a range small enough for one (at most 8 entries per value, 2^27 in all). Fills
// `codes` and the row of each code's first appearance; false (nothing written) when the range
// is too wide.
bool small_range_codes(const std::int64_t *values, std::size_t n, std::int64_t *codes,
                       std::vector<std::size_t> &first_rows);

// Which linked values occur in rows that have a key (only those are scored).
std::vector<char> keyed_values(const KeyInference &in);

// The class (0 or 1) of every key. log_p0/log_p1 hold log P(v | class) per value code; entries
// of values that no keyed row holds are never read.
std::vector<std::int8_t> infer_key_classes(const KeyInference &in, const double *log_p0, const double *log_p1,
                                           double log_prior0, double log_prior1);

}  // namespace ruko::kernels
