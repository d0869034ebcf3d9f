/*
 * Builds the Python functions and properties that make up an abstract interface class. Both
 * builders fill a function spec, pair it with a signature and a body that returns None, and mark
 * the result abstract where asked. Nothing here creates the class itself; the caller gets loose
 * objects to put in its namespace.
 */
#include "ruko/support/interface.h"

namespace ruko::support::interface {
namespace sp = ruko::support;

// Python passes X[a] the bare value and X[a, b] one tuple, so a single argument must not be
// wrapped: {int} indexes with int, {str, int} with (str, int). An empty list indexes with the
// empty tuple.
py::object subscript(py::object generic, std::vector<py::object> args) {
    if (args.size() == 1) return generic[args[0]];
    py::tuple tuple(args.size());
    for (size_t i = 0; i < args.size(); ++i) tuple[i] = args[i];
    return generic[tuple];
}

namespace {
sp::FunctionSpec function_spec(const std::string &owner, const std::string &module, const std::string &name,
                               const std::string &doc, py::object signature) {
    sp::FunctionSpec spec;
    spec.name = name;
    spec.qualname = owner + "." + name;
    spec.module = module;
    spec.doc = doc;
    spec.signature = std::move(signature);
    return spec;
}
}  // namespace

py::object abstract_method(const std::string &owner, const std::string &module, const MethodSpec &m) {
    std::vector<sp::Param> params{{"self"}};
    for (const Parameter &p : m.params) {
        sp::Param param{p.name};
        param.default_value = p.default_value;
        param.annotation = p.annotation;
        params.push_back(param);
    }
    py::object fn = sp::make_function(function_spec(owner, module, m.name, m.doc, sp::signature(params, m.returns)),
                                      [](const sp::Args &) { return py::object(py::none()); });
    return m.is_abstract ? sp::abstract(fn) : fn;
}

py::object abstract_property(const std::string &owner, const std::string &module, const std::string &name,
                             py::object annotation, const char *doc, bool settable, py::object setter_annotation) {
    // A std::string must not be built from a null pointer, so a null doc becomes empty text here
    // and None for the property below.
    std::string text = doc ? doc : "";
    py::object getter = sp::abstract(
        sp::make_function(function_spec(owner, module, name, text, sp::signature({{"self"}}, annotation)),
                          [](const sp::Args &) { return py::object(py::none()); }));
    py::object setter = py::none();
    if (settable) {
        sp::Param value{"value"};
        value.annotation = setter_annotation;
        setter = sp::abstract(
            sp::make_function(function_spec(owner, module, name, "", sp::signature({{"self"}, value})),
                              [](const sp::Args &) { return py::object(py::none()); }));
    }
    // The deleter is None, so deleting the attribute raises AttributeError.
    return sp::builtin("property")(getter, setter, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

}  // namespace ruko::support::interface
