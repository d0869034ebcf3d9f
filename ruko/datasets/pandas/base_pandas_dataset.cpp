/*
 * Builds the Python mixin class that gives a dataset its table storage, column views, condition
 * masks, statistics and row checks. The constructor fills in defaults, checks names, roles and
 * shapes, and then writes private attributes on the instance, which the published properties and
 * methods read. A condition text becomes a boolean series in get_eval, cached per segment, and the
 * accessors, counts, statistics and metric parameters select rows through it. Evaluators, masks
 * and memoised results all derive from the stored tables, and store_empty_caches starts the three
 * afresh together. Other native code enters through construct, init_mixin and reads_natively,
 * which take a shortcut just while the Python-level members are still the ones published here.
 */
#include "ruko/datasets/detail/docs.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"

#include "kernels/drift_scan.h"
#include "ruko/datasets/abstract_dataset.h"
#include "ruko/datasets/pandas/detail/conditions.h"
#include "ruko/datasets/pandas/detail/histograms.h"
#include "ruko/datasets/pandas/detail/profiles.h"
#include "ruko/support/arrays.h"
#include "ruko/support/ordered.h"
#include "ruko/support/values.h"
#include "ruko/support/stacking.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

namespace ruko::datasets::pandas::base_pandas_dataset {

namespace sp = ruko::support;
namespace cond = ruko::datasets::pandas::conditions;

namespace {

const char *const kModule = "ruko.datasets.pandas.base_pandas_dataset";
const char *const kClass = "BasePandasDatasetMixin";
// The bound is passed for one operation's memo, not for the dataset as a whole, so
// get_segment_data and filter_count do not push out each other's entries.
const size_t kMemoSize = 128;

using sp::pd;
using sp::np;
py::object segment_enum() { return sp::cached_attr("ruko.datasets.abstract_dataset", "DatasetSegment"); }
using datasets::abstract_dataset::segment;
using sp::text;
// Python's repr, so a list of names appears in an error message as ['a', 'b'], quotes included.
std::string show(py::handle o) { return py::repr(o).cast<std::string>(); }
using sp::contains;
// Compares with Python's ==, not by identity, so two separate text objects with the same
// characters match.
bool equal(py::handle a, py::handle b) { return a.equal(b); }
using sp::empty_text;
using sp::range_index;
using Params = std::vector<sp::Param>;

// Per-instance least-recently-used memo of one operation (bounded, dies with the dataset).
py::object memoised(py::object self, const char *operation, py::object key, const std::function<py::object()> &run) {
    py::dict memos = self.attr("_memos");
    py::str op(operation);
    // An operation's store is made on first use, which is why store_empty_caches can reset
    // `_memos` to a bare dict without knowing the operations' names.
    if (!memos.contains(op)) memos[op] = sp::ordered_dict();
    return sp::lru_memo(memos[op], key, kMemoSize, run);
}

// ---------------------------------------------------------------- construction

// The constructor's arguments with the defaults of absent ones filled in.
struct Inputs {
    py::object feature_names, target_name, prediction_name;
    py::object categorical, continuous, date, id, history;
    std::vector<py::object> x, y, p;  // training, validation, testing
    // Remembers which parts the caller passed. Once defaults are filled in, an absent part is an
    // empty series and could not be told from a given one.
    bool given_predictions[3];
};

// These three arrays follow the same order as the vectors in Inputs, so one index from 0 to 2
// picks matching features, target and predictions.
const char *const kFeatureArgs[] = {"x_train", "x_valid", "x_test"};
const char *const kTargetArgs[] = {"y_train", "y_valid", "y_test"};
const char *const kPredictionArgs[] = {"prediction_train", "prediction_valid", "prediction_test"};

// Has the right columns but no rows, so an absent part still passes the column count comparison in
// check_shapes.
py::object empty_table(py::object feature_names) { return pd("DataFrame")(py::arg("columns") = py::list(feature_names)); }

// `dtype` arrives either as a text, such as "int64" for targets, or as the dtype object of another
// series, as predictions borrow it from their target.
py::object empty_column(py::object name, py::object dtype) {
    // An empty array of a plain numeric dtype is taken as it is; an empty list goes through
    // pandas' inference (several times slower, same series).
    py::object np_dtype = py::isinstance<py::str>(dtype) ? np("dtype")(dtype) : dtype;
    if (sp::plain_numeric_dtype(np_dtype))
        return pd("Series")(np("empty")(0, py::arg("dtype") = np_dtype), py::arg("name") = name);
    return pd("Series")(py::list(), py::arg("dtype") = dtype, py::arg("name") = name);
}

// The target name must be settled before the loops, because an absent target part is created under
// that name.
Inputs read_inputs(const sp::Args &a) {
    Inputs in;
    // Feature names are required
    in.feature_names = a["feature_names"];
    // Tests for None alone; an empty sequence goes on to checked_roles and check_shapes.
    if (in.feature_names.is_none()) sp::raise_value_error("No feature names specified.");
    in.target_name = a["target_name"].is_none() ? py::object(py::str("target")) : a["target_name"];
    in.prediction_name = a["prediction_name"];
    // Replaces None with a new list and passes a given sequence on as the same object. The date,
    // id and history values end up stored on the dataset without a copy.
    auto or_list = [&](const char *k) { return a[k].is_none() ? py::object(py::list()) : a[k]; };
    in.categorical = or_list("categorical_features");
    in.continuous = or_list("continuous_features");
    in.date = or_list("date_features");
    in.id = or_list("id_features");
    in.history = or_list("history");
    py::object int64 = py::str("int64");
    for (int i = 0; i < 3; ++i) {
        in.x.push_back(a[kFeatureArgs[i]].is_none() ? empty_table(in.feature_names) : a[kFeatureArgs[i]]);
        in.y.push_back(a[kTargetArgs[i]].is_none() ? empty_column(in.target_name, int64) : a[kTargetArgs[i]]);
    }
    for (int i = 0; i < 3; ++i) {
        in.given_predictions[i] = !a[kPredictionArgs[i]].is_none();
        // An absent prediction part takes the dtype of its target part, so y[i] has to be filled
        // in already. A target passed without its predictions therefore needs a `dtype` attribute.
        in.p.push_back(in.given_predictions[i] ? a[kPredictionArgs[i]] : empty_column(in.prediction_name, in.y[i].attr("dtype")));
    }
    return in;
}

// The categorical and continuous features after the id and date roles have taken theirs; raises
// when a role names an unknown feature, a feature is both categorical and continuous, or a
// feature has no role.
std::pair<py::object, py::object> checked_roles(const Inputs &in) {
    // The texts up to the name differ by role (the id text has its quote before the space).
    struct RoleCheck { py::object list; const char *before_name; };
    // The order of this table decides which error is raised when several roles name unknown
    // features: categorical comes first, id last.
    RoleCheck checks[] = {{in.categorical, "Categorical feature \""}, {in.continuous, "Continuous feature \""},
                          {in.date, "Date feature \""}, {in.id, "ID feature\" "}};
    for (const auto &c : checks)
        for (py::handle name : py::set(c.list))
            if (!contains(in.feature_names, name))
                sp::raise_value_error(c.before_name + text(name) + "\" not present in features.");
    // Works on the lists as given, before id and date names are taken out, so a name listed as
    // categorical, continuous and id still raises.
    py::object both = sp::kept_in_order(in.categorical, py::set(in.continuous));
    if (py::len(both) > 0)
        sp::raise_value_error("Features " + show(both) + " are  both categorical and continuous.");
    // Id and date roles win over categorical and continuous. The lists follow the column order,
    // so they are the same in every process.
    py::object id_or_date = py::set(in.id).attr("union")(py::set(in.date));
    // Example: with features a, b, c, d, categorical [c, a], continuous [b], id [a] and date [d],
    // the id role takes a, leaving categorical [c] and continuous [b].
    py::object categorical = sp::kept_in_order(in.feature_names, py::set(in.categorical).attr("difference")(id_or_date));
    py::object continuous = sp::kept_in_order(in.feature_names, py::set(in.continuous).attr("difference")(id_or_date));
    // A feature that ends up in none of the four roles is refused. With features a and b and just
    // a given as categorical, the error names b.
    py::list unspecified;
    for (py::handle name : in.feature_names)
        if (!contains(categorical, name) && !contains(continuous, name) && !contains(in.id, name) && !contains(in.date, name))
            unspecified.append(name);
    if (py::len(unspecified) > 0)
        sp::raise_value_error("Category of features " + sp::shown_as_set(unspecified) + "  are not specified.");
    // The date and id lists are not part of the result, since no name is removed from them here;
    // the constructor stores them from `in`.
    return {categorical, continuous};
}

const char *part_text(int part) { return part == 0 ? "training" : part == 1 ? "validation" : "test"; }

// Raises when the parts disagree with the feature names in columns, or targets and predictions
// (which may be absent) with their feature rows in length.
void check_shapes(const Inputs &in) {
    // Runs on inputs whose absent parts are already filled in, so an omitted feature table counts
    // as many columns as there are names. Column counts are compared here, not column names.
    size_t num_features = py::len(in.feature_names);
    size_t cols[3];
    for (int i = 0; i < 3; ++i) cols[i] = py::len(in.x[i].attr("columns"));
    // The training table sets the expected number: a table of 4 columns with 3 names reports that
    // 4 were expected and 3 provided.
    if (num_features != cols[0])
        sp::raise_value_error("Expecting " + std::to_string(cols[0]) + " feature names  but you provided " +
                              std::to_string(num_features) + ".");
    if (cols[0] != cols[1])
        sp::raise_value_error("Expecting " + std::to_string(cols[0]) + " features in validation data but you provided " +
                              std::to_string(cols[1]) + ".");
    if (cols[0] != cols[2])
        sp::raise_value_error("Expecting " + std::to_string(cols[0]) + " features in test data but you provided " +
                              std::to_string(cols[2]) + ".");
    for (int i = 0; i < 3; ++i) {
        // A target must match its rows exactly, so leaving out the target of a part that has rows
        // raises. Predictions may also have length 0: for 100 rows, 0 or 100 predictions pass and
        // 99 raise.
        size_t rows = py::len(in.x[i]), targets = py::len(in.y[i]), predictions = py::len(in.p[i]);
        if (targets != rows)
            sp::raise_value_error("Expecting " + std::to_string(rows) + " target values in " + part_text(i) +
                                  " data but you provided " + std::to_string(targets) + ".");
        if (predictions != rows && predictions != 0)
            sp::raise_value_error("Expecting " + std::to_string(rows) + " predictions in " + part_text(i) +
                                  " data but you provided " + std::to_string(predictions) + ".");
    }
}

// `layout` when it was laid out for the feature tables `x` of a dataset without predictions;
// else nullptr.
const Layout *usable_layout(const Layout *layout, const std::vector<py::object> &x, py::handle prediction_name) {
    // The tables a layout holds join the features with the target alone, so a dataset that names a
    // prediction column has to build its own.
    if (!layout || !prediction_name.is_none()) return nullptr;
    // Compares by identity, which costs nothing for large tables; an equal copy falls back to the
    // normal route. An omitted part also falls back, because its empty table was created just now.
    // Targets are not compared, so whoever supplies the layout must have joined it with the same
    // targets that are passed as y.
    for (int i = 0; i < 3; ++i)
        if (!x[i].is(layout->x[i])) return nullptr;
    return layout;
}

// `table` with `columns` appended side by side, sharing the table's data.
py::object side_by_side(py::object table, const std::vector<py::object> &columns) {
    // The shallow copy is a new frame over the same data, so the inserts below add columns to it
    // and not to `table`.
    py::object joined = table.attr("copy")(py::arg("deep") = false);
    // pandas aligns an inserted series by row label, so `table` and each column need the same
    // index; a label missing from the column would give a missing value. Allowing duplicates lets
    // a target share its name with a feature column instead of raising.
    for (const auto &c : columns)
        joined.attr("insert")(py::len(joined.attr("columns")), c.attr("name"), c, py::arg("allow_duplicates") = true);
    return joined;
}

// The result follows the order of `names`, not of `wanted`: names [a, b, c] with wanted [c, a]
// give [0, 2].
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

// Derives the three position lists from the stored name fields, so those must be set beforehand
// and this must run again whenever the id or date names change. Example: features [key, day, x, y]
// with id [key] and date [day] give id positions [0], date positions [1] and the rest [2, 3].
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

// The parts as the dataset stores them, and the stacks of all rows.
struct Stored {
    // `x`, `y` and `p` hold the same objects that are set on the dataset, so the later steps can
    // use them without reading the attributes back.
    py::object all_features, all_target, all_prediction;
    std::vector<py::object> x, y, p;
};

// Stores the three parts of features, targets and predictions; the data of the features and
// targets is held once where the parts agree in layout.
Stored store_parts(py::object self, const Inputs &in, const Layout *layout, bool shares_rows) {
    Stored s;
    // With a layout the feature tables are already arranged, so they are taken as they are and the
    // stacking of features is skipped. Targets are stacked on either route.
    if (layout) {
        s.all_features = layout->all_features;
        s.x = in.x;
    } else {
        std::tie(s.all_features, s.x) = sp::stack(in.x, true, shares_rows);
    }
    std::tie(s.all_target, s.y) = sp::stack(in.y, false, shares_rows);
    const char *x_fields[] = {"_x_train", "_x_valid", "_x_test"}, *y_fields[] = {"_y_train", "_y_valid", "_y_test"},
               *p_fields[] = {"_prediction_train", "_prediction_valid", "_prediction_test"};
    for (int i = 0; i < 3; ++i) self.attr(x_fields[i]) = s.x[i];
    for (int i = 0; i < 3; ++i) self.attr(y_fields[i]) = s.y[i];
    // A given series may carry the caller's row labels. It is renumbered because side_by_side
    // aligns columns by label, and on other labels the predictions would land on wrong rows or go
    // missing.
    for (int i = 0; i < 3; ++i) {
        // An absent part's empty series is new and numbered from 0 already.
        s.p.push_back(in.given_predictions[i] ? sp::renumbered_copy(in.p[i]) : in.p[i]);
        self.attr(p_fields[i]) = s.p[i];
    }
    return s;
}

// The predictions of all rows: a part without predictions keeps its rows' places with missing
// values.
py::object stacked_predictions(const Stored &s, py::object prediction_name) {
    // True when at least one part has values. If none has, the result stays an empty series and is
    // not filled with missing values.
    bool any_prediction = false;
    for (const auto &part : s.p) any_prediction = any_prediction || py::len(part) > 0;
    py::list prediction_parts;
    for (int i = 0; i < 3; ++i) {
        size_t rows = py::len(s.x[i]);
        // Example: 3 training, 2 validation and 1 testing row with predictions for validation
        // alone give six values: three NaN, the two predictions, one NaN. The stack thus stays in
        // step with the rows of `_all_features`. A part with neither rows nor predictions is left
        // out, so its dtype has no say in the result.
        if (any_prediction && py::len(s.p[i]) == 0 && rows > 0)
            prediction_parts.append(pd("Series")(np("nan"), py::arg("index") = range_index(rows),
                                                 py::arg("name") = prediction_name, py::arg("dtype") = "float64"));
        else if (py::len(s.p[i]) > 0 || !any_prediction)
            prediction_parts.append(s.p[i]);
    }
    py::object all_prediction = pd("concat")(prediction_parts, py::arg("ignore_index") = true);
    // concat keeps a name only when its inputs agree on it, and a given series may have been named
    // differently, so the name is set explicitly.
    all_prediction.attr("name") = prediction_name;
    return all_prediction;
}

// Stores the tables of the features with the target (and predictions when the dataset has
// them) beside each other: of all rows and of each part. A layout holds them already.
void store_joined(py::object self, const Stored &s, const Layout *layout, bool has_predictions) {
    const char *joined[] = {"_all_training", "_all_validation", "_all_testing"};
    // The layout's tables are stored as they are. usable_layout has already established that the
    // feature tables match and that no prediction column is needed.
    if (layout) {
        self.attr("_all_data") = layout->all_data;
        for (int i = 0; i < 3; ++i) self.attr(joined[i]) = layout->joined[i];
        return;
    }
    // The added columns come after the features: with 4 features the target is at position 4 and
    // the prediction, if there is one, at position 5.
    std::vector<py::object> extra{s.all_target};
    if (has_predictions) extra.push_back(s.all_prediction);
    self.attr("_all_data") = side_by_side(s.all_features, extra);
    for (int i = 0; i < 3; ++i) {
        std::vector<py::object> cols{s.y[i]};
        // A part without predictions contributes an empty series; aligned by label it becomes a
        // column of missing values, so the part keeps all its rows and has the same columns as the
        // others.
        if (has_predictions) cols.push_back(s.p[i]);
        self.attr(joined[i]) = side_by_side(s.x[i], cols);
    }
}

// Checksum placeholders and empty caches.
void store_caches(py::object self) {
    // These placeholders are not None, and that matters: filled_checksum_field takes None in
    // `_checksum` as the sign that the checksums are still to be filled.
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();
    store_empty_caches(self);
}

}  // namespace

// Resets the three stores together because they build on one another: masks come from evaluators,
// and memoised columns and counts come from masks. Clearing one alone would leave results of the
// former tables in the others.
void store_empty_caches(py::object self) {
    py::dict eval_cache;
    py::object cache_class = sp::cached_attr("ruko.datasets.utils", "Cache");
    // Every segment gets its cache up front, so a key that is absent from `_eval_cache` is not a
    // segment. get_eval and sample_count rely on this for their KeyError.
    for (py::handle member : segment_enum()) eval_cache[member] = cache_class();
    self.attr("_eval_cache") = eval_cache;
    self.attr("_condition_evaluators") = py::dict();
    self.attr("_memos") = py::dict();
}

namespace {

// The constructor. True when the dataset took the layout of `how`.
bool init(const sp::Args &a, const Construction &how) {
    py::object self = a["self"];
    Inputs in = read_inputs(a);
    // Role and shape checks finish before the first attribute is written, so input they refuse
    // leaves nothing on `self`.
    auto [categorical, continuous] = checked_roles(in);
    check_shapes(in);
    self.attr("_target_name") = in.target_name;
    self.attr("_prediction_name") = in.prediction_name;
    self.attr("_history") = in.history;
    // `how.layout` is a request; it is honoured when it fits the given tables, and the return
    // value tells the caller whether that happened.
    const Layout *layout = usable_layout(how.layout, in.x, in.prediction_name);
    Stored stored = store_parts(self, in, layout, how.shares_rows);
    // Roles, flags, name, identity
    self.attr("_feature_names") = in.feature_names;
    // The filtered lists are stored here, not the ones from the arguments, so a name given as both
    // categorical and id is kept as id alone.
    self.attr("_categorical_features") = categorical;
    self.attr("_continuous_features") = continuous;
    self.attr("_date_features") = in.date;
    self.attr("_id_features") = in.id;
    self.attr("_target_categorical") = a["target_categorical"];
    self.attr("_prediction_categorical") = a["prediction_categorical"];
    self.attr("_name") = a["name"];
    // A random identifier is drawn for each construction, so two datasets built from the same
    // tables have different ids.
    self.attr("_id") = py::str(sp::cached_attr("uuid", "uuid4")());
    // Reads `_feature_names`, `_date_features` and `_id_features` back from `self`, so it has to
    // follow their assignment.
    store_positions(self);
    // Needs the renumbered parts from store_parts, and its result is in turn a column of the
    // joined table that store_joined makes.
    stored.all_prediction = stacked_predictions(stored, in.prediction_name);
    self.attr("_all_features") = stored.all_features;
    self.attr("_all_target") = stored.all_target;
    self.attr("_all_prediction") = stored.all_prediction;
    store_joined(self, stored, layout, !in.prediction_name.is_none());
    store_caches(self);
    return layout != nullptr;
}

// ---------------------------------------------------------------- conditions

// What each dataset segment reads: the table its conditions run over, and the accessor, target
// and row count of that segment.
struct SegmentParts {
    const char *segment, *table, *feature, *target, *count;
};
// The rows differ in what a condition can name: `_all_data` includes the target and any prediction
// column, while the three part segments run over feature tables alone.
const SegmentParts kSegmentParts[] = {
    {"ALL", "_all_data", "feature", "target", "number_of_samples"},
    {"TRAINING", "_x_train", "feature_training", "target_training", "number_of_training_samples"},
    {"VALIDATION", "_x_valid", "feature_validation", "target_validation", "number_of_validation_samples"},
    {"TESTING", "_x_test", "feature_testing", "target_testing", "number_of_testing_samples"}};

// The parts of `seg`, or nullptr when it is not a dataset segment.
const SegmentParts *parts_of(py::handle seg) {
    // Enum members are single objects, so identity is enough. A text such as "TRAINING" is not a
    // member and gives nullptr.
    for (const SegmentParts &p : kSegmentParts)
        if (seg.is(segment(p.segment))) return &p;
    return nullptr;
}

// get_eval calls this after its cache lookup, which has by then raised for anything that is not a
// segment.
py::object evaluation_table(py::object self, py::object seg) {
    const SegmentParts *parts = parts_of(seg);
    return self.attr(parts ? parts->table : "_x_test");
}

py::object get_eval(py::object self, py::object seg, py::object condition) {
    py::dict caches = self.attr("_eval_cache");
    py::object cache = caches[seg];  // KeyError for anything but a segment
    // The cache is keyed by the condition text exactly as written, so "x > 1" and "x>1" are
    // evaluated and stored separately.
    if (contains(cache, condition)) return cache[condition];
    if (!py::isinstance<py::str>(condition)) sp::raise_type_error("A condition must be a text, not " + show(py::type::of(condition)));
    py::object table = evaluation_table(self, seg);
    py::dict evaluators = self.attr("_condition_evaluators");
    // One evaluator per segment is built on first use and then serves all conditions on that
    // segment's table.
    if (!evaluators.contains(seg)) evaluators[seg] = cond::make_evaluator(table);
    py::array mask = cond::evaluator_mask(evaluators[seg], condition.cast<std::string>());
    // The mask takes the table's index so that selecting with it lines up row by row. It wraps the
    // evaluator's array without a copy and is also the cached object, so a caller that edits the
    // returned series changes later results for this condition.
    py::object series = pd("Series")(mask, py::arg("index") = table.attr("index"), py::arg("copy") = false);
    cache[condition] = series;
    return series;
}

// A KeyError becomes a ValueError naming the feature; errors of other kinds, such as a TypeError
// for a mask that is not text, pass through unchanged.
py::object accessor(py::object self, const char *table_field, const char *seg, py::object name, py::object mask) {
    try {
        py::object column = self.attr(table_field)[name];
        // Without a mask the column is returned as the stored table gives it, with no row
        // selection.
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
    // Called through the Python attribute, so a subclass's own get_eval is respected. It runs
    // before the name is looked at, so a bad condition raises for features and target alike, and a
    // non-segment raises a KeyError here once a mask is given.
    if (!empty_text(mask)) m = self.attr("get_eval")(seg, mask);
    // Anything but a segment reads like the whole dataset.
    const SegmentParts *parts = parts_of(seg);
    // For a feature the mask text is handed on and the accessor selects the rows itself, finding
    // the mask already cached when get_eval is the one published here. If a feature shares the
    // target's name, the target is returned.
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
    // Accepts features of all roles and the target; a prediction column is not accepted unless it
    // bears one of those names.
    return contains(self.attr("all_feature_names"), name) || equal(name, self.attr("target_name"));
}

// The distinct values in ascending order, a missing value (if any) once and last: sorting it among
// the others would fail beside texts and pandas' NA, and leave numbers unsorted beside NaN.
py::object sorted_distinct(py::object values) {
    py::list present;
    // A default-constructed handle holds no object at all, which marks that no missing value was
    // seen. Python's None cannot serve as the mark, because it may itself be the missing value.
    py::object missing;
    py::object isna = pd("isna");
    // Example: 3, NaN, 1, 3 gives [1, 3, NaN]. An object column can yield both None and NaN as
    // distinct values; the first one met stands for both.
    for (py::handle v : values.attr("unique")()) {
        if (py::bool_(isna(v))) {
            if (!missing) missing = py::reinterpret_borrow<py::object>(v);
        } else {
            present.append(v);
        }
    }
    // Python's sort raises a TypeError for values that cannot be ordered together, such as texts
    // beside numbers.
    py::list out = sp::builtin("sorted")(present);
    if (missing) out.append(missing);
    return out;
}

// Goes through the Python method with keywords, so the statistics honour an override and share the
// memo of get_segment_data.
py::object values_of(py::object self, const sp::Args &a) {
    return self.attr("get_segment_data")(py::arg("name") = a["name"], py::arg("dataset_segment") = a["dataset_segment"],
                                         py::arg("mask") = a["mask"]);
}

// ---------------------------------------------------------------- row checks

// Record ids "name=value|name=value" made from each row as a whole-row view, as pandas hands
// rows to a row function.
py::object record_ids(py::object table, py::object ids) {
    // The names are copied into owned references because the row function captures them and runs
    // later, inside pandas' apply. Example: ids site and no with values A and 7 give
    // "site=A|no=7".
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
    // With no rows there is nothing for apply to call the function on, so the empty series is made
    // directly and keeps the table's index.
    if (py::len(table) == 0) return pd("Series")(py::list(), py::arg("index") = table.attr("index"), py::arg("dtype") = "object");
    // Each row arrives as one series with one dtype. In a table of integer and float columns alone
    // the whole row is float, so an integer id 7 reaches the row function as 7.0.
    return table.attr("apply")(row_fn, py::arg("axis") = 1);
}

void check_ids(py::object self, py::object ids) {
    py::object valid = self.attr("id_feature_names");
    for (py::handle n : ids)
        if (!contains(valid, n)) sp::raise_value_error(text(n) + " is not a valid id feature.");
}

// Features and target share the same row labels, so joining along axis 1 pairs them row by row.
// The result is a new frame, to which callers may add columns without touching the stored tables.
py::object combined_table(py::object self) {
    return pd("concat")(py::make_tuple(self.attr("all_features"), self.attr("target")), py::arg("axis") = 1);
}

py::object row_numbers(size_t n) { return np("arange")(n); }


// ---------------------------------------------------------------- role setters

// Assigns one role list (categorical or continuous) and rebuilds the other from the remaining
// features. Every check runs before anything changes, so a failing call leaves the dataset as it was.
void set_roles(py::object self, py::object value, bool categorical) {
    py::list given(value);
    py::set chosen(given);  // TypeError for unhashable names, before any change
    // Restricted names, here the target's, are accepted in the input and then dropped: assigning
    // [age, target] as categorical stores [age] and does not raise.
    py::set allowed(self.attr("_feature_names"));
    for (py::handle r : self.attr("get_restricted_features")()) allowed.add(r);
    py::list unknown = sp::distinct_in_order(given, allowed);
    if (py::len(unknown) > 0) sp::raise_value_error("Feature(s) " + sp::shown_as_set(unknown) + " not in dataset features.");
    for (py::handle r : self.attr("get_restricted_features")()) chosen.attr("discard")(r);
    // Rebuilt from the feature order, so neither the order nor any repeats in the assigned value
    // survive.
    py::list own = sp::kept_in_order(self.attr("_feature_names"), chosen);
    py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    // Example: with features a, b, c, key and id [key], assigning categorical [b] makes continuous
    // [a, c]. The former continuous list plays no part.
    py::list rest;
    for (py::handle n : self.attr("_feature_names"))
        if (!chosen.contains(n) && !contains(ids, n) && !contains(dates, n)) rest.append(n);
    // A stored id or date sequence that cannot change in place is replaced by a list when it
    // must lose a name; the stored lists then lose the newly assigned names in place.
    for (const char *field : {"_id_features", "_date_features"}) {
        // A list is left alone because it can be edited in place. A tuple is replaced only when it
        // contains one of the newly assigned names, so an unaffected sequence stays the same
        // object.
        py::object stored = self.attr(field);
        if (py::isinstance<py::list>(stored)) continue;
        bool due = false;
        for (py::handle n : own) due = due || contains(stored, n);
        if (due) self.attr(field) = py::list(stored);
    }
    self.attr(categorical ? "_categorical_features" : "_continuous_features") = own;
    self.attr(categorical ? "_continuous_features" : "_categorical_features") = rest;
    // Holds the stored sequences themselves, not copies, so that names removed from them are gone
    // from the dataset too.
    py::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    sp::cached_attr("ruko.utils", "ensure_mutual_exclusion")(own, others);
    // An assigned name may have been an id or date until now, in which case its column position
    // moves from that list to the plain features.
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

// The stored lists are handed out as tuples, so a caller cannot change a role by editing the
// returned value; that goes through the setters.
py::object tuple_of(py::object seq) { return py::tuple(seq); }

// The names pass through a NumPy array, so text names come back as numpy.str_, a subclass of str
// that compares and hashes like the original text.
py::object pick(py::object names, py::object indices) {
    py::object array = np("asarray")(names);
    py::tuple out(py::len(indices));
    size_t i = 0;
    for (py::handle k : indices) out[i++] = array[k];
    return out;
}


// The ids to name rows by: `ids`, or the dataset's id features when None; raises for a name that
// is not an id feature.
py::object checked_ids(py::object self, py::object ids) {
    // None asks for the dataset's own id features, while an explicitly empty sequence asks for
    // none. Both can end up empty, and the callers then name records by row label or number.
    if (ids.is_none()) ids = self.attr("id_feature_names");
    if (py::len(ids) > 0) check_ids(self, ids);
    return ids;
}

py::object ordering_violations(py::object self, py::object gt, py::object lt, py::object given_ids) {
    // Both names are checked before the tables are joined, so an unknown one raises a ValueError
    // here and not a KeyError from pandas.
    for (py::object f : {gt, lt})
        if (!contains(self.attr("all_feature_names"), f) && !equal(f, self.attr("target_name")))
            sp::raise_value_error("Feature or target " + text(f) + " does not exist.");
    py::object table = combined_table(self);
    py::object ids = checked_ids(self, given_ids);
    // The two columns are compared directly; a missing value in either is no violation.
    py::object violating = table[lt].attr("__gt__")(table[gt]);
    // A row is selected when its `lt` value is strictly greater than its `gt` value: lt 7 with gt
    // 5 is a violation, 5 with 5 is not.
    py::object selected = table[violating];
    // Without ids a record is named by its row label in the joined table. The index is given
    // explicitly so that the assignment below lines up with the selected rows.
    py::object record = py::len(ids) > 0 ? record_ids(selected, ids)
                                         : py::object(pd("Series")(selected.attr("index").attr("to_numpy")(),
                                                                   py::arg("index") = selected.attr("index")));
    py::object out = pd("DataFrame")(py::arg("index") = selected.attr("index"));
    out.attr("__setitem__")("order_violation_id", record);
    // The check keeps a column from being written twice when both arguments name the same feature.
    for (py::object f : {lt, gt})
        if (!contains(out.attr("columns"), f)) out.attr("__setitem__")(f, selected[f]);
    // Returns an iterator of label and row pairs, which can be run through once; it is not a
    // table.
    return out.attr("iterrows")();
}

py::object duplicate_row_violations(py::object self, py::object given_subset, py::object given_ids) {
    py::object ids = checked_ids(self, given_ids);
    // The default compares all features, id and date columns included, but not the target. A
    // unique id column in the subset therefore makes every row distinct.
    py::object subset = given_subset.is_none() ? py::object(self.attr("all_feature_names")) : given_subset;
    // The set drops repeated names, so a subset that lists a column twice still groups by it once.
    py::list keys = sp::builtin("sorted")(py::set(subset));
    py::object table = combined_table(self);
    if (py::len(keys) == 0) return py::iter(py::list());  // no columns to compare on: nothing is a duplicate
    // Unused categories make no rows, so the counts are the same either way; saying so keeps
    // pandas from warning about its changing default.
    py::object counts = table.attr("groupby")(py::arg("by") = keys, py::arg("observed") = true)[keys[0]].attr("transform")("count");
    // The count is that of the row's whole group: key values (1, 2), (1, 2), (1, 3) give 2, 2, 1.
    // A row with a missing value in a key belongs to no group, gets no count and is not reported.
    table.attr("__setitem__")("duplicate_count", counts);
    // Keeps all members of a repeated group, the first occurrence included.
    py::object kept = table[table["duplicate_count"].attr("__gt__")(1)];
    // Without ids the records are numbered among the kept rows, starting at 0; the original row
    // label is still available as the label that iterrows yields.
    py::object record = py::len(ids) > 0 ? record_ids(kept, ids) : row_numbers(py::len(kept));
    // The selection is copied before a column is added, so pandas does not treat the assignment as
    // one to a slice of another frame.
    kept = kept.attr("copy")();
    kept.attr("__setitem__")("duplicate_record_id", record);
    kept = kept.attr("drop")(py::arg("columns") = "duplicate_count");
    return kept.attr("iterrows")();
}

py::object missing_ids(py::object self, py::object id_feature, py::object primary) {
    // By default a row is named by the other id features: with ids patient and visit, a missing
    // visit is reported under its patient. The checked feature itself would name nothing, as it is
    // missing in these rows.
    if (primary.is_none()) {
        primary = sp::distinct_in_order(self.attr("id_feature_names"), py::make_tuple(id_feature));
    }
    // The copy keeps the added column out of the stored `_all_features` table.
    py::object table = self.attr("all_features").attr("copy")();
    // Numbered before the rows are filtered, so the number is the row's place in the whole
    // dataset: missing values in rows 2 and 5 give the ids 2 and 5.
    if (py::len(primary) == 0) table.attr("__setitem__")("missing_record_id", row_numbers(py::len(table)));
    py::object kept = table[table[id_feature].attr("isnull")()];
    // Composed ids are made after the filter, so the per-row function runs just for the rows that
    // are reported.
    if (py::len(primary) > 0) {
        kept = kept.attr("copy")();
        kept.attr("__setitem__")("missing_record_id", record_ids(kept, primary));
    }
    return kept.attr("iterrows")();
}

// The validation features, predictions (None without them) and target, restricted to the rows
// of `mask` when it is not empty, renumbered from 0.
py::object metric_calculation_params(py::object self, py::object mask) {
    bool has_predictions = py::bool_(self.attr("has_predictions"));
    py::object features = self.attr("features_validation");
    py::object predictions = has_predictions ? py::object(self.attr("prediction_validation")) : py::none();
    py::object target = self.attr("target_validation");
    if (!empty_text(mask)) {
        // One mask selects from all three, which keeps features, predictions and target in step.
        py::object m = self.attr("get_eval")(segment("VALIDATION"), mask);
        features = features[m];
        if (has_predictions) predictions = predictions[m];
        target = target[m];
    }
    // Selection by mask leaves gaps in the row labels, for example 0, 3, 4. Renumbering makes
    // label and position agree again in all three results.
    auto renumber = [](py::object o) { return o.attr("reset_index")(py::arg("drop") = true); };
    return py::make_tuple(renumber(features), has_predictions ? renumber(predictions) : py::none(), renumber(target), py::none());
}

// query_eval: the restricted condition form, served by the native evaluator.
py::object query_eval(const sp::Args &a) {
    std::string condition = py::str(a["aquery"]);
    try {
        return cond::evaluate(a["df"], condition);
    } catch (py::error_already_set &e) {
        // Errors other than a NameError, such as one for a malformed condition, go to the caller
        // unchanged.
        if (!e.matches(PyExc_NameError)) throw;
        // A back-quoted name the table lacks is a missing column; a bare word is a bad value.
        std::string message = py::str(e.value());
        std::string word = message;
        // Takes the text between the first and last single quote: "name 'x' is not defined" has
        // them at 5 and 7, so the word is the one character at 6. A message without two quotes is
        // used whole.
        auto first = message.find('\''), last = message.rfind('\'');
        if (first != std::string::npos && last > first) word = message.substr(first + 1, last - first - 1);
        // The quoted form is looked for in the condition text itself, as the NameError alone does
        // not tell how the name was written.
        if (condition.find(sp::quote_column(py::str(word)).cast<std::string>()) != std::string::npos) throw py::key_error(word);
        sp::raise_value_error("Invalid value " + word + " in condition '" + condition + "'");
    }
}

// The function published as BasePandasDataset.__init__.
py::object &published_init() {
    // The stored object is never destroyed, so no Python reference is released after the
    // interpreter has shut down. It starts as None and is set in publish_constructor; until then
    // own_init finds no match.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::none()); }).get_stored();
}

// The arguments of a call of `function` with `self` and `kwargs`, defaults filled in.
sp::Args bound_arguments(py::handle function, py::object self, py::dict kwargs) {
    // Binding raises a TypeError for an unknown or missing keyword, just as calling the function
    // would, so the native route accepts the same arguments as the Python one.
    py::object bound = sp::cached_attr("inspect", "signature")(function).attr("bind")(self, **kwargs);
    bound.attr("apply_defaults")();
    return sp::Args(bound);
}

}  // namespace

py::object mixin_class() { return sp::cached_attr(kModule, kClass); }

// False once something has replaced the mixin's __init__ at run time. The native shortcuts then
// give way to an ordinary call, so the replacement is not bypassed.
bool own_init() { return published_init().is(mixin_class().attr("__init__")); }

// The result tells whether the requested layout was used. The ordinary Python call cannot carry
// `how`, so that route reports false.
bool init_mixin(py::object self, py::dict kwargs, const Construction &how) {
    if (how.is_default() || !own_init()) {
        mixin_class().attr("__init__")(self, **kwargs);
        return false;
    }
    return init(bound_arguments(published_init(), self, kwargs), how);
}

// `init` here is the parameter, the constructor body of `cls`, and hides this file's own init
// function.
py::object construct(py::object cls, py::handle published, py::dict kwargs, const Construction &how, const InitBody &init) {
    // The shortcut needs both the class's and the mixin's constructor to be the published ones;
    // otherwise the class is called normally and `how` has no effect.
    if (how.is_default() || !published.is(cls.attr("__init__")) || !own_init()) return cls(**kwargs);
    // Creates the instance without running __init__, since the body that follows does that work
    // with `how`.
    py::object self = cls.attr("__new__")(cls);
    init(bound_arguments(published, self, kwargs), how);
    return self;
}

// Tells whether native code may read the private fields in place of these members. With an empty
// list it is a plain instance check.
bool reads_natively(py::handle dataset, std::initializer_list<const char *> members) {
    py::object mixin = mixin_class();
    if (!py::isinstance(dataset, mixin)) return false;
    py::object type = py::type::of(dataset);
    py::object own = py::getattr(dataset, "__dict__", py::dict());
    // The static lookup returns the property or function object itself without running it, so
    // overrides are found by identity and no property is evaluated.
    py::object static_lookup = sp::cached_attr("inspect", "getattr_static");
    for (const char *member : members) {
        // A value stored on the instance under the member's name may shadow the class's own, so it
        // rules out the direct read.
        if (own.contains(member)) return false;
        if (!static_lookup(type, member).is(static_lookup(mixin, member))) return false;
    }
    return true;
}

py::object filled_checksum_field(py::object self, const char *field) {
    // None in `_checksum` stands for all three fields, whichever one is asked for. The first read
    // fills them, and later reads go straight to the stored value.
    if (self.attr("_checksum").is_none()) {
        // A scan's view of a dataset has the dataset's checksums, filled from the dataset's own columns.
        py::dict own = sp::instance_dict(self);
        if (own.contains(kScanSource)) {
            py::object source = own[kScanSource];
            // The source is filled first if it needs it, and all three fields are copied at once,
            // so the view does not hold a mixture of filled and unfilled ones.
            for (const char *f : {"_checksum", "_overall_checksum", "_history"}) self.attr(f) = filled_checksum_field(source, f);
            return self.attr(field);
        }
        // Only a class that defers its checksums leaves them None; it says how they are filled.
        py::object fill = py::getattr(py::type::of(self), kFillDeferredChecksums, py::none());
        // The filler is looked up on the type and so is not bound, which is why `self` is passed
        // explicitly.
        if (!fill.is_none()) fill(self);
    }
    return self.attr(field);
}

// Hands out the stored table and the column positions without selecting anything, leaving the
// choice of how to read to the caller. Nothing is returned for a suffix other than the three
// parts', or when the matching property has been overridden.
std::optional<std::pair<py::object, py::object>> feature_table(py::object dataset, const std::string &suffix) {
    const char *table = suffix == "_training" ? "_x_train" : suffix == "_validation" ? "_x_valid" : suffix == "_testing" ? "_x_test" : nullptr;
    std::string name = "features" + suffix;
    if (!table || !reads_natively(dataset, {name.c_str()})) return std::nullopt;
    return std::pair{dataset.attr(table), dataset.attr("_non_date_id_indices")};
}

namespace {

void publish_constructor(sp::ClassBuilder &c) {
    // Abstract marker: the concrete datasets call it by keyword
    Params params;
    // All parameters default to None, feature_names included; that it is required is enforced by
    // read_inputs with a ValueError.
    for (const char *n : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid", "x_test",
                          "y_test", "prediction_test", "feature_names", "categorical_features", "continuous_features",
                          "date_features", "id_features", "history", "target_name", "prediction_name", "name"})
        params.push_back({n, py::none()});
    params.push_back({"target_categorical", py::bool_(true)});
    params.push_back({"prediction_categorical", py::bool_(true)});
    c.method("__init__", params, [](const sp::Args &a) -> py::object {
        // A call from Python has no layout to offer, so it runs with the default Construction.
        init(a, Construction{});
        return py::none();
    });
    c.ns["__init__"] = sp::abstract(c.ns["__init__"]);
    // Recorded after the abstract marking, because own_init compares this object by identity with
    // the one found on the class.
    published_init() = c.ns["__init__"];
}

void publish_identity_and_sizes(sp::ClassBuilder &c) {
    c.property("data_backend", [](py::object) { return sp::cached_attr("ruko.datasets.backend", "DataBackend").attr("PANDAS"); });
    c.property("overall_checksum", [](py::object s) { return filled_checksum_field(s, "_overall_checksum"); });
    c.property("checksum", [](py::object s) { return filled_checksum_field(s, "_checksum"); });
    c.property("history", [](py::object s) { return filled_checksum_field(s, "_history"); });
    c.property("id", [](py::object s) { return s.attr("_id"); });
    c.property("name", [](py::object s) { return s.attr("_name"); });
    c.property("number_of_features", [](py::object s) { return py::int_(py::len(s.attr("_feature_names"))); });
    c.property("number_of_id_features", [](py::object s) { return py::int_(py::len(s.attr("_id_features"))); });
    c.property("number_of_date_features", [](py::object s) { return py::int_(py::len(s.attr("_date_features"))); });
    // Sums the parts' rows, so it agrees with the three per-part counts by construction.
    c.property("number_of_samples", [](py::object s) {
        return py::int_(py::len(s.attr("_x_train")) + py::len(s.attr("_x_valid")) + py::len(s.attr("_x_test")));
    });
    c.property("number_of_training_samples", [](py::object s) { return py::int_(py::len(s.attr("_x_train"))); });
    c.property("number_of_validation_samples", [](py::object s) { return py::int_(py::len(s.attr("_x_valid"))); });
    c.property("number_of_testing_samples", [](py::object s) { return py::int_(py::len(s.attr("_x_test"))); });
}

void publish_views(sp::ClassBuilder &c) {
    // The full table with id and date columns included, unlike the `features` property below,
    // which leaves them out.
    c.property("all_features", [](py::object s) { return s.attr("_all_features"); });
    // The plain, id and date columns of one table, e.g. features_training, id_features_training
    // and date_features_training for "_training" over "_x_train".
    auto add_views = [&](const std::string &suffix, const char *table) {
        for (auto [prefix, positions] : {std::pair{"features", "_non_date_id_indices"}, std::pair{"id_features", "_id_indices"},
                                         std::pair{"date_features", "_date_indices"}}) {
            std::string t = table, pos = positions;
            c.property(prefix + suffix, [t, pos](py::object s) {
                py::object rows = s.attr(t.c_str());
                // The column positions are read at each access, so a view reflects a role change
                // made through the setters without being rebuilt.
                return py::object(rows.attr("iloc")[py::make_tuple(py::slice(0, static_cast<py::ssize_t>(py::len(rows)), 1), s.attr(pos.c_str()))]);
            });
        }
    };
    // The empty suffix gives `features`, `id_features` and `date_features` over the rows of all
    // three parts.
    add_views("", "_all_features");
    add_views("_training", "_x_train");
    c.property("target_training", [](py::object s) { return s.attr("_y_train"); });
    add_views("_validation", "_x_valid");
    c.property("target_validation", [](py::object s) { return s.attr("_y_valid"); });
    add_views("_testing", "_x_test");
    c.property("target_testing", [](py::object s) { return s.attr("_y_test"); });
    c.property("target", [](py::object s) { return s.attr("_all_target"); });
    // Differs from the per-part properties when some parts lack predictions: here their rows are
    // filled with missing values, while the part's own property returns an empty series.
    c.property("prediction", [](py::object s) { return s.attr("_all_prediction"); });
    c.property("prediction_training", [](py::object s) { return s.attr("_prediction_train"); });
    c.property("prediction_validation", [](py::object s) { return s.attr("_prediction_valid"); });
    c.property("prediction_testing", [](py::object s) { return s.attr("_prediction_test"); });
}

void publish_roles(sp::ClassBuilder &c) {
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
    // Without a prediction column the answer follows the target's kind, and the flag stored at
    // construction is not consulted.
    c.property("prediction_categorical", [](py::object s) {
        if (s.attr("_prediction_name").is_none()) return py::object(s.attr("target_categorical"));
        return py::object(s.attr("_prediction_categorical"));
    });
    c.property("target_name", [](py::object s) { return s.attr("_target_name"); });
    c.property("prediction_name", [](py::object s) { return s.attr("_prediction_name"); });
    // Decided by the prediction name alone, not by whether any prediction values were given.
    c.property("has_predictions", [](py::object s) { return py::bool_(!s.attr("_prediction_name").is_none()); });
}

void publish_feature_accessors(sp::ClassBuilder &c) {
    py::str empty("");
    struct Accessor { const char *name, *table, *segment; bool memo; };
    // Validation reads are the ones memoised here; the other three accessors select anew on each
    // call, though the mask itself comes from the cache in get_eval.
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
            // The key is the name and mask text as given, so repeated calls that spell the mask
            // the same way share an entry.
            return memoised(self, name.c_str(), py::make_tuple(a["name"], a["mask"]), run);
        }, kDocFeature);
    }
}

