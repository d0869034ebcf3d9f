#include "kernels/contingency.h"

#include <vector>

namespace ruko::kernels {

void joint_counts(const int64_t *row_codes, const int64_t *col_codes, size_t n, size_t rows, size_t cols,
                  int64_t *out) {
    for (size_t k = 0; k < rows * cols; ++k) out[k] = 0;
    for (size_t i = 0; i < n; ++i) ++out[static_cast<size_t>(row_codes[i]) * cols + static_cast<size_t>(col_codes[i])];
}

void conditional_table(const int64_t *row_codes, const int64_t *col_codes, size_t n, size_t rows, size_t cols,
                       double *out) {
    std::vector<int64_t> joint(rows * cols);
    joint_counts(row_codes, col_codes, n, rows, cols, joint.data());
    std::vector<int64_t> column_counts(cols, 0);
    for (size_t i = 0; i < n; ++i) ++column_counts[static_cast<size_t>(col_codes[i])];
    const double total = static_cast<double>(n);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) {
            // Same order of operations as the share of the class divided by the share of the
            // column, so results match the textbook formula bit for bit; 0/0 is NaN.
            double share = static_cast<double>(joint[r * cols + c]) / total;
            double column_share = static_cast<double>(column_counts[c]) / total;
            out[r * cols + c] = share / column_share;
        }
    }
}

}  // namespace ruko::kernels
