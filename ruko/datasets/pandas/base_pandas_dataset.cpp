#include "ruko/datasets/detail/docs.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"

#include "ruko/datasets/abstract_dataset.h"

#include "ruko/datasets/pandas/detail/conditions.h"
#include "ruko/datasets/utils.h"

#include "kernels/summary_histogram.h"
#include "ruko/support/arrays.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace ruko::datasets::pandas::base_pandas_dataset {

namespace sp = ruko::support;
namespace cond = ruko::datasets::pandas::conditions;
namespace kn = ruko::kernels;

namespace {

const char *const kModule = "ruko.datasets.pandas.base_pandas_dataset";
const char *const kClass = "BasePandasDatasetMixin";
const size_t kMemoSize = 128;
const size_t kEvalCacheSize = 32;

using sp::pd;
using sp::np;
py::object segment_enum() { return sp::cached_attr("ruko.datasets.abstract_dataset", "DatasetSegment"); }
using datasets::abstract_dataset::segment;
py::object feature_type(const char *name) { return sp::cached_attr("ruko.dataprofile", "FeatureType").attr(name); }
using sp::text;
std::string show(py::handle o) { return py::repr(o).cast<std::string>(); }
using sp::contains;
bool equal(py::handle a, py::handle b) { return a.equal(b); }
using sp::empty_text;
py::object new_list() { return py::list(); }

// Per-instance least-recently-used memo of one operation (bounded, dies with the dataset).
py::object memoised(py::object self, const char *operation, py::object key, const std::function<py::object()> &run) {
    py::dict memos = self.attr("_memos");
    py::str op(operation);
    if (!memos.contains(op)) memos[op] = sp::ordered_dict();
    return sp::lru_memo(memos[op], key, kMemoSize, run);
}

// ---------------------------------------------------------------- construction helpers

py::object range_index(size_t n) { return pd("RangeIndex")(n); }


bool same_layout(const std::vector<py::object> &parts, bool tables) {
    const py::object &first = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        const py::object &p = parts[i];
        if (tables) {
            if (!py::bool_(p.attr("columns").attr("equals")(first.attr("columns")))) return false;
            if (!py::bool_(first.attr("columns").attr("is_unique"))) return false;
        } else if (!equal(p.attr("name"), first.attr("name"))) {
            return false;
        }
    }
    // Dtypes must agree between non-empty parts, or stacking would change a part's dtype.
    py::object reference = py::none();
    for (const auto &p : parts) {
        if (py::len(p) == 0) continue;
        py::object dtypes = tables ? p.attr("dtypes") : p.attr("dtype");
        if (reference.is_none()) reference = dtypes;
        else if (tables ? !py::bool_(dtypes.attr("equals")(reference)) : !equal(dtypes, reference)) return false;
    }
    return true;
}

// Hints for the datasets constructed on this thread (see ConstructionScope).
thread_local int sharing_scopes = 0;
thread_local int deferring_scopes = 0;
void (*deferred_checksums)(py::object) = nullptr;

// Tables from this many rows up are first checked for parts that are consecutive rows of one
// table, and frames made of columns keep them uncopied; below it a copy costs less than the check
// and gives one block per dtype.
const size_t kShareFrom = 1 << 16;

// The buffer behind an array: the end of its chain of bases.
py::handle owner_of(const py::array &a) {
    py::handle o = a;
    while (py::isinstance<py::array>(o)) {
        py::object base = py::reinterpret_borrow<py::array>(o).base();
        if (base.is_none()) break;
        o = base.ptr();
    }
    return o;
}

// One column over all non-empty parts, as a renumbered series sharing the parts' memory, when each
// part's column is a numpy array that starts where the previous part's ends in the same buffer
// (then the run holds exactly the stacked values); else nothing.
std::optional<py::object> joined_column(const std::vector<py::object> &columns, size_t rows) {
    std::vector<py::array> arrays;
    for (const auto &c : columns) {
        py::object dtype = c.attr("dtype");
        if (!py::isinstance(dtype, np("dtype"))) return std::nullopt;
        py::array a = np("asarray")(c);
        if (a.ndim() != 1 || !a.dtype().equal(dtype) || a.strides(0) <= 0) return std::nullopt;
        arrays.push_back(a);
    }
    const py::array &first = arrays[0];
    const py::ssize_t stride = first.strides(0);
    for (size_t i = 1; i < arrays.size(); ++i) {
        const py::array &prev = arrays[i - 1], &next = arrays[i];
        const char *end = static_cast<const char *>(prev.data()) + prev.size() * stride;
        if (next.strides(0) != stride || !next.dtype().equal(first.dtype()) || next.data() != end ||
            !owner_of(next).is(owner_of(first)))
            return std::nullopt;
    }
    py::object run = sp::cached_attr("numpy.lib.stride_tricks", "as_strided")(
        first, py::arg("shape") = py::make_tuple(rows), py::arg("strides") = py::make_tuple(stride),
        py::arg("writeable") = first.writeable());
    return pd("Series")(run, py::arg("index") = range_index(rows), py::arg("dtype") = first.dtype(),
                        py::arg("copy") = false);
}

// The stacked object of parts that are consecutive rows of one table (their layouts agree), built
// over their own memory; nothing when a column is stored otherwise.
std::optional<py::object> shared_stack(const std::vector<py::object> &parts, bool tables) {
    std::vector<py::object> non_empty;
    size_t rows = 0;
    for (const auto &p : parts)
        if (size_t n = py::len(p); n > 0) {
            non_empty.push_back(p);
            rows += n;
        }
    if (non_empty.size() < 2) return std::nullopt;
    if (!tables) {
        auto joined = joined_column(non_empty, rows);
        if (joined) joined->attr("name") = parts[0].attr("name");
        return joined;
    }
    const size_t ncols = py::len(parts[0].attr("columns"));
    // Each part's columns by position (items() is pandas' cheapest way to every column).
    std::vector<std::vector<py::object>> part_columns;
    for (const auto &p : non_empty) {
        auto &columns = part_columns.emplace_back();
        for (py::handle item : p.attr("items")()) columns.push_back(py::reinterpret_borrow<py::tuple>(item)[1]);
        if (columns.size() != ncols) return std::nullopt;
    }
    py::dict by_position;
    for (size_t j = 0; j < ncols; ++j) {
        std::vector<py::object> columns;
        for (const auto &c : part_columns) columns.push_back(c[j]);
        auto joined = joined_column(columns, rows);
        if (!joined) return std::nullopt;
        by_position[py::int_(j)] = *joined;
    }
    py::object stacked = pd("DataFrame")(by_position, py::arg("index") = range_index(rows), py::arg("copy") = false);
    stacked.attr("columns") = parts[0].attr("columns");
    return stacked;
}

