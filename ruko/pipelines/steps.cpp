#include "ruko/pipelines/steps.h"

#include "ruko/pipeline.h"
#include "ruko/support/arrays.h"

namespace ruko::pipelines::steps {
namespace sp = ruko::support;

py::object make_step(py::module_ m, const StepSpec &spec) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), spec.name);
    std::vector<sp::Param> params;
    for (const StepParam &p : spec.params)
        params.push_back({p.name, p.default_value,
                          spec.keyword_only ? sp::Kind::keyword_only : sp::Kind::positional_or_keyword, p.annotation});
    if (spec.init_kwargs) params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    std::vector<StepParam> stored = spec.params;
    auto finish = spec.finish_init;
    bool init_kwargs = spec.init_kwargs;
    c.method("__init__", params, [stored, finish, init_kwargs](const sp::Args &a) {
        py::object self = a["self"];
        if (init_kwargs) self.attr("kwargs") = a["kwargs"];
        for (const StepParam &p : stored) {
            py::object value = a[p.name.c_str()];
            if (p.replace_false && !py::bool_(value)) value = p.replace_false();
            self.attr((p.attribute.empty() ? p.name : p.attribute).c_str()) = value;
        }
        if (finish) finish(self, a);
        return py::none();
    });
    std::vector<sp::Param> execute_params{{"log", sp::no_default(), sp::Kind::positional_or_keyword, spec.log_annotation},
                                          {"pipeline"}};
    if (spec.execute_kwargs) execute_params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    sp::FunctionSpec fn = c.spec("execute", spec.execute_doc);
    execute_params.insert(execute_params.begin(), sp::Param{"self"});
    fn.signature = sp::signature(execute_params, spec.execute_returns);
    Execute execute = spec.execute;
    c.ns["execute"] = sp::make_function(fn, [execute](const sp::Args &a) {
        execute(a["self"], a["log"], a["pipeline"]);
        return py::none();
    });
    return c.make_abc(m, py::make_tuple(pipeline::step_class()), spec.doc);
}

void add_all_rows_segment(py::object pipeline, py::object dataset) {
    py::object store = pipeline.attr("store");
    if (!py::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks"), rules = store.attr("segment_business_rules");
    if (!masks.contains("all")) {
        masks["all"] = sp::numpy().attr("array")(py::list());
        rules["all"] = "all";
    }
    py::object segment = sp::cached_attr("ruko.pipeline_output", "SegmentBuilder")()
                             .attr("reset")()
                             .attr("add_name")("all")
                             .attr("add_business_rule")(rules["all"])
                             .attr("add_global_tag")(true)
                             .attr("add_mask")(masks["all"])
                             .attr("add_number_of_samples")(dataset.attr("number_of_samples"))
                             .attr("build")();
    pipeline.attr("add_segment")(segment);
}

bool truthy(py::handle o) { return sp::checked(PyObject_IsTrue(o.ptr())) != 0; }
bool compare(py::handle a, py::handle b, int op) { return truthy(sp::checked(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }
bool contains(py::handle container, py::handle item) {
    return sp::checked(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

void add_thresholds(py::object store, const char *step_name, const std::vector<std::pair<const char *, py::object>> &entries) {
    store.attr("set_default")("thresholds", py::list());
    py::object thresholds = store.attr("thresholds");
    for (const auto &[name, value] : entries) thresholds.attr("append")(py::make_tuple(step_name, name, value));
}

std::vector<std::uint8_t> mask_flags(py::handle mask, size_t n) {
    py::object as_bool = sp::cached_attr("numpy", "asarray")(mask, py::arg("dtype") = sp::cached_attr("numpy", "bool_"));
    py::array_t<std::uint8_t> a = sp::as_contiguous<std::uint8_t>(as_bool.attr("astype")("uint8"));
    if (a.ndim() != 1 || static_cast<size_t>(a.size()) != n)
        sp::raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                         std::to_string(n) + " but size of corresponding boolean axis is " +
                                         std::to_string(a.size()));
    return std::vector<std::uint8_t>(a.data(), a.data() + n);
}

bool holds(py::object store, const char *key) { return py::hasattr(store, key); }

void publish(py::module_ m) {
    data::publish(m);
    segments::publish_head(m);
    declared::publish_head(m);
    stats::publish_neighbors(m);
    stats::publish(m);
    declared::publish_tail(m);
    leakage::publish(m);
    segments::publish_tail(m);
}

}  // namespace ruko::pipelines::steps
