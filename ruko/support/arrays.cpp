/*
 * Turns Python columns (numpy arrays, pandas series, masked arrays, object arrays) into contiguous
 * native buffers, integer codes or text ranks, and builds numpy and Python values from native
 * results. The functions that return an optional look at dtype and shape first and answer nothing
 * when the input does not fit, so a caller can try another way. Categorical and text columns are
 * coded natively, and pandas does the work for the rest. Loops that run without the interpreter
 * lock get their pointers and sizes from arrays that stay referenced until the loop ends.
 */
#include "ruko/support/arrays.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "kernels/parallel.h"
#include "kernels/pytext.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

namespace ruko::support {

namespace kn = ruko::kernels;

namespace {
// Names the offending value in an error message: an array by shape and dtype, such as
// "2-dimensional array of dtype float64", anything else by its type.
std::string describe(py::handle obj) {
    if (py::isinstance<py::array>(obj)) {
        py::array a = py::reinterpret_borrow<py::array>(obj);
        return std::to_string(a.ndim()) + "-dimensional array of dtype " + std::string(py::str(a.dtype()));
    }
    return type_name(obj);
}
}  // namespace

void raise_not_array_of(py::handle obj, const py::dtype &expected) {
    raise_type_error("expected an array of " + std::string(py::str(expected)) + " values, got " + describe(obj));
}

// Keeps the dtype and changes the layout alone: an array that is already contiguous comes back as
// itself, a strided one as a copy. `ensure` clears numpy's own error and returns a null object on
// failure, so the TypeError raised here is the one the caller sees.
py::array as_c_contiguous(py::handle obj) {
    py::array result = py::array::ensure(obj, py::array::c_style);
    if (!result) raise_type_error("expected an array, got " + describe(obj));
    return result;
}

// The shortcut takes exact pandas Series of a numpy dtype; subclasses and extension dtypes go
// through asarray. Comparing the type's name first is a cheap filter, and the identity test then
// settles it, since another class may also be called Series.
py::array as_array(py::handle obj) {
    // A series of a numpy dtype hands over the same array through to_numpy, without the attribute
    // probes numpy's asarray makes on it (each a miss through pandas' __getattr__, several times
    // the cost of the call).
    if (std::strcmp(Py_TYPE(obj.ptr())->tp_name, "Series") == 0 &&
        Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(pd("Series").ptr()) &&
        py::isinstance(obj.attr("dtype"), np("dtype")))
        return obj.attr("to_numpy")();
    return cached_attr("numpy", "asarray")(obj);
}

char dtype_kind(const py::array &a) { return a.dtype().kind(); }

// The isinstance test must come first: a pandas extension dtype is no numpy dtype object, and
// borrowing it as one to read its kind would be invalid. Complex numbers, dates and objects answer
// false.
bool plain_numeric_dtype(py::handle dtype) {
    if (!py::isinstance(dtype, np("dtype"))) return false;
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// Goes by the numpy dtype that an extension dtype declares: pandas' Int64 declares int64 and
// passes, while a categorical dtype has no such attribute and fails.
bool nullable_number_dtype(py::handle dtype) {
    if (!py::isinstance(dtype, cached_attr("pandas.api.extensions", "ExtensionDtype"))) return false;
    py::object numpy_dtype = attr_or_null(dtype, py::str("numpy_dtype"));
    return numpy_dtype && plain_numeric_dtype(numpy_dtype);
}

// Reaches into pandas' private `_data` and `_mask`, so whatever is not as expected gives nothing
// instead of an error. The two arrays are new references to the memory of the pandas array, not
// copies; writing to them would change the column.
std::optional<MaskedValues> masked_values(py::handle array) {
    if (!py::isinstance(array, cached_attr("pandas.core.arrays.masked", "BaseMaskedArray"))) return std::nullopt;
    py::object values = attr_or_null(array, py::str("_data")), missing = attr_or_null(array, py::str("_mask"));
    if (!values || !missing || !py::isinstance<py::array>(values) || !py::isinstance<py::array>(missing)) return std::nullopt;
    MaskedValues out{py::reinterpret_borrow<py::array>(values), py::reinterpret_borrow<py::array>(missing)};
    const char kind = out.values.dtype().kind();
    // Equal lengths are what lets the later loops index values and mask with a single row count.
    // Floats of any width pass here, float16 included, which masked_as_float64 converts by a
    // separate route.
    if (out.values.ndim() != 1 || out.missing.ndim() != 1 || out.missing.dtype().kind() != 'b' ||
        out.values.size() != out.missing.size() || !(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'))
        return std::nullopt;
    return out;
}

// Counts the true entries of the mask, each adding 1. The pointer and the size are taken while the
// lock is held, so the loop itself touches no Python object.
std::size_t missing_count(const MaskedValues &m) {
    Contiguous<bool> missing = as_contiguous<bool>(m.missing);
    const bool *gap = missing.data();
    const py::ssize_t rows = missing.size();  // read once: the array's size is a product of its shape
    return without_gil([&] {
        std::size_t n = 0;
        for (py::ssize_t i = 0; i < rows; ++i) n += gap[i];
        return n;
    });
}

namespace {
// values[i] as float64 (numpy's cast), NaN where gap[i]; the number of gaps.
template <typename T> std::size_t float64_with_gaps(const T *values, const bool *gap, std::size_t rows, double *out) {
    std::size_t n = 0;
    // Without branches: the gaps fall at random, which a branch would mispredict.
    for (std::size_t i = 0; i < rows; ++i) {
        // Integers beyond 2^53 are rounded by the cast: 9007199254740993 becomes 9007199254740992.
        // What the values array holds under a gap never reaches the output.
        out[i] = gap[i] ? kNaN : static_cast<double>(values[i]);
        n += gap[i];
    }
    return n;
}

// The conversion of values of `dtype` (a bool, an integer or a float32 / float64), nothing for another.
using Conversion = std::size_t (*)(const void *, const bool *, std::size_t, double *);
// Hides the element type behind one function pointer, so that columns of different dtypes can sit
// in the same work list. The lambda captures nothing, which is what allows the conversion to a
// plain pointer. The `values` passed in must really point to elements of T; conversion_for picks T
// from the dtype to ensure it.
template <typename T> Conversion conversion_of() {
    return [](const void *values, const bool *gap, std::size_t rows, double *out) {
        return float64_with_gaps(static_cast<const T *>(values), gap, rows, out);
    };
}
// A null result tells the caller to let numpy convert. Byte order is checked before size, because
// swapped bytes read natively would give wrong numbers without any error; '|' is numpy's mark for
// types where order has no meaning, such as one-byte integers.
Conversion conversion_for(const py::dtype &dtype) {
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (dtype.byteorder() != '=' && dtype.byteorder() != '|') return nullptr;  // not in this machine's order
    if (kind == 'b' && size == 1) return conversion_of<bool>();
    // A float16 or an extended-precision float ends up here with another size and gets no native
    // conversion.
    if (kind == 'f') return size == 8 ? conversion_of<double>() : size == 4 ? conversion_of<float>() : nullptr;
    if (kind == 'i')
        return size == 1 ? conversion_of<std::int8_t>() : size == 2 ? conversion_of<std::int16_t>()
             : size == 4 ? conversion_of<std::int32_t>() : size == 8 ? conversion_of<std::int64_t>() : nullptr;
    if (kind == 'u')
        return size == 1 ? conversion_of<std::uint8_t>() : size == 2 ? conversion_of<std::uint16_t>()
             : size == 4 ? conversion_of<std::uint32_t>() : size == 8 ? conversion_of<std::uint64_t>() : nullptr;
    return nullptr;
}
}  // namespace

// Works in three steps: arrays are prepared under the lock, converted in parallel without it, and
// collected under it again. The results keep the order of `columns`, and the counts are appended
// to `gaps`, which is not cleared first.
std::vector<Doubles> masked_as_float64(const std::vector<MaskedValues> &columns, std::vector<std::size_t> *gaps) {
    // Everything one task needs. The array members hold references, which keep the buffers alive
    // while the lock is released.
    struct Column {
        Conversion convert = nullptr;
        py::array values;
        Contiguous<bool> missing;
        Doubles out;
        std::size_t gaps = 0;
    };
    std::vector<Column> work;
    std::size_t rows = 0;
    for (const MaskedValues &m : columns) {
        // This reference is good for the current iteration only, since the next emplace_back may
        // move the entries. The workers take theirs after the list has its final size.
        Column &c = work.emplace_back();
        c.missing = as_contiguous<bool>(m.missing);
        c.convert = conversion_for(m.values.dtype());
        if (!c.convert) {
            // Another dtype (float16): numpy's own conversion, then the gaps.
            c.out = as_contiguous<double>(m.values.attr("astype")("float64"));
            // Input and output are now the same array, so the conversion runs in place: element i
            // is read and written back at i, or replaced by NaN where the mask is set. `astype`
            // made a new array, so the caller's column is not touched.
            c.values = c.out;
            c.convert = conversion_of<double>();
        } else {
            // The dtype must survive this step, because the conversion chosen above reads the
            // buffer as that type.
            c.values = as_c_contiguous(m.values);
            // The new array is not initialised; the conversion writes all of its elements.
            c.out = Doubles(c.values.size());
        }
        // Sums over the columns, so the thread count follows the total work: three columns of 1000
        // rows ask for the threads of 3000 rows.
        rows += static_cast<std::size_t>(c.out.size());
    }
    // The columns side by side, without the lock: the workers read and write native memory only.
    without_gil([&] {
        // Task i reads and writes work[i] alone, so the tasks need no locking among themselves.
        kn::for_tasks(work.size(), kn::threads_for(rows), [&](std::size_t i) {
            Column &c = work[i];
            c.gaps = c.convert(c.values.data(), c.missing.data(), static_cast<std::size_t>(c.out.size()), c.out.mutable_data());
        });
    });
    std::vector<Doubles> out;
    for (Column &c : work) {
        if (gaps) gaps->push_back(c.gaps);
        out.push_back(std::move(c.out));
    }
    return out;
}

// One column goes in, so exactly one array and one count come out. The array taken from the
// temporary list is another reference to the same buffer, not a copy of the numbers.
Doubles masked_as_float64(const MaskedValues &m, std::size_t *gaps) {
    std::vector<std::size_t> counted;
    Doubles out = masked_as_float64(std::vector<MaskedValues>{m}, &counted)[0];
    if (gaps) *gaps = counted[0];
    return out;
}

// Answers only for a frame whose plain to_numpy could come out as objects, that is, one with a
// nullable or a bool column and otherwise numbers. Columns of int64 and bool give a float64 table
// with True as 1.0; int64 and float64 give nothing, since numpy has a common number type for them;
// a single text column also gives nothing.
std::optional<py::object> number_table(py::handle frame) {
    if (!py::isinstance(frame, pandas().attr("DataFrame"))) return std::nullopt;
    bool objects = false;
    for (py::handle dtype : frame.attr("dtypes")) {
        if (nullable_number_dtype(dtype)) objects = true;
        else if (!plain_numeric_dtype(dtype)) return std::nullopt;
        else if (py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b') objects = true;
    }
    if (!objects) return std::nullopt;
    return py::object(frame.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = kNaN));
}

// The plain conversion is kept unless a nullable number column came out as objects, as one with
// missing values can; it is then read again as float64 with NaN in the gaps. An object column of
// texts stays as it is.
py::array number_values(py::handle column) {
    py::array values = as_array(column.attr("to_numpy")());
    if (dtype_kind(values) != 'O' || !nullable_number_dtype(column.attr("dtype"))) return values;
    return as_array(column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = kNaN));
}

// Tells whether `a`, made from `sample`, still holds the sample's values. Numpy turns the list [1,
// "a"] into the texts "1" and "a"; the 1 is no str, so the answer is false. A sample that was
// already an array had its texts from the start.
bool holds_own_values(py::handle sample, const py::array &a) {
    if (dtype_kind(a) != 'U' || py::isinstance<py::array>(sample)) return true;
    for (auto item : py::iter(sample))
        if (!PyUnicode_Check(item.ptr())) return false;
    return true;
}

// Float16 and extended-precision floats are refused, although their kind is 'f' as well.
bool is_real_vector(const py::array &a) {
    if (a.ndim() != 1) return false;
    char kind = dtype_kind(a);
    if (kind == 'b' || kind == 'i' || kind == 'u') return true;
    return kind == 'f' && (a.itemsize() == 8 || a.itemsize() == 4);
}

// Whether a cast to float64 keeps all integers of the array distinct from their neighbours.
// Integers narrower than 64 bits fit in a double's 53 bits, so they pass unread; other kinds also
// answer true, without being examined.
bool exact_as_doubles(const py::array &a) {
    char kind = dtype_kind(a);
    if ((kind != 'i' && kind != 'u') || a.itemsize() < 8) return true;
    auto round_trips = [&]<typename T>() {
        auto v = as_contiguous<T>(a);
        // The first double above T's range, 2^63 or 2^64. The largest int64 rounds up to exactly
        // 2^63, and casting that back would be undefined behaviour, so `d >= top` has to be tested
        // before the round trip. The lower end needs no test, as -2^63 is exact in a double.
        constexpr double top = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
        for (py::ssize_t i = 0; i < v.size(); ++i) {
            double d = static_cast<double>(v.data()[i]);
            if (d >= top || static_cast<T>(d) != v.data()[i]) return false;
        }
        return true;
    };
    // The lambda has no parameter from which T could be deduced, hence the explicit call of its
    // operator.
    return kind == 'i' ? round_trips.template operator()<std::int64_t>() : round_trips.template operator()<std::uint64_t>();
}

// Large integers are rounded here without notice; exact_as_doubles can tell beforehand whether
// that happens.
Doubles as_doubles(const py::array &a) { return as_contiguous<double>(a); }

// The inferred kind is settled before the cast, because astype alone would also parse the text
// "1.5" into a number. Bools and texts are refused, and an empty array gives an empty result.
std::optional<Doubles> object_numbers(const py::array &a) {
    if (a.ndim() != 1 || dtype_kind(a) != 'O') return std::nullopt;
    std::string kind = cached_attr("pandas.api.types", "infer_dtype")(a, py::arg("skipna") = false).cast<std::string>();
    if (kind != "floating" && kind != "integer" && kind != "mixed-integer-float" && kind != "empty") return std::nullopt;
    try {
        return as_contiguous<double>(a.attr("astype")("float64"));
    } catch (py::error_already_set &err) {  // an int too large for a double
        // Any other Python error is not about size and goes on to the caller.
        if (!err.matches(PyExc_OverflowError)) throw;
        return std::nullopt;
    }
}

// Replaces texts by their rank in sorted order, with a negative code for a missing value: "b",
// None, "a" become 1, -1, 0. Arrays that are not one-dimensional, or hold no text or something
// besides texts and missing values, give nothing.
std::optional<TextRanks> text_ranks(const py::array &values) {
    char kind = dtype_kind(values);
    if (values.ndim() != 1 || (kind != 'U' && kind != 'O')) return std::nullopt;
    // Exact str objects and missing values sorted natively, told apart by all their characters
    // (pandas' sort of texts stops at a NUL); other texts (str subclasses) by pandas.
    if (auto sorted = sorted_texts(kind == 'U' ? py::object(values.attr("astype")("object")) : py::object(values), true)) {
        if (py::len(sorted->ascending) == 0) return std::nullopt;  // no text at all
        return TextRanks{sorted->ranks, sorted->has_missing};
    }
    // Missing values are skipped in this test, unlike in object_numbers, because the ranks have a
    // code for them.
    if (cached_attr("pandas.api.types", "infer_dtype")(values, py::arg("skipna") = true).cast<std::string>() != "string")
        return std::nullopt;
    TextRanks ranks;
    // With `sort`, pandas numbers the codes by sorted value instead of by first appearance, which
    // is what makes them ranks.
    py::object codes = cached_attr("pandas", "factorize")(values, py::arg("sort") = true)[py::int_(0)];
    ranks.codes = as_contiguous<std::int32_t>(codes);
    const std::int32_t *c = ranks.codes.data();
    for (py::ssize_t i = 0; i < ranks.codes.size() && !ranks.has_missing; ++i) ranks.has_missing = c[i] < 0;
    return ranks;
}

// Both inputs must be real vectors. A difference in length matters only when `same_length` is set,
// so without it the two results may differ in size.
std::optional<std::pair<Doubles, Doubles>> real_vectors(py::handle a, py::handle b, bool same_length) {
    py::array x = as_array(a), y = as_array(b);
    if (!is_real_vector(x) || !is_real_vector(y)) return std::nullopt;
    if (same_length && x.size() != y.size()) return std::nullopt;
    return std::make_pair(as_doubles(x), as_doubles(y));
}

namespace {
// A bare Categorical or a CategoricalIndex answers false; the callers go on to use the `cat`
// accessor or the `array` of a series.
bool is_categorical_series(py::handle column) {
    return py::isinstance(column, cached_attr("pandas", "Series")) &&
           py::isinstance(column.attr("dtype"), cached_attr("pandas", "CategoricalDtype"));
}
}  // namespace

// Pandas stores the codes in a small integer type, so they are widened to int64; a missing value
// keeps its -1. The second number counts all categories the dtype knows, including those that
// occur in no row, and so bounds the codes.
CategoryCodes category_codes(py::handle column) {
    py::object cat = column.attr("cat");
    return {as_contiguous<std::int64_t>(cat.attr("codes").attr("to_numpy")().attr("astype")("int64")),
            static_cast<size_t>(py::len(cat.attr("categories")))};
}

namespace {
// pandas.factorize of a categorical series, from its category codes: the codes renumbered in
// order of first appearance, and the categories in that order with the series' dtype.
Codes factorize_categorical(py::object column) {
    auto [raw, known] = category_codes(column);
    Codes c;
    size_t n = static_cast<size_t>(raw.size());
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(n));
    // `renumbered` maps an old code to its new one, -1 while unseen, and `first_seen` is the way
    // back. With three known categories, codes 2, -1, 0, 2 become 0, -1, 1, 0 and `first_seen`
    // ends as 2, 0.
    std::vector<std::int64_t> renumbered(known, -1), first_seen;
    const std::int64_t *from = raw.data();
    std::int64_t *to = codes.mutable_data();
    for (size_t i = 0; i < n; ++i) {
        std::int64_t code = from[i];
        if (code < 0) {
            to[i] = -1;
            c.has_missing = true;
            continue;
        }
        // Must be a reference: assigning to it records the new number for later rows with the same
        // category.
        std::int64_t &number = renumbered[static_cast<size_t>(code)];
        if (number < 0) {
            number = static_cast<std::int64_t>(first_seen.size());
            first_seen.push_back(code);
        }
        to[i] = number;
    }
    py::object used = cached_attr("pandas", "Categorical").attr("from_codes")(
        py::array_t<std::int64_t>(static_cast<py::ssize_t>(first_seen.size()), first_seen.data()),
        py::arg("dtype") = column.attr("dtype"));
    c.codes = codes;
    c.uniques = cached_attr("pandas", "CategoricalIndex")(used);
    // Counts the categories that occur, not those the dtype knows: 2 of 3 in the example above.
    c.categories = first_seen.size();
    return c;
}
}  // namespace

std::optional<std::vector<std::int64_t>> first_rows_of_values(py::handle column) {
    if (!is_categorical_series(column)) return std::nullopt;
    auto [codes, known] = category_codes(column);
    // With two known categories, codes 1, -1, 1, 0, -1 use slots 1, 2, 1, 0, 2, so rows 0, 1 and 3
    // are returned. The extra slot keeps the -1 from being used as an index.
    std::vector<char> seen(known + 1, 0);  // the last: the missing value
    std::vector<std::int64_t> rows;
    const std::int64_t *c = codes.data();
    for (py::ssize_t r = 0; r < codes.size(); ++r) {
        size_t slot = c[r] < 0 ? known : static_cast<size_t>(c[r]);
        if (!seen[slot]) {
            seen[slot] = 1;
            rows.push_back(r);
        }
    }
    return rows;
}

namespace {
// Distinct values of a text column as pandas gives them: with the dtype of a series of pandas'
// string dtype, else as an object array.
py::object as_uniques(const py::list &values, py::handle column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, cached_attr("pandas", "StringDtype")))
        return cached_attr("pandas", "array")(values, py::arg("dtype") = dtype);
    // Without the object dtype numpy would choose a fixed-width text type, which drops trailing
    // NUL characters.
    return cached_attr("numpy", "array")(values, py::arg("dtype") = "object");
}

// What pandas.unique gives a column of texts and missing values, from its codes: the texts and
// the missing values in order of first appearance, None, pandas' NA and a float NaN each once, as
// its first object (pandas' table matches NaNs that are exactly floats); a NaN of a float subclass
// (numpy's float64) once per object.
py::list texts_and_missing(py::handle column, const TextCodes &text) {
    py::object dtype = column.attr("dtype");
    py::array objects = as_c_contiguous(py::isinstance(dtype, cached_attr("pandas", "StringDtype"))
                                            ? py::object(cached_attr("numpy", "asarray")(column.attr("array")))
                                            : py::object(as_array(column)));
    // An object array stores plain object pointers. They are borrowed, so `objects` has to outlive
    // their use, including the pointers kept in `other_nans`.
    auto *const *values = static_cast<PyObject *const *>(objects.data());
    const std::int32_t *codes = text.codes.data();
    const auto n = static_cast<size_t>(text.codes.size());
    PyObject *na = cached_attr("pandas", "NA").ptr();
    py::list out;
    // Codes are numbered in order of first appearance: a row of the next new code, or a missing
    // value of a kind not met yet, adds one value.
    std::int32_t next = 0;
    bool none = false, nan = false, pandas_na = false;
    std::unordered_set<const PyObject *> other_nans;
    for (size_t i = 0; i < n; ++i) {
        if (codes[i] >= 0) {
            // Codes 0, 1, 0, 2 add a text at rows 0, 1 and 3; at row 2 the code is below `next`,
            // so that text is already in the list.
            if (codes[i] == next) out.append(text.uniques[static_cast<size_t>(next++)]);
            continue;
        }
        PyObject *o = values[i];
        bool added = false;
        if (o == Py_None || o == na || PyFloat_CheckExact(o)) {
            bool &met = o == Py_None ? none : o == na ? pandas_na : nan;
            added = !met;
            met = true;
        } else {
            // The set compares addresses, not values, since a NaN equals nothing, itself included;
            // `second` is true when this object was not met before.
            added = other_nans.insert(o).second;
        }
        if (added) out.append(py::reinterpret_borrow<py::object>(o));
    }
    return out;
}
}  // namespace

