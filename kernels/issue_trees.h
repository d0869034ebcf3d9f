// The bias-issue trees' scores over a table: the proxy tree scores |measure(score feature,
// target)|, the correlation tree |measure over the privileged rows - over the unprivileged|, the
// skew tree the skew of the positive rates; a node scoring above the threshold is an issue.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/growth.h"
#include "kernels/measure_kinds.h"

namespace ruko::kernels {

enum class IssueKind { proxy, correlation, skew };

// One variable of the measure's pair: codes (Cramer's V, the category side of rank-biserial) or
// real values (Pearson, the value side of rank-biserial).
struct PairVariable {
    const std::int64_t *codes = nullptr;
    std::size_t categories = 0;
    const double *values = nullptr;
};

struct IssueTable {
    IssueKind kind = IssueKind::skew;
    double threshold = 0.5, min_samples = 2;
    long long max_depth = -1;
    CorrelationMeasure measure = CorrelationMeasure::pearson;
    PairVariable first, second;
    // Group membership per row, and the skew's row classes (SkewSides' flags).
    std::vector<std::uint8_t> priv, unpriv, classes;
};

// A node's score over its rows, and the side model of its search (Pearson's sums taken of values
// shifted by the node's means: less cancellation).
class IssueScores final : public GrowthScores {
  public:
    explicit IssueScores(const IssueTable &table) : table_(table) {}
    double node_score(const std::vector<std::uint32_t> &rows) const override;
    std::unique_ptr<SideModel> side_model(const std::vector<std::uint32_t> &rows) const override;

  private:
    const IssueTable &table_;
};

// The issue trees' rule: every side of a split scores alone and the best counts; thresholds stay
// below the node's largest value.
GrowthRule issue_rule(const IssueTable &table);

// Whether the search's side model sums another way than the measure's own arithmetic (Pearson's
// sums; Cramer's V's table in code order, not in order of appearance), so that its side scores
// can differ from the measure's in the last bits.
bool sides_differ_from_measure(const IssueTable &table);

// The record of a node searched with ScoreRule::trace, each side scored again as the node's own
// score is taken (the measure over the side's rows, in row order), and each candidate's score
// combined from those: the values the measure's calls give, for the debug log.
void score_trace_as_measured(const IssueTable &table, const std::vector<SplitColumn> &columns, const GrowthRule &rule,
                             GrownNode &node);

}  // namespace ruko::kernels
