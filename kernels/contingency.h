// Counting by class codes: joint counts of two aligned code arrays and the conditional
// probability table P(row class | column class) built from them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

// `out` (rows x cols, row-major) receives the number of positions i with
// row_codes[i] == r and col_codes[i] == c. Codes lie in [0, rows) and [0, cols).
void joint_counts(const int64_t *row_codes, const int64_t *col_codes, size_t n, size_t rows, size_t cols,
                  int64_t *out);

// Cell (r, c) = (joint(r, c) / n) / (column count(c) / n): the share of rows of class r among
// the rows of column class c. A column class without rows, or n == 0, gives NaN.
void conditional_table(const int64_t *row_codes, const int64_t *col_codes, size_t n, size_t rows, size_t cols,
                       double *out);
// The same table from the joint counts of n rows (rows x cols, row-major).
void conditional_from_joint(const int64_t *joint, size_t n, size_t rows, size_t cols, double *out);

// The conditional tables P(target class | feature class) of one feature over two datasets whose
// target classes are given as codes: the feature is classed over both datasets pooled, by value
// for categories, by quantile bins of the pooled values for reals.
struct ConceptColumn {
    // Exactly one source per dataset: reals (NaN missing), whole numbers, or category codes with
    // `code_class` giving each code's class (classes already in ascending value order).
    const double *real_a = nullptr, *real_b = nullptr;
    const int64_t *whole_a = nullptr, *whole_b = nullptr;
    const int32_t *code_a = nullptr, *code_b = nullptr;
    const int64_t *code_class_a = nullptr, *code_class_b = nullptr;
    size_t code_classes = 0;
    size_t missing_class = 0;  // the class of a negative code (a missing value)
    size_t na = 0, nb = 0;
};
struct ConceptTables {
    size_t classes = 0;               // feature classes, the tables' columns
    std::vector<double> table_a, table_b;  // target classes x feature classes, row-major
};
// `bins` quantile levels i / bins for reals (no level for bins <= 0). Classes of reals are the
// bins that occur over both datasets (a value counts the levels at or below it; a missing value
// is a class after all bins); classes of whole numbers are their distinct values in ascending order.
void concept_tables(const ConceptColumn &column, const int64_t *target_a, size_t target_classes_a,
                    const int64_t *target_b, size_t target_classes_b, int64_t bins, ConceptTables &out);

}  // namespace ruko::kernels
