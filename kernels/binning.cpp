#include "kernels/binning.h"

#include "kernels/parallel.h"
#include "kernels/range_buckets.h"
#include "kernels/thresholds.h"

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

double scott_bin_count(double spread, double rows, double lo, double hi) {
    const double cube_root = std::pow(rows, 0.3333333333333333);
    const double width = 3.49 * spread / cube_root;
    if (!std::isfinite(width) && std::isfinite(spread)) return (hi - lo) / spread * (cube_root / 3.49);
    return (hi - lo) / width;
}

std::string unbinnable_message(const std::string &name, double lo, double hi) {
    const char *why = std::isinf(lo) || std::isinf(hi) ? "the column holds infinite values"
                      : range_overflows(lo, hi)
                          ? "the column spans a range wider than a double holds (its maximum minus its minimum overflows)"
                          : "the column has no spread or no values over both datasets";
    return "Cannot bin " + name + ": " + why;
}

bool scott_edges(double spread, double rows, double lo, double hi, long max_bins, std::vector<double> &edges) {
    edges.clear();
    double n = scott_bin_count(spread, rows, lo, hi);
    if (!std::isfinite(n) || !(n > 0)) return false;
    // The grid k * 100 / n for k < n + 1 has ceil(n) + 1 points; past the cap it is spread
    // over max_bins bins instead.
    if (n > static_cast<double>(max_bins)) n = static_cast<double>(max_bins);
    const auto bins = static_cast<std::size_t>(std::ceil(n));
    edges.resize(bins + 1);
    for (std::size_t k = 0; k <= bins; ++k) edges[k] = static_cast<double>(k) * 100.0 / n;
    // Grid minus its first point (0), times range / largest point, plus lo.
    const double factor = (hi - lo) / edges[bins];
    for (std::size_t k = 0; k <= bins; ++k) edges[k] = edges[k] * factor + lo;
    edges[bins] = hi;
    return true;
}

bool edges_are_ordered(const double *edges, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i)
        if (nan_last_less(edges[i], edges[i - 1])) return false;
    return true;
}

void histogram_fractions(const double *data, std::size_t n, const double *edges, std::size_t count, double *out) {
    if (count < 2) return;
    // starts[i] counts the values whose first edge strictly above them is edge i (numpy's
    // searchsorted 'left' per edge, cumulated below); the last edge also takes equal values.
    std::vector<std::int64_t> starts(count + 1, 0);
    std::int64_t equal_last = 0;
    const double first = edges[0], last = edges[count - 1];
    bool edges_have_nan = false;
    for (std::size_t i = 0; i < count; ++i) edges_have_nan |= std::isnan(edges[i]);
    if (edges_have_nan) {
        const bool last_nan = std::isnan(last);
        for (std::size_t k = 0; k < n; ++k) {
            double v = data[k];
            auto pos = static_cast<std::size_t>(
                std::upper_bound(edges, edges + count, v, [](double x, double e) { return nan_last_less(x, e); }) - edges);
            starts[pos] += 1;
            if (std::isnan(v) ? last_nan : (v == last)) equal_last += 1;
        }
    } else {
        // Edges without NaN: a NaN value lies beyond all of them. Inside the range the bin is
        // guessed from the position between the outer edges and then checked against the edges,
        // so unequal or repeated edges still count exactly.
        // A guess more than a few edges off (unevenly spaced edges) falls back to the search.
        const bool guess = first < last && std::isfinite(first) && std::isfinite(last);
        const double scale = guess ? static_cast<double>(count - 1) / (last - first) : 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            double v = data[k];
            if (v != v) { starts[count] += 1; continue; }
            std::size_t pos;
            if (guess && v >= first && v < last) {
                double at = (v - first) * scale;
                pos = static_cast<std::size_t>(at) + 1;
                if (pos > count - 1) pos = count - 1;
                int steps = 0;
                while (pos > 1 && v < edges[pos - 1] && ++steps < 4) --pos;
                while (pos < count && !(v < edges[pos]) && ++steps < 4) ++pos;
                if (steps >= 4) pos = static_cast<std::size_t>(std::upper_bound(edges, edges + count, v) - edges);
            } else {
                pos = static_cast<std::size_t>(std::upper_bound(edges, edges + count, v) - edges);
            }
            starts[pos] += 1;
            if (v == last) equal_last += 1;
        }
    }
    std::vector<std::int64_t> below(count);
    std::int64_t running = 0;
    for (std::size_t i = 0; i < count; ++i) { running += starts[i]; below[i] = running; }
    below[count - 1] += equal_last;
    double denom = static_cast<double>(n);
    for (std::size_t i = 0; i + 1 < count; ++i) out[i] = static_cast<double>(below[i + 1] - below[i]) / denom;
}

