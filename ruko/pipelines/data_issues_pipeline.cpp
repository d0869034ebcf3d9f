#include "ruko/pipelines/data_issues_pipeline.h"

#include "ruko/pipeline.h"
#include "ruko/pipeline_output.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/text_codes.h"

namespace ruko::pipelines::data_issues_pipeline {
namespace sp = ruko::support;
namespace st = ruko::pipelines::steps;

namespace {

const char *const kModule = "ruko.pipelines.data_issues_pipeline";

using sp::truthy;
using sp::contains;
using pipeline_output::output;
py::object nan_pair() { return py::make_tuple(sp::numpy().attr("nan"), sp::numpy().attr("nan")); }
py::object own(const char *name) { return sp::cached_attr(kModule, name); }

// A new aggregate of findings without a threshold of their own.
py::object aggregate(const char *name) {
    return output("IssueAggregate")(py::arg("name") = name, py::arg("threshold") = nan_pair());
}

// Reports one finding: the issue to the pipeline, then to its aggregate.
void report(py::object pipeline, py::object aggregate, const char *name, py::handle feature, py::handle value,
            py::handle threshold, py::handle record) {
    py::object issue = output("Issue")(py::arg("name") = name, py::arg("feature") = feature, py::arg("segment") = "all",
                                       py::arg("value") = value, py::arg("threshold") = threshold, py::arg("record") = record);
    pipeline.attr("add_issue")(issue);
    aggregate.attr("add_issue_found")(issue);
}

// The members of a set in the order they were given, then any added since (in the set's order).
py::list in_given_order(py::object members, py::object given) {
    py::list ordered;
    py::set seen;
    for (py::handle m : given)
        if (contains(members, m) && !seen.contains(m)) {
            seen.add(m);
            ordered.append(m);
        }
    for (py::handle m : members)
        if (!seen.contains(m)) ordered.append(m);
    return ordered;
}

// Each item once, in the order met.
py::list distinct(py::object items) {
    py::list out;
    py::set seen;
    for (py::handle i : items)
        if (!seen.contains(i)) {
            seen.add(i);
            out.append(i);
        }
    return out;
}

// ---------------------------------------------------------------- row checks

// The start of a row check: its aggregate, reported even when the check is off; then, when the
// step's `setting` turns the check on, the all-rows segment of the dataset the check reads.
struct RowCheck {
    py::object agg, setting, dataset;  // no dataset: the check is off
};
RowCheck start_row_check(py::object step, py::object pipeline, const char *kind, const char *setting,
                         const char *dataset_attr) {
    RowCheck check;
    check.agg = aggregate(kind);
    pipeline.attr("add_aggregate_issue")(check.agg);
    check.setting = step.attr(setting);
    if (!truthy(check.setting)) return check;
    check.dataset = step.attr(dataset_attr);
    st::add_all_rows_segment(pipeline, check.dataset);
    return check;
}

void missing_ids(py::object step, py::object, py::object pipeline) {
    auto [agg, ids, dataset] = start_row_check(step, pipeline, "missing_id", "filter_ids", "adataset");
    if (!dataset) return;
    agg.attr("total_issues_tested") = 0;
    py::object threshold = nan_pair();
    for (py::handle feature : ids) {
        py::object rows = dataset.attr("check_missing_ids")(py::arg("id_feature") = feature,
                                                            py::arg("primary_ids") = step.attr("primary_ids"));
        for (py::handle pair : rows) {
            py::object row = pair[py::int_(1)];
            report(pipeline, agg, "missing_id", feature, py::none(), threshold, row["missing_record_id"]);
        }
    }
    agg.attr("total_issues_tested") = py::int_(py::len(ids)) * dataset.attr("number_of_samples");
}

void ordering(py::object step, py::object, py::object pipeline) {
    auto [agg, orderings, dataset] = start_row_check(step, pipeline, "order_violation", "orderings", "adataset");
    if (!dataset) return;
    py::object threshold = nan_pair();
    py::object names = dataset.attr("all_feature_names");
    long long checked = 0;
    for (py::handle pair : in_given_order(orderings, step.attr("_given_orderings"))) {
        py::object first = pair[py::int_(0)], second = pair[py::int_(1)];
        if (!contains(names, first) || !contains(names, second)) continue;
        py::object rows = dataset.attr("check_column_ordering_violations")(py::arg("lt_feature") = first,
                                                                           py::arg("gt_feature") = second);
        for (py::handle found : rows) {
            py::object row = found[py::int_(1)];
            report(pipeline, agg, "order_violation", first, row[first], threshold, row["order_violation_id"]);
        }
        // Each checked pair tests every row once.
        ++checked;
        agg.attr("total_issues_tested") = py::int_(checked) * dataset.attr("number_of_samples");
    }
}

void duplicates(py::object step, py::object, py::object pipeline) {
    auto [agg, subset, dataset] =
        start_row_check(step, pipeline, "duplicate_record", "duplicate_features_subset", "dataset");
    if (!dataset) return;
    py::object threshold = nan_pair();
    py::list order = in_given_order(subset, step.attr("_given_subset"));
    py::object rows = dataset.attr("check_duplicate_row_violations")(py::arg("duplicate_features_subset") = subset,
                                                                     py::arg("ids") = step.attr("id_features"));
    for (py::handle found : rows) {
        py::object row = found[py::int_(1)];
        report(pipeline, agg, "duplicate_record", py::none(), py::tuple(row[order]), threshold, row["duplicate_record_id"]);
    }
    agg.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

// ---------------------------------------------------------------- comparison step

const char *const kOptions[] = {"search_for_missing_features", "search_for_unknown_features", "identical_feature_filter",
                                "missing_category_feature_filter", "unknown_category_feature_filter", "range_feature_filter"};

// The aggregate of each kind of data issue, in the order the aggregates are reported.
const std::pair<const char *, const char *> kAggregates[] = {
    {"Identical values", "identical_feature_values"}, {"Missing feature", "missing_feature"},
    {"Unrecognized feature", "unrecognized_feature"}, {"Missing Value", "missing_category"},
    {"Unrecognized Value", "unrecognized_category"}, {"Min value below base", "feature_value_below_minimum"},
    {"Max value above base", "feature_value_above_maximum"}};

void compare(py::object step, py::object, py::object pipeline) {
    py::object exemplar = step.attr("exemplar_dataset"), comparison = step.attr("comparison_dataset");
    py::object base_count = py::object(exemplar.attr("number_of_features")) + py::int_(1);
    py::object comparison_count = py::object(comparison.attr("number_of_features")) + py::int_(1);
    py::dict options;
    for (const char *o : kOptions) options[o] = step.attr(o);
    py::object records = own("TestDataIssuesStep").attr("get_dataset_issues")(exemplar, comparison, **options);
    st::add_all_rows_segment(pipeline, exemplar);
    // The base range of each continuous feature (and of a continuous target).
    py::dict ranges;
    py::object continuous = exemplar.attr("continuous_features");
    auto add_range = [&](py::handle name) {
        ranges[name] = py::make_tuple(exemplar.attr("feature_min")(name), exemplar.attr("feature_max")(name));
    };
    for (py::handle name : exemplar.attr("feature_names"))
        if (contains(continuous, name)) add_range(name);
    if (!truthy(exemplar.attr("target_categorical"))) add_range(exemplar.attr("target_name"));
    py::dict by_kind, aggregates;
    for (const auto &[kind, name] : kAggregates) {
        by_kind[kind] = name;
        aggregates[name] = aggregate(name);
    }
    for (py::handle found : records) {
        py::object record = py::reinterpret_borrow<py::object>(found);
        py::object kind = record.attr("name");
        // A missing text (None, pandas' NA) is reported as NaN is: a missing value, not a category.
        py::object value = sp::missing_text_as_nan(record.attr("value"));
        if (!value.is(record.attr("value")))
            record = py::type::of(record)(kind, record.attr("feature"), value, record.attr("segment"));
        py::object name = by_kind[kind];  // KeyError for any other kind
        std::string k = py::str(kind);
        py::object threshold = k == "Max value above base" || k == "Min value below base"
                                   ? py::object(ranges[record.attr("feature")])
                                   : nan_pair();
        py::object issue = output("Issue")(py::arg("name") = name, py::arg("feature") = record.attr("feature"),
                                           py::arg("segment") = record.attr("segment"), py::arg("value") = value,
                                           py::arg("threshold") = threshold);
        aggregates[name].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
        pipeline.attr("add_dataissue")(record);
    }
    for (const auto &[kind, name] : kAggregates) {
        std::string n = name;
        bool comparison_side = n == "unrecognized_feature" || n == "unrecognized_category";
        aggregates[name].attr("total_issues_tested") = comparison_side ? comparison_count : base_count;
        if (n == "missing_category" || n == "unrecognized_category")
            aggregates[name].attr("issues_found") = py::int_(py::len(aggregates[name].attr("features")));
    }
    for (const auto &[kind, name] : kAggregates) pipeline.attr("add_aggregate_issue")(aggregates[name]);
}

// ---------------------------------------------------------------- classes

void publish_steps(py::module_ m) {
    py::object dataset = sp::cached_attr("ruko.datasets", "AbstractDataset");
    py::object str_list = sp::typing("List")[sp::builtin("str")];
    py::object optional_list = sp::typing("Optional")[str_list];
    py::object pairs = sp::typing("List")[sp::typing("Tuple")[py::make_tuple(sp::builtin("str"), sp::builtin("str"))]];
    py::object sequence = sp::typing("Sequence")[sp::builtin("str")];
    py::object boolean = sp::builtin("bool");
    py::object none = py::none();
    auto p = [](const char *name, py::object default_value, py::object annotation) {
        return st::StepParam{name, std::move(default_value), {}, {}, std::move(annotation)};
    };

    st::StepSpec ids;
    ids.name = "TestMissingIDIssues";
    ids.params = {p("adataset", sp::no_default(), dataset), p("filter_ids", none, str_list), p("primary_ids", none, optional_list)};
    ids.init_kwargs = ids.execute_kwargs = true;
    ids.execute = missing_ids;
    ids.finish_init = [](py::object self, const sp::Args &a) {
        py::object names = self.attr("adataset").attr("id_feature_names");
        py::object wanted = a["filter_ids"], primary = a["primary_ids"];
        py::list kept;
        for (py::handle n : names)
            if (wanted.is_none() || (contains(wanted, n) && (primary.is_none() || !contains(primary, n)))) kept.append(n);
        self.attr("filter_ids") = kept;
    };
    st::make_step(m, ids);

    st::StepSpec order;
    order.name = "TestDataOrderingIssues";
    order.params = {p("adataset", sp::no_default(), dataset), p("orderings", sp::no_default(), pairs)};
    order.init_kwargs = order.execute_kwargs = true;
    order.execute = ordering;
    order.finish_init = [](py::object self, const sp::Args &a) {
        py::list given;
        if (!a["orderings"].is_none())
            for (py::handle o : a["orderings"]) given.append(py::make_tuple(o[py::int_(0)], o[py::int_(1)]));
        self.attr("_given_orderings") = distinct(given);
        self.attr("orderings") = py::set(given);
    };
    st::make_step(m, order);

    st::StepSpec dup;
    dup.name = "TestDataDuplicationIssues";
    dup.params = {p("dataset", sp::no_default(), dataset), p("duplicate_features_subset", none, str_list),
                  p("id_features", none, str_list)};
    dup.init_kwargs = dup.execute_kwargs = true;
    dup.execute = duplicates;
    dup.finish_init = [](py::object self, const sp::Args &a) {
        py::object d = self.attr("dataset");
        py::list ids(a["id_features"].is_none() ? py::object(d.attr("id_feature_names")) : a["id_features"]);
        self.attr("id_features") = ids;
        py::list given;
        if (a["duplicate_features_subset"].is_none()) {
            for (py::handle n : d.attr("all_feature_names"))
                if (!contains(ids, n)) given.append(n);
        } else {
            given = py::list(a["duplicate_features_subset"]);
        }
        self.attr("_given_subset") = distinct(given);
        self.attr("duplicate_features_subset") = py::set(given);
    };
    st::make_step(m, dup);

    st::StepSpec cmp;
    cmp.name = "TestDataIssuesStep";
    cmp.params = {p("exemplar_dataset", none, dataset), p("comparison_dataset", none, dataset),
                  p("search_for_missing_features", py::bool_(true), boolean),
                  p("search_for_unknown_features", py::bool_(true), boolean),
                  p("identical_feature_filter", none, sequence), p("missing_category_feature_filter", none, sequence),
                  p("unknown_category_feature_filter", none, sequence), p("range_feature_filter", none, sequence)};
    cmp.init_kwargs = cmp.execute_kwargs = true;
    cmp.execute = compare;
    cmp.extra = [dataset, boolean, sequence](sp::ClassBuilder &c) {
        using P = sp::Param;
        std::vector<P> params{sp::annotated("base_dataset", sp::no_default(), dataset),
                              sp::annotated("comparison_dataset", sp::no_default(), dataset),
                              sp::annotated("search_for_missing_features", py::bool_(true), boolean),
                              sp::annotated("search_for_unknown_features", py::bool_(true), boolean)};
        for (const char *f : {"identical_feature_filter", "missing_category_feature_filter",
                              "unknown_category_feature_filter", "range_feature_filter"})
            params.push_back(sp::annotated(f, py::none(), sequence));
        sp::FunctionSpec spec = c.spec("get_dataset_issues",
                                       "The DataIssue records of get_abstractdataset_issues for the two datasets.");
        spec.signature = sp::signature(params);
        py::object fn = sp::make_function(spec, [](const sp::Args &a) {
            py::dict options;
            for (const char *o : kOptions) options[o] = a[o];
            return sp::cached_attr("ruko.ruko_dataissues", "get_abstractdataset_issues")(a["base_dataset"],
                                                                                          a["comparison_dataset"], **options);
        });
        c.ns["get_dataset_issues"] = sp::builtin("staticmethod")(fn);
    };
    st::make_step(m, cmp);
}

// Pipeline.__init__ with a new empty step list, the store and the parent, and the further keywords.
void init_pipeline(py::object self, py::object store, py::object parent, py::object kwargs) {
    py::dict further = sp::builtin("dict")(kwargs);
    for (const char *taken : {"steps", "parent_pipeline", "store"})
        if (further.contains(taken))
            sp::raise_type_error(std::string("ruko.pipeline.Pipeline.__init__() got multiple values for keyword argument '") +
                                 taken + "'");
    further["steps"] = py::list();
    further["store"] = truthy(store) ? store : sp::cached_attr("ruko.store", "Store")();
    further["parent_pipeline"] = parent;
    pipeline::pipeline_class().attr("__init__")(self, **further);
}

void publish_pipelines(py::module_ m) {
    py::object dataset = sp::cached_attr("ruko.datasets", "AbstractDataset");
    py::object str_list = sp::typing("List")[sp::builtin("str")];
    py::object optional_list = sp::typing("Optional")[str_list];
    py::object sequence = sp::typing("Sequence")[sp::builtin("str")];
    py::object boolean = sp::builtin("bool");
    py::object store_type = sp::cached_attr("ruko.store", "Store");
    py::object pipeline_type = pipeline::pipeline_class();
    using P = sp::Param;
    P kwargs{"kwargs", sp::no_default(), sp::Kind::var_keyword};
    py::object none = py::none();

    {
        sp::ClassBuilder c(kModule, "IdentifyDataIssuesPipeline");
        c.ns["TYPE"] = "data";
        std::vector<P> params{sp::annotated("pipeline", none, pipeline_type),
                              sp::annotated("datasets", none, sp::typing("Tuple")[py::make_tuple(dataset, dataset)]),
                              sp::annotated("store", none, store_type), sp::annotated("filter_ids", none, str_list),
                              sp::annotated("search_for_missing_features", py::bool_(true), boolean),
                              sp::annotated("search_for_unknown_features", py::bool_(true), boolean)};
        for (const char *f : {"identical_feature_filter", "missing_category_feature_filter",
                              "unknown_category_feature_filter", "range_feature_filter"})
            params.push_back(sp::annotated(f, none, sequence));
        params.push_back(kwargs);
        c.method("__init__", params, [](const sp::Args &a) {
            py::object self = a["self"];
            if (!truthy(a["datasets"]))
                sp::raise_value_error("An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.");
            auto [exemplar, comparison] = sp::unpack_pair(a["datasets"]);
            self.attr("exemplar_dataset") = exemplar;
            self.attr("comparison_dataset") = comparison;
            self.attr("filter_ids") = a["filter_ids"];
            for (const char *o : kOptions) self.attr(o) = a[o];
            init_pipeline(self, a["store"], a["pipeline"], a["kwargs"]);
            return py::none();
        });
        c.method("init_steps", {}, [](const sp::Args &a) {
            py::object self = a["self"];
            if (truthy(self.attr("steps"))) return py::none();
            py::dict kw;
            kw["exemplar_dataset"] = self.attr("exemplar_dataset");
            kw["comparison_dataset"] = self.attr("comparison_dataset");
            for (const char *o : kOptions) kw[o] = self.attr(o);
            py::list steps;
            steps.append(own("TestDataIssuesStep")(**kw));
            self.attr("steps") = steps;
            return py::none();
        });
        c.make_class(m, py::make_tuple(pipeline_type));
    }
    {
        sp::ClassBuilder c(kModule, "IdentifySoloDatasetIssuesPipeline");
        c.ns["TYPE"] = "data";
        std::vector<P> params{sp::annotated("adataset", sp::no_default(), dataset), sp::annotated("pipeline", none, pipeline_type),
                              sp::annotated("store", none, store_type), sp::annotated("filter_ids", none, optional_list),
                              sp::annotated("orderings", none, sp::typing("Optional")[sp::typing("List")[sp::typing("Tuple")[py::make_tuple(sp::builtin("str"), sp::builtin("str"))]]]),
                              sp::annotated("duplicate_features_subset", none, optional_list),
                              sp::annotated("primary_ids", none, optional_list), kwargs};
        c.method("__init__", params, [](const sp::Args &a) {
            py::object self = a["self"];
            self.attr("dataset") = a["adataset"];
            for (const char *o : {"filter_ids", "orderings", "duplicate_features_subset", "primary_ids"}) self.attr(o) = a[o];
            init_pipeline(self, a["store"], a["pipeline"], a["kwargs"]);
            return py::none();
        });
        c.method("init_steps", {}, [](const sp::Args &a) {
            py::object self = a["self"];
            if (truthy(self.attr("steps"))) return py::none();
            py::object d = self.attr("dataset");
            py::list steps;
            steps.append(own("TestDataOrderingIssues")(py::arg("adataset") = d, py::arg("orderings") = self.attr("orderings")));
            steps.append(own("TestMissingIDIssues")(py::arg("adataset") = d, py::arg("filter_ids") = self.attr("filter_ids"),
                                                    py::arg("primary_ids") = self.attr("primary_ids")));
            steps.append(own("TestDataDuplicationIssues")(py::arg("dataset") = d, py::arg("duplicate_features_subset") =
                                                                                       self.attr("duplicate_features_subset")));
            self.attr("steps") = steps;
            return py::none();
        });
        c.make_class(m, py::make_tuple(pipeline_type));
    }
}

}  // namespace

void publish(py::module_ m) {
    publish_steps(m);
    publish_pipelines(m);
}

}  // namespace ruko::pipelines::data_issues_pipeline
