// The split search of the segment trees over one node: every candidate of every column is
// evaluated from per-side sufficient statistics (a histogram over category codes; for a
// continuous column the quantile thresholds by selection and the rows binned between them, then
// prefix sums) instead of one pass over the node's rows per candidate. What differs between trees
// is data: the side model, how side scores combine, the floors, the candidate order, the side
// missing values go to, the threshold preset. Columns are searched on worker threads
// (kernels/parallel.h); the caller picks the winner in column order.
#pragma once
#include <cstddef>
#include <limits>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernels/thresholds.h"

namespace ruko::kernels {

// How many rows ahead a loop over a node's scattered rows fetches their values.
inline constexpr std::size_t kFetchAhead = 16;

// One column of the tree's data, over all rows.
struct SplitColumn {
    bool categorical = false;
    // Categorical: the code of each row's value, codes numbered in ascending value order; -1 is a
    // missing value, which forms a candidate of its own after the others when `missing_candidate`.
    const std::int32_t *codes = nullptr;
    std::size_t categories = 0;
    bool missing_candidate = false;
    // Continuous: each row's value (NaN missing), and the non-missing rows in ascending value
    // order with their values (`non_missing` of each). `sorted` may be null (a column kept
    // without the copy, to save its memory): the values are then read through `order`.
    const double *values = nullptr;
    const std::uint32_t *order = nullptr;
    const double *sorted = nullptr;
    std::size_t non_missing = 0;
};

struct SplitNode;

// The node's rows in a model's own order (see SideModel::walks_sides), made once per node for
// all its columns: rows without a place in the order left out, and for each row whether it is
// the last of its step (rows of equal rank form one step).
struct RankedRows {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> step_ends;
};

// One column's candidates for a model that walks its sides: the node's ranked rows with each
// one's bin (`no_side`: on neither side), and per candidate k the statistics of its two sides,
// whose sums the search has filled in. With `prefix` the left side of candidate k holds the bins
// 0 .. k (thresholds), else bin k alone (categories); the right side holds the other bins. The
// model completes `whole` likewise for all the ranked rows, where it is given.
struct SideWalk {
    static constexpr std::uint32_t no_side = UINT32_MAX;
    const RankedRows *ranked = nullptr;
    const std::uint32_t *bins = nullptr;
    bool prefix = true;
    std::size_t candidates = 0;
    double *left = nullptr, *right = nullptr, *whole = nullptr;  // `width` doubles each
};

// Statistics of a side that rows add up to, and the side's score from them: `width` doubles per
// side, each row adding its own contribution. Sides of a column are built from per-bin sums (a
// category, or the rows between two thresholds), the right side from the bins past the left one
// rather than as the total minus the left, so a set of rows sums alike as either side. A side's
// score is tri-state: a value, NaN, or none (`has_score` false); the combination rule (Combine)
// says what NaN and none do, and a NaN candidate score never wins.
//
// Two tables: the rows of a tree may be those of a base table followed by those of a comparison
// table (one coded column space for both, see ScoreRule::comparison_from), and a node may hold
// rows of both. A model that scores per table keeps `width` = tables x its per-table width and adds
// a row to the block of its table (row >= comparison_from: the comparison table), so `score` reads
// each table's statistics of the side.
//
// A new built-in score is a SideModel (its statistics and score), a ScoreRule (how sides combine,
// the floors, the candidate order, the side that holds missing values) and a name the tree's
// `_native_split_score` declares (ruko/algorithms/native_split.h).
class SideModel {
  public:
    virtual ~SideModel() = default;
    virtual std::size_t width() const = 0;
    virtual void add(std::size_t row, double *stats) const = 0;
    // Adds the rows *first, *(first + step), ... (`count` of them; `step` is 1 or -1) in that
    // order, as `add` would one by one; a model overrides it where a loop of its own is faster.
    virtual void add_run(const std::uint32_t *first, std::size_t count, std::ptrdiff_t step, double *stats) const {
        for (std::size_t i = 0; i < count; ++i, first += step) add(*first, stats);
    }
    // Adds each row rows[i] to the statistics of its bin, at stats + bins[i] * width(), in turn.
    virtual void add_binned(const std::int64_t *rows, const std::uint32_t *bins, std::size_t count, double *stats) const {
        std::size_t w = width();
        for (std::size_t i = 0; i < count; ++i) add(static_cast<std::size_t>(rows[i]), stats + bins[i] * w);
    }
    // The statistics of no rows: zeros by default; a model that keeps a minimum or maximum starts
    // it at the value that any row replaces.
    virtual void clear(double *stats) const { std::fill(stats, stats + width(), 0.0); }
    // A model whose width grows with the distinct values of what it scores (a category per row)
    // may give, for a node's rows (`count` ascending positions), a narrower model that scores
    // every side of the node alike, to the last bit; null where it has none.
    virtual std::unique_ptr<SideModel> for_node(const std::int64_t *, std::size_t) const { return nullptr; }
    // Whether the statistics are row counts and minima over the rows (first rows), which combine
    // to the same bits in any grouping: a categorical column's candidates then need no statistics
    // per category of the column. `subtracts`: row counts alone, so that a side's complement is
    // the node's statistics less the side's.
    virtual bool combines_exactly() const { return false; }
    virtual bool subtracts() const { return false; }
    // Adds the statistics of a set of rows (`from`) into another set's (`into`): sums by default;
    // a model whose statistics include what is not a sum (a value range) combines it its own way.
    virtual void merge(double *into, const double *from) const {
        for (std::size_t k = 0, w = width(); k < w; ++k) into[k] += from[k];
    }
    virtual double score(const double *stats) const = 0;  // NaN where undefined
    // Scores `count` sides at once (stats + i * width() for side i) as `score` would, for a model
    // whose every side has a score (has_score true); false where it does not (the caller then
    // scores each side).
    virtual bool score_sides(const double *, std::size_t, double *) const { return false; }
    // A number at least as large as the score of every side whose statistics lie between `low`
    // and `high`, statistic by statistic (a run of candidates of a threshold column, whose sides
    // grow or shrink row by row); NaN where the model has none.
    virtual double score_bound(const double *, const double *) const { return std::numeric_limits<double>::quiet_NaN(); }
    // False where the side has no score at all (not even NaN).
    virtual bool has_score(const double *) const { return true; }
    // A model whose statistics are the counts of rows per class (at most 254 classes, the first
    // of its `width` statistics) gives each row's class; the search then reads it from the node's map, which
    // costs no second look-up per row.
    virtual const std::uint8_t *row_classes() const { return nullptr; }
    // A model whose sides do not add up from bins (rank statistics) scores each side from its
    // rows: `order_rows` puts the node's rows in the model's order once per column, and
    // `score_rows` scores the rows order[i] for which side[i] is set.
    virtual bool scores_rows() const { return false; }
    virtual void order_rows(const std::int64_t *, std::size_t, std::vector<std::uint32_t> &) const {}
    virtual double score_rows(const std::vector<std::uint32_t> &, const std::vector<std::uint8_t> &) const { return 0; }
    // A model whose side statistics hold, beside sums, a part that depends on how the side's
    // rows interleave in an order of the model's (a rank statistic): `rank_rows` puts the node's
    // rows in that order once per node, and `walk_sides` completes the statistics of every
    // candidate of a column in one pass over them (SideWalk) before the sides are scored.
    virtual bool walks_sides() const { return false; }
    virtual void rank_rows(const SplitNode &, RankedRows &) const {}
    virtual void walk_sides(const SideWalk &) const {}
    // Bounds lo <= score(stats) <= hi found cheaply where the score itself is costly (false
    // elsewhere): under the root-cause rule the search then computes only the side scores of
    // candidates whose bounds leave them a chance to win.
    virtual bool score_bounds(const double *, double &, double &) const { return false; }
    // A model whose score is costly may compute it only as far as a comparison with `limit`
    // needs: true where the score is certainly worse than `limit` (above it when minimising,
    // below it when maximising), else false with the score itself in `score`. `estimate` orders
    // the sides roughly as their scores do (NaN: no estimate), so that the search scores the
    // likely winners first and the limit prunes the rest early.
    virtual bool scores_by_limit() const { return false; }
    virtual bool worse_than(const double *stats, double, bool, double &score) const {
        score = this->score(stats);
        return false;
    }
    virtual double estimate(const double *) const { return std::numeric_limits<double>::quiet_NaN(); }
    // How many side scores since the last call fell back from an exact computation to an
    // approximation that the measure warns about; the caller warns as often.
    virtual std::size_t take_fallbacks() const { return 0; }
    // How many side scores since the last call the model could not compute exactly (it gave NaN
    // for them); the caller then scores the node another way.
    virtual std::size_t take_undecided() const { return 0; }
    // A model whose sides sum their rows in another order than its measure does gives the
    // measure's own scores, to the last bit (what a log of each candidate shows), of both sides
    // of `candidates` candidates at once: `rows` ascending, each with its bin b, with `prefix` on
    // the left of candidates b, b + 1, ... and on the right of the others, else on the left of
    // candidate b only; bin UINT32_MAX on neither side. False: `score` is the measure's.
    virtual bool exact_sides(const std::uint32_t *, const std::uint32_t *, std::size_t, std::size_t, bool, double *,
                             double *) const {
        return false;
    }
    // How much a row's part in a side score costs against a sum over rows: the search spreads a
    // node's columns over threads when its rows times their cost are many.
    virtual std::size_t row_cost() const { return 1; }
};

// The score of the rows rows[0 .. count) as one side (each row a position of the model's rows),
// for a model whose sides add up row by row; none where the side has no score.
inline std::optional<double> rows_score(const SideModel &model, const std::int64_t *rows, std::size_t count) {
    std::vector<double> stats(model.width());
    model.clear(stats.data());
    for (std::size_t i = 0; i < count; ++i) model.add(static_cast<std::size_t>(rows[i]), stats.data());
    if (!model.has_score(stats.data())) return std::nullopt;
    return model.score(stats.data());
}

// How a model's two side scores make the candidate's score.
enum class Combine {
    // The bias trees' rule: a side of fewer than 2 rows leaves the candidate unscored; of sides
    // below and above `min_samples` the larger one's score counts, else the right score when
    // strictly greater than the left, else the left.
    bias,
    // The exploratory tree's rule: a candidate with an empty side is none; a side of fewer than 2
    // rows gives the score 0; else the larger of 0 and the sides' scores, taken in turn as a
    // running maximum that keeps its value only when strictly greater (a NaN side is kept).
    max_of_zero,
    // The issue trees' rule: the larger of 0 and the score of each side that passes the side
    // floor (SideFloor) and scores a number (NaN and none are passed over); with `pair_floor`, a
    // threshold with a side of fewer than 2 rows scores 0. Every candidate is scored.
    best_side,
    // The root-cause trees' rule (drift and concept-drift trees over two tables): a side of fewer
    // than `side_floor` rows leaves the candidate unscored; of sides below and above
    // `min_samples` the larger one's score counts (none when it has none); else a side without a
    // score gives the other side's, and otherwise the left score unless the right one is strictly
    // better in the rule's direction (so a NaN left score stays).
    root_cause,
};

// Which sides take part in Combine::best_side, by their row count against `min_samples`.
enum class SideFloor { none, more_than_min, at_least_min };

// How a tree scores its candidates. The default is the bias-issue trees' rule; every other tree
// kind takes its rule from one of the named constructors below. The side model, `min_samples` and
// `maximize` are set per search.
struct ScoreRule {
    // The metric root-cause trees over one table.
    static ScoreRule metric();
    // A declared accuracy: the metric trees' rule, both side scores reported as its calls give them.
    static ScoreRule declared_accuracy();
    // The root-cause trees over a base table's rows (the first `base_rows`) and a comparison
    // table's, each side needing `side_floor` base rows.
    static ScoreRule two_table(std::size_t base_rows, double side_floor);
    // The exploratory tree.
    static ScoreRule exploratory();
    // The issue trees (proxy, correlation, skew): one candidate per categorical column over all
    // its values, thresholds with the ">" side.
    static ScoreRule issue(SideFloor side_floor, bool pair_floor, bool running_sides);

