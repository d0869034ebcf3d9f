#include "kernels/consistency.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/pairwise_sum.h"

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
}  // namespace

std::optional<double> neighbour_consistency(const double *features, std::size_t rows, std::size_t columns,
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
    std::vector<double> deviation(rows), distance(rows);
    std::vector<std::size_t> order(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const double *a = z.data() + i * width;
        for (std::size_t r = 0; r < rows; ++r) {
            const double *b = z.data() + r * width;
            double s = 0;
            for (std::size_t k = 0; k < width; ++k) {
                double d = a[k] - b[k];
                s += d * d;
            }
            distance[r] = s;
        }
        for (std::size_t r = 0; r < rows; ++r) order[r] = r;
        auto nearer = [&](std::size_t u, std::size_t v) { return distance[u] < distance[v]; };
        std::nth_element(order.begin(), order.begin() + kNearest - 1, order.end(), nearer);
        double fifth = distance[order[kNearest - 1]];
        double margin = kTieMargin * fifth + kTieFloor;
        // Rows surely among the five nearest, and the rows at the fifth's distance (within the
        // margin), of which the search takes as many as the five still need.
        double sum = 0, tied_prediction = 0;
        std::size_t sure = 0, tied = 0;
        bool tied_alike = true;
        for (std::size_t r = 0; r < rows; ++r) {
            double d = distance[r];
            if (d < fifth - margin) {
                sum += predictions[r];
                ++sure;
            } else if (d <= fifth + margin) {
                if (tied > 0 && predictions[r] != tied_prediction) tied_alike = false;
                tied_prediction = predictions[r];
                ++tied;
            }
        }
        std::size_t wanted = kNearest - sure;
        if (tied > wanted && !tied_alike) return std::nullopt;
        if (tied > wanted) {
            sum += static_cast<double>(wanted) * tied_prediction;
        } else {
            // The margin held no more rows than needed: all of them are the search's too.
            for (std::size_t r = 0; r < rows; ++r)
                if (distance[r] >= fifth - margin && distance[r] <= fifth + margin) sum += predictions[r];
        }
        deviation[i] = std::fabs(predictions[i] - sum / static_cast<double>(kNearest));
    }
    return 1.0 - pairwise_sum(deviation.data(), rows) / static_cast<double>(rows);
}

}  // namespace ruko::kernels
