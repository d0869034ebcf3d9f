#include "ruko/support/records.h"

#include <vector>

#include "ruko/support/values.h"

namespace ruko::support {

namespace {

// Values that deepcopy gives back as they are (plain values, functions and classes), or, for a
// numpy number, as an equal number of the same type.
bool kept_as_is(py::handle v) {
    PyObject *o = v.ptr();
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        PyBytes_CheckExact(o) || PyFunction_Check(o) || PyCFunction_CheckExact(o) || PyType_Check(o) ||
        is_library_function_copied_by_reference(v))
        return true;
    // Held for the life of the process, as numpy's types are.
    static const auto *numbers = [] {
        auto *out = new std::vector<PyObject *>;
        for (const char *name : {"float64", "float32", "int64", "int32", "int16", "int8", "uint64", "uint32", "uint16",
                                 "uint8", "bool_"})
            out->push_back(np(name).release().ptr());
        return out;
    }();
    for (PyObject *t : *numbers)
        if (reinterpret_cast<PyObject *>(Py_TYPE(o)) == t) return true;
    return false;
}

bool is_record(py::handle v) { return py::hasattr(py::type::handle_of(v), "__dataclass_fields__"); }

// asdict's copy of one value, or a null object where asdict would convert it in a way not
// covered here.
py::object copied(py::handle v) {
    if (kept_as_is(v)) return py::reinterpret_borrow<py::object>(v);
    RecursionGuard guard(" while copying a record's values");
    PyObject *o = v.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        py::list items;
        for (py::handle item : v) {
            py::object c = copied(item);
            if (!c) return {};
            items.append(c);
        }
        return PyTuple_CheckExact(o) ? py::object(py::tuple(items)) : py::object(items);
    }
    if (PyDict_CheckExact(o)) {
        py::dict out;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(v)) {
            py::object k = copied(key), c = copied(value);
            if (!k || !c) return {};
            out[k] = c;
        }
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || is_record(v)) return {};
    return cached_attr("copy", "deepcopy")(v);
}

}  // namespace

std::optional<py::list> record_dicts(py::handle records) {
    if ((!PyList_CheckExact(records.ptr()) && !PyTuple_CheckExact(records.ptr())) || py::len(records) == 0)
        return std::nullopt;
    py::list out;
    py::handle fields_of;  // the record type whose field names `names` holds
    std::vector<py::object> names;
    for (py::handle record : records) {
        if (PyType_Check(record.ptr()) || !is_record(record)) return std::nullopt;
        py::handle type = py::type::handle_of(record);
        if (!type.is(fields_of)) {
            names.clear();
            for (py::handle field : cached_attr("dataclasses", "fields")(record)) names.push_back(field.attr("name"));
            fields_of = type;
        }
        py::dict values;
        for (const py::object &name : names) {
            py::object c = copied(record.attr(name));
            if (!c) return std::nullopt;
            values[name] = c;
        }
        out.append(values);
    }
    return out;
}

py::object records_frame(py::handle records) {
    std::optional<py::list> dicts = record_dicts(records);
    return pd("DataFrame")(dicts ? py::object(*dicts) : py::reinterpret_borrow<py::object>(records));
}

}  // namespace ruko::support
