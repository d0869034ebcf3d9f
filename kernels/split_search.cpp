#include "kernels/split_search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <array>
#include <optional>
#include <utility>

#include "kernels/parallel.h"
#include "kernels/thresholds.h"

namespace ruko::kernels {

namespace {

// The node's non-missing candidate values of a continuous column in ascending order (small
// nodes: their rows' values sorted).
std::vector<double> sorted_present(const SplitColumn &column, const SplitNode &node) {
    std::vector<double> values;
    values.reserve(node.count);
    for (std::size_t i = 0; i < node.count; ++i) {
        auto r = static_cast<std::size_t>(node.rows[i]);
        double v = column.values[r];
        if (!std::isnan(v) && r < node.candidate_rows_end) values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    return values;
}

bool walks_order(const SplitColumn &column, const SplitNode &node) {
    double m = static_cast<double>(node.count);
    return column.order && node.map && m * std::log2(m + 2) * 4 >= static_cast<double>(column.non_missing);
}

// The value at position i of the column's ascending order.
double value_at(const SplitColumn &column, std::size_t i) {
    return column.sorted ? column.sorted[i] : column.values[column.order[i]];
}

// Calls visit(position, map byte, row) for the node's non-missing rows in ascending value order
// (sequential, one byte per row looked up in the node's map); the visitor reads a value only
// where it needs one.
template <typename Visit> void for_each_position(const SplitColumn &column, const SplitNode &node, Visit &&visit) {
    for (std::size_t i = 0; i < column.non_missing; ++i) {
        std::uint32_t r = column.order[i];
        std::uint8_t c = node.map[r];
        if (c) visit(i, c, r);
    }
}

// Calls visit(value, map byte, row) for the node's non-missing values in ascending order.
template <typename Visit> void for_each_sorted(const SplitColumn &column, const SplitNode &node, Visit &&visit) {
    for_each_position(column, node, [&](std::size_t i, std::uint8_t c, std::uint32_t r) {
        visit(value_at(column, i), c, r);
    });
}

// The first position of the column's ascending order whose value is above `threshold`.
std::size_t first_above(const SplitColumn &column, double threshold) {
    std::size_t lo = 0, hi = column.non_missing;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (value_at(column, mid) > threshold) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// bound[b]: how many of the node's rows in value order are at or below threshold b (ascending
// thresholds), found by bisecting the order: a pass over the rows then reads no value, only
// what it adds up (values read row by row would be read in random order, the rows' order).
std::vector<std::size_t> order_bounds(const SplitColumn &column, const RowOrder &order,
                                      const std::vector<double> &thresholds) {
    std::vector<std::size_t> bound(thresholds.size());
    for (std::size_t b = 0; b < thresholds.size(); ++b) {
        // Galloping from the last bound first: where thresholds are close (every distinct value,
        // say) the bound lies a few rows on, and the bisection then looks at those alone. Its test
        // is the bisection's negated, so that a NaN threshold (which no value is at or below)
        // stops both at the last bound.
        std::size_t lo = b ? bound[b - 1] : 0, hi = order.count;
        for (std::size_t step = 1;; step *= 2) {
            std::size_t probe = lo + step - 1;
            if (probe >= order.count) break;
            if (!(column.values[order.rows[probe]] <= thresholds[b])) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (column.values[order.rows[mid]] <= thresholds[b]) lo = mid + 1;
            else hi = mid;
        }
        bound[b] = lo;
    }
    return bound;
}

// ---------------------------------------------------------------- sides scored by a model

// Whether `row` counts as a row of a side under the rule (every row, or base rows only).
double counted(const ScoreRule &rule, std::size_t row) {
    return !rule.floor_on_base_rows || row < rule.comparison_from ? 1.0 : 0.0;
}

// Per-bin sums of a model's statistics: bin b holds `rows[b]` counted rows and `width` sums.
struct Bins {
    std::size_t width;
    std::vector<double> rows, stats;
    Bins(std::size_t count, const SideModel &model) : width(model.width()), rows(count, 0.0), stats(count * width) {
        for (std::size_t b = 0; b < count; ++b) model.clear(at(b));
    }
    // Where set, each added row's bin (below 255) is kept here by row.
    std::uint8_t *row_bins = nullptr;
    double *at(std::size_t b) { return stats.data() + b * width; }
    void add(const SideModel &model, const ScoreRule &rule, std::size_t bin, std::size_t row) {
        rows[bin] += counted(rule, row);
        model.add(row, at(bin));
        if (row_bins) row_bins[row] = static_cast<std::uint8_t>(bin);
    }
    // A row of a class model, its class read from the node's map byte (1 + class).
    void add_class(const ScoreRule &rule, std::size_t bin, std::uint8_t map_byte, std::size_t row) {
        rows[bin] += counted(rule, row);
        at(bin)[map_byte - 1] += 1;
        if (row_bins) row_bins[row] = static_cast<std::uint8_t>(bin);
    }
    // A row of the model: its class counted where the model has classes (no call per row).
    void add_row(const SideModel &model, const std::uint8_t *classes, const ScoreRule &rule, std::size_t bin,
                 std::size_t row) {
        if (classes) add_class(rule, bin, static_cast<std::uint8_t>(classes[row] + 1), row);
        else add(model, rule, bin, row);
    }
    double total() const {
        double sum = 0;
        for (double r : rows) sum += r;
        return sum;
    }
};

// The rows of a class model counted per bin and class in integers, then added to the bins at once
// (`flush`): a double added to the same statistic row after row waits for the add before it. For
// a rule that counts every row (not base rows only) and bins that keep no row's bin.
struct ClassTally {
    std::size_t width;
    std::vector<std::uint32_t> counts;
    ClassTally(const Bins &bins) : width(bins.width), counts(bins.rows.size() * bins.width, 0) {}
    static bool fits(const std::uint8_t *classes, const ScoreRule &rule, const Bins &bins) {
        return classes && !rule.floor_on_base_rows && !bins.row_bins;
    }
    void add(std::size_t bin, std::size_t row_class) { ++counts[bin * width + row_class]; }
    // The rows rows[0 .. count-1], all of bin `bin`. Two classes: the rows of class 1 are the sum
    // of the classes, the others the rest (a sum in a register, no count in memory per row).
    void add_run(std::size_t bin, const std::uint32_t *rows, std::size_t count, const std::uint8_t *classes) {
        if (width != 2) {
            for (std::size_t i = 0; i < count; ++i) add(bin, classes[rows[i]]);
            return;
        }
        std::uint32_t ones = 0;
        for (std::size_t i = 0; i < count; ++i) ones += classes[rows[i]];
        counts[bin * 2 + 1] += ones;
        counts[bin * 2] += static_cast<std::uint32_t>(count) - ones;
    }
    void flush(Bins &bins) const {
        for (std::size_t b = 0; b < bins.rows.size(); ++b)
            for (std::size_t k = 0; k < width; ++k) {
                auto n = static_cast<double>(counts[b * width + k]);
                bins.at(b)[k] += n;
                bins.rows[b] += n;
            }
    }
};

// Prefix sums: out[b] = bins 0 .. b-1 (count + 1 entries), combined by the model's merge.
Bins prefix_of(Bins &bins, const SideModel &model) {
    std::size_t n = bins.rows.size(), w = bins.width;
    Bins out(n + 1, model);
    for (std::size_t b = 0; b < n; ++b) {
        out.rows[b + 1] = out.rows[b] + bins.rows[b];
        std::copy(out.at(b), out.at(b) + w, out.at(b + 1));
        model.merge(out.at(b + 1), bins.at(b));
    }
    return out;
}

// Suffix sums: out[b] = bins b .. count-1 (count + 1 entries, the last empty).
Bins suffix_of(Bins &bins, const SideModel &model) {
    std::size_t n = bins.rows.size(), w = bins.width;
    Bins out(n + 1, model);
    for (std::size_t b = n; b-- > 0;) {
        out.rows[b] = bins.rows[b] + out.rows[b + 1];
        std::copy(bins.at(b), bins.at(b) + w, out.at(b));
        model.merge(out.at(b), out.at(b + 1));
    }
    return out;
}

// A model that walks its sides completes the statistics of a column's candidates (`left` and
// `right`: `candidates` blocks of the model's width; `whole`: optional) from the node's rows in
// its order, each row's bin given by `bin_of(row)`.
template <typename BinOf>
void walk_candidates(const SideModel &model, const SplitNode &node, bool prefix, std::size_t candidates, double *left,
                     double *right, double *whole, BinOf &&bin_of) {
    RankedRows own;
    const RankedRows *ranked = node.ranked;
    if (!ranked) {
        model.rank_rows(node, own);
        ranked = &own;
    }
    std::vector<std::uint32_t> bins(ranked->rows.size());
    for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = bin_of(ranked->rows[i]);
    SideWalk walk;
    walk.ranked = ranked;
    walk.bins = bins.data();
    walk.prefix = prefix;
    walk.candidates = candidates;
    walk.left = left;
    walk.right = right;
    walk.whole = whole;
    model.walk_sides(walk);
}

// The bias trees' combination of the side scores: sides on both sides of `min_samples` give the
// larger side's score, else the right score when strictly greater than the left, else the left.
void combine_sides(SplitCandidate &c, const ScoreRule &rule) {
    bool left_big = c.left_rows >= rule.min_samples, right_big = c.right_rows >= rule.min_samples;
    if (left_big == right_big) c.score = c.right_score > c.left_score ? c.right_score : c.left_score;
    else c.score = left_big ? c.left_score : c.right_score;
    c.scored = true;
}

// The exploratory tree's combination (see Combine::max_of_zero).
void max_of_zero(SplitCandidate &c, const double *left, const double *right, const ScoreRule &rule) {
    if (c.left_rows == 0 || c.right_rows == 0) return;
    c.scored = true;
    c.score = 0;
    c.left_score = c.right_score = std::numeric_limits<double>::quiet_NaN();
    if (c.left_rows < 2 || c.right_rows < 2) return;
    const SideModel &model = *rule.model;
    if (model.has_score(left)) {
        c.left_score = model.score(left);
        c.score = c.score > c.left_score ? c.score : c.left_score;
    }
    if (model.has_score(right)) {
        c.right_score = model.score(right);
        c.score = c.score > c.right_score ? c.score : c.right_score;
    }
}

// Combine::best_side: whether a side of `rows` rows takes part.
bool passes_side_floor(const ScoreRule &rule, double rows) {
    switch (rule.best_side_floor) {
    case SideFloor::none: return true;
    case SideFloor::more_than_min: return rows > rule.min_samples;
    case SideFloor::at_least_min: return rows >= rule.min_samples;
    }
    return false;
}

// Combine::best_side over sides scored by `side_score(k)` (k = 0 left, 1 right), called only
// for sides that pass the floor; `threshold` tells a threshold candidate (the 2-row pair floor).
template <typename SideScore>
void best_side(SplitCandidate &c, const ScoreRule &rule, bool threshold, SideScore &&side_score) {
    c.scored = true;
    c.score = 0;
    c.left_score = c.right_score = std::numeric_limits<double>::quiet_NaN();
    if (threshold && rule.pair_floor && (c.left_rows < 2 || c.right_rows < 2)) return;
    double rows[2] = {c.left_rows, c.right_rows};
    double *scores[2] = {&c.left_score, &c.right_score};
    for (int k = 0; k < 2; ++k) {
        if (!passes_side_floor(rule, rows[k])) continue;
        std::optional<double> v = side_score(k);
        if (!v) continue;
        *scores[k] = *v;
        if (*v > c.score) c.score = *v;  // a NaN side is passed over
    }
}

// A side's score from its statistics: none where the model has none.
std::optional<double> stats_score(const SideModel &model, const double *stats) {
    if (!model.has_score(stats)) return std::nullopt;
    return model.score(stats);
}

// The root-cause trees' combination (see Combine::root_cause) over sides scored by
// `side_score(k)` (k = 0 left, 1 right; none: no score), called only for the sides that count. A
// side without a score is kept as NaN in the candidate's side scores.
template <typename SideScore>
void root_cause_sides(SplitCandidate &c, const ScoreRule &rule, SideScore &&side_score) {
    if (c.left_rows < rule.side_floor || c.right_rows < rule.side_floor) return;
    bool left_big = c.left_rows >= rule.min_samples, right_big = c.right_rows >= rule.min_samples;
    // A side beside one that alone reaches `min_samples` is not scored (nor its score computed)
    // unless the rule reports both.
    bool left_counts = left_big || !right_big || rule.score_both_sides;
    bool right_counts = right_big || !left_big || rule.score_both_sides;
    std::optional<double> left = left_counts ? side_score(0) : std::nullopt;
    std::optional<double> right = right_counts ? side_score(1) : std::nullopt;
    bool has_left = left.has_value(), has_right = right.has_value();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    c.left_score = has_left ? *left : nan;
    c.right_score = has_right ? *right : nan;
    c.left_scored = has_left;
    c.right_scored = has_right;
    bool use_left;
    if (left_big != right_big) use_left = left_big;
    else if (!has_left || !has_right) use_left = has_left;
    else use_left = !(rule.maximize ? c.right_score > c.left_score : c.right_score < c.left_score);
    if (use_left ? !has_left : !has_right) return;  // the chosen side has no score
    c.score = use_left ? c.left_score : c.right_score;
    c.scored = true;
}

void root_cause(SplitCandidate &c, const double *left, const double *right, const ScoreRule &rule) {
    root_cause_sides(c, rule, [&](int k) { return stats_score(*rule.model, k ? right : left); });
}

void score_model_candidate(SplitCandidate &c, double left_rows, const double *left, double right_rows,
                           const double *right, const ScoreRule &rule) {
    c.left_rows = left_rows;
    c.right_rows = right_rows;
    if (rule.combine == Combine::max_of_zero) return max_of_zero(c, left, right, rule);
    if (rule.combine == Combine::best_side)
        return best_side(c, rule, true, [&](int k) { return stats_score(*rule.model, k ? right : left); });
    if (rule.combine == Combine::root_cause) return root_cause(c, left, right, rule);
    if (left_rows < 2 || right_rows < 2) return;
    if (!rule.model->has_score(left) || !rule.model->has_score(right)) return;
    c.left_score = rule.model->score(left);
    c.right_score = rule.model->score(right);
    combine_sides(c, rule);
}

// A candidate of a column whose sides are ready to score: its rows and statistics per side.
struct ReadySides {
    SplitCandidate candidate;
    const double *left, *right;
};

// The best a candidate's score can be under the root-cause rule from its sides' bounds (the
// score itself where a side has none): an upper bound when maximising, else a lower bound;
// NaN for a candidate that is never scored.
double hoped_score(const ReadySides &r, const ScoreRule &rule) {
    const SplitCandidate &c = r.candidate;
    if (c.left_rows < rule.side_floor || c.right_rows < rule.side_floor) return std::numeric_limits<double>::quiet_NaN();
    const double unknown = rule.maximize ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    auto hope = [&](const double *stats) {
        double lo, hi;
        if (!rule.model->score_bounds(stats, lo, hi)) return unknown;
        return rule.maximize ? hi : lo;
    };
    bool left_big = c.left_rows >= rule.min_samples, right_big = c.right_rows >= rule.min_samples;
    if (left_big != right_big) return hope(left_big ? r.left : r.right);
    double a = hope(r.left), b = hope(r.right);
    return rule.maximize ? std::max(a, b) : std::min(a, b);
}

// The root-cause rule for a model that scores by limit (SideModel::worse_than), given the best
// score so far: false where the candidate certainly scores worse than `best` (it can neither win
// nor tie; left unscored), else the candidate scored as root_cause scores it. A side whose score
// cannot change the candidate's (certainly worse than the other side's) is left uncomputed and
// marked in `pending`; the column's winner has it computed (complete_sides).
bool bounded_root_cause(SplitCandidate &c, const ReadySides &r, const ScoreRule &rule, double best, bool pending[2]) {
    pending[0] = pending[1] = false;
    if (c.left_rows < rule.side_floor || c.right_rows < rule.side_floor) return false;
    const SideModel &model = *rule.model;
    const bool up = rule.maximize;
    auto worse = [up](double a, double b) { return up ? a < b : a > b; };
    bool left_big = c.left_rows >= rule.min_samples, right_big = c.right_rows >= rule.min_samples;
    bool left_counts = left_big || !right_big, right_counts = right_big || !left_big;
    bool has_left = left_counts && model.has_score(r.left), has_right = right_counts && model.has_score(r.right);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    c.left_score = c.right_score = nan;
    c.left_scored = has_left;
    c.right_scored = has_right;
    // One side gives the score: it wins only if not worse than the best.
    if (left_big != right_big || !has_left || !has_right) {
        bool use_left = left_big != right_big ? left_big : has_left;
        if (use_left ? !has_left : !has_right) return false;  // the chosen side has no score
        double value;
        if (model.worse_than(use_left ? r.left : r.right, best, up, value)) return false;
        (use_left ? c.left_score : c.right_score) = value;
        c.score = value;
        c.scored = true;
        return true;
    }
    // Both sides: the left score unless the right one is strictly better.
    double left;
    if (model.worse_than(r.left, best, up, left)) {
        double right;
        // The left side is worse than the best: only a right side at least as good as the best can win.
        if (model.worse_than(r.right, best, up, right) || std::isnan(right) || worse(right, best)) return false;
        c.right_score = c.score = right;  // strictly better than the left, which is worse than the best
        pending[0] = true;
        c.scored = true;
        return true;
    }
    c.left_score = left;
    if (std::isnan(left)) return false;  // a NaN left score stays the candidate's: it never wins
    double limit = worse(left, best) ? best : left, right;
    if (model.worse_than(r.right, limit, up, right)) {
        // Worse than the left score: the left one stands (if it is worse than the best, so is the candidate).
        if (worse(left, best)) return false;
        pending[1] = true;
    } else {
        c.right_score = right;
    }
    bool use_left = pending[1] || !(up ? right > left : right < left);
    c.score = use_left ? left : right;
    c.scored = true;
    return true;
}

// Computes the sides bounded_root_cause left pending, for the candidate that reports them.
void complete_sides(SplitCandidate &c, const ReadySides &r, const ScoreRule &rule, const bool pending[2]) {
    if (pending[0]) c.left_score = rule.model->score(r.left);
    if (pending[1]) c.right_score = rule.model->score(r.right);
}

// The candidate's likely score from its sides' estimates, to order the candidates; NaN for none.
double guessed_score(const ReadySides &r, const ScoreRule &rule) {
    const SplitCandidate &c = r.candidate;
    const SideModel &model = *rule.model;
    bool left_big = c.left_rows >= rule.min_samples, right_big = c.right_rows >= rule.min_samples;
    if (left_big != right_big) return model.estimate(left_big ? r.left : r.right);
    double a = model.estimate(r.left), b = model.estimate(r.right);
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return rule.maximize ? std::max(a, b) : std::min(a, b);
}

// ScoreRule::trace: keeps candidate `c` with both side scores from their statistics (where given).
// The exploratory combination scores both sides already, wherever a side has the 2 rows it needs.
void record(ColumnResult &result, SplitCandidate c, const double *left, const double *right, const ScoreRule &rule) {
    if (rule.combine == Combine::max_of_zero) {
        result.trace.push_back(c);
        return;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto side = [&](const double *stats, double &score, bool &scored) {
        if (!stats) return;
        std::optional<double> v = stats_score(*rule.model, stats);
        score = v ? *v : nan;
        scored = v.has_value();
    };
    side(left, c.left_score, c.left_scored);
    side(right, c.right_score, c.right_scored);
    result.trace.push_back(c);
}

// Keeps the best of the scored candidates in `result` (the first of equal ones), its pending
// sides computed.
void pick_best(ColumnResult &result, std::vector<ReadySides> &ready, const std::vector<char> &scored,
               const ScoreRule &rule, const std::vector<std::array<bool, 2>> &pending) {
    std::size_t winner = ready.size();
    for (std::size_t i = 0; i < ready.size(); ++i)
        if (scored[i] && better_candidate(ready[i].candidate, result.best, rule)) {
            result.best = ready[i].candidate;
            winner = i;
        }
    if (winner < ready.size() && !pending.empty()) complete_sides(result.best, ready[winner], rule, pending[winner].data());
}

// Scores the candidates (in candidate order) and keeps the best in `result`. Under the root-cause
// rule with a model that bounds its costly side scores, candidates are scored from the most
// hopeful on, and those whose hoped score is worse than the best score found stay unscored: they
// could neither win nor tie.
void keep_best(ColumnResult &result, std::vector<ReadySides> &ready, const ScoreRule &rule) {
    std::vector<char> scored(ready.size(), 1);
    std::vector<std::array<bool, 2>> pending;
    if (rule.trace) {
        result.trace.reserve(result.trace.size() + ready.size());
        for (ReadySides &r : ready) {
            SplitCandidate &c = r.candidate;
            if (rule.combine == Combine::root_cause) root_cause(c, r.left, r.right, rule);
            else score_model_candidate(c, c.left_rows, r.left, c.right_rows, r.right, rule);
            record(result, c, r.left, r.right, rule);
        }
    } else if (rule.combine == Combine::root_cause) {
        std::vector<double> hope(ready.size());
        std::vector<std::size_t> order;
        bool bounded = false;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            hope[i] = hoped_score(ready[i], rule);
            if (!std::isnan(hope[i])) order.push_back(i);
            bounded = bounded || std::isfinite(hope[i]);
        }
        // Among equal hopes (none known) the likeliest winners first: the limit they set prunes the rest.
        const bool by_limit = rule.model->scores_by_limit();
        if (!bounded && !by_limit) {
            // Nothing to prune by: every candidate that can score is scored, in candidate order.
            for (std::size_t i = 0; i < ready.size(); ++i) {
                scored[i] = !std::isnan(hope[i]);
                if (scored[i]) root_cause(ready[i].candidate, ready[i].left, ready[i].right, rule);
            }
            return pick_best(result, ready, scored, rule, pending);
        }
        std::vector<double> guess(ready.size(), 0.0);
        if (by_limit)
            for (std::size_t i : order) {
                guess[i] = guessed_score(ready[i], rule);
                if (std::isnan(guess[i])) guess[i] = rule.maximize ? -std::numeric_limits<double>::infinity()
                                                                   : std::numeric_limits<double>::infinity();
            }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (hope[a] != hope[b]) return rule.maximize ? hope[a] > hope[b] : hope[a] < hope[b];
            return rule.maximize ? guess[a] > guess[b] : guess[a] < guess[b];
        });
        std::fill(scored.begin(), scored.end(), 0);
        double best = std::numeric_limits<double>::quiet_NaN();
        if (by_limit) pending.assign(ready.size(), {false, false});
        for (std::size_t i : order) {
            if (!std::isnan(best) && (rule.maximize ? hope[i] < best : hope[i] > best)) break;
            SplitCandidate &c = ready[i].candidate;
            // Once a best is known, a candidate certainly worse can neither win nor tie: left unscored.
            if (by_limit && !std::isnan(best)) {
                if (!bounded_root_cause(c, ready[i], rule, best, pending[i].data())) continue;
            } else {
                root_cause(c, ready[i].left, ready[i].right, rule);
            }
            scored[i] = 1;
            if (c.scored && !std::isnan(c.score) && (std::isnan(best) || (rule.maximize ? c.score > best : c.score < best)))
                best = c.score;
        }
    } else {
        for (ReadySides &r : ready)
            score_model_candidate(r.candidate, r.candidate.left_rows, r.left, r.candidate.right_rows, r.right, rule);
    }
    pick_best(result, ready, scored, rule, pending);
}

// The same rule with each side scored from its rows.
void score_rows_candidate(SplitCandidate &c, double left_rows, double right_rows, const std::vector<std::uint32_t> &order,
                          const std::vector<std::uint8_t> &left, const std::vector<std::uint8_t> &right,
                          const ScoreRule &rule) {
    c.left_rows = left_rows;
    c.right_rows = right_rows;
    if (rule.combine == Combine::best_side)
        return best_side(c, rule, true, [&](int k) { return std::optional<double>(rule.model->score_rows(order, k ? right : left)); });
    if (rule.combine == Combine::root_cause)
        return root_cause_sides(c, rule, [&](int k) { return std::optional<double>(rule.model->score_rows(order, k ? right : left)); });
    if (left_rows < 2 || right_rows < 2) return;
    c.left_score = rule.model->score_rows(order, left);
    c.right_score = rule.model->score_rows(order, right);
    combine_sides(c, rule);
}

// ScoreRule::all_values: the one candidate of the column, its sides the node's rows of each value.
ColumnResult all_values_candidate(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule) {
    ColumnResult result;
    const SideModel &model = *rule.model;
    std::size_t k = column.categories;
    Bins bins(k + 1, model);  // the last bin holds the missing values
    std::vector<char> seen(k + 1, 0);
    // The rows' bins first (their codes fetched ahead: a deep node's rows are scattered), then
    // the model adds the rows to their bins in one call.
    std::vector<std::uint32_t> bin_of(node.count);
    for (std::size_t i = 0; i < node.count; ++i) {
        if (i + kFetchAhead < node.count) __builtin_prefetch(column.codes + node.rows[i + kFetchAhead]);
        auto r = static_cast<std::size_t>(node.rows[i]);
        std::int32_t code = column.codes[r];
        auto bin = static_cast<std::uint32_t>(code < 0 ? k : static_cast<std::size_t>(code));
        bin_of[i] = bin;
        if (!seen[bin]) {
            seen[bin] = 1;
            result.values.push_back(code < 0 ? -1 : code);
        }
        bins.rows[bin] += counted(rule, r);
    }
    model.add_binned(node.rows, bin_of.data(), node.count, bins.stats.data());
    if (result.values.size() < 2) {
        result.values.clear();
        return result;
    }
    result.candidates = 1;
    Bins none(1, model);  // the "==" side of the missing value
    std::vector<std::uint32_t> order;
    std::vector<std::int32_t> code_of;
    std::vector<std::uint8_t> side, no_side;
    if (model.scores_rows()) {
        model.order_rows(node.rows, node.count, order);
        code_of.resize(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) code_of[i] = column.codes[order[i]];
        side.resize(order.size());
        no_side.assign(order.size(), 0);
    }
    SplitCandidate &c = result.best;
    c.scored = true;
    for (std::int64_t code : result.values) {
        bool missing = code < 0;
        auto bin = static_cast<std::size_t>(code);
        double rows = missing ? 0.0 : bins.rows[bin];
        bool counts = passes_side_floor(rule, rows);
        if (!counts && !rule.trace) continue;
        std::optional<double> v;
        if (model.scores_rows()) {
            for (std::size_t i = 0; i < order.size(); ++i) side[i] = !missing && code_of[i] == code;
            v = model.score_rows(order, missing ? no_side : side);
        } else {
            v = stats_score(model, missing ? none.at(0) : bins.at(bin));
        }
        if (rule.trace) {
            // Each value's side as its own record (on the left), scored whatever the floor says.
            SplitCandidate side;
            side.code = code;
            side.left_rows = rows;
            side.scored = side.left_scored = v.has_value();
            side.left_score = v ? *v : std::numeric_limits<double>::quiet_NaN();
            result.trace.push_back(side);
        }
        if (counts && v && *v > c.score) c.score = *v;  // a NaN side is passed over
    }
    return result;
}

// The node's (bin, row) pairs ascending: its rows by category (the missing values in bin
// `categories`), each category's rows ascending. Rows that come ascending are counted into place
// when the categories are not many more than the rows; other nodes are sorted.
std::vector<std::pair<std::uint32_t, std::uint32_t>> rows_by_bin(const SplitColumn &column, const SplitNode &node) {
    const std::size_t k = column.categories, n = node.count;
    std::vector<std::uint32_t> bins(n);
    bool ascending = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kFetchAhead < n) __builtin_prefetch(column.codes + node.rows[i + kFetchAhead]);
        std::int32_t code = column.codes[node.rows[i]];
        bins[i] = static_cast<std::uint32_t>(code < 0 ? k : static_cast<std::size_t>(code));
        ascending &= i == 0 || node.rows[i - 1] < node.rows[i];
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_bin(n);
    if (ascending && k < 4 * n) {
        std::vector<std::size_t> start(k + 2, 0);
        for (std::uint32_t b : bins) ++start[b + 1];
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (std::size_t i = 0; i < n; ++i) by_bin[start[bins[i]]++] = {bins[i], static_cast<std::uint32_t>(node.rows[i])};
        return by_bin;
    }
    for (std::size_t i = 0; i < n; ++i) by_bin[i] = {bins[i], static_cast<std::uint32_t>(node.rows[i])};
    std::stable_sort(by_bin.begin(), by_bin.end());  // a merge sort: category orders can be quicksort's bad case
    return by_bin;
}

// The candidates of a categorical column under the root-cause rule for a model whose statistics
// combine exactly (row counts, first rows): the node's rows grouped by category once, over the
// categories the node holds. A candidate's left side is its own rows; its right side the node's
// statistics less the left where they subtract, else the categories before it and after it
// merged. A candidate below the side floor is not scored (nor made, unless traced). So a column of
// many categories (one per row) costs the node's rows, not the column's categories x statistics.
ColumnResult counted_categorical(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule) {
    ColumnResult result;
    const SideModel &model = *rule.model;
    const std::size_t k = column.categories, w = model.width();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_bin = rows_by_bin(column, node);
    struct Group {
        std::size_t bin, begin, end, at;
        double rows;
    };
    std::vector<Group> groups;
    std::vector<double> whole(w), left(w), right(w);
    model.clear(whole.data());
    double total = 0;
    for (std::size_t i = 0; i < by_bin.size(); ++i) {
        auto [bin, r] = by_bin[i];
        if (groups.empty() || groups.back().bin != bin) groups.push_back({bin, i, i, groups.size(), 0});
        groups.back().end = i + 1;
        groups.back().rows += counted(rule, r);
        total += counted(rule, r);
        model.add(r, whole.data());
    }
    // The missing values: on every right side, a candidate of their own last where the column has one.
    std::optional<Group> missing;
    if (!groups.empty() && groups.back().bin == k) {
        missing = groups.back();
        groups.pop_back();
    }
    bool with_missing = column.missing_candidate && missing;
    std::size_t present = groups.size() + (with_missing ? 1 : 0);
    if (present < 2) return result;
    result.candidates = present;
    const std::size_t g = groups.size();
    auto add_rows = [&](const Group &group, double *stats) {
        for (std::size_t i = group.begin; i < group.end; ++i) model.add(by_bin[i].second, stats);
    };
    // Without subtraction: the statistics of the categories before each one and from it on (the
    // missing values last).
    const bool subtract = model.subtracts();
    std::vector<double> before, after;
    if (!subtract) {
        before.resize((g + 1) * w);
        after.resize((g + 1) * w);
        model.clear(before.data());
        model.clear(after.data() + g * w);
        if (missing) add_rows(*missing, after.data() + g * w);
        for (std::size_t b = 0; b < g; ++b) {
            std::copy(before.data() + b * w, before.data() + (b + 1) * w, before.data() + (b + 1) * w);
            add_rows(groups[b], before.data() + (b + 1) * w);
        }
        for (std::size_t b = g; b-- > 0;) {
            std::copy(after.data() + (b + 1) * w, after.data() + (b + 2) * w, after.data() + b * w);
            add_rows(groups[b], after.data() + b * w);
        }
    }
    // In order of first appearance among the node's (ascending) rows: by each category's first row.
    if (rule.first_seen_order)
        std::sort(groups.begin(), groups.end(),
                  [&](const Group &a, const Group &b) { return by_bin[a.begin].second < by_bin[b.begin].second; });
    auto consider = [&](SplitCandidate &c, const double *l, const double *r) {
        root_cause(c, l, r, rule);
        if (better_candidate(c, result.best, rule)) result.best = c;
        if (rule.trace) record(result, c, l, r, rule);
    };
    for (const Group &group : groups) {
        SplitCandidate c;
        c.code = static_cast<std::int64_t>(group.bin);
        c.left_rows = group.rows;
        c.right_rows = total - group.rows;
        if ((c.left_rows < rule.side_floor || c.right_rows < rule.side_floor) && !rule.trace) continue;
        model.clear(left.data());
        add_rows(group, left.data());
        if (subtract) {
            for (std::size_t j = 0; j < w; ++j) right[j] = whole[j] - left[j];
        } else {
            std::copy(before.data() + group.at * w, before.data() + (group.at + 1) * w, right.data());
            model.merge(right.data(), after.data() + (group.at + 1) * w);
        }
        consider(c, left.data(), right.data());
    }
    // The missing value equals nothing: its left side is empty and the right side is the whole node.
    if (with_missing) {
        SplitCandidate c;
        c.code = -1;
        c.left_rows = 0;
        c.right_rows = total;
        model.clear(left.data());
        consider(c, left.data(), whole.data());
    }
    return result;
}

ColumnResult model_categorical(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule) {
    if (rule.all_values) return all_values_candidate(column, node, rule);
    if (rule.model->combines_exactly() && rule.combine == Combine::root_cause && !rule.model->scores_rows() &&
        !rule.model->walks_sides())
        return counted_categorical(column, node, rule);
    ColumnResult result;
    const SideModel &model = *rule.model;
    std::size_t k = column.categories, w = model.width();
    Bins bins(k + 1, model);  // the last bin holds the missing values
    const std::uint8_t *classes = model.row_classes();
    const bool class_bytes = classes != nullptr && node.map != nullptr;
    std::optional<ClassTally> tally;
    if (ClassTally::fits(classes, rule, bins)) tally.emplace(bins);
    // The candidates' codes: ascending, or in order of first appearance.
    std::vector<std::size_t> codes;
    std::vector<char> seen(rule.first_seen_order ? k : 0, 0);
    for (std::size_t i = 0; i < node.count; ++i) {
        auto r = static_cast<std::size_t>(node.rows[i]);
        if (i + kFetchAhead < node.count) {
            auto ahead = static_cast<std::size_t>(node.rows[i + kFetchAhead]);
            __builtin_prefetch(column.codes + ahead);
            if (classes) __builtin_prefetch(classes + ahead);
        }
        std::int32_t code = column.codes[r];
        if (rule.first_seen_order && code >= 0 && !seen[static_cast<std::size_t>(code)]) {
            seen[static_cast<std::size_t>(code)] = 1;
            codes.push_back(static_cast<std::size_t>(code));
        }
        std::size_t bin = code < 0 ? k : static_cast<std::size_t>(code);
        // A class model's row class is in the node's map or the model's classes: no call per row.
        if (tally) tally->add(bin, class_bytes ? node.map[r] - 1u : classes[r]);
        else if (class_bytes) bins.add_class(rule, bin, node.map[r], r);
        else bins.add_row(model, classes, rule, bin, r);
    }
    if (tally) tally->flush(bins);
    if (!rule.first_seen_order)
        for (std::size_t code = 0; code < k; ++code) codes.push_back(code);
    std::size_t present = 0;
    for (std::size_t c = 0; c < k; ++c) present += bins.rows[c] > 0;
    bool with_missing = column.missing_candidate && bins.rows[k] > 0;
    present += with_missing;
    if (present < 2) return result;
    result.candidates = present;
    if (model.scores_rows()) {
        std::vector<std::uint32_t> order;
        model.order_rows(node.rows, node.count, order);
        std::vector<std::int32_t> code_of(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) code_of[i] = column.codes[order[i]];
        std::vector<std::uint8_t> left(order.size()), right_side(order.size());
        for (std::size_t code = 0; code < k; ++code) {
            if (bins.rows[code] == 0) continue;
            for (std::size_t i = 0; i < order.size(); ++i) {
                left[i] = code_of[i] == static_cast<std::int32_t>(code);
                right_side[i] = !left[i];
            }
            SplitCandidate c;
            c.code = static_cast<std::int64_t>(code);
            score_rows_candidate(c, bins.rows[code], bins.total() - bins.rows[code], order, left, right_side, rule);
            if (better_candidate(c, result.best, rule)) result.best = c;
            if (rule.trace) record(result, c, nullptr, nullptr, rule);
        }
        return result;
    }
    // Candidate `code`: its bin on the left, every other bin (the missing values' too) on the right.
    Bins before = prefix_of(bins, model), after = suffix_of(bins, model), rights(k, model), whole(1, model);
    for (std::size_t code = 0; code < k; ++code) {
        std::copy(before.at(code), before.at(code) + w, rights.at(code));
        model.merge(rights.at(code), after.at(code + 1));
    }
    for (std::size_t b = 0; b <= k; ++b) model.merge(whole.at(0), bins.at(b));
    if (model.walks_sides())
        walk_candidates(model, node, false, k, bins.at(0), rights.at(0), whole.at(0), [&](std::uint32_t r) {
            std::int32_t code = column.codes[r];
            return code < 0 ? static_cast<std::uint32_t>(k) : static_cast<std::uint32_t>(code);
        });
    std::vector<ReadySides> ready;
    for (std::size_t code : codes) {
        if (bins.rows[code] == 0) continue;
        SplitCandidate c;
        c.code = static_cast<std::int64_t>(code);
        c.left_rows = bins.rows[code];
        c.right_rows = before.rows[code] + after.rows[code + 1];
        ready.push_back({c, bins.at(code), rights.at(code)});
    }
    // The missing value equals nothing: its left side is empty and the right side is the whole
    // node, which only a rule without a side floor scores.
    Bins empty(1, model);
    if (with_missing) {
        SplitCandidate c;
        c.code = -1;
        c.left_rows = 0;
        c.right_rows = bins.total();
        ready.push_back({c, empty.at(0), whole.at(0)});
    }
    keep_best(result, ready, rule);
    return result;
}

// The node's non-missing rows of the column ascending by value, equal values by row.
std::vector<std::uint32_t> sorted_rows(const SplitColumn &column, const SplitNode &node) {
    std::vector<std::uint32_t> rows;
    rows.reserve(node.count);
    for (std::size_t i = 0; i < node.count; ++i)
        if (!std::isnan(column.values[node.rows[i]])) rows.push_back(static_cast<std::uint32_t>(node.rows[i]));
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return column.values[a] < column.values[b]; });
    return rows;
}

