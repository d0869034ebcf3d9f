#include "kernels/consistency.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/confusion.h"
#include "kernels/pairwise_sum.h"
#include "kernels/thresholds.h"

namespace ruko::kernels {

namespace {
constexpr std::size_t kNearest = 5;
// Distances this close (relative, squared) may be ordered either way by the reference search.
constexpr double kTieMargin = 1e-7, kTieFloor = 1e-12;

// The rows standardised per feature, row-major, the constant features dropped; false where a
// feature's scaling is in doubt.
bool standardised(const double *features, std::size_t rows, std::size_t columns, std::vector<double> &out,
                  std::size_t &kept) {
    const double n = static_cast<double>(rows), eps = std::numeric_limits<double>::epsilon();
    std::vector<double> mean, scale;
    std::vector<std::size_t> used;
    for (std::size_t j = 0; j < columns; ++j) {
        double sum = 0, first = features[j];
        bool constant = true;
        for (std::size_t i = 0; i < rows; ++i) {
            double v = features[i * columns + j];
            sum += v;
            constant = constant && v == first;
        }
        if (constant) continue;  // every scaled value equal: no part in any distance
        double m = sum / n, squares = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            double d = features[i * columns + j] - m;
            squares += d * d;
        }
        double var = squares / n;
        // Near the bound under which the reference scales by 1 instead.
        double bound = n * eps * var + (n * m * eps) * (n * m * eps);
        if (!(var > 4 * bound)) return false;
        used.push_back(j);
        mean.push_back(m);
        scale.push_back(std::sqrt(var));
    }
    kept = used.size();
    out.resize(rows * kept);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t k = 0; k < kept; ++k) out[i * kept + k] = (features[i * columns + used[k]] - mean[k]) / scale[k];
    return true;
}

// A k-d tree over the standardised rows: a node splits its rows about the median of their widest
// feature, the rows of the median's value all on one side. A search keeps, per feature, the least
// gap between the query and the rows of the node it is in, and skips the nodes whose gaps put them
// beyond its radius. Distances are summed feature by feature in feature order for every pair, so a
// pair's distance is the same whichever row asks.
class NeighbourTree {
  public:
    NeighbourTree(const double *points, std::size_t rows, std::size_t width)
        : width_(width), index_(rows), points_(rows * width), offsets_(width) {
        for (std::size_t i = 0; i < rows; ++i) index_[i] = static_cast<std::uint32_t>(i);
        nodes_.reserve(2 * (rows / kLeafRows + 1));
        build(points, 0, static_cast<std::uint32_t>(rows));
        // The rows in tree order, so a leaf's rows lie together.
        for (std::size_t i = 0; i < rows; ++i)
            std::copy(points + index_[i] * width, points + (index_[i] + 1) * width, points_.begin() + i * width);
    }

    // The squared distance of the kNearest-th nearest row to `q` (q itself counted when it is a
    // row), and in `near` every row (with its distance) within that distance widened by
    // `reach(distance)`, which grows with the distance: one pass finds both.
    template <class Reach>
    double nearest(const double *q, Reach &&reach, std::vector<std::pair<std::uint32_t, double>> &near) {
        std::array<double, kNearest> best;
        best.fill(std::numeric_limits<double>::infinity());
        near.clear();
        std::fill(offsets_.begin(), offsets_.end(), 0.0);
        nearest(0, q, best, reach, near);
        double fifth = best.back(), limit = fifth + reach(fifth);
        std::erase_if(near, [&](const auto &entry) { return entry.second > limit; });
        return fifth;
    }

    // The rows in tree order: neighbouring rows ask after one another.
    const std::vector<std::uint32_t> &order() const { return index_; }

  private:
    static constexpr std::size_t kLeafRows = 16;
    // A bound summed in another order than a row's distance may exceed it in the last bits.
    static constexpr double kBoundSlack = 1 - 1e-12;
    struct Node {
        std::uint32_t begin, end, left, right;  // left 0: a leaf (the root is no child)
        std::uint32_t feature;                  // left rows' values <= left_most < right_least <= right rows'
        double left_most, right_least;
    };

