// The checks the scan operations make before a scan starts.
#include "ruko/detail/snapshot_scan_checks.h"

#include <cmath>

#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"

namespace ruko::snapshot_scans {
namespace sp = ruko::support;

bool holds_text(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, sp::cached_attr("pandas", "CategoricalDtype")))
        return holds_text(column.attr("cat").attr("categories"));
    char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    if (kind == 'U' || kind == 'S') return true;
    if (kind != 'O') return false;
    py::array values = sp::as_c_contiguous(sp::numpy().attr("asarray")(column, py::arg("dtype") = "object"));
    auto items = static_cast<const py::handle *>(values.data());
    for (py::ssize_t i = 0; i < values.size(); ++i)
        if (py::isinstance<py::str>(items[i]) || py::isinstance<py::bytes>(items[i])) return true;
    return false;
}

namespace {

py::object pandas_backend() { return sp::cached_attr("ruko.datasets.backend", "DataBackend").attr("PANDAS"); }
py::object bias_dataset_class() { return sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset"); }

std::string listed(py::handle items) { return py::repr(items).cast<std::string>(); }

bool is_pair_of_numbers(py::handle value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return false;
    if (!py::isinstance(value, sp::cached_attr("collections.abc", "Sequence")) &&
        !py::isinstance(value, sp::np("ndarray")))
        return false;
    if (py::len(value) != 2) return false;
    py::object real = sp::cached_attr("numbers", "Real");
    for (py::handle item : value)
        if (!py::isinstance(item, real)) return false;
    return true;
}

// The columns of the dataset's tables `rows` (attribute names) that hold text, each once.
py::list text_columns(py::object dataset, std::initializer_list<const char *> rows) {
    py::list text;
    for (const char *part : rows) {
        py::object table = dataset.attr(part);
        for (py::handle name : table.attr("columns"))
            if (!text.contains(name) && holds_text(table[name])) text.append(name);
    }
    return text;
}

// How to turn text `columns` into codes, in the words every text refusal uses; `one`: the refusal
// names a single column.
std::string encoding_advice(py::handle columns, bool one = false) {
    return std::string(one ? "Encode it" : "Encode them") +
           " first, for example with ruko.transforms.EncodeLabels().encode(data=table, cont_col=[...], "
           "cat_col=" +
           listed(columns) + "), and build the dataset from the encoded table";
}

// How many values of a table column are missing (NaN, None, pd.NA, NaT). A numpy float column is
// counted in place; numpy integer and boolean columns cannot miss a value and are not read.
long long missing_count(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'i' || kind == 'u' || kind == 'b') return 0;
        if (kind == 'f' && py::reinterpret_borrow<py::dtype>(dtype).itemsize() == 8) {
            py::array values = column.attr("to_numpy")();
            const auto *base = static_cast<const char *>(values.data());
            const py::ssize_t stride = values.ndim() == 1 ? values.strides(0) : 8, n = values.size();
            long long missing = 0;
            for (py::ssize_t i = 0; i < n; ++i)
                missing += std::isnan(*reinterpret_cast<const double *>(base + i * stride)) ? 1 : 0;
            return missing;
        }
    }
    return py::int_(column.attr("isna")().attr("sum")()).cast<long long>();
}

// "age: 52 of 262 validation rows" (`rows` the kind of rows, or empty: "y: 150 of 3000 rows"): how
// many of a column's rows miss a value, or hold an infinite one.
std::string missing_of_rows(py::handle name, long long missing, std::size_t total, const char *rows) {
    std::string kind = *rows ? std::string(rows) + " rows" : std::string("rows");
    return sp::text(py::str(name)) + ": " + std::to_string(missing) + " of " + std::to_string(total) + " " + kind;
}

// "age: 52 of 262 validation rows, fare: 3 of 262 validation rows" for the feature columns of
// `table` that miss values (each column read once), or an empty text when none does.
std::string missing_feature_counts(py::handle table, const char *rows) {
    std::string counts;
    for (py::handle name : table.attr("columns")) {
        long long missing = missing_count(table[name]);
        if (missing == 0) continue;
        counts += (counts.empty() ? "" : ", ") + missing_of_rows(name, missing, py::len(table), rows);
    }
    return counts;
}

}  // namespace

bool on_pandas(py::handle dataset) { return py::object(dataset.attr("data_backend")).equal(pandas_backend()); }