// Adds the node's rows with a missing value in the column (they are on the right of every
// threshold unless the right side is the ">" side). `order` holds the node's non-missing rows:
// when it holds all of them there is nothing to look for.
template <typename Add>
void add_missing(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule, const RowOrder *order,
                 Add &&add) {
    if (rule.right_is_greater || (order && order->count == node.count)) return;
    for (std::size_t i = 0; i < node.count; ++i) {
        auto r = static_cast<std::size_t>(node.rows[i]);
        if (std::isnan(column.values[r])) add(r);
    }
}

// ScoreRule::running_sides: the candidates of the thresholds, each side summed row by row.
void running_candidates(ColumnResult &result, const SplitColumn &column, const SplitNode &node, const ScoreRule &rule,
                        const RowOrder &order, const std::vector<double> &thresholds) {
    const SideModel &model = *rule.model;
    std::size_t t = thresholds.size(), w = model.width();
    std::vector<std::size_t> bound = order_bounds(column, order, thresholds);
    Bins left(t, model), right(t, model);  // entry b: the sides of threshold b
    std::vector<double> running(w);
    double rows = 0;
    auto add = [&](std::size_t r) {
        model.add(r, running.data());
        rows += counted(rule, r);
    };
    // The rows *first, *(first + step), ... in turn.
    auto add_run = [&](const std::uint32_t *first, std::size_t count, std::ptrdiff_t step) {
        model.add_run(first, count, step, running.data());
        if (!rule.floor_on_base_rows) rows += static_cast<double>(count);
        else
            for (std::size_t k = 0; k < count; ++k) rows += counted(rule, first[step * static_cast<std::ptrdiff_t>(k)]);
    };
    model.clear(running.data());
    std::size_t i = 0;
    for (std::size_t b = 0; b < t; ++b) {
        add_run(order.rows + i, bound[b] - i, 1);
        i = bound[b];
        std::copy(running.begin(), running.end(), left.at(b));
        left.rows[b] = rows;
    }
    model.clear(running.data());
    rows = 0;
    add_missing(column, node, rule, &order, add);
    i = order.count;
    for (std::size_t b = t; b-- > 0;) {
        if (i > bound[b]) add_run(order.rows + i - 1, i - bound[b], -1);
        i = std::min(i, bound[b]);
        std::copy(running.begin(), running.end(), right.at(b));
        right.rows[b] = rows;
    }
    for (std::size_t b = 0; b < t; ++b) {
        SplitCandidate c;
        c.threshold = thresholds[b];
        score_model_candidate(c, left.rows[b], left.at(b), right.rows[b], right.at(b), rule);
        if (better_candidate(c, result.best, rule)) result.best = c;
        if (rule.trace) record(result, c, left.at(b), right.at(b), rule);
    }
}

