#include "kernels/root_cause_scores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "kernels/drift.h"
#include "kernels/lane_clones.h"

namespace ruko::kernels {

void histogram_codes(const double *values, std::size_t n, const double *edges, std::size_t count, std::int32_t *codes) {
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        codes[i] = -1;
        if (count < 2 || !(v >= edges[0] && v <= edges[count - 1])) continue;
        // The last edge that is <= v starts its bin; a value equal to the last edge joins the last bin.
        auto b = static_cast<std::size_t>(std::upper_bound(edges, edges + count, v) - edges) - 1;
        codes[i] = static_cast<std::int32_t>(std::min(b, count - 2));
    }
}

namespace {
// The fractions the binning hands the measure: each bin's count over the sample's length.
std::vector<double> fractions(const double *counts, double rows, std::size_t bins) {
    std::vector<double> out(bins);
    for (std::size_t b = 0; b < bins; ++b) out[b] = counts[b] / rows;
    return out;
}
}  // namespace

std::optional<double> psi_from_counts(const double *expected, double expected_rows, const double *actual,
                                      double actual_rows, std::size_t bins) {
    if (expected_rows == 0 || actual_rows == 0 || bins == 0) return std::nullopt;
    std::vector<double> e = fractions(expected, expected_rows, bins), a = fractions(actual, actual_rows, bins);
    return psi(e.data(), a.data(), bins);
}

std::optional<double> jensen_shannon_from_counts(const double *expected, double expected_rows, const double *actual,
                                                 double actual_rows, std::size_t bins) {
    if (expected_rows == 0 || actual_rows == 0 || bins == 0) return std::nullopt;
    std::vector<double> e = fractions(expected, expected_rows, bins), a = fractions(actual, actual_rows, bins);
    return jensen_shannon(e.data(), a.data(), bins);
}

std::optional<double> binned_drift(const double *first, double first_rows, const double *second, double second_rows,
                                   std::size_t bins, DriftMeasure measure, const double *first_seen) {
    auto from_counts = measure == DriftMeasure::psi ? psi_from_counts : jensen_shannon_from_counts;
    if (!first_seen) return from_counts(first, first_rows, second, second_rows, bins);
    // The categories the samples hold, in the order of their first row over the first sample then
    // the second (a category only in the second sample after every one of the first).
    std::vector<std::pair<double, std::size_t>> met;
    const double past_first = std::numeric_limits<double>::max();
    for (std::size_t c = 0; c < bins; ++c) {
        if (first[c] > 0) met.emplace_back(first_seen[c], c);
        else if (second[c] > 0) met.emplace_back(past_first, c);
    }
    std::stable_sort(met.begin(), met.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        return first_seen[bins + a.second] < first_seen[bins + b.second];
    });
    std::vector<double> a(met.size()), b(met.size());
    for (std::size_t i = 0; i < met.size(); ++i) {
        a[i] = first[met[i].second];
        b[i] = second[met[i].second];
    }
    return from_counts(a.data(), first_rows, b.data(), second_rows, met.size());
}

std::optional<double> concept_drift_from_counts(const double *base, const double *comparison, std::size_t features,
                                                std::size_t targets, ConceptMeasure measure) {
    auto total = [&](const double *counts) {
        double sum = 0;
        for (std::size_t i = 0; i < features * targets; ++i) sum += counts[i];
        return sum;
    };
    double base_rows = total(base), comparison_rows = total(comparison);
    if (base_rows == 0 || comparison_rows == 0) return std::nullopt;
    // A class's column as the conditional table holds it: (n_tf / N) / (n_f / N).
    auto column = [&](const double *counts, double rows, std::size_t f, std::vector<double> &out) {
        double class_rows = 0;
        for (std::size_t t = 0; t < targets; ++t) class_rows += counts[f * targets + t];
        if (class_rows == 0) return false;
        double share = class_rows / rows;
        for (std::size_t t = 0; t < targets; ++t) out[t] = counts[f * targets + t] / rows / share;
        return true;
    };
    auto distance = [&](std::vector<double> &p, std::vector<double> &q) {
        switch (measure) {
            case ConceptMeasure::kl_divergence: return relative_entropy(p.data(), q.data(), targets);
            case ConceptMeasure::jensen_shannon_distance: return jensen_shannon(p.data(), q.data(), targets);
            case ConceptMeasure::earth_mover_distance: break;
        }
        std::sort(p.begin(), p.end());
        std::sort(q.begin(), q.end());
        return wasserstein_sorted(p.data(), targets, q.data(), targets);
    };
    std::vector<double> p(targets), q(targets);
    double best = 0.0;
    for (std::size_t f = 0; f < features; ++f) {
        bool usable = column(base, base_rows, f, p) && column(comparison, comparison_rows, f, q);
        if (usable) {
            double d = distance(p, q);
            // The first class's distance replaces the start outright; later ones only raise it.
            if (f == 0 || !(best > d)) best = d;
        }
    }
    return best;
}

