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

// The law of the number of marked values in a uniformly random subset of `draws` values out of
// `good` marked and `bad` unmarked ones, for draws by inversion that walks outward from the mode
// (a draw costs about one standard deviation of steps): the values in the order the walk visits
// them with their probabilities, made as far as a draw has walked and kept for the next ones.
class HypergeometricLaw {
  public:
    HypergeometricLaw(std::int64_t good, std::int64_t bad, std::int64_t draws)
        : g_(static_cast<double>(good)), b_(static_cast<double>(bad)), d_(static_cast<double>(draws)) {
        const std::int64_t total = good + bad;
        low_ = std::max<std::int64_t>(0, draws - bad);
        high_ = std::min(good, draws);
        if (low_ >= high_) return;
        auto log_choose = [](double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); };
        mode_ = static_cast<std::int64_t>(std::floor((static_cast<double>(draws) + 1) * (static_cast<double>(good) + 1) /
                                                     (static_cast<double>(total) + 2)));
        mode_ = std::clamp(mode_, low_, high_);
        double at_mode = std::exp(log_choose(g_, static_cast<double>(mode_)) +
                                  log_choose(b_, d_ - static_cast<double>(mode_)) - log_choose(g_ + b_, d_));
        up_ = down_ = mode_;
        p_up_ = p_down_ = at_mode;
        values_.push_back(mode_);
        chances_.push_back(at_mode);
    }

    std::int64_t draw(std::mt19937_64 &rng) {
        if (low_ >= high_) return low_;
        double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
        std::size_t i = 0;
        do {
            // The walk made so far, in a loop of its own that holds u in a register.
            const double *chances = chances_.data();
            for (const std::size_t made = chances_.size(); i < made; ++i) {
                if (u < chances[i]) return values_[i];
                u -= chances[i];
            }
        } while (walk_further());
        return mode_;  // what rounding leaves over belongs to the most likely value
    }

  private:
    // One more step of the walk: the next value above the mode, then the next one below.
    bool walk_further() {
        if (up_ >= high_ && down_ <= low_) return false;
        if (up_ < high_) {
            double x = static_cast<double>(up_);
            p_up_ *= (g_ - x) * (d_ - x) / ((x + 1) * (b_ - d_ + x + 1));
            values_.push_back(++up_);
            chances_.push_back(p_up_);
        }
        if (down_ > low_) {
            double x = static_cast<double>(down_);
            p_down_ *= x * (b_ - d_ + x) / ((g_ - x + 1) * (d_ - x + 1));
            values_.push_back(--down_);
            chances_.push_back(p_down_);
        }
        return true;
    }

    double g_, b_, d_;
    std::int64_t low_ = 0, high_ = 0, mode_ = 0, up_ = 0, down_ = 0;
    double p_up_ = 0, p_down_ = 0;
    std::vector<std::int64_t> values_;
    std::vector<double> chances_;
};

struct CountsHash {
    std::size_t operator()(const std::vector<std::int64_t> &v) const {
        std::size_t h = 0;
        for (std::int64_t x : v) h = h * 1000003u ^ static_cast<std::size_t>(x);
        return h;
    }
};

}  // namespace

double ks_counts(const std::int64_t *a, std::int64_t na, const std::int64_t *b, std::int64_t nb, std::size_t classes) {
    double d = ks_statistic_of_counts([a, b](std::size_t k) { return std::pair{a[k], b[k]}; }, classes,
                                      static_cast<double>(na), static_cast<double>(nb));
    // SciPy's automatic method takes the exact p-value for samples of at most 10000 values, and
    // reports the statistic on that computation's lattice.
    if (na > 0 && nb > 0 && std::max(na, nb) <= 10000) d = ks_lattice_statistic(d, na, nb);
    return d;
}

