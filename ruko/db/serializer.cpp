#include "ruko/db/serializer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>

#include "ruko/support/values.h"

namespace ruko::db::serializer {
namespace sp = ruko::support;

namespace {
constexpr const char *kModule = "ruko.db.serializer";

bool is_sequence(py::handle obj) { return py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj); }

// Floats of any width (numpy's float32 too) and numpy booleans as JSON can hold them: special
// floats become the texts "nan", "inf" and "-inf".
py::object walk(py::handle obj) {
    // Deep structures recurse through the interpreter's own depth limit (RecursionError), never
    // past the end of the C++ stack.
    sp::RecursionGuard guard(" while walking a JSON value");
    if (is_sequence(obj)) {
        py::list out;
        for (py::handle item : obj) out.append(walk(item));
        return out;
    }
    if (py::isinstance<py::dict>(obj)) {
        py::dict out;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(obj)) out[key] = walk(value);
        return out;
    }
    // Texts and plain integers (the bulk of labels and counts) pass as they are.
    if (py::isinstance<py::str>(obj) || py::isinstance<py::int_>(obj)) return py::reinterpret_borrow<py::object>(obj);
    if (py::isinstance(obj, sp::cached_attr("numpy", "bool_"))) return py::bool_(sp::truthy(obj));
    // Numpy integers become plain ones here rather than through the encoder's per-value fallback.
    if (py::isinstance(obj, sp::cached_attr("numpy", "integer"))) return sp::builtin("int")(obj);
    bool plain_float = py::isinstance<py::float_>(obj);
    if (plain_float || py::isinstance(obj, sp::cached_attr("numpy", "floating"))) {
        double value = sp::as_double(obj);
        if (std::isnan(value)) return py::str("nan");
        if (std::isinf(value)) return py::str(value > 0 ? "inf" : "-inf");
        return plain_float ? py::reinterpret_borrow<py::object>(obj) : py::object(py::float_(value));
    }
    return py::reinterpret_borrow<py::object>(obj);
}

bool is_secret_key(py::handle key) {
    if (!py::isinstance<py::str>(key)) return false;
    std::string name = key.cast<std::string>();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    for (const char *word : {"token", "password", "passwd", "secret", "credential", "api_key", "private_key", "dsn"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

py::object mask(py::handle obj) {
    sp::RecursionGuard guard(" while walking a JSON value");
    if (py::isinstance<py::dict>(obj)) {
        py::dict out;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(obj))
            out[key] = is_secret_key(key) && !value.is_none() ? py::object(py::str("***")) : mask(value);
        return out;
    }
    if (is_sequence(obj)) {
        py::list out;
        for (py::handle item : obj) out.append(mask(item));
        return py::isinstance<py::tuple>(obj) ? py::object(py::tuple(out)) : py::object(out);
    }
    if (py::isinstance<py::str>(obj)) return py::str(mask_url_passwords(obj.cast<std::string>()));
    return py::reinterpret_borrow<py::object>(obj);
}

// Values that deepcopy returns as they are.
bool is_atomic(py::handle obj) {
    PyObject *o = obj.ptr();
    return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o);
}

// The walk of a deep copy of `obj`, without copying what the walk rebuilds anyway: plain lists,
// tuples and dictionaries are walked in place into new ones, and only their other contents are
// deep-copied (a histogram of many texts would otherwise be copied whole, then rebuilt).
py::object walk_of_copy(py::handle obj) {
    sp::RecursionGuard guard(" while walking a JSON value");
    PyObject *o = obj.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        py::list out;
        // Texts, integers and the like pass as they are, without a call per item.
        for (py::handle item : obj)
            out.append(is_atomic(item) && !PyFloat_CheckExact(item.ptr()) ? py::reinterpret_borrow<py::object>(item)
                                                                          : walk_of_copy(item));
        return out;
    }
    if (PyDict_CheckExact(o)) {
        py::dict out;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(obj))
            out[is_atomic(key) ? py::reinterpret_borrow<py::object>(key) : sp::cached_attr("copy", "deepcopy")(key)] =
                walk_of_copy(value);
        return out;
    }
    if (is_atomic(obj)) return walk(obj);
    return walk(sp::cached_attr("copy", "deepcopy")(obj));
}