namespace {

// Below kFewValues values the range buckets are finer; below kFewestForBuckets a partition of
// all values costs less than the bucket passes.
constexpr std::size_t kFewValues = 4096, kFewestForBuckets = 256;

// Moves the order statistics at the ascending positions `wanted` of `v` into place: each range
// is partitioned once around its middle wanted position, then its two sides are handled.
void select_positions(std::vector<double> &v, const std::vector<std::size_t> &wanted) {
    struct Range { std::size_t lo, hi, first, count; };
    std::vector<Range> pending{{0, v.size(), 0, wanted.size()}};
    while (!pending.empty()) {
        Range r = pending.back();
        pending.pop_back();
        if (r.count == 0) continue;
        std::size_t middle = r.first + r.count / 2;
        std::size_t pos = wanted[middle];
        std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(r.lo), v.begin() + static_cast<std::ptrdiff_t>(pos),
                         v.begin() + static_cast<std::ptrdiff_t>(r.hi));
        pending.push_back({r.lo, pos, r.first, middle - r.first});
        pending.push_back({pos + 1, r.hi, middle + 1, r.first + r.count - middle - 1});
    }
}

// Puts the order statistics at positions `below` and below + 1 for every position of `below`
// (ascending, distinct) in place. Only the lower ones are selected; once they are, the values
// between two of them lie between them, so each upper one is the smallest value of the stretch
// that follows its lower one, found by a scan instead of another partition.
void select_pairs(std::vector<double> &v, const std::vector<std::size_t> &below) {
    select_positions(v, below);
    for (std::size_t j = 0; j < below.size(); ++j) {
        std::size_t from = below[j] + 1;
        std::size_t to = j + 1 < below.size() ? below[j + 1] : v.size();
        if (from >= to) continue;  // the next selected position is the upper one itself
        std::size_t best = from;
        for (std::size_t i = from + 1; i < to; ++i)
            if (v[i] < v[best]) best = i;
        std::swap(v[from], v[best]);
    }
}

// The values at `ranks` (ascending, distinct, below n) among the n values without NaN, in
// [lo, hi] with lo < hi, that `each(visit)` hands to `visit` (in the same order every time):
// the values fall into range buckets (a monotone map, so ranks keep their buckets), the buckets
// holding the wanted ranks are gathered and only they are partitioned. Three passes over the
// data in place instead of several partitions of a copy. False, with nothing made, when the
// wanted buckets hold more than a quarter of the values.
template <typename Each>
bool bucket_ranks(Each each, std::size_t n, double lo, double hi, const std::vector<std::size_t> &ranks,
                  std::vector<double> &found) {
    RangeBuckets buckets;
    // Few values get buckets of a few values each, so that the wanted ones stay few.
    const std::size_t per_bucket = n < kFewValues ? 4 : 32;
    if (!buckets.set(lo, hi, std::clamp<std::size_t>(n / per_bucket, 1, 1 << 14))) return false;
    std::vector<std::size_t> start(buckets.count + 1, 0);
    each([&](double x) { ++start[buckets.of(x) + 1]; });
    for (std::size_t b = 0; b < buckets.count; ++b) start[b + 1] += start[b];
    // The bucket of each rank, and where each wanted bucket's values go in the gathered array.
    std::vector<std::size_t> rank_bucket(ranks.size());
    std::vector<std::ptrdiff_t> offset(buckets.count, -1);
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        std::size_t b = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), ranks[i]) - start.begin()) - 1;
        rank_bucket[i] = b;
        if (offset[b] < 0) {
            offset[b] = static_cast<std::ptrdiff_t>(gathered);
            gathered += start[b + 1] - start[b];
        }
    }
    if (gathered > n / 4) return false;
    std::vector<double> pool(gathered);
    std::vector<std::size_t> fill(buckets.count, 0);
    each([&](double x) {
        std::size_t b = buckets.of(x);
        if (offset[b] >= 0) pool[static_cast<std::size_t>(offset[b]) + fill[b]++] = x;
    });
    found.assign(ranks.size(), 0.0);
    for (std::size_t i = 0; i < ranks.size();) {
        std::size_t b = rank_bucket[i];
        auto first = pool.begin() + offset[b];
        std::vector<double> part(first, first + static_cast<std::ptrdiff_t>(start[b + 1] - start[b]));
        std::vector<std::size_t> local;
        std::size_t j = i;
        for (; j < ranks.size() && rank_bucket[j] == b; ++j) local.push_back(ranks[j] - start[b]);
        select_positions(part, local);
        for (std::size_t q = i; q < j; ++q) found[q] = part[ranks[q] - start[b]];
        i = j;
    }
    return true;
}

