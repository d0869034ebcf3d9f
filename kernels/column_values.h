// What the data-issue comparisons need of one column, gathered in one pass: its distinct values,
// its smallest and largest value, and whether it equals another column position by position.
// A column is either whole numbers (int64) or reals (double, NaN missing). Distinct values are
// kept the way the interpreter's sets match numbers: a real that is a whole number is the same
// value as that whole number (3.0 is 3), so each value is stored once, as a whole number where
// it is one and as a real otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

struct ValueColumn {
    const int64_t *whole = nullptr;  // set for a column of whole numbers
    const double *real = nullptr;    // set for a column of reals
    std::size_t rows = 0;
};

struct ValueRequest {
    bool distinct = false;
    // When not 0: stop collecting distinct values once this many (a missing value counting as one)
    // are seen; the role guess only needs to know whether a column stays below a count.
    std::size_t distinct_limit = 0;
    bool extremes = false;
    // When set (and of the same length), compare with this column position by position.
    const ValueColumn *same_as = nullptr;
};

struct ValueSet {
    std::vector<int64_t> whole;  // ascending
    std::vector<double> real;    // ascending; values that are no whole number of int64's range
    bool missing = false;
};

struct ValueProfile {
    ValueSet distinct;
    std::size_t distinct_count = 0;  // whole + real + missing (as far as collected)
    bool limit_reached = false;
    bool has_values = false;         // at least one value that is not missing
    int64_t min_whole = 0, max_whole = 0;  // whole-number columns
    double min_real = 0, max_real = 0;     // real columns
    bool identical = false;  // every position equal to `same_as` (missing equals missing)
};

ValueProfile profile_values(const ValueColumn &column, const ValueRequest &request);

// The values of `a` that `b` lacks, ascending; missing when `a` has a missing value and `b` none.
ValueSet set_difference(const ValueSet &a, const ValueSet &b);

// Whether two coded columns hold the same value at every position: `b_to_a[code of b]` is the
// code of the same value in `a`, or -2 when `a` lacks it; -1 (missing) equals -1.
bool same_codes(const int64_t *a, const int64_t *b, const int64_t *b_to_a, std::size_t b_codes, std::size_t rows);

}  // namespace ruko::kernels
