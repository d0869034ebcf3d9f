// What pybind11's object API leaves to the C API, each behind one helper: exact type tests,
// native reads of plain values, attribute and dictionary access that passes by a class's
// overrides, and raising an exception from a ready value.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "ruko/support/support.h"

namespace ruko::support {

// ---------------------------------------------------------------- type tests
// Exactly str, float or int (a subclass, which may carry its own __str__, is not).
inline bool is_exact_str(py::handle obj) { return PyUnicode_CheckExact(obj.ptr()); }
inline bool is_exact_float(py::handle obj) { return PyFloat_CheckExact(obj.ptr()); }
inline bool is_exact_int(py::handle obj) { return PyLong_CheckExact(obj.ptr()); }
// Whether `obj` has __index__ (int, bool, numpy integers): a whole number by the interpreter's rules.
inline bool is_index(py::handle obj) { return PyIndex_Check(obj.ptr()); }

// ---------------------------------------------------------------- plain values
// The UTF-8 text of a str, pointing into the object (valid while it lives); a text UTF-8 cannot
// encode (a lone surrogate) raises.
std::string_view utf8_view(py::handle text);
// Appends str(obj); computed natively for the plain types tables hold (str, float, bool, None,
// an int of 64 bits), by str() for anything else.
void append_text(std::string &out, py::handle obj);
// The value of a float or of an object with __float__ (numpy floats), as float() reads it.
double as_double(py::handle obj);
// The value of an int when it fits in 64 bits; nothing beyond.
std::optional<long long> as_int64(py::handle integer);
// The nearest double of an int; beyond the double range, an infinity of the int's sign.
double int_as_double(py::handle integer);
// `bool(value)`, with `when_raising` for a truth test that raises (the error is dropped).
bool truthy_or(py::handle value, bool when_raising);

// ---------------------------------------------------------------- attributes and dictionaries
// The instance dictionary of `obj`, read past the class's __getattr__ and __getattribute__ (so an
// object made without its constructor does not recurse into its own lookup).
py::dict instance_dict(py::handle obj);
// What `name` resolves to on the class `klass`: the entry of the first class of its method order
// that defines it (descriptors unbound), or None.
py::object class_entry(py::handle klass, const char *name);
// object.__setattr__(obj, name, value): past the class's own __setattr__.
void set_instance_attr(py::handle obj, py::handle name, py::handle value);
// getattr(obj, name), or a null object when that raises AttributeError (other errors pass on).
py::object attr_or_null(py::handle obj, py::handle name);
// dict[key] for a dict, or a null object when the key is missing (an error hashing it passes on).
py::object dict_item_or_null(py::handle dict, py::handle key);
// dict.update(mapping) for a mapping (keys() and [] are used; pairs are not accepted).
void update_from_mapping(py::handle dict, py::handle mapping);
// `del sequence[start:stop]`.
void delete_slice(py::handle sequence, py::ssize_t start, py::ssize_t stop);
// `a == b` as containers test their members: true for the same object without comparing (so a
// NaN is equal to itself here), else the comparison's truth value.
bool same_or_equal(py::handle a, py::handle b);

// ---------------------------------------------------------------- errors and signals
// Raises `exc_type` with `value`: a ready instance of it is raised as it is, any other value
// becomes the exception's argument (a tuple its arguments).
[[noreturn]] void raise_with(py::handle exc_type, py::handle value);
// Raises `error` (an exception instance) as it is.
[[noreturn]] inline void raise_exception(py::handle error) { raise_with(py::type::handle_of(error), error); }
// Runs the interpreter's signal handlers; what they raise (KeyboardInterrupt for Ctrl-C) passes on.
void check_signals();

// Counts one level of a recursive walk against the interpreter's recursion limit, so a
// self-containing value raises RecursionError instead of overflowing the stack.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace ruko::support
