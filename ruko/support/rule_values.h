// How the trees write a split value into a business rule, so that the condition evaluator reads
// back the same value: booleans and numbers bare, every other value as a double-quoted text
// literal with the interpreter's escapes.
#pragma once
#include <optional>

#include "ruko/support/support.h"

namespace ruko::support {

// numpy's and the interpreter's booleans.
bool is_boolean(py::handle value);
// A real number that is not a boolean (int, float, numpy numbers).
bool is_plain_number(py::handle value);
// A value the evaluator reads back bare: a boolean or a plain number.
inline bool is_bare_value(py::handle value) { return is_boolean(value) || is_plain_number(value); }
// A missing value as a category set may hold it: None, pd.NA, NaT, a NaN.
bool is_missing_value(py::handle value);

// `text` as a double-quoted literal; a text without backslashes, double quotes and control
// characters is only put between double quotes.
py::str text_literal(py::handle text);
// A category value as a rule shows it: "True"/"False" for a boolean, the number's text for a
// number, the double-quoted literal of the value's text otherwise.
py::str rule_value(py::handle value);

// "True" / "False" for a value of a feature named in `booleans`: the categorical features a scan
// reads as float 0/1 (NaN for a missing value) although the caller's table holds them as
// booleans, so that the rules of its trees write the caller's values. Any value other than 0 is
// True; nothing for a missing value, another feature, or `booleans` None.
std::optional<py::str> boolean_rule_value(py::handle booleans, py::handle feature, py::handle value);

}  // namespace ruko::support
