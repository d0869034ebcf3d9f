#include "ruko/datasets/pandas/detail/profiles.h"

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/support/text_codes.h"

#include <cmath>
#include <optional>
#include <vector>

namespace ruko::datasets::pandas::profiles {

namespace sp = ruko::support;

using sp::np;
using sp::pd;
using sp::text;

namespace {

py::object feature_type(const char *name) { return sp::cached_attr("ruko.dataprofile", "FeatureType").attr(name); }

// A role test (is_categorical_feature, ...) asked once per column: the names of the role as a set
// when the class keeps the library's own test, else the dataset's test itself.
class RoleTest {
  public:
    RoleTest(py::object self, const char *method, const char *field) : self_(self), method_(method) {
        if (!py::type::of(self).attr(method).is(base_pandas_dataset::mixin_class().attr(method))) return;
        try {
            names_ = py::set(self.attr(field));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;  // an unhashable name: asked one by one
        }
    }
    bool has(py::handle name) const {
        if (names_) return names_->contains(name);
        return py::bool_(self_.attr(method_)(name));
    }

  private:
    py::object self_;
    const char *method_;
    std::optional<py::set> names_;
};

// The feature type of each column of a dataset's table in its profile.
class ColumnTypes {
  public:
    explicit ColumnTypes(py::object self)
        : self_(self), target_name_(self.attr("_target_name")), prediction_name_(self.attr("_prediction_name")),
          categorical_(self, "is_categorical_feature", "_categorical_features"),
          continuous_(self, "is_continuous_feature", "_continuous_features"), ids_(self, "is_id_feature", "_id_features") {}
    py::object of(py::handle afeature) const {
        if (afeature.equal(target_name_))
            return feature_type(py::bool_(self_.attr("_target_categorical")) ? "Categorical" : "Continuous");
        if (afeature.equal(prediction_name_))
            return feature_type(py::bool_(self_.attr("_prediction_categorical")) ? "Categorical" : "Continuous");
        if (categorical_.has(afeature)) return feature_type("Categorical");
        if (continuous_.has(afeature)) return feature_type("Continuous");
        if (ids_.has(afeature)) return feature_type("ID");
        return feature_type("Date");
    }

  private:
    py::object self_, target_name_, prediction_name_;
    RoleTest categorical_, continuous_, ids_;
};

// The rows of `all` per distinct value of its column `group_by` (in order of appearance) with
// that value; all rows with None when `group_by` is None.
std::vector<std::pair<py::object, py::object>> groups_of(py::object all, py::object group_by) {
    std::vector<std::pair<py::object, py::object>> groups;
    if (group_by.is_none()) {
        groups.emplace_back(all, py::none());
        return groups;
    }
    // pandas' own error would name the missing label alone.
    if (!sp::contains(all.attr("columns"), group_by))
        sp::raise(PyExc_KeyError, "Cannot group the data profile by " + py::repr(group_by).cast<std::string>() +
                                      ": the dataset's table has no such column; its columns are " +
                                      py::repr(py::list(all.attr("columns"))).cast<std::string>() + ".");
    py::object key = all[group_by];
    for (py::handle v : key.attr("unique")())
        groups.emplace_back(all[key.attr("__eq__")(v)], py::reinterpret_borrow<py::object>(v));
    return groups;
}

// The condition of a group's profiles: None for all rows, else `"column" = value` with a text
// value quoted.
py::object group_condition(py::object group_by, py::object value) {
    if (group_by.is_none()) return py::none();
    if (py::isinstance<py::str>(value)) return py::str("\"" + text(group_by) + "\" = \"" + text(value) + "\"");
    return py::str("\"" + text(group_by) + "\" = " + text(value));
}

struct ListCounts {
    size_t missing = 0, distinct = 0;
};

// The missing and distinct counts of a list of texts whose missing entries are None or NaN
// floats, counted natively as the numpy conversion and pandas' isnull of the general path count
// them; nothing for any other list. Numpy makes such a list fixed-width text, which drops
// trailing NUL characters ("a\0" and "a" are then one value), unless a None makes it an array of
// objects; a list whose texts end in NUL without a None is left to numpy.
std::optional<ListCounts> text_list_counts(py::handle feature_vals) {
    if (!PyList_CheckExact(feature_vals.ptr())) return std::nullopt;
    auto n = static_cast<size_t>(PyList_GET_SIZE(feature_vals.ptr()));
    std::vector<PyObject *> texts;
    texts.reserve(n);
    ListCounts counts;
    bool none = false, trailing_nul = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(feature_vals.ptr(), static_cast<Py_ssize_t>(i));
        if (PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o)) {
            Py_ssize_t length = PyUnicode_GET_LENGTH(o);
            if (length > 0 && PyUnicode_READ_CHAR(o, length - 1) == 0) trailing_nul = true;
            texts.push_back(o);
        } else if (o == Py_None) {
            none = true;
            ++counts.missing;
        } else if (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o))) {
            ++counts.missing;
        } else {
            return std::nullopt;
        }
    }
    if (texts.empty() || (trailing_nul && !none)) return std::nullopt;
    auto distinct = sp::distinct_text_count(texts.data(), texts.size());
    if (!distinct) return std::nullopt;
    counts.distinct = *distinct;
    return counts;
}

}  // namespace

