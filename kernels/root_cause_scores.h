// Scores of the root-cause trees' segments from per-segment sufficient statistics, equal to what
// the built-in drift measures, concept-drift measures and metrics give for the segment's rows:
// per-table bin counts (psi, Jensen-Shannon), per-table counts over pooled rank codes
// (Kolmogorov-Smirnov), table x feature class x target class counts (concept drift) and confusion
// counts (accuracy). The statistics add up over rows, so a split
// search can build every candidate's sides from per-bin sums. A score is a value (NaN included)
// or none (std::nullopt) where the measure gives None.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernels/measure_kinds.h"
#include "kernels/split_search.h"

namespace ruko::kernels {

// Each value's bin over ascending edges as numpy's histogram places it (bins closed on the left,
// the last one on both sides); -1 for a missing value or one outside the edges, which the
// measures count only in the sample's length.
void histogram_codes(const double *values, std::size_t n, const double *edges, std::size_t count, std::int32_t *codes);

// psi and the Jensen-Shannon distance of two samples binned over fixed edges, from each
// sample's per-bin counts and its length; None when either sample is empty.
std::optional<double> psi_from_counts(const double *expected, double expected_rows, const double *actual,
                                      double actual_rows, std::size_t bins);
std::optional<double> jensen_shannon_from_counts(const double *expected, double expected_rows, const double *actual,
                                                 double actual_rows, std::size_t bins);

// The concept-drift score of a segment from its counts per score-feature class and target class
// (`base[f * targets + t]`, likewise `comparison`): for every feature class with rows in both
// tables, the measure between the base and the comparison target distributions of that class;
// the largest of them, 0 when there is none. None when either table has no rows. The earth
// mover's distance takes each distribution's shares as a sample of values (their order, the
// target classes', plays no part).
std::optional<double> concept_drift_from_counts(const double *base, const double *comparison, std::size_t features,
                                                std::size_t targets, ConceptMeasure measure);

// The accuracy metric from a segment's counts: correct predictions over rows, rounded to 2
// decimals; NaN without rows.
double accuracy_from_counts(double correct, double rows);

// ---------------------------------------------------------------- side models of the split search

// Sides of a two-table tree whose statistics are row counts per class: each pooled row (base rows,
// then comparison rows from `comparison_from`) has one class, made once per tree, and a side holds
// its rows' count per class. The classes of the two tables are separate blocks of the width.
class ClassCountSides : public SideModel {
  public:
    std::size_t width() const override { return width_; }
    void add(std::size_t row, double *stats) const override {
        stats[small_.empty() ? classes_[row] : small_[row]] += 1;
    }
    const std::uint8_t *row_classes() const override { return small_.empty() ? nullptr : small_.data(); }
    bool combines_exactly() const override { return true; }
    bool subtracts() const override { return true; }

  protected:
    std::uint32_t class_of(std::size_t row) const { return small_.empty() ? classes_[row] : small_[row]; }
    // `class_of(row)` gives each row's class below `width`.
    template <typename ClassOf> void assign(std::size_t rows, std::size_t width, ClassOf &&class_of) {
        width_ = width;
        // One byte per row where the classes fit (the search then reads them from the node's map).
        if (width <= 254) {
            small_.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) small_[r] = static_cast<std::uint8_t>(class_of(r));
        } else {
            classes_.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) classes_[r] = class_of(r);
        }
    }

    // The classes of the rows rows[0 .. count) alone, over `rows_total` rows (the others read 0).
    template <typename ClassOf>
    void assign_rows(const std::int64_t *rows, std::size_t count, std::size_t rows_total, std::size_t width,
                     ClassOf &&class_of) {
        width_ = width;
        if (width <= 254) small_.assign(rows_total, 0);
        else classes_.assign(rows_total, 0);
        for (std::size_t i = 0; i < count; ++i) {
            auto r = static_cast<std::size_t>(rows[i]);
            if (width <= 254) small_[r] = static_cast<std::uint8_t>(class_of(r));
            else classes_[r] = class_of(r);
        }
    }

  private:
    std::size_t width_ = 0;
    std::vector<std::uint32_t> classes_;
    std::vector<std::uint8_t> small_;
};

