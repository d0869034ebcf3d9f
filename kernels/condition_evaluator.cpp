// The evaluator of a parsed Condition over columns: typed loops per clause, combined into one mask.
#include "kernels/condition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ruko::kernels::condition {

// The text goes into both error messages and clause cache keys, so each operator needs its own
// distinct spelling.
const char *op_text(Op op) {
    switch (op) {
        case Op::eq: return "==";
        case Op::ne: return "!=";
        case Op::lt: return "<";
        case Op::le: return "<=";
        case Op::gt: return ">";
        case Op::ge: return ">=";
        case Op::in: return "in";
        case Op::not_in: return "not in";
    }
    // Reached only by a value outside the enumerators, since each listed case returns.
    return "?";
}

// Builds the digits from the last to the first, then reverses them. The loop runs at least once,
// so 0 gives "0".
std::string whole_text(Whole v) {
    // Negating the smallest Whole directly would overflow, so a negative value is moved one
    // towards zero first and the 1 is added back unsigned: for -5, -(-5 + 1) is 4, and 4 + 1 is 5.
    auto magnitude = static_cast<unsigned __int128>(v < 0 ? -(v + 1) : v) + (v < 0 ? 1 : 0);
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    if (v < 0) digits += '-';
    return std::string(digits.rbegin(), digits.rend());
}

// Text that stands for a value inside a clause cache key. The leading letter keeps kinds apart, so
// integer 1 ("i1"), true ("bT") and text "1" ("s1") never share a mask.
std::string Value::key() const {
    char buf[32];
    switch (kind) {
        case Kind::integer: return "i" + std::to_string(i);
        // The same "i" prefix as for a plain integer: both are exact integers, so equal numbers
        // give equal keys whichever kind holds them.
        case Kind::wide: return "i" + whole_text(w);
        case Kind::boolean: return i ? "bT" : "bF";
        case Kind::floating: {
            uint64_t bits;
            // The key is the bit pattern in hexadecimal, which loses no precision as a short
            // decimal form could: 1.5 becomes "f3ff8000000000000". At most 16 digits are written,
            // so the buffer is large enough.
            std::memcpy(&bits, &f, sizeof bits);
            // NaNs can differ in their payload bits yet compare alike, so they all share one key.
            if (std::isnan(f)) return "fnan";
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, bits, 16);
            (void)ec;
            return "f" + std::string(buf, end);
        }
        case Kind::text: return "s" + s;
        // Values of this kind share one key, which holds because compare_values treats them alike:
        // unequal to everything, and refused by the ordering operators.
        case Kind::other: return "o";
    }
    return "o";
}

// ================================================================ evaluation

