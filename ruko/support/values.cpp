/*
 * Wraps C API calls so that a raised Python error becomes a thrown py::error_already_set and each
 * returned reference gets an owner. New references are taken over, while borrowed ones are counted
 * before they are handed out. Number reads return -1 both as a value and as an error mark, so they
 * also ask PyErr_Occurred. Helpers that absorb an error clear it before going on, since a leftover
 * error would surface in some later, unrelated call.
 */
#include "ruko/support/values.h"

#include <limits>

#include "kernels/pytext.h"

namespace ruko::support {

std::string_view utf8_view(py::handle text) {
    Py_ssize_t size = 0;
    // The size is passed back in bytes, so a text with a NUL in it keeps its full length.
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return {utf8, static_cast<size_t>(size)};
}

void append_text(std::string &out, py::handle obj) {
    namespace k = ruko::kernels;
    if (is_exact_str(obj)) {
        out.append(utf8_view(obj));
        return;
    }
    if (is_exact_float(obj)) return k::append_float(out, PyFloat_AS_DOUBLE(obj.ptr()));
    if (PyBool_Check(obj.ptr())) return k::append_bool(out, obj.ptr() == Py_True);
    if (obj.is_none()) {
        out.append("None");
        return;
    }
    if (is_exact_int(obj)) {
        // An int outside 64 bits leaves this branch without returning: 2**63 sets `overflow` to 1,
        // and its digits then come from str() below.
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (!overflow) {
            if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
            return k::append_int(out, value);
        }
    }
    // `text` owns the new str while its bytes are copied; the view alone would not keep them
    // alive.
    py::object text = checked(PyObject_Str(obj.ptr()));
    out.append(utf8_view(text));
}

double as_double(py::handle obj) {
    double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

std::optional<long long> as_int64(py::handle integer) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return value;
}

double int_as_double(py::handle integer) {
    double value = PyLong_AsDouble(integer.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // The error has to be gone before compare() runs, because that calls into the interpreter
        // again. For example -(10**400) overflows a double, compares below 0 and gives minus
        // infinity.
        PyErr_Clear();
        value = compare(integer, py::int_(0), Py_LT) ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();
    }
    return value;
}

bool truthy_or(py::handle value, bool when_raising) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        return when_raising;
    }
    return truth == 1;
}

py::dict instance_dict(py::handle obj) {
    // Interned once and kept for the life of the process, as the interpreter keeps its own names.
    static PyObject *const dict_name = checked(PyUnicode_InternFromString("__dict__")).release().ptr();
    // The reference is taken over without conversion or copy, so what is written to the result
    // lands in the object's own dictionary.
    return py::reinterpret_steal<py::dict>(checked(PyObject_GenericGetAttr(obj.ptr(), dict_name)).release());
}

py::object class_entry(py::handle klass, const char *name) {
    for (py::handle c : klass.attr("__mro__")) {
        // A class's `__dict__` holds only what that class itself defines, so inherited names are
        // found by walking on.
        py::object d = c.attr("__dict__");
        if (d.contains(name)) return d[name];
    }
    return py::none();
}

void set_instance_attr(py::handle obj, py::handle name, py::handle value) {
    checked(PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

py::object attr_or_null(py::handle obj, py::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object dict_item_or_null(py::handle dict, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    // PyDict_GetItemWithError lends its reference, so it is counted here; null without an error
    // set means the key is missing.
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
}

void update_from_mapping(py::handle dict, py::handle mapping) { checked(PyDict_Update(dict.ptr(), mapping.ptr())); }

void delete_slice(py::handle sequence, py::ssize_t start, py::ssize_t stop) {
    checked(PySequence_DelSlice(sequence.ptr(), start, stop));
}

bool same_or_equal(py::handle a, py::handle b) {
    return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}

void raise_with(py::handle exc_type, py::handle value) {
    PyErr_SetObject(exc_type.ptr(), value.ptr());
    throw py::error_already_set();
}

void check_signals() { checked(PyErr_CheckSignals()); }

}  // namespace ruko::support