// Stacks the three parts into one renumbered object and returns it with the three stored parts.
// The parts are renumbered views of the stacked object when their layouts agree, so the data is
// held once; otherwise each part is copied and the stack is built from the copies.
std::pair<py::object, std::vector<py::object>> stack(const std::vector<py::object> &parts, bool tables) {
    py::object concat = pd("concat");
    std::vector<py::object> stored;
    if (same_layout(parts, tables)) {
        py::list non_empty;
        for (const auto &p : parts)
            if (py::len(p) > 0) non_empty.append(p);
        std::optional<py::object> shared;
        size_t rows = 0;
        for (const auto &p : parts) rows += py::len(p);
        if (sharing_scopes > 0 && rows >= kShareFrom) shared = shared_stack(parts, tables);
        py::object stacked = shared               ? *shared
                             : non_empty.empty() ? parts[0].attr("reset_index")(py::arg("drop") = true)
                                                 : concat(non_empty, py::arg("ignore_index") = true);
        size_t at = 0;
        for (const auto &p : parts) {
            size_t n = py::len(p);
            stored.push_back(row_view(stacked, at, n));
            at += n;
        }
        if (!tables) stacked.attr("name") = parts[0].attr("name");
        return {stacked, stored};
    }
    py::list copies;
    for (const auto &p : parts) {
        py::object copy = p.attr("reset_index")(py::arg("drop") = true);
        stored.push_back(copy);
        copies.append(copy);
    }
    return {concat(copies, py::arg("ignore_index") = true), stored};
}

// `layout` when it was laid out for the feature tables `x` of a dataset without predictions;
// else nullptr.
const Layout *usable_layout(const Layout *layout, const std::vector<py::object> &x, py::handle prediction_name) {
    if (!layout || !prediction_name.is_none()) return nullptr;
    for (int i = 0; i < 3; ++i)
        if (!x[i].is(layout->x[i])) return nullptr;
    return layout;
}

// `table` with `columns` appended side by side, sharing the table's data.
py::object side_by_side(py::object table, const std::vector<py::object> &columns) {
    py::object joined = table.attr("copy")(py::arg("deep") = false);
    for (const auto &c : columns)
        joined.attr("insert")(py::len(joined.attr("columns")), c.attr("name"), c, py::arg("allow_duplicates") = true);
    return joined;
}

std::vector<int64_t> positions(py::object names, py::object wanted) {
    std::vector<int64_t> out;
    int64_t i = 0;
    for (py::handle n : names) {
        if (contains(wanted, n)) out.push_back(i);
        ++i;
    }
    return out;
}

py::list to_list(const std::vector<int64_t> &v) {
    py::list l;
    for (auto x : v) l.append(x);
    return l;
}

void store_positions(py::object self) {
    py::object names = self.attr("_feature_names");
    auto date = positions(names, self.attr("_date_features"));
    auto id = positions(names, self.attr("_id_features"));
    std::vector<int64_t> rest;
    int64_t n = static_cast<int64_t>(py::len(names));
    for (int64_t i = 0; i < n; ++i)
        if (std::find(date.begin(), date.end(), i) == date.end() && std::find(id.begin(), id.end(), i) == id.end())
            rest.push_back(i);
    self.attr("_date_indices") = to_list(date);
    self.attr("_id_indices") = to_list(id);
    self.attr("_non_date_id_indices") = to_list(rest);
}

const char *part_text(int part) { return part == 0 ? "training" : part == 1 ? "validation" : "test"; }

// The constructor; `laid_out` is a layout the caller made (see Layout), or nullptr. True when the
// dataset took it.
bool init(const sp::Args &a, const Layout *laid_out) {
    py::object self = a["self"];
    // Feature names are required
    py::object feature_names = a["feature_names"];
    if (feature_names.is_none()) sp::raise_value_error("No feature names specified.");
    // Names
    py::object target_name = a["target_name"].is_none() ? py::object(py::str("target")) : a["target_name"];
    py::object prediction_name = a["prediction_name"];
    // Role lists
    auto or_list = [&](const char *k) { return a[k].is_none() ? new_list() : a[k]; };
    py::object categorical = or_list("categorical_features"), continuous = or_list("continuous_features");
    py::object date = or_list("date_features"), id = or_list("id_features");
    // History
    py::object history = a["history"].is_none() ? new_list() : a["history"];
    // Missing parts
    auto empty_table = [&] { return pd("DataFrame")(py::arg("columns") = py::list(feature_names)); };
    auto empty_column = [&](py::object name, py::object dtype) {
        // An empty array of a plain numeric dtype is taken as it is; an empty list goes through
        // pandas' inference (several times slower, same series).
        py::object np_dtype = py::isinstance<py::str>(dtype) ? np("dtype")(dtype) : dtype;
        if (sp::plain_numeric_dtype(np_dtype))
            return pd("Series")(np("empty")(0, py::arg("dtype") = np_dtype), py::arg("name") = name);
        return pd("Series")(py::list(), py::arg("dtype") = dtype, py::arg("name") = name);
    };
    py::object int64 = py::str("int64");
    std::vector<py::object> x(3), y(3), p(3);
    const char *xs[] = {"x_train", "x_valid", "x_test"}, *ys[] = {"y_train", "y_valid", "y_test"},
               *ps[] = {"prediction_train", "prediction_valid", "prediction_test"};
    for (int i = 0; i < 3; ++i) {
        x[i] = a[xs[i]].is_none() ? empty_table() : a[xs[i]];
        y[i] = a[ys[i]].is_none() ? empty_column(target_name, int64) : a[ys[i]];
    }
    for (int i = 0; i < 3; ++i) p[i] = a[ps[i]].is_none() ? empty_column(prediction_name, y[i].attr("dtype")) : a[ps[i]];
    // Every role name is a feature name
    // The texts up to the name differ by role (the id text has its quote before the space).
    struct RoleCheck { py::object list; const char *before_name; };
    RoleCheck checks[] = {{categorical, "Categorical feature \""}, {continuous, "Continuous feature \""},
                          {date, "Date feature \""}, {id, "ID feature\" "}};
    for (const auto &c : checks)
        for (py::handle name : py::set(c.list))
            if (!contains(feature_names, name))
                sp::raise_value_error(c.before_name + text(name) + "\" not present in features.");
    // Categorical and continuous exclude each other
    py::object both = py::set(categorical).attr("intersection")(py::set(continuous));
    if (py::len(both) > 0)
        sp::raise_value_error("Features " + show(py::list(both)) + " are  both categorical and continuous.");
    // Id and date roles win over categorical and continuous
    py::object id_or_date = py::set(id).attr("union")(py::set(date));
    py::object derived_cat = py::list(py::set(categorical).attr("difference")(id_or_date));
    py::object derived_cont = py::list(py::set(continuous).attr("difference")(id_or_date));
    // Completeness and shape
    py::set unspecified;
    for (py::handle name : feature_names)
        if (!contains(derived_cat, name) && !contains(derived_cont, name) && !contains(id, name) && !contains(date, name))
            unspecified.add(name);
    if (py::len(unspecified) > 0) sp::raise_value_error("Category of features " + show(unspecified) + "  are not specified.");
    size_t num_features = py::len(feature_names);
    size_t cols[3];
    for (int i = 0; i < 3; ++i) cols[i] = py::len(x[i].attr("columns"));
    if (num_features != cols[0])
        sp::raise_value_error("Expecting " + std::to_string(cols[0]) + " feature names  but you provided " +
                              std::to_string(num_features) + ".");
    if (cols[0] != cols[1])
        sp::raise_value_error("Expecting " + std::to_string(cols[0]) + " features in validation data but you provided " +
                              std::to_string(cols[1]) + ".");
    if (cols[0] != cols[2])
        sp::raise_value_error("Expecting " + std::to_string(cols[0]) + " features in test data but you provided " +
                              std::to_string(cols[2]) + ".");
    // Targets and predictions must line up with their feature rows (predictions may be absent).
    for (int i = 0; i < 3; ++i) {
        size_t rows = py::len(x[i]), targets = py::len(y[i]), predictions = py::len(p[i]);
        if (targets != rows)
            sp::raise_value_error("Expecting " + std::to_string(rows) + " target values in " + part_text(i) +
                                  " data but you provided " + std::to_string(targets) + ".");
        if (predictions != rows && predictions != 0)
            sp::raise_value_error("Expecting " + std::to_string(rows) + " predictions in " + part_text(i) +
                                  " data but you provided " + std::to_string(predictions) + ".");
    }

    self.attr("_target_name") = target_name;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_history") = history;
    // Parts and joined views; the data is held once where the parts agree in layout
    const Layout *layout = usable_layout(laid_out, x, prediction_name);
    auto [all_features, xs_stored] = layout ? std::pair{layout->all_features, x} : stack(x, true);
    auto [all_target, ys_stored] = stack(y, false);
    const char *x_fields[] = {"_x_train", "_x_valid", "_x_test"}, *y_fields[] = {"_y_train", "_y_valid", "_y_test"},
               *p_fields[] = {"_prediction_train", "_prediction_valid", "_prediction_test"};
    for (int i = 0; i < 3; ++i) self.attr(x_fields[i]) = xs_stored[i];
    for (int i = 0; i < 3; ++i) self.attr(y_fields[i]) = ys_stored[i];
    std::vector<py::object> ps_stored;
    for (int i = 0; i < 3; ++i) {
        // An absent part's empty series is new and numbered from 0 already.
        ps_stored.push_back(a[ps[i]].is_none() ? p[i] : renumbered_copy(p[i]));
        self.attr(p_fields[i]) = ps_stored[i];
    }
    // Roles, flags, name, identity
    self.attr("_feature_names") = feature_names;
    self.attr("_categorical_features") = derived_cat;
    self.attr("_continuous_features") = derived_cont;
    self.attr("_date_features") = date;
    self.attr("_id_features") = id;
    self.attr("_target_categorical") = a["target_categorical"];
    self.attr("_prediction_categorical") = a["prediction_categorical"];
    self.attr("_name") = a["name"];
    self.attr("_id") = py::str(sp::cached_attr("uuid", "uuid4")());
    // Column positions
    store_positions(self);
    // Stacked predictions: a part without predictions keeps its rows' places with missing values
    bool any_prediction = false;
    for (const auto &s : ps_stored) any_prediction = any_prediction || py::len(s) > 0;
    py::list prediction_parts;
    for (int i = 0; i < 3; ++i) {
        size_t rows = py::len(xs_stored[i]);
        if (any_prediction && py::len(ps_stored[i]) == 0 && rows > 0)
            prediction_parts.append(pd("Series")(np("nan"), py::arg("index") = range_index(rows),
                                                 py::arg("name") = prediction_name, py::arg("dtype") = "float64"));
        else if (py::len(ps_stored[i]) > 0 || !any_prediction)
            prediction_parts.append(ps_stored[i]);
    }
    py::object all_prediction = pd("concat")(prediction_parts, py::arg("ignore_index") = true);
    all_prediction.attr("name") = prediction_name;
    self.attr("_all_features") = all_features;
    self.attr("_all_target") = all_target;
    self.attr("_all_prediction") = all_prediction;
    bool has_predictions = !prediction_name.is_none();
    const char *joined[] = {"_all_training", "_all_validation", "_all_testing"};
    if (layout) {
        self.attr("_all_data") = layout->all_data;
        for (int i = 0; i < 3; ++i) self.attr(joined[i]) = layout->joined[i];
    } else {
        std::vector<py::object> extra{all_target};
        if (has_predictions) extra.push_back(all_prediction);
        self.attr("_all_data") = side_by_side(all_features, extra);
        for (int i = 0; i < 3; ++i) {
            std::vector<py::object> cols{ys_stored[i]};
            if (has_predictions) cols.push_back(ps_stored[i]);
            self.attr(joined[i]) = side_by_side(xs_stored[i], cols);
        }
    }
    // Checksum placeholders
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();
    // One bounded condition cache per segment
    py::dict eval_cache;
    py::object cache_class = sp::cached_attr("ruko.datasets.utils", "Cache");
    for (py::handle member : segment_enum()) eval_cache[member] = cache_class();
    self.attr("_eval_cache") = eval_cache;
    // Native evaluators per segment (made on first use) and the per-instance memos.
    self.attr("_condition_evaluators") = py::dict();
    self.attr("_memos") = py::dict();
    return layout != nullptr;
}