namespace {

using Kind = ConditionError::Kind;

// The operator that keeps the truth when the two operands trade places: a < b is b > a. This is
// not negation, so "==" and "!=" stay as they are.
Op flipped(Op op) {
    switch (op) {
        case Op::lt: return Op::gt;
        case Op::le: return Op::ge;
        case Op::gt: return Op::lt;
        case Op::ge: return Op::le;
        default: return op;
    }
}

bool ordering(Op op) { return op == Op::lt || op == Op::le || op == Op::gt || op == Op::ge; }

// Mask byte of a row whose truth is unknown (pandas' NA); 0 and 1 are false and true.
constexpr uint8_t kUnknown = 2;

// The mask byte of a missing value of `col` under `op` against `lit`: unknown for NA columns,
// except that pandas turns "==" and "!=" with a text into a membership test, and that a missing
// value is unequal to any value, as NaN is: the trees put missing rows on the "!=" side, so
// "`f` != True" must select them on a "boolean" column too.
uint8_t missing_byte(const ColumnView &col, Op op, const Value *lit) {
    bool membership = lit && lit->kind == Value::Kind::text && (op == Op::eq || op == Op::ne);
    if (col.nullable && !membership && !(lit && op == Op::ne)) return kUnknown;
    // Outside the unknown case a missing row gives 1 under "!=" and 0 under every other operator.
    return op == Op::ne;
}

// Besides plain operands, callers pass a sign and 0 to turn a three-way result into a truth: a
// sign of -1 satisfies lt, le and ne.
template <typename A, typename B> inline bool apply(Op op, A a, B b) {
    switch (op) {
        case Op::eq: return a == b;
        case Op::ne: return a != b;
        case Op::lt: return a < b;
        case Op::le: return a <= b;
        case Op::gt: return a > b;
        case Op::ge: return a >= b;
        default: return false;
    }
}

std::string describe(const Value &v) {
    switch (v.kind) {
        case Value::Kind::text: return "text '" + v.s + "'";
        case Value::Kind::other: return "a value that is neither text nor number";
        default: return "a number";
    }
}

// Integers a double holds exactly: up to 2**53 in magnitude.
constexpr Whole kExactInDouble = Whole(1) << 53;

// Tells compare_values when going through a double could merge distinct integers. Only for
// integral values.
bool beyond_double(const Value &v) {
    Whole x = v.as_whole();
    return x > kExactInDouble || x < -kExactInDouble;
}

// `n` against `d` exactly, as the interpreter compares an int with a float.
bool compare_whole_double(Whole n, Op op, double d) {
    // No sign describes an unordered pair, so NaN is answered before one is computed: unequal, and
    // false under the other operators.
    if (std::isnan(d)) return op == Op::ne;
    int sign;  // of n - d
    // The two bounds also keep the cast below defined: 2**127 is one past the largest Whole, while
    // -2**127 still fits, hence ">=" here and a strict "<" in the next test.
    if (d >= 0x1p127) sign = -1;
    else if (d < -0x1p127) sign = 1;
    else {
        double t = std::trunc(d);
        auto whole = static_cast<Whole>(t);
        // When n differs from the integer part of d, comparing those two integers settles the
        // order, as n is itself whole: 4 against 3.5 compares 4 with 3, and -4 against -3.5
        // compares -4 with -3.
        if (n != whole) sign = n < whole ? -1 : 1;
        else sign = d > t ? -1 : d < t ? 1 : 0;
    }
    return apply(op, sign, 0);
}

// The interpreter's comparison of two values: numbers with numbers (integers exactly, also
// against a float), texts with texts; values of other kinds are unequal and refuse ordering.
bool compare_values(const Value &a, Op op, const Value &b, const std::string &column) {
    // Booleans held as integers take part here as numbers. `column` serves only the error message.
    if (a.numeric() && b.numeric()) {
        bool ai = a.integral(), bi = b.integral();
        if (ai && bi) {
            // Two values that both fit the narrow field are compared there, without the 128-bit
            // arithmetic that a wide one needs.
            if (a.kind != Value::Kind::wide && b.kind != Value::Kind::wide) return apply(op, a.i, b.i);
            return apply(op, a.as_whole(), b.as_whole());
        }
        if (ai && beyond_double(a)) return compare_whole_double(a.as_whole(), op, b.f);
        // The integer is the right operand here but compare_whole_double expects it on the left,
        // so the operator is mirrored.
        if (bi && beyond_double(b)) return compare_whole_double(b.as_whole(), flipped(op), a.f);
        return apply(op, a.as_double(), b.as_double());
    }
    if (a.kind == Value::Kind::text && b.kind == Value::Kind::text) return apply(op, a.s.compare(b.s), 0);
    // From here on the kinds do not match or cannot be compared, so equality has a fixed answer
    // and only ordering is an error.
    if (op == Op::eq) return false;
    if (op == Op::ne) return true;
    throw ConditionError(Kind::type, "Cannot compare column " + quote_name(column) + " holding " + describe(a) + " with " +
                                         describe(b) + " by \"" + op_text(op) + "\"");
}

// ---------------------------------------------------------------- typed loops

// __restrict: the byte output could otherwise alias the input and the loops would not vectorise.
template <typename T, typename V> void loop_compare(const T *__restrict x, size_t n, Op op, V v, uint8_t *__restrict out) {
    switch (op) {
        case Op::eq: for (size_t i = 0; i < n; ++i) out[i] = static_cast<V>(x[i]) == v; break;
        case Op::ne: for (size_t i = 0; i < n; ++i) out[i] = static_cast<V>(x[i]) != v; break;
        case Op::lt: for (size_t i = 0; i < n; ++i) out[i] = static_cast<V>(x[i]) < v; break;
        case Op::le: for (size_t i = 0; i < n; ++i) out[i] = static_cast<V>(x[i]) <= v; break;
        case Op::gt: for (size_t i = 0; i < n; ++i) out[i] = static_cast<V>(x[i]) > v; break;
        case Op::ge: for (size_t i = 0; i < n; ++i) out[i] = static_cast<V>(x[i]) >= v; break;
        default: break;
    }
}

// An integer column against an exact integer: a value outside the column type's range is above or
// below every row.
template <typename T> void compare_whole(const T *__restrict x, size_t n, Op op, Whole v, uint8_t *__restrict out) {
    if (v < static_cast<Whole>(std::numeric_limits<T>::min())) {
        // The literal lies below every possible element, so each row behaves like 1 against 0:
        // true for gt, ge and ne.
        std::fill(out, out + n, static_cast<uint8_t>(apply(op, 1, 0)));
        return;
    }
    if (v > static_cast<Whole>(std::numeric_limits<T>::max())) {
        // The literal lies above every possible element, so each row behaves like 0 against 1:
        // true for lt, le and ne.
        std::fill(out, out + n, static_cast<uint8_t>(apply(op, 0, 1)));
        return;
    }
    loop_compare(x, n, op, static_cast<T>(v), out);
}

#if defined(__SSE2__)
// Eight 0/1 bytes for each 8-bit pattern of comparison results.
struct ByteSpread {
    uint64_t bytes[256];
    ByteSpread() {
        for (int m = 0; m < 256; ++m) {
            uint64_t v = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) v |= uint64_t(1) << (8 * b);
            bytes[m] = v;
        }
    }
};
// Filled once during static initialisation and only read afterwards; it takes 2 KB.
const ByteSpread kSpread;

