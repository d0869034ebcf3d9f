#include "kernels/issue_trees.h"

#include <cmath>

#include "kernels/bias_scores.h"
#include "kernels/parallel.h"
#include "kernels/rank.h"

namespace ruko::kernels {

namespace {

// Codes renumbered by first appearance among the rows, as the measures' own factorisation does.
std::vector<std::int64_t> first_appearance(const std::int64_t *codes, const std::uint32_t *rows, std::size_t n,
                                           std::size_t categories, std::size_t &found) {
    std::vector<std::int64_t> remap(categories, -1), out(n);
    found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t c = codes[rows[i]];
        if (c < 0) { out[i] = -1; continue; }
        auto &m = remap[static_cast<std::size_t>(c)];
        if (m < 0) m = static_cast<std::int64_t>(found++);
        out[i] = m;
    }
    return out;
}

// The measure over the rows, exactly as the measure's kernel gives it for their values.
double pair_value(const IssueTable &p, const std::uint32_t *rows, std::size_t n) {
    if (n < 2) return std::nan("");
    switch (p.measure) {
    case CorrelationMeasure::pearson: {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) { a[i] = p.first.values[rows[i]]; b[i] = p.second.values[rows[i]]; }
        return pearson(a.data(), b.data(), n);
    }
    case CorrelationMeasure::cramers_v: {
        std::size_t ka, kb;
        auto a = first_appearance(p.first.codes, rows, n, p.first.categories, ka);
        auto b = first_appearance(p.second.codes, rows, n, p.second.categories, kb);
        return cramers_v(a.data(), ka, b.data(), kb, n);
    }
    case CorrelationMeasure::rank_biserial: {
        std::size_t k;
        auto a = first_appearance(p.first.codes, rows, n, p.first.categories, k);
        if (k < 2) return std::nan("");
        std::vector<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = p.second.values[rows[i]];
        return rank_biserial(a.data(), k, b.data(), n);
    }
    }
    return std::nan("");
}

// A node's score: |measure| (proxy), |measure of the privileged rows - of the unprivileged| (correlation), the skew.
double issue_node_score(const IssueTable &p, const std::vector<std::uint32_t> &rows) {
    switch (p.kind) {
    case IssueKind::proxy: return std::fabs(pair_value(p, rows.data(), rows.size()));
    case IssueKind::correlation: {
        std::vector<std::uint32_t> priv, unpriv;
        for (std::uint32_t r : rows) {
            if (p.priv[r]) priv.push_back(r);
            if (p.unpriv[r]) unpriv.push_back(r);
        }
        return std::fabs(pair_value(p, priv.data(), priv.size()) - pair_value(p, unpriv.data(), unpriv.size()));
    }
    case IssueKind::skew: {
        SkewSides skew(p.classes.data());
        double counts[8] = {};
        for (std::uint32_t r : rows) skew.add(r, counts);
        return skew.score(counts);
    }
    }
    return std::nan("");
}

double mean_of(const double *v, const std::vector<std::uint32_t> &rows) {
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t r : rows)
        if (!std::isnan(v[r])) { sum += v[r]; ++n; }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// The side score of the tree's kind over the node: the measure's magnitude (proxy) or the
// magnitude of its difference between the groups (correlation), or the skew. Pearson's sums are
// taken of values shifted by the node's means (less cancellation).
std::unique_ptr<SideModel> issue_side_model(const IssueTable &p, const std::vector<std::uint32_t> &rows) {
    if (p.kind == IssueKind::skew) return std::make_unique<SkewSides>(p.classes.data());
    Groups groups;
    if (p.kind == IssueKind::correlation) groups = {p.priv.data(), p.unpriv.data()};
    switch (p.measure) {
    case CorrelationMeasure::pearson:
        return std::make_unique<PearsonSides>(p.first.values, p.second.values, groups, mean_of(p.first.values, rows),
                                              mean_of(p.second.values, rows));
    case CorrelationMeasure::cramers_v:
        return std::make_unique<CramerSides>(p.first.codes, p.first.categories, p.second.codes,
                                             p.second.categories, groups);
    case CorrelationMeasure::rank_biserial:
        return std::make_unique<RankBiserialSides>(p.first.codes, p.first.categories, p.second.values, groups);
    }
    return nullptr;
}

}  // namespace

double IssueScores::node_score(const std::vector<std::uint32_t> &rows) const { return issue_node_score(table_, rows); }

std::unique_ptr<SideModel> IssueScores::side_model(const std::vector<std::uint32_t> &rows) const {
    return issue_side_model(table_, rows);
}

// The issue trees' rule as data of the growth: every side of a split scores alone and the best
// counts; a node scoring above the threshold is an issue found (a leaf); thresholds stay below
// the node's largest value.
GrowthRule issue_rule(const IssueTable &p) {
    SideFloor floor = p.kind == IssueKind::proxy         ? SideFloor::more_than_min
                      : p.kind == IssueKind::correlation ? SideFloor::at_least_min
                                                         : SideFloor::none;
    bool running = p.kind != IssueKind::skew && p.measure == CorrelationMeasure::pearson;
    GrowthRule g;
    g.search = ScoreRule::issue(floor, p.kind != IssueKind::skew, running);
    g.search.min_samples = p.min_samples;
    g.node_template.thresholds = ThresholdPreset::issue;
    g.min_samples = p.min_samples;
    g.max_depth = p.max_depth;
    g.leaf_above = p.threshold;
    return g;
}

bool sides_differ_from_measure(const IssueTable &p) {
    return p.kind != IssueKind::skew && p.measure != CorrelationMeasure::rank_biserial;
}

void score_trace_as_measured(const IssueTable &p, const std::vector<SplitColumn> &columns, const GrowthRule &rule,
                             GrownNode &node) {
    const std::vector<std::uint32_t> &rows = node.rows;
    for (std::size_t k = 0; k < node.columns.size(); ++k) {
        ColumnResult &result = node.columns[k];
        const SplitColumn &col = columns[k];
        std::vector<SplitCandidate> &trace = result.trace;
        // One task per candidate: each reads all the node's rows.
        for_tasks(trace.size(), threads_for(rows.size() * trace.size()), [&](std::size_t i) {
            SplitCandidate &c = trace[i];
            std::vector<std::uint32_t> side;
            if (col.categorical) {
                for (std::uint32_t r : rows)
                    if (c.code >= 0 && col.codes[r] == c.code) side.push_back(r);
                c.left_score = issue_node_score(p, side);
                c.left_scored = true;
                return;
            }
            best_side_score(c, rule.search, true, [&](int right) -> std::optional<double> {
                side.clear();
                for (std::uint32_t r : rows) {
                    double v = col.values[r];
                    if (right ? v > c.threshold : v <= c.threshold) side.push_back(r);
                }
                return issue_node_score(p, side);
            });
        });
        if (col.categorical && result.candidates > 0) {
            // The one candidate of the column: the best of its values' sides that take part.
            result.best.score = 0;
            for (const SplitCandidate &c : trace)
                if (side_takes_part(rule.search, c.left_rows) && c.left_score > result.best.score) result.best.score = c.left_score;
        }
    }
}

}  // namespace ruko::kernels
