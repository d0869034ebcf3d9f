#include "ruko/pipelines/steps.h"

#include "ruko/pipeline.h"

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
    if (spec.extra) spec.extra(c);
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

void publish(py::module_ m) {
    data::publish(m);
    declared::publish_head(m);
    stats::publish_neighbors(m);
    stats::publish(m);
    declared::publish_tail(m);
}

}  // namespace ruko::pipelines::steps