// Doubles against one value, eight at a time with SSE2 (two lanes per compare); the result
// bits are spread to bytes through a table. NaN follows IEEE: false except under "!=".
template <typename Cmp> void compare_doubles_sse2(const double *__restrict x, size_t n, double v, uint8_t *__restrict out,
                                                  Cmp cmp) {
    const __m128d vv = _mm_set1_pd(v);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Each compare yields two bits, shifted to positions 0, 2, 4 and 6, so bit k of m belongs
        // to row i + k.
        int m = _mm_movemask_pd(cmp(_mm_loadu_pd(x + i), vv)) | (_mm_movemask_pd(cmp(_mm_loadu_pd(x + i + 2), vv)) << 2) |
                (_mm_movemask_pd(cmp(_mm_loadu_pd(x + i + 4), vv)) << 4) |
                (_mm_movemask_pd(cmp(_mm_loadu_pd(x + i + 6), vv)) << 6);
        std::memcpy(out + i, &kSpread.bytes[m], 8);
    }
    for (; i < n; ++i) {
        // The last n % 8 rows go one at a time. The upper lane holds 0 and is compared as well, so
        // "& 1" keeps only the result of the lower lane.
        __m128d one = _mm_set_sd(x[i]);
        out[i] = static_cast<uint8_t>(_mm_movemask_pd(cmp(one, vv)) & 1);
    }
}

// Returns false when it wrote nothing, which tells the caller to run the scalar loop instead.
bool compare_doubles(const double *x, size_t n, Op op, double v, uint8_t *out) {
    switch (op) {
        case Op::eq: compare_doubles_sse2(x, n, v, out, [](__m128d a, __m128d b) { return _mm_cmpeq_pd(a, b); }); return true;
        case Op::ne: compare_doubles_sse2(x, n, v, out, [](__m128d a, __m128d b) { return _mm_cmpneq_pd(a, b); }); return true;
        case Op::lt: compare_doubles_sse2(x, n, v, out, [](__m128d a, __m128d b) { return _mm_cmplt_pd(a, b); }); return true;
        case Op::le: compare_doubles_sse2(x, n, v, out, [](__m128d a, __m128d b) { return _mm_cmple_pd(a, b); }); return true;
        case Op::gt: compare_doubles_sse2(x, n, v, out, [](__m128d a, __m128d b) { return _mm_cmpgt_pd(a, b); }); return true;
        case Op::ge: compare_doubles_sse2(x, n, v, out, [](__m128d a, __m128d b) { return _mm_cmpge_pd(a, b); }); return true;
        default: return false;
    }
}
#else
// Without SSE2 nothing is written, and column_vs_value falls back to loop_compare, which gives the
// same results.
bool compare_doubles(const double *, size_t, Op, double, uint8_t *) { return false; }
#endif

template <typename C> void loop_table(const C *__restrict codes, size_t n, const std::vector<uint8_t> &table, uint8_t missing,
                                      uint8_t *__restrict out) {
    // The missing code -1 reads the slot before the first label: no branch, which a column with
    // scattered gaps would mispredict at every gap.
    std::vector<uint8_t> shifted(table.size() + 1);
    // Slot 0 holds the answer for missing rows and label k moves to slot k + 1, so after the
    // pointer is advanced by one, t[-1] is `missing` and t[k] is label k.
    shifted[0] = missing;
    std::copy(table.begin(), table.end(), shifted.begin() + 1);
    const uint8_t *__restrict t = shifted.data() + 1;
    // Any code below -1 is clamped to -1 and so counts as missing too. There is no upper check:
    // codes must be smaller than the number of labels.
    for (size_t i = 0; i < n; ++i) out[i] = t[std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(codes[i]), -1)];
}

// Turns answers per label into answers per row, choosing the loop by the width of the codes. A
// column with other storage leaves `out` untouched.
void apply_table(const ColumnView &col, const std::vector<uint8_t> &table, uint8_t missing, uint8_t *out) {
    switch (col.storage) {
        case Storage::codes8: loop_table(static_cast<const int8_t *>(col.data), col.length, table, missing, out); break;
        case Storage::codes16: loop_table(static_cast<const int16_t *>(col.data), col.length, table, missing, out); break;
        case Storage::codes32: loop_table(static_cast<const int32_t *>(col.data), col.length, table, missing, out); break;
        case Storage::codes64: loop_table(static_cast<const int64_t *>(col.data), col.length, table, missing, out); break;
        default: break;
    }
}