// JSON text as json.dumps writes it with the serialiser's options (", " and ": " separators,
// non-ASCII characters escaped), for values made only of plain lists, tuples, dictionaries with
// text keys, texts, integers, finite floats, booleans and None. Anything else (special floats,
// other keys, objects for the encoder's `default`) is left to json.dumps, with its own errors.
class PlainJson {
  public:
    bool write(PyObject *o, int depth = 0) {
        if (depth > kMaxDepth) return false;
        if (o == Py_None) return put("null");
        if (o == Py_True) return put("true");
        if (o == Py_False) return put("false");
        if (PyUnicode_CheckExact(o)) return text(o);
        if (PyLong_CheckExact(o)) return integer(o);
        if (PyFloat_CheckExact(o)) return real(PyFloat_AS_DOUBLE(o));
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            PyObject **items = PySequence_Fast_ITEMS(o);
            out_ += '[';
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) out_ += ", ";
                if (!write(items[i], depth + 1)) return false;
            }
            out_ += ']';
            return true;
        }
        if (PyDict_CheckExact(o)) {
            PyObject *key, *value;
            Py_ssize_t at = 0;
            bool first = true;
            out_ += '{';
            while (PyDict_Next(o, &at, &key, &value)) {
                if (!PyUnicode_CheckExact(key)) return false;
                if (!first) out_ += ", ";
                first = false;
                if (!text(key)) return false;
                out_ += ": ";
                if (!write(value, depth + 1)) return false;
            }
            out_ += '}';
            return true;
        }
        return false;
    }
    const std::string &result() const { return out_; }

  private:
    static constexpr int kMaxDepth = 200;
    std::string out_;

    bool put(const char *s) {
        out_ += s;
        return true;
    }

    void escape_unit(unsigned code) {
        static const char hex[] = "0123456789abcdef";
        char buffer[6] = {'\\', 'u', hex[(code >> 12) & 0xf], hex[(code >> 8) & 0xf], hex[(code >> 4) & 0xf], hex[code & 0xf]};
        out_.append(buffer, 6);
    }

    bool text(PyObject *o) {
        if (!PyUnicode_IS_READY(o)) return false;
        const int kind = PyUnicode_KIND(o);
        const void *data = PyUnicode_DATA(o);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        out_ += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
                out_ += static_cast<char>(c);
                continue;
            }
            switch (c) {
                case '\\': out_ += "\\\\"; break;
                case '"': out_ += "\\\""; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (c >= 0x10000) {  // a surrogate pair, as JSON writes characters beyond 16 bits
                        const Py_UCS4 v = c - 0x10000;
                        escape_unit(0xd800 | ((v >> 10) & 0x3ff));
                        escape_unit(0xdc00 | (v & 0x3ff));
                    } else {
                        escape_unit(c);
                    }
            }
        }
        out_ += '"';
        return true;
    }

    bool integer(PyObject *o) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) {
            PyObject *repr = PyObject_Repr(o);
            if (!repr) throw py::error_already_set();
            out_ += py::reinterpret_steal<py::str>(repr).cast<std::string>();
            return true;
        }
        out_ += std::to_string(v);
        return true;
    }

    bool real(double v) {
        if (!std::isfinite(v)) return false;
        char *repr = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!repr) throw py::error_already_set();
        out_ += repr;
        PyMem_Free(repr);
        return true;
    }
};

py::object substitute_named_floats(py::handle obj) { return walk_of_copy(obj); }

py::object encoder_default(const sp::Args &a) {
    py::object o = a["o"];
    py::module_ np = sp::numpy();
    if (py::isinstance(o, np.attr("integer"))) return sp::builtin("int")(o);
    if (py::isinstance(o, np.attr("floating"))) return sp::builtin("float")(o);
    if (py::isinstance(o, np.attr("bool_"))) return sp::builtin("bool")(o);
    if (py::bool_(sp::cached_attr("dataclasses", "is_dataclass")(o)) && !py::isinstance<py::type>(o))
        return sp::builtin("vars")(o);
    return sp::cached_attr("json", "JSONEncoder").attr("default")(a["self"], o);
}
}  // namespace

std::string mask_url_passwords(const std::string &text) {
    if (text.find("://") == std::string::npos) return text;
    static const std::regex url_password(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@]*:)\S*@)");
    return std::regex_replace(text, url_password, "$1***@");
}

py::object mask_secrets(py::handle value) { return mask(value); }

void publish(py::module_ m) {
    sp::ClassBuilder encoder(kModule, "NumpyJsonEncoder");
    encoder.method("default", {{"o"}}, encoder_default);
    encoder.make_class(m, py::make_tuple(sp::cached_attr("json", "JSONEncoder")),
                       "Extend default JSON behaviour to support numpy values");

    auto spec = [](const char *name, const char *doc) {
        return sp::FunctionSpec{name, kModule, name, doc ? doc : "", sp::signature({{"obj"}})};
    };
    sp::def(m, spec("_walk_object_for_floats", nullptr), [](const sp::Args &a) { return walk(a["obj"]); });
    sp::def(m, spec("substitute_named_floats", "A copy of `obj` with NaN and infinities as the texts \"nan\", \"inf\", \"-inf\"."),
            [](const sp::Args &a) { return substitute_named_floats(a["obj"]); });
    sp::def(m, spec("json_serializer", "Custom serialiser"), [](const sp::Args &a) -> py::object {
        // A plain value has no special float for the copy to replace, and copying it changes no
        // text: it is written as it stands.
        PlainJson plain;
        if (plain.write(a["obj"].ptr())) return py::str(plain.result());
        return sp::cached_attr("json", "dumps")(substitute_named_floats(a["obj"]),
                                                py::arg("cls") = sp::cached_attr(kModule, "NumpyJsonEncoder"),
                                                py::arg("allow_nan") = false);
    });
}
}  // namespace ruko::db::serializer
