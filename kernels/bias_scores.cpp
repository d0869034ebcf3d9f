#include "kernels/bias_scores.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/rank.h"

namespace ruko::kernels {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One group's measure, or the magnitude of the first group's minus the second's.
template <typename Value> double combine(std::size_t groups, std::size_t width, const double *stats, Value value) {
    if (groups == 1) return std::fabs(value(stats));
    return std::fabs(value(stats) - value(stats + width));
}

// Adds the row to every group it belongs to (the single group: every row).
template <typename Add>
void for_groups(const Groups &groups, std::size_t row, std::size_t width, double *stats, Add add) {
    if (groups.empty()) {
        add(stats);
        return;
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g][row]) add(stats + g * width);
}
}  // namespace

double SkewSides::score(const double *s) const {
    double priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
    for (std::uint8_t c = 0; c < 8; ++c) {
        bool pos = (c & kPositive) != 0;
        if (c & kPrivileged) { priv += s[c]; priv_pos += pos ? s[c] : 0.0; }
        if (c & kUnprivileged) { unpriv += s[c]; unpriv_pos += pos ? s[c] : 0.0; }
    }
    double priv_rate = priv > 0.0 ? priv_pos / priv : 0.0;
    double unpriv_rate = unpriv > 0.0 ? unpriv_pos / unpriv : 0.0;
    return std::fabs(unpriv_rate - priv_rate);
}

// stats per group: rows, missing, sum a, sum b, sum a^2, sum b^2, sum ab
void PearsonSides::add(std::size_t row, double *stats) const {
    double a = a_[row], b = b_[row];
    bool missing = std::isnan(a) || std::isnan(b);
    double x = a - shift_a_, y = b - shift_b_;
    for_groups(groups_, row, 7, stats, [&](double *s) {
        s[0] += 1;
        if (missing) { s[1] += 1; return; }
        s[2] += x; s[3] += y; s[4] += x * x; s[5] += y * y; s[6] += x * y;
    });
}

double PearsonSides::score(const double *stats) const {
    return combine(count(), 7, stats, [](const double *s) {
        double n = s[0];
        if (n < 2 || s[1] > 0) return kNaN;
        double saa = s[4] - s[2] * s[2] / n, sbb = s[5] - s[3] * s[3] / n, sab = s[6] - s[2] * s[3] / n;
        if (!(saa > 0) || !(sbb > 0)) return kNaN;
        return std::clamp(sab / std::sqrt(saa) / std::sqrt(sbb), -1.0, 1.0);
    });
}

// stats per group: rows, then the table a-code major
void CramerSides::add(std::size_t row, double *stats) const {
    std::int64_t a = a_[row], b = b_[row];
    std::size_t cell = a >= 0 && b >= 0 ? 1 + static_cast<std::size_t>(a) * kb_ + static_cast<std::size_t>(b) : 0;
    for_groups(groups_, row, 1 + ka_ * kb_, stats, [&](double *s) {
        s[0] += 1;
        if (cell) s[cell] += 1;
    });
}

double CramerSides::group_value(const double *s) const {
    if (s[0] < 2) return kNaN;
    const double *table = s + 1;
    std::vector<std::size_t> rows, cols;
    for (std::size_t i = 0; i < ka_; ++i)
        for (std::size_t j = 0; j < kb_; ++j)
            if (table[i * kb_ + j] > 0) { rows.push_back(i); break; }
    for (std::size_t j = 0; j < kb_; ++j)
        for (std::size_t i = 0; i < ka_; ++i)
            if (table[i * kb_ + j] > 0) { cols.push_back(j); break; }
    if (rows.size() < 2 || cols.size() < 2) return kNaN;
    std::vector<double> dense(rows.size() * cols.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < cols.size(); ++j) dense[i * cols.size() + j] = table[rows[i] * kb_ + cols[j]];
    return association(dense.data(), rows.size(), cols.size());
}

double CramerSides::score(const double *stats) const {
    return combine(count(), 1 + ka_ * kb_, stats, [this](const double *s) { return group_value(s); });
}

}  // namespace ruko::kernels
