#include "ruko/datasets/pandas/bias_pandas_dataset.h"

#include <array>
#include <cmath>

#include "ruko/datasets/abstract_dataset.h"
#include "ruko/datasets/bias_dataset.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/datasets/pandas/simple_pandas_dataset.h"
#include "ruko/support/interface.h"
#include "ruko/support/stacking.h"
#include "ruko/support/text_codes.h"

namespace ruko::datasets::pandas::bias_pandas_dataset {

namespace sp = ruko::support;
namespace simple = ruko::datasets::pandas::simple_pandas_dataset;
using base_pandas_dataset::Construction;

namespace {
const char *const kModule = "ruko.datasets.pandas.bias_pandas_dataset";
const char *const kClass = "BiasPandasDataset";
const size_t kMemoSize = 128;
const simple::PredictionCacheKind kBiasCache{kModule, "BiasPandasPredictionCache", true};

using sp::pd;
using datasets::abstract_dataset::segment;
py::object mixin() { return base_pandas_dataset::mixin_class(); }
using sp::text;
using sp::empty_text;
using sp::contains;

struct Part {
    const char *name;       // as in messages: training, validation, test
    const char *argument;   // protected_train, ...
    const char *field;      // _protected_train, ...
    const char *features;   // _x_train, ...
    const char *target;     // _y_train, ...
    const char *table;      // _all_training, ...
    const char *member;     // TRAINING, ...
    const char *view;       // protected_training, ...
    const char *x_key, *y_key;
};
const Part kParts[] = {
    {"training", "protected_train", "_protected_train", "_x_train", "_y_train", "_all_training", "TRAINING", "protected_training", "x_train", "y_train"},
    {"validation", "protected_valid", "_protected_valid", "_x_valid", "_y_valid", "_all_validation", "VALIDATION", "protected_validation", "x_valid", "y_valid"},
    {"test", "protected_test", "_protected_test", "_x_test", "_y_test", "_all_testing", "TESTING", "protected_testing", "x_test", "y_test"}};

// A part's protected series renumbered from 0 (the caller's object is not changed), or an empty
// 64-bit integer series named after the protected attribute when absent.
py::object protected_part(const Part &part, py::object given, py::object name, size_t rows) {
    if (given.is_none()) return pd("Series")(py::list(), py::arg("dtype") = "int64", py::arg("name") = name);
    if (!py::isinstance(given, pd("Series")))
        sp::raise_type_error(std::string(part.argument) + " must be a pandas Series, not " +
                             py::repr(py::type::of(given)).cast<std::string>());
    if (py::len(given) != rows)
        sp::raise_value_error("Expecting " + std::to_string(rows) + " protected values in " + part.name +
                              " data but you provided " + std::to_string(py::len(given)) + ".");
    return sp::renumbered_copy(given);
}

// Whether a part's protected series may need reading apart from how it is stored: numpy's objects,
// pandas' "string" dtype or its "boolean" one (other extension dtypes, categorical ones among them,
// are read as stored; the nullable number dtypes already give numpy floats with NaN).
bool held_as_objects(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    return py::isinstance(dtype, pd("StringDtype")) || py::isinstance(dtype, pd("BooleanDtype"));
}

enum class Held { numbers, missing_only, other };

// What a one-dimensional object array holds: numbers (ints other than bools, floats) and missing
// values (None, NaN) only, at least one of them a number; missing values only; or anything else.
// Read natively and given up at the first text, so a text column costs next to nothing; values of
// other types (numpy's scalars, ...) are left to pandas' reading of the array.
Held held_values(const py::array &values) {
    py::array dense = sp::as_c_contiguous(values);
    auto *const *objects = static_cast<PyObject *const *>(dense.data());
    bool number = false;
    for (py::ssize_t i = 0; i < dense.size(); ++i) {
        PyObject *o = objects[i];
        if (o == Py_None) continue;
        if (PyFloat_Check(o)) number |= !std::isnan(PyFloat_AS_DOUBLE(o));
        else if (PyLong_Check(o) && !PyBool_Check(o)) number = true;
        else if (PyUnicode_Check(o)) return Held::other;
        else {
            std::string kind =
                sp::cached_attr("pandas.api.types", "infer_dtype")(dense, py::arg("skipna") = true).cast<std::string>();
            if (kind == "empty") return Held::missing_only;
            return kind == "integer" || kind == "floating" || kind == "mixed-integer-float" ? Held::numbers : Held::other;
        }
    }
    return number ? Held::numbers : Held::missing_only;
}

// The protected values of the three parts as the analyses read them. pandas' NA (in an object
// or "string" column) is read as None, which compares unequal to every text where NA answers NA.
// A column holding only numbers and missing values as objects (as loaded from JSON or a database)
// is read as numbers, as pandas.to_numeric reads it, and as float64 with NaN in every part once a
// part misses a value, as a float64 column split into parts would be; texts stay texts. A
// "boolean" column with pd.NA is read so too, as 0/1 with NaN. The stored series (what
// to_dataframe, the checksums and the profile see) are not changed.
std::array<py::object, 3> read_protected_parts(const std::array<py::object, 3> &stored) {
    std::array<py::object, 3> read = stored, values;
    std::array<bool, 3> renewed{};  // a part whose values differ from the stored ones
    std::array<bool, 3> flags{};    // a part of pandas' "boolean" dtype
    bool numbers = true, any_number = false, flag_missing = false;
    for (size_t i = 0; i < 3; ++i) {
        flags[i] = py::isinstance(stored[i].attr("dtype"), pd("BooleanDtype"));
        if (flags[i]) {
            any_number |= py::len(stored[i]) > 0;
            flag_missing |= sp::truthy(stored[i].attr("hasnans"));
            continue;
        }
        if (!held_as_objects(stored[i])) {
            numbers &= sp::truthy(sp::cached_attr("pandas.api.types", "is_numeric_dtype")(stored[i]));
            any_number |= py::len(stored[i]) > 0;
            continue;
        }
        const bool text_dtype = py::isinstance(stored[i].attr("dtype"), pd("StringDtype"));
        py::object objects = text_dtype ? stored[i].attr("to_numpy")(py::arg("dtype") = "object") : stored[i].attr("to_numpy")();
        py::array own = sp::as_array(objects);
        values[i] = sp::pandas_na_as_none(own);
        renewed[i] = text_dtype || !values[i].is(own);
        Held held = text_dtype ? Held::other : held_values(values[i]);
        numbers &= held != Held::other;
        any_number |= held == Held::numbers;
    }
    numbers &= any_number;
    for (size_t i = 0; i < 3; ++i) {
        if (!values[i]) continue;
        if (!numbers && !renewed[i]) continue;  // texts without pandas' NA: read as stored
        read[i] = pd("Series")(values[i], py::arg("index") = stored[i].attr("index"), py::arg("name") = stored[i].attr("name"),
                               py::arg("dtype") = "object");
        if (numbers) read[i] = pd("to_numeric")(read[i]);
    }
    if (!numbers) return read;
    bool floats = flag_missing;
    for (const py::object &r : read) floats |= py::str(r.attr("dtype").attr("kind")).equal(py::str("f"));
    if (floats)
        for (size_t i = 0; i < 3; ++i)
            if (values[i] || flags[i]) read[i] = read[i].attr("astype")(sp::numpy().attr("float64"));
    return read;
}

// One part's protected series as the analyses read it (see read_protected_parts). A part of a
// numeric dtype, or any column that holds no objects, is the stored series itself; the reading
// of object parts is kept on the dataset while its stored series stay the same objects.
py::object read_protected(py::object self, size_t part) {
    py::object own = self.attr(kParts[part].field);
    if (!held_as_objects(own)) return own;
    std::array<py::object, 3> stored;
    for (size_t i = 0; i < 3; ++i) stored[i] = self.attr(kParts[i].field);
    py::object kept = py::getattr(self, "_protected_read", py::none());
    if (!kept.is_none()) {
        bool same = true;
        for (size_t i = 0; i < 3; ++i) same &= py::object(kept[py::int_(i)]).is(stored[i]);
        if (same) return kept[py::int_(3 + part)];
    }
    std::array<py::object, 3> read = read_protected_parts(stored);
    self.attr("_protected_read") = py::make_tuple(stored[0], stored[1], stored[2], read[0], read[1], read[2]);
    return read[part];
}

py::object all_protected(py::object self, bool as_read) {
    py::list parts;
    for (size_t i = 0; i < 3; ++i) parts.append(as_read ? read_protected(self, i) : py::object(self.attr(kParts[i].field)));
    return pd("concat")(parts, py::arg("ignore_index") = true);
}

// The protected values of all rows, each part's series matched to its feature rows by position
// (a part without protected values gives missing ones), as a numpy array.
py::object protected_by_row(py::object self) {
    py::list parts;
    for (const Part &p : kParts)
        parts.append(py::object(self.attr(p.field)).attr("reindex")(pd("RangeIndex")(py::len(self.attr(p.features)))));
    return pd("concat")(parts, py::arg("ignore_index") = true).attr("to_numpy")();
}

}  // namespace

py::object stored_table(py::object self) {
    py::object all = self.attr("_all_data"), name = self.attr("protected_name");
    if (contains(all.attr("columns"), name)) return py::none();
    py::object table = all.attr("copy")(py::arg("deep") = false);
    table.attr("__setitem__")(name, protected_by_row(self));
    return table;
}

namespace {

// The part checksums, their total and the history with this dataset's own triple appended.
void fill_checksums(py::object self, bool hashed) {
    simple::Checksums sums;
    for (const Part &p : kParts) sums.add(p.x_key, self.attr(p.features), hashed);
    if (hashed) {
        for (const Part &p : kParts) {
            sums.add(p.y_key, self.attr(p.target), true);
            sums.add(p.argument, self.attr(p.field), true);
        }
        sums.add_predictions(self, true);
    }
    self.attr("_checksum") = sums.parts;
    self.attr("_overall_checksum") = sums.overall();
    py::tuple pending = self.attr("_history_pending");
    py::list own_history = pending[0];
    own_history.append(py::make_tuple(pending[1], pending[2], sums.parts));
    self.attr("_history") = own_history;
    py::delattr(self, "_history_pending");
}

// The constructor; `how` says how the dataset may hold the tables (see
// base_pandas_dataset::Construction).
void init(const sp::Args &a, const Construction &how) {
    py::object self = a["self"], col = a["col"];
    if (col.is_none()) sp::raise_value_error("col must not be None");
    py::object history = a["history"].is_none() ? py::list() : a["history"];
    py::object features = col["features_col"], categorical = col["cat_col"], continuous = col["cont_col"];
    py::dict kwargs;
    for (const char *k : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid", "x_test",
                          "y_test", "prediction_test"})
        kwargs[k] = a[k];
    kwargs["feature_names"] = features;
    kwargs["categorical_features"] = categorical;
    kwargs["continuous_features"] = continuous;
    for (const char *k : {"id_features", "date_features", "target_name", "prediction_name", "target_categorical",
                          "prediction_categorical", "name"})
        kwargs[k] = a[k];
    const base_pandas_dataset::Layout *layout = base_pandas_dataset::init_mixin(self, kwargs, how) ? how.layout : nullptr;

