// Confusion counts of predictions against actual values, for all rows or per group of rows.
// The accuracy metrics, true-positive and true-negative rates and the group bias metrics are
// ratios of these counts. Pure C++ over contiguous arrays.
#pragma once
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/parallel.h"

namespace ruko::kernels {

// numpy's round(x, 2), as the accuracy metrics report their ratios: scale, round half to even,
// scale back.
inline double round2(double x) { return std::nearbyint(x * 100.0) / 100.0; }

struct Confusion {
    std::int64_t rows = 0;               // rows counted
    std::int64_t correct = 0;            // pred == label
    std::int64_t label_positive = 0;     // label == positive outcome
    std::int64_t true_positive = 0;      // pred == label == positive outcome
    std::int64_t label_negative = 0;     // label == negative outcome
    std::int64_t true_negative = 0;      // pred == label == negative outcome
    std::int64_t pred_positive = 0;      // pred == positive outcome
};

// An outcome label to compare with; `present` false matches no value (a label of None).
struct Outcome {
    bool present = false;
    double value = 0.0;
    bool matches(double x) const { return present && x == value; }
};

// Per-row flags summed in local accumulators: no branches (the comparisons are unpredictable
// on real data) and no stores through pointers that could alias the inputs, so the loop stays
// in registers and vectorises.
struct Tally {
    std::int64_t rows = 0, correct = 0, label_positive = 0, true_positive = 0, label_negative = 0, true_negative = 0,
                 pred_positive = 0;
    Confusion confusion() const {
        return {rows, correct, label_positive, true_positive, label_negative, true_negative, pred_positive};
    }
};

template <typename T>
inline void tally_row(Tally &t, std::int64_t w, T p, T l, const Outcome &pos, const Outcome &neg) {
    const double pd = static_cast<double>(p), ld = static_cast<double>(l);
    const std::int64_t correct = w & static_cast<std::int64_t>(p == l);
    const std::int64_t label_pos = w & static_cast<std::int64_t>(pos.present & (ld == pos.value));
    const std::int64_t label_neg = w & static_cast<std::int64_t>(neg.present & (ld == neg.value));
    t.rows += w;
    t.correct += correct;
    t.label_positive += label_pos;
    t.true_positive += label_pos & correct;
    t.label_negative += label_neg;
    t.true_negative += label_neg & correct;
    t.pred_positive += w & static_cast<std::int64_t>(pos.present & (pd == pos.value));
}

// Counts over all rows. `label` may be null when only predictions are counted.
template <typename T>
Confusion confusion(const T *pred, const T *label, std::size_t n, Outcome positive, Outcome negative) {
    Tally t;
    if (label) {
        for (std::size_t i = 0; i < n; ++i) tally_row(t, std::int64_t{1}, pred[i], label[i], positive, negative);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            t.pred_positive += static_cast<std::int64_t>(positive.present & (static_cast<double>(pred[i]) == positive.value));
        t.rows = static_cast<std::int64_t>(n);
    }
    return t.confusion();
}

// ------------------------------------------------------------------ per-group ratios

// What a group metric counts: numerator / denominator over the group's rows.
enum class GroupCount {
    accuracy,       // pred == label / rows
    true_positive,  // pred == label == positive / label == positive
    true_negative,  // pred == label == negative / label == negative
    pred_positive,  // pred == positive / rows
};

struct GroupTally {
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
};

// A value to compare with in the element type T of the column: `never` when the value cannot
// equal any T (a fractional value against integers, or a label of None).
template <typename T> struct Match {
    bool never = true;
    T value{};
    static Match of(Outcome o) {
        Match m;
        if (!o.present) return m;
        if constexpr (std::is_integral_v<T>) {
            double v = o.value;
            if (!(v == std::floor(v)) || v < -9.2e18 || v > 9.2e18) return m;
            m.value = static_cast<T>(v);
        } else {
            m.value = static_cast<T>(o.value);
        }
        m.never = false;
        return m;
    }
};

// Membership of a protected value in a group given by its values.
template <typename G> struct Members {
    std::vector<G> values;
    static Members of(const double *set, std::size_t count) {
        Members m;
        for (std::size_t k = 0; k < count; ++k) {
            Outcome o{true, set[k]};
            Match<G> match = Match<G>::of(o);
            if (!match.never) m.values.push_back(match.value);
        }
        return m;
    }
};

namespace detail {
template <GroupCount K, typename T>
inline void tally(GroupTally &t, std::int64_t w, T p, T l, T target, std::int64_t usable) {
    if constexpr (K == GroupCount::accuracy) {
        t.denominator += w;
        t.numerator += w & static_cast<std::int64_t>(p == l);
    } else if constexpr (K == GroupCount::pred_positive) {
        t.denominator += w;
        t.numerator += w & usable & static_cast<std::int64_t>(p == target);
    } else {
        const std::int64_t of_label = w & usable & static_cast<std::int64_t>(l == target);
        t.denominator += of_label;
        t.numerator += of_label & static_cast<std::int64_t>(p == l);
    }
}

template <GroupCount K, typename T, typename G, typename InFirst, typename InSecond>
void group_loop(const T *pred, const T *label, const G *groups, std::size_t n, T target, std::int64_t usable,
                InFirst in_first, InSecond in_second, GroupTally &first, GroupTally &second) {
    const std::size_t ranges = range_count(n);
    std::vector<GroupTally> firsts(ranges), seconds(ranges);
    for_ranges(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        GroupTally a, b;  // locals: kept in registers
        for (std::size_t i = begin; i < end; ++i) {
            const G g = groups[i];
            const T p = pred[i];
            const T l = label ? label[i] : p;
            tally<K>(a, in_first(g), p, l, target, usable);
            tally<K>(b, in_second(g), p, l, target, usable);
        }
        firsts[r] = a;
        seconds[r] = b;
    });
    first = second = GroupTally{};
    for (std::size_t r = 0; r < ranges; ++r) {
        first.numerator += firsts[r].numerator;
        first.denominator += firsts[r].denominator;
        second.numerator += seconds[r].numerator;
        second.denominator += seconds[r].denominator;
    }
}

template <GroupCount K, typename T, typename G, typename InFirst>
void with_second(const T *pred, const T *label, const G *groups, std::size_t n, T target, std::int64_t usable,
                 InFirst in_first, const Members<G> &second_members, GroupTally &first, GroupTally &second) {
    const auto &s = second_members.values;
    if (s.size() == 1) {
        const G v = s[0];
        group_loop<K>(pred, label, groups, n, target, usable, in_first,
                      [v](G g) { return static_cast<std::int64_t>(g == v); }, first, second);
    } else {
        group_loop<K>(pred, label, groups, n, target, usable, in_first, [&s](G g) {
            std::int64_t found = 0;
            for (G v : s) found |= static_cast<std::int64_t>(g == v);
            return found;
        }, first, second);
    }
}
}  // namespace detail

// Numerator and denominator of a group metric over two groups of rows at once: the rows whose
// protected value is among `first_values` and those among `second_values` (a row may be in
// both or in neither). `label` may be null for GroupCount::pred_positive.
template <GroupCount K, typename T, typename G>
void group_counts(const T *pred, const T *label, const G *groups, std::size_t n, const double *first_values,
                  std::size_t n_first, const double *second_values, std::size_t n_second, Outcome outcome,
                  GroupTally &first, GroupTally &second) {
    const Match<T> target = Match<T>::of(outcome);
    const std::int64_t usable = target.never ? 0 : 1;
    const Members<G> a = Members<G>::of(first_values, n_first), b = Members<G>::of(second_values, n_second);
    if (a.values.size() == 1) {
        const G v = a.values[0];
        detail::with_second<K>(pred, label, groups, n, target.value, usable,
                               [v](G g) { return static_cast<std::int64_t>(g == v); }, b, first, second);
    } else {
        const auto &s = a.values;
        detail::with_second<K>(pred, label, groups, n, target.value, usable, [&s](G g) {
            std::int64_t found = 0;
            for (G v : s) found |= static_cast<std::int64_t>(g == v);
            return found;
        }, b, first, second);
    }
}

}  // namespace ruko::kernels
