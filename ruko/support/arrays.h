// Boundary helpers between Python columns and native kernels: numpy conversions, dtype tests
// and numpy scalars. Columns are converted once here; kernels only see pointers and lengths.
#pragma once
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "ruko/support/support.h"

namespace ruko::support {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A C-contiguous array of T, converting (copying) only where the source differs.
template <typename T> using Contiguous = py::array_t<T, py::array::c_style | py::array::forcecast>;
using Doubles = Contiguous<double>;
// Raises TypeError: `obj` does not convert to an array of `expected` values.
[[noreturn]] void raise_not_array_of(py::handle obj, const py::dtype &expected);
// `obj` as a Contiguous<T> by numpy's conversion rules; TypeError naming the dtype wanted and
// what came when numpy refuses (never a null array).
template <typename T> Contiguous<T> as_contiguous(py::handle obj) {
    Contiguous<T> result = Contiguous<T>::ensure(obj);
    if (!result) raise_not_array_of(obj, py::dtype::of<T>());
    return result;
}
// `obj` as a C-contiguous array of its own dtype (numpy's choice for sequences); TypeError when
// numpy cannot make an array of it.
py::array as_c_contiguous(py::handle obj);

// numpy.asarray(obj): the column as an array (zero-copy where numpy allows it).
py::array as_array(py::handle obj);
// The dtype kind character of an array ('b', 'i', 'u', 'f', 'O', 'U', ...).
char dtype_kind(const py::array &a);
// Whether `dtype` is a numpy dtype of booleans, integers or floats (not objects, texts, dates).
bool plain_numeric_dtype(py::handle dtype);
// Whether `dtype` is one of pandas' nullable number or boolean dtypes (Int64, UInt8, Float64,
// boolean, their arrow forms): an extension dtype that stands for a numpy dtype of booleans,
// integers or floats.
bool nullable_number_dtype(py::handle dtype);
// A pandas nullable number or boolean array (Int64, UInt8, Float64, boolean, ...) as it stores
// itself: its values (numpy, of the dtype's numpy dtype; a missing cell holds any value) and its
// mask (numpy bool, true where the cell is missing), both without a copy. Nothing for any other
// array (arrow-backed ones included).
struct MaskedValues {
    py::array values;
    py::array missing;
};
std::optional<MaskedValues> masked_values(py::handle array);
// A masked array's values as float64 with NaN where it misses a value, as its
// to_numpy(dtype="float64", na_value=NaN) gives them, in one native pass over the mask; `gaps`
// gains the number of missing cells.
Doubles masked_as_float64(const MaskedValues &m, std::size_t *gaps = nullptr);
// The same for several masked arrays, converted side by side; `gaps` gains each one's count.
std::vector<Doubles> masked_as_float64(const std::vector<MaskedValues> &columns, std::vector<std::size_t> *gaps = nullptr);
// The number of missing cells of a masked array.
std::size_t missing_count(const MaskedValues &m);
// The values of a data frame whose columns all hold numbers or booleans, one of them at least a
// boolean or nullable column (which numpy's array of the frame holds as objects), as one float64
// array of rows by columns: 0/1 for booleans, NaN for pd.NA. Nothing for any other table.
std::optional<py::object> number_table(py::handle frame);
// A pandas column's values as the numeric analyses read them: its own to_numpy(), except that a
// nullable number or boolean column that numpy can only hold as objects (pd.NA in a "boolean"
// column) is read as float64, 0/1 with NaN for pd.NA.
py::array number_values(py::handle column);
// Whether `a` (numpy.asarray of `sample`) still holds the sample's own values: false for a
// sequence that numpy turned into text although it holds other objects ([1, "a"] becomes
// ["1", "a"]), whose numbers then equal nothing in the array.
bool holds_own_values(py::handle sample, const py::array &a);
// One-dimensional with a boolean, integer or 32/64-bit floating dtype: safe to read as doubles.
bool is_real_vector(const py::array &a);
// Whether every value of an integer array survives conversion to double unchanged (any other
// dtype: true).
bool exact_as_doubles(const py::array &a);
// A contiguous float64 copy or view of a real vector (see is_real_vector).
Doubles as_doubles(const py::array &a);
// A one-dimensional array of general objects whose values are all ints and floats (a missing
// number as NaN), as float64 (a table with a text column gives its number columns so); nothing
// for any other array.
std::optional<Doubles> object_numbers(const py::array &a);
// Each value's rank among the distinct texts of a one-dimensional text or object array whose
// values are all str apart from missing ones (None, NaN, pd.NA), -1 for a missing value: the
// order a rank test sees, as integer codes of the texts in their sort order would give it.
// Nothing for any other array (numbers mixed in, bytes, no text at all).
struct TextRanks {
    Contiguous<std::int32_t> codes;
    bool has_missing = false;
};
std::optional<TextRanks> text_ranks(const py::array &values);
// Both columns as float64 vectors when both are real vectors (of one length when
// `same_length`), else nothing: the caller then takes the general path.
std::optional<std::pair<Doubles, Doubles>> real_vectors(py::handle a, py::handle b, bool same_length);
// Category codes of a column in order of first appearance (pandas.factorize); -1 marks a
// missing value. Sequences other than arrays, series and indexes are read as a series first,
// whose inferred element type keeps the interpreter's equality (1 and 1.0 are one category).
struct Codes {
    Contiguous<std::int64_t> codes;
    py::object uniques;  // the categories, by code
    size_t categories = 0;
    bool has_missing = false;
};
Codes factorize(py::handle values);
// A categorical series' category codes as int64 (-1 for a missing value) and how many
// categories its dtype has.
struct CategoryCodes {
    Contiguous<std::int64_t> codes;
    size_t categories = 0;
};
CategoryCodes category_codes(py::handle column);
// The rows where each value of a categorical series first appears, in that order (a missing
// value included); nothing for a column of another dtype. The rows stand for the whole column
// wherever a result per value depends on the value alone.
std::optional<std::vector<std::int64_t>> first_rows_of_values(py::handle column);
// pandas.unique of a column; a categorical series' from the rows where its values first appear,
// a column of exact str objects' from its native codes.
py::object unique_values(py::handle column);
// The distinct values of `values` (a 1-d array of general objects without missing values) when
// they mix real numbers and texts, which have no common order: the numbers ascending, then the
// texts ascending. Nothing when they do not hold both kinds or hold anything else.
std::optional<py::list> numbers_then_texts(py::handle values);
// Whether the columns (series, indexes, categoricals by their categories, or lists of values),
// pooled, hold both numbers and texts, which have no common order. Missing values (None, NaN,
// pd.NA) are neither. A column of a number dtype holds numbers when it holds any value; it is
// read only when another column holds texts, so pools without texts read object columns alone.
bool mix_numbers_and_texts(const std::vector<py::object> &columns);
// ValueError naming the column `name` that mixes numbers and texts: `operation` (may be empty)
// refuses it, `why` says what orders its values, `instead` (may be empty) what else runs, `when`
// when to convert the values.
[[noreturn]] void refuse_mixed_column(const std::string &operation, py::handle name, const std::string &why,
                                      const std::string &instead, const std::string &when = "before building the dataset");
// Runs `kernel()` with the interpreter lock released and returns its result; the kernel reads
// only native memory (pointers taken beforehand), never Python objects.
template <typename Kernel> auto without_gil(Kernel &&kernel) {
    py::gil_scoped_release release;
    return kernel();
}
// numpy.float64(value), and the type numpy.float64
py::object float64(double value);
py::handle float64_type();
// numpy.nan as a numpy float64
py::object nan64();
// A float64 numpy array holding `values`.
py::array_t<double> to_array(const std::vector<double> &values);
// A Python list of floats holding `values`.
py::list to_list(const std::vector<double> &values);
// str() of a rows x columns float64 array holding `values` (C order), as numpy prints it:
// written natively where numpy's print options are its defaults and it writes the values
// positionally, else by numpy.
py::str table_text(const std::vector<double> &values, size_t rows, size_t columns);

}  // namespace ruko::support
