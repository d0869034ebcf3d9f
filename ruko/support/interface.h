// Building blocks for abstract interfaces (abc.ABCMeta classes): methods and properties whose
// signatures carry the declared annotations, made as real Python objects for abc.ABCMeta.
#pragma once
#include "ruko/support/support.h"

namespace ruko::support::interface {

// Shorthands for the names used in annotations.
using support::builtin;
using support::typing;
// `generic[args...]`, e.g. subscript(typing("Dict"), {str, str}).
py::object subscript(py::object generic, std::vector<py::object> args);

struct Parameter {
    Parameter(std::string name_, py::object annotation_ = support::no_default(),
              py::object default_ = support::no_default())
        : name(std::move(name_)), annotation(std::move(annotation_)), default_value(std::move(default_)) {}
    std::string name;
    py::object annotation;
    py::object default_value;
};

struct MethodSpec {
    MethodSpec(std::string name_, std::vector<Parameter> params_ = {}, py::object returns_ = support::no_default(),
               std::string doc_ = {}, bool is_abstract_ = true)
        : name(std::move(name_)), params(std::move(params_)), returns(std::move(returns_)), doc(std::move(doc_)),
          is_abstract(is_abstract_) {}
    std::string name;
    std::vector<Parameter> params;  // without self
    py::object returns;
    std::string doc;
    bool is_abstract;
};

// A method whose body does nothing and returns None, marked abstract when asked.
py::object abstract_method(const std::string &owner, const std::string &module, const MethodSpec &spec);

// A property whose getter (and setter, when `settable`) is abstract.
py::object abstract_property(const std::string &owner, const std::string &module, const std::string &name,
                             py::object annotation, const char *doc, bool settable,
                             py::object setter_annotation = support::no_default());

}  // namespace ruko::support::interface