// The node's values of a continuous column in ascending order, as the search found them: through
// the node's rows in value order, or copied in order with each row's map byte (`compact`).
struct AscendingValues {
    std::vector<std::uint32_t> rows;  // the node's own order where the search made one
    std::vector<double> values;
    std::vector<std::uint8_t> bytes;
};

// The thresholds of a continuous column in the node by the node's preset. Large node of a class
// model (`compact`): one pass over the column's sorted values picks up the node's values in
// ascending order with their classes (map bytes), which the binning reads again.
std::vector<double> continuous_thresholds(const SplitColumn &column, const SplitNode &node, double min_samples,
                                          const RowOrder *order, bool compact, AscendingValues &ascending) {
    const NodeValues in_rows{column.values, node.rows, node.count, node.candidate_rows_end};
    auto build = [&](const SortedValues &present) {
        return build_thresholds(node.thresholds, present, in_rows, min_samples, node.step_rows).values;
    };
    const std::size_t end = node.candidate_rows_end;
    if (order && end != SIZE_MAX) {
        // A two-table node: its thresholds come from its candidate (base) rows alone.
        ascending.rows.reserve(order->count);
        for (std::size_t i = 0; i < order->count; ++i)
            if (order->rows[i] < end) ascending.rows.push_back(order->rows[i]);
        return build(SortedValues::through(column.values, ascending.rows.data(), ascending.rows.size()));
    }
    if (order) return build(SortedValues::through(column.values, order->rows, order->count));
    if (compact) {
        ascending.values.reserve(node.count);
        ascending.bytes.reserve(node.count);
        for_each_sorted(column, node, [&](double v, std::uint8_t c, std::uint32_t) {
            ascending.values.push_back(v);
            ascending.bytes.push_back(c);
        });
        return build(SortedValues::of(ascending.values.data(), ascending.values.size()));
    }
    if (walks_order(column, node)) {
        // Large node: its rows in value order picked up in one pass over the column's order.
        ascending.rows.reserve(node.count);
        for_each_position(column, node, [&](std::size_t, std::uint8_t, std::uint32_t r) {
            if (r < end) ascending.rows.push_back(r);
        });
        return build(SortedValues::through(column.values, ascending.rows.data(), ascending.rows.size()));
    }
    ascending.values = sorted_present(column, node);
    return build(SortedValues::of(ascending.values.data(), ascending.values.size()));
}

