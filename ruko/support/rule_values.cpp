#include "ruko/support/rule_values.h"

#include <cmath>

#include "kernels/condition.h"
#include "ruko/support/values.h"

namespace ruko::support {

bool is_boolean(py::handle value) {
    return PyBool_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "bool_"));
}

bool is_plain_number(py::handle value) {
    if (is_boolean(value)) return false;
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
           py::isinstance(value, cached_attr("numpy", "number"));
}

bool is_missing_value(py::handle value) {
    if (value.is_none() || value.is(cached_attr("pandas", "NA")) || value.is(cached_attr("pandas", "NaT"))) return true;
    if (is_boolean(value)) return false;
    // Read natively: a category set may hold one float per row.
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "floating")))
        return std::isnan(as_double(value));
    if (py::isinstance(value, cached_attr("numpy", "complexfloating")))
        return truthy(cached_attr("pandas", "isna")(value));
    // numpy's NaT of dates and durations
    if (py::isinstance(value, cached_attr("numpy", "datetime64")) ||
        py::isinstance(value, cached_attr("numpy", "timedelta64")))
        return truthy(cached_attr("pandas", "isna")(value));
    return false;
}

py::str text_literal(py::handle text) {
    std::string_view utf8;
    try {
        utf8 = utf8_view(text);
    } catch (py::error_already_set &err) {
        // A lone surrogate has no UTF-8 form, and no condition holding it can be evaluated either:
        // the two characters that would end the literal early are escaped all the same.
        if (!err.matches(PyExc_UnicodeError)) throw;
        py::object escaped = py::str(text).attr("replace")("\\", "\\\\").attr("replace")("\"", "\\\"");
        return py::str("\"{}\"").format(escaped);
    }
    std::string made = kernels::condition::text_literal(utf8);
    return py::str(made.data(), made.size());
}

py::str rule_value(py::handle value) {
    if (is_boolean(value)) return py::str(truthy(value) ? "True" : "False");
    py::object text = builtin("format")(value, "");
    if (is_plain_number(value)) return py::str(text);
    return text_literal(text);
}

std::optional<py::str> boolean_rule_value(py::handle booleans, py::handle feature, py::handle value) {
    if (booleans.is_none() || !py::reinterpret_borrow<py::object>(booleans).contains(feature) || is_missing_value(value))
        return std::nullopt;
    return py::str(truthy(value) ? "True" : "False");
}

}  // namespace ruko::support
