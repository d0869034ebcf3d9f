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

py::object substitute_named_floats(py::handle obj) { return walk(sp::cached_attr("copy", "deepcopy")(obj)); }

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
    sp::def(m, spec("json_serializer", "Custom serialiser"), [](const sp::Args &a) {
        return sp::cached_attr("json", "dumps")(substitute_named_floats(a["obj"]),
                                                py::arg("cls") = sp::cached_attr(kModule, "NumpyJsonEncoder"),
                                                py::arg("allow_nan") = false);
    });
}
}  // namespace ruko::db::serializer