// Runs after the typed loops, which compute a byte for missing rows as well, from whatever the
// data slot holds; this pass overwrites those bytes. A null `valid` means that no row is marked
// missing.
void apply_validity(const ColumnView &col, uint8_t missing, uint8_t *out) {
    if (!col.valid) return;
    for (size_t i = 0; i < col.length; ++i)
        if (!col.valid[i]) out[i] = missing;
}

int64_t code_at(const ColumnView &col, size_t i) {
    switch (col.storage) {
        case Storage::codes8: return static_cast<const int8_t *>(col.data)[i];
        case Storage::codes16: return static_cast<const int16_t *>(col.data)[i];
        case Storage::codes32: return static_cast<const int32_t *>(col.data)[i];
        case Storage::codes64: return static_cast<const int64_t *>(col.data)[i];
        default: return -1;
    }
}

// Value of row i; false when the row is missing.
bool value_at(const ColumnView &col, size_t i, Value &v) {
    if (col.valid && !col.valid[i]) return false;
    switch (col.storage) {
        case Storage::boolean: v = Value::boolean(static_cast<const uint8_t *>(col.data)[i] != 0); return true;
        case Storage::int64: v = Value::integer(static_cast<const int64_t *>(col.data)[i]); return true;
        // Goes through whole rather than integer because the upper half of the uint64 range does
        // not fit an int64.
        case Storage::uint64: v = Value::whole(static_cast<const uint64_t *>(col.data)[i]); return true;
        case Storage::float32: {
            double f = static_cast<const float *>(col.data)[i];
            if (std::isnan(f)) return false;
            v = Value::floating(f);
            return true;
        }
        case Storage::float64: {
            double f = static_cast<const double *>(col.data)[i];
            if (std::isnan(f)) return false;
            v = Value::floating(f);
            return true;
        }
        default: {
            int64_t c = code_at(col, i);
            if (c < 0) return false;
            v = col.labels[static_cast<size_t>(c)];
            return true;
        }
    }
}

// ---------------------------------------------------------------- clauses

void column_vs_value(const ColumnView &col, const std::string &name, Op op, const Value &lit, uint8_t *out) {
    const size_t n = col.length;
    const uint8_t missing = missing_byte(col, op, &lit);
    if (col.coded()) {
        std::vector<uint8_t> table(col.labels.size());
        // Ordered categories rank by their position among the labels, not by value. With labels
        // low, mid, high, "< 'high'" finds at = 2 and gives the table 1, 1, 0, although by text
        // "low" sorts after "high".
        if (col.categorical && ordering(op)) {
            if (!col.ordered)
                throw ConditionError(Kind::type, "Column " + quote_name(name) + " holds unordered categories, which compare only by \"==\" and \"!=\"");
            size_t at = col.labels.size();
            for (size_t k = 0; k < col.labels.size(); ++k)
                if (compare_values(col.labels[k], Op::eq, lit, name)) { at = k; break; }
            // Without a position there is nothing to rank against, so an unlisted category is an
            // error here, while "==" and "!=" below simply find no equal label.
            if (at == col.labels.size())
                throw ConditionError(Kind::type, "Column " + quote_name(name) + " has no category " + describe(lit) + " to compare with");
            for (size_t k = 0; k < table.size(); ++k) table[k] = apply(op, k, at);
        } else {
            // Runs over all labels, including any that no row uses, so a label that cannot be
            // ordered against the literal throws even then.
            for (size_t k = 0; k < table.size(); ++k) table[k] = compare_values(col.labels[k], op, lit, name);
        }
        apply_table(col, table, missing, out);
        return;
    }
    // Numbers never equal a text, so for "==" every row gets 0 and for "!=" every row gets 1;
    // missing_byte gives a missing row the same byte, so one fill serves all rows.
    if (!lit.numeric()) {
        if (ordering(op))
            throw ConditionError(Kind::type, "Cannot compare column " + quote_name(name) + " holding numbers with " + describe(lit) +
                                                 " by \"" + op_text(op) + "\"");
        std::fill(out, out + n, missing);
        return;
    }
    // A boolean literal counts as an integer too, and its truth is read from the same field `i`.
    const bool int_literal = lit.kind != Value::Kind::floating;
    const bool wide_literal = lit.kind == Value::Kind::wide;
    switch (col.storage) {
        case Storage::float64:
            // NaN rows need no later patch: IEEE comparison already gives 1 under "!=" and 0
            // otherwise, matching missing_byte for a column that is not nullable.
            if (!compare_doubles(static_cast<const double *>(col.data), n, op, lit.as_double(), out))
                loop_compare(static_cast<const double *>(col.data), n, op, lit.as_double(), out);
            break;
        // numpy compares a float32 column with a Python number in float32.
        case Storage::float32: loop_compare(static_cast<const float *>(col.data), n, op, static_cast<float>(lit.as_double()), out); break;
        case Storage::int64:
            // A wide literal needs the range check of compare_whole; one that fits an int64 can be
            // compared directly.
            if (wide_literal) compare_whole(static_cast<const int64_t *>(col.data), n, op, lit.w, out);
            else if (int_literal) loop_compare(static_cast<const int64_t *>(col.data), n, op, lit.i, out);
            else loop_compare(static_cast<const int64_t *>(col.data), n, op, lit.f, out);
            break;
        // numpy compares a uint64 column with an integer exactly and with a float in float64.
        case Storage::uint64:
            if (int_literal) compare_whole(static_cast<const uint64_t *>(col.data), n, op, lit.as_whole(), out);
            else loop_compare(static_cast<const uint64_t *>(col.data), n, op, lit.f, out);
            break;
        case Storage::boolean:
            if (wide_literal) compare_whole(static_cast<const uint8_t *>(col.data), n, op, lit.w, out);
            else if (int_literal) loop_compare(static_cast<const uint8_t *>(col.data), n, op, lit.i, out);
            else loop_compare(static_cast<const uint8_t *>(col.data), n, op, lit.f, out);
            break;
        default: break;
    }
    // Must follow the loops, since they write every row, the missing ones included.
    apply_validity(col, missing, out);
}

