/*
 * Profiles a column by sending its values through two hash sets, one for whole numbers and one for
 * the remaining reals, then copying both out as sorted vectors. Missing values are tracked by a
 * flag outside the sets. Extremes, distinct values and the comparison with another column are
 * computed separately, each only on request. The set difference relies on that sorted order and on
 * each number having a single stored form. Comparing coded columns needs no profile, just a code
 * mapping.
 */
#include "kernels/column_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ruko::kernels {

namespace {

// An open-addressing set of 64-bit keys (linear probing, power-of-two capacity). Columns with
// few distinct values stay in a table that fits the cache, which is why a set beats sorting.
class KeySet {
  public:
    KeySet() : slots_(16), used_(16, 0) {}
    // True when the key was not there yet.
    bool insert(uint64_t key) {
        // Growing before the table is more than half full guarantees a free slot, which is what
        // ends the probe loop in place(). With 16 slots, the insert that finds 8 keys doubles the
        // table to 32.
        if ((size_ + 1) * 2 > slots_.size()) grow();
        return place(key);
    }
    std::size_t size() const { return size_; }
    template <typename F> void each(F &&f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (used_[i]) f(slots_[i]);
    }

  private:
    static uint64_t mix(uint64_t x) {
        // The slot comes from the low bits alone, and doubles such as 0.5 and 0.25 have zeros
        // there; unmixed, they would all start probing at slot 0.
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    }
    bool place(uint64_t key) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            if (!used_[i]) {
                used_[i] = 1;
                slots_[i] = key;
                ++size_;
                return true;
            }
            if (slots_[i] == key) return false;
        }
    }
    void grow() {
        std::vector<uint64_t> old_slots(slots_.size() * 2);
        std::vector<uint8_t> old_used(used_.size() * 2, 0);
        old_slots.swap(slots_);
        old_used.swap(used_);
        // place() counts every key again as it is reinserted, so the size has to restart from
        // zero. Slots depend on the mask, hence the full reinsertion.
        size_ = 0;
        for (std::size_t i = 0; i < old_slots.size(); ++i)
            if (old_used[i]) place(old_slots[i]);
    }
    std::vector<uint64_t> slots_;
    // Occupancy is kept apart from the keys because every 64-bit pattern, 0 included, is a valid
    // key.
    std::vector<uint8_t> used_;
    std::size_t size_ = 0;
};

constexpr double kTwo63 = 9223372036854775808.0;

// A real that is a whole number inside int64's range is that whole number (-0.0 is 0).
bool as_whole(double v, int64_t &out) {
    // The upper bound is strict because 2^63 does not fit int64 while -2^63 does. The range check
    // also guards the cast, which is undefined for values outside it, and NaN fails it.
    if (v >= -kTwo63 && v < kTwo63 && std::trunc(v) == v) {
        out = static_cast<int64_t>(v);
        return true;
    }
    return false;
}

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
double from_bits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

bool same_value(int64_t a, int64_t b) { return a == b; }
// Reals compare as numpy compares them: a whole number beside a real is taken as a real.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
// The conversion rounds beyond 2^53, so 9007199254740993 equals the real 9007199254740992.0 here.
bool same_value(int64_t a, double b) { return static_cast<double>(a) == b; }
bool same_value(double a, int64_t b) { return a == static_cast<double>(b); }

template <typename A, typename B> bool all_same(const A *a, const B *b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!same_value(a[i], b[i])) return false;
    return true;
}

bool identical(const ValueColumn &a, const ValueColumn &b) {
    // Unequal lengths end here, so all_same never reads past the shorter column.
    if (a.rows != b.rows) return false;
    if (a.whole && b.whole) return all_same(a.whole, b.whole, a.rows);
    if (a.whole) return all_same(a.whole, b.real, a.rows);
    if (b.whole) return all_same(a.real, b.whole, a.rows);
    return all_same(a.real, b.real, a.rows);
}

}  // namespace

