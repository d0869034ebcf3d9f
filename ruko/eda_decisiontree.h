// ruko.eda_decisiontree: the exploratory segmentation tree. Every node is a segment of rows
// scored by the distance of its target distribution from that of all rows; the root grows the
// whole tree in its constructor. Scores by the two-sample Kolmogorov-Smirnov test or the
// Hellinger distance run natively from per-class target counts.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ruko/support/support.h"

namespace ruko::eda_decisiontree {
void publish(py::module_ m);

// (distance, significance) of the built-in Hellinger metric for two samples given as class
// counts over one class list: the distance and the share of random subsets of the longer
// sample, of the shorter one's size, at least as far from it. Draws its seed from numpy's
// global generator. ZeroDivisionError when exactly one sample is empty.
std::pair<double, double> hellinger_test(const std::vector<std::int64_t> &a, std::int64_t na,
                                         const std::vector<std::int64_t> &b, std::int64_t nb, size_t samples);
// hellinger_test's distance alone, for a caller that does not read the significance (NaN): the
// seed the test would draw is drawn all the same, so that every later draw stays the one it was.
std::pair<double, double> hellinger_without_pvalue(const std::vector<std::int64_t> &a, std::int64_t na,
                                                   const std::vector<std::int64_t> &b, std::int64_t nb);
// Fills `out` with the Hellinger distances between a sample of class counts `parent` and
// `samples` uniformly random subsets of it of `drawn` values (seed from numpy's generator).
void hellinger_null_into(const std::vector<std::int64_t> &parent, std::int64_t drawn, double *out, size_t samples);
// Class counts of two samples over their joined categories (missing values one category).
struct JointCounts {
    std::vector<std::int64_t> a, b;
    std::int64_t na = 0, nb = 0;
};
JointCounts joint_counts(py::handle a, py::handle b);

// Hands a tree, before it grows, the features its caller's table holds as numeral texts although
// the tree reads them as numbers: its names write their categories as texts.
void hand_text_features(py::handle tree, py::handle names);
// Hands a tree, before it grows, the features its caller's table holds as times although the tree
// reads them as float ticks (name to the date-time column): its names write their bounds as times.
void hand_time_features(py::handle tree, py::handle columns);
// Tells a tree, before it grows, that its caller reads only its segments (nodes of at least
// min_samples rows whose p-value is below the threshold): a node of fewer rows is left without a
// p-value (NaN), and the permutation test it would run draws its seed all the same, so that every
// later draw stays the one it was.
void leave_unread_pvalues(py::handle tree);
}  // namespace ruko::eda_decisiontree