// Membership of an integer column in a list: exact against the listed integers its type holds, or
// through doubles once the list holds a float (as numpy compares them then).
template <typename T, typename Member>
void integers_in_list(const T *x, size_t n, const std::vector<Value> &items, Member member, uint8_t *out) {
    std::vector<T> ints;
    bool exact = true;
    for (const Value &item : items)
        if (item.integral()) {
            Whole v = item.as_whole();
            // An integer outside the range of T can equal no row, so it is left out; casting it
            // would wrap it into a false match.
            if (v >= static_cast<Whole>(std::numeric_limits<T>::min()) && v <= static_cast<Whole>(std::numeric_limits<T>::max()))
                ints.push_back(static_cast<T>(v));
        } else if (item.kind == Value::Kind::floating && !std::isnan(item.f)) {
            // One float that is not NaN switches the whole list to doubles: in [1, 2.5] the 1 is
            // looked up as a double as well. NaN equals nothing and does not cause the switch.
            exact = false;
        }
    if (exact) {
        std::sort(ints.begin(), ints.end());
        for (size_t i = 0; i < n; ++i) out[i] = std::binary_search(ints.begin(), ints.end(), x[i]);
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = member(static_cast<double>(x[i]));
    }
}

// Writes only 0 and 1, with 0 for missing rows even in a nullable column. The "not in" branch of
// Evaluator::leaf depends on this when it inverts the mask.
void column_in_list(const ColumnView &col, const std::string &name, const std::vector<Value> &items, uint8_t *out) {
    const size_t n = col.length;
    if (col.coded()) {
        std::vector<uint8_t> table(col.labels.size(), 0);
        for (size_t k = 0; k < table.size(); ++k)
            for (const Value &item : items)
                if (compare_values(col.labels[k], Op::eq, item, name)) { table[k] = 1; break; }
        apply_table(col, table, 0, out);
        return;
    }
    std::vector<double> wanted;
    // NaN is kept out because it has no place in the order that the sort and the binary search
    // need. Values that are not numeric cannot match a plain column.
    for (const Value &item : items)
        if (item.numeric() && !std::isnan(item.as_double())) wanted.push_back(item.as_double());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The NaN test is needed: binary_search reports a hit when neither value is less than the
    // other, which holds for NaN against any number, so NaN rows would match any list that is not
    // empty.
    auto member = [&](double x) { return !std::isnan(x) && std::binary_search(wanted.begin(), wanted.end(), x); };
    switch (col.storage) {
        case Storage::float64: { auto x = static_cast<const double *>(col.data); for (size_t i = 0; i < n; ++i) out[i] = member(x[i]); break; }
        case Storage::float32: { auto x = static_cast<const float *>(col.data); for (size_t i = 0; i < n; ++i) out[i] = member(x[i]); break; }
        case Storage::int64: integers_in_list(static_cast<const int64_t *>(col.data), n, items, member, out); break;
        case Storage::uint64: integers_in_list(static_cast<const uint64_t *>(col.data), n, items, member, out); break;
        case Storage::boolean: { auto x = static_cast<const uint8_t *>(col.data); for (size_t i = 0; i < n; ++i) out[i] = member(x[i]); break; }
        default: break;
    }
    apply_validity(col, 0, out);
}

bool integral(Storage s) { return s == Storage::int64 || s == Storage::uint64 || s == Storage::boolean; }

