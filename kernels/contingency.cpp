#include "kernels/contingency.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/binning.h"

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
    conditional_from_joint(joint.data(), n, rows, cols, out);
}

void conditional_from_joint(const int64_t *joint, size_t n, size_t rows, size_t cols, double *out) {
    std::vector<int64_t> column_counts(cols, 0);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) column_counts[c] += joint[r * cols + c];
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

namespace {
// Joint counts (target class x raw class) of one dataset; `raw(i)` is row i's raw class.
template <typename Raw>
std::vector<int64_t> raw_joint(const int64_t *target, size_t n, size_t target_classes, size_t raw_classes, Raw raw) {
    std::vector<int64_t> joint(target_classes * raw_classes, 0);
    for (size_t i = 0; i < n; ++i) ++joint[static_cast<size_t>(target[i]) * raw_classes + raw(i)];
    return joint;
}

// Keeps the raw classes that occur in either dataset, in their order, and makes both tables.
void finish(const std::vector<int64_t> &joint_a, size_t rows_a, size_t na, const std::vector<int64_t> &joint_b,
            size_t rows_b, size_t nb, size_t raw_classes, ConceptTables &out) {
    std::vector<size_t> kept;
    for (size_t c = 0; c < raw_classes; ++c) {
        bool occurs = false;
        for (size_t r = 0; r < rows_a && !occurs; ++r) occurs = joint_a[r * raw_classes + c] > 0;
        for (size_t r = 0; r < rows_b && !occurs; ++r) occurs = joint_b[r * raw_classes + c] > 0;
        if (occurs) kept.push_back(c);
    }
    out.classes = kept.size();
    auto table = [&](const std::vector<int64_t> &joint, size_t rows, size_t n, std::vector<double> &result) {
        std::vector<int64_t> compact(rows * kept.size());
        for (size_t r = 0; r < rows; ++r)
            for (size_t k = 0; k < kept.size(); ++k) compact[r * kept.size() + k] = joint[r * raw_classes + kept[k]];
        result.assign(rows * kept.size(), 0.0);
        conditional_from_joint(compact.data(), n, rows, kept.size(), result.data());
    };
    table(joint_a, rows_a, na, out.table_a);
    table(joint_b, rows_b, nb, out.table_b);
}
}  // namespace

void concept_tables(const ConceptColumn &c, const int64_t *target_a, size_t target_classes_a, const int64_t *target_b,
                    size_t target_classes_b, int64_t bins, ConceptTables &out) {
    std::vector<int64_t> joint_a, joint_b;
    size_t raw_classes = 0;
    if (c.real_a) {
        std::vector<double> present;
        present.reserve(c.na + c.nb);
        for (const auto &[x, n] : {std::pair{c.real_a, c.na}, std::pair{c.real_b, c.nb}})
            for (size_t i = 0; i < n; ++i)
                if (!std::isnan(x[i])) present.push_back(x[i]);
        std::vector<double> edges;
        if (!present.empty() && bins > 0) {
            std::vector<double> levels;
            for (int64_t i = 0; i < bins; ++i) levels.push_back(static_cast<double>(i) / static_cast<double>(bins));
            edges = linear_quantiles(std::move(present), levels);
        }
        const size_t missing = edges.size() + 1;
        raw_classes = missing + 1;
        auto bin = [&](double v) {
            return std::isnan(v) ? missing : static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin());
        };
        joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes, [&](size_t i) { return bin(c.real_a[i]); });
        joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes, [&](size_t i) { return bin(c.real_b[i]); });
    } else if (c.whole_a) {
        std::vector<int64_t> values(c.whole_a, c.whole_a + c.na);
        values.insert(values.end(), c.whole_b, c.whole_b + c.nb);
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        raw_classes = values.size();
        auto rank = [&](int64_t v) { return static_cast<size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin()); };
        joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes, [&](size_t i) { return rank(c.whole_a[i]); });
        joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes, [&](size_t i) { return rank(c.whole_b[i]); });
    } else {
        raw_classes = c.code_classes;
        joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes,
                            [&](size_t i) { return static_cast<size_t>(c.code_class_a[c.code_a[i]]); });
        joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes,
                            [&](size_t i) { return static_cast<size_t>(c.code_class_b[c.code_b[i]]); });
    }
    finish(joint_a, target_classes_a, c.na, joint_b, target_classes_b, c.nb, raw_classes, out);
}

}  // namespace ruko::kernels
