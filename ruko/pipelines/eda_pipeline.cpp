/*
 * Looks for segments of a dataset's rows whose target distribution differs, and publishes the
 * Python functions, step and pipeline class that do so. The pipeline's constructor puts the
 * dataset in a store and keeps the settings on itself; init_steps passes those settings to one
 * step. The step's execute reads the dataset back from that store, builds a feature table, grows a
 * decision tree over it and writes the summary to the store, where get_EDA_summary finds it. The
 * distance functions can also be called from Python by themselves, and hellinger_distance doubles
 * as the default metric for categorical targets.
 */
#include "ruko/pipelines/eda_pipeline.h"

#include <cmath>

#include "kernels/eda_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/datasets/pandas/detail/scan_values.h"
#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/eda_decisiontree.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/name_lists.h"
#include "ruko/support/text_codes.h"

namespace ruko::pipelines::eda_pipeline {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
using sp::Kind;

namespace {

// The functions and classes are published under this name and looked up again through it, so it
// has to equal the path the module is imported by.
const char *const kModule = "ruko.pipelines.eda_pipeline";

using sp::truthy;
py::object ks_2samp() { return sp::cached_attr("scipy.stats", "ks_2samp"); }
// Returns the published Python object, not the C++ function of the same name below. Callers
// compare it by identity with the metric they were given, and that works only on the Python
// object.
py::object hellinger_distance_fn() { return sp::cached_attr(kModule, "hellinger_distance"); }

[[noreturn]] void raise_zero_division() { sp::raise(PyExc_ZeroDivisionError, "division by zero"); }

// Exactly one empty sample raises ZeroDivisionError, while two empty samples go on to the kernel.
// The kernel takes one length for both count arrays, so c.a and c.b must be indexed by the same
// categories.
py::object calculate_hellinger_distance(py::object dist1, py::object dist2) {
    eda_decisiontree::JointCounts c = eda_decisiontree::joint_counts(dist1, dist2);
    if ((c.na == 0) != (c.nb == 0)) raise_zero_division();
    return py::float_(kn::hellinger_counts(c.a.data(), c.na, c.b.data(), c.nb, c.a.size()));
}

// Distances between the longer sample and random subsets of it of the shorter one's size: the
// built-in distance from multivariate hypergeometric class counts (the law of a uniformly random
// subset), a user's statistic on real subsets chosen by a shuffled mask.
py::object subset_distance_dist(py::object parent_dist, py::object dist2, py::object statistic, py::object num_samples) {
    py::object result = sp::cached_attr("numpy", "empty")(num_samples, py::arg("dtype") = "float64");
    auto samples = static_cast<size_t>(py::len(result));
    // On equal lengths dist2 becomes the parent, because the comparison is strict.
    bool parent_first = py::len(parent_dist) > py::len(dist2);
    py::object parent = parent_first ? parent_dist : dist2, child = parent_first ? dist2 : parent_dist;
    // The quick path is chosen by identity with the published function. A Python wrapper around it
    // takes the slower path below, though it computes the same distance.
    if (statistic.is(sp::cached_attr(kModule, "calculate_hellinger_distance"))) {
        // Returning before the counts are made means that asking for no samples gives an empty
        // array even when one distribution is empty, instead of an error.
        if (samples == 0) return result;
        eda_decisiontree::JointCounts c = eda_decisiontree::joint_counts(parent, child);
        // This test has to precede the one on c.nb: with both samples empty the result is all
        // zeros, whereas an empty child against a filled parent raises.
        if (c.na == 0) {
            result.attr("fill")(0.0);
            return result;
        }
        if (c.nb == 0) raise_zero_division();
        // The function returns result, not out, so the kernel's writes must land in result's own
        // buffer. The double element type matches the float64 asked of numpy above, so no
        // conversion is called for.
        auto out = sp::as_contiguous<double>(result);
        eda_decisiontree::hellinger_null_into(c.a, c.nb, out.mutable_data(), samples);
        return result;
    }
    auto lp = static_cast<size_t>(py::len(parent)), lc = static_cast<size_t>(py::len(child));
    py::list cond_index;
    // The mask has one flag per parent row, the first lc of them true. With lp = 5 and lc = 2 it
    // starts as T, T, F, F, F; shuffling moves the flags but keeps their number, so every subset
    // has exactly 2 rows.
    for (size_t i = 0; i < lp; ++i) cond_index.append(py::bool_(i < lc));
    py::object shuffle = sp::cached_attr("numpy.random", "shuffle");
    for (size_t i = 0; i < samples; ++i) {
        shuffle(cond_index);
        // The parent is indexed with a list of booleans, so on this path it must be a type that
        // reads such a list as a mask, like a numpy array or a pandas Series. A plain list fails
        // here.
        result[py::int_(i)] = statistic(parent, parent[cond_index]);
    }
    return result;
}

py::object hellinger_distance(py::object dist1, py::object dist2) {
    eda_decisiontree::JointCounts c = eda_decisiontree::joint_counts(dist1, dist2);
    auto [distance, p] = eda_decisiontree::hellinger_test(c.a, c.na, c.b, c.nb, 1000);
    return py::make_tuple(distance, p);
}

// A text column holding pandas' NA (of the "string" dtype, or objects) as objects with None in
// its place, which the tree's clauses read as a missing text; any other column as it is.
py::object texts_with_none(py::object column) {
    py::object dtype = column.attr("dtype");
    bool strings = py::isinstance(dtype, sp::cached_attr("pandas", "StringDtype"));
    if (!strings && !py::object(dtype).equal(py::dtype("O"))) return column;
    py::array values = sp::as_array(column.attr("to_numpy")(py::arg("dtype") = "object"));
    py::array read = sp::pandas_na_as_none(values);
    // Getting the same array back means there was nothing to replace, so the column is returned
    // with its own dtype instead of being turned into objects.
    if (read.is(values)) return column;
    // The original index is kept because assigning a Series to a DataFrame column aligns on
    // labels; with a fresh index, rows could shift or turn up missing.
    return sp::pandas().attr("Series")(read, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"));
}

// The feature table of the step: one column per sensitive feature over all rows, each made
// numeric where all of its values read as numbers; the set of the columns so made of texts; and
// the date-time columns among `continuous` by name, which the table holds as float ticks (NaT
// missing) for the tree's rules to name their times. A categorical date-time column keeps its
// times as categories, NaT missing.
struct FeatureTable {
    py::object table, numeral_texts;
    py::dict times;
};
FeatureTable feature_table(py::object dataset, py::object features, py::object categorical, py::object continuous) {
    py::object pd = sp::pandas();
    // Starting from an empty frame with the names given fixes the column order to that of the
    // features, before any values are filled in.
    py::object data = pd.attr("DataFrame")(py::arg("columns") = features);
    for (py::handle name : features) data[name] = texts_with_none(dataset.attr("feature")(name));
    py::object to_numeric = pd.attr("to_numeric");
    py::object infer_dtype = sp::cached_attr("pandas.api.types", "infer_dtype");
    py::object is_datetime = sp::cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    // Results go into a copy, so that data still holds the original values when infer_dtype looks
    // at a column after its conversion.
    py::object converted = data.attr("copy")();
    py::set numeral_texts;
    py::dict times;
    for (py::handle name : data.attr("columns")) {
        py::object column = data[name];
        if (truthy(is_datetime(column.attr("dtype")))) {
            // Being categorical is tested first, so a date-time column listed under both kinds
            // stays categorical. One listed under neither falls through to to_numeric.
            if (categorical.contains(name)) continue;
            if (continuous.contains(name)) {
                converted[name] = pd.attr("Series")(algorithms::common::datetime_float_ticks(column),
                                                    py::arg("index") = column.attr("index"), py::arg("name") = name);
                times[name] = column;
                continue;
            }
        }
        try {
            // Conversion is all or nothing for a column. Texts "1", "2" become the numbers 1 and
            // 2, while "1", "x" raises and the column stays as text, since converted already holds
            // it that way.
            converted[name] = to_numeric(column);
        } catch (py::error_already_set &e) {
            // Only the two errors that mean the values don't read as numbers are swallowed;
            // anything else goes on to the caller.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            continue;
        }
        // Reached only after a successful conversion, and asks about the column as it was before.
        // "1", "2" counts as string and is recorded; the numbers 1, 2 don't, nor does a mix such
        // as 1, "2". Missing values are skipped, so they don't hide a text column.
        if (py::str(infer_dtype(column, py::arg("skipna") = true)).equal(py::str("string"))) numeral_texts.add(name);
    }
    return {converted, numeral_texts, times};
}

// Keeps the order of features, not of kinds, and drops repeats: features b, a, b with kinds a, b
// give b, a. Names must be hashable, as both lookups use sets.
py::list among(py::object features, py::object kinds) {
    py::list out;
    py::set known(kinds);
    py::set seen;
    for (py::handle name : features)
        if (known.contains(name) && !seen.contains(name)) seen.add(name), out.append(name);
    return out;
}

void execute(py::object step, py::object log, py::object pipeline) {
    py::object dataset = pipeline.attr("store").attr("dataset");
    // The default is written back to the step, so the step afterwards shows the features that were
    // really used.
    if (!truthy(step.attr("sensitive_features"))) step.attr("sensitive_features") = dataset.attr("feature_names");
    py::object features = step.attr("sensitive_features");
    snapshot_scans::refuse_text_continuous_features(features, {dataset}, dataset, "BiasEDAPipeline");
    // The Hellinger distance counts a missing target value as a category of its own; every other
    // distance (the two-sample test by default) reads it as NaN and finds nothing.
    if (!py::object(step.attr("distance_metric")).is(hellinger_distance_fn()))
        snapshot_scans::refuse_missing_target(dataset, "BiasEDAPipeline");
    // From here on the local name means the view; the store keeps the dataset it had. Target,
    // feature kinds and table are all taken from this one view, so they describe the same rows.
    dataset = ruko::datasets::pandas::scan_values::scan_view(dataset, features);
    py::object target = dataset.attr("target");
    py::list categorical = among(features, dataset.attr("categorical_features"));
    py::list continuous = among(features, dataset.attr("continuous_features"));
    auto [data, numeral_texts, times] = feature_table(dataset, features, categorical, continuous);
    log.attr("info")("Running target distribution segment analysis.");
    // The tree grows in its constructor: it learns first which features the view reads as float
    // 0/1, which ones the table holds as numeral texts and which ones as times, so that its names
    // write their values as the table holds them.
    py::object cls = sp::cached_attr("ruko.eda_decisiontree", "RukoEDADecisionTree");
    py::object tree = cls.attr("__new__")(cls);
    algorithms::common::hand_boolean_features(tree, dataset);
    eda_decisiontree::hand_text_features(tree, numeral_texts);
    if (py::len(times) > 0) eda_decisiontree::hand_time_features(tree, times);
    eda_decisiontree::leave_unread_pvalues(tree);  // the step keeps only the summary
    tree.attr("__init__")(
        py::arg("x") = data, py::arg("y") = target, py::arg("categorical") = categorical,
        py::arg("continuous") = continuous, py::arg("threshold") = step.attr("significance_threshold"),
        py::arg("distance_metric") = step.attr("distance_metric"), py::arg("min_samples") = step.attr("min_samples"));
    log.attr("info")("Getting segments with differing target distributions.");
    // This is the last action, so a run that fails earlier leaves the store's eda_summary as it
    // was.
    pipeline.attr("store").attr("eda_summary") = tree.attr("get_demographic_summary")(step.attr("simplify_segments"));
}

}  // namespace

void publish(py::module_ m) {
    py::object any_collection = sp::typing("Collection")[sp::typing("Any")];
    py::object float_type = sp::builtin("float");
    sp::lazy_names(m, {{"_SQRT2", [] { return sp::cached_attr("numpy", "sqrt")(2); }}});
    auto two_samples = [&](py::object returns) {
        return sp::signature({{"dist1", sp::no_default(), Kind::positional_or_keyword, any_collection},
                              {"dist2", sp::no_default(), Kind::positional_or_keyword, any_collection}},
                             returns);
    };
    // subset_distance_dist finds this function by its published name to choose the quick path, so
    // a rename has to be made there too.
    sp::def(m, {"calculate_hellinger_distance", kModule, "", "", two_samples(float_type)},
            [](const sp::Args &a) { return calculate_hellinger_distance(a["dist1"], a["dist2"]); });
    py::object statistic_type = sp::typing("Callable")[py::make_tuple(py::list(py::make_tuple(any_collection, any_collection)), float_type)];
    sp::def(m,
            {"calculate_subset_distance_dist", kModule, "", "",
             sp::signature({{"parent_dist", sp::no_default(), Kind::positional_or_keyword, any_collection},
                            {"dist2", sp::no_default(), Kind::positional_or_keyword, any_collection},
                            {"distance_statistic", sp::no_default(), Kind::positional_or_keyword, statistic_type},
                            {"num_samples", py::int_(1000), Kind::positional_or_keyword, sp::builtin("int")}})},
            [](const sp::Args &a) {
                return subset_distance_dist(a["parent_dist"], a["dist2"], a["distance_statistic"], a["num_samples"]);
            });
    // The name is looked up by hellinger_distance_fn, on which both the default metric and the
    // check for missing targets depend.
    sp::def(m,
            {"hellinger_distance", kModule, "", "",
             two_samples(sp::typing("Tuple")[py::make_tuple(float_type, float_type)])},
            [](const sp::Args &a) { return hellinger_distance(a["dist1"], a["dist2"]); });

    py::object metric_type = sp::typing("Callable")[py::make_tuple(
        py::list(py::make_tuple(sp::typing("List")[float_type], sp::typing("List")[float_type])),
        sp::typing("Tuple")[py::make_tuple(float_type, float_type)])];
    py::object features_type = sp::typing("List")[sp::builtin("str")];
    // execute reads these parameters from the step as attributes, so their names must match those
    // it uses. The metric's default is given as the function ks_2samp itself, not as the result of
    // calling it.
    steps::make_step(m, {.name = "GetEDASegmentsStep",
                         .doc = "Step for finding EDA clusters",
                         .params = {{"sensitive_features", sp::no_default(), {}, {}, features_type},
                                    {"distance_metric", sp::no_default(), {}, {}, metric_type, ks_2samp},
                                    {"significance_threshold", py::float_(0.05), {}, {}, float_type},
                                    {"min_samples", py::int_(1), {}, {}, sp::builtin("int")},
                                    {"simplify_segments", py::bool_(true), {}, {}, sp::builtin("bool")}},
                         .execute = execute,
                         .log_annotation = sp::cached_attr("logging", "Logger")});

    sp::ClassBuilder c(kModule, "BiasEDAPipeline");
    c.ns["TYPE"] = "EDA";
    c.method("__init__",
             {sp::annotated("dataset", py::none(), sp::cached_attr("ruko.datasets", "SimpleDataset")),
              sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
              sp::annotated("sensitive_features", py::none(), features_type),
              sp::annotated("distance_metric", py::none(), metric_type),
              sp::annotated("significance_threshold", py::float_(0.05), float_type),
              sp::annotated("min_samples", py::int_(1), sp::builtin("int")),
              sp::annotated("simplify_segments", py::bool_(true), sp::builtin("bool")),
              sp::annotated("random_seed", py::int_(13)),
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             [](const sp::Args &a) {
                 // A single string would otherwise be walked letter by letter, "age" becoming the
                 // features "a", "g" and "e".
                 sp::refuse_text_as_names(a["sensitive_features"], "sensitive_features");
                 py::object self = a["self"], dataset = a["dataset"];
                 // A table has no single truth value: say what to build from it instead.
                 if (!dataset.is_none() &&
                     !py::isinstance(dataset, sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset")))
                     sp::raise_type_error("BiasEDAPipeline needs a ruko dataset (ruko.datasets.SimpleDataset or a "
                                          "BiasDataset), not " + sp::type_name(dataset) +
                                          ": build one from the table with ruko.SimpleDatasetBuilder.dataset(table, "
                                          "label=...)");
                 // None gets past the type check above and is refused here with its own message.
                 if (!truthy(dataset)) sp::raise_value_error("A BiasEDAPipeline object needs a Dataset.");
                 py::object store = a["store"].is_none() ? sp::cached_attr("ruko.store", "Store")() : a["store"];
                 // A store passed in by the caller is changed: its dataset is replaced by the one
                 // given here, which is what execute will read.
                 store.attr("dataset") = dataset;
                 // This seeds numpy's global generator, so it also resets the random sequence for
                 // other code in the process that draws from it.
                 sp::cached_attr("numpy.random", "seed")(a["random_seed"]);
                 py::object features = a["sensitive_features"];
                 // A list given by the caller is copied, so later edits to it don't reach the
                 // pipeline. None or an empty list means all of the dataset's features.
                 self.attr("sensitive_features") =
                     truthy(features) ? features.attr("copy")() : py::object(dataset.attr("feature_names"));
                 py::object metric = a["distance_metric"];
                 // The pipeline picks the default by the kind of target: Hellinger for a
                 // categorical one, the two-sample test otherwise. The step on its own has just
                 // the latter as its default.
                 if (metric.is_none())
                     metric = truthy(dataset.attr("target_categorical")) ? hellinger_distance_fn() : ks_2samp();
                 self.attr("distance_metric") = metric;
                 self.attr("significance_threshold") = a["significance_threshold"];
                 self.attr("min_samples") = a["min_samples"];
                 self.attr("simplify_segments") = a["simplify_segments"];
                 // init_steps reads the attributes set above, so they are assigned before the base
                 // initialiser runs.
                 pipeline::pipeline_class().attr("__init__")(self, py::arg("store") = store, **a["kwargs"]);
                 self.attr("add_tag")("Bias EDA pipeline");
                 return py::none();
             });
    c.method("init_steps", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        py::list steps;
        steps.append(sp::cached_attr(kModule, "GetEDASegmentsStep")(
            py::arg("sensitive_features") = self.attr("sensitive_features"),
            py::arg("distance_metric") = self.attr("distance_metric"),
            py::arg("significance_threshold") = self.attr("significance_threshold"),
            py::arg("min_samples") = self.attr("min_samples"), py::arg("simplify_segments") = self.attr("simplify_segments")));
        // The list is replaced, not extended, so calling init_steps again doesn't leave the step
        // in twice.
        self.attr("steps") = steps;
        return py::none();
    });
    c.method("get_EDA_summary", {}, [](const sp::Args &a) {
        py::object summary;
        try {
            summary = a["self"].attr("store").attr("eda_summary");
        } catch (py::error_already_set &e) {
            // Only a missing attribute is reworded, with the original message kept in front of the
            // hint; other errors pass through unchanged.
            if (!e.matches(PyExc_AttributeError)) throw;
            sp::raise(PyExc_AttributeError, py::str(e.value()).cast<std::string>() +
                                                ": there is no summary yet; run() must succeed before get_EDA_summary()");
        }
        // The caller gets a copy, so edits to the returned summary don't alter the stored one.
        return summary.attr("copy")();
    }, nullptr, sp::deferred_attr("pandas", "DataFrame"));
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), "The Bias Exploratory Data Analysis (EDA) Pipeline");
}

}  // namespace ruko::pipelines::eda_pipeline
