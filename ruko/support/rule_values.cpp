#include "ruko/support/rule_values.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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

namespace {

// The name sets of the holders alive on this thread, borrowed: each holder owns its set and takes
// it off in its destructor, so the list never keeps a Python object past its holder.
std::vector<PyObject *> &held_boolean_features() {
    thread_local std::vector<PyObject *> held;
    return held;
}

}  // namespace

BooleanFeatures::BooleanFeatures(py::set names) : names_(std::move(names)) {
    if (py::len(names_) == 0) return;
    held_boolean_features().push_back(names_.ptr());
    held_ = true;
}

BooleanFeatures::BooleanFeatures(BooleanFeatures &&other) noexcept
    : names_(std::move(other.names_)), held_(std::exchange(other.held_, false)) {}

BooleanFeatures &BooleanFeatures::operator=(BooleanFeatures &&other) noexcept {
    if (this != &other) {
        release();
        names_ = std::move(other.names_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

BooleanFeatures::~BooleanFeatures() { release(); }

void BooleanFeatures::release() noexcept {
    if (!held_) return;
    held_ = false;
    // Holders usually end in the reverse order of their start; a moved one may not.
    auto &held = held_boolean_features();
    auto at = std::find(held.rbegin(), held.rend(), names_.ptr());
    if (at != held.rend()) held.erase(std::next(at).base());
}

std::optional<py::str> boolean_rule_value(py::handle feature, py::handle value) {
    const auto &held = held_boolean_features();
    if (held.empty() || is_missing_value(value)) return std::nullopt;
    for (PyObject *names : held) {
        if (!py::reinterpret_borrow<py::set>(names).contains(feature)) continue;
        return py::str(truthy(value) ? "True" : "False");
    }
    return std::nullopt;
}

}  // namespace ruko::support
