#include "ruko/ruko_dataissues/core.h"

#include <initializer_list>

#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/ruko_dataissues/data_issues.h"
#include "ruko/ruko_dataissues/utils.h"
#include "ruko/support/arrays.h"
#include "ruko/support/name_lists.h"

namespace ruko::ruko_dataissues::core {
namespace sp = ruko::support;
namespace ut = ruko::ruko_dataissues::utils;

namespace {

const char *const kModule = "ruko.ruko_dataissues.core";

using sp::truthy;
using sp::contains;
// A feature filter: None admits every name, a collection the names it holds.
bool admits(py::handle filter, py::handle name) { return filter.is_none() || contains(filter, name); }

// The records of one comparison, in the order they are found.
struct Records {
    py::list list;
    py::object record_class = data_issues::data_issue_class();
    void add(const char *name, py::handle feature, py::handle value) {
        list.append(record_class(name, feature, value, "all"));
    }
    void add_findings(py::handle feature, const ut::ColumnPair &pair) {
        const ut::Findings &f = pair.findings;
        for (py::handle v : f.missing) add("Missing Value", feature, v);
        for (py::handle v : f.unknown) add("Unrecognized Value", feature, v);
        if (!f.below.is_none()) add("Min value below base", feature, f.below);
        if (!f.above.is_none()) add("Max value above base", feature, f.above);
        if (f.identical) add("Identical values", feature, py::str(""));
    }
    // "Missing feature" / "Unrecognized feature" records for names one side lacks, sorted.
    void add_absent(const char *name, py::object names, py::object others) {
        py::object set = sp::builtin("set");
        py::list absent = sp::builtin("sorted")(set(names).attr("__sub__")(set(others)));
        for (py::handle v : absent) add(name, py::none(), v);
    }
};

// ---------------------------------------------------------------- tables

// Whether `table` has a column labelled `name`; a name no label can equal (unhashable) is none.
bool has_column(py::handle table, py::handle name) {
    try {
        return truthy(table.attr("columns").attr("__contains__")(name));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

// What a range-checked column holds, in either table, that gives it no minimum and maximum to
// compare: "categories" for a pandas categorical without an order, "text" for text beside a
// missing value in an object column or text beside a table without rows (whose minimum is a
// missing number); nullptr for anything else.
const char *without_range(py::handle base, py::handle comparison) {
    py::object categorical = sp::cached_attr("pandas", "CategoricalDtype");
    for (py::handle column : {base, comparison}) {
        py::object dtype = column.attr("dtype");
        if (py::isinstance(dtype, categorical) && !truthy(dtype.attr("ordered"))) return "categories";
    }
    for (py::handle column : {base, comparison})
        if (snapshot_scans::holds_text_with_gaps(column)) return "text";
    bool one_empty = py::len(base) == 0 || py::len(comparison) == 0;
    if (one_empty && (snapshot_scans::holds_text(base) || snapshot_scans::holds_text(comparison))) return "text";
    return nullptr;
}

// ValueError naming every name of the role lists that neither table holds: such a name would be
// checked nowhere, so a misspelling would read as no change. A role list that is not a
// collection (an iterator would be used up here) is left to the comparison as it is.
void refuse_unknown_role_names(py::handle base, py::handle comparison, py::handle categorical, py::handle continuous) {
    py::list unknown;
    std::vector<const char *> lists;
    for (auto [names, param] : {std::pair{categorical, "categorical_features"}, std::pair{continuous, "continuous_features"}}) {
        PyObject *it = PyObject_GetIter(names.ptr());
        if (!it) {
            PyErr_Clear();
            continue;
        }
        py::object iterator = py::reinterpret_steal<py::object>(it);
        if (iterator.is(names)) continue;
        bool listed = false;
        for (py::handle name : names) {
            if (has_column(base, name) || has_column(comparison, name)) continue;
            listed = true;
            if (!unknown.contains(name)) unknown.append(name);
        }
        if (listed) lists.push_back(param);
    }
    if (unknown.empty()) return;
    std::string which = lists.size() == 2 ? std::string(lists[0]) + " and " + lists[1] : std::string(lists[0]);
    sp::raise_value_error("get_data_issues: neither table has a column named " + py::repr(unknown).cast<std::string>() +
                          ", listed in " + which +
                          "; a role name must be a column of the base or the comparison table (a misspelled name "
                          "would be checked nowhere).");
}

py::object get_data_issues(const sp::Args &a) {
    sp::refuse_texts_as_names(a, {"categorical_features", "continuous_features", "identical_feature_filter",
                                  "range_feature_filter", "missing_category_feature_filter",
                                  "unknown_category_feature_filter"});
    py::object base = a["base_dataset"], comparison = a["comparison_dataset"];
    py::object categorical = a["categorical_features"], continuous = a["continuous_features"];
    py::list features(base.attr("columns"));
    py::object comparison_labels = comparison.attr("columns");
    // Roles: given, or guessed from the base table (texts: a label that is no text is in neither).
    bool guessed = categorical.is_none() && continuous.is_none();
    std::vector<bool> guessed_categorical;
    std::vector<std::optional<kernels::ValueProfile>> profiles;
    if (guessed && py::len(base) > 0) {
        guessed_categorical = ut::guess_categorical(base, &profiles);
    } else {
        // One list given: the other holds no names.
        if (categorical.is_none()) categorical = py::list();
        if (continuous.is_none()) continuous = py::list();
        refuse_unknown_role_names(base, comparison, categorical, continuous);
    }
    auto role = [&](size_t j, bool want_categorical) {
        py::handle label = features[j];
        if (!guessed) return contains(want_categorical ? categorical : continuous, label);
        return py::isinstance<py::str>(label) && guessed_categorical[j] == want_categorical;
    };
    Records records;
    if (truthy(a["search_for_missing_features"])) records.add_absent("Missing feature", base.attr("columns"), comparison_labels);
    if (truthy(a["search_for_unknown_features"])) records.add_absent("Unrecognized feature", comparison_labels, base.attr("columns"));
    // A base table without rows gives the guess nothing to go on and the checks no values to
    // compare: only the searches for missing and unrecognised features apply.
    if (guessed && py::len(base) == 0) return records.list;
    py::object iloc = base.attr("iloc");
    std::vector<ut::ColumnPair> pairs;
    std::vector<py::object> labels;
    py::list gapped_text;  // reasons, one per range-checked column without a minimum and maximum
    py::list gapped_labels;
    for (size_t j = 0; j < features.size(); ++j) {
        py::handle label = features[j];
        if (!py::bool_(comparison_labels.attr("__contains__")(label))) continue;
        ut::ColumnPair pair;
        pair.checks.missing_categories = admits(a["missing_category_feature_filter"], label) && role(j, true);
        pair.checks.unknown_categories = admits(a["unknown_category_feature_filter"], label) && role(j, true);
        pair.checks.range = admits(a["range_feature_filter"], label) && role(j, false);
        pair.checks.identical = admits(a["identical_feature_filter"], label);
        const ut::Checks &c = pair.checks;
        if (!c.missing_categories && !c.unknown_categories && !c.range && !c.identical) continue;
        pair.base = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
        pair.comparison = ut::column_of(comparison, label);
        // The range check compares the smallest and largest values, which numbers beside texts
        // (over the two tables) do not have.
        if (c.range && sp::mix_numbers_and_texts({pair.base, pair.comparison}))
            sp::refuse_mixed_column("get_data_issues", label, "the range check compares its smallest and largest values",
                                    "List it in categorical_features", "first");
        if (const char *holds = c.range ? without_range(pair.base, pair.comparison) : nullptr) {
            gapped_text.append(snapshot_scans::continuous_but_holds(label, holds));
            gapped_labels.append(label);
        }
        if (guessed) pair.base_profile = profiles[j];
        pairs.push_back(std::move(pair));
        labels.push_back(py::reinterpret_borrow<py::object>(label));
    }
    if (py::len(gapped_labels) > 0) {
        // The categorical list that fixes it, in the base table's column order.
        py::list fixed;
        for (size_t j = 0; j < features.size(); ++j)
            if (role(j, true) || gapped_labels.contains(features[j])) fixed.append(features[j]);
        snapshot_scans::refuse_continuous_text("get_data_issues", gapped_text,
                                               "categorical_features rather than continuous_features "
                                               "(categorical_features=" + py::repr(fixed).cast<std::string>() + ")");
    }
    ut::compare_pairs(pairs);
    for (size_t i = 0; i < pairs.size(); ++i) records.add_findings(labels[i], pairs[i]);
    return records.list;
}

// ---------------------------------------------------------------- datasets

// The function that defines `name` for the class of `obj` (first in its method resolution order).
py::object defined_by(py::handle obj, const char *name) {
    for (py::handle cls : py::type::of(obj).attr("__mro__")) {
        py::dict own = cls.attr("__dict__");
        if (own.contains(name)) return own[name];
    }
    return py::none();
}

py::object package_class(const char *module, const char *name) { return sp::cached_attr(module, name); }

// Whether `dataset` takes `name` from one of `classes`, as that class itself defines it.
bool defined_by_one_of(py::handle dataset, const char *name, std::initializer_list<py::object> classes) {
    py::object found = defined_by(dataset, name);
    for (const py::object &cls : classes) {
        py::dict members = cls.attr("__dict__");
        if (members.contains(name) && found.is(members[name])) return true;
    }
    return false;
}

// Whether the dataset answers the comparison's questions with the package's own table-backed
// implementations, so its columns may be read directly instead of through each operation. The
// operations read every column through get_segment_data, as the direct reading does, so the bias
// dataset's own get_segment_data (its protected attribute) qualifies as well as the mixin's.
bool reads_columns(py::handle dataset) {
    py::object mixin = package_class("ruko.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    py::object simple = package_class("ruko.datasets.pandas.simple_pandas_dataset", "SimplePandasDataset");
    py::object bias = package_class("ruko.datasets.pandas.bias_pandas_dataset", "BiasPandasDataset");
    if (!py::isinstance(dataset, mixin)) return false;
    for (const char *name : {"get_feature_categories", "feature_min", "feature_max", "feature"})
        if (!defined_by_one_of(dataset, name, {mixin})) return false;
    return defined_by_one_of(dataset, "get_segment_data", {mixin, bias}) &&
           defined_by_one_of(dataset, "compare_feature", {simple, bias});
}

bool is_missing(py::handle v) {
    py::object r = sp::cached_attr("pandas", "isna")(v);
    return py::isinstance<py::bool_>(r) || py::isinstance(r, sp::cached_attr("numpy", "bool_")) ? truthy(r) : false;
}

// Categories one dataset has and the other lacks, through get_feature_categories (sorted, a
// missing value once and last): missing values on both sides match.
py::list category_difference(py::object first, py::object second, py::handle name) {
    py::object own = first.attr("get_feature_categories")(name);
    py::object other = second.attr("get_feature_categories")(name);
    py::set present;
    bool other_missing = false;
    for (py::handle v : other) {
        if (is_missing(v)) other_missing = true;
        else present.add(v);
    }
    py::list kept;
    py::object own_missing;
    for (py::handle v : own) {
        if (is_missing(v)) {
            if (!own_missing) own_missing = py::reinterpret_borrow<py::object>(v);
        } else if (!sp::contains(present, v)) {
            kept.append(v);
        }
    }
    py::list out = sp::builtin("sorted")(kept);
    if (own_missing && !other_missing) out.append(own_missing);
    return out;
}

bool beyond(py::handle comparison, py::handle base, int op) {
    return sp::compare(comparison, base, op);
}

// The checks of one name through the dataset operations themselves.
void check_through_operations(py::object base, py::object comparison, py::handle name, ut::ColumnPair &pair) {
    const ut::Checks &c = pair.checks;
    ut::Findings &f = pair.findings;
    if (c.missing_categories) f.missing = category_difference(base, comparison, name);
    if (c.unknown_categories) f.unknown = category_difference(comparison, base, name);
    if (c.range) {
        py::object min_base = base.attr("feature_min")(name), min_comparison = comparison.attr("feature_min")(name);
        if (beyond(min_comparison, min_base, Py_LT)) f.below = min_comparison;
        py::object max_base = base.attr("feature_max")(name), max_comparison = comparison.attr("feature_max")(name);
        if (beyond(max_comparison, max_base, Py_GT)) f.above = max_comparison;
    }
    if (c.identical) f.identical = truthy(base.attr("compare_feature")(comparison, name));
}

py::object get_abstractdataset_issues(const sp::Args &a) {
    py::object base = a["base_dataset"], comparison = a["comparison_dataset"];
    auto names_of = [](py::object d) {
        py::list names(d.attr("all_feature_names"));
        names.append(d.attr("target_name"));
        return names;
    };
    py::list base_names = names_of(base), comparison_names = names_of(comparison);
    Records records;
    if (truthy(a["search_for_missing_features"])) records.add_absent("Missing feature", base_names, comparison_names);
    if (truthy(a["search_for_unknown_features"])) records.add_absent("Unrecognized feature", comparison_names, base_names);
    auto categorical = [](py::object d, py::handle name) {
        if (contains(d.attr("categorical_features"), name)) return true;
        return py::object(d.attr("target_name")).equal(name) && truthy(d.attr("target_categorical"));
    };
    bool direct = reads_columns(base) && reads_columns(comparison);
    bool same_size = py::object(base.attr("number_of_samples")).equal(comparison.attr("number_of_samples"));
    py::object bias = package_class("ruko.datasets.pandas.bias_pandas_dataset", "BiasPandasDataset");
    std::vector<ut::ColumnPair> pairs;
    std::vector<py::object> names;
    for (py::handle name : base_names) {
        bool base_categorical = categorical(base, name), comparison_categorical = categorical(comparison, name);
        if (!contains(comparison_names, name)) continue;
        ut::ColumnPair pair;
        ut::Checks &c = pair.checks;
        c.missing_categories = admits(a["missing_category_feature_filter"], name) && base_categorical && comparison_categorical;
        c.unknown_categories = admits(a["unknown_category_feature_filter"], name) && base_categorical && comparison_categorical;
        c.range = admits(a["range_feature_filter"], name) && contains(base.attr("continuous_features"), name) &&
                  contains(comparison.attr("continuous_features"), name);
        c.identical = admits(a["identical_feature_filter"], name);
        if (!c.missing_categories && !c.unknown_categories && !c.range && !c.identical) continue;
        py::object label = py::reinterpret_borrow<py::object>(name);
        if (!direct) {
            check_through_operations(base, comparison, name, pair);
        } else {
            // The target on one side and a feature on the other, or the protected attribute, are
            // compared by compare_feature's own rules; every other column directly.
            bool base_target = py::object(base.attr("target_name")).equal(name);
            bool comparison_target = py::object(comparison.attr("target_name")).equal(name);
            // A protected attribute on either side: get_segment_data reads it where compare_feature
            // may read the feature of that name.
            auto protected_by = [&](py::handle d) {
                return py::isinstance(d, bias) && py::object(d.attr("protected_name")).equal(name);
            };
            bool protected_name = protected_by(base) || protected_by(comparison);
            if (c.identical && (base_target != comparison_target || protected_name)) {
                pair.findings.identical = truthy(base.attr("compare_feature")(comparison, name));
                c.identical = false;
            } else if (c.identical && !same_size) {
                c.identical = false;
            }
            pair.numpy_scalars = true;
            pair.base = base.attr("get_segment_data")(py::arg("name") = name);
            pair.comparison = comparison.attr("get_segment_data")(py::arg("name") = name);
        }
        pairs.push_back(std::move(pair));
        names.push_back(label);
    }
    if (direct) {
        // Keep the identity found through compare_feature for the pairs it answered.
        std::vector<bool> answered;
        for (const auto &p : pairs) answered.push_back(p.findings.identical);
        ut::compare_pairs(pairs);
        for (size_t i = 0; i < pairs.size(); ++i) pairs[i].findings.identical = pairs[i].findings.identical || answered[i];
    }
    for (size_t i = 0; i < pairs.size(); ++i) records.add_findings(names[i], pairs[i]);
    return records.list;
}

}  // namespace

void publish(py::module_ m) {
    py::object frame = sp::deferred_attr("pandas", "DataFrame");
    py::object dataset = sp::cached_attr("ruko.datasets", "AbstractDataset");
    py::object str_list = sp::typing("List")[sp::builtin("str")];
    py::object issues = sp::typing("List")[data_issues::data_issue_class()];
    py::object boolean = sp::builtin("bool");
    using P = sp::Param;
    std::vector<P> options{sp::annotated("search_for_missing_features", py::bool_(true), boolean),
                           sp::annotated("search_for_unknown_features", py::bool_(true), boolean),
                           sp::annotated("identical_feature_filter", py::none(), str_list),
                           sp::annotated("range_feature_filter", py::none(), str_list),
                           sp::annotated("missing_category_feature_filter", py::none(), str_list),
                           sp::annotated("unknown_category_feature_filter", py::none(), str_list)};
    std::vector<P> dataset_params{sp::annotated("base_dataset", sp::no_default(), dataset),
                                  sp::annotated("comparison_dataset", sp::no_default(), dataset)};
    dataset_params.insert(dataset_params.end(), options.begin(), options.end());
    sp::def(m,
            {"get_abstractdataset_issues", kModule, "",
             "Compares a base dataset with a comparison dataset (features followed by the target) and\n"
             "returns the differences as DataIssue records: features one side lacks, categories one side\n"
             "lacks, comparison extremes beyond the base range and features with identical values.",
             sp::signature(dataset_params, issues)},
            get_abstractdataset_issues);
    std::vector<P> table_params{sp::annotated("base_dataset", sp::no_default(), frame),
                                sp::annotated("comparison_dataset", sp::no_default(), frame),
                                sp::annotated("categorical_features", py::none(), str_list),
                                sp::annotated("continuous_features", py::none(), str_list)};
    table_params.insert(table_params.end(), options.begin(), options.end());
    sp::def(m,
            sp::with_signature(
                {"get_data_issues", kModule, "",
                 "Compares a base table with a comparison table and returns the differences as DataIssue\n"
                 "records: columns one side lacks, categories one side lacks, comparison extremes beyond the\n"
                 "base range and columns with identical values. Without role lists the categorical and\n"
                 "continuous columns are guessed from the base table."},
                table_params, issues),
            get_data_issues);
}

}  // namespace ruko::ruko_dataissues::core