void check_backend(py::object dataset, const char *operation) {
    if (!on_pandas(dataset))
        sp::raise(PyExc_NotImplementedError,
                  std::string(operation) + " not implemented for " +
                      sp::text(sp::builtin("format")(dataset.attr("data_backend"), "")) + " backend.");
}

void check_bias_dataset(py::object dataset) {
    if (!py::isinstance(dataset, bias_dataset_class()))
        sp::raise_value_error("The snapshot (class " + py::str(py::type::of(dataset)).cast<std::string>() +
                              ") does  not contain an appropriate dataset for this scan.");
}

void check_model_or_predictions(py::object snapshot, const char *message) {
    if (snapshot.attr("model").is_none() && !sp::truthy(snapshot.attr("dataset").attr("has_predictions")))
        sp::raise_value_error(message);
}

// A snapshot made with comparison_dataset=None, or read back with snapshots.get_by_name (which
// keeps no datasets), cannot give a scan the data it reads; the missing one is named with the
// call that makes a snapshot holding it.
void require_datasets(py::object snapshot, const char *operation, bool comparison, const char *which) {
    bool base_missing = snapshot.attr("dataset").is_none();
    bool comparison_missing = comparison && snapshot.attr("comparison_dataset").is_none();
    if (!base_missing && !comparison_missing) return;
    bool both = base_missing && comparison_missing;
    std::string missing = both ? "dataset and comparison dataset" : base_missing ? "dataset" : "comparison dataset";
    std::string example = comparison ? "dataset=base, comparison_dataset=later" : "dataset=base";
    sp::raise_value_error(std::string(operation) + " needs the " + missing + " of " + which + ", but it holds " +
                          (both ? "neither" : "none") + ": it was created without " + (both ? "them" : "it") +
                          ", or read back with snapshots.get_by_name, which keeps no datasets. Create the snapshot "
                          "with " + (comparison ? "both datasets" : "its dataset") +
                          ", for example project.snapshots.create(name=..., " + example + ", model=model).");
}

// The model a scan predicts with must be fitted, and a model fitted on named columns must find
// every one of them among the dataset's features: refused before the scan starts rather than at
// its first prediction.
void check_model(py::object snapshot) {
    py::object model = snapshot.attr("model"), dataset = snapshot.attr("dataset");
    if (!model.is_none() && !dataset.is_none()) sp::check_model_columns(model, dataset.attr("feature_names"));
    sp::check_model_fitted(model);
}

py::list registered_names(py::object registry) {
    py::list names;
    for (py::handle entry : registry) names.append(entry.attr("__name__"));
    return names;
}

// One map of thresholds may serve several kinds of scan, so a key is known when any of the five
// registries has an entry of that name; a value must be a (lower, upper) pair of numbers.
void check_thresholds(py::object thresholds) {
    if (thresholds.is_none() || !py::hasattr(thresholds, "items")) return;
    py::list known;
    for (auto [module, registry] : {std::pair{"ruko.metrics", "ACCURACY_METRICS"}, {"ruko.metrics", "BIAS_METRICS"},
                                    {"ruko.drift_measures", "DRIFT_MEASURES"},
                                    {"ruko.drift_measures", "CONCEPT_DRIFT_MEASURES"},
                                    {"ruko.measures", "CORRELATION_MEASURES"}})
        for (py::handle name : registered_names(sp::cached_attr(module, registry)))
            if (!known.contains(name)) known.append(name);
    py::list unknown, not_pairs;
    for (py::handle item : thresholds.attr("items")()) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (!known.contains(key)) unknown.append(key);
        if (!is_pair_of_numbers(value)) not_pairs.append(py::str("{!r}: {!r}").format(key, value));
    }
    if (py::len(unknown) > 0)
        sp::raise_value_error("thresholds names no registered measure or metric: " + listed(unknown) +
                              ". The registered names are " + listed(known) + ".");
    if (py::len(not_pairs) > 0)
        sp::raise_value_error("thresholds maps each name to a pair of numbers (lower, upper), as in "
                              "{'accuracy': (0.8, 1.0)}; not so for " +
                              py::str(", ").attr("join")(not_pairs).cast<std::string>() + ".");
}