namespace {
// Few classes (a binary target, say) keep their terms on the stack.
constexpr std::size_t kFewClasses = 8;

// The Hellinger distance with the first sample's square-rooted shares given (`a_roots`).
double hellinger_of_roots(const std::int64_t *a, const double *a_roots, const std::int64_t *b, std::int64_t nb,
                          std::size_t classes) {
    double few[kFewClasses];
    double *terms = few;
    if (classes > kFewClasses) {
        // Called 1000 times per permutation test and for every side of every candidate split: a
        // larger buffer is kept per thread.
        thread_local std::vector<double> many;
        many.resize(classes);
        terms = many.data();
    }
    std::size_t n = 0;
    const double d2 = static_cast<double>(nb);
    for (std::size_t k = 0; k < classes; ++k) {
        if (a[k] == 0 && b[k] == 0) continue;
        double diff = a_roots[k] - std::sqrt(static_cast<double>(b[k]) / d2);
        terms[n++] = diff * diff;
    }
    return std::sqrt(pairwise_sum(terms, n)) / std::sqrt(2.0);
}

std::vector<double> share_roots(const std::int64_t *a, std::int64_t na, std::size_t classes) {
    std::vector<double> roots(classes);
    const double d1 = static_cast<double>(na);
    for (std::size_t k = 0; k < classes; ++k) roots[k] = std::sqrt(static_cast<double>(a[k]) / d1);
    return roots;
}
}  // namespace

double hellinger_counts(const std::int64_t *a, std::int64_t na, const std::int64_t *b, std::int64_t nb,
                        std::size_t classes) {
    double few[kFewClasses];
    std::vector<double> many;
    double *roots = few;
    if (classes > kFewClasses) {
        many = share_roots(a, na, classes);
        roots = many.data();
    } else {
        const double d1 = static_cast<double>(na);
        for (std::size_t k = 0; k < classes; ++k) roots[k] = std::sqrt(static_cast<double>(a[k]) / d1);
    }
    return hellinger_of_roots(a, roots, b, nb, classes);
}

double distance_counts(EdaDistance kind, const std::int64_t *a, std::int64_t na, const std::int64_t *b,
                       std::int64_t nb, std::size_t classes) {
    return kind == EdaDistance::ks ? ks_counts(a, na, b, nb, classes) : hellinger_counts(a, na, b, nb, classes);
}

namespace {
// Draws the Hellinger distances of `samples` random subsets as hellinger_null describes, handing
// each to `take` in turn until it answers false.
template <typename Take>
void draw_hellinger_null(const std::int64_t *parent, std::size_t classes, std::int64_t drawn, std::uint64_t seed,
                         std::size_t samples, Take &&take) {
    std::mt19937_64 rng(seed);
    std::int64_t total = 0;
    for (std::size_t k = 0; k < classes; ++k) total += parent[k];
    std::vector<std::int64_t> subset(classes);
    // A class's law depends on the values left to draw alone (its class and the ones after it are
    // fixed): each is made once, and every subset's first class has one law. A subset's distance
    // depends on its class counts alone: made once for each distinct subset.
    std::vector<std::unordered_map<std::int64_t, HypergeometricLaw>> laws(classes);
    std::unordered_map<std::vector<std::int64_t>, double, CountsHash> distances;
    for (std::size_t s = 0; s < samples; ++s) {
        std::int64_t rest = total, left = drawn;
        for (std::size_t k = 0; k < classes; ++k) {
            rest -= parent[k];
            if (left == 0 || k + 1 == classes) {
                subset[k] = left;
            } else {
                auto at = laws[k].find(left);
                if (at == laws[k].end()) at = laws[k].emplace(left, HypergeometricLaw(parent[k], rest, left)).first;
                subset[k] = at->second.draw(rng);
            }
            left -= subset[k];
        }
        auto [at, made] = distances.try_emplace(subset, 0.0);
        if (made) at->second = hellinger_counts(parent, total, subset.data(), drawn, classes);
        if (!take(at->second)) return;
    }
}
}  // namespace