    py::object name = a["protected_name"].is_none() ? py::object(py::str(kDefaultProtectedName)) : a["protected_name"];
    self.attr("_protected_name") = name;
    for (int i = 0; i < 3; ++i) {
        const Part &p = kParts[i];
        py::object series = protected_part(p, a[p.argument], name, py::len(self.attr(p.features)));
        self.attr(p.field) = series;
        // The part table holds its own copy; a part without protected values gets missing ones.
        // A table laid out by the caller holds it already.
        if (!layout || !py::object(self.attr(p.table)).is(layout->joined[i])) self.attr(p.table).attr("__setitem__")(name, series.attr("copy")());
    }
    self.attr("col") = col;
    for (const char *k : {"distances_train", "indices_train", "distances_valid", "indices_valid"}) self.attr(k) = a[k];

    bool hashed = !py::bool_(a["is_algorithmic"]);
    py::object dataset_name = self.attr("name");
    // The history triple is fixed now, whenever the checksums are computed.
    self.attr("_history_pending") = py::make_tuple(sp::builtin("list")(history), self.attr("id"),
                                                   dataset_name.is_none() ? py::object(py::str("")) : dataset_name);
    if (hashed && how.defers_checksums) {
        self.attr("_checksum") = py::none();
        self.attr("_overall_checksum") = py::none();
        self.attr("_history") = py::none();
    } else {
        fill_checksums(self, hashed);
    }
    self.attr("_prediction_cache") = py::none();
    self.attr("_protected_memo") = sp::ordered_dict();
}

// The function published as BiasPandasDataset.__init__.
py::object &published_init() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::none()); }).get_stored();
}