// A filter that selects no metric of the registry would search nothing and report no issue.
void check_metric_filter(py::object filter, py::object registry) {
    if (filter.is_none()) return;
    py::list names = registered_names(registry);
    for (py::handle name : names)
        if (sp::contains(filter, name)) return;
    sp::raise_value_error("metric_filter " + listed(filter) + " selects no metric. The registered metrics are " +
                          listed(names) + ".");
}

// Names a root-cause scan is told to split on or scan must be features of the dataset.
void check_known_features(py::object wanted, py::object dataset, const char *param) {
    if (wanted.is_none()) return;
    py::list valid(dataset.attr("feature_names")), unknown;
    for (py::handle name : wanted)
        if (!valid.contains(name)) unknown.append(name);
    if (py::len(unknown) > 0)
        sp::raise_value_error(std::string(param) + " names features the dataset does not have: " + listed(unknown) +
                              ". Its features are " + listed(valid) + ".");
}

// Drift measures bin or rank numbers: a datetime column measured as continuous would fail midway
// through the scan, so one among the features to measure is named before the scan starts.
void check_no_datetime_features(py::object wanted, py::object dataset) {
    refuse_datetime_features(wanted, dataset, "measured by drift scans");
}

// The leakage and bias-source scans correlate, cluster and fit on the feature values as numbers:
// a text column would fail deep inside numpy or k-means after the scan row is written, so such
// a dataset is refused before the scan starts, with the way to encode it.
void refuse_text_features(py::object dataset, const char *operation) {
    py::list text = text_columns(dataset, {"features_training", "features_validation"});
    if (py::len(text) == 0) return;
    sp::raise_value_error(std::string(operation) + " needs numeric feature values, but the feature columns " +
                          py::repr(text).cast<std::string>() + " hold text. " + encoding_advice(text) + ".");
}

// individual_fairness standardises the validation features to find each row's nearest rows, which
// fails inside scikit-learn on text; a bias scan that selects it (no filter, or a filter naming
// it, as the scan's steps select) is refused before it starts, with the filter that leaves it out.
void check_individual_fairness_features(py::object dataset, py::object metric_filter, const char *operation) {
    if (!on_pandas(dataset) || !selects_individual_fairness(metric_filter)) return;
    py::list text = text_columns(dataset, {"features_validation"});
    if (py::len(text) == 0) return;
    std::string leave_out = individual_fairness_left_out(metric_filter) + " leaves it out";
    sp::raise_value_error(std::string(operation) + ": individual_fairness needs numeric features, but the feature columns " +
                          listed(text) + " hold text; " + leave_out +
                          ", or encode the columns first with ruko.transforms.EncodeLabels().encode(...).");
}

// k-means clusters the segmented rows by all their feature values and refuses a missing one
// deep inside scikit-learn, naming no column, after the scan row is written; such a dataset is
// refused before the scan starts, naming each feature with how many of those rows miss it.
void refuse_missing_cluster_features(py::object dataset, const char *operation) {
    if (dataset.is_none() || !on_pandas(dataset)) return;
    bool training = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    const char *rows = training ? "training" : "validation";
    std::string counts = missing_feature_counts(dataset.attr(training ? "features_training" : "features_validation"), rows);
    if (counts.empty()) return;
    sp::raise_value_error(std::string(operation) + " clusters the " + rows +
                          " rows by their feature values, which k-means cannot do with missing values, but features "
                          "miss values there (" + counts + "). Impute them (for example with "
                          "table.fillna(table.median(numeric_only=True))) before building the dataset.");
}

// individual_fairness finds each validation row's nearest rows by the standardised feature values,
// which scikit-learn refuses with a missing one; a bias scan that selects it is refused before it
// starts, with the filter that leaves it out. Fewer than ten rows give NaN without a search.
void check_individual_fairness_missing(py::object dataset, py::object metric_filter, const char *operation) {
    if (!on_pandas(dataset) || !selects_individual_fairness(metric_filter)) return;
    py::object table = dataset.attr("features_validation");
    if (py::len(table) < 10) return;
    std::string counts = missing_feature_counts(table, "validation");
    if (counts.empty()) return;
    py::str name("individual_fairness");
    py::list others;
    for (py::handle metric : registered_names(sp::cached_attr("ruko.metrics", "BIAS_METRICS")))
        if (!metric.equal(name) && (metric_filter.is_none() || sp::contains(metric_filter, metric))) others.append(metric);
    std::string leave_out = py::len(others) > 0 ? "metric_filter=" + listed(others) + " leaves it out"
                                                : "a metric_filter without it leaves it out";
    sp::raise_value_error(std::string(operation) +
                          ": individual_fairness finds each validation row's nearest rows by the feature values, "
                          "which cannot miss a value, but features miss values there (" + counts +
                          "). Impute them (for example with table.fillna(table.median(numeric_only=True))) before "
                          "building the dataset; or " + leave_out + " and lets the other metrics run.");
}