// The bin of a value among ascending thresholds: b for a value above threshold b-1 and at most
// threshold b, the count of thresholds for a value above them all.
std::size_t bin_of_value(const std::vector<double> &thresholds, double v) {
    return static_cast<std::size_t>(std::lower_bound(thresholds.begin(), thresholds.end(), v) - thresholds.begin());
}

// Adds the node's rows to their bins: bin b < t the rows above threshold b-1 and at most
// threshold b, bin t the rest, missing values included (they fail every at-most test, so they
// are always on the right) unless the right side is the ">" side.
void fill_bins(Bins &bins, const SplitColumn &column, const SplitNode &node, const ScoreRule &rule,
               const std::vector<double> &thresholds, const RowOrder *order, bool compact, const AscendingValues &ascending) {
    const SideModel &model = *rule.model;
    const std::size_t t = thresholds.size();
    const std::uint8_t *classes = model.row_classes();
    std::optional<ClassTally> tally;
    if (ClassTally::fits(classes, rule, bins)) tally.emplace(bins);
    if (order) {
        std::vector<std::size_t> bound = order_bounds(column, *order, thresholds);
        bound.push_back(order->count);
        std::size_t i = 0;
        for (std::size_t b = 0; b <= t; ++b) {
            if (tally) {
                tally->add_run(b, order->rows + i, bound[b] - i, classes);
                i = bound[b];
            }
            for (; i < bound[b]; ++i) bins.add_row(model, classes, rule, b, order->rows[i]);
        }
    } else if (compact) {
        std::size_t b = 0;
        for (std::size_t i = 0; i < ascending.values.size(); ++i) {
            while (b < t && ascending.values[i] > thresholds[b]) ++b;
            tally->add(b, ascending.bytes[i] - 1u);
        }
    } else if (walks_order(column, node)) {
        // Large node: its values come in ascending order from the column's sorted values, so the
        // bin only moves forward, at the positions where the values pass each threshold.
        std::vector<std::size_t> upto(t);
        for (std::size_t k = 0; k < t; ++k) upto[k] = first_above(column, thresholds[k]);
        std::size_t b = 0;
        for_each_position(column, node, [&](std::size_t i, std::uint8_t c, std::uint32_t r) {
            while (b < t && i >= upto[b]) ++b;
            if (tally) tally->add(b, c - 1u);
            else if (classes) bins.add_class(rule, b, c, r);
            else bins.add(model, rule, b, r);
        });
    } else {
        // Small node: its rows in row order, each value's bin searched, the missing ones included.
        for (std::size_t i = 0; i < node.count; ++i) {
            auto r = static_cast<std::size_t>(node.rows[i]);
            double v = column.values[r];
            if (std::isnan(v) && rule.right_is_greater) continue;
            bins.add(model, rule, std::isnan(v) ? t : bin_of_value(thresholds, v), r);
        }
        return;
    }
    if (tally) tally->flush(bins);
    add_missing(column, node, rule, order, [&](std::size_t r) { bins.add(model, rule, t, r); });
}

