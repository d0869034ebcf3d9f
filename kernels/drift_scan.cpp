#include "kernels/drift_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "kernels/binning.h"
#include "kernels/drift.h"
#include "kernels/pairwise_sum.h"
#include "kernels/range_buckets.h"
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

// Where the statistic is taken by sorting instead of counting into buckets: few values (the
// bucket arrays would cost more than the sort), or no finite positive range.
double ks_statistic_sorted(const RealPair &p) {
    std::vector<std::uint64_t> sa = sorted_keys(p.a, p.na);
    std::vector<std::uint64_t> sb = sorted_keys(p.b, p.nb);
    KsExtremes e{static_cast<double>(p.na), static_cast<double>(p.nb)};
    ks_walk(sa.data(), sa.size(), sb.data(), sb.size(), 0, 0, e);
    return e.statistic();
}

// The population deviation of the n values at(i) in pandas' order of operations.
template <typename At> double plain_std(const At &at, std::size_t n) {
    const double count = static_cast<double>(n);
    const double mean = numpy_sum(at, 0, n) / count;
    auto squared = [&](std::size_t i) {
        double d = mean - at(i);
        return d * d;
    };
    return std::sqrt(numpy_sum(squared, 0, n) / count);
}
}  // namespace

double pooled_std(const RealPair &p) {
    const std::size_t n = p.na + p.nb;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const double plain = plain_std(Pooled{p}, n);
    return std::isfinite(plain) ? plain : scaled_pooled_std(p);
}

double scaled_pooled_std(const RealPair &p) {
    const std::size_t n = p.na + p.nb;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    Pooled at{p};
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(at(i))) return std::numeric_limits<double>::quiet_NaN();
        largest = std::max(largest, std::fabs(at(i)));
    }
    if (largest == 0) return 0.0;
    return plain_std([&](std::size_t i) { return at(i) / largest; }, n) * largest;
}

bool prepare_real(const RealPair &p, double rows, long max_bins, bool fractions, RealPreparation &out) {
    double lo = p.na ? p.a[0] : p.b[0], hi = lo;
    bool nan = false;
    for (const auto &[x, n] : {std::pair{p.a, p.na}, std::pair{p.b, p.nb}})
        for (std::size_t i = 0; i < n; ++i) {
            nan |= x[i] != x[i];
            lo = std::min(lo, x[i]);
            hi = std::max(hi, x[i]);
        }
    if (nan) return false;
    out.lo = lo;
    out.hi = hi;
    out.spread = pooled_std(p);
    out.binned = scott_edges(out.spread, rows, out.lo, out.hi, max_bins, out.edges);
    if (fractions && out.binned) {
        out.fa.assign(out.edges.size() - 1, 0.0);
        out.fb.assign(out.edges.size() - 1, 0.0);
        histogram_fractions(p.a, p.na, out.edges.data(), out.edges.size(), out.fa.data());
        histogram_fractions(p.b, p.nb, out.edges.data(), out.edges.size(), out.fb.data());
    }
    return true;
}

double ks_statistic_reals(const RealPair &p, double lo, double hi) {
    const std::size_t n = p.na + p.nb;
    RangeBuckets buckets;
    // About eight values a bucket: the counts stay in the second-level cache.
    if (n < 4096 || !buckets.set(lo, hi, std::clamp<std::size_t>(n / 8, 1024, std::size_t{1} << 18)))
        return ks_statistic_sorted(p);
    const std::size_t count = buckets.count;
    std::vector<std::uint32_t> count_a(count, 0), count_b(count, 0);
    for (std::size_t i = 0; i < p.na; ++i) ++count_a[buckets.of(p.a[i])];
    for (std::size_t i = 0; i < p.nb; ++i) ++count_b[buckets.of(p.b[i])];

    // The difference after a bucket's last value is one the walk over sorted values meets.
    KsExtremes e{static_cast<double>(p.na), static_cast<double>(p.nb)};
    std::size_t i = 0, j = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (count_a[k] == 0 && count_b[k] == 0) continue;
        i += count_a[k];
        j += count_b[k];
        e.add(i, j);
    }
    // Inside a bucket the difference stays between the values it takes with all the bucket's
    // first-sample values and none of its second's counted, and the reverse (the division and
    // the subtraction are monotone), so only a bucket whose bounds pass an extreme can move it.
    struct Candidate {
        std::size_t i0, j0, at_a, at_b, filled_a = 0, filled_b = 0;
    };
    std::vector<Candidate> candidates;
    std::vector<std::int32_t> slot(count, -1);
    std::size_t gathered_a = 0, gathered_b = 0;
    i = j = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t ca = count_a[k], cb = count_b[k];
        if (ca + cb == 0) continue;
        const double upper = static_cast<double>(i + ca) / e.d1 - static_cast<double>(j) / e.d2;
        const double lower = static_cast<double>(i) / e.d1 - static_cast<double>(j + cb) / e.d2;
        if (upper > e.max_diff || lower < e.min_diff) {
            slot[k] = static_cast<std::int32_t>(candidates.size());
            candidates.push_back({i, j, gathered_a, gathered_b});
            gathered_a += ca;
            gathered_b += cb;
        }
        i += ca;
        j += cb;
    }
    // Values crowded into a few buckets: the sort costs no more than gathering them.
    if (gathered_a + gathered_b > n / 4) return ks_statistic_sorted(p);
    std::vector<double> values_a(gathered_a), values_b(gathered_b);
    for (std::size_t r = 0; r < p.na; ++r)
        if (std::int32_t s = slot[buckets.of(p.a[r])]; s >= 0) {
            Candidate &c = candidates[static_cast<std::size_t>(s)];
            values_a[c.at_a + c.filled_a++] = p.a[r];
        }
    for (std::size_t r = 0; r < p.nb; ++r)
        if (std::int32_t s = slot[buckets.of(p.b[r])]; s >= 0) {
            Candidate &c = candidates[static_cast<std::size_t>(s)];
            values_b[c.at_b + c.filled_b++] = p.b[r];
        }
    for (const Candidate &c : candidates) {
        double *first_a = values_a.data() + c.at_a, *first_b = values_b.data() + c.at_b;
        std::sort(first_a, first_a + c.filled_a);
        std::sort(first_b, first_b + c.filled_b);
        ks_walk(first_a, c.filled_a, first_b, c.filled_b, c.i0, c.j0, e);
    }
    return e.statistic();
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

void count_present_codes(const std::int32_t *codes, std::size_t n, std::size_t categories, std::int64_t *counts) {
    std::fill(counts, counts + categories, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] >= 0) counts[codes[i]] += 1;
}

void category_fractions(const CategoryCounts &c, std::size_t na, std::size_t nb, std::vector<double> &fa,
                        std::vector<double> &fb) {
    fa.clear();
    fb.clear();
    for (auto count : c.count_a) fa.push_back(static_cast<double>(count) / static_cast<double>(na));
    for (auto count : c.count_b) fb.push_back(static_cast<double>(count) / static_cast<double>(nb));
}

double ks_statistic_counts(const CategoryCounts &c, std::size_t na, std::size_t nb) {
    return ks_statistic_of_counts(
        [&c](std::size_t k) {
            std::size_t category = c.ascending[k];
            return std::pair{c.count_a[category], c.count_b[category]};
        },
        c.ascending.size(), static_cast<double>(na), static_cast<double>(nb));
}

}  // namespace ruko::kernels