// Profiles and expectations name columns by text: a name of another type, or one that UTF-8 cannot
// encode, is refused up front rather than failing deep inside the scan.
void check_text_column_names(py::object dataset) {
    if (dataset.is_none() || !py::hasattr(dataset, "_all_data")) return;
    for (py::handle name : dataset.attr("_all_data").attr("columns")) {
        if (!py::isinstance<py::str>(name))
            sp::raise_value_error("scan_data_changes needs text column names; the column " + py::repr(name).cast<std::string>() +
                                  " is named by " + sp::type_name(name) + ": rename it to a str.");
        try {
            name.attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
            sp::raise_value_error("scan_data_changes needs column names that are valid UTF-8; the column " +
                                  py::repr(name).cast<std::string>() +
                                  " holds a character UTF-8 cannot encode (a lone surrogate): rename it.");
        }
    }
}

// A column whose values mix numbers and texts (over both datasets: each may hold one kind) fails
// where a measure sorts its values, deep inside the scan and naming nothing; it is named here.
void refuse_mixed_columns(py::object names, py::object base, py::object comparison, const char *operation,
                          const char *why, const char *instead) {
    for (py::handle name : names) {
        std::vector<py::object> columns;
        for (py::object dataset : {base, comparison}) {
            if (dataset.is_none() || !py::hasattr(dataset, "_all_data")) continue;
            py::object table = dataset.attr("_all_data");
            if (sp::truthy(table.attr("columns").attr("__contains__")(name))) columns.push_back(table[name]);
        }
        if (sp::mix_numbers_and_texts(columns)) sp::refuse_mixed_column(operation, name, why, instead);
    }
}
py::list text_feature_columns(py::object dataset) {
    return text_columns(dataset, {"features_training", "features_validation"});
}

// The root-cause trees sort the feature names: names of text beside names of other types (0, 1
// beside "sex") fail there naming nothing, where the plain scans stop at scikit-learn's refusal.
void check_feature_names_one_type(py::object dataset, const char *operation) {
    if (dataset.is_none()) return;
    py::list texts, others;
    for (py::handle name : dataset.attr("feature_names")) (py::isinstance<py::str>(name) ? texts : others).append(name);
    if (py::len(texts) == 0 || py::len(others) == 0) return;
    sp::raise_value_error(std::string(operation) + " needs feature names of one type, but the features " + listed(others) +
                          " are not named by text beside " + listed(texts) +
                          ". Name every column by text (for example table.columns = table.columns.astype(str)) "
                          "before building the dataset.");
}

// A zone-aware date-time column and a naive one cannot be compared: an ordering pair of the two
// would fail inside pandas naming neither. Pairs whose columns the dataset lacks are passed over,
// as the ordering check passes over them.
void check_ordering_zones(py::object orderings, py::object dataset) {
    if (orderings.is_none() || dataset.is_none() || !py::hasattr(dataset, "_all_data") ||
        !py::hasattr(dataset, "all_feature_names"))
        return;
    py::object table = dataset.attr("_all_data");
    py::list known(dataset.attr("all_feature_names"));
    py::object tz_dtype = sp::cached_attr("pandas", "DatetimeTZDtype");
    py::object is_datetime = sp::cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    // The zone of a date-time column (None: naive), or nothing for another column.
    auto zone = [&](py::handle name) -> std::optional<py::object> {
        py::object dtype = table[name].attr("dtype");
        if (py::isinstance(dtype, tz_dtype)) return py::str(dtype.attr("tz"));
        if (sp::truthy(is_datetime(dtype))) return py::object(py::none());
        return std::nullopt;
    };
    for (py::handle pair : orderings) {
        if (!py::hasattr(pair, "__getitem__") || !py::hasattr(pair, "__len__") || py::len(pair) < 2) continue;
        py::object first = pair[py::int_(0)], second = pair[py::int_(1)];
        if (!known.contains(first) || !known.contains(second)) continue;
        auto a = zone(first), b = zone(second);
        if (!a || !b || a->is_none() == b->is_none()) continue;
        py::object aware = a->is_none() ? second : first, naive = a->is_none() ? first : second;
        std::string tz = py::str(a->is_none() ? *b : *a);
        sp::raise_value_error("scan_data_issues: orderings compares " + py::repr(first).cast<std::string>() + " with " +
                              py::repr(second).cast<std::string>() + ", but " + py::repr(aware).cast<std::string>() +
                              " holds zone-aware date-times (" + tz + ") and " + py::repr(naive).cast<std::string>() +
                              " naive ones, which cannot be compared. Give both a zone (for example table[" +
                              py::repr(naive).cast<std::string>() + "].dt.tz_localize(" + py::repr(py::str(tz)).cast<std::string>() +
                              ")) or neither.");
    }
}