void publish_predicates(sp::ClassBuilder &c) {
    c.method("is_target_categorical", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("_target_categorical"); });
    c.method("is_numerical", {{"afeature"}}, [](const sp::Args &a) -> py::object {
        // Looks in the joined table, so the target and a prediction column can be asked about too;
        // an unknown name raises pandas' KeyError.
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
}

void publish_own_operations(sp::ClassBuilder &c) {
    // Names that may not take a feature role. set_roles accepts them in an assignment and silently
    // leaves them out.
    c.method("get_restricted_features", {}, [](const sp::Args &a) -> py::object { return py::make_tuple(a["self"].attr("_target_name")); });
    c.method("get_dataset_history", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("history"); });
    c.method("get_dataset_checksum", {}, [](const sp::Args &a) -> py::object { return filled_checksum_field(a["self"], "_checksum"); });
    // convert_dtypes makes a new frame with pandas' nullable types, so dtypes can differ from the
    // stored ones: a float column of 1.0 and NaN becomes Int64 with NA.
    c.method("to_dataframe", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("_all_data").attr("convert_dtypes")(); }, kDocToDataframe);
    // Profiles and histogram
    c.method("get_feature_profile", {{"afeature"}, {"feature_vals"}, {"atype"}, {"condition", py::none()}}, [](const sp::Args &a) {
        return profiles::feature_profile(a["self"], a["afeature"], a["feature_vals"], a["atype"], a["condition"]);
    });
    c.method("generate_data_profile", {{"group_by", py::none()}}, [](const sp::Args &a) {
        return profiles::data_profile(a["self"], a["group_by"]);
    }, kDocProfile);
    c.method("histogram", {{"feature_name"}, {"bins", py::int_(15)}}, [](const sp::Args &a) {
        return histograms::dataset_histogram(a["self"], a["feature_name"], a["bins"]);
    });
}

