/*
 * Assembles the Python interface classes for datasets and prediction caches from tables of names,
 * annotations and defaults; no data is read or computed here. `publish` fills a `Types` value with
 * the annotation objects, makes the segment enumeration and the cache class, and then passes the
 * same value to the functions that fill the namespace of the dataset class. The order matters,
 * because later tables use the enumeration's members and subscript the cache class. The accessors
 * find the finished classes again by name on the Python module.
 */
#include "ruko/datasets/detail/docs.h"
#include "ruko/datasets/abstract_dataset.h"

#include "ruko/support/interface.h"

namespace ruko::datasets::abstract_dataset {
namespace sp = ruko::support;
namespace ifc = ruko::support::interface;

namespace {
const char *const kModule = "ruko.datasets.abstract_dataset";

// Looks the name up on the Python module, so `publish` must have set it there before the first
// call.
py::object module_attr(const char *name) { return sp::cached_attr(kModule, name); }

// Annotation vocabulary of the interface, looked up once per publish.
struct Types {
    // These start as null handles, so a new slot has to be filled in `publish` before a table uses
    // it. `segment` and `cache` are filled last, as they are made from the others or on the module
    // itself.
    py::object T, S, str, integer, boolean, real, dict, any, number, iterable, optional_str, tuple_of_str,
        sequence_of_str, segment, backend, feature_type, feature_profile, data_profile, cache, self_ref,
        self_ref_spaced;
};

// ALL is the default that the dataset operations use for their segment parameter, so renaming it
// here also breaks the lookup in `add_operations`.
std::vector<std::pair<std::string, py::object>> segment_members() {
    return {{"ALL", py::int_(0)}, {"TRAINING", py::int_(1)}, {"VALIDATION", py::int_(2)}, {"TESTING", py::int_(3)}};
}

py::object make_prediction_cache(py::module_ m, const Types &t) {
    const std::string owner = "PredictionCache";
    py::object union_ = ifc::typing("Union");
    // Union[S, str]: a getter may answer with a column or with a text.
    py::object s_or_text = ifc::subscript(union_, {t.S, t.str});
    // `get_data` requires its condition, while the other getters give theirs a default.
    // `get_protected` is also the one whose annotation allows None.
    std::vector<ifc::MethodSpec> methods{
        {"get_data", {{"condition", t.str}}, t.T},
        {"get_target", {{"condition", t.str, py::str("")}}, s_or_text},
        {"get_protected", {{"condition", t.str, py::str("")}}, ifc::subscript(ifc::typing("Optional"), {s_or_text})},
        {"get_predicted", {{"condition", t.str, py::str("")}}, s_or_text},
    };
    py::dict ns;
    for (const auto &spec : methods) ns[spec.name.c_str()] = ifc::abstract_method(owner, kModule, spec);
    // Generic[T, S] as the base is what lets the class be subscripted later, as in
    // PredictionCache[T, S] for the result of `get_predictions_cache`.
    py::object generic = ifc::subscript(ifc::typing("Generic"), {t.T, t.S});
    return sp::make_abc(m, owner.c_str(), py::make_tuple(generic), ns);
}

// The documentation texts that the interface carries.
const char *const kDocTargetName = "Return the name of the target\n\n        Returns:\n            str: The name of the target\n        ";
const char *const kDocIdFeatureNames = "Return the names of the features that store ids";

// Builds a docstring for a method whose documented argument is `name`. The spaces in the literals
// are the indentation of a method body, so headings sit at 8 columns and entries at 12, as in the
// texts written out by hand.
std::string column_doc(const char *summary, const char *returns) {
    return std::string(summary) + "\n\n        Args:\n            name (str): The name of the feature.\n\n"
                                  "        Returns:\n            " + returns + "\n        ";
}

void add_properties(py::dict &ns, const std::string &owner, const Types &t) {
    // List[Tuple[str, str, dict]]: each history entry is annotated as two texts and a dict.
    py::object history = ifc::subscript(ifc::typing("List"),
                                        {ifc::subscript(ifc::typing("Tuple"), {t.str, t.str, t.dict})});
    struct Prop {
        const char *name;
        py::object annotation;
        // The defaults let a row give just a name and an annotation; such a property has no
        // documentation and is read-only.
        const char *doc = nullptr;
        bool settable = false;
    };
    // T stands for a whole table and S for one column, which is why the feature properties are
    // annotated with T and the target and prediction ones with S. A row added here becomes one
    // more abstract property that a concrete dataset has to define.
    const std::vector<Prop> props{
        {"data_backend", t.backend},
        {"overall_checksum", t.str},
        {"checksum", ifc::subscript(ifc::typing("Dict"), {t.str, t.str})},
        {"history", history},
        {"id", t.str},
        {"name", t.str},
        {"number_of_features", t.integer},
        {"number_of_id_features", t.integer},
        {"number_of_date_features", t.integer},
        {"number_of_samples", t.integer},
        {"number_of_training_samples", t.integer},
        {"number_of_validation_samples", t.integer},
        {"number_of_testing_samples", t.integer},
        {"all_features", t.T},
        {"features", t.T},
        {"id_features", t.T},
        {"date_features", t.T},
        {"features_training", t.T},
        {"id_features_training", t.T},
        {"date_features_training", t.T},
        {"target_training", t.S},
        {"features_validation", t.T},
        {"id_features_validation", t.T},
        {"date_features_validation", t.T},
        {"target_validation", t.S},
        {"features_testing", t.T},
        {"id_features_testing", t.T},
        {"date_features_testing", t.T},
        {"target_testing", t.S},
        {"target", t.S},
        {"prediction_name", t.optional_str},
        {"has_predictions", t.boolean},
        {"prediction", t.S},
        {"prediction_training", t.S},
        {"prediction_validation", t.S},
        {"prediction_testing", t.S},
        {"target_categorical", t.boolean},
        {"prediction_categorical", t.boolean},
        {"categorical_features", t.tuple_of_str, docs::kCategorical, true},
        {"continuous_features", t.tuple_of_str, docs::kContinuous, true},
        {"target_name", t.str, kDocTargetName},
        {"all_feature_names", t.tuple_of_str, docs::kAllFeatureNames},
        {"feature_names", t.tuple_of_str, docs::kFeatureNames},
        {"id_feature_names", t.tuple_of_str, kDocIdFeatureNames},
        {"date_feature_names", t.tuple_of_str, docs::kDateFeatureNames},
    };
    for (const Prop &p : props) {
        // categorical_features and continuous_features are the settable rows. They read as
        // Tuple[str, ...], and the Sequence[str] handed over here is the wider type for assigned
        // values, so a list fits too.
        ns[p.name] = ifc::abstract_property(owner, kModule, p.name, p.annotation, p.doc, p.settable, t.sequence_of_str);
    }
}

void add_operations(py::dict &ns, const std::string &owner, const Types &t) {
    py::object none = py::none();
    py::object empty = py::str("");
    // Needs `t.segment`, so the enumeration must exist before this function is called.
    py::object all = t.segment.attr("ALL");
    py::object list_ = ifc::typing("List"), tuple_ = ifc::typing("Tuple"), optional = ifc::typing("Optional");
    // Ellipsis is a singleton owned by the interpreter; borrowing takes a new reference, so
    // releasing this object later leaves the count balanced.
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::object tuple_any = ifc::subscript(tuple_, {t.any, ellipsis});
    py::object optional_tuple = ifc::subscript(optional, {t.tuple_of_str});
    // These three parameters are shared by many rows, so changing a name or default here changes
    // the signature of every operation that lists them.
    ifc::Parameter segment{"dataset_segment", t.segment, all};
    ifc::Parameter mask{"mask", t.str, empty};
    ifc::Parameter name{"name", t.str};

    // A row gives the name, the parameters after self, the return annotation and, where present,
    // the documentation. The order of parameters is the positional order for callers: `quantiles`
    // takes its quantile_vals before the segment and the mask, and `feature_combined_std` takes
    // the other dataset before the feature name. `histogram` leaves the return annotation out,
    // which is different from `cache_predictions`, where it is None.
    const std::vector<ifc::MethodSpec> ops{
        {"feature", {name, mask}, t.S,
         column_doc("Returns all data in the dataset for the specified feature.", "S: The data for the specified feature")},
        {"feature_training", {name, mask}, t.S,
         column_doc("Returns training data for the specified feature.", "S: The training data for the specified feature")},
        {"feature_validation", {name, mask}, t.S,
         column_doc("Returns validation data for the specified feature.",
                    "S: The validation data for the specified feature")},
        {"feature_testing", {name, mask}, t.S,
         column_doc("Returns testing data for the specified feature.", "S: The testing data for the specified feature")},
        {"filter", {{"condition", t.str}, segment}, t.self_ref},
        {"filter_count", {{"condition", t.str}, segment}, t.integer},
        {"is_target_categorical", {}, t.boolean},
        {"is_numerical", {{"afeature", t.str}}, t.boolean},
        {"is_categorical_feature", {{"afeature", t.str}}, t.boolean},
        {"is_continuous_feature", {{"afeature", t.str}}, t.boolean},
        {"is_target_continuous", {}, t.boolean},
        {"is_id_feature", {{"afeature", t.str}}, t.boolean},
        {"is_date_feature", {{"afeature", t.str}}, t.boolean},
        {"get_restricted_features", {}, t.tuple_of_str},
        {"get_feature_profile",
         {{"afeature", t.str}, {"feature_vals", ifc::subscript(list_, {t.any})}, {"atype", t.feature_type}},
         t.feature_profile},
        {"generate_data_profile", {{"group_by", t.optional_str, none}}, t.data_profile},
        {"histogram", {{"feature_name", t.str}, {"bins", t.integer, py::int_(15)}}},
        {"get_feature_categories", {name, segment, mask}, tuple_any},
        {"get_segment_data", {name, segment, mask}, ifc::subscript(ifc::typing("Union"), {t.T, t.S})},
        {"all_identical", {name, segment, mask}, t.boolean},
        {"median", {name, segment, mask}, t.number},
        {"mean", {name, segment, mask}, t.number},
        {"quantiles", {name, {"quantile_vals", ifc::subscript(list_, {t.real})}, segment, mask},
         ifc::subscript(list_, {t.number})},
        {"feature_min", {name, segment, mask}, t.any},
        {"feature_max", {name, segment, mask}, t.any},
        {"feature_combined_std", {{"other_dataset", t.self_ref_spaced}, name, segment, mask}, t.real},
        {"compare_feature", {{"other_dataset", t.self_ref_spaced}, {"afeature", t.str}}, t.boolean},
        {"check_column_ordering_violations",
         {{"gt_feature", t.str}, {"lt_feature", t.str}, {"ids", optional_tuple, none}}, t.iterable},
        {"check_duplicate_row_violations",
         {{"duplicate_features_subset", optional_tuple, none}, {"ids", optional_tuple, none}}, t.iterable},
        {"check_missing_ids",
         {{"id_feature", t.str}, {"primary_ids", ifc::subscript(optional, {ifc::subscript(list_, {t.str})}), none}},
         t.iterable},
        {"get_metric_calculation_params", {mask}, ifc::typing("Tuple")},
        {"cache_predictions", {{"predictions", t.T}, {"prediction_name", t.str}, {"condition", t.str}}, none},
        // Not abstract: a dataset that caches no predictions answers None.
        {"get_predictions_cache", {}, ifc::subscript(optional, {ifc::subscript(t.cache, {t.T, t.S})}), "", false},
    };
    for (const auto &spec : ops) ns[spec.name.c_str()] = ifc::abstract_method(owner, kModule, spec);
}

}  // namespace

// Fetched by name instead of being held in C++ variables, so an implementation gets the same class
// object that Python code imports.
py::object abstract_dataset_class() { return module_attr("AbstractDataset"); }
py::object prediction_cache_class() { return module_attr("PredictionCache"); }
py::object dataset_segment_enum() { return module_attr("DatasetSegment"); }
py::object type_var_t() { return module_attr("T"); }
py::object type_var_s() { return module_attr("S"); }

void publish(py::module_ m) {
    m.doc() = "Define Abstract Dataset class";
    py::object type_var = ifc::typing("TypeVar");
    Types t;
    // Each pair ties a published name to the slot it fills, so the loop writes straight into `t`
    // through the pointer. The type variables come first because the annotations and both Generic
    // bases are built from them.
    for (auto [name, slot] : {std::pair{"T", &t.T}, std::pair{"S", &t.S}}) {
        *slot = type_var(name);
        try {
            slot->attr("__module__") = kModule;
        } catch (py::error_already_set &) {
            // Newer interpreters fix a TypeVar's module at creation; the name is what matters.
        }
        // Outside the try block, so the variable is published whether or not its module could be
        // set.
        m.attr(name) = *slot;
    }
    t.str = ifc::builtin("str");
    t.integer = ifc::builtin("int");
    t.boolean = ifc::builtin("bool");
    t.real = ifc::builtin("float");
    t.dict = ifc::builtin("dict");
    t.any = ifc::typing("Any");
    t.number = sp::cached_attr("numbers", "Number");
    t.iterable = ifc::typing("Iterable");
    t.optional_str = ifc::subscript(ifc::typing("Optional"), {t.str});
    // Tuple[str, ...], a tuple of texts of any length; without the ellipsis it would mean a tuple
    // of exactly one text.
    t.tuple_of_str = ifc::subscript(ifc::typing("Tuple"), {t.str, py::reinterpret_borrow<py::object>(Py_Ellipsis)});
    t.sequence_of_str = ifc::subscript(ifc::typing("Sequence"), {t.str});
    // DataBackend and the profile classes below are used as annotations, so their modules must
    // already offer them when this one is published.
    t.backend = sp::cached_attr("ruko.datasets.backend", "DataBackend");
    py::module_ profiles = sp::import("ruko.dataprofile.dataprofile");
    t.feature_type = profiles.attr("FeatureType");
    t.feature_profile = profiles.attr("FeatureDataProfile");
    t.data_profile = profiles.attr("DataProfile");
    // Forward references as text, because the class they name is created in the last statement of
    // this function. The two spellings differ by one space and are kept apart because the text
    // itself is the annotation.
    t.self_ref = py::str("AbstractDataset[T,S]");
    t.self_ref_spaced = py::str("AbstractDataset[T, S]");

    // Has to precede `add_operations`, which takes the ALL member as a default value.
    t.segment = sp::make_enum(m, "DatasetSegment", segment_members());
    // Uses T, S and str from `t`, and must in turn be set before `add_operations` subscripts it.
    t.cache = make_prediction_cache(m, t);

    const std::string owner = "AbstractDataset";
    py::dict ns;
    add_properties(ns, owner, t);
    add_operations(ns, owner, t);
    py::object generic = ifc::subscript(ifc::typing("Generic"), {t.T, t.S});
    // The namespace must be complete by now: Python collects a class's abstract names when the
    // class is created, so a method added afterwards would not be enforced on subclasses.
    sp::make_abc(m, owner.c_str(), py::make_tuple(generic), ns, "\n    Abstract dataset class\n    ");
}

}  // namespace ruko::datasets::abstract_dataset