// Continuous datetime features go into scans that bin, rank, correlate, fit or split on numbers,
// which fail on them deep inside after the scan row is written; the first one among `wanted`
// (None: every feature) is named before the scan starts. `zoned_only`: only zone-aware ones,
// for a scan that reads naive datetimes as numbers. `categorical_too`: also those taken as
// categorical (a builder without cat_col guesses a datetime column so), for the calls that
// cluster, correlate or fit on every feature's values as numbers whatever its role.
void refuse_datetime_features(py::object wanted, py::object dataset, const std::string &not_used_by,
                              const DatetimeRefusal &refusal) {
    if (dataset.is_none() || !py::hasattr(dataset, "_all_data")) return;
    py::object dtypes = dataset.attr("_all_data").attr("dtypes");
    py::object categorical = dataset.attr("categorical_features");
    py::object is_datetime = sp::cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    py::object zoned = sp::cached_attr("pandas", "DatetimeTZDtype");
    const std::string kind = refusal.zoned_only ? "zone-aware datetime" : "datetime";
    for (py::handle name : dataset.attr("feature_names")) {
        if ((!wanted.is_none() && !wanted.contains(name)) || !dtypes.contains(name)) continue;
        if (!refusal.categorical_too && categorical.contains(name)) continue;
        py::object dtype = dtypes[name];
        if (refusal.zoned_only ? py::isinstance(dtype, zoned) : sp::truthy(is_datetime(dtype)))
            sp::raise_value_error("The feature " + py::repr(name).cast<std::string>() + " holds " + kind +
                                  "s, and " + kind + " features are not " + not_used_by + ": " + refusal.leave_out +
                                  ".");
    }
}

// A builder given cat_col takes every other text or categorical column as continuous; the calls
// that read continuous features as numbers would fail on such a column deep inside NumPy, naming
// nothing, so each one among the features they read is named with the cat_col that fixes it.
// Numeric columns are judged by their dtype alone; only object and text columns are read.
void refuse_text_continuous_features(py::object wanted, std::initializer_list<py::object> datasets, py::object roles,
                                     const char *operation, ContinuousText which) {
    if (roles.is_none() || !py::hasattr(roles, "_all_data")) return;
    py::list categorical(roles.attr("categorical_features")), named, reasons;
    py::object categorical_dtype = sp::cached_attr("pandas", "CategoricalDtype");
    py::object is_numeric = sp::cached_attr("pandas.api.types", "is_numeric_dtype");
    for (const py::object &dataset : datasets) {
        if (dataset.is_none() || !py::hasattr(dataset, "_all_data")) continue;
        py::object table = dataset.attr("_all_data");
        py::object columns = table.attr("columns");
        for (py::handle name : roles.attr("feature_names")) {
            if ((!wanted.is_none() && !sp::contains(wanted, name)) || categorical.contains(name) || named.contains(name) ||
                !sp::truthy(columns.attr("__contains__")(name)))
                continue;
            py::object column = table[name], dtype = column.attr("dtype");
            const char *holds = nullptr;
            if (py::isinstance(dtype, categorical_dtype)) {
                // Number categories are read as their numbers.
                if (!sp::truthy(is_numeric(dtype.attr("categories")))) holds = "categories";
            } else if (which == ContinuousText::any ? holds_text(column)
                       : which == ContinuousText::categories_or_text_with_gaps && holds_text_with_gaps(column)) {
                holds = "text";
            }
            if (!holds) continue;
            named.append(name);
            reasons.append(continuous_but_holds(name, holds));
        }
    }
    if (py::len(named) == 0) return;
    // The cat_col that fixes it, in feature order (the role list may come in another order).
    py::list fixed;
    for (py::handle name : roles.attr("feature_names"))
        if (categorical.contains(name) || named.contains(name)) fixed.append(name);
    refuse_continuous_text(operation, reasons, "cat_col when building the dataset (cat_col=" + listed(fixed) + ")");
}