// The threshold candidates of a model that scores each side from its rows.
void score_rows_thresholds(ColumnResult &result, const SplitColumn &column, const SplitNode &node, const ScoreRule &rule,
                           const std::vector<double> &thresholds, const Bins &bins) {
    const SideModel &model = *rule.model;
    const std::size_t t = thresholds.size();
    std::vector<std::uint32_t> ranked;
    model.order_rows(node.rows, node.count, ranked);
    // A missing value is on the right of every threshold, or on no side when the right side
    // is the ">" side.
    std::size_t missing_bin = rule.right_is_greater ? t + 1 : t;
    std::vector<std::size_t> bin_of(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        double v = column.values[ranked[i]];
        bin_of[i] = std::isnan(v) ? missing_bin : bin_of_value(thresholds, v);
    }
    std::vector<std::uint8_t> left(ranked.size()), right_side(ranked.size());
    double left_rows = 0;
    for (std::size_t b = 0; b < t; ++b) {
        left_rows += bins.rows[b];
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            left[i] = bin_of[i] <= b;
            right_side[i] = !left[i] && bin_of[i] <= t;
        }
        SplitCandidate c;
        c.threshold = thresholds[b];
        score_rows_candidate(c, left_rows, bins.total() - left_rows, ranked, left, right_side, rule);
        if (better_candidate(c, result.best, rule)) result.best = c;
        if (rule.trace) record(result, c, nullptr, nullptr, rule);
    }
}