// ---------------------------------------------------------------- conditions

// What each dataset segment reads: the table its conditions run over, and the accessor, target
// and row count of that segment.
struct SegmentParts {
    const char *segment, *table, *feature, *target, *count;
};
const SegmentParts kSegmentParts[] = {
    {"ALL", "_all_data", "feature", "target", "number_of_samples"},
    {"TRAINING", "_x_train", "feature_training", "target_training", "number_of_training_samples"},
    {"VALIDATION", "_x_valid", "feature_validation", "target_validation", "number_of_validation_samples"},
    {"TESTING", "_x_test", "feature_testing", "target_testing", "number_of_testing_samples"}};

// The parts of `seg`, or nullptr when it is not a dataset segment.
const SegmentParts *parts_of(py::handle seg) {
    for (const SegmentParts &p : kSegmentParts)
        if (seg.is(segment(p.segment))) return &p;
    return nullptr;
}

py::object evaluation_table(py::object self, py::object seg) {
    const SegmentParts *parts = parts_of(seg);
    return self.attr(parts ? parts->table : "_x_test");
}

py::object get_eval(py::object self, py::object seg, py::object condition) {
    py::dict caches = self.attr("_eval_cache");
    py::object cache = caches[seg];  // KeyError for anything but a segment
    if (contains(cache, condition)) return cache[condition];
    if (!py::isinstance<py::str>(condition)) sp::raise_type_error("A condition must be a text, not " + show(py::type::of(condition)));
    py::object table = evaluation_table(self, seg);
    py::dict evaluators = self.attr("_condition_evaluators");
    if (!evaluators.contains(seg)) evaluators[seg] = cond::make_evaluator(table);
    py::array mask = cond::evaluator_mask(evaluators[seg], condition.cast<std::string>());
    py::object series = pd("Series")(mask, py::arg("index") = table.attr("index"), py::arg("copy") = false);
    cache[condition] = series;
    return series;
}

py::object accessor(py::object self, const char *table_field, const char *seg, py::object name, py::object mask) {
    try {
        py::object column = self.attr(table_field)[name];
        if (empty_text(mask)) return column;
        py::object m = get_eval(self, segment(seg), mask);
        return column[m];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        sp::raise_value_error("Unknown feature " + text(name));
    }
}

py::object segment_data(py::object self, py::object name, py::object seg, py::object mask) {
    py::object m = py::none();
    if (!empty_text(mask)) m = self.attr("get_eval")(seg, mask);
    // Anything but a segment reads like the whole dataset.
    const SegmentParts *parts = parts_of(seg);
    if (!equal(name, self.attr("target_name"))) return self.attr(parts ? parts->feature : "feature")(name, mask);
    py::object target = self.attr(parts ? parts->target : "target");
    if (m.is_none()) return target;
    return target[m];
}

py::object sample_count(py::object self, py::object seg) {
    if (const SegmentParts *parts = parts_of(seg)) return self.attr(parts->count);
    return self.attr("_eval_cache")[seg];  // not a segment: the cache lookup's KeyError
}