// One pass over the objects, ending at the first text beside a missing value (None, NaN, pd.NA,
// NaT), so a text column without gaps costs a type test per row.
bool holds_text_with_gaps(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return false;
    py::array values = sp::as_c_contiguous(sp::numpy().attr("asarray")(column, py::arg("dtype") = "object"));
    auto items = static_cast<PyObject *const *>(values.data());
    PyObject *na = sp::cached_attr("pandas", "NA").ptr(), *nat = sp::cached_attr("pandas", "NaT").ptr();
    bool text = false, gap = false;
    for (py::ssize_t i = 0; i < values.size() && !(text && gap); ++i) {
        PyObject *item = items[i];
        if (PyUnicode_Check(item) || PyBytes_Check(item)) text = true;
        else if (item == Py_None || item == na || item == nat || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item))))
            gap = true;
    }
    return text && gap;
}

py::str continuous_but_holds(py::handle name, const char *holds) {
    return py::str("the feature " + py::repr(name).cast<std::string>() + " is continuous but holds " + holds);
}

void refuse_continuous_text(const std::string &operation, py::list reasons, const std::string &fix) {
    sp::raise_value_error(operation + " reads continuous features as numbers: " +
                          py::str("; ").attr("join")(reasons).cast<std::string>() + ". List " +
                          (py::len(reasons) == 1 ? "it" : "them") + " in " + fix + ".");
}

std::string individual_fairness_left_out(py::object metric_filter) {
    py::str name("individual_fairness");
    py::list others;
    for (py::handle metric : registered_names(sp::cached_attr("ruko.metrics", "BIAS_METRICS")))
        if (!metric.equal(name) && (metric_filter.is_none() || sp::contains(metric_filter, metric))) others.append(metric);
    return py::len(others) > 0 ? "metric_filter=" + listed(others) : "a metric_filter without it";
}

bool selects_individual_fairness(py::object metric_filter) {
    return metric_filter.is_none() || sp::contains(metric_filter, py::str("individual_fairness"));
}

// The bias metrics compare outcomes and groups with their labels, but these scans also average
// the target or the protected column, which fails on text; each column is named with how to
// encode it and which labels then become codes.
void refuse_text_target(py::object dataset, const char *operation) {
    if (!on_pandas(dataset) || !holds_text(dataset.attr("target"))) return;
    py::list column;
    column.append(dataset.attr("target_name"));
    sp::raise_value_error(std::string(operation) + " needs numeric target values, but the target column " +
                          py::repr(column[0]).cast<std::string>() + " holds text. " + encoding_advice(column, true) +
                          "; the outcome labels (positive_outcome_label, negative_outcome_label) are then given as "
                          "the codes.");
}

void refuse_text_protected(py::object dataset, const char *operation) {
    if (!on_pandas(dataset) || !py::hasattr(dataset, "protected") || !holds_text(dataset.attr("protected"))) return;
    py::list column;
    column.append(dataset.attr("protected_name"));
    sp::raise_value_error(std::string(operation) + " needs numeric protected values, but the protected column " +
                          py::repr(column[0]).cast<std::string>() + " holds text. " + encoding_advice(column, true) +
                          "; the privileged and unprivileged values are then given as the codes.");
}

// Fitting a model on the training rows' target (the automatic bias-source segmentation, or the
// model a scan fits itself) fails inside scikit-learn on a missing value among them, naming no
// column, after the scan row is written.
void refuse_missing_training_target(py::object dataset, const char *operation, const char *fits, const char *instead) {
    long long missing = py::int_(dataset.attr("target_training").attr("isna")().attr("sum")()).cast<long long>();
    if (missing == 0) return;
    sp::raise_value_error(std::string(operation) + " " + fits + " on the training rows' target, but the target column " +
                          py::repr(dataset.attr("target_name")).cast<std::string>() + " holds " + std::to_string(missing) +
                          (missing == 1 ? " missing value" : " missing values") +
                          " there: drop or fill those rows before building the dataset, or " + instead + ".");
}

