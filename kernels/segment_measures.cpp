#include "kernels/segment_measures.h"

#include <algorithm>
#include <limits>

#include "kernels/rank.h"

namespace ruko::kernels {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T, typename Values> std::vector<T> gather(const Values &values, const std::vector<std::uint32_t> &rows) {
    std::vector<T> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = values[rows[i]];
    return out;
}
}  // namespace

std::vector<std::uint32_t> selected_rows(const std::uint8_t *flags, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += flags[i] != 0;
    // Written without a branch per row: a mask's flags follow no pattern a predictor could learn.
    std::vector<std::uint32_t> rows(count + 1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        rows[k] = static_cast<std::uint32_t>(i);
        k += flags[i] != 0;
        if (k == count) break;  // the spare slot takes the writes after the last selected row
    }
    rows.resize(count);
    return rows;
}

double pearson_rows(Strided x, Strided y, const std::vector<std::uint32_t> &rows) {
    if (rows.size() < 2) return kNaN;
    // Gathered first: the two passes of the kernel then read contiguous memory.
    std::vector<double> gx = gather<double>(x, rows), gy = gather<double>(y, rows);
    return pearson(gx.data(), gy.data(), rows.size());
}

double cramers_v_rows(const std::int64_t *x, std::size_t x_categories, const std::int64_t *y, std::size_t y_categories,
                      const std::vector<std::uint32_t> &rows) {
    if (rows.size() < 2) return kNaN;
    std::vector<std::int64_t> gx = gather<std::int64_t>(x, rows), gy = gather<std::int64_t>(y, rows);
    return cramers_v(gx.data(), x_categories, gy.data(), y_categories, rows.size());
}

std::optional<double> rank_biserial_rows(const std::int64_t *codes, std::size_t categories, Strided y,
                                         const std::vector<std::uint32_t> &rows) {
    if (rows.size() < 2) return kNaN;
    std::vector<std::int64_t> dense(categories, -1), local(rows.size());
    std::size_t used = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::int64_t c = codes[rows[i]];
        if (c < 0) return std::nullopt;
        auto slot = static_cast<std::size_t>(c);
        if (dense[slot] < 0) dense[slot] = static_cast<std::int64_t>(used++);
        local[i] = dense[slot];
    }
    if (used < 2) return kNaN;
    std::vector<double> gy = gather<double>(y, rows);
    return rank_biserial(local.data(), used, gy.data(), rows.size());
}

}  // namespace ruko::kernels