    std::uint32_t build(const double *points, std::uint32_t begin, std::uint32_t end) {
        auto id = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({begin, end, 0, 0, 0, 0.0, 0.0});
        if (end - begin <= kLeafRows) return id;
        std::size_t widest = 0;
        double widest_spread = -1;
        for (std::size_t k = 0; k < width_; ++k) {
            double low = std::numeric_limits<double>::infinity(), high = -low;
            for (std::uint32_t i = begin; i < end; ++i) {
                double v = points[index_[i] * width_ + k];
                low = std::min(low, v);
                high = std::max(high, v);
            }
            if (high - low > widest_spread) {
                widest_spread = high - low;
                widest = k;
            }
        }
        if (!(widest_spread > 0)) return id;  // equal rows: one leaf
        // Rows of the median's value go to one side only, so a row on it still sees a gap to the other.
        std::uint32_t middle = begin + (end - begin) / 2;
        auto value = [&](std::uint32_t r) { return points[r * width_ + widest]; };
        std::nth_element(index_.begin() + begin, index_.begin() + middle, index_.begin() + end,
                         [&](std::uint32_t a, std::uint32_t b) { return value(a) < value(b); });
        double median = value(index_[middle]);
        auto first = index_.begin() + begin, last = index_.begin() + end;
        auto cut = std::partition(first, last, [&](std::uint32_t r) { return value(r) < median; });
        if (cut == first) cut = std::partition(first, last, [&](std::uint32_t r) { return value(r) <= median; });
        auto split = static_cast<std::uint32_t>(cut - index_.begin());
        double left_most = -std::numeric_limits<double>::infinity(), right_least = -left_most;
        for (std::uint32_t i = begin; i < split; ++i) left_most = std::max(left_most, value(index_[i]));
        for (std::uint32_t i = split; i < end; ++i) right_least = std::min(right_least, value(index_[i]));
        std::uint32_t left = build(points, begin, split);
        std::uint32_t right = build(points, split, end);
        nodes_[id].left = left;
        nodes_[id].right = right;
        nodes_[id].feature = static_cast<std::uint32_t>(widest);
        nodes_[id].left_most = left_most;
        nodes_[id].right_least = right_least;
        return id;
    }

    double distance(const double *q, std::size_t i) const {
        const double *b = points_.data() + i * width_;
        double s = 0;
        for (std::size_t k = 0; k < width_; ++k) {
            double d = q[k] - b[k];
            s += d * d;
        }
        return s;
    }

    // Rows farther than the widened k-th distance so far cannot be within the final one: it only
    // shrinks. The sum of the squares of `offsets_` (each the least gap along one feature between q
    // and the node's rows found on the way down) bounds the distance to the node's rows from below.
    template <class Reach>
    void nearest(std::uint32_t id, const double *q, std::array<double, kNearest> &best, Reach &reach,
                 std::vector<std::pair<std::uint32_t, double>> &near) {
        const Node &n = nodes_[id];
        if (n.left == 0) {
            for (std::uint32_t i = n.begin; i < n.end; ++i) {
                double d = distance(q, i);
                if (d > best.back() + reach(best.back())) continue;
                near.emplace_back(index_[i], d);
                if (d >= best.back()) continue;
                auto at = std::upper_bound(best.begin(), best.end(), d);
                std::copy_backward(at, best.end() - 1, best.end());
                *at = d;
            }
            return;
        }
        // Each child's gap from q along the split feature, raised to what the node's already is.
        double x = q[n.feature], old = offsets_[n.feature];
        double to_left = std::max(old, x > n.left_most ? x - n.left_most : 0.0);
        double to_right = std::max(old, x < n.right_least ? n.right_least - x : 0.0);
        bool left_first = to_left <= to_right;
        visit(left_first ? n.left : n.right, left_first ? to_left : to_right, n.feature, q, best, reach, near);
        visit(left_first ? n.right : n.left, left_first ? to_right : to_left, n.feature, q, best, reach, near);
    }

    // Searches the child when its bound, with `gap` along `feature`, is within reach.
    template <class Reach>
    void visit(std::uint32_t child, double gap, std::uint32_t feature, const double *q, std::array<double, kNearest> &best,
               Reach &reach, std::vector<std::pair<std::uint32_t, double>> &near) {
        double old = offsets_[feature];
        offsets_[feature] = gap;
        // Summed afresh (no cancellation): its rounding stays relative to itself.
        double bound = 0;
        for (double o : offsets_) bound += o * o;
        if (bound * kBoundSlack <= best.back() + reach(best.back())) nearest(child, q, best, reach, near);
        offsets_[feature] = old;
    }

