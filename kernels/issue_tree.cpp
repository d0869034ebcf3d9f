/*
 * Grows a decision tree whose splits seek out row sets with a strong measure: the association of
 * two columns, its gap between two row groups, or a gap in positive rates. grow_issue_tree keeps a
 * stack of pending nodes; for each it picks the best column split, makes the children and scores
 * them with node_score. Candidate splits are scored through small running statistics that take
 * rows one by one, chosen once by with_stats and fed by the sweeps. Presorted rows pass from
 * parent to child by filtering, so sorting is not repeated at each node.
 */
#include "kernels/issue_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kernels/bias_scores.h"
#include "kernels/parallel.h"
#include "kernels/rank.h"
#include "kernels/thresholds.h"

namespace ruko::kernels {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Rows = std::vector<std::uint32_t>;

// ---------------------------------------------------------------- measures over gathered rows
// These give exactly what the measure kernels give for the rows' values, codes renumbered by
// first appearance as the measures' own factorisation does.

std::vector<std::int64_t> first_appearance(const std::int64_t *codes, const std::uint32_t *rows, std::size_t n,
                                           std::size_t categories, std::size_t &found) {
    // Codes 5, 2, 5, -1 come out as 0, 1, 0, -1 with found = 2. Negative codes stay -1 and take no
    // number.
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

double pair_value(const TreeSpec &s, const std::uint32_t *rows, std::size_t n) {
    // Fewer than two rows give NaN, as do the running statistics, so scores compare alike
    // whichever path made them.
    if (n < 2) return kNaN;
    switch (s.measure) {
    case PairMeasure::pearson: {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) { a[i] = s.first.values[rows[i]]; b[i] = s.second.values[rows[i]]; }
        return pearson(a.data(), b.data(), n);
    }
    case PairMeasure::cramers_v: {
        std::size_t ka, kb;
        auto a = first_appearance(s.first.codes, rows, n, s.first.categories, ka);
        auto b = first_appearance(s.second.codes, rows, n, s.second.categories, kb);
        return cramers_v(a.data(), ka, b.data(), kb, n);
    }
    case PairMeasure::rank_biserial: {
        std::size_t k;
        auto a = first_appearance(s.first.codes, rows, n, s.first.categories, k);
        // A rank-biserial value needs two groups among these rows; with one or none the result is
        // NaN and the second column is not read.
        if (k < 2) return kNaN;
        std::vector<double> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = s.second.values[rows[i]];
        return rank_biserial(a.data(), k, b.data(), n);
    }
    }
    return kNaN;
}

// ---------------------------------------------------------------- running statistics
// Each statistic takes rows one at a time (`add`) and gives the value of the rows taken so far.

// One row as the statistics read it: its position, the measure's two values (codes as numbers
// for Cramer's V) and its group flags (1 privileged, 2 unprivileged, 4 positive outcome). The
// presorted rows of a node carry these inline, so a threshold sweep reads memory in order.
struct Point {
    double a, b;
    std::uint32_t r;
    std::uint8_t f;
};
using Points = std::vector<Point>;
constexpr std::uint8_t kPriv = 1, kUnpriv = 2, kPositive = 4;

// Skew trees use the flags only, and rank-biserial goes back to the columns by row number, so in
// both cases a and b stay 0.
bool carries_values(const TreeSpec &s) { return s.kind != TreeKind::skew && s.measure != PairMeasure::rank_biserial; }
// Proxy trees split on the measure over whole sets, so for them the privileged and unprivileged
// arrays are not read at all.
bool carries_flags(const TreeSpec &s) { return s.kind != TreeKind::proxy; }

Point point(const TreeSpec &s, std::uint32_t r) {
    Point p{0.0, 0.0, r, 0};
    if (carries_values(s)) {
        if (s.measure == PairMeasure::pearson) { p.a = s.first.values[r]; p.b = s.second.values[r]; }
        else { p.a = static_cast<double>(s.first.codes[r]); p.b = static_cast<double>(s.second.codes[r]); }
    }
    // The bits combine, so a row may be in both groups or neither. A null `positive` leaves the
    // outcome bit clear.
    if (carries_flags(s))
        p.f = static_cast<std::uint8_t>((s.privileged[r] ? kPriv : 0) | (s.unprivileged[r] ? kUnpriv : 0) |
                                        (s.positive && s.positive[r] ? kPositive : 0));
    return p;
}

// Pearson's coefficient from sums of values shifted by the node's means (less cancellation).
struct PearsonStats {
    const TreeSpec *s;
    // Shifting leaves the centred sums unchanged. For 1001 and 1003 with shift 1002, sa = 0 and
    // saa = 2, so saa - sa * sa / n = 2; unshifted it is 2008010 - 2008008, the same 2 from far
    // larger terms.
    double shift_a, shift_b;
    double n = 0, nan = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    ValueRange range_a, range_b;
    void add(const Point &p) {
        double a = p.a, b = p.b;
        n += 1;
        // A row with a NaN value counts in n but stays out of the sums and ranges, which one NaN
        // would otherwise spoil.
        if (std::isnan(a) || std::isnan(b)) { nan += 1; return; }
        // The ranges take the values before the shift, so this must come ahead of the subtraction.
        range_a.add(a);
        range_b.add(b);
        a -= shift_a; b -= shift_b;
        sa += a; sb += b; saa += a * a; sbb += b * b; sab += a * b;
    }
    double value() const {
        // One NaN row makes the whole set's value NaN, and adding further rows does not undo it.
        if (n < 2 || nan > 0) return kNaN;
        return pearson_from_sums(n, saa - sa * sa / n, sbb - sb * sb / n, sab - sa * sb / n, range_a, range_b);
    }
};

// Cramer's V from the running cross table of the two code columns.
struct CramerStats {
    const TreeSpec *s;
    double n = 0;
    std::vector<double> table;
    void add(const Point &p) {
        // Rows with a missing code still count in n, though they add nothing to the table.
        n += 1;
        auto a = static_cast<std::int64_t>(p.a), b = static_cast<std::int64_t>(p.b);
        if (a < 0 || b < 0) return;
        // The table is allocated at the first row that has both codes, so the many statistics made
        // per category cost little while unused. An empty table also tells value() that no such
        // row was seen.
        if (table.empty()) table.assign(s->first.categories * s->second.categories, 0.0);
        table[static_cast<std::size_t>(a) * s->second.categories + static_cast<std::size_t>(b)] += 1;
    }
    double value() const {
        if (n < 2 || table.empty()) return kNaN;
        return cramers_v_table(table.data(), s->first.categories, s->second.categories);
    }
};

// Any measure: keeps the rows and measures them when asked (rank-biserial).
struct GatherStats {
    const TreeSpec *s;
    // Each value() call measures all rows gathered so far from scratch, so a sweep over many
    // thresholds costs far more here than with the sums or the cross table.
    Rows rows;
    void add(const Point &p) { rows.push_back(p.r); }
    double value() const { return pair_value(*s, rows.data(), rows.size()); }
};

// Proxy strength of a set: |measure|.
template <typename S> struct Strength {
    S stats;
    // Counts all rows taken, including those whose values are missing; this is the size that
    // qualifies() tests.
    double size = 0;
    void add(const Point &p) { size += 1; stats.add(p); }
    double value() const { return std::fabs(stats.value()); }
};

// Correlation gap of a set: |measure(privileged rows) - measure(unprivileged rows)|.
template <typename S> struct Gap {
    // A row with both flags enters both statistics, and a row with neither adds to size alone. If
    // either side has no value, the gap is NaN.
    S priv, unpriv;
    const TreeSpec *s;
    double size = 0;
    void add(const Point &p) {
        size += 1;
        if (p.f & kPriv) priv.add(p);
        if (p.f & kUnpriv) unpriv.add(p);
    }
    double value() const { return std::fabs(priv.value() - unpriv.value()); }
};

// Gathers group sizes and positive counts, all that positive_rate_gap needs. A row flagged for
// both groups counts in both.
struct SkewStats {
    const TreeSpec *s;
    double size = 0, priv = 0, unpriv = 0, priv_pos = 0, unpriv_pos = 0;
    void add(const Point &p) {
        size += 1;
        double pos = (p.f & kPositive) ? 1.0 : 0.0;
        if (p.f & kPriv) { priv += 1; priv_pos += pos; }
        if (p.f & kUnpriv) { unpriv += 1; unpriv_pos += pos; }
    }
    double value() const { return positive_rate_gap(priv, priv_pos, unpriv, unpriv_pos); }
};

// Whether a child of `size` rows takes part in a split score, and its contribution.
bool qualifies(const TreeSpec &s, double size) {
    // The bounds differ at equality: with min_samples = 30, a child of exactly 30 rows counts in a
    // correlation tree but not in a proxy tree. Skew has no size limit, so even an empty child is
    // asked for its value.
    switch (s.kind) {
    case TreeKind::proxy: return size > s.min_samples;
    case TreeKind::correlation: return size >= s.min_samples;
    case TreeKind::skew: return true;
    }
    return false;
}

// ---------------------------------------------------------------- split scores

struct NodeWork {
    // An index into the node list, not a pointer, because the list may reallocate as children are
    // appended.
    int node;
    std::vector<Points> orders;  // per column: the node's non-missing rows by value (continuous only)
};

// Fills one statistic per level in a single pass over the rows, then takes the highest child
// value. The score starts at 0, so children that are too small or NaN can never push it below
// that.
template <typename Make> double score_categorical(const TreeSpec &s, const Rows &rows, const TreeColumn &col, Make make,
                                                 const std::vector<std::int64_t> &items) {
    using S = decltype(make());
    std::vector<S> per(col.categories, make());
    for (std::uint32_t r : rows) {
        std::int64_t c = col.codes[r];
        if (c >= 0) per[static_cast<std::size_t>(c)].add(point(s, r));
    }
    double best = 0.0;
    // Stands for the missing-value item (-1), whose child also gets no rows in grow_issue_tree.
    S empty = make();
    for (std::int64_t item : items) {
        const S &st = item >= 0 ? per[static_cast<std::size_t>(item)] : empty;
        if (!qualifies(s, st.size)) continue;
        double v = st.value();
        if (!std::isnan(v) && v > best) best = v;
    }
    return best;
}

// Scores of the thresholds: `bounds[k]` = rows of `order` at or below threshold k.
template <typename Make>
std::vector<double> score_thresholds(const TreeSpec &s, const Points &order, const std::vector<std::size_t> &bounds,
                                     Make make) {
    // Two sweeps score all thresholds while adding each row at most once per side. With m = 5 and
    // bounds {2, 4}, the forward sweep adds rows 0-1, then 2-3; the backward sweep adds row 4 for
    // the second threshold, then 3 and 2 for the first. Rows are never taken back out, so bounds
    // must not decrease.
    std::size_t m = order.size(), k_count = bounds.size();
    std::vector<double> lhs(k_count, kNaN), rhs(k_count, kNaN);
    bool sized = s.kind != TreeKind::skew;
    auto side = [&](auto &st, std::size_t count) {
        // Checking the size first avoids computing a value that would be ignored, which matters
        // most for GatherStats.
        if (sized && !qualifies(s, static_cast<double>(count))) return kNaN;
        return st.value();
    };
    {
        auto st = make();
        std::size_t i = 0;
        for (std::size_t k = 0; k < k_count; ++k) {
            while (i < bounds[k]) st.add(order[i++]);
            lhs[k] = side(st, bounds[k]);
        }
    }
    {
        auto st = make();
        std::size_t i = m;
        for (std::size_t k = k_count; k-- > 0;) {
            while (i > bounds[k]) st.add(order[--i]);
            rhs[k] = side(st, m - bounds[k]);
        }
    }
    std::vector<double> scores(k_count, 0.0);
    for (std::size_t k = 0; k < k_count; ++k) {
        std::size_t nl = bounds[k], nr = m - bounds[k];
        // Outside skew trees, a side with fewer than two rows leaves the whole threshold at 0,
        // however strong the other side is.
        if (sized && (nl < 2 || nr < 2)) continue;
        double best = 0.0;
        if (!std::isnan(lhs[k]) && lhs[k] > best) best = lhs[k];
        if (!std::isnan(rhs[k]) && rhs[k] > best) best = rhs[k];
        scores[k] = best;
    }
    return scores;
}

// Calls `f(make)` with the statistic factory of the tree's kind and measure.
template <typename F> auto with_stats(const TreeSpec &s, const double shift_a, const double shift_b, F f) {
    // The function has several returns with a deduced type, so `f` must return the same type for
    // each statistic. The factories hold this pointer, so the spec must outlive their use.
    const TreeSpec *p = &s;
    auto pearson_make = [p, shift_a, shift_b] { return PearsonStats{p, shift_a, shift_b}; };
    auto cramer_make = [p] { return CramerStats{p, 0, {}}; };
    auto gather_make = [p] { return GatherStats{p, {}}; };
    // Handled before the measure is looked at, since skew uses none.
    if (s.kind == TreeKind::skew) return f([p] { return SkewStats{p}; });
    // Turns a factory for the bare measure into one for the tree's kind: a single statistic for
    // proxy, a privileged and unprivileged pair for correlation.
    auto wrap = [&](auto inner) {
        if (s.kind == TreeKind::proxy) return f([inner] { return Strength<decltype(inner())>{inner()}; });
        return f([inner, p] { return Gap<decltype(inner())>{inner(), inner(), p}; });
    };
    if (s.measure == PairMeasure::pearson) return wrap(pearson_make);
    if (s.measure == PairMeasure::cramers_v) return wrap(cramer_make);
    return wrap(gather_make);
}

// NaN cells are skipped; a null column or one with no usable value gives 0. The result serves only
// as a shift, so 0 is a valid fallback.
double mean_of(const double *v, const Rows &rows) {
    double sum = 0;
    std::size_t n = 0;
    if (!v) return 0;
    for (std::uint32_t r : rows)
        if (!std::isnan(v[r])) { sum += v[r]; ++n; }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// Column -1 with score -inf means no candidate. Empty `codes` marks a threshold split at `value`;
// a categorical split has at least two codes.
struct Best {
    double score = -kInf;
    int column = -1;
    std::vector<std::int64_t> codes;
    double value = 0;
};

// The best candidate of one column (ties: the earlier threshold), or score -inf when it has none.
Best search_column(const TreeSpec &s, const Rows &rows, const Points &order, std::size_t c, double shift_a, double shift_b) {
    Best best;
    const TreeColumn &col = s.columns[c];
    if (col.split == SplitKind::categorical) {
        std::vector<std::int64_t> items;
        // The extra slot holds the missing code: -1 maps to slot 0 and code 3 to slot 4. Codes
        // must therefore lie in -1..categories-1.
        std::vector<char> seen(col.categories + 1, 0);
        for (std::uint32_t r : rows) {
            std::int64_t code = col.codes[r];
            auto &flag = seen[static_cast<std::size_t>(code + 1)];
            if (!flag) { flag = 1; items.push_back(code); }
        }
        // Missing counts as an item of its own, so a column with one level plus missing cells is
        // still a candidate.
        if (items.size() <= 1) return best;
        best.score = with_stats(s, shift_a, shift_b, [&](auto make) { return score_categorical(s, rows, col, make, items); });
        best.column = static_cast<int>(c);
        best.codes = std::move(items);
    } else if (col.split == SplitKind::continuous) {
        std::size_t m = order.size();
        // `order` leaves out rows whose value is missing here, so being shorter than `rows` shows
        // that some are.
        bool has_missing = m < rows.size();
        std::size_t distinct = has_missing ? 1 : 0;
        std::vector<double> sorted(m);
        for (std::size_t i = 0; i < m; ++i) {
            sorted[i] = col.values[order[i].r];
            if (i == 0 || sorted[i] != sorted[i - 1]) ++distinct;
        }
        if (distinct <= 1 || m == 0) return best;
        std::vector<double> thresholds =
            continuous_thresholds(sorted.data(), m, s.min_samples, static_cast<double>(rows.size()));
        // A threshold at or above the largest value leaves the ">" side empty: no split.
        double largest = sorted[m - 1];
        // Written as !(t < largest) so that a NaN threshold is dropped too.
        thresholds.erase(std::remove_if(thresholds.begin(), thresholds.end(), [&](double t) { return !(t < largest); }),
                         thresholds.end());
        if (thresholds.empty()) return best;
        std::vector<std::size_t> bounds;
        // Counts the values at or below t: for {1, 2, 2, 5} and t = 2 the bound is 3. This matches
        // the `<=` used later to share out the rows.
        for (double t : thresholds)
            bounds.push_back(static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin()));
        std::vector<double> scores =
            with_stats(s, shift_a, shift_b, [&](auto make) { return score_thresholds(s, order, bounds, make); });
        // Scores are at least 0 and the start is -inf, so the first threshold is always taken and
        // later ones must beat it strictly.
        for (std::size_t k = 0; k < thresholds.size(); ++k)
            if (scores[k] > best.score) {
                best.score = scores[k];
                best.column = static_cast<int>(c);
                best.value = thresholds[k];
            }
    }
    return best;
}

// Columns are searched on worker threads for large nodes; the winner is picked in column order,
// a later column replacing an earlier one only with a strictly higher score.
Best find_best_split(const TreeSpec &s, const Rows &rows, const std::vector<Points> &orders) {
    // The shifts are computed once per node and shared by all columns, since each column is scored
    // over rows of the same node.
    double shift_a = s.measure == PairMeasure::pearson ? mean_of(s.first.values, rows) : 0;
    double shift_b = s.measure == PairMeasure::pearson ? mean_of(s.second.values, rows) : 0;
    std::size_t count = s.columns.size();
    std::vector<Best> found(count);
    // Each task writes only its own slot of `found`, sized beforehand, so the workers need no
    // lock.
    for_tasks(count, rows.size() >= 100000 ? worker_count() : 1,
              [&](std::size_t c) { found[c] = search_column(s, rows, orders[c], c, shift_a, shift_b); });
    Best best;
    for (Best &b : found)
        if (b.column >= 0 && b.score > best.score) best = std::move(b);
    return best;
}

}  // namespace

