// The steps and functions of the catalogue whose work belongs to the segmentation and leakage
// pipelines: their classes, parameters and defaults are declared here; until that work
// is built, running one raises NotImplementedError naming it.
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::steps::declared {
namespace sp = ruko::support;

namespace {

// The returned closure holds its own copy of `name`, because the class built from the spec calls
// it long after the spec passed to `declare` is gone. The three execute arguments are ignored, so
// the error does not depend on the log or the pipeline.
Execute not_built(const std::string &name) {
    return [name](py::object, py::object, py::object) {
        sp::raise(PyExc_NotImplementedError, name + " is not available in this version of ruko");
    };
}

// Takes the spec by value since it overwrites `execute`; whatever a caller put there is lost. Only
// `execute` raises: the class can still be constructed, and its parameters are stored as for any
// other step.
void declare(py::module_ m, StepSpec spec) {
    spec.execute = not_built(spec.name);
    make_step(m, spec);
}

// Counterpart of `declare` for plain functions: the signature is published in full, and the error
// comes only when the function is called.
void function(py::module_ m, const char *name, std::vector<sp::Param> params, py::object returns = sp::no_default(),
              const char *doc = "") {
    // An owning copy for the closure, which outlives this call and so should not rely on the
    // caller's pointer.
    std::string label = name;
    sp::def(m, {name, "", "", doc, sp::signature(params, returns)}, [label](const sp::Args &) -> py::object {
        sp::raise(PyExc_NotImplementedError, label + " is not available in this version of ruko");
    });
}

py::object metric(const char *name) { return sp::cached_attr("ruko.metrics", name); }
py::object measure(const char *name) { return sp::cached_attr("ruko.measures", name); }
// Builds a new list at each call, so that two steps never share one default list that either could
// change.
py::object one_of(py::object f) {
    py::list l;
    l.append(f);
    return l;
}
const char *kGroupLabelDoc = "Step for generating cluster labels";

}  // namespace

void publish_head(py::module_ m) {
    py::object list_type = sp::typing("List");
    py::object none = py::none();
    declare(m, {.name = "GetGroupLabelStep",
                .doc = kGroupLabelDoc,
                .params = {{"nr_groups", none}, {"cluster_labels", none}, {"group_def", none}}});
    function(m, "generate_cluster_labels",
             {{"data"}, {"seed", py::int_(2)}, {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
             sp::cached_attr("numpy", "ndarray"));
    // In `fit_metrics` the lambda fills the `replace_false` slot, not `make_default`. An explicit
    // None or an empty list therefore also becomes a new list holding accuracy, while
    // `bias_metric` has its function as a plain default and keeps a None it is given.
    declare(m, {.name = "FitSegmentStep",
                .doc = " Fit a model to every segment in the training dataset\n"
                       "    :param model: the model wrapper fitted and used to predict every segment\n"
                       "    :param fit_metrics: metrics judging how well the model fits each segment (default: accuracy)\n"
                       "    :param bias_metric: the metric encoding the fairness definition; its difference between the\n"
                       "        privileged and unprivileged rows ranks the segments by bias (default: true_pos_rate)\n"
                       "    :param train_model_segment: train the model on each segment instead of once on all rows",
                .params = {{"model", sp::no_default(), {}, {}, sp::cached_attr("ruko.model", "Model")},
                           {"fit_metrics", none, {}, [] { return one_of(metric("accuracy")); },
                            list_type[sp::typing("Callable")]},
                           {"bias_metric", metric("true_pos_rate")},
                           {"train_model_segment", py::bool_(false)}}});
    // With `execute_kwargs` set, `execute` also accepts keywords it does not know.
    // `execute_returns` is the None object, which differs from `no_default()`, the value for no
    // annotation.
    declare(m, {.name = "RankBiasedSegmentsStep", .params = {{"cutoff", py::float_(0.4)}}, .execute_kwargs = true,
                .execute_returns = none});
}

void publish_tail(py::module_ m) {
    py::object corrcoef = sp::cached_attr("numpy", "corrcoef");
    auto leakage = [&](const char *name, const char *what) {
        // `what` is turned into a std::string before the comparison, since `==` on two char
        // pointers would compare addresses. "target" selects the target wording, and any other
        // word selects the protected-feature wording.
        std::string doc = std::string("Assess whether there is ") + what +
                          " leakage: whether the features used by the model are highly correlated with the " +
                          (std::string(what) == "target" ? "target" : "demographic (protected) feature") +
                          ".\n:param issue_metric: default numpy's corrcoef\n:param issue_threshold: default 0.9\n"
                          ":param group_threshold: rows below which a segment is a low-volume group";
        // The spec holds only a pointer into the local `doc`, so the class has to be made before
        // this lambda returns.
        declare(m, {.name = name,
                    .doc = doc.c_str(),
                    .params = {{"issue_metric", corrcoef}, {"issue_threshold", py::float_(0.9)}, {"group_threshold", py::int_(1000)}}});
    };
    leakage("TargetLeakageStep", "target");
    leakage("DemographicLeakageStep", "demographic");
    // The four measures are fetched while the class is being declared, so `ruko.measures` must be
    // importable when the catalogue is published.
    declare(m, {.name = "GetTreeSegmentLabelStep",
                .doc = kGroupLabelDoc,
                .params = {{"proxy_threshold", py::float_(0.5)},
                           {"skew_threshold", py::float_(0.2)},
                           {"correlation_threshold", py::float_(0.2)},
                           {"group_threshold", py::int_(1000)},
                           {"max_tree_depth", py::int_(5)},
                           {"continuous_continuous_measure", measure("pearsons")},
                           {"categorical_categorical_measure", measure("cramersv")},
                           {"binary_continuous_measure", measure("pointbiserial")},
                           {"categorical_continuous_measure", measure("rankbiserial")}}});
}

}  // namespace ruko::pipelines::steps::declared
