// Category codes of text columns: every value of an object column that is exactly a str gets
// the code of its text, in order of first appearance, so that equal texts held by different
// objects are one category (as pandas.factorize counts them) at a cost near one read per row.
#pragma once
#include <optional>
#include <vector>

#include "ruko/support/arrays.h"

namespace ruko::support {

struct TextCodes {
    Contiguous<std::int32_t> codes;  // one per row; -1 for a missing value
    py::list uniques;                // the texts, by code
    bool has_missing = false;
};

// The codes of each column (a one-dimensional object array); nothing for a column holding
// anything but str objects (numbers, str subclasses, and unless `with_missing` None, NaN and
// pandas' NA). With `with_missing` those missing values are coded -1, as pandas.factorize codes
// them. Columns are coded in parallel: the interpreter lock stays held by the caller throughout,
// so no Python code runs meanwhile and the workers only read the immutable text of objects the
// arrays keep alive.
std::vector<std::optional<TextCodes>> text_codes(const std::vector<py::array> &columns, bool with_missing = false);

// A missing text as the scans split and report it: None and pandas' NA as a float NaN, which
// equals nothing (so it splits off no rows and matches no category), as a missing text held as
// NaN does; any other value unchanged.
py::object missing_text_as_nan(py::handle value);

// Samples of one count (one-dimensional object arrays) with every float NaN among them (a float
// or a subclass of it, such as numpy's float64) as one NaN object, the first one met: counted by
// the interpreter's keys, each NaN object would be a category of its own, where all of them are
// one missing value. A sample holding no NaN object but that first one comes back as it is.
std::vector<py::array> one_nan_object(const std::vector<py::array> &samples);

// The elements of `values` as iterating it gives them, with every float NaN among them as the
// first NaN met, for counting them by the interpreter's keys as one missing value.
py::list one_nan_elements(py::handle values);

// An object array (of any shape) with each pandas' NA in it as None, which compares to a text as
// a missing value does (unequal) where NA answers NA; the array itself when it holds no NA,
// else a copy.
py::array pandas_na_as_none(const py::array &values);

// The texts of a column (as text_codes_with_missing reads it) in ascending order, as Python orders
// str, and each row's place among them (-1 for a missing value): the codes of a sort of the
// distinct texts, told apart by all their characters (pandas' sort of texts stops at a NUL).
struct SortedTexts {
    Contiguous<std::int32_t> ranks;  // one per row
    py::list ascending;              // the texts, by rank
    bool has_missing = false;
};
std::optional<SortedTexts> sorted_texts(py::handle column, bool with_missing, bool string_dtype = false);

// Two object arrays coded in one table, as text_codes codes each: `second_to_first` gives, for
// each code of the second, the code of the same text in the first or -2 (as positions_among of
// their uniques), where both are coded.
struct TextCodePair {
    std::optional<TextCodes> first, second;
    std::vector<std::int64_t> second_to_first;
};
TextCodePair text_codes_together(const py::array &first, const py::array &second);

// The codes of one column, a series of numpy's object dtype or a one-dimensional object array,
// whose values are all exactly str; nothing for any other column. Texts are told apart by all
// their characters: pandas' hash tables for texts stop at a NUL character.
std::optional<TextCodes> exact_text_codes(py::handle column);
// The same for a column of texts and missing values (None, float NaN, pandas' NA, coded -1); with
// `string_dtype` also a series of pandas' string dtype.
std::optional<TextCodes> text_codes_with_missing(py::handle column, bool string_dtype = false);

// The codes of a categorical series whose categories are all exactly str, as text_codes codes the
// texts it holds with missing values (numbered by first appearance, -1 for a missing value), read
// from its category codes without making an object per row; nothing for any other column.
std::optional<TextCodes> categorical_text_codes(py::handle column);
// The same for several columns, their rows read side by side.
std::vector<std::optional<TextCodes>> categorical_text_codes(const std::vector<py::object> &columns);

// The codes of the columns `wanted` (name, values) of one dataset: those kept on the dataset
// (its `_text_codes`) from an earlier scan where the column still holds the same texts (checked
// row by row, so an in-place edit is seen), the others coded now in one parallel pass and kept
// for the next scan. With `with_missing`, None, float NaN and pandas' NA are coded -1; codes that
// hold a -1 are kept marked so, and only a caller that takes missing values reuses them.
std::vector<std::optional<TextCodes>> dataset_text_codes(py::object dataset,
                                                         const std::vector<std::pair<py::object, py::array>> &wanted,
                                                         bool with_missing = false);

// The number of distinct texts among `values`, all exactly str objects (told apart by all their
// characters); nothing where a value is not.
std::optional<size_t> distinct_text_count(PyObject *const *values, size_t n);

// For each text of `texts`, the position of the equal text among `known` (distinct texts), or -2
// where `known` lacks it: both lists hold exact str objects only, as the uniques of text_codes.
std::vector<std::int64_t> positions_among(const py::list &texts, const py::list &known);

// The place of each text of `texts` (distinct, exact str objects) in their ascending order, as
// Python orders str (code point by code point, a prefix first), so as sorting them would give.
std::vector<std::int64_t> ascending_ranks(const py::list &texts);

}  // namespace ruko::support