namespace ruko::kernels {

RowGroups row_groups(const std::vector<const std::vector<std::uint32_t> *> &groups, std::size_t n) {
    RowGroups g;
    std::vector<std::uint32_t> held(n, 0);  // groups per row, then each row's next free slot
    for (const auto *rows : groups) {
        g.sizes.push_back(rows->size());
        for (std::uint32_t r : *rows) ++held[r];
    }
    g.starts.push_back(0);
    for (std::size_t r = 0; r < n; ++r) {
        if (held[r] == 0) continue;
        std::uint32_t start = g.starts.back();
        g.rows.push_back(static_cast<std::uint32_t>(r));
        g.starts.push_back(start + held[r]);
        held[r] = start;
    }
    g.members.resize(g.starts.back());
    g.single = g.members.size() == g.rows.size();
    for (std::size_t k = 0; k < groups.size(); ++k)
        for (std::uint32_t r : *groups[k]) g.members[held[r]++] = static_cast<std::uint32_t>(k);
    return g;
}

namespace {
// Calls visit(row, group) for every membership, rows ascending.
template <typename Visit> void for_members(const RowGroups &g, Visit &&visit) {
    if (g.single) {
        for (std::size_t k = 0; k < g.rows.size(); ++k) visit(g.rows[k], g.members[k]);
        return;
    }
    for (std::size_t k = 0; k < g.rows.size(); ++k)
        for (std::uint32_t m = g.starts[k]; m < g.starts[k + 1]; ++m) visit(g.rows[k], g.members[m]);
}

// Means and ranges of a column per group (the first pass of pearson()).
void means_and_ranges(Strided v, const RowGroups &g, std::vector<double> &mean, std::vector<ValueRange> &range) {
    mean.assign(g.count(), 0.0);
    range.assign(g.count(), ValueRange{});
    for_members(g, [&](std::uint32_t r, std::uint32_t i) {
        double a = v[r];
        mean[i] += a;
        range[i].add(a);
    });
    for (std::size_t i = 0; i < g.count(); ++i) mean[i] /= static_cast<double>(g.sizes[i]);
}
}  // namespace

GroupMoments group_moments(Strided v, const RowGroups &g) {
    GroupMoments m;
    means_and_ranges(v, g, m.mean, m.range);
    m.squares.assign(g.count(), 0.0);
    for_members(g, [&](std::uint32_t r, std::uint32_t i) {
        double d = v[r] - m.mean[i];
        m.squares[i] += d * d;
    });
    return m;
}

std::vector<double> pearson_groups(Strided x, Strided y, const GroupMoments &ym, bool column_first, const RowGroups &g) {
    const std::size_t count = g.count();
    std::vector<double> mx;
    std::vector<ValueRange> rx;
    means_and_ranges(x, g, mx, rx);
    std::vector<double> sxx(count, 0.0), sxy(count, 0.0);
    for_members(g, [&](std::uint32_t r, std::uint32_t i) {
        double dx = x[r] - mx[i], dy = y[r] - ym.mean[i];
        sxx[i] += dx * dx;
        sxy[i] += dx * dy;
    });
    std::vector<double> v(count, kNaN);
    for (std::size_t i = 0; i < count; ++i) {
        if (g.sizes[i] < 2) continue;
        auto n = static_cast<double>(g.sizes[i]);
        v[i] = column_first ? pearson_from_sums(n, sxx[i], ym.squares[i], sxy[i], rx[i], ym.range[i])
                            : pearson_from_sums(n, ym.squares[i], sxx[i], sxy[i], ym.range[i], rx[i]);
    }
    return v;
}

namespace {
// Categories in order of first appearance within each group: order[i] lists group i's codes.
struct FirstSeen {
    std::size_t categories;
    std::vector<std::uint8_t> seen;  // group-major flags
    std::vector<std::vector<std::size_t>> order;
    FirstSeen(std::size_t groups, std::size_t k) : categories(k), seen(groups * k, 0), order(groups) {}
    void add(std::size_t group, std::int64_t code) {
        if (code < 0) return;
        auto c = static_cast<std::size_t>(code);
        if (!seen[group * categories + c]) {
            seen[group * categories + c] = 1;
            order[group].push_back(c);
        }
    }
};
}  // namespace

std::vector<double> cramers_v_groups(const std::int64_t *x, std::size_t kx, const std::int64_t *y, std::size_t ky,
                                     const RowGroups &g) {
    const std::size_t count = g.count(), cells = std::max<std::size_t>(kx * ky, 1);
    // Groups are counted in batches whose tables stay within a bound (32 MiB), so many categories
    // on both sides cost passes rather than memory.
    const std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 22) / cells);
    std::vector<double> v(count, kNaN), tables, ordered;
    for (std::size_t low = 0; low < count; low += batch) {
        const std::size_t high = std::min(count, low + batch);
        tables.assign((high - low) * cells, 0.0);
        FirstSeen fx(high - low, kx), fy(high - low, ky);
        for_members(g, [&](std::uint32_t r, std::size_t i) {
            if (i < low || i >= high) return;
            i -= low;
            std::int64_t a = x[r], b = y[r];
            fx.add(i, a);
            fy.add(i, b);
            if (a >= 0 && b >= 0) tables[i * cells + static_cast<std::size_t>(a) * ky + static_cast<std::size_t>(b)] += 1.0;
        });
        for (std::size_t i = 0; i < high - low; ++i) {
            if (g.sizes[low + i] < 2) continue;
            const std::vector<std::size_t> &rows = fx.order[i], &cols = fy.order[i];
            ordered.assign(rows.size() * cols.size(), 0.0);
            for (std::size_t a = 0; a < rows.size(); ++a)
                for (std::size_t b = 0; b < cols.size(); ++b)
                    ordered[a * cols.size() + b] = tables[i * cells + rows[a] * ky + cols[b]];
            v[low + i] = cramers_v_table(ordered.data(), rows.size(), cols.size());
        }
    }
    return v;
}

}  // namespace ruko::kernels