// ---------------------------------------------------------------- statistics

bool accepted_name(py::object self, py::object name) {
    return contains(self.attr("all_feature_names"), name) || equal(name, self.attr("target_name"));
}

// The distinct values in ascending order, a missing value (if any) once and last: sorting it among
// the others would fail beside texts and pandas' NA, and leave numbers unsorted beside NaN.
py::object sorted_distinct(py::object values) {
    py::list present;
    py::object missing;
    py::object isna = pd("isna");
    for (py::handle v : values.attr("unique")()) {
        if (py::bool_(isna(v))) {
            if (!missing) missing = py::reinterpret_borrow<py::object>(v);
        } else {
            present.append(v);
        }
    }
    py::list out = sp::builtin("sorted")(present);
    if (missing) out.append(missing);
    return out;
}

py::object values_of(py::object self, const sp::Args &a) {
    return self.attr("get_segment_data")(py::arg("name") = a["name"], py::arg("dataset_segment") = a["dataset_segment"],
                                         py::arg("mask") = a["mask"]);
}

// ---------------------------------------------------------------- row checks

// Record ids "name=value|name=value" made from each row as a whole-row view, as pandas hands
// rows to a row function.
py::object record_ids(py::object table, py::object ids) {
    std::vector<py::object> names;
    for (py::handle n : ids) names.push_back(py::reinterpret_borrow<py::object>(n));
    sp::FunctionSpec spec;
    spec.name = "record_id";
    py::object row_fn = sp::make_raw_function(spec, [names](py::args args, py::kwargs) -> py::object {
        py::object row = args[0];
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += "|";
            out += text(names[i]) + "=" + text(row[names[i]]);
        }
        return py::str(out);
    });
    if (py::len(table) == 0) return pd("Series")(py::list(), py::arg("index") = table.attr("index"), py::arg("dtype") = "object");
    return table.attr("apply")(row_fn, py::arg("axis") = 1);
}

void check_ids(py::object self, py::object ids) {
    py::object valid = self.attr("id_feature_names");
    for (py::handle n : ids)
        if (!contains(valid, n)) sp::raise_value_error(text(n) + " is not a valid id feature.");
}

py::object combined_table(py::object self) {
    return pd("concat")(py::make_tuple(self.attr("all_features"), self.attr("target")), py::arg("axis") = 1);
}

py::object row_numbers(size_t n) { return np("arange")(n); }

// ---------------------------------------------------------------- histogram

// The histogram of numeric values in `bin_count` equal-width bins as pandas' cut makes them; the
// edges, labels and counts are native. A column whose edges or labels repeat is binned by pandas
// itself, on the same edges, so it fails or is labelled as pandas does.
py::object cut_histogram(const double *values, size_t n, const kn::FiniteSummary &summary, size_t bin_count, bool encoded) {
    kn::CutBins bins = kn::cut_bins(summary.lo, summary.hi, bin_count);
    std::vector<int64_t> counts(bin_count);
    sp::without_gil([&] {
        kn::interval_counts(values, n, bins.edges.data(), bins.edges.size(), counts.data());
    });
    py::list labels, numbers;
    if (std::all_of(counts.begin(), counts.end(), [](int64_t c) { return c == 0; })) return py::make_tuple(labels, numbers);
    if (bins.labelled) {
        for (size_t i = 0; i < bin_count; ++i) labels.append(datasets::utils::interval_label(bins.breaks[i], bins.breaks[i + 1], encoded));
    } else {
        py::object range = pd("Series")(py::make_tuple(summary.lo, summary.hi), py::arg("dtype") = "float64");
        py::tuple cut = pd("cut")(range, sp::to_array(bins.edges), py::arg("include_lowest") = true, py::arg("retbins") = true);
        py::object str_index = sp::cached_attr("ruko.datasets.utils", "str_index");
        py::object encoded_flag = py::bool_(encoded);
        for (py::handle interval : cut[0].attr("cat").attr("categories")) labels.append(str_index(interval, encoded_flag));
    }
    for (int64_t c : counts) numbers.append(py::int_(c));
    return py::make_tuple(labels, numbers);
}

}  // namespace

std::optional<py::list> text_histogram(py::object column) {
    py::array objects = sp::as_array(column.attr("to_numpy")(py::arg("dtype") = sp::builtin("object")));
    if (objects.ndim() != 1 || objects.dtype().kind() != 'O') return std::nullopt;
    objects = sp::as_c_contiguous(objects);
    return text_histogram(static_cast<PyObject *const *>(objects.data()), static_cast<size_t>(objects.size()));
}

std::optional<py::list> text_histogram(PyObject *const *cells, size_t n) {
    PyObject *missing_na = pd("NA").ptr();
    // Codes in order of first appearance, found by object identity first: a column mostly repeats
    // a few text objects.
    std::unordered_map<PyObject *, int64_t> by_pointer;
    py::dict by_value;
    py::list texts;
    std::vector<int64_t> counts;
    PyObject *last = nullptr;
    int64_t last_code = -1;
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = cells[i];
        if (o != last) {
            auto it = by_pointer.find(o);
            if (it != by_pointer.end()) {
                last_code = it->second;
            } else if (PyUnicode_CheckExact(o)) {
                PyObject *found = PyDict_GetItemWithError(by_value.ptr(), o);
                if (!found && PyErr_Occurred()) throw py::error_already_set();
                if (found) {
                    last_code = PyLong_AsLongLong(found);
                    if (last_code == -1 && PyErr_Occurred()) throw py::error_already_set();
                } else {
                    last_code = static_cast<int64_t>(counts.size());
                    by_value[py::handle(o)] = py::int_(last_code);
                    texts.append(py::handle(o));
                    counts.push_back(0);
                }
                by_pointer.emplace(o, last_code);
            } else if (o == Py_None || o == missing_na || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
                last_code = -1;
                by_pointer.emplace(o, last_code);
            } else {
                return std::nullopt;
            }
            last = o;
        }
        if (last_code >= 0) counts[static_cast<size_t>(last_code)] += 1;
    }
    if (counts.empty()) return std::nullopt;
    // Most frequent first; equal counts keep their order of first appearance.
    std::vector<size_t> order(counts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
    py::list labels, numbers;
    for (size_t i : order) {
        labels.append(texts[i]);
        numbers.append(py::int_(counts[i]));
    }
    py::list result;
    result.append(labels);
    result.append(numbers);
    return result;
}

std::optional<py::list> numeric_histogram(const double *values, size_t n, py::object bins) {
    // Missing values take no part in the bins, the distinct count or the whole-number test;
    // nor do infinities, which no equal-width bin can hold (pandas refuses to bin them).
    kn::FiniteSummary summary;
    sp::without_gil([&] { summary = kn::finite_summary(values, n, 100); });
    py::list result;
    if (summary.count == 0) {
        result.append(py::list());
        result.append(py::list());
        return result;
    }
    bool encoded = summary.distinct <= 100 && summary.whole;
    py::object bin_count = encoded ? py::object(py::int_(summary.distinct)) : bins;
    if (!PyLong_CheckExact(bin_count.ptr()) || bin_count.cast<long long>() < 1) return std::nullopt;
    py::tuple pair = cut_histogram(values, n, summary, bin_count.cast<size_t>(), encoded);
    result.append(pair[0]);
    result.append(pair[1]);
    return result;
}