// The positions `below` and below + 1 (within n) for each position of `below`, ascending and distinct.
std::vector<std::size_t> with_next(const std::vector<std::size_t> &below, std::size_t n) {
    std::vector<std::size_t> ranks;
    for (std::size_t r : below) {
        ranks.push_back(r);
        if (r + 1 < n) ranks.push_back(r + 1);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

// select_pairs through range buckets (bucket_ranks), falling back to select_pairs for few
// values or when the wanted buckets hold too much of the data. Only the wanted positions of
// `v` are meaningful afterwards.
void select_ranks(std::vector<double> &v, const std::vector<std::size_t> &below) {
    const std::size_t n = v.size();
    auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
    const double lo = *lo_it, hi = *hi_it;
    if (lo == hi) return;  // every position holds the one value
    if (n < kFewestForBuckets) return select_pairs(v, below);
    std::vector<std::size_t> ranks = with_next(below, n);
    std::vector<double> found;
    auto each = [&v](auto visit) {
        for (double x : v) visit(x);
    };
    if (!bucket_ranks(each, n, lo, hi, ranks, found)) return select_pairs(v, below);
    for (std::size_t q = 0; q < ranks.size(); ++q) v[ranks[q]] = found[q];
}

// The lower positions that linear_quantile reads for `levels` among n values, ascending and distinct.
std::vector<std::size_t> lower_positions(std::size_t n, const std::vector<double> &levels) {
    std::vector<std::size_t> below;
    for (double q : levels)
        below.push_back(std::min(static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * q)), n - 1));
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    return below;
}

// Bin numbers of `n` values against `k` ordered thresholds without NaN: the number of
// thresholds strictly below each value, and k for NaN (!(v <= t) holds for every t). Rows go in
// blocks small enough for the first-level cache, each threshold compared with the whole block,
// so the loops have no data-dependent branches and vectorise.
template <std::size_t M> void count_block(const double *block, const double *thr, std::size_t k, double *out) {
    double counts[M] = {};
    for (std::size_t i = 0; i < k; ++i) {
        const double t = thr[i];
        for (std::size_t r = 0; r < M; ++r) counts[r] += block[r] <= t ? 0.0 : 1.0;
    }
    for (std::size_t r = 0; r < M; ++r) out[r] = counts[r];
}

void count_below(const double *in, std::size_t n, const std::vector<double> &thr, double *out) {
    // Full blocks have a fixed length, which lets the compiler vectorise them at -O2.
    constexpr std::size_t kBlock = 512;
    std::size_t begin = 0;
    for (; begin + kBlock <= n; begin += kBlock) count_block<kBlock>(in + begin, thr.data(), thr.size(), out + begin);
    for (; begin < n; ++begin) count_block<1>(in + begin, thr.data(), thr.size(), out + begin);
}

void run_job(QuantileBinJob &job, const std::vector<double> &levels) {
    const std::size_t n = job.source_size, k = levels.size();
    if (n == 0) return;
    const double *source = job.values + job.source_begin;
    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) has_nan |= std::isnan(source[i]);
    if (has_nan) {
        job.thresholds.assign(k, std::numeric_limits<double>::quiet_NaN());
        std::fill(job.output, job.output + job.size, k <= 1 ? 0.0 : static_cast<double>(k));
        job.binned = true;
        return;
    }
    job.thresholds = linear_quantiles(std::vector<double>(source, source + n), levels);
    const std::vector<double> &thr = job.thresholds;
    for (std::size_t i = 0; i < k; ++i)
        if (std::isnan(thr[i]) || (i > 0 && thr[i] < thr[i - 1])) return;
    if (k <= 64) {
        count_below(job.values, job.size, thr, job.output);
    } else {
        for (std::size_t r = 0; r < job.size; ++r) {
            double v = job.values[r];
            job.output[r] = v != v ? static_cast<double>(k)
                                   : static_cast<double>(std::lower_bound(thr.begin(), thr.end(), v) - thr.begin());
        }
    }
    job.binned = true;
}

}  // namespace

std::vector<double> linear_quantiles(std::vector<double> values, const std::vector<double> &levels) {
    const std::size_t n = values.size();
    select_ranks(values, lower_positions(n, levels));
    std::vector<double> result;
    for (double q : levels) result.push_back(linear_quantile(values.data(), n, q));
    return result;
}

std::vector<double> present_quantiles(const std::vector<std::pair<const double *, std::size_t>> &parts,
                                      const std::vector<double> &levels) {
    std::size_t n = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto &[x, count] : parts)
        for (std::size_t i = 0; i < count; ++i) {
            if (x[i] != x[i]) continue;
            ++n;
            lo = std::min(lo, x[i]);
            hi = std::max(hi, x[i]);
        }
    if (n == 0) return {};
    auto each = [&parts](auto visit) {
        for (const auto &[x, count] : parts)
            for (std::size_t i = 0; i < count; ++i)
                if (x[i] == x[i]) visit(x[i]);
    };
    std::vector<std::size_t> ranks = with_next(lower_positions(n, levels), n);
    std::vector<double> found;
    if (n < 4096 || lo == hi || !bucket_ranks(each, n, lo, hi, ranks, found)) {
        std::vector<double> present;
        present.reserve(n);
        each([&present](double x) { present.push_back(x); });
        return linear_quantiles(std::move(present), levels);
    }
    auto at = [&](std::size_t rank) { return found[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())]; };
    std::vector<double> result;
    for (double q : levels) result.push_back(linear_quantile_at(at, n, q));
    return result;
}

void quantile_bin(std::vector<QuantileBinJob> &jobs, const std::vector<double> &levels, std::size_t threads) {
    for_tasks(jobs.size(), threads, [&](std::size_t j) { run_job(jobs[j], levels); });
}

}  // namespace ruko::kernels
