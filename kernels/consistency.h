// The consistency of predictions over their nearest neighbours (the individual_fairness metric)
// without the neighbour search of scikit-learn, where the result cannot depend on how that
// search orders rows at equal distance or on the last bits of its scaling.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <vector>

#include "kernels/split_search.h"

namespace ruko::kernels {

// 1 minus the mean over rows of |prediction - mean prediction of the row's 5 nearest rows (itself
// included)|, the rows standardised per feature (mean 0, variance 1; a constant feature left
// out), rounded to 2 decimals as the metric rounds; NaN with fewer than 10 rows. `features`:
// rows x columns, row-major. Rows whose fifth and sixth nearest rows lie at (nearly) the same
// distance with different predictions leave the value open between two bounds; it is given
// where both bounds round alike. None where scikit-learn's result could differ: a value that is
// not finite, a prediction that is not a whole number (their sums then depend on the order the
// search lists neighbours in), a feature so close to constant that its scaling is in doubt, or
// bounds that round apart.
std::optional<double> rounded_consistency(const double *features, std::size_t rows, std::size_t columns,
                                          const double *predictions);

// Each row's deviation |prediction - mean prediction of its 5 nearest rows| at its least and at
// its most, as rounded_consistency bounds them (equal where the row's five nearest are known),
// and the rows whose bounds are apart, ascending; none where scikit-learn's result could differ
// (see rounded_consistency). At least 10 rows.
struct Deviations {
    std::vector<double> least, most;
    std::vector<std::uint32_t> open;
};
std::optional<Deviations> consistency_bounds(const double *features, std::size_t rows, std::size_t columns,
                                             const double *predictions);

// Side scores of the metric tree for individual_fairness, or its gap between the privileged and
// the unprivileged rows (NaN when the unprivileged value is 0, as metric_diff gives), each side
// scored from its rows. A side (or group) whose value the kernel's bounds leave open (see
// rounded_consistency) asks the metric's own neighbour search, through `neighbours`, for the
// nearest rows of the rows it could not settle alone, or, where that gives none, is scored by
// `resolve`, the metric's own call over its rows (ascending positions); where that gives none as
// well, the side scores NaN and is counted: the tree then scores the node through its calls.
class ConsistencySides final : public SideModel {
  public:
    using Resolve = std::function<std::optional<double>(const std::vector<std::uint32_t> &rows)>;
    // The 5 nearest of each row `query[k]` (positions among `rows`, ascending positions of all
    // rows) as the metric's search over `rows` lists them, 5 per query row; none on failure.
    using Neighbours = std::function<std::optional<std::vector<std::uint32_t>>(
        const std::vector<std::uint32_t> &rows, const std::vector<std::uint32_t> &query)>;
    // `features`: all rows x `columns`, row-major; `privileged`, `unprivileged`: 0/1 per row,
    // read when `gap`. `resolve` and `neighbours` are called from the search's threads.
    ConsistencySides(const double *features, std::size_t columns, const double *predictions, bool gap,
                     const std::uint8_t *privileged, const std::uint8_t *unprivileged, Resolve resolve = {},
                     Neighbours neighbours = {})
        : features_(features), columns_(columns), predictions_(predictions), gap_(gap), privileged_(privileged),
          unprivileged_(unprivileged), resolve_(std::move(resolve)), neighbours_(std::move(neighbours)) {}
    // A side costs a neighbour search over its rows, not a sum: spread smaller nodes over threads.
    std::size_t row_cost() const override { return 200; }
    std::size_t width() const override { return 1; }
    void add(std::size_t, double *stats) const override { stats[0] += 1; }
    double score(const double *) const override { return std::numeric_limits<double>::quiet_NaN(); }
    bool scores_rows() const override { return true; }
    void order_rows(const std::int64_t *rows, std::size_t count, std::vector<std::uint32_t> &out) const override;
    double score_rows(const std::vector<std::uint32_t> &order, const std::vector<std::uint8_t> &side) const override;
    std::size_t take_undecided() const override { return undecided_.exchange(0); }
    // The value over the given rows (ascending positions), or none where undecided.
    std::optional<double> rows_value(const std::vector<std::uint32_t> &rows) const;

  private:
    std::optional<double> group_value(const std::vector<std::uint32_t> &rows, const std::uint8_t *in_group) const;
    // The value with the open rows' deviations from the metric's own nearest rows; none on failure.
    std::optional<double> settled(Deviations &bounds, const std::vector<std::uint32_t> &kept,
                                  const std::vector<double> &predictions) const;
    // The values of the latest row sets scored: neighbouring candidates often leave one group's
    // rows as they were (a threshold that moves only the other group's rows).
    struct Remembered {
        std::vector<std::uint32_t> rows;
        std::optional<double> value;
    };
    std::optional<std::optional<double>> remembered(const std::vector<std::uint32_t> &rows) const;
    void remember(const std::vector<std::uint32_t> &rows, std::optional<double> value) const;
    mutable std::mutex memo_mutex_;
    mutable std::deque<Remembered> memo_;
    mutable std::size_t memo_rows_ = 0;
    const double *features_;
    std::size_t columns_;
    const double *predictions_;
    bool gap_;
    const std::uint8_t *privileged_, *unprivileged_;
    Resolve resolve_;
    Neighbours neighbours_;
    mutable std::atomic<std::size_t> undecided_{0};
};

}  // namespace ruko::kernels
