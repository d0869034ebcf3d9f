#include "kernels/contingency.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

namespace {
// The bin of each real value among quantile edges: the number of edges at or below it (the
// position std::upper_bound gives), NaN after every bin. Ordered edges are counted without
// branches, which vectorises; edges out of order keep the search.
struct EdgeBins {
    const std::vector<double> &edges;
    std::size_t missing;
    bool ordered;
    explicit EdgeBins(const std::vector<double> &e)
        : edges(e), missing(e.size() + 1), ordered(std::is_sorted(e.begin(), e.end()) && e.size() <= 64) {}
    std::size_t operator()(double v) const {
        if (std::isnan(v)) return missing;
        if (!ordered) return static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin());
        std::size_t below = 0;
        for (double e : edges) below += e <= v;
        return below;
    }
};

// Whole numbers are counted by value directly (no copy of the column) when the joint counts of
// both datasets take at most this many cells or a quarter of the column's values.
constexpr std::size_t kDenseCells = std::size_t{1} << 16;
}  // namespace

void concept_tables(const ConceptColumn &c, const int64_t *target_a, size_t target_classes_a, const int64_t *target_b,
                    size_t target_classes_b, int64_t bins, ConceptTables &out) {
    std::vector<int64_t> joint_a, joint_b;
    size_t raw_classes = 0;
    if (c.real_a) {
        std::vector<double> edges;
        if (bins > 0) {
            std::vector<double> levels;
            for (int64_t i = 0; i < bins; ++i) levels.push_back(static_cast<double>(i) / static_cast<double>(bins));
            edges = present_quantiles({{c.real_a, c.na}, {c.real_b, c.nb}}, levels);
        }
        const EdgeBins bin(edges);
        raw_classes = bin.missing + 1;
        joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes, [&](size_t i) { return bin(c.real_a[i]); });
        joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes, [&](size_t i) { return bin(c.real_b[i]); });
    } else if (c.whole_a) {
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        for (const auto &[x, n] : {std::pair{c.whole_a, c.na}, std::pair{c.whole_b, c.nb}})
            for (size_t i = 0; i < n; ++i) {
                lo = std::min(lo, x[i]);
                hi = std::max(hi, x[i]);
            }
        const auto span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        const size_t rows = target_classes_a + target_classes_b;
        const size_t cells = std::max(kDenseCells, (c.na + c.nb) / 4);
        if (c.na + c.nb > 0 && span < cells / std::max<size_t>(rows, 1)) {
            // Every value between the extremes is a raw class; `finish` keeps those that occur.
            raw_classes = static_cast<size_t>(span) + 1;
            auto offset = [lo](int64_t v) { return static_cast<size_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(lo)); };
            joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes, [&](size_t i) { return offset(c.whole_a[i]); });
            joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes, [&](size_t i) { return offset(c.whole_b[i]); });
        } else {
            std::vector<int64_t> values(c.whole_a, c.whole_a + c.na);
            values.insert(values.end(), c.whole_b, c.whole_b + c.nb);
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            raw_classes = values.size();
            auto rank = [&](int64_t v) { return static_cast<size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin()); };
            joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes, [&](size_t i) { return rank(c.whole_a[i]); });
            joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes, [&](size_t i) { return rank(c.whole_b[i]); });
        }
    } else {
        raw_classes = c.code_classes;
        auto class_of = [&](const int32_t *codes, const int64_t *code_class, size_t i) {
            return codes[i] < 0 ? c.missing_class : static_cast<size_t>(code_class[codes[i]]);
        };
        joint_a = raw_joint(target_a, c.na, target_classes_a, raw_classes,
                            [&](size_t i) { return class_of(c.code_a, c.code_class_a, i); });
        joint_b = raw_joint(target_b, c.nb, target_classes_b, raw_classes,
                            [&](size_t i) { return class_of(c.code_b, c.code_class_b, i); });
    }
    finish(joint_a, target_classes_a, c.na, joint_b, target_classes_b, c.nb, raw_classes, out);
}

}  // namespace ruko::kernels