ValueProfile profile_values(const ValueColumn &column, const ValueRequest &request) {
    ValueProfile p;
    KeySet whole, real;
    const std::size_t limit = request.distinct_limit;
    auto count = [&] { return whole.size() + real.size() + (p.distinct.missing ? 1 : 0); };
    bool collecting = request.distinct;
    const std::size_t n = column.rows;
    if (column.whole) {
        const int64_t *v = column.whole;
        if (request.extremes && n > 0) {
            p.has_values = true;
            p.min_whole = p.max_whole = v[0];
            for (std::size_t i = 1; i < n; ++i) {
                p.min_whole = std::min(p.min_whole, v[i]);
                p.max_whole = std::max(p.max_whole, v[i]);
            }
        }
        for (std::size_t i = 0; collecting && i < n; ++i) {
            // A limit of 0 never stops the scan. Only a newly added value can raise the count, so
            // duplicates skip the check.
            if (whole.insert(static_cast<uint64_t>(v[i])) && limit && count() >= limit) {
                p.limit_reached = true;
                collecting = false;
            }
        }
    } else if (column.real) {
        const double *v = column.real;
        if (request.extremes) {
            // A column that is empty or all NaN keeps these starting values, leaving min_real at
            // infinity and max_real at -infinity; has_values tells that case apart.
            double lo = INFINITY, hi = -INFINITY;
            for (std::size_t i = 0; i < n; ++i) {
                double x = v[i];
                if (std::isnan(x)) continue;
                p.has_values = true;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            p.min_real = lo;
            p.max_real = hi;
        }
        for (std::size_t i = 0; collecting && i < n; ++i) {
            double x = v[i];
            int64_t w;
            bool added;
            // NaN is caught first because NaNs can differ in their bits and would enter the set as
            // several keys. For 3.0, NaN, 3.5, 3.0 the whole set gets 3, the flag is set, the real
            // set gets 3.5, and the count is 3.
            if (std::isnan(x)) {
                added = !p.distinct.missing;
                p.distinct.missing = true;
            } else if (as_whole(x, w)) {
                added = whole.insert(static_cast<uint64_t>(w));
            } else {
                added = real.insert(bits_of(x));
            }
            if (added && limit && count() >= limit) {
                p.limit_reached = true;
                collecting = false;
            }
        }
    }
    if (request.distinct) {
        p.distinct.whole.reserve(whole.size());
        whole.each([&](uint64_t k) { p.distinct.whole.push_back(static_cast<int64_t>(k)); });
        p.distinct.real.reserve(real.size());
        real.each([&](uint64_t k) { p.distinct.real.push_back(from_bits(k)); });
        // The tables yield keys in slot order, and set_difference needs ascending input. No NaN
        // reaches the reals, so the plain ordering is valid.
        std::sort(p.distinct.whole.begin(), p.distinct.whole.end());
        std::sort(p.distinct.real.begin(), p.distinct.real.end());
        p.distinct_count = count();
    }
    if (request.same_as) p.identical = identical(*request.same_as, column);
    return p;
}

ValueSet set_difference(const ValueSet &a, const ValueSet &b) {
    ValueSet out;
    std::set_difference(a.whole.begin(), a.whole.end(), b.whole.begin(), b.whole.end(), std::back_inserter(out.whole));
    std::set_difference(a.real.begin(), a.real.end(), b.real.begin(), b.real.end(), std::back_inserter(out.real));
    out.missing = a.missing && !b.missing;
    return out;
}

bool same_codes(const int64_t *a, const int64_t *b, const int64_t *b_to_a, std::size_t b_codes, std::size_t rows) {
    for (std::size_t i = 0; i < rows; ++i) {
        int64_t code = b[i];
        // With b_to_a = {1, -2}, code 0 in b matches code 1 in a, while code 1 maps to -2 and so
        // differs from any real code or missing value. A code past the table gets the same -2
        // instead of being looked up.
        int64_t mapped = code < 0 ? -1 : (static_cast<std::size_t>(code) < b_codes ? b_to_a[code] : -2);
        if (mapped != a[i]) return false;
    }
    return true;
}

}  // namespace ruko::kernels