void publish_conditions(sp::ClassBuilder &c) {
    py::object all = segment("ALL");
    py::str empty("");
    c.method("get_eval", {{"segment"}, {"condition"}}, [](const sp::Args &a) { return get_eval(a["self"], a["segment"], a["condition"]); });
    c.method("get_segment_data", {{"name"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        // The segment is part of the key, as the same name and mask select different rows in each
        // segment.
        return memoised(self, "get_segment_data", py::make_tuple(a["name"], a["dataset_segment"], a["mask"]),
                        [&] { return segment_data(self, a["name"], a["dataset_segment"], a["mask"]); });
    });
    c.method("filter_count", {{"condition"}, {"dataset_segment", all}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        return memoised(self, "filter_count", py::make_tuple(a["condition"], a["dataset_segment"]), [&]() -> py::object {
            // An empty condition counts all rows of the segment without building a mask.
            if (empty_text(a["condition"])) return sample_count(self, a["dataset_segment"]);
            py::object m = self.attr("get_eval")(a["dataset_segment"], a["condition"]);
            // Counts the true entries of the mask: true, false, true gives 2.
            return py::int_(np("count_nonzero")(m.attr("to_numpy")()));
        });
    });
}

// The population deviation of a column as pandas gives it; where its squares overflow although
// every value is a finite number (values near 1e300 and near 0), computed on scaled values instead.
py::object combined_std(py::object column) {
    // With ddof 0 the sum of squares is divided by the number of values: 1 and 3 give 1.0, where
    // the sample form would give about 1.41.
    py::object plain = sp::builtin("float")(column.attr("std")(py::arg("ddof") = 0));
    // A finite result is returned at once. The second attempt needs plain numbers, so a column of
    // another dtype keeps pandas' answer even when that is not finite.
    if (std::isfinite(plain.cast<double>()) || !sp::plain_numeric_dtype(column.attr("dtype"))) return plain;
    // A value of 1e300 squares to 1e600, far beyond the largest double of about 1.8e308. Missing
    // values are dropped first, as pandas skips them too.
    sp::Doubles values = sp::as_contiguous<double>(column.attr("dropna")());
    double scaled = kernels::scaled_pooled_std({values.data(), static_cast<size_t>(values.size())});
    // When the scaled computation is not finite either, as with an infinite value in the column,
    // pandas' own result stands.
    return std::isfinite(scaled) ? py::float_(scaled) : plain;
}

void publish_statistics(sp::ClassBuilder &c) {
    py::object all = segment("ALL");
    py::str empty("");
    Params stat{{"name"}, {"dataset_segment", all}, {"mask", empty}};
    c.method("get_feature_categories", stat, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        // An unknown name gives an empty tuple here, whereas all_identical raises for it.
        if (!accepted_name(self, a["name"])) return py::tuple();
        return py::tuple(sorted_distinct(values_of(self, a)));
    });
    c.method("all_identical", stat, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        if (!accepted_name(self, a["name"])) sp::raise_value_error("Unknown feature " + text(a["name"]));
        // A missing value counts as one distinct value: a column of nothing but missing values is
        // identical, one value beside a missing one is not, and a selection without rows has 0
        // distinct values and gives False.
        return py::bool_(py::len(sorted_distinct(values_of(self, a))) == 1);
    });
    c.method("median", stat, [](const sp::Args &a) -> py::object { return values_of(a["self"], a).attr("median")(); });
    c.method("mean", stat, [](const sp::Args &a) -> py::object { return values_of(a["self"], a).attr("mean")(); });
    c.method("quantiles", {{"name"}, {"quantile_vals"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object values = values_of(a["self"], a);
        // The results come back as a plain list in the order of the requested quantiles.
        return values.attr("quantile")(py::list(a["quantile_vals"])).attr("tolist")();
    });
    // NumPy hands a series on to its own min method, which skips missing values.
    c.method("feature_min", stat, [](const sp::Args &a) -> py::object { return np("min")(values_of(a["self"], a)); });
    c.method("feature_max", stat, [](const sp::Args &a) -> py::object { return np("max")(values_of(a["self"], a)); });
    c.method("feature_combined_std", {{"other_dataset"}, {"name"}, {"dataset_segment", all}, {"mask", empty}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], other = a["other_dataset"];
        if (!equal(other.attr("data_backend"), self.attr("data_backend"))) sp::raise_value_error("Incompatible dataset backends");
        py::object mine = values_of(self, a);
        // The other dataset is read through its public method, so it need not store its tables the
        // way this class does.
        py::object theirs = other.attr("get_segment_data")(py::arg("name") = a["name"], py::arg("dataset_segment") = a["dataset_segment"],
                                                           py::arg("mask") = a["mask"]);
        // The rows are pooled before the deviation is taken, because it cannot be had from the two
        // deviations alone: 1, 1 and 3, 3 each have deviation 0, but together 1.0.
        py::object joined = pd("concat")(py::make_tuple(mine, theirs), py::arg("ignore_index") = true);
        return combined_std(joined);
    });
}

