#include "kernels/eda_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>
#include <utility>

#include "kernels/drift.h"
#include "kernels/pairwise_sum.h"

namespace ruko::kernels {

namespace {

// The most likely number of marked values in a uniformly random subset of `draws` values out of
// `good` marked and `bad` unmarked ones, and its probability: where a draw of them starts.
struct HypergeometricMode {
    std::int64_t low = 0, high = 0, mode = 0;
    double at_mode = 0;
};

HypergeometricMode hypergeometric_mode(std::int64_t good, std::int64_t bad, std::int64_t draws) {
    HypergeometricMode m;
    const std::int64_t total = good + bad;
    m.low = std::max<std::int64_t>(0, draws - bad);
    m.high = std::min(good, draws);
    if (m.low >= m.high) return m;
    auto log_choose = [](double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); };
    m.mode = static_cast<std::int64_t>(
        std::floor((static_cast<double>(draws) + 1) * (static_cast<double>(good) + 1) / (static_cast<double>(total) + 2)));
    m.mode = std::clamp(m.mode, m.low, m.high);
    const double g = static_cast<double>(good), b = static_cast<double>(bad), d = static_cast<double>(draws);
    m.at_mode = std::exp(log_choose(g, static_cast<double>(m.mode)) + log_choose(b, d - static_cast<double>(m.mode)) -
                         log_choose(g + b, d));
    return m;
}

// One draw of the number of marked values in a uniformly random subset of `draws` values out of
// `good` marked and `bad` unmarked ones, `m` their hypergeometric_mode: inversion that walks
// outward from the mode, so a draw costs about one standard deviation of steps.
std::int64_t hypergeometric(std::mt19937_64 &rng, std::int64_t good, std::int64_t bad, std::int64_t draws,
                            const HypergeometricMode &m) {
    if (m.low >= m.high) return m.low;
    const std::int64_t low = m.low, high = m.high, mode = m.mode;
    const double g = static_cast<double>(good), b = static_cast<double>(bad), d = static_cast<double>(draws);
    const double at_mode = m.at_mode;
    double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    if (u < at_mode) return mode;
    u -= at_mode;
    std::int64_t up = mode, down = mode;
    double p_up = at_mode, p_down = at_mode;
    while (up < high || down > low) {
        if (up < high) {
            double x = static_cast<double>(up);
            p_up *= (g - x) * (d - x) / ((x + 1) * (b - d + x + 1));
            ++up;
            if (u < p_up) return up;
            u -= p_up;
        }
        if (down > low) {
            double x = static_cast<double>(down);
            p_down *= x * (b - d + x) / ((g - x + 1) * (d - x + 1));
            --down;
            if (u < p_down) return down;
            u -= p_down;
        }
    }
    return mode;  // what rounding leaves over belongs to the most likely value
}

}  // namespace

double ks_counts(const std::int64_t *a, std::int64_t na, const std::int64_t *b, std::int64_t nb, std::size_t classes) {
    double d = ks_statistic_of_counts([a, b](std::size_t k) { return std::pair{a[k], b[k]}; }, classes,
                                      static_cast<double>(na), static_cast<double>(nb));
    // SciPy's automatic method takes the exact p-value for samples of at most 10000 values, and
    // reports the statistic on that computation's lattice.
    if (na > 0 && nb > 0 && std::max(na, nb) <= 10000) d = ks_lattice_statistic(d, na, nb);
    return d;
}

double hellinger_counts(const std::int64_t *a, std::int64_t na, const std::int64_t *b, std::int64_t nb,
                        std::size_t classes) {
    // Called 1000 times per permutation test: the terms' buffer is kept per thread.
    thread_local std::vector<double> terms;
    terms.clear();
    const double d1 = static_cast<double>(na), d2 = static_cast<double>(nb);
    for (std::size_t k = 0; k < classes; ++k) {
        if (a[k] == 0 && b[k] == 0) continue;
        double diff = std::sqrt(static_cast<double>(a[k]) / d1) - std::sqrt(static_cast<double>(b[k]) / d2);
        terms.push_back(diff * diff);
    }
    return std::sqrt(pairwise_sum(terms.data(), terms.size())) / std::sqrt(2.0);
}