    std::size_t width_;
    std::vector<std::uint32_t> index_;
    std::vector<double> points_;
    std::vector<Node> nodes_;
    std::vector<double> offsets_;  // the current search's per-feature parts of its bound
};
}  // namespace

std::optional<Deviations> consistency_bounds(const double *features, std::size_t rows, std::size_t columns,
                                             const double *predictions) {
    for (std::size_t i = 0; i < rows * columns; ++i)
        if (!std::isfinite(features[i])) return std::nullopt;
    for (std::size_t i = 0; i < rows; ++i)
        if (!std::isfinite(predictions[i]) || predictions[i] != std::nearbyint(predictions[i]) ||
            std::fabs(predictions[i]) > 1e12)
            return std::nullopt;
    std::vector<double> z;
    std::size_t width = 0;
    if (!standardised(features, rows, columns, z, width)) return std::nullopt;
    // Without a feature that varies every row lies at distance 0 of every other.
    if (width == 0) {
        z.assign(rows, 0.0);
        width = 1;
    }
    NeighbourTree tree(z.data(), rows, width);
    const double n = static_cast<double>(kNearest);
    // Each row's deviation at its least and at its most (equal where its five nearest are known).
    Deviations bounds;
    std::vector<double> &least = bounds.least, &most = bounds.most, tied;
    least.resize(rows);
    most.resize(rows);
    std::vector<std::pair<std::uint32_t, double>> near;
    auto widen = [](double fifth) { return kTieMargin * fifth + kTieFloor; };
    for (std::uint32_t i : tree.order()) {
        const double *q = z.data() + i * width;
        double fifth = tree.nearest(q, widen, near);
        double margin = kTieMargin * fifth + kTieFloor;
        // Rows surely among the five nearest, and the rows at the fifth's distance (within the
        // margin), of which the search takes as many as the five still need.
        double sum = 0;
        std::size_t sure = 0;
        tied.clear();
        for (const auto &[r, d] : near) {
            if (d < fifth - margin) {
                sum += predictions[r];
                ++sure;
            } else {
                tied.push_back(predictions[r]);
            }
        }
        std::size_t wanted = kNearest - sure;
        double p = predictions[i];
        if (tied.size() <= wanted) {
            // The margin held no more rows than needed: all of them are the search's too.
            for (double t : tied) sum += t;
            least[i] = most[i] = std::fabs(p - sum / n);
            continue;
        }
        // The sum of the predictions the search takes lies between the `wanted` smallest and the
        // `wanted` largest of the tied rows' (whole numbers: every sum is exact).
        std::sort(tied.begin(), tied.end());
        double low = sum, high = sum;
        for (std::size_t k = 0; k < wanted; ++k) {
            low += tied[k];
            high += tied[tied.size() - 1 - k];
        }
        double at_low = std::fabs(p - low / n), at_high = std::fabs(p - high / n);
        most[i] = std::max(at_low, at_high);
        // |p - s / 5| falls towards p * 5 and rises past it.
        least[i] = p * n >= low && p * n <= high ? 0.0 : std::min(at_low, at_high);
        bounds.open.push_back(i);
    }
    std::sort(bounds.open.begin(), bounds.open.end());
    return bounds;
}

namespace {
// The metric's value from every row's deviation (numpy's pairwise sum for the mean), rounded.
double consistency_of(const std::vector<double> &deviations) {
    return round2(1.0 - pairwise_sum(deviations.data(), deviations.size()) / static_cast<double>(deviations.size()));
}
}  // namespace

std::optional<double> rounded_consistency(const double *features, std::size_t rows, std::size_t columns,
                                          const double *predictions) {
    if (rows < 10) return std::numeric_limits<double>::quiet_NaN();
    auto bounds = consistency_bounds(features, rows, columns, predictions);
    if (!bounds) return std::nullopt;
    // Float sums and rounding keep order: the metric's value lies between these two.
    double lowest = consistency_of(bounds->most), highest = consistency_of(bounds->least);
    if (lowest != highest) return std::nullopt;
    return lowest;
}