void publish_row_checks(sp::ClassBuilder &c) {
    // Note the argument order: the feature expected to be greater comes first, and rows where the
    // second exceeds it are reported.
    c.method("check_column_ordering_violations", {{"gt_feature"}, {"lt_feature"}, {"ids", py::none()}}, [](const sp::Args &a) {
        return ordering_violations(a["self"], a["gt_feature"], a["lt_feature"], a["ids"]);
    });
    c.method("check_duplicate_row_violations", {{"duplicate_features_subset", py::none()}, {"ids", py::none()}}, [](const sp::Args &a) {
        return duplicate_row_violations(a["self"], a["duplicate_features_subset"], a["ids"]);
    });
    c.method("check_missing_ids", {{"id_feature"}, {"primary_ids", py::none()}}, [](const sp::Args &a) {
        return missing_ids(a["self"], a["id_feature"], a["primary_ids"]);
    });
}

}  // namespace

void publish(py::module_ m) {
    // The builder gathers members under the mixin's name; new ones have to be added before
    // make_class at the end.
    sp::ClassBuilder c(kModule, kClass);
    publish_constructor(c);
    publish_identity_and_sizes(c);
    publish_views(c);
    publish_roles(c);
    publish_feature_accessors(c);
    publish_predicates(c);
    publish_own_operations(c);
    publish_conditions(c);
    publish_statistics(c);
    publish_row_checks(c);
    c.method("get_metric_calculation_params", {{"mask", py::str("")}}, [](const sp::Args &a) {
        return metric_calculation_params(a["self"], a["mask"]);
    });

    // query_eval is a function of the module, not a method, and works on whatever table it is
    // given without using a dataset's caches.
    sp::FunctionSpec q;
    q.name = "query_eval";
    q.doc = "Boolean array of the rows of `df` (by position) that meet the condition `aquery`.";
    q.signature = sp::signature({{"df"}, {"aquery"}});
    sp::def(m, q, query_eval);

    c.make_class(m, py::tuple(), "\n    Implementation of the simple dataset class using pandas and numpy\n    ");
}

}  // namespace ruko::datasets::pandas::base_pandas_dataset