double distance_counts(EdaDistance kind, const std::int64_t *a, std::int64_t na, const std::int64_t *b,
                       std::int64_t nb, std::size_t classes) {
    return kind == EdaDistance::ks ? ks_counts(a, na, b, nb, classes) : hellinger_counts(a, na, b, nb, classes);
}

void hellinger_null(const std::int64_t *parent, std::size_t classes, std::int64_t drawn, std::uint64_t seed,
                    double *out, std::size_t samples) {
    std::mt19937_64 rng(seed);
    std::int64_t total = 0;
    for (std::size_t k = 0; k < classes; ++k) total += parent[k];
    std::vector<std::int64_t> subset(classes);
    // A class's draw starts from the mode of its law, which depends on the values left to draw
    // alone (its class and the ones after it are fixed): each is made once (every subset's first
    // class has one law).
    std::vector<std::unordered_map<std::int64_t, HypergeometricMode>> modes(classes);
    for (std::size_t s = 0; s < samples; ++s) {
        std::int64_t rest = total, left = drawn;
        for (std::size_t k = 0; k < classes; ++k) {
            rest -= parent[k];
            if (left == 0 || k + 1 == classes) {
                subset[k] = left;
            } else {
                auto [at, made] = modes[k].try_emplace(left);
                if (made) at->second = hypergeometric_mode(parent[k], rest, left);
                subset[k] = hypergeometric(rng, parent[k], rest, left, at->second);
            }
            left -= subset[k];
        }
        out[s] = hellinger_counts(parent, total, subset.data(), drawn, classes);
    }
}

double share_at_least(const double *null, std::size_t samples, double observed) {
    std::size_t count = 0;
    for (std::size_t s = 0; s < samples; ++s) count += null[s] >= observed;
    return static_cast<double>(count) / static_cast<double>(samples);
}

std::vector<std::int64_t> class_counts(const std::uint8_t *mask, const EdaTarget &t, std::int64_t &rows) {
    std::vector<std::int64_t> counts(t.classes, 0);
    rows = 0;
    for (std::int64_t r = 0; r < t.rows; ++r) {
        if (mask && !mask[r]) continue;
        ++counts[static_cast<std::size_t>(t.codes[r])];
        ++rows;
    }
    return counts;
}

ClassDistanceSides::ClassDistanceSides(const EdaTarget &target, const std::uint8_t *row_classes)
    : target_(target), row_classes_(row_classes),
      totals_(in_reading_order(target, std::vector<std::int64_t>(target.totals, target.totals + target.classes))) {}

std::vector<std::int64_t> in_reading_order(const EdaTarget &target, const std::vector<std::int64_t> &counts) {
    if (!target.reading_order) return counts;
    std::vector<std::int64_t> out(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) out[k] = counts[target.reading_order[k]];
    return out;
}

double ClassDistanceSides::score(const double *stats) const {
    // Called for every side of every candidate: the counts' buffer is kept per thread.
    thread_local std::vector<std::int64_t> counts;
    counts.resize(target_.classes);
    std::int64_t rows = 0;
    const std::uint32_t *order = target_.reading_order;
    for (std::size_t k = 0; k < target_.classes; ++k) {
        counts[k] = static_cast<std::int64_t>(stats[order ? order[k] : k]);
        rows += counts[k];
    }
    return distance_counts(target_.kind, totals_.data(), target_.rows, counts.data(), rows, target_.classes);
}

bool mask_contains(const std::uint8_t *super, const std::uint8_t *sub, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (sub[i] && !super[i]) return false;
    return true;
}

}  // namespace ruko::kernels
