/*
 * Builds the named tuple for one reported tree node and the dictionary type from text to that
 * record. Publishing only registers a maker for each name, and the dictionary's maker reads the
 * record back from the module.
 */
#include "ruko/algorithms/segment_types.h"

namespace ruko::algorithms::segment_types {
namespace sp = ruko::support;

namespace {
py::object make_summary(py::handle home) {
    auto typing = [](const char *n) { return sp::typing(n); };
    py::object any = typing("Any"), text = sp::builtin("str"), integer = sp::builtin("int");
    py::object rule_type = typing("Optional")[typing("Union")[py::make_tuple(text, sp::builtin("list"),
                                                                               sp::numpy().attr("ndarray"))]];
    py::list fields;
    fields.append(py::make_tuple("business_rule_or_mask", rule_type));
    fields.append(py::make_tuple("score", any));
    fields.append(py::make_tuple("number_of_samples", integer));
    fields.append(py::make_tuple("total_number_of_samples", integer));
    fields.append(py::make_tuple("raw_business_rule", text));
    fields.append(py::make_tuple("parent_business_rule", typing("Optional")[text]));
    py::object summary = typing("NamedTuple")("SegmentSummary", fields);
    // Defaults bind to the last fields: raw_business_rule gets "" and parent_business_rule None,
    // while the first four stay required. A field appended after them would shift both defaults by
    // one.
    summary.attr("__new__").attr("__defaults__") = py::make_tuple("", py::none());
    // Construction reads __defaults__ and introspection reads this map, so the two must change
    // together.
    summary.attr("_field_defaults") = py::dict(py::arg("raw_business_rule") = "", py::arg("parent_business_rule") = py::none());
    // Pickle looks a class up by module and name, so the record names its publishing module.
    summary.attr("__module__") = home.attr("__name__");
    summary.attr("__doc__") = "One node of a segment tree reported as a segment.";
    return summary;
}
}  // namespace

void publish(py::module_ m) {
    // The record's annotations name numpy's array type: both names are made on first use, so the
    // package import loads no numpy.
    py::handle home = m;  // the module outlives its own names
    sp::lazy_names(m, {{"SegmentSummary", [home] { return make_summary(home); }},
                       {"SegmentSummaryDict", [home] {
                            // Calling make_summary here instead would create a second, distinct
                            // class.
                            return sp::typing("Dict")[py::make_tuple(sp::builtin("str"), home.attr("SegmentSummary"))];
                        }}});
    sp::set_all(m, {"SegmentSummary", "SegmentSummaryDict"});
}

}  // namespace ruko::algorithms::segment_types