    Combine combine = Combine::bias;
    // Categorical candidates in the order their values first appear among the node's rows
    // (else ascending code order).
    bool first_seen_order = false;
    // Continuous: the right side of a threshold is the rows above it (missing values on neither
    // side) instead of every row not at or below it.
    bool right_is_greater = false;
    // The side model; the search needs one.
    const SideModel *model = nullptr;
    double min_samples = 2;
    bool maximize = true;
    // Equal scores: the candidate whose left and right row counts are closer wins (else the
    // earlier candidate stays).
    bool balance_ties = false;
    // Rows at or past this position belong to the comparison table. With `floor_on_base_rows`
    // a side's row count (the 2-row floor, `min_samples`, the even-split tie rule) counts the
    // base table's rows only.
    std::size_t comparison_from = SIZE_MAX;
    bool floor_on_base_rows = false;
    // Combine::best_side: the side floor, and the 2-row floor on both sides of a threshold.
    SideFloor best_side_floor = SideFloor::none;
    bool pair_floor = false;
    // Categorical: one candidate per column that splits the node into every value it holds, in
    // the order the values first appear, a missing value included (its "==" side holds no row,
    // nothing equals a missing value); the candidate scores by the combination over all its sides.
    // The column's result lists the values (ColumnResult::values).
    bool all_values = false;
    // Continuous: each side's statistics are summed row by row in value order, the left side from
    // the smallest value up, the right side from the largest down, as a running sum takes them
    // (summing per bin first groups the additions differently, which can move a near-tie).
    bool running_sides = false;
    // Combine::root_cause: the rows (as counted above) each side needs for the candidate to score.
    double side_floor = 2;
    // Every candidate scored in full (no pruning) and kept in ColumnResult::trace, for a tree whose
    // log describes each one, or whose per-candidate work depends on how many were scored.
    bool trace = false;
    // With `trace`: the trace is read only for how many candidates scored both sides, which a
    // path that counts them (ColumnResult::pairs_counted) gives instead of recording them.
    bool trace_counts_only = false;
    // Combine::root_cause: a side beside one that alone reaches `min_samples` is scored too, its
    // score reported though the other side's decides.
    bool score_both_sides = false;
};

// The node's non-missing rows of one continuous column in ascending value order, equal values in
// ascending row order. A tree that keeps them from parent to child (`partition_order`) hands
// them to the search, which then neither sorts the node's values nor reads a map of all rows.
struct RowOrder {
    const std::uint32_t *rows = nullptr;
    std::size_t count = 0;
};

// The node: its rows ascending, and over all rows a byte that is 0 outside the node and, inside,
// 1 + the row's class for a model with classes (1 otherwise).
struct SplitNode {
    const std::int64_t *rows = nullptr;
    std::size_t count = 0;
    const std::uint8_t *map = nullptr;
    std::size_t total_rows = 0;
    // Rows the quantile step divides by (the node's row count), and the tree's threshold rule.
    double step_rows = 0;
    ThresholdPreset thresholds = ThresholdPreset::table;
    // Optional, one per column (read for continuous columns): the node's rows in value order.
    const RowOrder *orders = nullptr;
    // Only rows before this position make the continuous thresholds (a two-table node takes its
    // candidates from its base rows); every row still counts on its side.
    std::size_t candidate_rows_end = SIZE_MAX;
    // The node's rows in the model's order, for a model that walks its sides (search_columns
    // makes it once for all columns; made per column when missing).
    const RankedRows *ranked = nullptr;
};

// One scored candidate.
struct SplitCandidate {
    bool scored = false;        // false: no score (never wins)
    double score = 0, left_score = 0, right_score = 0;
    double left_rows = 0, right_rows = 0;
    // Under the root-cause rule, whether each side was scored and had a score (a side beside
    // one that alone reaches `min_samples` is not scored).
    bool left_scored = true, right_scored = true;
    std::int64_t code = -1;     // categorical: the category's code (-1: the missing value)
    double threshold = 0;       // continuous
};

// The best candidate of a column (first of equal ones by the rule), `scored` false when none
// scores; `candidates` receives how many candidates the column had (0: no split).
struct ColumnResult {
    SplitCandidate best;
    std::size_t candidates = 0;
    // ScoreRule::all_values: the codes of the candidate's values in first-seen order (-1: missing).
    std::vector<std::int64_t> values;
    // ScoreRule::trace: every candidate in the order the column visits them, each side's score
    // computed whether or not the rule needed it (`left_scored` false: the side has none); under
    // Combine::max_of_zero the sides as the rule scores them (NaN beside a side under 2 rows). Under
    // ScoreRule::all_values, one record per value instead, in `values` order: its side's rows and
    // score on the left.
    std::vector<SplitCandidate> trace;
    // Under Combine::max_of_zero, where `pairs_counted`: how many candidates scored both sides
    // (each side of at least 2 rows); their records may then be left out of `trace`.
    bool pairs_counted = false;
    std::size_t scored_pairs = 0;
};

// Combine::best_side for a tree that scores sides its own way: whether a side of `rows` rows takes
// part, and candidate `c`'s score (its side row counts set) from its sides' scores, `side_score(k)`
// (k = 0 left, 1 right; none: no score) asked only for the sides that take part; `threshold`
// tells a threshold candidate (the 2-row pair floor).
bool side_takes_part(const ScoreRule &rule, double rows);
void best_side_score(SplitCandidate &c, const ScoreRule &rule, bool threshold,
                     const std::function<std::optional<double>(int)> &side_score);

// Whether candidate `a` beats the held `best` under `rule` (NaN scores never win).
bool better_candidate(const SplitCandidate &a, const SplitCandidate &best, const ScoreRule &rule);

// Searches every column (threaded over columns) and returns one result per column, in order.
std::vector<ColumnResult> search_columns(const std::vector<SplitColumn> &columns, const SplitNode &node,
                                         const ScoreRule &rule, double min_samples);

// One column of a node scored by the rule's model (`index`: the column's place in the node's
// orders), for a tree that spreads the columns of several nodes over threads itself.
ColumnResult search_column(const SplitColumn &column, const SplitNode &node, const ScoreRule &rule, double min_samples,
                           std::size_t index);

// The node's map (see SplitNode) over `total_rows` rows.
void node_map(const std::int64_t *rows, std::size_t count, const ScoreRule &rule, std::uint8_t *map, std::size_t total_rows);

// The children's row orders of one column from the parent's, in one pass: each row goes to the
// child `child_of[row]` names (-1: none) and keeps its place in the order.
void partition_order(const RowOrder &parent, const std::int32_t *child_of,
                     std::vector<std::vector<std::uint32_t>> &children);

// A node's rows of each continuous column in value order, one entry per column of the search
// (empty for categorical ones): at the root the table's own orders (not copied), below it the
// node's own, partitioned from its parent's.
struct NodeOrders {
    std::vector<RowOrder> orders;
    std::vector<std::vector<std::uint32_t>> owned;
    explicit NodeOrders(std::size_t columns = 0) : orders(columns), owned(columns) {}
};

// Column `column` of the children's orders from the parent's (partition_order): child k, as
// `child_of` numbers them, receives its rows in `children[k]`, room made for `capacity[k]` rows
// where given (the child's row count). Columns are independent, so a tree runs one task per
// (node, column).
void partition_orders(const NodeOrders &parent, std::size_t column, const std::int32_t *child_of,
                      const std::vector<NodeOrders *> &children, const std::size_t *capacity = nullptr);

// The row mask of a child: the parent's mask and the clause on `column` over all rows.
enum class Clause { equal, not_equal, less_equal, greater };
void child_mask(const SplitColumn &column, Clause clause, std::int64_t code, double threshold,
                const std::uint8_t *parent, std::uint8_t *out, std::size_t rows);
// The same mask from the parent's rows (`count` of them, each a row of the parent's mask).
void child_mask_of_rows(const SplitColumn &column, Clause clause, std::int64_t code, double threshold,
                        const std::uint32_t *parent_rows, std::size_t count, std::uint8_t *out, std::size_t rows);

}  // namespace ruko::kernels