py::object protected_segment_data(py::object self, py::object seg, py::object mask) {
    py::object m = empty_text(mask) ? py::none() : py::object(self.attr("get_eval")(seg, mask));
    const char *property = "protected";
    for (const Part &p : kParts)
        if (seg.is(segment(p.member))) property = p.view;
    py::object series = self.attr(property);
    if (m.is_none()) return series;
    return series[sp::numpy().attr("asarray")(m, py::arg("dtype") = "bool")];
}

// The identifier of each row: its values of the id columns as text, joined by "-".
py::object row_identifiers(py::object table, py::object ids) {
    py::object joined = py::none();
    for (py::handle id : ids) {
        py::object texts = table[id].attr("astype")(sp::builtin("str"));
        joined = joined.is_none() ? texts : joined.attr("str").attr("cat")(texts, py::arg("sep") = "-");
    }
    return joined;
}

py::object ordering_violations(py::object self, py::object gt, py::object lt, py::object ids) {
    py::object pname = self.attr("protected_name"), tname = self.attr("target_name");
    for (py::object f : {gt, lt})
        if (!contains(self.attr("all_feature_names"), f) && !f.equal(pname) && !f.equal(tname))
            sp::raise_value_error("Feature or target " + text(f) + " does not exist.");
    if (ids.is_none()) ids = self.attr("id_feature_names");
    py::object valid = self.attr("id_feature_names");
    for (py::handle n : ids)
        if (!contains(valid, n)) sp::raise_value_error(text(n) + " is not a valid id feature.");
    py::object table = self.attr("all_features").attr("copy")(py::arg("deep") = false);
    table.attr("__setitem__")(tname, self.attr("target").attr("to_numpy")());
    table.attr("__setitem__")(pname, protected_by_row(self));
    py::object identifier = py::len(ids) == 0 ? sp::numpy().attr("arange")(py::len(table)) : row_identifiers(table, ids);
    // The two columns are compared directly; a missing value in either is no violation.
    py::object violating = table[lt].attr("__gt__")(table[gt]);
    py::list columns;
    columns.append(lt);
    columns.append(gt);
    py::object selected = table[columns].attr("copy")();
    selected.attr("__setitem__")("order_violation_id", identifier);
    return selected[violating].attr("iterrows")();
}

