#include "ruko/store.h"

namespace ruko::store {
namespace sp = ruko::support;

namespace {

// The store's three own fields live in the instance dictionary, outside the key map.
constexpr const char *kDb = "_db";
constexpr const char *kParent = "_parent_store";
constexpr const char *kPipelineName = "_pipeline_name";

// The instance dictionary itself. Reading it directly, rather than through attribute lookup,
// keeps a store that was never initialised (made by `object.__new__`) from recursing into
// its own `__getattr__`.
py::dict instance_dict(py::handle self) {
    static PyObject *const dict_name = PyUnicode_InternFromString("__dict__");
    PyObject *dict = PyObject_GenericGetAttr(self.ptr(), dict_name);
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(dict);
}

// A field of the instance dictionary, or None when it is missing.
py::object field(const py::dict &dict, const char *name) {
    PyObject *value = PyDict_GetItemString(dict.ptr(), name);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

[[noreturn]] void raise_attribute_error(py::handle name) {
    // The name itself is the exception's single argument, as the interpreter does it.
    PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw py::error_already_set();
}

// Read rule for names that ordinary lookup did not find: the pipeline name answers with the
// store, then the own map, then the parent (which applies the same rule up the chain).
py::object read(py::handle self, py::handle name) {
    py::dict dict = instance_dict(self);
    py::object pipeline_name = field(dict, kPipelineName);
    int same = PyObject_RichCompareBool(name.ptr(), pipeline_name.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return py::reinterpret_borrow<py::object>(self);

    py::object db = field(dict, kDb);
    if (PyDict_Check(db.ptr())) {
        PyObject *value = PyDict_GetItemWithError(db.ptr(), name.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (!db.is_none() && db.contains(name)) {
        return db[name];
    }

    py::object parent = field(dict, kParent);
    if (py::bool_(parent)) return parent.attr(name);
    raise_attribute_error(name);
}

// The own key map, created when a store was made without its constructor.
py::object own_map(py::handle self) {
    py::dict dict = instance_dict(self);
    py::object db = field(dict, kDb);
    if (db.is_none()) {
        db = py::dict();
        dict[kDb] = db;
    }
    return db;
}

void write(py::handle self, py::handle name, py::handle value) {
    if (py::isinstance<py::str>(name) && name.cast<std::string_view>() == kPipelineName) {
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object db = own_map(self);
    db[name] = value;
}

void remove(py::handle self, py::handle name) {
    py::object db = own_map(self);
    if (!db.contains(name)) raise_attribute_error(name);
    db.attr("__delitem__")(name);
}

// True when `getattr(self, name)` succeeds; only an AttributeError counts as absence.
bool readable(py::handle self, py::handle name) {
    PyObject *value = PyObject_GetAttr(self.ptr(), name.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::dict state(py::handle self, const py::module_ &module) {
    py::dict dict = instance_dict(self);
    py::object excluded = module.attr("NO_PICKLE_ITEMS");
    py::dict kept;
    py::object db = field(dict, kDb);
    if (!db.is_none()) {
        for (py::handle key : db) {
            if (!excluded.contains(key)) kept[key] = db[key];
        }
    }
    py::dict result;
    result[kDb] = kept;
    result[kPipelineName] = field(dict, kPipelineName);
    result[kParent] = field(dict, kParent);
    return result;
}

sp::FunctionSpec spec(const char *name, std::vector<sp::Param> params, const char *doc) {
    sp::FunctionSpec s;
    s.name = name;
    s.qualname = std::string("Store.") + name;
    s.module = "ruko.store";
    s.doc = doc;
    s.signature = sp::signature(params);
    return s;
}

// Publishes a method of `cls` that takes exactly `arity` positional arguments after self.
void attach(py::object cls, const char *name, size_t arity,
            std::function<py::object(py::object, const py::args &)> body, const char *doc = nullptr) {
    std::string qualname = std::string("Store.") + name;
    cls.attr(name) = sp::method(
        name,
        [qualname, arity, body = std::move(body)](py::object self, py::args args, py::kwargs kwargs) {
            if (args.size() != arity || (kwargs && !kwargs.empty())) {
                sp::raise_type_error(qualname + "() takes " + std::to_string(arity + 1) +
                                     " positional arguments but " + std::to_string(args.size() + 1) +
                                     " were given");
            }
            return body(std::move(self), args);
        },
        doc);
    py::object fn = cls.attr("__dict__")[name];
    fn.attr("__qualname__") = qualname;
    fn.attr("__module__") = "ruko.store";
}

}  // namespace

void publish(py::module_ m) {
    py::module_ builtins = py::module_::import("builtins");
    m.attr("NO_PICKLE_ITEMS") = builtins.attr("set")(py::make_tuple("repaired_datasets", "model", "dataset"));

    py::dict ns;
    ns["__init__"] = sp::method(
        spec("__init__", {{"self"}, {"parent_store", py::none(), sp::Kind::positional_or_keyword, py::str("Store")}},
             "Makes an empty store that reads through to `parent_store` when it does not hold a key."),
        [](const sp::Args &args) {
            py::object self = args["self"];
            for (auto [name, value] : {std::pair<const char *, py::object>{kDb, py::dict()},
                                       {kParent, args["parent_store"]},
                                       {kPipelineName, py::none()}}) {
                if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) < 0)
                    throw py::error_already_set();
            }
            return py::object(py::none());
        });
    ns["set_default"] = sp::method(
        spec("set_default", {{"self"}, {"field"}, {"default_value"}},
             "Stores `default_value` under `field` unless reading `field` from this store already "
             "succeeds (its own keys, a parent's keys or a pipeline name up the chain)."),
        [](const sp::Args &args) {
            py::object self = args["self"];
            py::object name = args["field"];
            if (!readable(self, name)) py::setattr(self, name, args["default_value"]);
            return py::object(py::none());
        });
    ns["set_pipeline"] = sp::method(
        spec("set_pipeline", {{"self"}, {"pipeline", sp::no_default(), sp::Kind::positional_or_keyword, py::str("Pipeline")}},
             "Names the store after the pipeline that owns it (its name in lower case)."),
        [](const sp::Args &args) {
            py::object self = args["self"];
            py::setattr(self, kPipelineName, args["pipeline"].attr("name").attr("lower")());
            return py::object(py::none());
        });
    ns["get"] = sp::method(
        spec("get", {{"self"}, {"name", sp::no_default(), sp::Kind::positional_or_keyword, builtins.attr("str")}, {"default"}},
             "The value read for `name`, or `default` when no store of the chain holds it."),
        [](const sp::Args &args) {
            py::object self = args["self"];
            PyObject *value = PyObject_GetAttr(self.ptr(), args["name"].ptr());
            if (value) return py::reinterpret_steal<py::object>(value);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return args["default"];
        });

    py::object cls = sp::make_class(
        m, "Store", py::tuple(), ns,
        "Attribute-style key/value store of a pipeline. Reads fall through to the parent store when "
        "this store does not hold a key; writes and deletes never reach the parent.");

    // Methods the interpreter calls on every attribute access take their arguments positionally,
    // without binding them through inspect.
    attach(cls, "__getattr__", 1, [](py::object self, const py::args &a) { return read(self, a[0]); });
    attach(cls, "__setattr__", 2, [](py::object self, const py::args &a) {
        write(self, a[0], a[1]);
        return py::object(py::none());
    });
    attach(cls, "__delattr__", 1, [](py::object self, const py::args &a) {
        remove(self, a[0]);
        return py::object(py::none());
    });
    attach(cls, "__getstate__", 0, [m](py::object self, const py::args &) { return py::object(state(self, m)); },
           "The picklable state: the own keys except NO_PICKLE_ITEMS, the pipeline name and the parent.");
    attach(cls, "__setstate__", 1, [](py::object self, const py::args &a) {
        // Straight into the instance dictionary: no constructor and no write rule.
        if (PyDict_Update(instance_dict(self).ptr(), a[0].ptr()) < 0) throw py::error_already_set();
        return py::object(py::none());
    });
}

}  // namespace ruko::store