// Three routes, tried in order: categorical series, texts with or without missing values, and
// pandas for the rest.
py::object unique_values(py::handle column) {
    // What pandas.unique gives a categorical series (its categorical, codes in order of first
    // appearance), taken from the series' own categorical: selecting rows of the series costs
    // several times more.
    if (auto rows = first_rows_of_values(column)) return column.attr("array").attr("take")(py::cast(*rows));
    if (auto text = text_codes_with_missing(column, true)) {
        // Without missing values the coded texts are already the answer in order of first
        // appearance, and the column's objects need not be read again.
        py::list values = text->has_missing ? texts_and_missing(column, *text) : text->uniques;
        return as_uniques(values, column);
    }
    return cached_attr("pandas", "unique")(column);
}

// Gives a mixed column an order: "b", 2, "a", 1 become 1, 2, "a", "b", with duplicates dropped.
// The two kinds are sorted apart because Python cannot compare a number with a text. A value of
// any other kind, None included, gives nothing, and so does a column holding just one of the two.
std::optional<py::list> numbers_then_texts(py::handle values) {
    py::array objects = as_array(values);
    if (objects.ndim() != 1 || dtype_kind(objects) != 'O') return std::nullopt;
    objects = as_c_contiguous(objects);
    // A py::handle is a single object pointer, so the array's buffer can be read as handles
    // without touching reference counts.
    auto items = static_cast<const py::handle *>(objects.data());
    py::object real = cached_attr("numbers", "Real");
    py::list numbers, texts;
    for (py::ssize_t i = 0; i < objects.size(); ++i) {
        py::handle v = items[i];
        if (py::isinstance<py::str>(v)) texts.append(v);
        else if (py::isinstance(v, real)) numbers.append(v);
        else return std::nullopt;
    }
    if (numbers.empty() || texts.empty()) return std::nullopt;
    py::object unique = numpy().attr("unique");
    auto as_objects = [&](const py::list &part) -> py::object {
        // The object dtype keeps the values as they were; otherwise 1 and 2.5 would both turn into
        // numpy floats.
        return numpy().attr("array")(part, py::arg("dtype") = "object");
    };
    py::list ordered(unique(as_objects(numbers)));
    for (py::handle text : unique(as_objects(texts))) ordered.append(text);
    return ordered;
}