// Goes row by row through value_at. `an` names the left column in error messages, and both columns
// must have the same length, which Evaluator::resolve has checked.
void column_vs_column(const ColumnView &a, const std::string &an, Op op, const ColumnView &b, uint8_t *out) {
    const size_t n = a.length;
    const uint8_t missing_a = missing_byte(a, op, nullptr), missing_b = missing_byte(b, op, nullptr);
    // An NA on either side makes the row unknown, whatever the other side holds.
    auto missing = [&](bool ha, bool hb) -> uint8_t {
        // With "!=", a gap in a column that is not nullable gives 1, but if the other side is NA
        // in the same row the result is still unknown.
        if ((!ha && missing_a == kUnknown) || (!hb && missing_b == kUnknown)) return kUnknown;
        return op == Op::ne;
    };
    // Both sides are whole numbers here, so Whole holds an int64 and a uint64 exactly and no
    // dispatch on the value kinds is needed per row.
    if (!a.coded() && !b.coded() && integral(a.storage) && integral(b.storage)) {
        Value va, vb;
        for (size_t i = 0; i < n; ++i) {
            bool ha = value_at(a, i, va), hb = value_at(b, i, vb);
            out[i] = ha && hb ? apply(op, va.as_whole(), vb.as_whole()) : missing(ha, hb);
        }
        return;
    }
    Value va, vb;
    for (size_t i = 0; i < n; ++i) {
        bool ha = value_at(a, i, va), hb = value_at(b, i, vb);
        out[i] = ha && hb ? compare_values(va, op, vb, an) : missing(ha, hb);
    }
}

// A bare column used as a condition. Missing rows are unknown in a nullable column and false
// otherwise.
void truth(const ColumnView &col, const std::string &name, uint8_t *out) {
    if (col.storage == Storage::boolean) {
        auto x = static_cast<const uint8_t *>(col.data);
        for (size_t i = 0; i < col.length; ++i) out[i] = x[i] != 0;
        apply_validity(col, col.nullable ? kUnknown : 0, out);
        return;
    }
    if (col.coded()) {
        std::vector<uint8_t> table(col.labels.size());
        for (size_t k = 0; k < table.size(); ++k) {
            // Every label must be a boolean, used by a row or not, so acceptance depends on the
            // labels and not on the codes.
            if (col.labels[k].kind != Value::Kind::boolean)
                throw ConditionError(Kind::type, "Column " + quote_name(name) + " is not a column of booleans; compare it with a value");
            table[k] = col.labels[k].i != 0;
        }
        apply_table(col, table, col.nullable ? kUnknown : 0, out);
        return;
    }
    throw ConditionError(Kind::type, "Column " + quote_name(name) + " is not a column of booleans; compare it with a value");
}

// ---------------------------------------------------------------- the tree

struct Resolved {
    const ColumnView *column = nullptr;
    const std::string *name = nullptr;
    Value value;
    bool is_list = false;
    const std::vector<Value> *items = nullptr;
};

class Evaluator {
  public:
    Evaluator(const Condition &c, const Columns &columns, size_t rows, LruCache<Mask> *cache)
        : c_(c), columns_(columns), rows_(rows), cache_(cache) {}

    // Writes the mask of node `index` into `out`.
    void into(int index, uint8_t *out) {
        const Node &nd = c_.nodes()[static_cast<size_t>(index)];
        switch (nd.kind) {
            case Node::Kind::conj:
            case Node::Kind::disj: {
                // The first child is written straight into `out` and the others are folded in, so
                // a conjunction or disjunction needs at least one child.
                into(nd.children[0], out);
                std::unique_ptr<uint8_t[]> scratch;
                for (size_t k = 1; k < nd.children.size(); ++k) {
                    const Node &child = c_.nodes()[static_cast<size_t>(nd.children[k])];
                    const uint8_t *x;
                    // Shared ownership keeps the bytes behind `x` alive until they are combined,
                    // even if the cache drops the entry.
                    std::shared_ptr<const Mask> held;
                    if (is_leaf(child)) {
                        held = leaf(child);  // a cached clause is combined in place, without a copy
                        x = held->data();
                    } else {
                        // Allocated only when a later child is itself a compound node, then reused
                        // for its siblings. Each nesting level has its own buffer, so a nested
                        // call cannot overwrite it.
                        if (!scratch) scratch.reset(new uint8_t[rows_]);
                        into(nd.children[k], scratch.get());
                        x = scratch.get();
                    }
                    combine(out, x, nd.kind == Node::Kind::conj);
                }
                return;
            }
            case Node::Kind::negation:
                into(nd.children[0], out);
                invert(out);
                return;
            default: {
                auto m = leaf(nd);
                // Copied because the mask may be shared with the cache, while `out` is changed by
                // later combinations.
                if (rows_) std::memcpy(out, m->data(), rows_);
            }
        }
    }