py::object column_histogram(py::object column, py::object bins) {
    py::object dtype = column.attr("dtype");
    py::object str_index = sp::cached_attr("ruko.datasets.utils", "str_index");
    py::object binned;
    bool encoded = true;
    bool numeric = py::bool_(sp::cached_attr("pandas.api.types", "is_numeric_dtype")(dtype));
    if (text(dtype.attr("name")) == "object" || !numeric) {
        bool texts = text(dtype.attr("name")) == "object" || py::isinstance(dtype, pd("StringDtype"));
        if (texts)
            if (auto counted = text_histogram(column)) return *counted;
        binned = column.attr("value_counts")(py::arg("sort") = false);
        // Texts come most frequent first (a stable sort keeps first appearance among equal counts).
        if (text(dtype.attr("name")) == "object" || py::isinstance(dtype, pd("StringDtype")))
            binned = binned.attr("sort_values")(py::arg("ascending") = false, py::arg("kind") = "stable");
    } else {
        sp::Doubles values = sp::as_doubles(
            sp::as_array(column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np("nan"))));
        if (auto counted = numeric_histogram(values.data(), static_cast<size_t>(values.size()), bins)) return *counted;
        // Bins given as edges (or an int that pandas refuses): pandas bins the finite values.
        encoded = false;
        py::object series = pd("Series")(values);
        binned = series.attr("where")(np("isfinite")(series)).attr("value_counts")(py::arg("bins") = bins, py::arg("sort") = false);
    }
    py::list labels, counts;
    for (py::handle entry : binned.attr("index")) labels.append(str_index(entry, encoded));
    for (py::handle c : binned.attr("to_list")()) counts.append(sp::builtin("int")(c));
    py::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

namespace {

// The column named `feature_name` of `frame` (the first of that name), or None.
py::object first_column(py::object frame, py::object feature_name) {
    py::list names(frame.attr("columns"));
    for (size_t i = 0; i < py::len(names); ++i)
        if (equal(names[i], feature_name))
            return frame.attr("iloc")[py::make_tuple(py::slice(0, static_cast<py::ssize_t>(py::len(frame)), 1), py::int_(i))];
    return py::none();
}

py::object histogram(py::object self, py::object feature_name, py::object bins) {
    py::object column = first_column(self.attr("to_dataframe")(), feature_name);
    if (column.is_none()) sp::raise_value_error("No feature, protected feature, prediction or target " + text(feature_name) + " in dataset.");
    return column_histogram(column, bins);
}

// ---------------------------------------------------------------- profiles

py::object feature_profile(py::object self, py::object afeature, py::object feature_vals, py::object atype,
                           py::object condition) {
    py::object n = self.attr("number_of_samples");
    py::object nan = np("nan");
    py::object minimum = nan, maximum = nan, distinct = n;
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
    py::object missing = np("count_nonzero")(nulls);
    py::object fraction = py::int_(n).cast<long long>() == 0 ? nan : missing.attr("__truediv__")(n);
    return sp::cached_attr("ruko.dataprofile", "FeatureDataProfile")(
        py::arg("feature") = afeature, py::arg("condition") = condition, py::arg("type") = atype,
        py::arg("minimum") = minimum, py::arg("maximum") = maximum, py::arg("distinct_values") = distinct,
        py::arg("missing_values") = sp::builtin("int")(missing), py::arg("missing_values_percentage") = fraction);
}

// A role test (is_categorical_feature, ...) asked once per column: the names of the role as a set
// when the class keeps the library's own test, else the dataset's test itself.
class RoleTest {
  public:
    RoleTest(py::object self, const char *method, const char *field) : self_(self), method_(method) {
        if (!py::type::of(self).attr(method).is(mixin_class().attr(method))) return;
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

py::object data_profile(py::object self, py::object group_by) {
    py::object name = self.attr("name");
    py::object profile = sp::cached_attr("ruko.dataprofile", "DataProfile")(
        py::arg("name") = name.is_none() ? py::object(py::str("")) : name, py::arg("hash") = self.attr("overall_checksum"));
    py::object all = self.attr("_all_data");
    py::list columns(all.attr("columns"));
    std::vector<std::pair<py::object, py::object>> groups;
    if (group_by.is_none()) {
        groups.emplace_back(all, py::none());
    } else {
        py::object key = all[group_by];
        for (py::handle v : key.attr("unique")())
            groups.emplace_back(all[key.attr("__eq__")(v)], py::reinterpret_borrow<py::object>(v));
    }
    py::object target_name = self.attr("_target_name"), prediction_name = self.attr("_prediction_name");
    py::list profiles;
    py::set seen;
    RoleTest categorical(self, "is_categorical_feature", "_categorical_features");
    RoleTest continuous(self, "is_continuous_feature", "_continuous_features");
    RoleTest ids(self, "is_id_feature", "_id_features");
    for (auto &[table, v] : groups) {
        py::object condition = py::none();
        if (!group_by.is_none()) {
            if (py::isinstance<py::str>(v)) condition = py::str("\"" + text(group_by) + "\" = \"" + text(v) + "\"");
            else condition = py::str("\"" + text(group_by) + "\" = " + text(v));
        }
        for (py::handle afeature : columns) {
            py::object atype;
            if (equal(afeature, target_name))
                atype = feature_type(py::bool_(self.attr("_target_categorical")) ? "Categorical" : "Continuous");
            else if (equal(afeature, prediction_name))
                atype = feature_type(py::bool_(self.attr("_prediction_categorical")) ? "Categorical" : "Continuous");
            else if (categorical.has(afeature)) atype = feature_type("Categorical");
            else if (continuous.has(afeature)) atype = feature_type("Continuous");
            else if (ids.has(afeature)) atype = feature_type("ID");
            else atype = feature_type("Date");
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

// ---------------------------------------------------------------- role setters

// Assigns one role list (categorical or continuous) and rebuilds the other from the remaining
// features. Every check runs before anything changes, so a failing call leaves the dataset as it was.
void set_roles(py::object self, py::object value, bool categorical) {
    py::set chosen(value);  // TypeError for unhashable names, before any change
    py::set allowed(self.attr("_feature_names"));
    for (py::handle r : self.attr("get_restricted_features")()) allowed.add(r);
    py::set unknown;
    for (py::handle n : chosen)
        if (!allowed.contains(n)) unknown.add(n);
    if (py::len(unknown) > 0) sp::raise_value_error("Feature(s) " + show(unknown) + " not in dataset features.");
    for (py::handle r : self.attr("get_restricted_features")()) chosen.attr("discard")(r);
    py::list own(chosen);
    py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    py::list rest;
    for (py::handle n : self.attr("_feature_names"))
        if (!chosen.contains(n) && !contains(ids, n) && !contains(dates, n)) rest.append(n);
    // A stored id or date sequence that cannot change in place is replaced by a list when it
    // must lose a name; the stored lists then lose the newly assigned names in place.
    for (const char *field : {"_id_features", "_date_features"}) {
        py::object stored = self.attr(field);
        if (py::isinstance<py::list>(stored)) continue;
        bool due = false;
        for (py::handle n : own) due = due || contains(stored, n);
        if (due) self.attr(field) = py::list(stored);
    }
    self.attr(categorical ? "_categorical_features" : "_continuous_features") = own;
    self.attr(categorical ? "_continuous_features" : "_categorical_features") = rest;
    py::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    sp::cached_attr("ruko.utils", "ensure_mutual_exclusion")(own, others);
    store_positions(self);
}

const char *const kDocIdFeatureNames =
    "Return the names of the features that store ids\n\n        Returns:\n"
    "            Tuple[str, ...]: A list containing the names of the id features\n        ";
const char *const kDocFeature =
    "Return the values of a feature\n\n        Args:\n            name (str): The name of the feature\n\n"
    "        Returns:\n            pd.Series: The values of the feature\n        ";
const char *const kDocToDataframe = "Return the whole dataset as one pandas DataFrame";
const char *const kDocProfile =
    "Generate the data profile of the dataset\n\n        Args:\n"
    "            group_by (Optional[str]): Optional field to group the profiles by\n\n"
    "        Returns:\n            DataProfile: The data profile\n        ";

py::object tuple_of(py::object seq) { return py::tuple(seq); }

py::object pick(py::object names, py::object indices) {
    py::object array = np("asarray")(names);
    py::tuple out(py::len(indices));
    size_t i = 0;
    for (py::handle k : indices) out[i++] = array[k];
    return out;
}


}  // namespace

py::object mixin_class() { return sp::cached_attr(kModule, kClass); }

py::object row_view(py::object stacked, size_t start, size_t n) {
    py::object view = stacked.attr("iloc")[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(start + n), 1)]
                          .attr("copy")(py::arg("deep") = false);
    view.attr("index") = range_index(n);
    return view;
}

py::object renumbered_copy(py::object series) {
    if (py::type::of(series).is(pd("Series"))) {
        py::object index = series.attr("index");
        if (py::type::of(index).is(pd("RangeIndex")) && index.attr("name").is_none() &&
            py::int_(index.attr("start")).cast<long long>() == 0 && py::int_(index.attr("step")).cast<long long>() == 1)
            return series.attr("copy")();
    }
    return series.attr("reset_index")(py::arg("drop") = true);
}

py::object frame_of(const std::vector<py::object> &columns, py::object labels, size_t rows) {
    py::dict by_position;
    for (size_t i = 0; i < columns.size(); ++i) by_position[py::int_(i)] = columns[i];
    py::object frame = pd("DataFrame")(by_position, py::arg("index") = range_index(rows), py::arg("copy") = !frame_of_shares(rows));
    frame.attr("columns") = py::list(labels);
    return frame;
}

bool frame_of_shares(size_t rows) { return rows >= kShareFrom; }

py::object without_column(py::object frame, py::object label) {
    // Deleting from a shallow copy splits blocks into views; selecting the other columns would copy them.
    py::object rest = frame.attr("copy")(py::arg("deep") = false);
    rest.attr("__delitem__")(label);
    return rest;
}

// The function published as BasePandasDataset.__init__.
py::object &published_init() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::none()); }).get_stored();
}