// Codes run from 0 in order of first appearance, and a missing value gets -1 and no entry in
// `uniques`. An input that is no array, series or index, such as a list, is wrapped in a series
// first, so that the later steps find a dtype on it.
Codes factorize(py::handle values) {
    py::object column = py::reinterpret_borrow<py::object>(values);
    if (is_categorical_series(column)) return factorize_categorical(column);
    if (!py::isinstance(column, cached_attr("numpy", "ndarray")) && !py::isinstance(column, cached_attr("pandas", "Series")) &&
        !py::isinstance(column, cached_attr("pandas", "Index")))
        column = cached_attr("pandas", "Series")(column);
    // Texts, and texts with missing values, coded natively: pandas' table of texts stops at a NUL.
    // The categories of a series of pandas' string dtype keep its dtype, as pandas gives them.
    if (auto text = text_codes_with_missing(column, true)) {
        Codes c;
        c.codes = as_contiguous<std::int64_t>(text->codes);
        c.categories = static_cast<size_t>(py::len(text->uniques));
        c.uniques = as_uniques(text->uniques, column);
        c.has_missing = text->has_missing;
        return c;
    }
    py::tuple result = cached_attr("pandas", "factorize")(column);
    Codes c;
    c.codes = as_contiguous<std::int64_t>(result[0]);
    c.uniques = result[1];
    c.categories = static_cast<size_t>(py::len(c.uniques));
    // Pandas does not report missing values separately, so they are found by the first negative
    // code.
    const std::int64_t *p = c.codes.data();
    for (py::ssize_t i = 0; i < c.codes.size(); ++i)
        if (p[i] < 0) { c.has_missing = true; break; }
    return c;
}