  private:
    Resolved resolve(const Operand &o) {
        Resolved r;
        if (o.kind == Operand::Kind::literal) {
            r.value = o.value;
            return r;
        }
        if (o.kind == Operand::Kind::list) {
            r.is_list = true;
            r.items = &o.items;
            return r;
        }
        if (const ColumnView *col = columns_.find(o.name)) {
            if (col->length != rows_) throw ConditionError(Kind::type, "Column " + quote_name(o.name) + " has the wrong length");
            // From here on masks may hold unknown rows, which the combinations must respect.
            if (col->nullable) unknown_ = true;
            r.column = col;
            r.name = &o.name;
            return r;
        }
        // Columns are looked up first, so a column called "nan" or "inf" wins over the constant,
        // and a quoted name can only mean a column.
        if (!o.quoted) {
            if (o.name == "nan" || o.name == "NaN") {
                r.value = Value::floating(std::numeric_limits<double>::quiet_NaN());
                return r;
            }
            if (o.name == "inf" || o.name == "Inf") {
                r.value = Value::floating(std::numeric_limits<double>::infinity());
                return r;
            }
        }
        throw ConditionError(Kind::unknown_name, "name '" + o.name + "' is not defined", o.name);
    }

    // Resolves the operands, then builds a key and a matching `fill`, and lets cached run it if
    // needed. Whatever changes the mask has to appear in the key, or two different clauses would
    // share one mask.
    std::shared_ptr<const Mask> leaf(const Node &nd) {
        std::string key;
        std::function<void(uint8_t *)> fill;
        if (nd.kind == Node::Kind::truth) {
            Resolved r = resolve(nd.left);
            if (!r.column) throw ConditionError(Kind::type, "A condition needs a comparison with a column");
            key = "t\x1f" + *r.name;
            fill = [r](uint8_t *out) { truth(*r.column, *r.name, out); };
        } else {
            Resolved a = resolve(nd.left), b = resolve(nd.right);
            Op op = nd.op;
            // Puts the column on the left so that the later branches see one form: "3 < `x`"
            // becomes "`x` > 3", and both spellings share a cache entry.
            if (!a.column && b.column && !a.is_list) {
                std::swap(a, b);
                op = flipped(op);
            }
            if (!a.column && !b.column && !a.is_list && !b.is_list) {
                // Two values, as in the second link of "`x` < 2 < 3": the same truth for every row.
                bool truth = compare_values(a.value, op, b.value, "");
                auto mask = std::make_shared<Mask>(rows_);
                if (rows_) std::memset(mask->data(), truth, rows_);
                return mask;
            }
            if (!a.column) throw ConditionError(Kind::type, "A comparison needs a column on one side");
            if (b.is_list) {
                // Held by a shared pointer so that copying `fill` does not copy the list, and the
                // values stay alive as long as the function does.
                auto converted = std::make_shared<std::vector<Value>>();
                for (const Value &v : *b.items) {
                    // The column may supply its own form of a literal. It is applied before the
                    // key is built, so the key describes the values that are really compared.
                    const Value *c = columns_.literal(*a.name, v);
                    converted->push_back(c ? *c : v);
                }
                std::string items;
                for (const Value &v : *converted) items += v.key() + "\x1e";
                key = "l\x1f" + *a.name + "\x1f" + items;  // one mask serves "in" and "not in"
                fill = [a, converted](uint8_t *out) { column_in_list(*a.column, *a.name, *converted, out); };
                auto mask = cached(key, fill);
                if (op == Op::in) return mask;
                // The inversion works on a copy, because `mask` may be the cached one that later
                // "in" clauses read. Missing rows are 0 there, so "not in" selects them: rows 1,
                // missing and 2 with the list [1] give 0, 1, 1.
                auto result = std::make_shared<Mask>(rows_);
                if (rows_) std::memcpy(result->data(), mask->data(), rows_);
                invert(result->data());
                return result;
            }
            if (b.column) {
                key = "cc\x1f" + *a.name + "\x1f" + op_text(op) + "\x1f" + *b.name;
                fill = [a, b, op](uint8_t *out) { column_vs_column(*a.column, *a.name, op, *b.column, out); };
            } else {
                if (const Value *c = columns_.literal(*a.name, b.value)) b.value = *c;
                key = "c\x1f" + *a.name + "\x1f" + op_text(op) + "\x1f" + b.value.key();
                // The operands are captured by value, since `b.value` may just have been replaced
                // and the locals go out of scope; the column pointers inside still refer to the
                // caller's data.
                fill = [a, b, op](uint8_t *out) { column_vs_value(*a.column, *a.name, op, b.value, out); };
            }
        }
        return cached(key, fill);
    }

    static bool is_leaf(const Node &nd) { return nd.kind == Node::Kind::compare || nd.kind == Node::Kind::truth; }