void hellinger_null(const std::int64_t *parent, std::size_t classes, std::int64_t drawn, std::uint64_t seed,
                    double *out, std::size_t samples) {
    std::size_t s = 0;
    draw_hellinger_null(parent, classes, drawn, seed, samples, [&](double distance) {
        out[s++] = distance;
        return true;
    });
}

bool hellinger_null_reaches(const std::int64_t *parent, std::size_t classes, std::int64_t drawn, std::uint64_t seed,
                            std::size_t samples, double observed, std::size_t needed) {
    std::size_t reached = 0, seen = 0;
    if (needed == 0) return true;
    if (needed > samples) return false;
    draw_hellinger_null(parent, classes, drawn, seed, samples, [&](double distance) {
        reached += distance >= observed;
        ++seen;
        // Decided once `needed` are reached, or once the subsets left cannot reach them.
        return reached < needed && reached + (samples - seen) >= needed;
    });
    return reached >= needed;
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
      totals_(in_reading_order(target, std::vector<std::int64_t>(target.totals, target.totals + target.classes))),
      total_roots_(share_roots(totals_.data(), target.rows, target.classes)) {}

std::vector<std::int64_t> in_reading_order(const EdaTarget &target, const std::vector<std::int64_t> &counts) {
    if (!target.reading_order) return counts;
    std::vector<std::int64_t> out(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) out[k] = counts[target.reading_order[k]];
    return out;
}

// A side's score where the classes are few (their counts on the stack).
inline double ClassDistanceSides::score_few(const double *stats) const {
    const std::uint32_t *order = target_.reading_order;
    std::int64_t few[kFewClasses];
    std::int64_t rows = 0;
    for (std::size_t k = 0; k < target_.classes; ++k) {
        few[k] = static_cast<std::int64_t>(stats[order ? order[k] : k]);
        rows += few[k];
    }
    if (target_.kind == EdaDistance::hellinger)
        return hellinger_of_roots(totals_.data(), total_roots_.data(), few, rows, target_.classes);
    return ks_counts(totals_.data(), target_.rows, few, rows, target_.classes);
}

bool ClassDistanceSides::score_sides(const double *stats, std::size_t count, double *out) const {
    if (target_.classes > kFewClasses) return false;
    const std::size_t w = target_.classes;
    for (std::size_t i = 0; i < count; ++i) out[i] = score_few(stats + i * w);
    return true;
}

// For the Hellinger distance of a target of two classes: a side's distance is a function of its
// share q of class 1 alone, falling to 0 at the share of all rows and rising away from it on
// either side, so over a range of shares it is largest at one end of the range. The sides
// between `low` and `high` have shares between low1 / (low1 + high0) and high1 / (high1 + low0).
// The margin far exceeds the rounding of a computed distance (a few units of 1e-16).
double ClassDistanceSides::score_bound(const double *low, const double *high) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (target_.kind != EdaDistance::hellinger || target_.classes != 2) return nan;
    double below = low[1] + high[0], above = high[1] + low[0];
    if (!(below > 0) || !(above > 0)) return nan;
    const double all = static_cast<double>(target_.rows);
    const double r0 = std::sqrt(static_cast<double>(target_.totals[0]) / all);
    const double r1 = std::sqrt(static_cast<double>(target_.totals[1]) / all);
    auto distance = [&](double q) {
        q = std::clamp(q, 0.0, 1.0);
        double d0 = r0 - std::sqrt(1.0 - q), d1 = r1 - std::sqrt(q);
        return std::sqrt(d0 * d0 + d1 * d1) / std::sqrt(2.0);
    };
    return std::max(distance(low[1] / below), distance(high[1] / above)) + 1e-9;
}

double ClassDistanceSides::score(const double *stats) const {
    if (target_.classes <= kFewClasses) return score_few(stats);
    const std::uint32_t *order = target_.reading_order;
    // Called for every side of every candidate: the counts' buffer is kept per thread.
    thread_local std::vector<std::int64_t> counts;
    counts.resize(target_.classes);
    std::int64_t rows = 0;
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