// Measures a node directly from its row list, by the same formulas as the running statistics. The
// result can be NaN, for example when a group has fewer than two rows.
double node_score(const TreeSpec &s, const Rows &rows) {
    switch (s.kind) {
    case TreeKind::proxy: return std::fabs(pair_value(s, rows.data(), rows.size()));
    case TreeKind::correlation: {
        Rows priv, unpriv;
        for (std::uint32_t r : rows) {
            if (s.privileged[r]) priv.push_back(r);
            if (s.unprivileged[r]) unpriv.push_back(r);
        }
        return std::fabs(pair_value(s, priv.data(), priv.size()) - pair_value(s, unpriv.data(), unpriv.size()));
    }
    case TreeKind::skew: {
        SkewStats st{&s};
        for (std::uint32_t r : rows) st.add(point(s, r));
        return st.value();
    }
    }
    return kNaN;
}

std::vector<GrownNode> grow_issue_tree(const TreeSpec &s) {
    std::vector<GrownNode> nodes(1);
    // The root holds all rows; row numbers are 32-bit throughout.
    nodes[0].rows.resize(s.rows);
    for (std::size_t i = 0; i < s.rows; ++i) nodes[0].rows[i] = static_cast<std::uint32_t>(i);
    nodes[0].score = node_score(s, nodes[0].rows);
    nodes[0].grown = true;
    std::vector<NodeWork> stack;
    {
        NodeWork root{0, std::vector<Points>(s.columns.size())};
        for (std::size_t c = 0; c < s.columns.size(); ++c)
            if (s.columns[c].split == SplitKind::continuous) {
                root.orders[c].reserve(s.columns[c].order.size());
                for (std::uint32_t r : s.columns[c].order) root.orders[c].push_back(point(s, r));
            }
        stack.push_back(std::move(root));
    }
    // Scratch map from row to its position in `next`, with -1 for none. It is shared by all nodes,
    // so each pass must reset the rows it set.
    std::vector<int> owner(s.rows, -1);
    while (!stack.empty()) {
        NodeWork work = std::move(stack.back());
        stack.pop_back();
        GrownNode &node = nodes[static_cast<std::size_t>(work.node)];
        auto n = static_cast<double>(node.rows.size());
        // Leaf rule: too few rows, or an issue already (score above the threshold).
        if (n < s.min_samples || node.score > s.threshold) continue;
        Best best = find_best_split(s, node.rows, work.orders);
        // The best split is recorded before the stop test, so a node at the depth limit shows its
        // split yet has no children.
        node.searched = true;
        node.split_score = best.score;
        node.split_column = best.column;
        node.split_codes = best.codes;
        node.split_value = best.value;
        bool stop = (s.min_samples > 0 && n < s.min_samples) ||
                    (s.max_depth > 0 && node.depth >= s.max_depth) || node.score == kInf;
        // A score of 0 means no child had a usable value above 0, so splitting would find nothing.
        if (stop || best.score == 0.0 || best.column < 0) continue;
        const TreeColumn &col = s.columns[static_cast<std::size_t>(best.column)];
        // The children's rows, in order: "<=" then ">" for a threshold, one "==" per level.
        std::vector<GrownNode> made;
        if (best.codes.empty()) {
            GrownNode le, gt;
            le.op = GrownNode::Op::le;
            gt.op = GrownNode::Op::gt;
            // A missing value fails both comparisons, so its row goes to neither child and the
            // children may hold fewer rows than the parent.
            for (std::uint32_t r : node.rows) {
                double v = col.values[r];
                if (v <= best.value) le.rows.push_back(r);
                else if (v > best.value) gt.rows.push_back(r);
            }
            made.push_back(std::move(le));
            made.push_back(std::move(gt));
        } else {
            // Maps a code to its child's index. The codes were collected from these same rows, so
            // each non-negative code met below has a slot.
            std::vector<int> slot(col.categories, -1);
            for (std::int64_t code : best.codes) {
                GrownNode child;
                child.op = GrownNode::Op::eq;
                child.item_code = code;
                // The child for the missing code is created but has no slot, so it stays without
                // rows.
                if (code >= 0) slot[static_cast<std::size_t>(code)] = static_cast<int>(made.size());
                made.push_back(std::move(child));
            }
            for (std::uint32_t r : node.rows) {
                std::int64_t code = col.codes[r];
                if (code >= 0) made[static_cast<std::size_t>(slot[static_cast<std::size_t>(code)])].rows.push_back(r);
            }
        }
        // `node` refers into `nodes`, and the push_back below may reallocate it. The parent's
        // index and depth are copied first, and `node` must not be used after that.
        int parent = work.node;
        int depth = node.depth + 1;
        std::vector<int> ids;
        for (auto &child : made) {
            child.parent = parent;
            child.depth = depth;
            child.score = node_score(s, child.rows);
            child.grown = static_cast<double>(child.rows.size()) >= s.min_samples;
            ids.push_back(static_cast<int>(nodes.size()));
            nodes.push_back(std::move(child));
        }
        nodes[static_cast<std::size_t>(parent)].children = ids;
        // The grown children's presorted rows, taken from the parent's by one pass per column.
        std::vector<NodeWork> next;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const GrownNode &child = nodes[static_cast<std::size_t>(ids[k])];
            // The leaf rule applied early: children that would stop at once are kept as nodes but
            // get no presorted rows and are not stacked.
            if (!child.grown || static_cast<double>(child.rows.size()) < s.min_samples || child.score > s.threshold) continue;
            for (std::uint32_t r : child.rows) owner[r] = static_cast<int>(next.size());
            next.push_back(NodeWork{ids[k], std::vector<Points>(s.columns.size())});
        }
        if (!next.empty())
            for (std::size_t c = 0; c < s.columns.size(); ++c) {
                if (s.columns[c].split != SplitKind::continuous) continue;
                // Filtering keeps the parent's order, so each child's list is sorted already. With
                // rows 4, 1, 3 owned by 0, 1, 0, the first child gets 4, 3 and the second gets 1.
                for (const Point &p : work.orders[c])
                    if (owner[p.r] >= 0) next[static_cast<std::size_t>(owner[p.r])].orders[c].push_back(p);
                // Swapping with an empty vector releases the memory at once, whereas clear() would
                // keep the capacity while later columns are filled.
                Points().swap(work.orders[c]);
            }
        // Without this reset, a later node could find old owners for rows that its own queued
        // children do not hold.
        for (int id : ids)
            for (std::uint32_t r : nodes[static_cast<std::size_t>(id)].rows) owner[r] = -1;
        // Pushed in reverse so the first child is popped first. If the root's children are 1 and
        // 2, node 1 is split before node 2, so its children become 3 and 4.
        for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
    }
    return nodes;
}

}  // namespace ruko::kernels
