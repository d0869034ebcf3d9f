#include "kernels/drift_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "kernels/binning.h"
#include "kernels/drift.h"
#include "kernels/sorting.h"

namespace ruko::kernels {

namespace {
// Value i of the two samples read as one.
struct Pooled {
    const RealPair &p;
    double operator()(std::size_t i) const { return i < p.na ? p.a[i] : p.b[i - p.na]; }
};

// The sort keys of x in ascending order. Radix passes over the upper 32 bits only (three 11-bit
// digits) order the keys by their upper halves; the short runs of equal upper halves are then
// sorted by the whole key. Half the passes of a full radix sort for the same order.
std::vector<std::uint64_t> sorted_keys(const double *x, std::size_t n) {
    std::vector<std::uint64_t> keys(n), buffer(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = sort_key(x[i]);
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    for (int shift : {32, 32 + kBits, 32 + 2 * kBits}) {
        std::vector<std::size_t> count(kBuckets + 1, 0);
        for (std::uint64_t k : keys) ++count[((k >> shift) & (kBuckets - 1)) + 1];
        if (n && count[((keys[0] >> shift) & (kBuckets - 1)) + 1] == n) continue;  // one digit value: nothing moves
        for (std::size_t b = 0; b < kBuckets; ++b) count[b + 1] += count[b];
        for (std::uint64_t k : keys) buffer[count[(k >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(buffer);
    }
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && (keys[j] >> 32) == (keys[i] >> 32)) ++j;
        if (j - i > 1) std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    return keys;
}

// The statistic of ks_statistic over sort keys, whose order and equality are the values'.
double ks_statistic_keys(const std::vector<std::uint64_t> &s1, const std::vector<std::uint64_t> &s2) {
    const std::size_t n1 = s1.size(), n2 = s2.size();
    const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
    std::size_t i = 0, j = 0;
    double max_diff = -std::numeric_limits<double>::infinity();
    double min_diff = std::numeric_limits<double>::infinity();
    while (i < n1 || j < n2) {
        std::uint64_t value = (j >= n2 || (i < n1 && s1[i] <= s2[j])) ? s1[i] : s2[j];
        while (i < n1 && s1[i] <= value) ++i;
        while (j < n2 && s2[j] <= value) ++j;
        double diff = static_cast<double>(i) / d1 - static_cast<double>(j) / d2;
        max_diff = std::max(max_diff, diff);
        min_diff = std::min(min_diff, diff);
    }
    double min_s = std::clamp(-min_diff, 0.0, 1.0);
    return min_s > max_diff ? min_s : max_diff;
}
}  // namespace

bool has_nan(const RealPair &p) {
    for (std::size_t i = 0; i < p.na; ++i)
        if (std::isnan(p.a[i])) return true;
    for (std::size_t i = 0; i < p.nb; ++i)
        if (std::isnan(p.b[i])) return true;
    return false;
}

double pooled_std(const RealPair &p) {
    const std::size_t n = p.na + p.nb;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const double count = static_cast<double>(n);
    Pooled at{p};
    const double mean = numpy_sum(at, 0, n) / count;
    auto squared = [&](std::size_t i) {
        double d = mean - at(i);
        return d * d;
    };
    return std::sqrt(numpy_sum(squared, 0, n) / count);
}

void prepare_real(const RealPair &p, double rows, long max_bins, bool fractions, RealPreparation &out) {
    out.lo = out.hi = p.na ? p.a[0] : p.b[0];
    for (const auto &[x, n] : {std::pair{p.a, p.na}, std::pair{p.b, p.nb}})
        for (std::size_t i = 0; i < n; ++i) {
            out.lo = std::min(out.lo, x[i]);
            out.hi = std::max(out.hi, x[i]);
        }
    out.spread = pooled_std(p);
    out.binned = scott_edges(out.spread, rows, out.lo, out.hi, max_bins, out.edges);
    if (fractions && out.binned) {
        out.fa.assign(out.edges.size() - 1, 0.0);
        out.fb.assign(out.edges.size() - 1, 0.0);
        histogram_fractions(p.a, p.na, out.edges.data(), out.edges.size(), out.fa.data());
        histogram_fractions(p.b, p.nb, out.edges.data(), out.edges.size(), out.fb.data());
    }
}

double ks_statistic_reals(const RealPair &p) {
    std::vector<std::uint64_t> sa = sorted_keys(p.a, p.na);
    std::vector<std::uint64_t> sb = sorted_keys(p.b, p.nb);
    return ks_statistic_keys(sa, sb);
}

void count_integers(const std::int64_t *a, std::size_t na, const std::int64_t *b, std::size_t nb, CategoryCounts &out) {
    out.count_a.clear();
    out.count_b.clear();
    std::vector<std::int64_t> values;  // by category
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    for (const auto &[x, n] : {std::pair{a, na}, std::pair{b, nb}})
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, x[i]);
            hi = std::max(hi, x[i]);
        }
    const std::size_t total = na + nb;
    // A narrow range is counted by value directly; a wide one through a hash map.
    const bool dense = total > 0 && static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) < 4 * total + 1024;
    if (dense) {
        const auto span = static_cast<std::size_t>(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) + 1;
        std::vector<std::int64_t> by_value_a(span, 0), by_value_b(span, 0);
        std::vector<std::int32_t> category(span, -1);
        for (const auto &[x, n, counts] : {std::tuple{a, na, &by_value_a}, std::tuple{b, nb, &by_value_b}})
            for (std::size_t i = 0; i < n; ++i) {
                auto v = static_cast<std::size_t>(static_cast<std::uint64_t>(x[i]) - static_cast<std::uint64_t>(lo));
                if (category[v] < 0) {
                    category[v] = static_cast<std::int32_t>(values.size());
                    values.push_back(x[i]);
                }
                (*counts)[v] += 1;
            }
        for (std::int64_t v : values) {
            auto at = static_cast<std::size_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo));
            out.count_a.push_back(by_value_a[at]);
            out.count_b.push_back(by_value_b[at]);
        }
    } else {
        std::unordered_map<std::int64_t, std::size_t> index;
        for (const auto &[x, n, first] : {std::tuple{a, na, true}, std::tuple{b, nb, false}})
            for (std::size_t i = 0; i < n; ++i) {
                auto [it, inserted] = index.try_emplace(x[i], values.size());
                if (inserted) {
                    values.push_back(x[i]);
                    out.count_a.push_back(0);
                    out.count_b.push_back(0);
                }
                (first ? out.count_a : out.count_b)[it->second] += 1;
            }
    }
    out.ascending.resize(values.size());
    std::iota(out.ascending.begin(), out.ascending.end(), std::size_t{0});
    std::sort(out.ascending.begin(), out.ascending.end(), [&](std::size_t x, std::size_t y) { return values[x] < values[y]; });
}

