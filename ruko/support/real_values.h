// The check on a value that a registered drift measure or metric returns, made where a scan, a
// tree or a group comparison takes it: a value that is no real number would fail later in a
// comparison, the arithmetic or the database insert, naming nothing.
#pragma once
#include "ruko/support/support.h"

namespace ruko::support {

// Who gave a value and for what, named by the refusal: `kind` ("drift measure", "metric"), its
// `name` (or the callable, whose __name__ is read), and `place` ("feature", "segment", ...) with
// `where` its name. `none_is_nan`: None stands for a value that could not be computed (drift
// measures), else it is refused.
struct ValueSource {
    const char *kind;
    py::object name;
    const char *place;
    py::object where;
    bool none_is_nan = false;
};

// Whether `value` passes the check without the float fast path (out of line).
bool is_real_value_slow(py::handle value, bool none_is_nan);
[[noreturn]] void refuse_real_value(py::handle value, const ValueSource &source);

// Passes when `value` is a real number a float holds: a Python or numpy int (within the float
// range), float or bool, a 0-dimensional numeric array, a Fraction or another numbers.Real, or
// None where `none_is_nan`; otherwise a ValueError naming what `source()` gives (called only
// then) and the value's type. A float costs one type test.
template <typename Source> inline void check_real_value(py::handle value, bool none_is_nan, Source &&source) {
    if (PyFloat_Check(value.ptr()) || is_real_value_slow(value, none_is_nan)) return;
    ValueSource named = source();
    named.none_is_nan = none_is_nan;
    refuse_real_value(value, named);
}

}  // namespace ruko::support
