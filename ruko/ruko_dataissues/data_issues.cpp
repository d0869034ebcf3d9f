/*
 * Registers a record class and a chainable builder for it in a Python module. The builder keeps
 * its state as attributes on the Python instance, and its resetting and adding methods return that
 * instance. Its last step looks the record class up by module and name at call time and passes the
 * attributes on.
 */
#include "ruko/ruko_dataissues/data_issues.h"

namespace ruko::ruko_dataissues::data_issues {
namespace sp = ruko::support;

namespace {
const char *const kModule = "ruko.ruko_dataissues.data_issues";

void publish_builder(py::module_ m) {
    sp::ClassBuilder c(kModule, "DataIssueBuilder");
    py::object str = sp::builtin("str");
    // The builder's attributes in order, with the record field each becomes.
    const char *const attributes[] = {"issue_name", "feature_name", "segment", "value"};
    // The capture copies the array of pointers to string literals, so the lambda stays valid after
    // this function returns.
    c.method("reset", {}, [attributes](const sp::Args &a) {
        py::object self = a["self"];
        for (const char *attribute : attributes) self.attr(attribute) = py::none();
        return self;
    });
    // Calling reset here gives every attribute a None value, so build can read fields that were
    // never added.
    c.method("__init__", {}, [](const sp::Args &a) {
        a["self"].attr("reset")();
        return py::none();
    });
    struct Setter {
        const char *method, *param, *attribute;
        py::object annotation;
    };
    // The keyword for add_segment is asegment_name, though it fills segment.
    const Setter setters[] = {
        {"add_issue_name", "issue_name", "issue_name", str},
        {"add_feature_name", "feature_name", "feature_name", str},
        {"add_segment", "asegment_name", "segment", str},
        {"add_value", "value", "value", sp::typing("Union")[py::make_tuple(str, sp::builtin("float"))]},
    };
    for (const Setter &s : setters) {
        // Owned strings let the lambda outlive the setters array.
        std::string param = s.param, attribute = s.attribute;
        c.method(s.method, {{s.param, sp::no_default(), sp::Kind::positional_or_keyword, s.annotation}},
                 [param, attribute](const sp::Args &a) {
                     py::object self = a["self"];
                     self.attr(attribute.c_str()) = a[param.c_str()];
                     return self;
                 });
    }
    // Builder state is kept afterwards, so a second build without reset reuses the earlier values.
    c.method("build", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        // Keywords matter: the record declares value before segment, the reverse of the builder's
        // order.
        return data_issue_class()(py::arg("name") = self.attr("issue_name"), py::arg("feature") = self.attr("feature_name"),
                                  py::arg("segment") = self.attr("segment"), py::arg("value") = self.attr("value"));
    });
    c.make_class(m, py::tuple(), "Fluent builder of one DataIssue: reset, add the fields, build.");
}
}  // namespace

void publish(py::module_ m) {
    py::object str = sp::builtin("str");
    sp::RecordSpec spec;
    spec.name = "DataIssue";
    spec.frozen = true;
    spec.fields = {{"name", str}, {"feature", str}, {"value", sp::typing("Union")[py::make_tuple(str, sp::builtin("float"))]},
                   {"segment", str}};
    sp::make_record(m, spec);
    publish_builder(m);
}

}  // namespace ruko::ruko_dataissues::data_issues