// The type is looked up once: numpy scalars are made by the thousand in some scans.
py::handle float64_type() {
    // The reference is released on purpose and never given back: the type stays alive, and no
    // destructor touches Python when the process ends.
    static py::handle type = cached_attr("numpy", "float64").release();
    return type;
}

py::object float64(double value) { return float64_type()(value); }

py::object nan64() { return float64(kNaN); }

py::array_t<double> to_array(const std::vector<double> &values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

namespace {
// Whether numpy's print options are those append_numpy_table writes by.
bool default_print_options() {
    // Asked anew on each call, because a program may change the options at any time. An option
    // that is absent or of an unexpected type counts as not default, which sends table_text to
    // numpy.
    py::dict options = cached_attr("numpy", "get_printoptions")();
    static const std::pair<const char *, const char *> kTexts[] = {{"floatmode", "maxprec"}, {"nanstr", "nan"}, {"sign", "-"}};
    for (const auto &[key, text] : kTexts) {
        py::object value = dict_item_or_null(options, py::str(key));
        if (!value || !py::isinstance<py::str>(value) || value.cast<std::string>() != text) return false;
    }
    static const std::pair<const char *, long> kNumbers[] = {{"precision", 8}, {"linewidth", 75}, {"threshold", 1000}};
    for (const auto &[key, number] : kNumbers) {
        py::object value = dict_item_or_null(options, py::str(key));
        if (!value || !py::isinstance<py::int_>(value) || value.cast<long>() != number) return false;
    }
    for (const char *key : {"suppress", "legacy"}) {
        py::object value = dict_item_or_null(options, py::str(key));
        // An identity test: `legacy` can also hold a text naming a numpy version, and that must
        // not pass as False.
        if (!value || !value.is(py::bool_(false))) return false;
    }
    py::object formatter = dict_item_or_null(options, py::str("formatter"));
    return formatter && formatter.is_none();
}
}  // namespace

// `values` must hold exactly rows * columns numbers, row after row, as the copy below fills a
// table of that size. The native writer is used under default options and may still decline by
// returning false; its partial text is then dropped and numpy formats the table.
py::str table_text(const std::vector<double> &values, size_t rows, size_t columns) {
    std::string text;
    if (default_print_options() && kernels::append_numpy_table(text, values.data(), rows, columns)) return py::str(text);
    py::array_t<double> table({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    std::copy(values.begin(), values.end(), table.mutable_data());
    return py::str(table);
}

py::list to_list(const std::vector<double> &values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
    return out;
}

namespace {
// The kinds of value found in one column, or pooled over several. `number_dtype` does not imply
// `numbers`, since such a column may hold nothing but missing values.
struct ValueKinds {
    bool numbers = false, texts = false;
    bool number_dtype = false;  // a number column, whose values are not read here
};

// Stops as soon as both kinds are found. Missing values count as neither, so NaN and "a" give
// texts alone, and objects that are neither number nor text are passed over.
void add_value_kinds(ValueKinds &kinds, const py::handle *items, py::ssize_t n) {
    py::object number = cached_attr("numbers", "Number");
    py::handle na = cached_attr("pandas", "NA");  // no number: told without the abstract class's check
    for (py::ssize_t i = 0; i < n && !(kinds.numbers && kinds.texts); ++i) {
        py::handle v = items[i];
        if (py::isinstance<py::str>(v)) kinds.texts = true;
        else if (v.is_none() || v.is(na)) continue;
        else if (py::isinstance<py::float_>(v)) kinds.numbers = kinds.numbers || !std::isnan(v.cast<double>());
        else if (py::isinstance<py::int_>(v)) kinds.numbers = true;
        else if (py::isinstance(v, number)) kinds.numbers = kinds.numbers || v.equal(v);  // NaN is missing
    }
}

// Reads as few values as it can: a list and an object column item by item, a categorical through
// its categories, whether or not a row uses them, and other columns by dtype alone. The
// categorical test comes before the kind, because that dtype also reports 'O'.
ValueKinds value_kinds(py::handle column) {
    ValueKinds kinds;
    if (py::isinstance<py::list>(column)) {
        py::list values = py::reinterpret_borrow<py::list>(column);
        // Borrowed handles, kept alive by the list.
        std::vector<py::handle> items(values.begin(), values.end());
        add_value_kinds(kinds, items.data(), static_cast<py::ssize_t>(items.size()));
        return kinds;
    }
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, cached_attr("pandas", "CategoricalDtype")))
        return value_kinds(column.attr("cat").attr("categories"));
    char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    kinds.number_dtype = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
    // An empty text column holds no text, so it cannot make a mix.
    kinds.texts = (kind == 'U' || kind == 'S') && py::len(column) > 0;
    if (kind != 'O') return kinds;
    py::array values = as_c_contiguous(numpy().attr("asarray")(column, py::arg("dtype") = "object"));
    add_value_kinds(kinds, static_cast<const py::handle *>(values.data()), values.size());
    return kinds;
}
}  // namespace

// Pools the kinds over all columns, so numbers in one and texts in another count as a mix. Leaving
// the first loop early can cut `number_columns` short, but both kinds are known by then and the
// second loop does not run.
bool mix_numbers_and_texts(const std::vector<py::object> &columns) {
    ValueKinds pooled;
    std::vector<size_t> number_columns;
    for (size_t i = 0; i < columns.size() && !(pooled.numbers && pooled.texts); ++i) {
        ValueKinds kinds = value_kinds(columns[i]);
        pooled.numbers = pooled.numbers || kinds.numbers;
        pooled.texts = pooled.texts || kinds.texts;
        if (kinds.number_dtype) number_columns.push_back(i);
    }
    // Number columns are scanned for a value that is not missing only when texts were found and no
    // number yet. A float column of nothing but NaN beside a column holding "a" therefore gives
    // false.
    for (size_t i = 0; pooled.texts && !pooled.numbers && i < number_columns.size(); ++i)
        pooled.numbers = truthy(columns[number_columns[i]].attr("notna")().attr("any")());
    return pooled.numbers && pooled.texts;
}

void refuse_mixed_column(const std::string &operation, py::handle name, const std::string &why,
                         const std::string &instead, const std::string &when) {
    // The repr brings its own quotes, so the example in the message reads as valid code:
    // table['x'] for a text name, table[3] for a number.
    std::string column = py::repr(name).cast<std::string>();
    std::string hold = "its values as one type (for example table[" + column + "].astype(str)) " + when + ".";
    // `why`, `instead` and `when` are sentence parts, passed without a final full stop. An empty
    // `operation` starts the message with "The column"; an empty `instead` leaves converting the
    // column as the one piece of advice.
    raise_value_error((operation.empty() ? std::string("The column ") : operation + ": the column ") + column +
                      " mixes numbers and texts, which have no common order, and " + why + ". " +
                      (instead.empty() ? "Hold " + hold : instead + ", or hold " + hold));
}

}  // namespace ruko::support
