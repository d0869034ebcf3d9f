/*
 * Builds two enumerations and two record classes at run time: one record holds the statistics of a
 * single column, the other collects such records for a dataset. Equality and hash of the column
 * record go through `identity`, and the dataset record relies on that equality to refuse
 * duplicates. The enumerations are made first because their members serve as field types and
 * defaults, and the column record comes before the dataset record, whose list type names it.
 */
#include "ruko/dataprofile/dataprofile.h"

namespace ruko::dataprofile::dataprofile {
namespace sp = ruko::support;

namespace {

// A feature profile is identified by its column and its group condition; the statistics do
// not take part, so NaN minima never make two profiles of one column unequal.
py::object identity(py::handle profile) { return py::make_tuple(profile.attr("feature"), profile.attr("condition")); }

}  // namespace

void publish(py::module_ m) {
    py::object builtins = sp::import("builtins");
    py::object str = builtins.attr("str"), integer = builtins.attr("int"), real = builtins.attr("float");
    py::object nan = real("nan");

    // The numbers are stored with the profile rows and must not change.
    py::object feature_type = sp::make_enum(
        m, "FeatureType",
        {{"Categorical", py::int_(1)}, {"Continuous", py::int_(2)}, {"ID", py::int_(3)}, {"Date", py::int_(4)}});
    py::object dataset_type = sp::make_enum(m, "DatasetType", {{"Base", py::int_(1)}, {"Comparison", py::int_(2)}});

    py::dict feature_ns;
    feature_ns["__post_init__"] = sp::method("__post_init__", [](py::object self, py::args, py::kwargs) {
        // `strip` of a non-text fails with the interpreter's own error.
        py::object stripped = self.attr("feature").attr("strip")();
        // The stripped text is used for this test and not stored: "  " is refused, while " age "
        // keeps its spaces and so differs from "age".
        if (py::len(stripped) == 0) sp::raise_value_error("The feature data profile must have a non-empty feature name");
        return py::object(py::none());
    });
    feature_ns["__eq__"] = sp::method("__eq__", [](py::object self, py::args args, py::kwargs) -> py::object {
        py::object other = args[0];
        // Either type may be a subclass of the other. For unrelated types NotImplemented lets
        // Python try the other operand, and `==` then falls back to object identity instead of
        // raising.
        if (!py::isinstance(other, py::type::of(self)) && !py::isinstance(self, py::type::of(other)))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // ("age", None) and ("age", "sex = 1") differ, whereas two profiles of ("age", None) with
        // different minima are equal.
        return py::bool_(identity(self).equal(identity(other)));
    });
    // Must hash the same tuple that `__eq__` compares, or equal profiles would be lost in sets and
    // dicts.
    feature_ns["__hash__"] = sp::method("__hash__", [](py::object self, py::args, py::kwargs) -> py::object {
        return py::int_(py::hash(identity(self)));
    });

    sp::RecordSpec feature;
    feature.name = "FeatureDataProfile";
    feature.frozen = true;
    feature.doc = "A simple data class to represent a data profile for a feature";
    feature.namespace_ = feature_ns;
    feature.fields = {
        {"feature", str},
        {"type", feature_type, feature_type.attr("Continuous")},
        {"distinct_values", integer, py::int_(0)},
        {"minimum", real, nan},
        {"maximum", real, nan},
        {"missing_values", integer, py::int_(0)},
        {"missing_values_percentage", real, py::float_(0.0)},
        {"condition", sp::cached_attr("typing", "Optional")[str], py::none()},
    };
    py::object feature_profile = sp::make_record(m, feature);

    py::dict profile_ns;
    sp::FunctionSpec add;
    add.name = "add_feature_profile";
    add.qualname = "DataProfile.add_feature_profile";
    add.module = m.attr("__name__").cast<std::string>();
    add.signature = sp::signature({{"self"}, {"afeature_profile"}}, py::none());
    profile_ns["add_feature_profile"] = sp::method(add, [](const sp::Args &a) -> py::object {
        py::object profile = a["afeature_profile"];
        // When the attribute is a list, py::list refers to that same object, so the append below
        // changes the record itself and not a copy.
        py::list profiles = a["self"].attr("feature_profiles");
        // Equality is by feature and condition, so this also refuses a re-profiled group.
        if (profiles.contains(profile)) {
            // Raised before the append, so a refused profile leaves the list as it was.
            sp::raise_value_error("A profile for \"" + py::str(profile.attr("feature")).cast<std::string>() +
                                  "\" already exists.");
        }
        profiles.append(profile);
        return py::none();
    });

    sp::RecordSpec data;
    data.name = "DataProfile";
    data.doc = "A simple data class to represent a data profile";
    data.namespace_ = profile_ns;
    sp::Field list_field{"feature_profiles", sp::cached_attr("typing", "List")[feature_profile]};
    // Asked for by a flag and not given as a default object, because add_feature_profile appends
    // in place and one shared list would mix the profiles of different datasets.
    list_field.default_empty_list = true;
    data.fields = {
        {"name", str},
        {"type", dataset_type, dataset_type.attr("Base")},
        {"hash", str, py::str("")},
        list_field,
    };
    sp::make_record(m, data);
}

}  // namespace ruko::dataprofile::dataprofile
