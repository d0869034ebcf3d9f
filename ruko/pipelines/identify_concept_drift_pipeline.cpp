/*
 * Measures how far the relation between each feature and the target has moved between two
 * datasets, and tests the result against thresholds. The pipeline builds two steps on its first
 * run. The calculation step takes a pair of class tables per feature, keeps each measure's largest
 * value over the class columns and writes them to the store. The test step then reads those values
 * from the store, so it has to run second. Built-in measures are computed directly on float64
 * tables, and other measures or tables go through the Python callables.
 */
#include "ruko/pipelines/identify_concept_drift_pipeline.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kernels/drift.h"
#include "kernels/sorting.h"
#include "ruko/drift_measures.h"
#include "ruko/support/arrays.h"
#include "ruko/support/real_values.h"

#include "ruko/pipeline.h"
#include "ruko/pipelines/identify_drift_pipeline.h"
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::identify_concept_drift_pipeline {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
namespace drift = ruko::pipelines::identify_drift_pipeline;
using steps::StepSpec;

namespace {

using sp::truthy;

// Tells the shared threshold test which step field lists the measures, which store key holds their
// values and how these are nested. The store key must match the one `calculate` writes at its end.
const drift::DriftTest kConceptTest{"concept_drift", "Identifying concept drift issues.", "concept_drift_measures",
                                    "concept_drift_measure_values", drift::Layout::concept_feature};

// A value that is a real number and NaN, or None: a measure that could not be computed.
bool is_nan(py::handle v) {
    if (v.is_none()) return true;
    // Integers and other types that are not floats count as real values and leave here, before the
    // conversion to double.
    if (!py::isinstance<py::float_>(v) && !py::isinstance(v, sp::cached_attr("numpy", "floating"))) return false;
    return std::isnan(py::reinterpret_borrow<py::float_>(py::float_(py::reinterpret_borrow<py::object>(v))).cast<double>());
}

// Compares through Python, so values of a custom measure keep their own type and its ordering.
bool greater(py::handle a, py::handle b) { return sp::compare(a, b, Py_GT); }

// The class columns of both tables as float64 vectors (column i of each), when the built-in
// measures would read them natively: real tables of equal row counts with at least one column.
struct ColumnPairs {
    std::vector<std::vector<double>> base, comparison;
};
std::optional<ColumnPairs> column_pairs(py::object base_table, py::object comparison_table, py::ssize_t columns) {
    // An empty answer is no error: it sends the caller to the Python callables, which get the
    // tables as they are.
    if (!py::isinstance<py::array>(base_table) || !py::isinstance<py::array>(comparison_table)) return std::nullopt;
    py::array a = base_table, b = comparison_table;
    // The dimension test stands first because `shape(1)` does not exist on a one-dimensional
    // array. The second table may be wider than `columns`, since its extra columns are not read,
    // but not narrower.
    if (a.ndim() != 2 || b.ndim() != 2 || columns < 1 || a.shape(0) < 1 || a.shape(0) != b.shape(0) ||
        b.shape(1) < columns || sp::dtype_kind(a) != 'f' || sp::dtype_kind(b) != 'f' || a.itemsize() != 8 || b.itemsize() != 8)
        return std::nullopt;
    auto ca = sp::as_contiguous<double>(a), cb = sp::as_contiguous<double>(b);
    ColumnPairs pairs;
    for (const auto &[table, out] : {std::pair{&ca, &pairs.base}, std::pair{&cb, &pairs.comparison}}) {
        const auto rows = static_cast<size_t>(table->shape(0)), width = static_cast<size_t>(table->shape(1));
        for (py::ssize_t c = 0; c < columns; ++c) {
            std::vector<double> column(rows);
            // The contiguous copy is row by row, so with a width of 3 the value in row 2, column 1
            // is at index 2 * 3 + 1 = 7.
            for (size_t r = 0; r < rows; ++r) column[r] = table->data()[r * width + static_cast<size_t>(c)];
            out->push_back(std::move(column));
        }
    }
    return pairs;
}

// A built-in concept measure of one pair of class columns, as its own call computes it.
double builtin_measure(kn::ConceptMeasure kind, std::vector<double> u, std::vector<double> v) {
    switch (kind) {
        case kn::ConceptMeasure::earth_mover_distance:
            // The earth mover's distance depends on the values and not on their rows, so each
            // vector is sorted by itself. The vectors are taken by value to leave the caller's
            // columns in order for the next measure. `nan_last_less` gives NaN a fixed place; with
            // a plain less-than, NaN would break the ordering that `std::sort` requires.
            std::sort(u.begin(), u.end(), kn::nan_last_less);
            std::sort(v.begin(), v.end(), kn::nan_last_less);
            return kn::wasserstein_sorted(u.data(), u.size(), v.data(), v.size());
        case kn::ConceptMeasure::jensen_shannon_distance:
            // This measure and the next pair the vectors row by row, so they must not be sorted.
            // Both are given one length, which is why `column_pairs` insists on equal row counts.
            return kn::jensen_shannon(u.data(), v.data(), u.size());
        case kn::ConceptMeasure::kl_divergence:
            return kn::relative_entropy(u.data(), v.data(), u.size());
    }
    throw std::logic_error("not a concept drift measure");
}

// The largest value of the measure over the class columns, by the rule below.
double largest(kn::ConceptMeasure kind, const ColumnPairs &pairs) {
    // Index 0 exists because `column_pairs` refuses tables without a column.
    double best = builtin_measure(kind, pairs.base[0], pairs.comparison[0]);
    for (size_t i = 1; i < pairs.base.size(); ++i) {
        double w = builtin_measure(kind, pairs.base[i], pairs.comparison[i]);
        if (std::isnan(w)) continue;
        // A NaN start gives way to the first real value: NaN, 0.2, 0.1 yields 0.2.
        if (std::isnan(best) || w > best) best = w;
    }
    return best;
}

// The tables give both datasets the same pooled classes, so column i of each is one feature
// class; the value of a measure is its largest value over the classes, NaN classes (a class
// absent from one dataset) left out, NaN only when every class is NaN.
void calculate(py::object step, py::object log, py::object pipeline) {
    py::object datasets = step.attr("datasets");
    py::object base = datasets[py::int_(0)], comparison = datasets[py::int_(1)];
    (void)truthy(step.attr("threshold_on_siginificance"));
    py::object store = pipeline.attr("store");
    // Makes sure the store has the "all" segment, which the threshold test reports later.
    drift::prepare_segments(store, base);
    py::object tables = sp::cached_attr("ruko.datasets.utils", "calculate_conditional_probs")(
        base, comparison, py::arg("number_of_bins") = step.attr("number_of_bins"));
    py::object measures = step.attr("concept_drift_measures");
    py::dict result;
    for (auto item : tables.attr("items")()) {
        py::object feature = item[py::int_(0)], pair = item[py::int_(1)];
        py::object base_table = pair[py::int_(0)], comparison_table = pair[py::int_(1)];
        py::dict values;
        // The dict is entered before it is filled, so a feature keeps its entry even when there
        // are no measures.
        result[feature] = values;
        // A table with one dimension counts as having no columns. That rules out the direct path
        // and leaves only the first measure call below.
        auto columns = py::len(base_table.attr("shape")) > 1 ? base_table.attr("shape")[py::int_(1)].cast<py::ssize_t>() : 0;
        std::optional<ColumnPairs> pairs = column_pairs(base_table, comparison_table, columns);
        for (py::handle measure : measures) {
            // Decided per measure, so one list can mix built-in measures, computed directly, with
            // custom callables.
            auto kind = drift_measures::builtin_concept_measure(measure);
            if (pairs && kind) {
                values[drift_measures::builtin_name(*kind)] = sp::float64(largest(*kind, *pairs));
                continue;
            }
            auto column = [&](py::object table, py::ssize_t i) {
                return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            };
            // The first class is called outside the loop because its result also supplies the name
            // under which the value is stored. Later calls read only the `value` attribute, so a
            // custom measure must return a pair that has one.
            auto [name, first] = sp::unpack_pair(measure(column(base_table, 0), column(comparison_table, 0)));
            py::object measure_name = name;
            auto source = [&] { return sp::ValueSource{"concept drift measure", measure_name, "feature", feature}; };
            sp::check_real_value(first, true, source);
            py::object best = first;
            for (py::ssize_t i = 1; i < columns; ++i) {
                py::object w = measure(column(base_table, i), column(comparison_table, i)).attr("value");
                // Checked before the NaN test and the comparison, so a result that is no number is
                // reported with its measure and feature instead of failing inside a comparison.
                sp::check_real_value(w, true, source);
                if (is_nan(w)) continue;
                if (is_nan(best) || greater(w, best)) best = w;
            }
            values[name] = best;
        }
    }
    store.attr("concept_drift_measure_values") = result;
    log.attr("info")("Calculated concept drift measures");
}

void publish_steps(py::module_ m) {
    StepSpec test;
    test.name = "TestConceptDriftMeasureIssue";
    // `test.doc` is a plain pointer into this string, so the string has to live until `make_step`
    // has returned.
    std::string doc = drift::threshold_test_doc("each feature's concept drift measure values");
    test.doc = doc.c_str();
    test.params = {{"threshold_interval", py::make_tuple(0.5, 1.0)},
                   {"threshold_lookup", py::none(), "", [] { return py::object(py::dict()); }},
                   {"concept_drift_measures", py::none()},
                   {"ignore_upper_threshold", py::bool_(false)},
                   {"ignore_lower_threshold", py::bool_(false)},
                   drift::lower_tested_step_param()};
    test.execute_kwargs = true;
    test.execute = [](py::object step, py::object log, py::object pipeline) {
        drift::test_drift_values(step, log, pipeline, kConceptTest);
    };
    steps::make_step(m, test);

    StepSpec calc;
    calc.name = "CalculateConceptDriftMetricsStep";
    calc.doc = "Step for calculating concept drift metrics";
    calc.params = {{"datasets", py::none()},
                   {"concept_drift_measures", py::none()},
                   {"threshold_on_significance", py::bool_(false), "threshold_on_siginificance"},
                   {"number_of_bins", py::int_(10)}};
    calc.init_kwargs = true;
    calc.execute = calculate;
    steps::make_step(m, calc);
}

void publish_pipeline(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "IdentifyConceptDriftPipeline");
    c.ns["TYPE"] = "identify-concept-drift";
    std::vector<sp::Param> params = drift::pair_pipeline_params("concept_drift_measures", 0.05);
    // `ignore_lower` is true by default here, unlike in the feature and target pipelines. With the
    // default interval (0.05, 1.0) a value of 0.02 is therefore no issue, while 1.3 is one. A
    // caller who sets `ignore_upper` must also clear `ignore_lower`, or the argument check refuses
    // the call.
    for (sp::Param p : {sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
                        sp::annotated("number_of_bins", py::int_(10), sp::builtin("int")),
                        sp::annotated("ignore_lower", py::bool_(true), sp::builtin("bool")),
                        sp::annotated("ignore_upper", py::bool_(false), sp::builtin("bool")), drift::lower_tested_param(),
                        sp::Param{"kwargs", sp::no_default(), sp::Kind::var_keyword}})
        params.push_back(std::move(p));
    c.method("__init__", params, [](const sp::Args &a) {
        py::object self = a["self"];
        drift::check_pipeline_arguments(a, "IdentifyConceptDriftPipeline", "  ");
        py::object measures = a["concept_drift_measures"];
        self.attr("concept_drift_measures") =
            truthy(measures) ? measures : sp::cached_attr("ruko.drift_measures", "CONCEPT_DRIFT_MEASURES");
        // The same keywords go to the base constructor below and, through `self.kwargs`, to the
        // calculation step.
        py::dict kwargs = a["kwargs"];
        self.attr("kwargs") = kwargs;
        self.attr("number_of_bins") = a["number_of_bins"];
        py::list steps;
        drift::set_pair_fields(self, a);
        self.attr("ignore_lower") = a["ignore_lower"];
        self.attr("ignore_upper") = a["ignore_upper"];
        self.attr("lower_tested_measures") = a["lower_tested_measures"];
        py::object store = drift::pipeline_store(a);
        store.attr("set_default")("concept_drift_measures", py::dict());
        // The base starts with an empty step list, which is what lets `init_steps` build the steps
        // later.
        pipeline::pipeline_class().attr("__init__")(self, py::arg("steps") = steps, py::arg("store") = store,
                                                    py::arg("parent_pipeline") = a["pipeline"], **kwargs);
        return py::none();
    });
    c.method("init_steps", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        // Steps already present are kept, so a second run does not build them again.
        if (truthy(self.attr("steps"))) return py::none();
        py::module_ mod = sp::import("ruko.pipelines.identify_concept_drift_pipeline");
        py::list built;
        built.append(mod.attr("CalculateConceptDriftMetricsStep")(
            py::arg("datasets") = self.attr("datasets"), py::arg("concept_drift_measures") = self.attr("concept_drift_measures"),
            py::arg("number_of_bins") = self.attr("number_of_bins"), **py::reinterpret_borrow<py::dict>(self.attr("kwargs"))));
        // Appended after the calculation, because the test reads the values that step puts in the
        // store.
        built.append(drift::threshold_step(mod.attr("TestConceptDriftMeasureIssue"), self, "concept_drift_measures"));
        self.attr("steps") = built;
        return py::none();
    }, "Builds the calculation and threshold-test steps on the first run.");
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), "The Concept Drift Pipeline");
}

}  // namespace

void publish(py::module_ m) {
    publish_steps(m);
    publish_pipeline(m);
}

}  // namespace ruko::pipelines::identify_concept_drift_pipeline