py::object filter(py::object self, py::object condition, py::object dataset_segment) {
    auto masks = simple::filter_masks(self, condition, dataset_segment);
    py::dict kwargs;
    for (int i = 0; i < 3; ++i) {
        const Part &p = kParts[i];
        py::object x = self.attr(p.features), y = self.attr(p.target), prot = self.attr(p.field);
        // Parts the segment does not choose are handed on whole.
        if (!masks[i].is_none()) {
            x = x[masks[i]];
            y = y[masks[i]];
            prot = prot[masks[i]];
        }
        kwargs[p.x_key] = x;
        kwargs[p.y_key] = y;
        kwargs[p.argument] = prot;
    }
    py::dict col;
    col["features_col"] = py::list(self.attr("all_feature_names"));
    col["cat_col"] = py::list(self.attr("categorical_features"));
    col["cont_col"] = py::list(self.attr("continuous_features"));
    kwargs["col"] = col;
    kwargs["date_features"] = py::list(self.attr("date_feature_names"));
    kwargs["id_features"] = py::list(self.attr("id_feature_names"));
    kwargs["history"] = self.attr("history");
    kwargs["name"] = simple::filtered_name(self, condition);
    kwargs["protected_name"] = self.attr("protected_name");
    kwargs["target_name"] = self.attr("target_name");
    kwargs["target_categorical"] = self.attr("target_categorical");
    kwargs["is_algorithmic"] = py::bool_(true);
    return sp::cached_attr(kModule, kClass)(**kwargs);
}

py::object data_profile(py::object self, py::object group_by) {
    py::object profile = mixin().attr("generate_data_profile")(self, group_by);
    py::object pname = self.attr("protected_name");
    // A protected attribute kept as a feature already has its unconditioned profile.
    for (py::handle fp : profile.attr("feature_profiles"))
        if (py::object(fp.attr("feature")).equal(pname) && fp.attr("condition").is_none()) return profile;
    py::object categorical = sp::cached_attr("ruko.dataprofile", "FeatureType").attr("Categorical");
    profile.attr("add_feature_profile")(
        self.attr("get_feature_profile")(pname, all_protected(self, false).attr("tolist")(), categorical));
    return profile;
}

}  // namespace

py::object construct(py::dict kwargs, const Construction &how) {
    return base_pandas_dataset::construct(sp::cached_attr(kModule, kClass), published_init(), kwargs, how, init);
}

