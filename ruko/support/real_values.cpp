#include "ruko/support/real_values.h"

namespace ruko::support {

namespace {

// Whether float() reads `value` without an error (an int or Fraction beyond the float range
// raises OverflowError); the error is dropped.
bool converts_to_float(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool is_numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// "a str ('0.5')", "a numpy.ndarray of shape (2,)", "an int beyond the range of a float".
std::string described(py::handle value) {
    py::handle type = py::type::handle_of(value);
    std::string module = py::str(py::getattr(type, "__module__", py::str("")));
    std::string name = py::str(type.attr("__qualname__"));
    if (!module.empty() && module != "builtins") name = module + "." + name;
    std::string article = std::string("aeiou").find(name[0]) != std::string::npos ? "an " : "a ";
    if (py::isinstance(value, cached_attr("numpy", "ndarray")))
        return article + name + " of shape " + std::string(py::str(value.attr("shape")));
    if (PyLong_Check(value.ptr())) return article + name + " beyond the range of a float";
    std::string text = py::repr(value);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return article + name + " (" + text + ")";
}

}  // namespace

bool is_real_value_slow(py::handle value, bool none_is_nan) {
    PyObject *v = value.ptr();
    if (v == Py_None) return none_is_nan;
    if (PyLong_Check(v)) return converts_to_float(value);
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return false;
    if (py::isinstance<py::array>(value)) {
        py::array a = py::reinterpret_borrow<py::array>(value);
        return a.ndim() == 0 && is_numeric_kind(a.dtype().kind());
    }
    if (py::isinstance(value, cached_attr("numpy", "generic")))
        return is_numeric_kind(py::reinterpret_borrow<py::object>(value).attr("dtype").attr("kind").cast<std::string>()[0]);
    return (py::isinstance(value, cached_attr("numbers", "Real")) || py::isinstance(value, cached_attr("decimal", "Decimal"))) &&
           converts_to_float(value);
}

void refuse_real_value(py::handle value, const ValueSource &source) {
    std::string kind = source.kind;
    py::object name = py::isinstance<py::str>(source.name) ? source.name : py::getattr(source.name, "__name__", source.name);
    std::string message = "The " + kind + " " + std::string(py::repr(name)) + " returned " + described(value) +
                          " for the " + source.place + " " + std::string(py::repr(source.where)) +
                          ", which is not a real number that a float can hold. A " + kind +
                          " gives one number (an int, a float, a bool or a 0-dimensional numeric array)" +
                          (source.none_is_nan ? ", or None where it cannot be computed." : ".");
    raise_value_error(message);
}

}  // namespace ruko::support