// psi or Jensen-Shannon of one sample against another from their counts per category (`bins` of
// them; the samples' lengths `first_rows` and `second_rows` may count rows in no category), the
// categories summed in code order, or with `first_seen` in the order a count by first appearance
// meets them over the first sample then the second: `first_seen[c]` and `first_seen[bins + c]`
// are category c's first row in each sample (infinite where it has none; the first sample's rows
// all before the second's). None when either sample is empty.
std::optional<double> binned_drift(const double *first, double first_rows, const double *second, double second_rows,
                                   std::size_t bins, DriftMeasure measure, const double *first_seen = nullptr);

// psi or Jensen-Shannon of a side's comparison rows against its base rows (the comparison sample
// first, as the drift tree hands its sides to the measure), from per-table counts over fixed
// bins: per table `bins` counts and one for the rows in no bin (missing or out of range), which
// the measure counts in the sample's length only. No score where either table has no rows.
//
// With `first_seen` the categories are summed in the order the measure's count of general objects
// meets them (binned_drift): the statistics then hold, after the counts, each category's first
// row per table (comparison table first), which combine by their minimum; such sides do not
// subtract.
class BinnedDriftSides final : public ClassCountSides {
  public:
    // `codes`: each pooled row's bin (-1: none), over `rows` rows; `measure` psi or jensen_shannon.
    BinnedDriftSides(const std::int32_t *codes, std::size_t rows, std::size_t comparison_from, std::size_t bins,
                     DriftMeasure measure, bool first_seen = false);
    std::size_t width() const override { return ClassCountSides::width() + (first_seen_ ? 2 * bins_ : 0); }
    void add(std::size_t row, double *stats) const override;
    const std::uint8_t *row_classes() const override { return first_seen_ ? nullptr : ClassCountSides::row_classes(); }
    void clear(double *stats) const override;
    void merge(double *into, const double *from) const override;
    bool subtracts() const override { return !first_seen_; }
    bool has_score(const double *stats) const override;
    double score(const double *stats) const override;
    // Where the node's rows hold at most half of many categories: the categories of its rows alone,
    // in the same order (a category absent from both sides of a split adds nothing to a score).
    std::unique_ptr<SideModel> for_node(const std::int64_t *rows, std::size_t count) const override;

  private:
    BinnedDriftSides(const BinnedDriftSides &whole, const std::int64_t *rows, std::size_t count,
                     const std::vector<std::uint32_t> &present);
    std::size_t rows_;
    std::size_t bins_, comparison_from_;
    DriftMeasure measure_;
    bool first_seen_;
};

// The concept-drift score of a side from table x feature class x target class counts; a row
// missing either class counts in neither table. No score where either table has no counted rows.
class ConceptDriftSides final : public ClassCountSides {
  public:
    // `feature_codes`, `target_codes`: each pooled row's class (-1: missing).
    ConceptDriftSides(const std::int32_t *feature_codes, const std::int32_t *target_codes, std::size_t rows,
                      std::size_t comparison_from, std::size_t features, std::size_t targets, ConceptMeasure measure);
    bool has_score(const double *stats) const override;
    double score(const double *stats) const override;
    // A side's statistics: the base table's counts (feature class major) from stats[0], the
    // comparison table's from stats[features x targets + 1].
    std::size_t features() const { return features_; }
    std::size_t targets() const { return targets_; }

  private:
    std::size_t cells_;  // features x targets, then one class for rows in no cell
    std::size_t features_, targets_;
    ConceptMeasure measure_;
};