void publish(py::module_ m) {
    simple::publish_prediction_cache(m, kBiasCache);
    sp::ClassBuilder c(kModule, kClass);
    py::object all = segment("ALL");
    py::str empty("");
    std::vector<sp::Param> params;
    for (const char *n : {"x_train", "y_train", "protected_train", "prediction_train", "x_valid", "y_valid", "protected_valid",
                          "prediction_valid", "x_test", "y_test", "protected_test", "prediction_test", "col",
                          "distances_train", "indices_train", "distances_valid", "indices_valid", "history", "target_name"})
        params.push_back({n, py::none()});
    params.push_back({"target_categorical", py::bool_(true)});
    params.push_back({"protected_name", py::none()});
    params.push_back({"prediction_name", py::none()});
    params.push_back({"prediction_categorical", py::bool_(true)});
    for (const char *n : {"id_features", "date_features", "name"}) params.push_back({n, py::none()});
    params.push_back({"is_algorithmic", py::bool_(false)});
    published_init() = c.method("__init__", params, [](const sp::Args &a) -> py::object {
        init(a, Construction{});
        return py::none();
    });

    c.property("protected_name", [](py::object s) { return s.attr("_protected_name"); });
    c.property("protected_training", [](py::object s) { return read_protected(s, 0); });
    c.property("protected_validation", [](py::object s) { return read_protected(s, 1); });
    c.property("protected_testing", [](py::object s) { return read_protected(s, 2); });
    c.property("protected", [](py::object s) { return all_protected(s, true); });
    c.method("get_dataset_history", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("history"); });
    c.method("get_dataset_checksum", {}, [](const sp::Args &a) -> py::object {
        return base_pandas_dataset::filled_checksum_field(a["self"], "_checksum");
    });
    c.method("to_dataframe", {}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        py::object frame = mixin().attr("to_dataframe")(self);
        frame.attr("__setitem__")(self.attr("protected_name"), protected_by_row(self));
        return frame.attr("convert_dtypes")();
    });
    c.method("generate_data_profile", {{"group_by", py::none()}}, [](const sp::Args &a) { return data_profile(a["self"], a["group_by"]); });
    c.method("get_segment_data", {{"name"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        if (!a["name"].equal(self.attr("protected_name")))
            return mixin().attr("get_segment_data")(self, py::arg("name") = a["name"], py::arg("dataset_segment") = a["dataset_segment"],
                                                    py::arg("mask") = a["mask"]);
        return sp::lru_memo(self.attr("_protected_memo"), py::make_tuple(a["dataset_segment"], a["mask"]), kMemoSize,
                            [&] { return protected_segment_data(self, a["dataset_segment"], a["mask"]); });
    });
    c.method("compare_feature", {{"other_dataset"}, {"afeature"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], other = a["other_dataset"], afeature = a["afeature"];
        if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return py::bool_(false);
        if (afeature.equal(self.attr("protected_name"))) {
            if (!py::isinstance(other, sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset"))) return py::bool_(false);
            return py::bool_(simple::same_values(self.attr("protected"), other.attr("protected")));
        }
        return py::bool_(simple::compare_feature_or_target(self, other, afeature));
    });
    c.method("check_column_ordering_violations", {{"gt_feature"}, {"lt_feature"}, {"ids", py::none()}}, [](const sp::Args &a) {
        return ordering_violations(a["self"], a["gt_feature"], a["lt_feature"], a["ids"]);
    });
    c.method("get_protected_metric_calculation_params", {{"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], mask = a["mask"];
        py::object prot = self.attr("protected_validation");
        if (!empty_text(mask))
            prot = prot[sp::cached_attr("ruko.datasets.pandas.base_pandas_dataset", "query_eval")(self.attr("_x_valid"), mask)];
        return prot.attr("reset_index")(py::arg("drop") = true);
    });
    c.method("filter", {{"condition"}, {"dataset_segment", all}}, [](const sp::Args &a) {
        return filter(a["self"], a["condition"], a["dataset_segment"]);
    });
    c.method("cache_predictions", {{"predictions"}, {"prediction_name"}, {"condition", empty}}, [](const sp::Args &a) -> py::object {
        simple::cache_predictions(a["self"], a["predictions"], a["prediction_name"], a["condition"], kBiasCache);
        return py::none();
    });
    c.method("get_predictions_cache", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("_prediction_cache"); });
    // Only hashed datasets defer their checksums.
    c.method(base_pandas_dataset::kFillDeferredChecksums, {}, [](const sp::Args &a) -> py::object {
        fill_checksums(a["self"], true);
        return py::none();
    });
    simple::make_over_tables(c, m, {mixin()}, bias_dataset::bias_dataset_class());
}

}  // namespace ruko::datasets::pandas::bias_pandas_dataset