// Combine::max_of_zero over thresholds, for a model that scores many sides at once: each
// candidate's sides summed from the bins (row counts and class counts, which sum to the same
// values in any order), the sides of at least 2 rows scored together, then each candidate
// combined and kept as max_of_zero and keep_best would. False (nothing done) where the model
// scores its sides one by one.
bool max_of_zero_thresholds(ColumnResult &result, const SideModel &model, const ScoreRule &rule,
                            const std::vector<double> &thresholds, const Bins &bins) {
    const std::size_t t = thresholds.size(), w = bins.width;
    // Candidate b: bins 0 .. b on the left, b + 1 .. t on the right.
    std::vector<double> left_rows(t), right_rows(t), left(t * w), right(t * w);
    std::vector<double> sum(w, 0.0);
    double rows = 0;
    for (std::size_t b = 0; b < t; ++b) {
        const double *bin = bins.stats.data() + b * w;
        for (std::size_t k = 0; k < w; ++k) sum[k] += bin[k];
        rows += bins.rows[b];
        std::copy(sum.begin(), sum.end(), left.begin() + static_cast<std::ptrdiff_t>(b * w));
        left_rows[b] = rows;
    }
    std::fill(sum.begin(), sum.end(), 0.0);
    rows = 0;
    for (std::size_t b = t; b >= 1; --b) {
        const double *bin = bins.stats.data() + b * w;
        for (std::size_t k = 0; k < w; ++k) sum[k] += bin[k];
        rows += bins.rows[b];
        std::copy(sum.begin(), sum.end(), right.begin() + static_cast<std::ptrdiff_t>((b - 1) * w));
        right_rows[b - 1] = rows;
    }
    // The sides to score, packed.
    std::vector<std::size_t> scored;
    scored.reserve(t);
    for (std::size_t b = 0; b < t; ++b)
        if (left_rows[b] >= 2 && right_rows[b] >= 2) scored.push_back(b);
    const std::size_t m = scored.size();
    std::vector<double> packed, left_scores(m), right_scores(m);
    // The scores of the sides of scored[from .. to).
    auto score_exactly = [&](std::size_t from, std::size_t to) {
        packed.resize((to - from) * w);
        auto pack = [&](const std::vector<double> &sides) {
            for (std::size_t i = from; i < to; ++i)
                std::copy_n(sides.begin() + static_cast<std::ptrdiff_t>(scored[i] * w), w,
                            packed.begin() + static_cast<std::ptrdiff_t>((i - from) * w));
        };
        pack(left);
        bool done = model.score_sides(packed.data(), to - from, left_scores.data() + from);
        pack(right);
        return done && model.score_sides(packed.data(), to - from, right_scores.data() + from);
    };
    const bool keep_trace = rule.trace && !rule.trace_counts_only;
    // Where no candidate's scores are kept, a run of candidates whose sides the model bounds below
    // the score of a candidate already scored can hold no best (nor a tie with it) and is left
    // unscored. The first and last candidates (a few rows on one side, the likeliest best of a
    // node whose sides grow row by row) give that score.
    constexpr std::size_t kProbes = 8, kRun = 32;
    std::vector<char> unscored(m, 0);
    if (!keep_trace && m > 2 * kProbes + kRun) {
        if (!score_exactly(0, kProbes) || !score_exactly(m - kProbes, m)) return false;
        double floor = 0;
        for (std::size_t i : {std::size_t{0}, m - kProbes})
            for (std::size_t j = i; j < i + kProbes; ++j) floor = std::max({floor, left_scores[j], right_scores[j]});
        for (std::size_t from = kProbes; from < m - kProbes; from += kRun) {
            std::size_t to = std::min(from + kRun, m - kProbes);
            const double *l = left.data(), *r = right.data();
            double left_bound = model.score_bound(l + scored[from] * w, l + scored[to - 1] * w);
            double right_bound = model.score_bound(r + scored[to - 1] * w, r + scored[from] * w);
            if (left_bound < floor && right_bound < floor) std::fill(unscored.begin() + static_cast<std::ptrdiff_t>(from),
                                                                     unscored.begin() + static_cast<std::ptrdiff_t>(to), 1);
            else score_exactly(from, to);
        }
    } else if (!score_exactly(0, m)) {
        return false;
    }
    if (keep_trace) result.trace.reserve(result.trace.size() + t);
    result.pairs_counted = true;
    result.scored_pairs += scored.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t b = 0, next = 0; b < t; ++b) {
        SplitCandidate c;
        c.threshold = thresholds[b];
        c.left_rows = left_rows[b];
        c.right_rows = right_rows[b];
        if (c.left_rows != 0 && c.right_rows != 0) {
            c.scored = true;
            c.score = 0;
            c.left_score = c.right_score = nan;
            if (next < scored.size() && scored[next] == b && unscored[next]) {
                ++next;
                continue;  // certainly below the best
            }
            if (next < scored.size() && scored[next] == b) {
                c.left_score = left_scores[next];
                c.score = c.score > c.left_score ? c.score : c.left_score;
                c.right_score = right_scores[next];
                c.score = c.score > c.right_score ? c.score : c.right_score;
                ++next;
            }
        }
        if (keep_trace) result.trace.push_back(c);
        if (better_candidate(c, result.best, rule)) result.best = c;
    }
    return true;
}