double accuracy_from_counts(double correct, double rows) {
    if (rows == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::nearbyint(correct / rows * 100.0) / 100.0;
}

// ---------------------------------------------------------------- side models

namespace {
double block_rows(const double *block, std::size_t width) {
    double rows = 0;
    for (std::size_t k = 0; k < width; ++k) rows += block[k];
    return rows;
}
}  // namespace

BinnedDriftSides::BinnedDriftSides(const std::int32_t *codes, std::size_t rows, std::size_t comparison_from,
                                   std::size_t bins, DriftMeasure measure, bool first_seen)
    : rows_(rows), bins_(bins), comparison_from_(comparison_from), measure_(measure), first_seen_(first_seen) {
    std::size_t block = bins + 1;
    assign(rows, 2 * block, [&](std::size_t r) {
        auto in_table = codes[r] >= 0 ? static_cast<std::uint32_t>(codes[r]) : static_cast<std::uint32_t>(bins);
        return static_cast<std::uint32_t>(r >= comparison_from ? block : 0) + in_table;
    });
}

BinnedDriftSides::BinnedDriftSides(const BinnedDriftSides &whole, const std::int64_t *rows, std::size_t count,
                                   const std::vector<std::uint32_t> &present)
    : rows_(whole.rows_), bins_(present.size()), comparison_from_(whole.comparison_from_), measure_(whole.measure_),
      first_seen_(whole.first_seen_) {
    const std::size_t old_block = whole.bins_ + 1, block = bins_ + 1;
    assign_rows(rows, count, rows_, 2 * block, [&](std::size_t r) {
        std::uint32_t c = whole.class_of(r);
        std::size_t bin = c % old_block;
        std::size_t local = bin == whole.bins_ ? bins_
                                               : static_cast<std::size_t>(std::lower_bound(present.begin(), present.end(), bin) -
                                                                          present.begin());
        return static_cast<std::uint32_t>((c >= old_block ? block : 0) + local);
    });
}

std::unique_ptr<SideModel> BinnedDriftSides::for_node(const std::int64_t *rows, std::size_t count) const {
    if (bins_ <= 254) return nullptr;  // narrow already
    std::vector<std::uint32_t> present;
    present.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t bin = class_of(static_cast<std::size_t>(rows[i])) % (bins_ + 1);
        if (bin < bins_) present.push_back(static_cast<std::uint32_t>(bin));
    }
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    if (2 * present.size() > bins_) return nullptr;  // not worth a model of its own
    return std::unique_ptr<SideModel>(new BinnedDriftSides(*this, rows, count, present));
}

void BinnedDriftSides::add(std::size_t row, double *stats) const {
    std::uint32_t c = class_of(row);
    stats[c] += 1;
    if (!first_seen_) return;
    // A class is its side's block offset plus its bin: the comparison's rows are the second block.
    const std::size_t block = bins_ + 1;
    const bool comparison = c >= block;
    const std::size_t bin = comparison ? c - block : c;
    if (bin == bins_) return;  // in no category
    // The comparison table's first rows come first, as its sample comes first to the measure.
    double &first = stats[2 * block + (comparison ? 0 : bins_) + bin];
    first = std::min(first, static_cast<double>(row));
}

void BinnedDriftSides::clear(double *stats) const {
    std::size_t counts = 2 * (bins_ + 1);
    std::fill(stats, stats + counts, 0.0);
    if (first_seen_) std::fill(stats + counts, stats + counts + 2 * bins_, std::numeric_limits<double>::infinity());
}

