#include "kernels/binning.h"

namespace ruko::kernels {

long sturges_bins(std::size_t n) {
    double bins = std::nearbyint(1.0 + 3.322 * std::log10(static_cast<double>(n)));
    return std::max(10L, static_cast<long>(bins));
}

std::vector<double> percentage_grid(long bins) {
    std::vector<double> grid(static_cast<std::size_t>(bins) + 1);
    for (long i = 0; i <= bins; ++i) grid[static_cast<std::size_t>(i)] = static_cast<double>(i) / static_cast<double>(bins) * 100.0;
    return grid;
}

bool edges_are_ordered(const double *edges, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i)
        if (nan_last_less(edges[i], edges[i - 1])) return false;
    return true;
}

void histogram_fractions(const double *data, std::size_t n, const double *edges, std::size_t count, double *out) {
    if (count < 2) return;
    // below[i] = number of values strictly before edge i (numpy's searchsorted 'left');
    // the last edge also takes the values equal to it ('right').
    std::vector<std::int64_t> starts(count + 1, 0);
    std::int64_t equal_last = 0;
    const double last = edges[count - 1];
    const bool last_nan = std::isnan(last);
    for (std::size_t k = 0; k < n; ++k) {
        double v = data[k];
        // first edge that v is strictly below
        std::size_t pos = static_cast<std::size_t>(
            std::upper_bound(edges, edges + count, v, [](double x, double e) { return nan_last_less(x, e); }) - edges);
        starts[pos] += 1;
        bool is_equal = std::isnan(v) ? last_nan : (v == last);
        if (is_equal) equal_last += 1;
    }
    // cumulative: below[i] = sum of starts[j] for j <= i
    std::vector<std::int64_t> below(count);
    std::int64_t running = 0;
    for (std::size_t i = 0; i < count; ++i) { running += starts[i]; below[i] = running; }
    below[count - 1] += equal_last;
    double denom = static_cast<double>(n);
    for (std::size_t i = 0; i + 1 < count; ++i) out[i] = static_cast<double>(below[i + 1] - below[i]) / denom;
}

}  // namespace ruko::kernels