    // Byte-wise and/or/not in fixed blocks, which the compiler turns into vector code.
    void combine(uint8_t *__restrict out, const uint8_t *__restrict x, bool conj) const {
        size_t i = 0;
        if (unknown_) {
            // Kleene logic over 0 (false), 1 (true) and 2 (unknown); a false side clears the byte
            // through a mask rather than a product, which byte vectors lack.
            if (conj) {
                blocks(out, x, [](uint8_t a, uint8_t b) {
                    // both_set is 1 when neither side is false, and its negation is then 0xFF. For
                    // 1 and 2 the inner part is 0 | 2, giving 2; for 0 and 2 the mask is 0 and
                    // clears the 2, giving 0.
                    auto both_set = static_cast<uint8_t>((a != 0) & (b != 0));
                    return static_cast<uint8_t>(((a & b & 1) | ((a | b) & kUnknown)) & static_cast<uint8_t>(-both_set));
                });
            } else {
                blocks(out, x, [](uint8_t a, uint8_t b) {
                    // t is 1 if either side is true, and t - 1 is then 0, which drops the unknown
                    // bit: 1 with 2 gives 1. With t = 0 the mask is 0xFF and the bit survives: 0
                    // with 2 gives 2.
                    auto t = static_cast<uint8_t>((a | b) & 1);
                    return static_cast<uint8_t>(t | ((a | b) & kUnknown & static_cast<uint8_t>(t - 1)));
                });
            }
            return;
        }
        if (conj) {
            for (; i + 64 <= rows_; i += 64)
                for (size_t j = 0; j < 64; ++j) out[i + j] &= x[i + j];
            for (; i < rows_; ++i) out[i] &= x[i];
        } else {
            for (; i + 64 <= rows_; i += 64)
                for (size_t j = 0; j < 64; ++j) out[i + j] |= x[i + j];
            for (; i < rows_; ++i) out[i] |= x[i];
        }
    }

    // Unknown stays unknown: 0 <-> 1, 2 -> 2.
    void invert(uint8_t *__restrict out) const {
        size_t i = 0;
        for (; i + 64 <= rows_; i += 64)
            for (size_t j = 0; j < 64; ++j) out[i + j] ^= ~(out[i + j] >> 1) & 1;
        for (; i < rows_; ++i) out[i] ^= ~(out[i] >> 1) & 1;
    }

    // out[i] = f(out[i], x[i]) in fixed blocks of 64 rows, then the rest.
    template <typename F> void blocks(uint8_t *__restrict out, const uint8_t *__restrict x, F f) const {
        size_t i = 0;
        for (; i + 64 <= rows_; i += 64)
            for (size_t j = 0; j < 64; ++j) out[i + j] = f(out[i + j], x[i + j]);
        for (; i < rows_; ++i) out[i] = f(out[i], x[i]);
    }

  public:
    // Unknown rows are not selected.
    void settle(uint8_t *__restrict out) const {
        if (!unknown_) return;
        size_t i = 0;
        for (; i + 64 <= rows_; i += 64)
            for (size_t j = 0; j < 64; ++j) out[i + j] = out[i + j] == 1;
        for (; i < rows_; ++i) out[i] = out[i] == 1;
    }

  private:

    // The key names columns and values but neither the column data nor the row count, so a cache
    // may be shared only between evaluations over the same columns.
    std::shared_ptr<const Mask> cached(const std::string &key, const std::function<void(uint8_t *)> &fill) {
        if (cache_) {
            if (auto hit = cache_->find(key)) return hit;
        }
        auto mask = std::make_shared<Mask>(rows_);
        // With no rows `fill` is not called, so the type errors it can raise do not occur then. If
        // it throws, nothing has been stored under the key yet.
        if (rows_) fill(mask->data());
        if (cache_) cache_->store(key, mask);
        return mask;
    }

    // Held by reference, so the condition and the columns must outlive the evaluator.
    const Condition &c_;
    const Columns &columns_;
    size_t rows_;
    // May be null, in which case each clause is computed anew.
    LruCache<Mask> *cache_;
    // Set by resolve once a nullable column is met and never cleared. It selects the three-valued
    // path in combine and makes settle do its work.
    bool unknown_ = false;
};

}  // namespace

// `out` must hold `rows` bytes and ends up with only 0 and 1. On an exception it may already be
// partly written, so its content should not be used then.
void evaluate(const Condition &condition, const Columns &columns, size_t rows, uint8_t *out,
              LruCache<Mask> *clause_cache) {
    Evaluator evaluator(condition, columns, rows, clause_cache);
    evaluator.into(condition.root(), out);
    evaluator.settle(out);
}

// Adds up the bytes, which counts selected rows only if each byte is 0 or 1, as evaluate leaves
// them; an unknown byte would add 2.
size_t count(const uint8_t *mask, size_t n) {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += mask[i];
    return total;
}

}  // namespace ruko::kernels::condition
