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

// A k-d tree over the standardised rows: a node splits its rows at the median of its widest
// feature and keeps their box, so a search skips the nodes farther away than its radius. Distances
// are summed feature by feature in feature order for every pair, so a pair's distance is the same
// whichever row asks.
class NeighbourTree {
  public:
    NeighbourTree(const double *points, std::size_t rows, std::size_t width)
        : width_(width), index_(rows), points_(rows * width) {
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
    double nearest(const double *q, Reach &&reach, std::vector<std::pair<std::uint32_t, double>> &near) const {
        std::array<double, kNearest> best;
        best.fill(std::numeric_limits<double>::infinity());
        near.clear();
        nearest(0, q, best, reach, near);
        double fifth = best.back(), limit = fifth + reach(fifth);
        std::erase_if(near, [&](const auto &entry) { return entry.second > limit; });
        return fifth;
    }

  private:
    static constexpr std::size_t kLeafRows = 16;
    struct Node {
        std::uint32_t begin, end, left, right;  // left 0: a leaf (the root is no child)
    };
    const double *lo(std::uint32_t id) const { return boxes_.data() + 2 * id * width_; }
    const double *hi(std::uint32_t id) const { return lo(id) + width_; }

    std::uint32_t build(const double *points, std::uint32_t begin, std::uint32_t end) {
        auto id = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({begin, end, 0, 0});
        boxes_.insert(boxes_.end(), width_, std::numeric_limits<double>::infinity());
        boxes_.insert(boxes_.end(), width_, -std::numeric_limits<double>::infinity());
        double *low = boxes_.data() + 2 * id * width_, *high = low + width_;
        for (std::uint32_t i = begin; i < end; ++i)
            for (std::size_t k = 0; k < width_; ++k) {
                double v = points[index_[i] * width_ + k];
                low[k] = std::min(low[k], v);
                high[k] = std::max(high[k], v);
            }
        if (end - begin <= kLeafRows) return id;
        std::size_t widest = 0;
        for (std::size_t k = 1; k < width_; ++k)
            if (high[k] - low[k] > high[widest] - low[widest]) widest = k;
        if (!(high[widest] > low[widest])) return id;  // equal rows: one leaf
        std::uint32_t middle = begin + (end - begin) / 2;
        std::nth_element(index_.begin() + begin, index_.begin() + middle, index_.begin() + end,
                         [&](std::uint32_t a, std::uint32_t b) { return points[a * width_ + widest] < points[b * width_ + widest]; });
        std::uint32_t left = build(points, begin, middle);
        std::uint32_t right = build(points, middle, end);
        nodes_[id].left = left;
        nodes_[id].right = right;
        return id;
    }

    // A lower bound of the squared distance from `q` to any row of the node, summed as a row's is.
    double box_distance(std::uint32_t id, const double *q) const {
        const double *low = lo(id), *high = hi(id);
        double s = 0;
        for (std::size_t k = 0; k < width_; ++k) {
            double d = q[k] < low[k] ? low[k] - q[k] : q[k] > high[k] ? q[k] - high[k] : 0.0;
            s += d * d;
        }
        return s;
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

    // Rows farther than the widened k-th distance so far cannot be within the final one: it only shrinks.
    template <class Reach>
    void nearest(std::uint32_t id, const double *q, std::array<double, kNearest> &best, Reach &reach,
                 std::vector<std::pair<std::uint32_t, double>> &near) const {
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
        double dl = box_distance(n.left, q), dr = box_distance(n.right, q);
        std::uint32_t first = n.left, second = n.right;
        if (dr < dl) {
            std::swap(first, second);
            std::swap(dl, dr);
        }
        if (dl <= best.back() + reach(best.back())) nearest(first, q, best, reach, near);
        if (dr <= best.back() + reach(best.back())) nearest(second, q, best, reach, near);
    }

    std::size_t width_;
    std::vector<std::uint32_t> index_;
    std::vector<double> points_;
    std::vector<Node> nodes_;
    std::vector<double> boxes_;  // per node its rows' least then largest value of each feature
};
}  // namespace

std::optional<double> rounded_consistency(const double *features, std::size_t rows, std::size_t columns,
                                          const double *predictions) {
    if (rows < 10) return std::numeric_limits<double>::quiet_NaN();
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
    std::vector<double> least(rows), most(rows), tied;
    std::vector<std::pair<std::uint32_t, double>> near;
    auto widen = [](double fifth) { return kTieMargin * fifth + kTieFloor; };
    for (std::size_t i = 0; i < rows; ++i) {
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
    }
    // Float sums and rounding keep order: the metric's value lies between these two.
    double lowest = round2(1.0 - pairwise_sum(most.data(), rows) / static_cast<double>(rows));
    double highest = round2(1.0 - pairwise_sum(least.data(), rows) / static_cast<double>(rows));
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
    std::vector<double> x, p;
    kept.reserve(rows.size());
    x.reserve(rows.size() * columns_);
    p.reserve(rows.size());
    for (std::uint32_t r : rows) {
        if (in_group && !in_group[r]) continue;
        const double *row = features_ + static_cast<std::size_t>(r) * columns_;
        x.insert(x.end(), row, row + columns_);
        p.push_back(predictions_[r]);
        kept.push_back(r);
    }
    auto value = rounded_consistency(x.data(), p.size(), columns_, p.data());
    if (!value && resolve_) value = resolve_(kept);
    return value;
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