void count_codes(const std::int32_t *codes, std::size_t n, std::size_t categories, std::int64_t *counts) {
    std::fill(counts, counts + categories, 0);
    for (std::size_t i = 0; i < n; ++i) counts[codes[i]] += 1;
}

void category_fractions(const CategoryCounts &c, std::size_t na, std::size_t nb, std::vector<double> &fa,
                        std::vector<double> &fb) {
    fa.clear();
    fb.clear();
    for (auto count : c.count_a) fa.push_back(static_cast<double>(count) / static_cast<double>(na));
    for (auto count : c.count_b) fb.push_back(static_cast<double>(count) / static_cast<double>(nb));
}

double ks_statistic_counts(const CategoryCounts &c, std::size_t na, std::size_t nb) {
    const double d1 = static_cast<double>(na), d2 = static_cast<double>(nb);
    std::int64_t i = 0, j = 0;
    double max_diff = -std::numeric_limits<double>::infinity();
    double min_diff = std::numeric_limits<double>::infinity();
    for (std::size_t k : c.ascending) {
        i += c.count_a[k];
        j += c.count_b[k];
        double diff = static_cast<double>(i) / d1 - static_cast<double>(j) / d2;
        max_diff = std::max(max_diff, diff);
        min_diff = std::min(min_diff, diff);
    }
    double min_s = std::clamp(-min_diff, 0.0, 1.0);
    return min_s > max_diff ? min_s : max_diff;
}

}  // namespace ruko::kernels