py::object feature_profile(py::object self, py::object afeature, py::object feature_vals, py::object atype,
                           py::object condition) {
    py::object n = self.attr("number_of_samples");
    py::object nan = np("nan");
    py::object minimum = nan, maximum = nan, distinct = n;
    auto make = [&](py::object missing) {
        py::object fraction = py::int_(n).cast<long long>() == 0 ? nan : missing.attr("__truediv__")(n);
        return sp::cached_attr("ruko.dataprofile", "FeatureDataProfile")(
            py::arg("feature") = afeature, py::arg("condition") = condition, py::arg("type") = atype,
            py::arg("minimum") = minimum, py::arg("maximum") = maximum, py::arg("distinct_values") = distinct,
            py::arg("missing_values") = sp::builtin("int")(missing), py::arg("missing_values_percentage") = fraction);
    };
    // A text column's counts need neither numpy's conversion nor a set of numpy text scalars.
    if (!atype.is(feature_type("Continuous")) && !atype.is(feature_type("Date")))
        if (auto counted = text_list_counts(feature_vals)) {
            distinct = py::int_(counted->distinct);
            return make(py::int_(counted->missing));
        }
    py::object isnull = pd("isnull");
    py::object nulls = np("asarray")(isnull(feature_vals), py::arg("dtype") = "bool");
    // The non-missing values, computed once for every statistic below.
    py::object values = np("asarray")(feature_vals);
    if (py::len(values) > 0) values = values[nulls.attr("__invert__")()];
    if (!atype.is(feature_type("Continuous"))) distinct = py::int_(py::len(py::set(values)));
    if (atype.is(feature_type("Continuous"))) {
        // Over the non-missing values: numpy's nanmin cannot skip pandas' NA.
        if (py::len(values) > 0) {
            minimum = np("nanmin")(values);
            maximum = np("nanmax")(values);
        }
    } else if (atype.is(feature_type("Date"))) {
        if (py::len(values) > 0) {
            // Nanoseconds since 1970-01-01 00:00; a zoned timestamp counts from that instant in
            // UTC (subtracting the zone-less epoch from it would fail).
            auto since_epoch = [](py::object stamp) -> py::object {
                py::object ts = pd("Timestamp")(stamp);
                if (!ts.attr("tz").is_none()) return ts.attr("value");
                return ts.attr("__sub__")(pd("Timestamp")("1970-01-01")).attr("value");
            };
            minimum = since_epoch(np("min")(values));
            maximum = since_epoch(np("max")(values));
        }
    }
    return make(np("count_nonzero")(nulls));
}

py::object data_profile(py::object self, py::object group_by) {
    py::object name = self.attr("name");
    py::object profile = sp::cached_attr("ruko.dataprofile", "DataProfile")(
        py::arg("name") = name.is_none() ? py::object(py::str("")) : name, py::arg("hash") = self.attr("overall_checksum"));
    py::object all = self.attr("_all_data");
    py::list columns(all.attr("columns"));
    auto groups = groups_of(all, group_by);
    py::list profiles;
    py::set seen;
    ColumnTypes types(self);
    for (auto &[table, value] : groups) {
        py::object condition = group_condition(group_by, value);
        for (py::handle afeature : columns) {
            py::object atype = types.of(afeature);
            py::object vals = table[afeature].attr("tolist")();
            py::object made = self.attr("get_feature_profile")(afeature, vals, atype, py::arg("condition") = condition);
            // What add_feature_profile refuses (a second profile of one feature and condition),
            // found by hash: comparing each profile with every earlier one is quadratic in columns.
            py::tuple key = py::make_tuple(made.attr("feature"), made.attr("condition"));
            if (seen.contains(key))
                sp::raise_value_error("A profile for \"" + text(made.attr("feature")) + "\" already exists.");
            seen.add(key);
            profiles.append(made);
        }
    }
    profile.attr("feature_profiles").attr("extend")(profiles);
    return profile;
}

}  // namespace ruko::datasets::pandas::profiles
