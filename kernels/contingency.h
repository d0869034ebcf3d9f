// Counting by class codes: joint counts of two aligned code arrays and the conditional
// probability table P(row class | column class) built from them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

// `out` (rows x cols, row-major) receives the number of positions i with
// row_codes[i] == r and col_codes[i] == c. Codes lie in [0, rows) and [0, cols).
void joint_counts(const int64_t *row_codes, const int64_t *col_codes, size_t n, size_t rows, size_t cols,
                  int64_t *out);

// Cell (r, c) = (joint(r, c) / n) / (column count(c) / n): the share of rows of class r among
// the rows of column class c. A column class without rows, or n == 0, gives NaN.
void conditional_table(const int64_t *row_codes, const int64_t *col_codes, size_t n, size_t rows, size_t cols,
                       double *out);

}  // namespace ruko::kernels