ColumnResult model_continuous(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule,
                              double min_samples, const RowOrder *order) {
    ColumnResult result;
    const SideModel &model = *rule.model;
    // Rows in value order: the tree's, or sorted here for sides that sum row by row.
    std::vector<std::uint32_t> own;
    RowOrder own_order;
    if (!order && rule.running_sides && !model.scores_rows()) {
        own = sorted_rows(column, node);
        own_order = RowOrder{own.data(), own.size()};
        order = &own_order;
    }
    const bool compact = !order && model.row_classes() && !rule.floor_on_base_rows && !model.walks_sides() &&
                         walks_order(column, node);
    AscendingValues ascending;
    std::vector<double> thresholds = continuous_thresholds(column, node, min_samples, order, compact, ascending);
    result.candidates = thresholds.size();
    if (thresholds.empty()) return result;
    if (order && rule.running_sides && !model.scores_rows()) {
        running_candidates(result, column, node, rule, *order, thresholds);
        return result;
    }
    const std::size_t t = thresholds.size();
    Bins bins(t + 1, model);
    // A model that walks its sides reads each row's bin again in its own order: kept by row (a
    // byte each, no second search of the thresholds).
    std::unique_ptr<std::uint8_t[]> row_bins;
    if (model.walks_sides() && t < 255 && node.total_rows > 0 && !rule.right_is_greater) {
        row_bins.reset(new std::uint8_t[node.total_rows]);
        bins.row_bins = row_bins.get();
    }
    fill_bins(bins, column, node, rule, thresholds, order, compact, ascending);
    if (model.scores_rows()) {
        score_rows_thresholds(result, column, node, rule, thresholds, bins);
        return result;
    }
    if (rule.combine == Combine::max_of_zero && !model.walks_sides() && !rule.floor_on_base_rows &&
        max_of_zero_thresholds(result, model, rule, thresholds, bins))
        return result;
    // Threshold b: the bins up to b on the left (entry b + 1 of the prefix sums), the rest on the right.
    Bins before = prefix_of(bins, model), after = suffix_of(bins, model);
    if (model.walks_sides())
        walk_candidates(model, node, true, t, before.at(1), after.at(1), nullptr, [&](std::uint32_t r) {
            if (row_bins) return static_cast<std::uint32_t>(row_bins[r]);
            double v = column.values[r];
            if (std::isnan(v)) return rule.right_is_greater ? SideWalk::no_side : static_cast<std::uint32_t>(t);
            return static_cast<std::uint32_t>(bin_of_value(thresholds, v));
        });
    std::vector<ReadySides> ready(t);
    for (std::size_t b = 0; b < t; ++b) {
        SplitCandidate &c = ready[b].candidate;
        c.threshold = thresholds[b];
        c.left_rows = before.rows[b + 1];
        c.right_rows = after.rows[b + 1];
        ready[b].left = before.at(b + 1);
        ready[b].right = after.at(b + 1);
    }
    keep_best(result, ready, rule);
    return result;
}

}  // namespace

