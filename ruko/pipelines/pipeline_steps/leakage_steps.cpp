/*
 * Measures, per segment of rows and per feature, how strongly the feature goes with a second
 * column (the target or the protected attribute), and turns values above a threshold into issues.
 * The columns are first converted or coded under the interpreter lock; the known measures are then
 * computed for all segments at once in worker threads without it. A value the kernels do not give
 * is computed by calling the Python measure on the segment's masked rows. The steps share the
 * pipeline's store: each run writes its rows there and merges its issue rows into a summary that
 * other steps also extend.
 */
#include "ruko/pipelines/pipeline_steps/leakage_steps.h"

#include <map>
#include <unordered_set>

#include "kernels/parallel.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/detail/builtins.h"
#include "ruko/measures.h"
#include "ruko/pipeline.h"
#include "ruko/pipeline_output.h"
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::pipeline_steps {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
using sp::truthy;

namespace leakage_steps {

namespace {
using sp::np;
using pipeline_output::output;
}  // namespace

// ---------------------------------------------------------------- native columns

const kn::Strided *NativeColumn::doubles() {
    // The flag is set before the attempt, so a column that is not a real vector is examined once
    // and then gives null on later calls. Nothing guards the flag, so the first call has to be
    // made under the interpreter lock; prepare makes it, and the worker threads only read the kept
    // result.
    if (!doubles_tried_) {
        doubles_tried_ = true;
        py::array a = sp::as_array(values);
        if (sp::is_real_vector(a)) {
            // A float64 column is read in place (a column of the table has the row width as step).
            if (sp::dtype_kind(a) == 'f' && a.itemsize() == 8 && a.strides(0) % 8 == 0 && a.strides(0) != 0) {
                // The view points into the array's own buffer, so the array is held for as long as
                // the view may be read. The step counts doubles, not bytes: a column of a
                // row-ordered float64 table with 5 columns has a stride of 40 bytes and so a step
                // of 5.
                keep_ = a;
                doubles_ = kn::Strided{static_cast<const double *>(a.data()), a.strides(0) / 8};
            } else {
                // Other real dtypes, a stride that is not a whole number of doubles and a stride
                // of zero come here. The converted array is kept because the view, with step 1,
                // points into it.
                sp::Doubles d = sp::as_doubles(a);
                keep_ = d;
                doubles_ = kn::Strided{d.data(), 1};
            }
        }
    }
    return doubles_ ? &*doubles_ : nullptr;
}

// Unlike doubles(), this has no refusal: every column gets codes, so the result is never null. The
// codes are made once and reused by each request that names the column.
const sp::Codes *NativeColumn::codes() {
    if (!codes_tried_) {
        codes_tried_ = true;
        codes_ = sp::factorize(values);
    }
    return &*codes_;
}

namespace {
// The columns a request's kernel reads, made while the interpreter lock is held; false when the
// kernel does not take the values.
bool prepare(const MeasureRequest &r) {
    // The pair is put in the order in which the measure takes its arguments. The order matters for
    // rank_biserial, which reads the first column as categories and the second as numbers;
    // measure_groups has to swap in the same way, or it would read a form that was not prepared.
    NativeColumn &first = r.column_first ? *r.column : *r.second, &second = r.column_first ? *r.second : *r.column;
    switch (r.measure) {
        case kn::CorrelationMeasure::pearson: {
            bool x = first.doubles() != nullptr, y = second.doubles() != nullptr;
            return x && y;
        }
        case kn::CorrelationMeasure::cramers_v:
            first.codes();
            second.codes();
            return true;
        case kn::CorrelationMeasure::rank_biserial:
            // The numbers are tried first, so a refused request does not pay for coding the other
            // column.
            if (!second.doubles()) return false;
            first.codes();
            return true;
    }
    return false;
}
}  // namespace

// Gives one inner vector per request, in request order: one entry per group when the kernels take
// the columns, and an empty vector when they do not. The requests hold plain pointers, so the
// caller keeps the columns alive and in place during the call.
std::vector<std::vector<std::optional<double>>> measure_groups(std::vector<MeasureRequest> requests,
                                                               const std::vector<const std::vector<std::uint32_t> *> &groups,
                                                               size_t rows) {
    std::vector<std::vector<std::optional<double>>> out(requests.size());
    // Row numbers are held in 32 bits. A larger table yields only empty inner vectors, which
    // callers read as nothing computed.
    if (requests.empty() || rows >= std::numeric_limits<std::uint32_t>::max()) return out;
    std::vector<char> usable(requests.size());
    // This loop must finish before the lock is released: it makes the Python arrays and codes.
    // Afterwards doubles() and codes() only hand back what they hold.
    for (size_t r = 0; r < requests.size(); ++r) usable[r] = prepare(requests[r]);
    sp::without_gil([&] {
        kn::RowGroups g = kn::row_groups(groups, rows);
        // The moments of the column every feature is paired with, once per column.
        std::map<NativeColumn *, kn::GroupMoments> moments;
        // Filled on one thread before the tasks start, so the workers only look entries up and
        // need no lock. With ten pearson requests against one target, the target's moments are
        // computed once and read ten times.
        for (size_t r = 0; r < requests.size(); ++r)
            if (usable[r] && requests[r].measure == kn::CorrelationMeasure::pearson && !moments.count(requests[r].second))
                moments[requests[r].second] = kn::group_moments(*requests[r].second->doubles(), g);
        // Each task writes only to out[r], and out already has its full size, so the tasks share
        // no changing state.
        kn::for_tasks(requests.size(), kn::worker_count(), [&](size_t r) {
            if (!usable[r]) return;
            const MeasureRequest &q = requests[r];
            NativeColumn &first = q.column_first ? *q.column : *q.second, &second = q.column_first ? *q.second : *q.column;
            std::vector<std::optional<double>> &values = out[r];
            switch (q.measure) {
                case kn::CorrelationMeasure::pearson:
                    // The columns go in as feature and paired column, not as first and second,
                    // because the moments belong to the paired column. The argument order is
                    // passed separately as column_first.
                    for (double v : kn::pearson_groups(*q.column->doubles(), *q.second->doubles(), moments.at(q.second),
                                                       q.column_first, g))
                        values.emplace_back(v);
                    break;
                case kn::CorrelationMeasure::cramers_v: {
                    const sp::Codes &x = *first.codes(), &y = *second.codes();
                    for (double v : kn::cramers_v_groups(x.codes.data(), x.categories, y.codes.data(), y.categories, g))
                        values.emplace_back(v);
                    break;
                }
                case kn::CorrelationMeasure::rank_biserial: {
                    const sp::Codes &x = *first.codes();
                    // This measure works from each segment's own row list, one segment after
                    // another, where the other two take all groups in one call.
                    for (const auto *rows_of_group : groups)
                        values.push_back(kn::rank_biserial_rows(x.codes.data(), x.categories, *second.doubles(), *rows_of_group));
                    break;
                }
            }
        });
        return 0;
    });
    return out;
}

// ---------------------------------------------------------------- LeakageTable

namespace {
// The columns of a data frame at `positions` as numpy arrays, when all are of numpy's integer or
// 32/64-bit float dtypes: each such column converted to doubles on its own holds what the
// column of numpy's array of the frame holds (numpy's common type of such columns keeps every
// value a double would). Nothing for any other table.
std::optional<std::vector<py::object>> numeric_columns(py::handle frame, py::handle positions) {
    if (!py::isinstance(frame, sp::cached_attr("pandas", "DataFrame"))) return std::nullopt;
    std::vector<py::object> columns;
    py::slice every{py::none(), py::none(), py::none()};
    for (py::handle position : positions) {
        // Selection is by position, so two columns with the same name are still read as two
        // separate columns.
        py::object column = frame.attr("iloc")[py::make_tuple(every, position)];
        py::object dtype = column.attr("dtype");
        // The nullable and categorical dtypes of pandas are not numpy dtypes. One such column
        // rejects the whole frame, and the caller then goes through array() instead.
        if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
        py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
        char kind = d.kind();
        if (!(kind == 'i' || kind == 'u' || (kind == 'f' && (d.itemsize() == 4 || d.itemsize() == 8)))) return std::nullopt;
        columns.push_back(column.attr("to_numpy")());
    }
    return columns;
}
}  // namespace

// The second column sets the row count. A feature table of another length gets no native columns,
// since the kernels use the same row numbers on both sides.
LeakageTable::LeakageTable(py::object features, py::object second) : features_(features), second_(np("asarray")(second)) {
    rows_ = static_cast<size_t>(py::len(second_));
    read_features();
}

// The split is a suffix: "_training" makes the attribute name "features_training". When the source
// frame's columns can be read directly, that attribute is not touched here; array() fetches it if
// a Python measure later needs masked rows.
LeakageTable::LeakageTable(py::object dataset, const std::string &split, py::object second)
    : dataset_(dataset), features_name_("features" + split), second_(np("asarray")(second)) {
    rows_ = static_cast<size_t>(py::len(second_));
    if (auto source = datasets::pandas::base_pandas_dataset::feature_table(dataset, split))
        if (auto columns = numeric_columns(source->first, source->second)) {
            read_columns(*columns, static_cast<size_t>(py::len(source->first)));
            return;
        }
    features_ = dataset.attr(features_name_.c_str());
    read_features();
}

void LeakageTable::read_features() {
    if (py::isinstance(features_, sp::cached_attr("pandas", "DataFrame")))
        if (auto columns = numeric_columns(features_, sp::builtin("range")(py::len(features_.attr("columns"))))) {
            read_columns(*columns, static_cast<size_t>(py::len(features_)));
            return;
        }
    py::object a = array();
    py::tuple shape = a.attr("shape");
    // Only a two-dimensional array of matching length is split into columns. The slices are views,
    // so a float64 table is read by the kernels in place, with the row width as step.
    if (shape.size() == 2 && static_cast<size_t>(shape[0].cast<py::ssize_t>()) == rows_) {
        columns_ = static_cast<size_t>(shape[1].cast<py::ssize_t>());
        py::slice every{py::none(), py::none(), py::none()};
        for (size_t i = 0; i < columns_; ++i) table_.emplace_back(a[py::make_tuple(every, py::int_(i))]);
    }
    target_ = NativeColumn(second_);
}

void LeakageTable::read_columns(const std::vector<py::object> &columns, size_t table_rows) {
    // Without this check a shorter table would be read past its end, because the segments' row
    // numbers run up to rows_. On a mismatch the target is still set, but no feature column is
    // added.
    if (table_rows == rows_) {
        columns_ = columns.size();
        for (const py::object &c : columns) table_.emplace_back(c);
    }
    target_ = NativeColumn(second_);
}

py::object LeakageTable::array() {
    // The features are fetched and converted at the first call and kept, so all segments take
    // their masked rows from one array.
    if (!features_) features_ = dataset_.attr(features_name_.c_str());
    if (!array_) {
        // Booleans and nullable numbers among numbers read as float64, not as an array of objects.
        if (auto numbers = sp::number_table(features_)) array_ = *numbers;
        else array_ = np("asarray")(features_);
    }
    return array_;
}

// A segment holds its mask in two forms: row numbers for the kernels and a boolean array for numpy
// indexing. The masked features are left for column() to make.
LeakageTable::Segment LeakageTable::segment(py::handle mask) const {
    Segment s;
    std::vector<std::uint8_t> flags = steps::mask_flags(mask, rows_);
    // The boolean dtype is needed because numpy reads integers as row numbers: the mask 1, 0, 1
    // selects rows 0 and 2 as booleans, but would pick rows 1, 0 and 1 as integers.
    s.mask = np("asarray")(mask, py::arg("dtype") = np("bool_"));
    s.rows = sp::without_gil([&] { return kn::selected_rows(flags.data(), flags.size()); });
    return s;
}

py::object LeakageTable::column(Segment &s, size_t i) {
    // Boolean indexing copies, so the masked table is made once per segment, at the first feature
    // that needs it. A segment whose values all come from the kernels never makes it.
    if (s.features.is_none()) s.features = array()[s.mask];
    py::slice every{py::none(), py::none(), py::none()};
    return s.features[py::make_tuple(every, py::int_(i))];
}

py::object LeakageTable::second(Segment &s) const { return second_[s.mask]; }

// Gives one entry per column of the table: empty when no measure was asked for it, otherwise one
// optional value per segment. The table must not gain columns meanwhile, since the requests point
// into it.
std::vector<std::vector<std::optional<double>>> LeakageTable::native_all(
    const std::vector<std::optional<std::pair<kn::CorrelationMeasure, bool>>> &requests, const std::vector<Segment> &segments) {
    std::vector<MeasureRequest> asked;
    std::vector<size_t> columns;
    // The asked columns are packed together and their positions remembered. With requests for
    // columns 0 and 2 of three, asked has two entries, columns is 0, 2, and the second result goes
    // back to out[2] while out[1] stays empty.
    for (size_t i = 0; i < std::min(columns_, requests.size()); ++i)
        if (requests[i]) {
            // Every request points to the same target object, so its conversion, its codes and its
            // moments are each made at most once.
            asked.push_back({requests[i]->first, &table_[i], &target_, requests[i]->second});
            columns.push_back(i);
        }
    std::vector<const std::vector<std::uint32_t> *> groups;
    for (const Segment &s : segments) groups.push_back(&s.rows);
    std::vector<std::vector<std::optional<double>>> values = measure_groups(std::move(asked), groups, rows_);
    std::vector<std::vector<std::optional<double>>> out(columns_);
    for (size_t k = 0; k < columns.size(); ++k) {
        out[columns[k]] = std::move(values[k]);
        out[columns[k]].resize(segments.size());  // an untaken column: nothing for every segment
    }
    return out;
}

std::optional<kn::CorrelationMeasure> known_measure(py::handle measure) {
    if (measure.is(sp::cached_attr("numpy", "corrcoef"))) return kn::CorrelationMeasure::pearson;
    return builtins::kernel_of<kn::CorrelationMeasure>(measure);
}

// Files one measured pair and returns the two labels of its row. The sign is ignored: with a
// threshold of 0.9 and a group threshold of 1000, a value of -0.95 over 1200 rows becomes an
// issue. Over 800 rows it only counts as tested, yet the row still carries the issue name, next to
// "low_volume_group".
std::pair<py::str, py::str> report_pair(py::object pipeline, py::object aggregate, py::object ib, py::str issue_name,
                                        py::handle label, py::handle feature, py::object measure, py::object value,
                                        py::object threshold, py::object group_threshold, py::int_ volume,
                                        bool measure_on_test) {
    bool leaks = sp::compare(sp::absolute(value), threshold, Py_GT);
    py::str volume_issue(sp::compare(volume, group_threshold, Py_GT) ? "no_issue" : "low_volume_group");
    if (leaks && sp::compare(volume, group_threshold, Py_GE)) {
        // One builder serves all pairs of a run, so it is cleared first; otherwise parts of the
        // previous issue could remain in this one.
        ib.attr("reset")();
        ib.attr("add_issue_name")(issue_name);
        ib.attr("add_feature_name")(feature);
        ib.attr("add_segment")(label);
        ib.attr("add_upper_threshold")(threshold);
        ib.attr("add_measure")(measure, value);
        py::object issue = ib.attr("build")();
        aggregate.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    } else {
        if (measure_on_test) aggregate.attr("measure") = measure;
        aggregate.attr("add_issue_tested")();
    }
    return {leaks ? issue_name : py::str("no_issue"), volume_issue};
}

// Index 3 is the place of issue_name in LeakageIssueParams, so the field order in publish and this
// index have to change together. The kept rows are the same objects as in the full list.
py::list issue_rows(py::list rows, py::str issue_name) {
    py::list out;
    for (py::handle row : rows)
        if (sp::compare(py::reinterpret_borrow<py::object>(row)[py::int_(3)], issue_name, Py_EQ)) out.append(row);
    return out;
}

namespace {

// ---------------------------------------------------------------- custom-metric steps

// The store records which issue rows each step put in the shared summary (by the step's maker):
// when that pipeline runs again, its step puts its new rows in the place of those it put there
// before instead of adding the same issues a second time; rows that others put there stay.
const char *const kIssueRowMakers = "issue_row_makers";

// `summary` (a list, changed in place) with the rows of `earlier` (matched by identity) replaced
// by `rows` where the first of them stood; false when it holds none of them.
bool replace_rows(py::object summary, py::handle earlier, py::list rows) {
    // Comparing pointers is sound because the earlier tuple holds references to its rows, so no
    // address can have been reused. Comparing by value would also remove equal rows that another
    // step put there.
    std::unordered_set<PyObject *> theirs;
    for (py::handle row : earlier) theirs.insert(row.ptr());
    py::list out;
    bool found = false;
    for (py::handle row : summary) {
        if (!theirs.count(row.ptr())) {
            out.append(row);
        } else if (!found) {
            // The new rows go in once, at the first match, and later matches are dropped. A
            // summary of a, b1, b2, c with earlier rows b1, b2 and new row d becomes a, d, c; with
            // no new rows it becomes a, c.
            found = true;
            for (py::handle r : rows) out.append(r);
        }
    }
    if (found) summary[py::slice(py::none(), py::none(), py::none())] = out;
    return found;
}

void add_to_summary(py::object store, py::object maker, py::list issues) {
    py::tuple earlier;
    if (!maker.is_none() && steps::holds(store, kIssueRowMakers))
        earlier = store.attr(kIssueRowMakers).attr("get")(maker, py::tuple());
    if (steps::holds(store, "issues_summary")) {
        py::object summary = store.attr("issues_summary");
        // The rows are appended instead when there is no earlier record, when that record is
        // empty, when the summary is not a list, or when none of the earlier rows is left in it.
        bool replaced = py::len(earlier) > 0 && py::isinstance<py::list>(summary) && replace_rows(summary, earlier, issues);
        store.attr("issues_summary") = replaced ? summary : sp::add_in_place(summary, issues);
    } else {
        // A list of its own: a later step extends the summary in place, which must not add its
        // rows to this step's issue rows.
        store.attr("issues_summary") = sp::builtin("list")(issues);
    }
    if (maker.is_none()) return;
    // The dict is copied before it is changed, so a holder of the old one does not see this run's
    // entry.
    py::dict makers = steps::holds(store, kIssueRowMakers) ? py::dict(sp::builtin("dict")(store.attr(kIssueRowMakers))) : py::dict();
    // The tuple keeps the very row objects that went into the summary, which is what the identity
    // match of the next run depends on.
    makers[maker] = sp::builtin("tuple")(issues);
    store.attr(kIssueRowMakers) = makers;
}

std::string call_text(py::object self, const char *hook) { return self.attr(hook)().cast<std::string>(); }

// A missing value counts as one distinct value, so a column of 0, 1 and NaN gives 3 and is not
// taken as binary.
size_t distinct_count(py::object values) { return static_cast<size_t>(py::len(sp::cached_attr("pandas", "unique")(np("asarray")(values)))); }

// Runs one step from its hooks, which are called through self so that a subclass decides the
// names, the check and the data. The thresholds and the tag are recorded before the dataset is
// verified, so they are in place even when the verification raises.
void custom_execute(py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    std::string step_name = call_text(self, "get_step_name");
    py::list measures;
    for (const char *f : {"cat_cat_measure", "cat_cont_measure", "binary_cont_measure", "cont_cont_measure"})
        measures.append(self.attr(f));
    steps::add_thresholds(store, step_name.c_str(),
                          {{"group_threshold", self.attr("group_threshold")},
                           {"issue_threshold", self.attr("issue_threshold")},
                           {"issue_metric", measures}});
    py::str issue_name(call_text(self, "get_issue_name") + "_issue");
    pipeline.attr("add_tag")(self.attr("get_step_tag")());
    py::list leakage_data;
    py::dict aggregates;
    py::object ib = output("IssueBuilder")();
    if (!truthy(self.attr("verify_dataset")(pipeline)))
        sp::raise_value_error("Unable to run \"" + call_text(self, "get_step_name") + "\" analysis on pipeline dataset.");
    py::object adataset = store.attr("dataset");
    auto [segment_data, segment_target] = sp::unpack_pair(self.attr("get_data")(adataset));
    bool target_binary = truthy(self.attr("is_target_binary")(store.attr("dataset")));
    py::object dataset = store.attr("dataset");
    py::list names = sp::builtin("list")(dataset.attr("feature_names"));
    py::object categorical = dataset.attr("categorical_features");
    bool target_categorical = truthy(dataset.attr("target_categorical"));
    py::object masks = store.attr("segment_masks");
    LeakageTable table(segment_data, segment_target);
    py::object threshold = self.attr("issue_threshold"), group_threshold = self.attr("group_threshold");
    py::object record = sp::cached_attr("ruko.pipelines.pipeline_steps.leakage_steps", "LeakageIssueParams");
    // Per feature, once per run: whether it is categorical, and whether it is binary over all rows.
    std::vector<int> feature_binary(names.size(), -1);
    std::vector<bool> feature_categorical(names.size());
    for (size_t i = 0; i < names.size(); ++i) feature_categorical[i] = steps::contains(categorical, names[i]);
    // The distinct values are counted at the first question and remembered, -1 meaning not yet
    // asked. Only a categorical feature against a target that is not categorical asks.
    auto is_feature_binary = [&](size_t i) {
        if (feature_binary[i] < 0) feature_binary[i] = distinct_count(dataset.attr("feature")(names[i])) == 2 ? 1 : 0;
        return feature_binary[i] == 1;
    };
    py::list labels = sp::builtin("list")(masks);
    std::vector<LeakageTable::Segment> segments;
    for (py::handle label : labels) segments.push_back(table.segment(masks[label]));
    // Each feature's measure, chosen by the kinds of the two columns (the same in every segment);
    // the measures we know are computed for all segments at once.
    std::vector<const char *> fields(segments.empty() ? 0 : names.size());
    std::vector<std::optional<std::pair<kn::CorrelationMeasure, bool>>> requests(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        bool cat = feature_categorical[i];
        // A categorical feature with three values against a continuous target uses
        // cat_cont_measure, and with two values binary_cont_measure. A continuous feature against
        // a two-class target also uses binary_cont_measure.
        if (cat) fields[i] = target_categorical ? "cat_cat_measure" : is_feature_binary(i) ? "binary_cont_measure" : "cat_cont_measure";
        else fields[i] = !target_categorical ? "cont_cont_measure" : target_binary ? "binary_cont_measure" : "cat_cont_measure";
        py::object measure = self.attr(fields[i]);
        std::optional<kn::CorrelationMeasure> kind = known_measure(measure);
        // A measure here has to return a name and a value, whereas numpy's corrcoef returns a
        // matrix. A single kernel value could not stand for that call, so it is left to the Python
        // path. The flag cat gives the same argument order as the direct call below.
        if (kind && !measure.is(np("corrcoef"))) requests[i] = std::pair{*kind, cat};
    }
    std::vector<std::vector<std::optional<double>>> known = table.native_all(requests, segments);
    for (size_t s = 0; s < segments.size(); ++s) {
        py::object label = labels[s];
        LeakageTable::Segment &segment = segments[s];
        py::int_ volume(segment.rows.size());
        for (size_t i = 0; i < names.size(); ++i) {
            py::object feature = names[i];
            bool cat = feature_categorical[i];
            py::object measure = self.attr(fields[i]);
            self.attr("issue_measure_used") = measure;
            py::object measure_name, value;
            // There is nothing to use when the table has fewer columns than there are feature
            // names, when no known measure was asked for, or when the kernels did not take the
            // columns. Each case falls through to the Python measure.
            std::optional<double> fast = i < known.size() && !known[i].empty() ? known[i][s] : std::nullopt;
            if (fast) {
                // Aggregates are keyed by this name, so it has to equal the name the measure
                // itself returns; otherwise pairs from the two paths would be counted in separate
                // aggregates.
                measure_name = measure.attr("__name__");
                value = sp::float64(*fast);
            } else {
                py::object x = table.column(segment, i), y = table.second(segment);
                // A categorical feature goes first; for any other feature the second column does,
                // which puts the categorical side first when the kinds are mixed.
                auto pair = sp::unpack_pair(cat ? measure(x, y) : measure(y, x));
                measure_name = pair.first;
                value = pair.second;
            }
            // An aggregate is made at the first pair that uses its measure and then shared by all
            // segments, so a measure that is not used adds none to the pipeline.
            if (!aggregates.contains(measure_name)) {
                py::object aggregate = output("IssueAggregate")(py::arg("name") = issue_name,
                                                                py::arg("threshold") = py::make_tuple(0, threshold),
                                                                py::arg("measure") = measure);
                aggregates[measure_name] = aggregate;
                pipeline.attr("add_aggregate_issue")(aggregate);
            }
            py::object aggregate = aggregates[measure_name];
            auto [row_issue, volume_issue] = report_pair(pipeline, aggregate, ib, issue_name, label, feature, measure, value,
                                                         threshold, group_threshold, volume, false);
            leakage_data.append(record(label, feature, value, row_issue, volume, volume_issue));
        }
        segment = {};  // its masked copy and rows are not needed again
    }
    py::list leakage_issues = issue_rows(leakage_data, issue_name);
    std::string base = call_text(self, "get_issue_name");
    // An issue name of "target_leakage" gives the store attributes target_leakage_data, with a row
    // for every pair, and target_leakage_issues, with the leaking rows only.
    store.attr((base + "_data").c_str()) = leakage_data;
    store.attr((base + "_issues").c_str()) = leakage_issues;
    add_to_summary(store, steps::step_maker(self, pipeline), leakage_issues);
}

bool training_rows(py::object dataset) { return sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT); }

// get_data of the concrete steps: the features and `second` ("target" or "protected") of the rows in use.
py::object rows_in_use(py::object dataset, const char *second) {
    // The validation rows are used only when the dataset has no training rows. Features and second
    // column take the same suffix, which keeps their rows aligned.
    std::string split = training_rows(dataset) ? "_training" : "_validation";
    py::object features = dataset.attr(("features" + split).c_str());
    // Booleans among numbers read as 0/1, as the fixed-metric steps read them, not as objects.
    std::optional<py::object> numbers = sp::number_table(features);
    return py::make_tuple(numbers ? *numbers : np("asarray")(features), np("asarray")(dataset.attr((second + split).c_str())));
}

// What sets one concrete step apart from another: its three texts, the check of the pipeline's
// dataset, the data to measure and the test for a two-class second column.
struct Hooks {
    const char *step_name, *tag, *issue_name;
    std::function<py::object(py::object pipeline)> verify;
    std::function<py::object(py::object dataset)> data, binary;
};

// Builds a step class that overrides all six abstract methods, so it can be instantiated; the
// constructor and execute come from the base.
py::object make_concrete(py::module_ m, py::object base, const char *name, const char *doc, const Hooks &h) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), name);
    // The lambdas live as long as the Python class, while the hooks passed in are temporaries of
    // the call, so texts and functions are copied and captured by value.
    std::string step_name = h.step_name, tag = h.tag, issue = h.issue_name;
    c.method("get_step_name", {}, [step_name](const sp::Args &) { return py::str(step_name); });
    c.method("get_step_tag", {}, [tag](const sp::Args &) { return py::str(tag); });
    auto verify = h.verify, data = h.data, binary = h.binary;
    c.method("verify_dataset", {{"pipeline"}}, [verify](const sp::Args &a) { return verify(a["pipeline"]); });
    c.method("get_issue_name", {}, [issue](const sp::Args &) { return py::str(issue); });
    c.method("get_data", {{"adataset"}}, [data](const sp::Args &a) { return data(a["adataset"]); });
    c.method("is_target_binary", {{"dataset"}}, [binary](const sp::Args &a) { return binary(a["dataset"]); });
    return c.make_abc(m, py::make_tuple(base), doc);
}

}  // namespace

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    py::list fields;
    for (const char *f : {"segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume", "group_volume_issue"})
        fields.append(f);
    // The module is given explicitly so that pickle can find the class by module and name.
    // custom_execute looks the record type up in the same place when it runs.
    m.attr("LeakageIssueParams") = sp::cached_attr("collections", "namedtuple")("LeakageIssueParams", fields,
                                                                                 py::arg("module") = module);
    using ruko::measures::measure;
    sp::ClassBuilder c(module, "AbstractCustomMetricLeakageStep");
    c.method("__init__",
             {{"cont_cont_measure", measure("pearsons")},
              {"cat_cat_measure", measure("cramersv")},
              {"cat_cont_measure", measure("rankbiserial")},
              {"binary_cont_measure", measure("pointbiserial")},
              {"issue_threshold", py::float_(0.9)},
              {"group_threshold", py::int_(1000)}},
             [](const sp::Args &a) {
                 py::object self = a["self"];
                 for (const char *f : {"group_threshold", "issue_threshold", "cont_cont_measure", "cat_cat_measure",
                                       "cat_cont_measure", "binary_cont_measure"})
                     self.attr(f) = a[f];
                 self.attr("issue_measure_used") = py::none();
                 return py::none();
             });
    c.abstract_method("get_step_name", {}, [](const sp::Args &) { return py::str("CustomMetricStep"); });
    c.abstract_method("get_step_tag", {},
                      [](const sp::Args &) { return py::str("Identify Data Leakage - Unknown leakage"); });
    c.abstract_method("verify_dataset", {{"pipeline"}},
                      [](const sp::Args &a) { return py::bool_(steps::holds(a["pipeline"].attr("store"), "dataset")); });
    c.abstract_method("get_issue_name", {}, [](const sp::Args &) { return py::str("leakage"); });
    c.abstract_method("get_data", {{"adataset"}}, [](const sp::Args &) { return py::none(); });
    c.abstract_method("is_target_binary", {{"dataset"}}, [](const sp::Args &) { return py::bool_(false); });
    c.method("execute", {{"log"}, {"pipeline"}}, [](const sp::Args &a) {
        custom_execute(a["self"], a["pipeline"]);
        return py::none();
    });
    py::object base = c.make_abc(m, py::make_tuple(pipeline::step_class()),
                                 "Test every segment and feature for leakage with a measure chosen by the kinds of the two\n"
                                 "columns (categorical, binary or continuous).");
    auto is_dataset = [](const char *cls) {
        // The class is looked up when a step verifies its pipeline, not while this module is being
        // published. Only the pointer to the name is captured, which is enough for a string
        // literal.
        return [cls](py::object pipeline) {
            return py::bool_(py::isinstance(pipeline.attr("store").attr("dataset"), sp::cached_attr("ruko.datasets", cls)));
        };
    };
    make_concrete(m, base, "TargetCustomMetricLeakageStep",
                  "Test whether features leak the target, with a measure chosen per feature.",
                  {"TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage", is_dataset("AbstractDataset"),
                   [](py::object d) { return rows_in_use(d, "target"); },
                   [](py::object d) -> py::object {
                       py::object categorical = d.attr("target_categorical");
                       // A target that is not categorical is not counted; the dataset's own false
                       // value is handed back.
                       if (!truthy(categorical)) return categorical;
                       return py::bool_(distinct_count(d.attr("target")) == 2);
                   }});
    make_concrete(m, base, "DemographicCustomMetricLeakageStep",
                  "Test whether features leak the protected attribute, with a measure chosen per feature.",
                  {"DemographicLeakageStep", "Identify Data Leakage - Demographic leakage", "demographic_leakage",
                   is_dataset("BiasDataset"), [](py::object d) { return rows_in_use(d, "protected"); },
                   [](py::object d) -> py::object {
                       // The classes are counted in the same split that rows_in_use reads, whereas
                       // the target step counts over the whole target.
                       return py::bool_(distinct_count(d.attr(training_rows(d) ? "protected_training" : "protected_validation")) == 2);
                   }});
}

}  // namespace leakage_steps

void publish(py::module_ m) {
    // The step classes have to be attributes of the imported module by now, since they are copied
    // from it by name. The abstract base is not passed on.
    py::module_ leakage = sp::import("ruko.pipelines.pipeline_steps.leakage_steps");
    std::vector<std::string> names{"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"};
    for (const std::string &n : names) m.attr(n.c_str()) = leakage.attr(n.c_str());
    sp::set_all(m, names);
}

}  // namespace ruko::pipelines::pipeline_steps