bool own_init() { return published_init().is(mixin_class().attr("__init__")); }

bool init_with_layout(py::object self, py::dict kwargs, const Layout &layout) {
    py::object bound = sp::cached_attr("inspect", "signature")(published_init()).attr("bind")(self, **kwargs);
    bound.attr("apply_defaults")();
    return init(sp::Args(bound), &layout);
}

bool reads_natively(py::handle dataset, std::initializer_list<const char *> members) {
    py::object mixin = mixin_class();
    if (!py::isinstance(dataset, mixin)) return false;
    py::object type = py::type::of(dataset);
    py::object own = py::getattr(dataset, "__dict__", py::dict());
    py::object static_lookup = sp::cached_attr("inspect", "getattr_static");
    for (const char *member : members) {
        if (own.contains(member)) return false;
        if (!static_lookup(type, member).is(static_lookup(mixin, member))) return false;
    }
    return true;
}

ConstructionScope::ConstructionScope(bool defer_checksums) : defers(defer_checksums) {
    ++sharing_scopes;
    if (defers) ++deferring_scopes;
}

ConstructionScope::~ConstructionScope() {
    --sharing_scopes;
    if (defers) --deferring_scopes;
}

bool defers_checksums() { return deferring_scopes > 0; }

void on_deferred_checksums(void (*fill)(py::object)) { deferred_checksums = fill; }

py::object filled_checksum_field(py::object self, const char *field) {
    if (deferred_checksums && self.attr("_checksum").is_none()) deferred_checksums(self);
    return self.attr(field);
}

std::optional<std::pair<py::object, py::object>> feature_table(py::object dataset, const std::string &suffix) {
    const char *table = suffix == "_training" ? "_x_train" : suffix == "_validation" ? "_x_valid" : suffix == "_testing" ? "_x_test" : nullptr;
    std::string name = "features" + suffix;
    if (!table || !reads_natively(dataset, {name.c_str()})) return std::nullopt;
    return std::pair{dataset.attr(table), dataset.attr("_non_date_id_indices")};
}