bool side_takes_part(const ScoreRule &rule, double rows) { return passes_side_floor(rule, rows); }

void best_side_score(SplitCandidate &c, const ScoreRule &rule, bool threshold,
                     const std::function<std::optional<double>(int)> &side_score) {
    best_side(c, rule, threshold, side_score);
}

ScoreRule ScoreRule::metric() {
    ScoreRule rule;
    rule.combine = Combine::root_cause;
    return rule;
}

ScoreRule ScoreRule::declared_accuracy() {
    ScoreRule rule = metric();
    rule.score_both_sides = true;
    return rule;
}

ScoreRule ScoreRule::two_table(std::size_t base_rows, double side_floor) {
    ScoreRule rule;
    rule.combine = Combine::root_cause;
    rule.comparison_from = base_rows;
    rule.floor_on_base_rows = true;
    rule.side_floor = side_floor;
    return rule;
}

ScoreRule ScoreRule::exploratory() {
    ScoreRule rule;
    rule.combine = Combine::max_of_zero;
    rule.first_seen_order = true;
    rule.right_is_greater = true;
    return rule;
}

ScoreRule ScoreRule::issue(SideFloor side_floor, bool pair_floor, bool running_sides) {
    ScoreRule rule;
    rule.combine = Combine::best_side;
    rule.best_side_floor = side_floor;
    rule.pair_floor = pair_floor;
    rule.all_values = true;
    rule.right_is_greater = true;
    rule.running_sides = running_sides;
    return rule;
}

bool better_candidate(const SplitCandidate &a, const SplitCandidate &best, const ScoreRule &rule) {
    if (!a.scored || std::isnan(a.score)) return false;
    if (!best.scored) return true;
    if (a.score == best.score) {
        if (!rule.balance_ties) return false;
        return std::fabs(a.left_rows - a.right_rows) < std::fabs(best.left_rows - best.right_rows);
    }
    return rule.maximize ? a.score > best.score : a.score < best.score;
}

ColumnResult search_column(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule, double min_samples,
                           std::size_t index) {
    if (column.categorical) return model_categorical(column, node, rule);
    return model_continuous(column, node, rule, min_samples, node.orders ? &node.orders[index] : nullptr);
}

std::vector<ColumnResult> search_columns(const std::vector<SplitColumn> &columns, const SplitNode &node,
                                         const ScoreRule &rule, double min_samples) {
    std::vector<ColumnResult> results(columns.size());
    // A model that walks its sides ranks the node's rows once for all columns.
    RankedRows ranked;
    SplitNode searched = node;
    if (rule.model->walks_sides()) {
        rule.model->rank_rows(node, ranked);
        searched.ranked = &ranked;
    }
    // One column per task; small nodes are not worth a thread.
    for_tasks(columns.size(), threads_for(node.count * columns.size() * rule.model->row_cost()),
              [&](std::size_t j) { results[j] = search_column(columns[j], searched, rule, min_samples, j); });
    return results;
}

void node_map(const std::int64_t *rows, std::size_t count, const ScoreRule &rule, std::uint8_t *map, std::size_t total_rows) {
    std::fill(map, map + total_rows, std::uint8_t{0});
    const std::uint8_t *classes = rule.model->row_classes();
    for (std::size_t i = 0; i < count; ++i) {
        auto r = static_cast<std::size_t>(rows[i]);
        map[r] = static_cast<std::uint8_t>(classes ? 1 + classes[r] : 1);
    }
}

void partition_order(const RowOrder &parent, const std::int32_t *child_of,
                     std::vector<std::vector<std::uint32_t>> &children) {
    for (std::size_t i = 0; i < parent.count; ++i) {
        // The rows come in value order, scattered over the map: fetched ahead.
        if (i + kFetchAhead < parent.count) __builtin_prefetch(child_of + parent.rows[i + kFetchAhead]);
        std::uint32_t r = parent.rows[i];
        std::int32_t child = child_of[r];
        if (child >= 0) children[static_cast<std::size_t>(child)].push_back(r);
    }
}

void partition_orders(const NodeOrders &parent, std::size_t column, const std::int32_t *child_of,
                      const std::vector<NodeOrders *> &children, const std::size_t *capacity) {
    const RowOrder &from = parent.orders[column];
    if (!from.rows) return;  // a categorical column
    std::vector<std::vector<std::uint32_t>> parts(children.size());
    if (capacity)
        for (std::size_t k = 0; k < parts.size(); ++k) parts[k].reserve(capacity[k]);
    partition_order(from, child_of, parts);
    for (std::size_t k = 0; k < children.size(); ++k) {
        NodeOrders &child = *children[k];
        child.owned[column] = std::move(parts[k]);
        child.orders[column] = {child.owned[column].data(), child.owned[column].size()};
    }
}

void child_mask(const SplitColumn &column, Clause clause, std::int64_t code, double threshold,
                const std::uint8_t *parent, std::uint8_t *out, std::size_t rows) {
    if (column.categorical) {
        const std::int32_t *codes = column.codes;
        // A code of -1 asks for the missing value, which equals nothing.
        bool equal = clause == Clause::equal;
        for (std::size_t r = 0; r < rows; ++r) {
            bool match = code >= 0 && codes[r] == code;
            out[r] = static_cast<std::uint8_t>(parent[r] && (match == equal));
        }
        return;
    }
    const double *v = column.values;
    if (clause == Clause::less_equal) {
        for (std::size_t r = 0; r < rows; ++r) out[r] = static_cast<std::uint8_t>(parent[r] && v[r] <= threshold);
    } else {
        for (std::size_t r = 0; r < rows; ++r) out[r] = static_cast<std::uint8_t>(parent[r] && v[r] > threshold);
    }
}

void child_mask_of_rows(const SplitColumn &column, Clause clause, std::int64_t code, double threshold,
                        const std::uint32_t *parent_rows, std::size_t count, std::uint8_t *out, std::size_t rows) {
    std::fill(out, out + rows, std::uint8_t{0});
    if (column.categorical) {
        const std::int32_t *codes = column.codes;
        bool equal = clause == Clause::equal;  // as child_mask reads a code of -1
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t r = parent_rows[i];
            bool match = code >= 0 && codes[r] == code;
            out[r] = static_cast<std::uint8_t>(match == equal);
        }
        return;
    }
    const double *v = column.values;
    bool less_equal = clause == Clause::less_equal;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t r = parent_rows[i];
        out[r] = static_cast<std::uint8_t>(less_equal ? v[r] <= threshold : v[r] > threshold);
    }
}

}  // namespace ruko::kernels