bool fits_model(py::handle model) { return model.is_none() || model.attr("model_fitted").is_none(); }

void refuse_missing_target_for_fit(py::object dataset, py::handle model, const char *operation) {
    if (dataset.is_none() || !on_pandas(dataset) || !fits_model(model)) return;
    refuse_missing_training_target(dataset, operation, "fits the model",
                                   "give a fitted model (ruko.Model(model_fitted=...))");
}

namespace {

// How many values of a float column are infinite. Columns of other dtypes are not read: integers
// and booleans hold none, and texts or objects are refused as such where they matter. A missing
// value of a nullable column is no infinity, whatever its masked cell holds.
long long infinite_count(py::handle column) {
    py::object dtype = column.attr("dtype");
    const bool numpy_float = py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'f';
    if (!numpy_float && !(sp::nullable_number_dtype(dtype) && py::str(dtype.attr("kind")).equal(py::str("f")))) return 0;
    std::optional<sp::MaskedValues> masked;
    if (!numpy_float) masked = sp::masked_values(column.attr("array"));
    py::object source = numpy_float ? py::object(column.attr("to_numpy")())
                        : masked    ? py::object(masked->values)
                                    : py::object(column.attr("to_numpy")(py::arg("dtype") = "float64",
                                                                        py::arg("na_value") = sp::kNaN));
    sp::Doubles values = sp::as_contiguous<double>(source);
    const double *v = values.data();
    const py::ssize_t n = values.size();
    long long infinite = 0;
    if (masked) {
        sp::Contiguous<bool> gaps = sp::as_contiguous<bool>(masked->missing);
        const bool *g = gaps.data();
        for (py::ssize_t i = 0; i < n; ++i) infinite += (!g[i] && std::isinf(v[i])) ? 1 : 0;
    } else {
        for (py::ssize_t i = 0; i < n; ++i) infinite += std::isinf(v[i]) ? 1 : 0;
    }
    return infinite;
}

}  // namespace

// Models and k-means take no infinite value: scikit-learn refuses one deep inside the scan, and
// the quantile bins of a few rows cannot order one, both after the scan row is written and naming
// no column. The rows read are those the models are fitted and scored on (the training and
// validation rows), or the k-means rows where only those are read.
void refuse_infinite_features(py::object dataset, const char *operation, bool validation_too) {
    if (dataset.is_none() || !on_pandas(dataset)) return;
    bool training = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    std::vector<const char *> parts;
    if (training) parts.push_back("training");
    if (!training || validation_too) parts.push_back("validation");
    std::string counts;
    for (const char *rows : parts) {
        py::object table = dataset.attr((std::string("features_") + rows).c_str());
        for (py::handle name : table.attr("columns")) {
            long long infinite = infinite_count(table[name]);
            if (infinite == 0) continue;
            counts += (counts.empty() ? "" : ", ") + missing_of_rows(name, infinite, py::len(table), rows);
        }
    }
    if (counts.empty()) return;
    sp::raise_value_error(std::string(operation) + " cannot read infinite feature values, but features hold them (" +
                          counts + "). Drop those rows, or replace the infinite values with finite ones, before "
                          "building the dataset.");
}

// The exploratory tree measures how far the target's distribution over a segment lies from its
// distribution over all rows: with a distance that reads a missing target value as NaN every
// distance is NaN and nothing is found, reported as an empty summary, so such a target is refused
// before a tree is grown, naming the column and how many rows miss a value.
void refuse_missing_target(py::object dataset, const char *operation) {
    py::object target = dataset.attr("target");
    long long missing = missing_count(target);
    if (missing == 0) return;
    py::object name = dataset.attr("target_name");
    sp::raise_value_error(std::string(operation) +
                          " compares the target's distribution over each segment with its distribution over all "
                          "rows, which needs a target value in every row, but the target misses values (" +
                          missing_of_rows(name, missing, py::len(target), "") + " miss a value). Drop or impute "
                          "those rows (for example with table.dropna(subset=[" + py::repr(name).cast<std::string>() +
                          "])) before building the dataset.");
}

}  // namespace ruko::snapshot_scans