void publish(py::module_ m) {
    sp::ClassBuilder c(kModule, kClass);
    using P = std::vector<sp::Param>;
    py::object all = segment("ALL");
    py::str empty("");

    // Constructor (abstract marker: the concrete datasets call it by keyword)
    {
        P params;
        for (const char *n : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid", "x_test",
                              "y_test", "prediction_test", "feature_names", "categorical_features", "continuous_features",
                              "date_features", "id_features", "history", "target_name", "prediction_name", "name"})
            params.push_back({n, py::none()});
        params.push_back({"target_categorical", py::bool_(true)});
        params.push_back({"prediction_categorical", py::bool_(true)});
        c.method("__init__", params, [](const sp::Args &a) -> py::object {
            init(a, nullptr);
            return py::none();
        });
        c.ns["__init__"] = sp::abstract(c.ns["__init__"]);
        published_init() = c.ns["__init__"];
    }
    // Identity and sizes
    c.property("data_backend", [](py::object) { return sp::cached_attr("ruko.datasets.backend", "DataBackend").attr("PANDAS"); });
    c.property("overall_checksum", [](py::object s) { return filled_checksum_field(s, "_overall_checksum"); });
    c.property("checksum", [](py::object s) { return filled_checksum_field(s, "_checksum"); });
    c.property("history", [](py::object s) { return filled_checksum_field(s, "_history"); });
    c.property("id", [](py::object s) { return s.attr("_id"); });
    c.property("name", [](py::object s) { return s.attr("_name"); });
    c.property("number_of_features", [](py::object s) { return py::int_(py::len(s.attr("_feature_names"))); });
    c.property("number_of_id_features", [](py::object s) { return py::int_(py::len(s.attr("_id_features"))); });
    c.property("number_of_date_features", [](py::object s) { return py::int_(py::len(s.attr("_date_features"))); });
    c.property("number_of_samples", [](py::object s) {
        return py::int_(py::len(s.attr("_x_train")) + py::len(s.attr("_x_valid")) + py::len(s.attr("_x_test")));
    });
    c.property("number_of_training_samples", [](py::object s) { return py::int_(py::len(s.attr("_x_train"))); });
    c.property("number_of_validation_samples", [](py::object s) { return py::int_(py::len(s.attr("_x_valid"))); });
    c.property("number_of_testing_samples", [](py::object s) { return py::int_(py::len(s.attr("_x_test"))); });
    // Views
    c.property("all_features", [](py::object s) { return s.attr("_all_features"); });
    // The plain, id and date columns of one table, e.g. features_training, id_features_training
    // and date_features_training for "_training" over "_x_train".
    auto add_views = [&](const std::string &suffix, const char *table) {
        for (auto [prefix, positions] : {std::pair{"features", "_non_date_id_indices"}, std::pair{"id_features", "_id_indices"},
                                         std::pair{"date_features", "_date_indices"}}) {
            std::string t = table, pos = positions;
            c.property(prefix + suffix, [t, pos](py::object s) {
                py::object rows = s.attr(t.c_str());
                return py::object(rows.attr("iloc")[py::make_tuple(py::slice(0, static_cast<py::ssize_t>(py::len(rows)), 1), s.attr(pos.c_str()))]);
            });
        }
    };
    add_views("", "_all_features");
    add_views("_training", "_x_train");
    c.property("target_training", [](py::object s) { return s.attr("_y_train"); });
    add_views("_validation", "_x_valid");
    c.property("target_validation", [](py::object s) { return s.attr("_y_valid"); });
    add_views("_testing", "_x_test");
    c.property("target_testing", [](py::object s) { return s.attr("_y_test"); });
    c.property("target", [](py::object s) { return s.attr("_all_target"); });
    c.property("prediction", [](py::object s) { return s.attr("_all_prediction"); });
    c.property("prediction_training", [](py::object s) { return s.attr("_prediction_train"); });
    c.property("prediction_validation", [](py::object s) { return s.attr("_prediction_valid"); });
    c.property("prediction_testing", [](py::object s) { return s.attr("_prediction_test"); });
    // Role lists, names and flags
    c.settable("categorical_features", [](py::object s) { return tuple_of(s.attr("_categorical_features")); },
               [](py::object s, py::object v) { set_roles(s, v, true); }, docs::kCategorical);
    c.settable("continuous_features", [](py::object s) { return tuple_of(s.attr("_continuous_features")); },
               [](py::object s, py::object v) { set_roles(s, v, false); }, docs::kContinuous);
    c.property("all_feature_names", [](py::object s) { return tuple_of(s.attr("_feature_names")); }, docs::kAllFeatureNames);
    c.property("feature_names", [](py::object s) {
        py::list kept;
        py::object ids = s.attr("_id_features"), dates = s.attr("_date_features");
        for (py::handle n : s.attr("_feature_names"))
            if (!contains(ids, n) && !contains(dates, n)) kept.append(n);
        return py::object(py::tuple(kept));
    }, docs::kFeatureNames);
    c.property("id_feature_names", [](py::object s) { return pick(s.attr("_feature_names"), s.attr("_id_indices")); }, kDocIdFeatureNames);
    c.property("date_feature_names", [](py::object s) { return pick(s.attr("_feature_names"), s.attr("_date_indices")); }, docs::kDateFeatureNames);
    c.property("target_categorical", [](py::object s) { return s.attr("is_target_categorical")(); });
    c.property("prediction_categorical", [](py::object s) {
        if (s.attr("_prediction_name").is_none()) return py::object(s.attr("target_categorical"));
        return py::object(s.attr("_prediction_categorical"));
    });
    c.property("target_name", [](py::object s) { return s.attr("_target_name"); });
    c.property("prediction_name", [](py::object s) { return s.attr("_prediction_name"); });
    c.property("has_predictions", [](py::object s) { return py::bool_(!s.attr("_prediction_name").is_none()); });
    // Feature accessors
    struct Accessor { const char *name, *table, *segment; bool memo; };
    const Accessor accessors[] = {{"feature", "_all_features", "ALL", false},
                                  {"feature_training", "_x_train", "TRAINING", false},
                                  {"feature_validation", "_x_valid", "VALIDATION", true},
                                  {"feature_testing", "_x_test", "TESTING", false}};
    for (const auto &acc : accessors) {
        std::string name = acc.name, table = acc.table, seg = acc.segment;
        bool memo = acc.memo;
        c.method(name, {{"name"}, {"mask", empty}}, [name, table, seg, memo](const sp::Args &a) -> py::object {
            py::object self = a["self"];
            auto run = [&] { return accessor(self, table.c_str(), seg.c_str(), a["name"], a["mask"]); };
            if (!memo) return run();
            return memoised(self, name.c_str(), py::make_tuple(a["name"], a["mask"]), run);
        }, kDocFeature);
    }
    // Predicates and own operations
    c.method("is_target_categorical", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("_target_categorical"); });
    c.method("is_numerical", {{"afeature"}}, [](const sp::Args &a) -> py::object {
        py::object dtype = a["self"].attr("_all_data")[a["afeature"]].attr("dtype");
        return py::bool_(sp::cached_attr("pandas.api.types", "is_numeric_dtype")(dtype));
    });
    // Whether the feature is in the role list stored in `field`.
    auto add_role_test = [&](const char *method, std::string field) {
        c.method(method, {{"afeature"}}, [field](const sp::Args &a) -> py::object {
            return py::bool_(contains(a["self"].attr(field.c_str()), a["afeature"]));
        });
    };
    add_role_test("is_categorical_feature", "_categorical_features");
    add_role_test("is_continuous_feature", "_continuous_features");
    c.method("is_target_continuous", {}, [](const sp::Args &a) -> py::object {
        return py::bool_(!py::bool_(a["self"].attr("_target_categorical")));
    });
    add_role_test("is_id_feature", "_id_features");
    add_role_test("is_date_feature", "_date_features");
    c.method("get_restricted_features", {}, [](const sp::Args &a) -> py::object { return py::make_tuple(a["self"].attr("_target_name")); });
    c.method("get_dataset_history", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("history"); });
    c.method("get_dataset_checksum", {}, [](const sp::Args &a) -> py::object { return filled_checksum_field(a["self"], "_checksum"); });
    c.method("to_dataframe", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("_all_data").attr("convert_dtypes")(); }, kDocToDataframe);
    // Profiles and histogram
    c.method("get_feature_profile", {{"afeature"}, {"feature_vals"}, {"atype"}, {"condition", py::none()}}, [](const sp::Args &a) {
        return feature_profile(a["self"], a["afeature"], a["feature_vals"], a["atype"], a["condition"]);
    });
    c.method("generate_data_profile", {{"group_by", py::none()}}, [](const sp::Args &a) { return data_profile(a["self"], a["group_by"]); }, kDocProfile);
    c.method("histogram", {{"feature_name"}, {"bins", py::int_(15)}}, [](const sp::Args &a) {
        return histogram(a["self"], a["feature_name"], a["bins"]);
    });
    // Conditions
    c.method("get_eval", {{"segment"}, {"condition"}}, [](const sp::Args &a) { return get_eval(a["self"], a["segment"], a["condition"]); });
    c.method("get_segment_data", {{"name"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        return memoised(self, "get_segment_data", py::make_tuple(a["name"], a["dataset_segment"], a["mask"]),
                        [&] { return segment_data(self, a["name"], a["dataset_segment"], a["mask"]); });
    });
    c.method("filter_count", {{"condition"}, {"dataset_segment", all}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        return memoised(self, "filter_count", py::make_tuple(a["condition"], a["dataset_segment"]), [&]() -> py::object {
            if (empty_text(a["condition"])) return sample_count(self, a["dataset_segment"]);
            py::object m = self.attr("get_eval")(a["dataset_segment"], a["condition"]);
            return py::int_(np("count_nonzero")(m.attr("to_numpy")()));
        });
    });
    // Statistics
    P stat{{"name"}, {"dataset_segment", all}, {"mask", empty}};
    c.method("get_feature_categories", stat, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        if (!accepted_name(self, a["name"])) return py::tuple();
        return py::tuple(sorted_distinct(values_of(self, a)));
    });
    c.method("all_identical", stat, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        if (!accepted_name(self, a["name"])) sp::raise_value_error("Unknown feature " + text(a["name"]));
        return py::bool_(py::len(sorted_distinct(values_of(self, a))) == 1);
    });
    c.method("median", stat, [](const sp::Args &a) -> py::object { return values_of(a["self"], a).attr("median")(); });
    c.method("mean", stat, [](const sp::Args &a) -> py::object { return values_of(a["self"], a).attr("mean")(); });
    c.method("quantiles", {{"name"}, {"quantile_vals"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object values = values_of(a["self"], a);
        return values.attr("quantile")(py::list(a["quantile_vals"])).attr("tolist")();
    });
    c.method("feature_min", stat, [](const sp::Args &a) -> py::object { return np("min")(values_of(a["self"], a)); });
    c.method("feature_max", stat, [](const sp::Args &a) -> py::object { return np("max")(values_of(a["self"], a)); });
    c.method("feature_combined_std", {{"other_dataset"}, {"name"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], other = a["other_dataset"];
        if (!equal(other.attr("data_backend"), self.attr("data_backend"))) sp::raise_value_error("Incompatible dataset backends");
        py::object mine = values_of(self, a);
        py::object theirs = other.attr("get_segment_data")(py::arg("name") = a["name"], py::arg("dataset_segment") = a["dataset_segment"],
                                                           py::arg("mask") = a["mask"]);
        py::object joined = pd("concat")(py::make_tuple(mine, theirs), py::arg("ignore_index") = true);
        return sp::builtin("float")(joined.attr("std")(py::arg("ddof") = 0));
    });
    // Row checks
    c.method("check_column_ordering_violations", {{"gt_feature"}, {"lt_feature"}, {"ids", py::none()}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], gt = a["gt_feature"], lt = a["lt_feature"];
        for (py::object f : {gt, lt})
            if (!contains(self.attr("all_feature_names"), f) && !equal(f, self.attr("target_name")))
                sp::raise_value_error("Feature or target " + text(f) + " does not exist.");
        py::object table = combined_table(self);
        py::object ids = a["ids"].is_none() ? py::object(self.attr("id_feature_names")) : a["ids"];
        if (py::len(ids) > 0) check_ids(self, ids);
        // The two columns are compared directly; a missing value in either is no violation.
        py::object violating = table[lt].attr("__gt__")(table[gt]);
        py::object selected = table[violating];
        py::object record = py::len(ids) > 0 ? record_ids(selected, ids)
                                             : py::object(pd("Series")(selected.attr("index").attr("to_numpy")(),
                                                                       py::arg("index") = selected.attr("index")));
        py::object out = pd("DataFrame")(py::arg("index") = selected.attr("index"));
        out.attr("__setitem__")("order_violation_id", record);
        for (py::object f : {lt, gt})
            if (!contains(out.attr("columns"), f)) out.attr("__setitem__")(f, selected[f]);
        return out.attr("iterrows")();
    });
    c.method("check_duplicate_row_violations", {{"duplicate_features_subset", py::none()}, {"ids", py::none()}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        py::object ids = a["ids"].is_none() ? py::object(self.attr("id_feature_names")) : a["ids"];
        if (py::len(ids) > 0) check_ids(self, ids);
        py::object subset = a["duplicate_features_subset"].is_none() ? py::object(self.attr("all_feature_names"))
                                                                      : a["duplicate_features_subset"];
        py::list keys = sp::builtin("sorted")(py::set(subset));
        py::object table = combined_table(self);
        if (py::len(keys) == 0) return py::iter(py::list());  // no columns to compare on: nothing is a duplicate
        // Unused categories make no rows, so the counts are the same either way; saying so keeps
        // pandas from warning about its changing default.
        py::object counts = table.attr("groupby")(py::arg("by") = keys, py::arg("observed") = true)[keys[0]].attr("transform")("count");
        table.attr("__setitem__")("duplicate_count", counts);
        py::object kept = table[table["duplicate_count"].attr("__gt__")(1)];
        py::object record = py::len(ids) > 0 ? record_ids(kept, ids) : row_numbers(py::len(kept));
        kept = kept.attr("copy")();
        kept.attr("__setitem__")("duplicate_record_id", record);
        kept = kept.attr("drop")(py::arg("columns") = "duplicate_count");
        return kept.attr("iterrows")();
    });
    c.method("check_missing_ids", {{"id_feature"}, {"primary_ids", py::none()}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], id_feature = a["id_feature"];
        py::object primary = a["primary_ids"];
        if (primary.is_none()) {
            py::set others(self.attr("id_feature_names"));
            others.attr("discard")(id_feature);
            primary = py::list(others);
        }
        py::object table = self.attr("all_features").attr("copy")();
        if (py::len(primary) == 0) table.attr("__setitem__")("missing_record_id", row_numbers(py::len(table)));
        py::object kept = table[table[id_feature].attr("isnull")()];
        if (py::len(primary) > 0) {
            kept = kept.attr("copy")();
            kept.attr("__setitem__")("missing_record_id", record_ids(kept, primary));
        }
        return kept.attr("iterrows")();
    });
    // Metric inputs
    c.method("get_metric_calculation_params", {{"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], mask = a["mask"];
        bool has_predictions = py::bool_(self.attr("has_predictions"));
        py::object features = self.attr("features_validation");
        py::object predictions = has_predictions ? py::object(self.attr("prediction_validation")) : py::none();
        py::object target = self.attr("target_validation");
        if (!empty_text(mask)) {
            py::object m = self.attr("get_eval")(segment("VALIDATION"), mask);
            features = features[m];
            if (has_predictions) predictions = predictions[m];
            target = target[m];
        }
        auto renumber = [](py::object o) { return o.attr("reset_index")(py::arg("drop") = true); };
        return py::make_tuple(renumber(features), has_predictions ? renumber(predictions) : py::none(), renumber(target), py::none());
    });

    // query_eval: the restricted condition form, served by the native evaluator.
    sp::FunctionSpec q;
    q.name = "query_eval";
    q.doc = "Boolean array of the rows of `df` (by position) that meet the condition `aquery`.";
    q.signature = sp::signature({{"df"}, {"aquery"}});
    sp::def(m, q, [](const sp::Args &a) -> py::object {
        std::string condition = py::str(a["aquery"]);
        try {
            return cond::evaluate(a["df"], condition);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_NameError)) throw;
            // A back-quoted name the table lacks is a missing column; a bare word is a bad value.
            std::string message = py::str(e.value());
            std::string word = message;
            auto first = message.find('\''), last = message.rfind('\'');
            if (first != std::string::npos && last > first) word = message.substr(first + 1, last - first - 1);
            if (condition.find(sp::quote_column(py::str(word)).cast<std::string>()) != std::string::npos) throw py::key_error(word);
            sp::raise_value_error("Invalid value " + word + " in condition '" + condition + "'");
        }
    });

    c.make_class(m, py::tuple(), "\n    Implementation of the simple dataset class using pandas and numpy\n    ");
}

}  // namespace ruko::datasets::pandas::base_pandas_dataset