void BinnedDriftSides::merge(double *into, const double *from) const {
    std::size_t counts = 2 * (bins_ + 1);
    for (std::size_t k = 0; k < counts; ++k) into[k] += from[k];
    if (first_seen_)
        for (std::size_t k = counts; k < counts + 2 * bins_; ++k) into[k] = std::min(into[k], from[k]);
}

bool BinnedDriftSides::has_score(const double *stats) const {
    return block_rows(stats, bins_ + 1) > 0 && block_rows(stats + bins_ + 1, bins_ + 1) > 0;
}

double BinnedDriftSides::score(const double *stats) const {
    const double *base = stats, *comparison = stats + bins_ + 1;
    double base_rows = block_rows(base, bins_ + 1), comparison_rows = block_rows(comparison, bins_ + 1);
    auto value = binned_drift(comparison, comparison_rows, base, base_rows, bins_, measure_,
                              first_seen_ ? stats + 2 * (bins_ + 1) : nullptr);
    return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

ConceptDriftSides::ConceptDriftSides(const std::int32_t *feature_codes, const std::int32_t *target_codes,
                                     std::size_t rows, std::size_t comparison_from, std::size_t features,
                                     std::size_t targets, ConceptMeasure measure)
    : cells_(features * targets), features_(features), targets_(targets), measure_(measure) {
    std::size_t block = cells_ + 1;
    assign(rows, 2 * block, [&](std::size_t r) {
        std::int32_t f = feature_codes[r], t = target_codes[r];
        std::size_t cell = f >= 0 && t >= 0 ? static_cast<std::size_t>(f) * targets + static_cast<std::size_t>(t) : cells_;
        return static_cast<std::uint32_t>((r >= comparison_from ? block : 0) + cell);
    });
}

bool ConceptDriftSides::has_score(const double *stats) const {
    return block_rows(stats, cells_) > 0 && block_rows(stats + cells_ + 1, cells_) > 0;
}

double ConceptDriftSides::score(const double *stats) const {
    auto value = concept_drift_from_counts(stats, stats + cells_ + 1, features_, targets_, measure_);
    return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------- Kolmogorov-Smirnov over rank codes

RankedSamples ranked_samples(const std::int32_t *codes, const std::int64_t *rows, std::size_t count,
                             std::size_t comparison_from) {
    RankedSamples out;
    std::vector<std::int32_t> base, comparison;
    for (std::size_t i = 0; i < count; ++i) {
        auto r = static_cast<std::size_t>(rows[i]);
        if (codes[r] < 0) ++out.missing;
        else (r < comparison_from ? base : comparison).push_back(codes[r]);
    }
    out.base = base.size();
    out.comparison = comparison.size();
    if (base.empty() || comparison.empty()) return out;
    std::sort(base.begin(), base.end());
    std::sort(comparison.begin(), comparison.end());
    KsExtremes e{static_cast<double>(base.size()), static_cast<double>(comparison.size())};
    ks_walk(base.data(), base.size(), comparison.data(), comparison.size(), 0, 0, e);
    out.statistic = e.statistic();
    return out;
}

double ranked_pvalue(const RankedSamples &samples, bool &fell_back) {
    fell_back = false;
    if (samples.missing > 0 || samples.base == 0 || samples.comparison == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return ks_two_sided_pvalue(samples.statistic, samples.base, samples.comparison, fell_back);
}

RankedDriftSides::RankedDriftSides(const std::int32_t *codes, std::size_t rows, std::size_t comparison_from)
    : codes_(codes, codes + rows), classes_(rows), comparison_from_(comparison_from) {
    for (std::size_t r = 0; r < rows; ++r) classes_[r] = codes_[r] < 0 ? 2 : r < comparison_from ? 0 : 1;
    // The rows with a code ordered by code, by counting.
    std::size_t distinct = 0;
    for (std::int32_t c : codes_) distinct = std::max(distinct, static_cast<std::size_t>(c + 1));
    std::vector<std::uint32_t> start(distinct + 1, 0);
    for (std::int32_t c : codes_)
        if (c >= 0) ++start[static_cast<std::size_t>(c) + 1];
    for (std::size_t c = 0; c < distinct; ++c) start[c + 1] += start[c];
    order_.resize(start[distinct]);
    for (std::size_t r = 0; r < rows; ++r)
        if (codes_[r] >= 0) order_[start[static_cast<std::size_t>(codes_[r])]++] = static_cast<std::uint32_t>(r);
}

RankedDriftSides::SampleKey RankedDriftSides::key_of(std::size_t base, std::size_t comparison, double statistic) {
    std::uint64_t bits;
    std::memcpy(&bits, &statistic, sizeof bits);
    return {base, comparison, bits};
}

std::optional<RankedDriftSides::Computed> RankedDriftSides::computed(const SampleKey &key) const {
    std::lock_guard<std::mutex> lock(computed_mutex_);
    auto found = computed_.find(key);
    if (found == computed_.end()) return std::nullopt;
    return found->second;
}

void RankedDriftSides::remember(const SampleKey &key, Computed value) const {
    std::lock_guard<std::mutex> lock(computed_mutex_);
    computed_.emplace(key, value);
}

double RankedDriftSides::pvalue(const RankedSamples &samples, bool &fell_back) const {
    if (samples.missing > 0 || samples.base == 0 || samples.comparison == 0) return ranked_pvalue(samples, fell_back);
    SampleKey key = key_of(samples.base, samples.comparison, samples.statistic);
    if (auto known = computed(key)) {
        fell_back = known->fell_back;
        return known->p;
    }
    double p = ranked_pvalue(samples, fell_back);
    remember(key, {p, fell_back});
    return p;
}

double RankedDriftSides::score(const double *stats) const {
    RankedSamples s;
    s.base = static_cast<std::size_t>(stats[0]);
    s.comparison = static_cast<std::size_t>(stats[1]);
    s.missing = static_cast<std::size_t>(stats[2]);
    s.statistic = stats[3];
    bool fell_back = false;
    double p = pvalue(s, fell_back);
    if (fell_back) ++fallbacks_;
    return p;
}

bool RankedDriftSides::score_bounds(const double *stats, double &lo, double &hi) const {
    if (stats[2] > 0 || stats[0] == 0 || stats[1] == 0) return false;
    return ks_pvalue_bounds(stats[3], static_cast<std::size_t>(stats[0]), static_cast<std::size_t>(stats[1]), lo, hi);
}

bool RankedDriftSides::worse_than(const double *stats, double limit, bool maximize, double &score) const {
    if (stats[2] > 0 || stats[0] == 0 || stats[1] == 0) {
        score = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
    auto n1 = static_cast<std::size_t>(stats[0]), n2 = static_cast<std::size_t>(stats[1]);
    SampleKey key = key_of(n1, n2, stats[3]);
    bool fell_back = false;
    double p;
    if (auto known = computed(key)) {
        p = known->p;
        fell_back = known->fell_back;
    } else {
        p = maximize ? ks_two_sided_pvalue_from(stats[3], n1, n2, limit, fell_back)
                     : ks_two_sided_pvalue_upto(stats[3], n1, n2, limit, fell_back);
        if (std::isinf(p)) return true;
        remember(key, {p, fell_back});  // where not cut short, the value is the full one
    }
    if (fell_back) ++fallbacks_;
    score = p;
    return false;
}

double RankedDriftSides::estimate(const double *stats) const {
    if (stats[2] > 0 || stats[0] == 0 || stats[1] == 0) return std::numeric_limits<double>::quiet_NaN();
    // The limiting distribution's tail at the scaled statistic orders the p-values closely.
    double n1 = stats[0], n2 = stats[1];
    double lambda = stats[3] * std::sqrt(n1 * n2 / (n1 + n2));
    if (lambda < 0.2) return 1.0;
    double sum = 0, sign = 1;
    for (int k = 1; k <= 20; ++k, sign = -sign) sum += sign * std::exp(-2.0 * k * k * lambda * lambda);
    return std::clamp(2 * sum, 0.0, 1.0);
}

void RankedDriftSides::rank_rows(const SplitNode &node, RankedRows &out) const {
    out.rows.clear();
    double m = static_cast<double>(node.count);
    if (node.count == codes_.size()) {
        out.rows = order_;  // every row: the tree's own order
    } else if (m * std::log2(m + 2) * 4 >= static_cast<double>(order_.size())) {
        // A large node: its rows picked from the tree's order (through the node's map, or one
        // made here where the node comes with its own row orders instead).
        std::vector<std::uint8_t> own;
        const std::uint8_t *map = node.map;
        if (!map) {
            own.assign(codes_.size(), 0);
            for (std::size_t i = 0; i < node.count; ++i) own[static_cast<std::size_t>(node.rows[i])] = 1;
            map = own.data();
        }
        out.rows.reserve(node.count);
        for (std::uint32_t r : order_)
            if (map[r]) out.rows.push_back(r);
    } else {
        std::vector<std::uint64_t> keys;
        keys.reserve(node.count);
        for (std::size_t i = 0; i < node.count; ++i) {
            auto r = static_cast<std::uint64_t>(node.rows[i]);
            std::int32_t c = codes_[r];
            if (c >= 0) keys.push_back(static_cast<std::uint64_t>(c) << 32 | r);
        }
        std::sort(keys.begin(), keys.end());
        out.rows.reserve(keys.size());
        for (std::uint64_t k : keys) out.rows.push_back(static_cast<std::uint32_t>(k));
    }
    std::size_t n = out.rows.size();
    out.step_ends.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.step_ends[i] = i + 1 == n || codes_[out.rows[i]] != codes_[out.rows[i + 1]];
}

RankedSamples RankedDriftSides::samples(const std::int64_t *rows, std::size_t count) const {
    SplitNode node;
    node.rows = rows;
    node.count = count;
    std::vector<std::uint8_t> map(codes_.size(), 0);
    for (std::size_t i = 0; i < count; ++i) map[static_cast<std::size_t>(rows[i])] = 1;
    node.map = map.data();
    RankedRows ranked;
    rank_rows(node, ranked);
    RankedSamples out;
    out.missing = count - ranked.rows.size();
    std::size_t seen[2] = {0, 0};
    for (std::uint32_t r : ranked.rows) ++seen[r < comparison_from_ ? 0 : 1];
    out.base = seen[0];
    out.comparison = seen[1];
    if (out.base == 0 || out.comparison == 0) return out;
    KsExtremes e{static_cast<double>(out.base), static_cast<double>(out.comparison)};
    std::size_t i = 0, j = 0;
    for (std::size_t k = 0; k < ranked.rows.size(); ++k) {
        ++(ranked.rows[k] < comparison_from_ ? i : j);
        if (ranked.step_ends[k]) e.add(i, j);
    }
    out.statistic = e.statistic();
    return out;
}

namespace {

// The walk's hot loop: gap += step and the extreme kept, four sides at a time (as the
// processor's vectors allow); each side's arithmetic is the same as one at a time.
RUKO_LANE_CLONES void shift_gaps(double *gap, const double *step, double *extreme, std::size_t from, std::size_t to,
                                 bool up) {
    typedef double Lanes __attribute__((vector_size(32)));
    std::size_t k = from;
    for (; k + 4 <= to; k += 4) {
        Lanes g, s, e;
        std::memcpy(&g, gap + k, sizeof g);
        std::memcpy(&s, step + k, sizeof s);
        std::memcpy(&e, extreme + k, sizeof e);
        g += s;
        e = up ? (e < g ? g : e) : (g < e ? g : e);
        std::memcpy(gap + k, &g, sizeof g);
        std::memcpy(extreme + k, &e, sizeof e);
    }
    for (; k < to; ++k) {
        gap[k] += step[k];
        extreme[k] = up ? std::max(extreme[k], gap[k]) : std::min(extreme[k], gap[k]);
    }
}

// One side of every candidate during the walk: i n2 - j n1, the gap between the two tables'
// distribution functions scaled by n1 n2 (i of the side's n1 base rows and j of its n2
// comparison rows seen so far), exact in doubles: a base row raises it by n2, a comparison row
// lowers it by n1. Its largest and smallest values at the ends of steps give the statistic; it
// starts and ends at 0, which SciPy's differences also reach at the largest value.
struct GapTrack {
    std::vector<double> rise, fall, gap, high, low;
    GapTrack(const double *stats, std::size_t candidates)
        : rise(candidates), fall(candidates), gap(candidates, 0.0), high(candidates, 0.0), low(candidates, 0.0) {
        for (std::size_t k = 0; k < candidates; ++k) {
            rise[k] = stats[4 * k + 1];
            fall[k] = -stats[4 * k];
        }
    }
    // A step of one row that joins the sides [from, to): their gaps move one way only.
    void add_row(std::size_t from, std::size_t to, bool base) {
        if (base) shift(from, to, rise.data(), high.data(), true);
        else shift(from, to, fall.data(), low.data(), false);
    }
    void shift(std::size_t from, std::size_t to, const double *step, double *extreme, bool up) {
        shift_gaps(gap.data(), step, extreme, from, to, up);
    }
    // Rows of a longer step that join side k; the extremes wait for the step's end.
    void add_rows(std::size_t k, double base, double comparison) { gap[k] += base * rise[k] + comparison * fall[k]; }
    void step_end(bool rose, bool fell) {
        for (std::size_t k = 0; k < gap.size(); ++k) {
            if (rose) high[k] = std::max(high[k], gap[k]);
            if (fell) low[k] = std::min(low[k], gap[k]);
        }
    }
    // Each side's statistic into the last of its statistics, from the extremes as SciPy reads
    // its differences i / n1 - j / n2.
    void finish(double *stats) const {
        for (std::size_t k = 0; k < gap.size(); ++k) {
            double n1 = stats[4 * k], n2 = stats[4 * k + 1];
            KsExtremes e{n1, n2};
            e.max_diff = high[k] / (n1 * n2);
            e.min_diff = low[k] / (n1 * n2);
            stats[4 * k + 3] = n1 > 0 && n2 > 0 ? e.statistic() : 0.0;
        }
    }
};

}  // namespace

void RankedDriftSides::walk_sides(const SideWalk &walk) const {
    const std::size_t k_count = walk.candidates;
    const std::vector<std::uint32_t> &rows = walk.ranked->rows;
    const std::uint8_t *ends = walk.ranked->step_ends.data();
    GapTrack left(walk.left, k_count), right(walk.right, k_count);
    std::optional<GapTrack> whole;
    if (walk.whole) whole.emplace(walk.whole, 1);
    // Bins 0 .. k_count: with `prefix` the last one lies past every threshold, else it is the bin
    // of no candidate (missing values). A longer step's rows are counted per bin first.
    std::vector<double> step_base(k_count + 1, 0.0), step_comparison(k_count + 1, 0.0);
    double step_rows[2] = {0, 0};
    std::size_t start = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::uint32_t b = walk.bins[i];
        bool base = rows[i] < comparison_from_;
        if (ends[i] && start == i) {
            start = i + 1;
            if (b == SideWalk::no_side) continue;
            if (walk.prefix) {
                left.add_row(b, k_count, base);
                right.add_row(0, b, base);
            } else {
                if (b < k_count) left.add_row(b, b + 1, base);
                right.add_row(0, std::min<std::size_t>(b, k_count), base);
                if (b < k_count) right.add_row(b + 1, k_count, base);
            }
            if (whole) whole->add_row(0, 1, base);
            continue;
        }
        if (b != SideWalk::no_side) {
            (base ? step_base : step_comparison)[b] += 1;
            step_rows[base ? 0 : 1] += 1;
        }
        if (!ends[i]) continue;
        start = i + 1;
        double below_base = 0, below_comparison = 0;
        for (std::size_t k = 0; k < k_count; ++k) {
            if (walk.prefix) {
                below_base += step_base[k];
                below_comparison += step_comparison[k];
            } else {
                below_base = step_base[k];
                below_comparison = step_comparison[k];
            }
            left.add_rows(k, below_base, below_comparison);
            right.add_rows(k, step_rows[0] - below_base, step_rows[1] - below_comparison);
        }
        bool rose = step_rows[0] > 0, fell = step_rows[1] > 0;
        left.step_end(rose, fell);
        right.step_end(rose, fell);
        if (whole) {
            whole->add_rows(0, step_rows[0], step_rows[1]);
            whole->step_end(rose, fell);
        }
        std::fill(step_base.begin(), step_base.end(), 0.0);
        std::fill(step_comparison.begin(), step_comparison.end(), 0.0);
        step_rows[0] = step_rows[1] = 0;
    }
    left.finish(walk.left);
    right.finish(walk.right);
    if (whole) whole->finish(walk.whole);
}

}  // namespace ruko::kernels