void ConsistencySides::order_rows(const std::int64_t *rows, std::size_t count, std::vector<std::uint32_t> &out) const {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint32_t>(rows[i]);
}

std::optional<double> ConsistencySides::group_value(const std::vector<std::uint32_t> &rows,
                                                     const std::uint8_t *in_group) const {
    std::vector<std::uint32_t> kept;
    kept.reserve(rows.size());
    for (std::uint32_t r : rows)
        if (!in_group || in_group[r]) kept.push_back(r);
    if (kept.size() < 10) return std::numeric_limits<double>::quiet_NaN();  // as the metric: too few rows
    if (auto known = remembered(kept)) return *known;
    std::vector<double> x, p;
    x.reserve(kept.size() * columns_);
    p.reserve(kept.size());
    for (std::uint32_t r : kept) {
        const double *row = features_ + static_cast<std::size_t>(r) * columns_;
        x.insert(x.end(), row, row + columns_);
        p.push_back(predictions_[r]);
    }
    std::optional<double> value;
    if (auto bounds = consistency_bounds(x.data(), p.size(), columns_, p.data())) {
        double lowest = consistency_of(bounds->most), highest = consistency_of(bounds->least);
        if (lowest == highest) value = lowest;
        else if (neighbours_) value = settled(*bounds, kept, p);
    }
    if (!value && resolve_) value = resolve_(kept);
    remember(kept, value);
    return value;
}

std::optional<double> ConsistencySides::settled(Deviations &bounds, const std::vector<std::uint32_t> &kept,
                                                const std::vector<double> &predictions) const {
    // The reference's nearest rows are positions among the rows handed to it in ascending order.
    if (!std::is_sorted(kept.begin(), kept.end())) return std::nullopt;
    auto found = neighbours_(kept, bounds.open);
    if (!found || found->size() != bounds.open.size() * kNearest) return std::nullopt;
    for (std::size_t k = 0; k < bounds.open.size(); ++k) {
        double sum = 0;
        for (std::size_t j = 0; j < kNearest; ++j) {
            std::uint32_t at = (*found)[k * kNearest + j];
            if (at >= predictions.size()) return std::nullopt;
            sum += predictions[at];
        }
        std::uint32_t i = bounds.open[k];
        bounds.least[i] = std::fabs(predictions[i] - sum / static_cast<double>(kNearest));
    }
    return consistency_of(bounds.least);
}

std::optional<std::optional<double>> ConsistencySides::remembered(const std::vector<std::uint32_t> &rows) const {
    std::lock_guard<std::mutex> lock(memo_mutex_);
    for (const Remembered &m : memo_)
        if (m.rows == rows) return m.value;
    return std::nullopt;
}

void ConsistencySides::remember(const std::vector<std::uint32_t> &rows, std::optional<double> value) const {
    // Room for the latest sets of about this size: a few dozen candidates' groups.
    constexpr std::size_t kSets = 32;
    std::lock_guard<std::mutex> lock(memo_mutex_);
    memo_.push_front({rows, value});
    memo_rows_ += rows.size();
    while (memo_.size() > 1 && memo_rows_ > kSets * rows.size()) {
        memo_rows_ -= memo_.back().rows.size();
        memo_.pop_back();
    }
}

std::optional<double> ConsistencySides::rows_value(const std::vector<std::uint32_t> &rows) const {
    if (!gap_) return group_value(rows, nullptr);
    auto privileged = group_value(rows, privileged_);
    if (!privileged) return std::nullopt;
    auto unprivileged = group_value(rows, unprivileged_);
    if (!unprivileged) return std::nullopt;
    // As metric_diff: an unprivileged value of 0 gives no gap.
    if (*unprivileged == 0) return std::numeric_limits<double>::quiet_NaN();
    return *privileged - *unprivileged;
}

double ConsistencySides::score_rows(const std::vector<std::uint32_t> &order, const std::vector<std::uint8_t> &side) const {
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (side[i]) rows.push_back(order[i]);
    auto value = rows_value(rows);
    if (value) return *value;
    undecided_.fetch_add(1);
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace ruko::kernels