// The Kolmogorov-Smirnov measure (SciPy's two-sample test: its statistic and two-sided p-value)
// over pooled rows of a base and a comparison table, from each row's rank code among the
// distinct values of both tables (-1: missing). `missing` counts the rows without a code, whose
// missing value makes the measure's p-value NaN.
struct RankedSamples {
    std::size_t base = 0, comparison = 0, missing = 0;
    double statistic = 0;
};
RankedSamples ranked_samples(const std::int32_t *codes, const std::int64_t *rows, std::size_t count,
                             std::size_t comparison_from);
// The p-value of the samples: NaN with a missing value or an empty sample. `fell_back` tells that
// the exact p-value failed and the asymptotic one stands (SciPy warns then).
double ranked_pvalue(const RankedSamples &samples, bool &fell_back);

// The Kolmogorov-Smirnov p-value of a side's comparison rows against its base rows, from the
// pooled rank codes of the score feature, made once per tree. A side's statistics are its base
// and comparison rows with a code, its rows without one and the statistic; the counts add up
// over bins, and the statistic, which depends on how the side's rows interleave in rank order,
// comes from one walk over the node's rows in that order per column (walk_sides), which follows
// every candidate's two sides at once. Every side has a score: NaN where the measure gives NaN.
class RankedDriftSides final : public SideModel {
  public:
    // `codes`: each pooled row's rank among the distinct values of both tables (-1: missing);
    // rows from `comparison_from` on are the comparison table's.
    RankedDriftSides(const std::int32_t *codes, std::size_t rows, std::size_t comparison_from);
    std::size_t width() const override { return 4; }
    void add(std::size_t row, double *stats) const override { stats[classes_[row]] += 1; }
    // The counts are per class of row (base, comparison, missing): the search reads them from the node's map.
    const std::uint8_t *row_classes() const override { return classes_.data(); }
    double score(const double *stats) const override;
    bool score_bounds(const double *stats, double &lo, double &hi) const override;
    bool scores_by_limit() const override { return true; }
    bool worse_than(const double *stats, double limit, bool maximize, double &score) const override;
    double estimate(const double *stats) const override;
    bool walks_sides() const override { return true; }
    void rank_rows(const SplitNode &node, RankedRows &out) const override;
    // The measure's samples over a set of the pooled rows (a node's), ranked as rank_rows ranks them.
    RankedSamples samples(const std::int64_t *rows, std::size_t count) const;
    // ranked_pvalue of the samples, remembered: a child node's score is a side its parent's
    // search has already scored.
    double pvalue(const RankedSamples &samples, bool &fell_back) const;
    void walk_sides(const SideWalk &walk) const override;
    std::size_t take_fallbacks() const override { return fallbacks_.exchange(0); }

  private:
    std::vector<std::int32_t> codes_;
    std::vector<std::uint8_t> classes_;  // 0 a base row, 1 a comparison row, 2 a row without a code
    std::vector<std::uint32_t> order_;   // the rows with a code, ascending by code
    std::size_t comparison_from_;
    mutable std::atomic<std::size_t> fallbacks_{0};
    // The p-values computed in full, by sample sizes and statistic (its bits).
    struct Computed {
        double p;
        bool fell_back;
    };
    struct SampleKey {
        std::size_t base, comparison;
        std::uint64_t statistic;
        bool operator==(const SampleKey &) const = default;
    };
    struct SampleKeyHash {
        std::size_t operator()(const SampleKey &k) const {
            return std::hash<std::uint64_t>()(k.statistic ^ (k.base * 0x9e3779b97f4a7c15ULL) ^ (k.comparison << 1));
        }
    };
    static SampleKey key_of(std::size_t base, std::size_t comparison, double statistic);
    std::optional<Computed> computed(const SampleKey &key) const;
    void remember(const SampleKey &key, Computed value) const;
    mutable std::mutex computed_mutex_;
    mutable std::unordered_map<SampleKey, Computed, SampleKeyHash> computed_;
};

}  // namespace ruko::kernels
