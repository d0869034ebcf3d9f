// The bias statistics steps: protected-group statistics per segment (sample counts, proxy and
// correlation-gap tests, limited features, the issue list and summary), the feature profiler and
// the nearest-neighbour table.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "kernels/entropy_sign.h"
#include "kernels/group_counts.h"
#include "kernels/pairwise_sum.h"
#include "kernels/segment_measures.h"
#include "ruko/measures.h"
#include "ruko/pipeline.h"
#include "ruko/pipeline_output.h"
#include "ruko/pipelines/pipeline_steps/leakage_steps.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/values.h"

namespace ruko::pipelines::steps::stats {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
namespace leakage = ruko::pipelines::pipeline_steps::leakage_steps;

namespace {

using sp::np;
using sp::pd;
using pipeline_output::output;
py::object as_bool(py::handle v) { return np("asarray")(v, py::arg("dtype") = np("bool_")); }
py::list strings(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(n);
    return out;
}
// Sets a column through a bound __setitem__: pandas reads the frame's reference count to spot
// chained assignment, and a bare item assignment from C++ holds fewer references than Python code.
void set_column(py::object table, const char *name, py::object value) { table.attr("__setitem__")(name, value); }
py::object frame(py::list rows, py::list columns) { return pd("DataFrame")(rows, py::arg("columns") = columns); }

// Appends (step, name, value of the step's field) triples to the store's shared "thresholds".
void register_thresholds(py::object store, py::object step, const char *step_name, std::initializer_list<const char *> fields) {
    std::vector<std::pair<const char *, py::object>> entries;
    for (const char *f : fields) entries.emplace_back(f, step.attr(f));
    add_thresholds(store, step_name, entries);
}

// The rows the segment masks cover: training rows, else validation rows.
struct WorkingRows {
    py::object features;  // data frame
    std::vector<py::object> columns;  // one array per feature
    py::object target, protected_values;
    // The i-th column; a dataset may name more features than its table holds, which fails as
    // the table's positional lookup does.
    const py::object &column(size_t i) const {
        if (i >= columns.size()) throw py::index_error("single positional indexer is out-of-bounds");
        return columns[i];
    }
};
WorkingRows working_rows(py::object dataset, bool with_groups) {
    bool training = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    WorkingRows w;
    w.features = dataset.attr(training ? "features_training" : "features_validation");
    py::slice every{py::none(), py::none(), py::none()};
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(w.features.attr("columns"))); ++i)
        w.columns.push_back(w.features.attr("iloc")[py::make_tuple(every, i)].attr("to_numpy")());
    if (with_groups) {
        w.target = np("asarray")(dataset.attr(training ? "target_training" : "target_validation"));
        w.protected_values = np("asarray")(dataset.attr(training ? "protected_training" : "protected_validation"));
    }
    return w;
}

// An issue found, with the fields the issue builder gives it when reset and then given the name,
// the interval, the segment and, where given, the feature with its measure's value and the
// metric's value (each issue its own NaN where a value is not given).
struct Finding {
    py::handle feature = py::none(), measure = py::none(), measure_value = {}, metric = py::none(), metric_value = {};
};

// Makes records of a class of pipeline_output (a dataclass) from its fields, given in the order
// of `names`, as its constructor makes them: it sets the fields in their order and then runs the
// class's check (__post_init__), if it has one. A record whose check is known to pass gets its
// fields set as the constructor sets them, without the call (a scan of many segments makes
// thousands); a class that is not the plain record of these fields is always called.
class RecordMaker {
  public:
    RecordMaker(const char *class_name, std::vector<const char *> names) : cls_(output(class_name)), names_(std::move(names)) {
        for (auto item : py::reinterpret_borrow<py::dict>(cls_.attr("__dataclass_fields__"))) fields_.push_back(py::str(item.first));
        fill_ = fields_.size() == names_.size() && cls_.attr("__new__").is(sp::builtin("object").attr("__new__"));
        for (size_t i = 0; fill_ && i < fields_.size(); ++i) fill_ = std::string(fields_[i]) == names_[i];
        checks_ = py::hasattr(cls_, "__post_init__");
    }

    // `checked`: the record's check is known to pass (it passed for a record of the same checked fields).
    py::object make(const py::handle *values, bool checked) const {
        if (!fill_ || (checks_ && !checked)) {
            py::dict kwargs;
            for (size_t i = 0; i < names_.size(); ++i) kwargs[names_[i]] = values[i];
            return cls_(**kwargs);
        }
        // object.__new__, which the record's own is.
        py::object record = sp::checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls_.ptr()), py::tuple().ptr(), nullptr));
        for (size_t i = 0; i < fields_.size(); ++i) sp::checked(PyObject_GenericSetAttr(record.ptr(), fields_[i].ptr(), values[i].ptr()));
        return record;
    }

  private:
    py::object cls_;
    std::vector<const char *> names_;
    std::vector<py::str> fields_;  // the record's fields in its order
    bool fill_ = false, checks_ = false;
};

// Makes issues as the builder makes them. Issue's check reads the name and the threshold, which
// are the same for every issue of one name: the first issue of each name is checked.
class IssueMaker {
  public:
    py::object make(const char *name, py::handle interval, py::handle segment, const Finding &f) {
        if (!records_)
            records_.emplace("Issue", std::vector<const char *>{"name", "feature", "segment", "measure", "measure_value", "metric",
                                                                "metric_value", "threshold", "value", "record"});
        py::object measure_value = f.measure_value ? py::reinterpret_borrow<py::object>(f.measure_value) : sp::nan64();
        py::object metric_value = f.metric_value ? py::reinterpret_borrow<py::object>(f.metric_value) : sp::nan64();
        py::str text(name);
        py::handle values[] = {text, f.feature, segment, f.measure, measure_value, f.metric, metric_value, interval,
                               py::none(), py::none()};
        bool checked = std::find(checked_.begin(), checked_.end(), name) != checked_.end();
        py::object issue = records_->make(values, checked);
        if (!checked) checked_.emplace_back(name);
        return issue;
    }

  private:
    std::optional<RecordMaker> records_;
    std::vector<std::string> checked_;  // names whose first issue was checked
};

// Groups `value` into lists per `keys` (pandas grouping: sorted keys, missing keys dropped), rows
// in table order; an empty table gives the empty result with the same columns. The groups are
// numbered by pandas and the lists filled in one pass over the rows: pandas applying `list` to
// each group costs far more for the thousands of groups of many segments. Categorical keys (whose
// unobserved categories make groups of their own) and a grouping without groups are left to it.
py::object group_lists(py::object table, py::list keys, const char *value, const char *name) {
    py::list all;
    for (py::handle k : keys) all.append(k);
    all.append(name);
    if (py::len(table) == 0) return pd("DataFrame")(py::arg("columns") = all);
    py::object grouped = table.attr("groupby")(keys);
    bool categorical = false;
    for (py::handle k : keys)
        categorical = categorical || py::isinstance(table[k].attr("dtype"), pd("CategoricalDtype"));
    py::object sizes = categorical ? py::object(py::none()) : grouped[value].attr("size")();
    if (categorical || py::len(sizes) == 0) {
        py::object lists = grouped[value].attr("apply")(sp::builtin("list"));
        return lists.attr("reset_index")(py::arg("name") = name);
    }
    py::object out = sizes.attr("reset_index")(py::arg("name") = name);
    size_t groups = py::len(sizes);
    // Each row's group in the order of the result, NaN where a key is missing.
    sp::Doubles numbers = sp::as_contiguous<double>(np("asarray")(grouped.attr("ngroup")(), py::arg("dtype") = np("float64")));
    std::vector<py::list> lists(groups);
    size_t row = 0;
    auto count = static_cast<size_t>(numbers.size());
    for (py::handle v : table[value]) {
        if (row == count) break;
        double g = numbers.data()[row++];
        if (g >= 0 && g < static_cast<double>(groups)) lists[static_cast<size_t>(g)].append(v);
    }
    py::array column = np("empty")(groups, py::arg("dtype") = "object");
    auto **cells = static_cast<PyObject **>(column.mutable_data());
    for (size_t g = 0; g < groups; ++g) {
        Py_XDECREF(cells[g]);
        cells[g] = lists[g].release().ptr();
    }
    set_column(out, name, column);
    return out;
}

// ---------------------------------------------------------------- ProtectedStatsStep

// The value a built-in correlation measure returns for one group of `rows` rows, given its
// kernel's result: a numpy float, or numpy's nan (a Python float) where the measure is
// undefined (fewer than two rows, a single category, Cramer's V without a table); nothing when
// the kernel did not take the values (`single_category` tells a rank-biserial NaN's cause).
py::object builtin_value(kn::CorrelationMeasure kind, const std::optional<double> &result, size_t rows,
                         const std::function<bool()> &single_category) {
    if (rows < 2) return np("nan");
    if (!result) return py::object();
    if (std::isnan(*result) && (kind == kn::CorrelationMeasure::cramers_v || (kind == kn::CorrelationMeasure::rank_biserial && single_category())))
        return np("nan");
    return sp::float64(*result);
}

// The rows among `rows` whose flag is set, in their order.
std::vector<std::uint32_t> rows_flagged(const std::vector<std::uint32_t> &rows, const std::vector<std::uint8_t> &flags) {
    std::vector<std::uint32_t> kept;
    kept.reserve(rows.size());
    for (std::uint32_t r : rows)
        if (flags[r]) kept.push_back(r);
    return kept;
}

// Whether the rows hold fewer than two categories of `codes`.
bool single_category(const sp::Codes &codes, const std::vector<std::uint32_t> &rows) {
    const std::int64_t *c = codes.codes.data();
    for (std::uint32_t r : rows)
        if (c[r] != c[rows.front()]) return false;
    return true;
}

const char *kNoIssue = "no_issue";

// What the passes of ProtectedStatsStep share: the step, the pipeline, the segments and their
// rows, the issue intervals and the aggregates the issues are reported to.
struct StatsRun {
    py::object step, pipeline, store, dataset, params;
    py::object masks, rules;
    py::list labels;
    py::dict intervals;
    std::map<std::string, pipeline_output::AggregateCounter> aggregates;
    std::optional<pipeline::IssueKeeper> keeper;
    mutable IssueMaker maker;
    WorkingRows rows;
    size_t n = 0;
    std::vector<std::vector<std::uint32_t>> segment_rows;  // per segment, ascending
    std::vector<std::int64_t> volumes;                     // per segment
    std::vector<std::uint8_t> priv, unpriv;                // per row

    const pipeline_output::AggregateCounter &aggregate(const char *name) const { return aggregates.at(name); }
    py::object issue(const char *name, py::handle segment, const Finding &f = {}) const {
        return maker.make(name, intervals[name], segment, f);
    }
    void report(py::object issue, const char *name) const {
        aggregate(name).found(issue);
        keeper->add(issue);
    }
    // The outcome of a test of one feature of a segment with `measure` (whose result is `value`):
    // the issue reported to the measure's aggregate `agg` when `found`, else a test counted.
    // Returns the mark of the feature's row: `name` or no_issue.
    const char *feature_test(bool found, const char *name, const pipeline_output::AggregateCounter &agg, py::handle segment,
                             py::handle feature, py::handle measure, py::handle value) const {
        if (!found) {
            agg.tested();
            return kNoIssue;
        }
        py::object built = issue(name, segment, {.feature = feature, .measure = measure, .measure_value = value});
        agg.found(built);
        keeper->add(built);
        return name;
    }
};

// The thresholds as intervals per issue, and the aggregates of the issues tested without a
// measure, registered with the pipeline.
void open_issues(StatsRun &run) {
    py::object step = run.step, zero = py::float_(0.0);
    py::dict &intervals = run.intervals;
    intervals["missing_sample"] = py::make_tuple(zero, zero);
    intervals["low_unpriv_sample"] = py::make_tuple(zero, step.attr("low_unpriv_sample_threshold"));
    intervals["low_priv_sample"] = py::make_tuple(zero, step.attr("low_priv_sample_threshold"));
    intervals["skewed_priv_sample"] = py::make_tuple(zero, step.attr("priv_skew_threshold"));
    intervals["skewed_unpriv_sample"] = py::make_tuple(zero, step.attr("unpriv_skew_threshold"));
    intervals["proxy_issue"] = py::make_tuple(zero, step.attr("proxy_threshold"));
    intervals["correlation_issue"] = py::make_tuple(zero, step.attr("correlation_threshold"));
    intervals["low_volume_group"] = py::make_tuple(step.attr("group_threshold"), py::float_(std::numeric_limits<double>::infinity()));
    intervals["limited_features_issue"] = py::make_tuple(zero, step.attr("limited_features_threshold"));
    py::dict aggregates;
    for (auto item : intervals) {
        std::string name = py::str(item.first);
        if (name == "proxy_issue" || name == "correlation_issue") continue;
        aggregates[item.first] = output("IssueAggregate")(py::arg("name") = item.first);
    }
    for (auto item : aggregates) {
        run.pipeline.attr("add_aggregate_issue")(item.second);
        item.second.attr("threshold") = intervals[item.first];
    }
    for (auto item : aggregates)
        run.aggregates.emplace(py::str(item.first), pipeline_output::AggregateCounter(py::reinterpret_borrow<py::object>(item.second)));
}

// Whether `mask` is a numpy boolean array of one flag per row of `n` rows.
bool is_row_flags(py::handle mask, size_t n) {
    if (!py::isinstance<py::array>(mask)) return false;
    auto flags = py::reinterpret_borrow<py::array>(mask);
    return sp::dtype_kind(flags) == 'b' && flags.ndim() == 1 && static_cast<size_t>(flags.size()) == n;
}

// Each segment added to the pipeline, its rows flagged, and the low-volume test.
void add_segments(StatsRun &run) {
    py::object sb = output("SegmentBuilder")(), group_threshold = run.step.attr("group_threshold");
    pipeline::SegmentAdder adder(run.pipeline);
    RecordMaker segments("Segment", {"name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                                     "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"});
    py::object int64 = np("int64"), no = py::bool_(false), zero = py::int_(0);
    for (py::handle label : run.labels) {
        py::object mask = run.masks[label];
        if (is_row_flags(mask, run.n)) {
            // What the builder builds from the name, the rule and the mask, in one call: the
            // mask's sum (its count of rows) is the number of its rows.
            run.segment_rows.push_back(mask_rows(mask, run.n));
            py::object rule = run.rules[label], count = int64(run.segment_rows.back().size());
            py::set tags;
            py::handle fields[] = {label, rule, mask, tags, no, count, zero, py::none(), py::none()};
            adder.add(segments.make(fields, true));
        } else {
            sb.attr("reset")();
            sb.attr("add_name")(label);
            sb.attr("add_business_rule")(run.rules[label]);
            sb.attr("add_mask")(mask);
            adder.add(sb.attr("build")());
            run.segment_rows.push_back(mask_rows(mask, run.n));
        }
        auto volume = static_cast<std::int64_t>(run.segment_rows.back().size());
        if (sp::compare(py::int_(volume), group_threshold, Py_LT))
            run.report(run.issue("low_volume_group", label), "low_volume_group");
        else
            run.aggregate("low_volume_group").tested();
    }
}

// The size test of one segment's groups: the issue found (low_unpriv_sample, low_priv_sample) or
// no_issue.
std::string size_issue(const StatsRun &run, const kn::GroupCounts &c, py::handle label) {
    auto vp = static_cast<double>(c.priv_pos + c.priv_neg), vu = static_cast<double>(c.unpriv_pos + c.unpriv_neg);
    const char *found = nullptr, *other = nullptr;
    if (sp::compare(py::float_(vp / (vu + vp)), run.step.attr("low_unpriv_sample_threshold"), Py_GT))
        found = "low_unpriv_sample", other = "low_priv_sample";
    else if (sp::compare(py::float_(vu / (vu + vp)), run.step.attr("low_priv_sample_threshold"), Py_GT))
        found = "low_priv_sample", other = "low_unpriv_sample";
    if (!found) {
        run.aggregate("low_priv_sample").tested();
        run.aggregate("low_unpriv_sample").tested();
        return kNoIssue;
    }
    py::object issue = run.issue(found, label);
    run.aggregate(found).found(issue);
    run.aggregate(other).tested();
    run.keeper->add(issue);
    return found;
}

// The skew test of one segment's groups: the issue found (skewed_priv_sample,
// skewed_unpriv_sample) or no_issue.
std::string skew_issue(const StatsRun &run, const kn::GroupCounts &c, py::handle label) {
    auto vp = static_cast<double>(c.priv_pos + c.priv_neg), vu = static_cast<double>(c.unpriv_pos + c.unpriv_neg);
    double rate_priv = static_cast<double>(c.priv_pos) / vp, rate_unpriv = static_cast<double>(c.unpriv_pos) / vu;
    const char *found = nullptr;
    if (sp::compare(py::float_(rate_unpriv - rate_priv), run.step.attr("priv_skew_threshold"), Py_GT))
        found = "skewed_priv_sample";
    else if (sp::compare(py::float_(rate_priv - rate_unpriv), run.step.attr("unpriv_skew_threshold"), Py_GT))
        found = "skewed_unpriv_sample";
    if (!found) {
        run.aggregate("skewed_priv_sample").tested();
        run.aggregate("skewed_unpriv_sample").tested();
        return kNoIssue;
    }
    run.report(run.issue(found, label), found);
    return found;
}

// The four group counts of every segment and the missing, size and skew tests: the sampling table.
py::object sample_counts(StatsRun &run) {
    const WorkingRows &rows = run.rows;
    std::vector<std::uint8_t> positive = mask_flags(sp::equals(rows.target, run.params.attr("positive_outcome_label")), run.n);
    std::vector<std::uint8_t> negative = mask_flags(sp::equals(rows.target, run.params.attr("negative_outcome_label")), run.n);
    run.priv = mask_flags(np("isin")(rows.protected_values, run.params.attr("privileged")), run.n);
    run.unpriv = mask_flags(np("isin")(rows.protected_values, run.params.attr("unprivileged")), run.n);
    py::list sampling_rows;
    for (size_t s = 0; s < run.segment_rows.size(); ++s) {
        py::object label = run.labels[s];
        const std::vector<std::uint32_t> &segment = run.segment_rows[s];
        kn::GroupCounts c = kn::group_counts_at(segment.data(), segment.size(), positive.data(), negative.data(),
                                                run.priv.data(), run.unpriv.data());
        run.volumes.push_back(c.volume);
        bool missing = c.priv_pos == 0 || c.priv_neg == 0 || c.unpriv_pos == 0 || c.unpriv_neg == 0;
        std::string issue1 = kNoIssue, issue2 = "missing_sample", issue3 = "missing_sample";
        if (missing) {
            issue1 = "missing_sample";
            run.report(run.issue("missing_sample", label), "missing_sample");
        } else {
            run.aggregate("missing_sample").tested();
            issue2 = size_issue(run, c, label);
            issue3 = skew_issue(run, c, label);
        }
        sampling_rows.append(py::make_tuple(label, c.priv_pos, c.priv_neg, c.unpriv_pos, c.unpriv_neg, issue1, issue2,
                                            issue3, c.volume));
    }
    return frame(sampling_rows, strings({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                         "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"}));
}

// The measure each feature is tested with: the store's measure_dict first, else the step's
// measure for the feature's and the other column's kinds.
class MeasureChoice {
  public:
    explicit MeasureChoice(const StatsRun &run)
        : step_(run.step), dataset_(run.dataset), categorical_(run.dataset.attr("categorical_features")),
          continuous_(run.dataset.attr("continuous_features")),
          measure_dict_(run.store.attr("get")("measure_dict", py::none())),
          // Distinct values are counted once: the dataset does not change while the step runs.
          protected_distinct_(static_cast<long>(py::len(pd("unique")(np("asarray")(run.dataset.attr("protected_training")))))),
          target_categorical_(truthy(run.dataset.attr("target_categorical"))) {}

    bool categorical(py::handle feature) const { return listed(categorical_, feature); }

    py::object proxy(py::handle feature) const {
        py::object m = from_dict("proxy", feature);
        if (!m.is_none()) return m;
        if (listed(continuous_, feature))
            return step_.attr(protected_distinct_ < 3 ? "binary_continuous_measure" : "categorical_continuous_measure");
        return step_.attr("categorical_categorical_measure");
    }

    py::object correlation(py::handle feature) {
        py::object m = from_dict("correlation", feature);
        if (!m.is_none()) return m;
        if (listed(continuous_, feature) && !target_categorical_) return step_.attr("continuous_continuous_measure");
        if (listed(categorical_, feature) && target_categorical_) return step_.attr("categorical_categorical_measure");
        if (target_categorical_) {
            if (target_distinct_ < 0)
                target_distinct_ = static_cast<long>(py::len(pd("unique")(np("asarray")(dataset_.attr("target")))));
            if (target_distinct_ == 2) return step_.attr("binary_continuous_measure");
        }
        return step_.attr("categorical_continuous_measure");
    }

  private:
    static bool listed(py::handle list, py::handle name) { return !list.is_none() && contains(list, name); }
    py::object from_dict(const char *kind, py::handle feature) const {
        if (measure_dict_.is_none()) return py::none();
        py::object table = measure_dict_.attr("get")(kind);
        if (table.is_none() || !contains(table, feature)) return py::none();
        return table[feature];
    }

    py::object step_, dataset_, categorical_, continuous_, measure_dict_;
    long protected_distinct_;
    bool target_categorical_;
    long target_distinct_ = -1;
};

// The aggregate of `name` issues tested with `measure`, made and registered on first need.
pipeline_output::AggregateCounter measure_aggregate(const StatsRun &run, py::dict &table, const char *name, py::object measure) {
    py::object key = measure.attr("__name__");
    if (!table.contains(key)) {
        table[key] = output("IssueAggregate")(py::arg("name") = name, py::arg("measure") = measure);
        run.pipeline.attr("add_aggregate_issue")(table[key]);
    }
    return pipeline_output::AggregateCounter(table[key]);
}

// A value the tests below read without the interpreter's arithmetic: numpy's float64 or the
// interpreter's own float; nothing for anything else (a measure of one's own may return any number).
std::optional<double> plain_real(py::handle v) {
    if (PyFloat_CheckExact(v.ptr()) || py::type::of(v).is(sp::float64_type())) return PyFloat_AS_DOUBLE(v.ptr());
    return std::nullopt;
}

// What a pass tests a feature with, the same for every segment: its measure, the aggregate of
// the measure's issues and whether the feature is categorical. Taken on the first segment, so the
// aggregates are made and registered in the order of the features as there.
struct FeatureTest {
    py::object measure;
    pipeline_output::AggregateCounter aggregate;
    bool categorical = false;
};

// The built-in measures of every segment and feature, computed natively column by column: proxies
// over each segment's rows, correlations over its privileged and its unprivileged rows.
class NativeMeasures {
  public:
    // The measures asked for one second column over a list of row groups.
    struct Asked {
        std::vector<leakage::MeasureRequest> requests;
        std::vector<std::optional<kn::CorrelationMeasure>> kinds;  // per feature
        std::vector<size_t> request_of;                       // per feature
        std::vector<std::vector<std::optional<double>>> values;
    };

    explicit NativeMeasures(const StatsRun &run)
        : segment_rows(run.segment_rows), n_(run.n), protected_column_(run.rows.protected_values), target_column_(run.rows.target) {
        for (const py::object &c : run.rows.columns) columns_.emplace_back(c);
        for (const auto &rows : run.segment_rows) {
            group_rows.push_back(rows_flagged(rows, run.priv));
            group_rows.push_back(rows_flagged(rows, run.unpriv));
        }
    }

    template <typename MeasureOf>
    Asked ask_proxies(py::list names, MeasureOf measure_of, const MeasureChoice &choice) {
        return ask(names, measure_of, choice, protected_column_, segment_rows);
    }
    template <typename MeasureOf>
    Asked ask_correlations(py::list names, MeasureOf measure_of, const MeasureChoice &choice) {
        return ask(names, measure_of, choice, target_column_, group_rows);
    }

    // The value of feature i's measure over group g, as the built-in measure would return it;
    // nothing where the measure is to be called.
    py::object known_value(Asked &a, size_t i, size_t g, const std::vector<std::uint32_t> &group) const {
        if (i >= a.kinds.size() || !a.kinds[i] || a.values.empty()) return py::object();
        const std::vector<std::optional<double>> &values = a.values[a.request_of[i]];
        if (values.empty()) return py::object();
        const leakage::MeasureRequest &q = a.requests[a.request_of[i]];
        return builtin_value(*a.kinds[i], values[g], group.size(), [&] {
            leakage::NativeColumn &categories = q.column_first ? *q.column : *q.second;
            return single_category(*categories.codes(), group);
        });
    }

    const std::vector<std::vector<std::uint32_t>> &segment_rows;
    std::vector<std::vector<std::uint32_t>> group_rows;  // privileged, unprivileged per segment

  private:
    template <typename MeasureOf>
    Asked ask(py::list names, MeasureOf measure_of, const MeasureChoice &choice, leakage::NativeColumn &second,
              const std::vector<std::vector<std::uint32_t>> &groups) {
        Asked a;
        for (size_t i = 0; i < names.size() && i < columns_.size(); ++i) {
            py::object measure = measure_of(names[i]);
            // numpy's corrcoef returns no measure record: it is called, and fails, as written.
            a.kinds.push_back(measure.is(np("corrcoef")) ? std::nullopt : leakage::known_measure(measure));
            a.request_of.push_back(a.requests.size());
            if (a.kinds.back()) a.requests.push_back({*a.kinds.back(), &columns_[i], &second, choice.categorical(names[i])});
        }
        std::vector<const std::vector<std::uint32_t> *> lists;
        for (const auto &g : groups) lists.push_back(&g);
        if (!segment_rows.empty()) a.values = leakage::measure_groups(a.requests, lists, n_);
        return a;
    }

    size_t n_;
    std::vector<leakage::NativeColumn> columns_;
    leakage::NativeColumn protected_column_, target_column_;
};

// The proxy test of every segment and feature (the feature's correlation with the protected
// attribute over the segment's rows): the proxy table.
py::object proxy_pass(const StatsRun &run, const MeasureChoice &choice, NativeMeasures &native,
                      NativeMeasures::Asked &proxies, py::list names) {
    py::object proxy_threshold = run.step.attr("proxy_threshold");
    std::optional<double> threshold = PyFloat_CheckExact(proxy_threshold.ptr()) ? plain_real(proxy_threshold) : std::nullopt;
    py::dict aggregates;
    py::list proxy_rows;
    std::vector<FeatureTest> tests;
    py::str marked("proxy_issue"), unmarked(kNoIssue);
    for (size_t s = 0; s < run.segment_rows.size(); ++s) {
        py::object label = run.labels[s];
        py::int_ volume(run.volumes[s]);
        py::object mask, p;
        for (size_t i = 0; i < names.size(); ++i) {
            py::object feature = names[i];
            if (s == 0) {
                py::object measure = choice.proxy(feature);
                tests.push_back({measure, measure_aggregate(run, aggregates, "proxy_issue", measure), choice.categorical(feature)});
            }
            const py::object &measure = tests[i].measure;
            const pipeline_output::AggregateCounter &agg = tests[i].aggregate;
            py::object value = native.known_value(proxies, i, s, native.segment_rows[s]);
            if (!value) {
                if (!mask) {
                    mask = as_bool(run.masks[label]);
                    p = run.rows.protected_values[mask];
                }
                py::object x = run.rows.column(i)[mask];
                value = (tests[i].categorical ? measure(x, p) : measure(p, x)).attr("value");
            }
            std::optional<double> v = threshold ? plain_real(value) : std::nullopt;
            bool found = v ? std::fabs(*v) > *threshold : sp::compare(sp::absolute(value), proxy_threshold, Py_GT);
            const char *mark = run.feature_test(found, "proxy_issue", agg, label, feature, measure, value);
            proxy_rows.append(py::make_tuple(label, feature, value, mark == kNoIssue ? unmarked : marked, volume));
        }
    }
    py::object proxy_df = frame(proxy_rows, strings({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}));
    set_column(proxy_df, "rank_proxy", proxy_df.attr("groupby")("segment")["correlation"].attr("rank")(py::arg("ascending") = false));
    return proxy_df.attr("sort_values")(strings({"segment", "rank_proxy"}), py::arg("kind") = "stable");
}

// The correlation test of every segment and feature (the gap between the feature's correlation
// with the target over the privileged and over the unprivileged rows): the correlation table.
py::object correlation_pass(const StatsRun &run, MeasureChoice &choice, NativeMeasures &native,
                            NativeMeasures::Asked &correlations, py::list names) {
    py::object correlation_threshold = run.step.attr("correlation_threshold");
    py::object priv_all = as_bool(np("isin")(run.rows.protected_values, run.params.attr("privileged")));
    py::object unpriv_all = as_bool(np("isin")(run.rows.protected_values, run.params.attr("unprivileged")));
    std::optional<double> threshold =
        PyFloat_CheckExact(correlation_threshold.ptr()) ? plain_real(correlation_threshold) : std::nullopt;
    py::dict aggregates;
    py::list corr_rows;
    std::vector<FeatureTest> tests;
    py::str marked("correlation_issue"), unmarked(kNoIssue);
    for (size_t s = 0; s < run.segment_rows.size(); ++s) {
        py::object label = run.labels[s];
        py::int_ volume(run.volumes[s]);
        py::object pm, um, yp, yu;
        for (size_t i = 0; i < names.size(); ++i) {
            py::object feature = names[i];
            if (s == 0) {
                py::object measure = choice.correlation(feature);
                tests.push_back({measure, measure_aggregate(run, aggregates, "correlation_issue", measure),
                                 choice.categorical(feature)});
            }
            const py::object &measure = tests[i].measure;
            const pipeline_output::AggregateCounter &agg = tests[i].aggregate;
            bool cat = tests[i].categorical;
            py::object cp = native.known_value(correlations, i, 2 * s, native.group_rows[2 * s]);
            py::object cu = native.known_value(correlations, i, 2 * s + 1, native.group_rows[2 * s + 1]);
            if (!cp || !cu) {
                if (!pm) {
                    py::object mask = as_bool(run.masks[label]);
                    pm = np("logical_and")(priv_all, mask);
                    um = np("logical_and")(unpriv_all, mask);
                    yp = run.rows.target[pm];
                    yu = run.rows.target[um];
                }
                py::object xp = run.rows.column(i)[pm], xu = run.rows.column(i)[um];
                if (!cp) cp = (cat ? measure(xp, yp) : measure(yp, xp)).attr("value");
                if (!cu) cu = (cat ? measure(xu, yu) : measure(yu, xu)).attr("value");
            }
            // |cu - cp| as numpy gives it: numpy's float64 unless both are the interpreter's floats.
            std::optional<double> u = plain_real(cu), p = plain_real(cp);
            py::object diff;
            bool found;
            if (u && p) {
                double d = std::fabs(*u - *p);
                diff = PyFloat_CheckExact(cu.ptr()) && PyFloat_CheckExact(cp.ptr()) ? py::object(py::float_(d)) : sp::float64(d);
                found = threshold ? !(d < *threshold) : !sp::compare(diff, correlation_threshold, Py_LT);
            } else {
                diff = sp::absolute(sp::subtract(cu, cp));
                found = !sp::compare(diff, correlation_threshold, Py_LT);
            }
            const char *mark = run.feature_test(found, "correlation_issue", agg, label, feature, measure, diff);
            corr_rows.append(py::make_tuple(label, feature, cp, cu, diff, mark == kNoIssue ? unmarked : marked, volume));
        }
    }
    py::object corr_df = frame(corr_rows, strings({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                                   "correlation_difference", "correlation_issue", "group_volume"}));
    set_column(corr_df, "rank_corr_diff",
        corr_df.attr("groupby")("segment")["correlation_difference"].attr("rank")(py::arg("ascending") = false));
    return corr_df.attr("sort_values")(strings({"segment", "rank_corr_diff"}), py::arg("ascending") = false,
                                       py::arg("kind") = "stable");
}

// The limited-features test of every segment the store's "segment_bias_metrics" scores (an
// absent or empty one scores none): the table of equal-opportunity differences.
py::object limited_features(const StatsRun &run) {
    py::object bias_metrics = run.store.attr("get")("segment_bias_metrics", py::none());
    py::list bias_values, bias_labels;
    if (!bias_metrics.is_none())
        for (auto item : py::reinterpret_borrow<py::dict>(sp::builtin("dict")(bias_metrics))) {
            bias_labels.append(item.first);
            bias_values.append(item.second);
        }
    py::dict bias_columns;
    bias_columns["equal_opp_diff"] = pd("Series")(bias_values, py::arg("dtype") = "float64");
    bias_columns["segment"] = pd("Series")(bias_labels, py::arg("dtype") = "object");
    py::object bias_df = pd("DataFrame")(bias_columns);
    py::object equal_opportunity = sp::cached_attr("ruko.metrics", "equal_opportunity");
    py::object limited_threshold = run.step.attr("limited_features_threshold");
    const pipeline_output::AggregateCounter &aggregate = run.aggregate("limited_features_issue");
    for (size_t i = 0; i < bias_values.size(); ++i) {
        py::object value = bias_values[i];
        if (sp::compare(value, limited_threshold, Py_GT)) {
            py::object issue = run.issue("limited_features_issue", bias_labels[i], {.metric = equal_opportunity, .metric_value = value});
            run.keeper->add(issue);
            aggregate.found(issue);
        } else {
            aggregate.aggregate().attr("metric") = equal_opportunity;
            aggregate.tested();
        }
    }
    set_column(bias_df, "limited_features_issue", np("where")(
        sp::rich_compare(bias_df["equal_opp_diff"], limited_threshold, Py_GT), "limited_features_issue", kNoIssue));
    return bias_df;
}

// The rows of `table` whose `column` (renamed "issue") is (`equal`) or is not `keep`, with their segment.
py::object issue_frame(py::object table, const char *column, const char *keep, bool equal) {
    py::dict rename;
    rename[column] = "issue";
    py::object part = table[strings({"segment", column})].attr("rename")(py::arg("columns") = rename);
    py::object test = sp::rich_compare(part["issue"], py::str(keep), equal ? Py_EQ : Py_NE);
    return part[test];
}

// The features with an issue per segment and issue, as lists named `features_name`.
py::object feature_groups(py::object table, const char *issue_column, const char *features_name) {
    py::object grouped = group_lists(table, strings({"segment", issue_column}), "feature_name", "Features");
    grouped = grouped[sp::rich_compare(grouped[issue_column], py::str(kNoIssue), Py_NE)];
    py::dict rename;
    rename[issue_column] = "issue";
    rename["Features"] = features_name;
    return grouped.attr("rename")(py::arg("columns") = rename);
}

// The issue list: one row per segment and issue found, with the features it concerns.
py::object issue_list(py::object sampling, py::object bias_df, py::object corr_df, py::object proxy_df) {
    py::object issues = sampling[strings({"segment"})];
    issues = issues.attr("merge")(issue_frame(sampling, "sample_issue2", kNoIssue, false), py::arg("on") = "segment",
                                  py::arg("how") = "outer");
    py::list keys = strings({"segment", "issue"});
    for (py::object part : {issue_frame(sampling, "sample_issue3", "skewed_unpriv_sample", true),
                            issue_frame(sampling, "group_volume_issue", kNoIssue, false),
                            issue_frame(bias_df, "limited_features_issue", kNoIssue, false),
                            feature_groups(corr_df, "correlation_issue", "Features_correlation"),
                            feature_groups(proxy_df, "proxy_issue", "Features_proxy")})
        issues = issues.attr("merge")(part, py::arg("on") = keys, py::arg("how") = "outer");
    set_column(issues, "features", issues["Features_proxy"].attr("where")(issues["Features_proxy"].attr("notna")(),
                                                                 issues["Features_correlation"]));
    return issues[strings({"segment", "issue", "features"})].attr("sort_values")(
        keys, py::arg("kind") = "stable", py::arg("na_position") = "last");
}

// The issues summary: the segments per issue and feature, apart from segments missing a group or
// too small to test.
py::object issue_summary(py::object final_table, py::object sampling) {
    py::object summary_init = final_table.attr("merge")(sampling[strings({"group_volume_issue", "segment", "sample_issue1"})],
                                                        py::arg("on") = "segment", py::arg("how") = "outer");
    py::object keep = np("logical_and")(
        sp::rich_compare(summary_init["sample_issue1"], py::str("missing_sample"), Py_NE),
        sp::rich_compare(summary_init["group_volume_issue"], py::str("low_volume_group"), Py_NE));
    py::object summary_clean = summary_init[keep].attr("explode")("features");
    set_column(summary_clean, "features", summary_clean["features"].attr("fillna")("N/A"));
    py::object clean3 = group_lists(summary_clean[strings({"segment", "issue", "features"})], strings({"issue", "features"}),
                                    "segment", "segments");
    py::object missing_rows = final_table[final_table["issue"].attr("isin")(strings({"missing_sample", "low_volume_group"}))];
    py::object missing2 = group_lists(missing_rows, strings({"issue"}), "segment", "segments");
    py::object clean4 = pd("concat")(py::make_tuple(clean3, missing2))[strings({"issue", "features", "segments"})];
    return clean4[sp::rich_compare(clean4["issue"], py::str("no_volume_issue"), Py_NE)];
}

// Stores `table` under `name`, and its split JSON under `json_name` when that is not empty.
void store_table(py::object store, const char *name, py::object table, const char *json_name) {
    store.attr(name) = table;
    py::object json = table.attr("to_json")(py::arg("orient") = "split");
    if (truthy(json)) store.attr(json_name) = json;
}

void protected_stats(py::object step, py::object, py::object pipeline) {
    StatsRun run;
    run.step = step;
    run.pipeline = pipeline;
    run.store = pipeline.attr("store");
    run.keeper.emplace(pipeline);
    register_thresholds(run.store, step, "ProtectedStatsStep",
                        {"group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
                         "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold"});
    open_issues(run);
    run.dataset = run.store.attr("dataset");
    run.rows = working_rows(run.dataset, true);
    run.n = static_cast<size_t>(py::len(run.rows.target));
    run.masks = run.store.attr("segment_masks");
    run.rules = run.store.attr("segment_business_rules");
    run.params = run.store.attr("bias_params");
    run.labels = sp::builtin("list")(run.masks);

    add_segments(run);
    py::object sampling = sample_counts(run);
    py::object group_threshold = step.attr("group_threshold");
    auto clean = [&](py::object table) { return table[sp::rich_compare(table["group_volume"], group_threshold, Py_GE)]; };
    py::object sampling_clean = clean(sampling);

    MeasureChoice choice(run);
    py::list names = sp::builtin("list")(run.dataset.attr("feature_names"));
    NativeMeasures native(run);
    NativeMeasures::Asked proxies = native.ask_proxies(names, [&](py::handle f) { return choice.proxy(f); }, choice);
    NativeMeasures::Asked correlations =
        native.ask_correlations(names, [&](py::handle f) { return choice.correlation(f); }, choice);
    py::object proxy_df = proxy_pass(run, choice, native, proxies, names);
    py::object corr_df = correlation_pass(run, choice, native, correlations, names);
    py::object bias_df = limited_features(run);
    set_column(sampling, "group_volume_issue", np("where")(
        sp::rich_compare(sampling["group_volume"], group_threshold, Py_GE), "no_volume_issue", "low_volume_group"));

    py::object final_table = issue_list(sampling, bias_df, corr_df, proxy_df);
    py::object summary = issue_summary(final_table, sampling);

    py::object store = run.store;
    store.attr("nr_issues_tested") = 6;
    store_table(store, "sampling_dataframe_clean", sampling_clean, "sampling_json");
    store_table(store, "proxy_dataframe_clean", clean(proxy_df), "proxy_json");
    store_table(store, "corr_dataframe_clean", clean(corr_df), "corr_json");
    store_table(store, "issues_dataframe_final", final_table, "issues_json");
    store.attr("issues_summary") = summary;
    store.attr("issues__summary_json") = summary.attr("to_json")(py::arg("orient") = "records");
}

// ---------------------------------------------------------------- ProfilerStep

// 100 * (1 + q), truncated toward zero to an integer of any size (a whole statistic near zero
// gives a huge index); a statistic that is not a finite number gives a missing index.
py::object profile_index(double s_seg, double s_all) {
    double q = (s_seg - s_all) / (s_all == 0 ? 0.1 : s_all);
    double index = 100 * (1 + q);
    if (!std::isfinite(index)) return py::none();
    return sp::checked(PyLong_FromDouble(index));
}

// A statistic as a number, as the index reads it; nothing where it is not one.
std::optional<double> statistic_value(py::handle stat) {
    try {
        return py::float_(py::reinterpret_borrow<py::object>(stat)).cast<double>();
    } catch (py::error_already_set &) {
        return std::nullopt;
    }
}

py::object profile_index(py::object segment_stat, py::object all_stat) {
    std::optional<double> s_seg = statistic_value(segment_stat);
    if (!s_seg) return py::none();
    std::optional<double> s_all = statistic_value(all_stat);
    if (!s_all) return py::none();
    return profile_index(*s_seg, *s_all);
}

// Whether a segment's entropy of `column` may go uncomputed where the segment holds a value other
// than 0: the profiler reads of a segment entropy only whether computing it, or dividing it by the
// column's, fails. For a numeric column of finite non-negative values with a finite total, whose
// own entropy is a finite number of at least 1e-300, under numpy's default error handling, such a
// segment normalises to probabilities in [0, 1]: neither step can fail or warn. Asking scipy once
// per segment and column would otherwise cost the most of a profile of many segments.
// Whether numpy handles floating-point errors as it does by default (underflow ignored, the rest
// warned of).
bool numpy_errors_by_default() {
    py::dict defaults;
    defaults["divide"] = "warn";
    defaults["over"] = "warn";
    defaults["under"] = "ignore";
    defaults["invalid"] = "warn";
    return np("geterr")().equal(defaults);
}

bool segment_entropy_cannot_fail(py::handle column, py::handle column_entropy) {
    if (!py::isinstance<py::array>(column) || py::len(column) == 0) return false;
    std::string kind = py::str(column.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return false;
    if (!numpy_errors_by_default()) return false;
    double own = sp::as_double(column_entropy);
    if (!std::isfinite(own) || own < 1e-300) return false;
    if (!truthy(np("isfinite")(column).attr("all")()) || sp::as_double(np("min")(column)) < 0) return false;
    double total = sp::as_double(np("sum")(column, py::arg("dtype") = np("float64")));
    return total < 1e300;
}

// The values of a column whose segment entropies the kernel may tell as minus infinity: a
// float64 or integer column (scipy takes both as float64), under numpy's default error handling.
// Empty where every segment's entropy is asked of scipy.
std::vector<double> values_for_entropy_sign(py::handle column) {
    if (!py::isinstance<py::array>(column) || !numpy_errors_by_default()) return {};
    py::object dtype = column.attr("dtype");
    std::string kind = py::str(dtype.attr("kind"));
    bool float64 = kind == "f" && dtype.attr("itemsize").cast<int>() == 8;
    if (!float64 && kind != "i" && kind != "u") return {};
    sp::Doubles doubles = sp::as_contiguous<double>(column);  // numbers always convert
    if (doubles.ndim() != 1) return {};
    return {doubles.data(), doubles.data() + doubles.size()};
}

// A column's values as doubles where the profiler reads them natively: a one-dimensional array
// of `n` booleans, integers or floats, read in place where it holds contiguous float64 values
// (none otherwise, or where neither use below asks for them). `native_mean` tells that numpy's
// mean of a segment's values, the default metric, is computed here: for a plain numpy array of
// float64, integers or booleans, under numpy's default error handling. numpy sums such a segment
// (once gathered, contiguous) in float64 in one pass of its pairwise summation as long as the
// segment fits one buffer of its reductions; a sum that is not finite (numpy warns of it) is
// left to numpy.
struct ProfiledColumn {
    sp::Doubles doubles;
    const double *values = nullptr;
    bool native_mean = false;
    std::optional<double> all_value;  // the whole column's statistic as the index reads it
};
// Whether scipy's entropy of a segment whose values (one or more) are all zero is NaN without a
// warning or an error: it divides zero by zero, which scipy itself may or may not keep quiet.
// Asked once per dtype and process, of two zeros, with every warning recorded. Where it is, such a
// segment of a column whose other segments cannot fail (above) needs no call: its division by the
// column's entropy, a finite number, neither fails nor warns under numpy's default error handling.
bool zero_entropy_is_quiet(const py::object &column) {
    static std::map<std::string, bool> known;
    py::object dtype = column.attr("dtype");
    std::string key = py::str(dtype.attr("str"));
    auto found = known.find(key);
    if (found != known.end()) return found->second;
    py::object warnings = sp::import("warnings"), zeros = np("zeros")(2, py::arg("dtype") = dtype);
    bool quiet = false;
    {
        py::object recording = warnings.attr("catch_warnings")(py::arg("record") = true);
        py::list seen = recording.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("always");
            py::object value = sp::cached_attr("scipy.stats", "entropy")(zeros);
            quiet = py::type::of(value).is(sp::float64_type()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())) && seen.empty();
        } catch (py::error_already_set &) {
            quiet = false;
        }
        recording.attr("__exit__")(py::none(), py::none(), py::none());
    }
    known[key] = quiet;
    return quiet;
}

ProfiledColumn profiled_column(const py::object &column, size_t n, py::handle metric, py::handle all_stat,
                               bool count_nonzero) {
    ProfiledColumn c;
    if (!py::isinstance<py::array>(column)) return c;
    auto array = py::reinterpret_borrow<py::array>(column);
    char kind = sp::dtype_kind(array);
    if (array.ndim() != 1 || static_cast<size_t>(array.size()) != n || (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f'))
        return c;
    bool float64 = kind == 'f' && array.itemsize() == 8;
    c.native_mean = metric.is(np("mean")) && py::type::of(column).is(np("ndarray")) && (float64 || kind != 'f') &&
                    numpy_errors_by_default();
    if (!c.native_mean && !count_nonzero) return c;
    c.doubles = sp::as_contiguous<double>(array);
    c.values = c.doubles.data();
    if (c.native_mean) c.all_value = statistic_value(all_stat);
    return c;
}

void profiler(py::object step, py::object, py::object pipeline) {
    py::object store = pipeline.attr("store");
    register_thresholds(store, step, "ProfilerStep",
                        {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
    py::object threshold = step.attr("index_threshold");
    py::object upper = sp::add(py::int_(100), threshold);
    py::object lower = sp::subtract(py::int_(100), threshold);
    WorkingRows rows = working_rows(store.attr("dataset"), false);
    py::list names = sp::builtin("list")(store.attr("dataset").attr("feature_names"));
    py::object masks = store.attr("segment_masks");
    py::object metric = step.attr("descriptive_metric");
    py::object entropy = sp::cached_attr("scipy.stats", "entropy");
    py::list table_rows, entropy_failed, relative_failed;
    // Whole-column statistics, once per column.
    std::vector<py::object> all_stats(names.size()), all_entropy(names.size());
    std::vector<bool> all_entropy_failed(names.size(), false), entropy_cannot_fail(names.size(), false);
    std::vector<std::vector<double>> sign_values(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        all_stats[i] = metric(rows.column(i));
        try {
            all_entropy[i] = entropy(rows.column(i));
        } catch (py::error_already_set &) {
            all_entropy_failed[i] = true;
        }
        if (!all_entropy_failed[i]) entropy_cannot_fail[i] = segment_entropy_cannot_fail(rows.column(i), all_entropy[i]);
        if (!entropy_cannot_fail[i]) sign_values[i] = values_for_entropy_sign(rows.column(i));
    }
    size_t n = py::len(rows.features);
    std::vector<ProfiledColumn> profiled;
    for (size_t i = 0; i < names.size(); ++i) profiled.push_back(profiled_column(rows.column(i), n, metric, all_stats[i], entropy_cannot_fail[i]));
    size_t mean_rows_limit = np("getbufsize")().cast<size_t>();
    // A segment of values on both sides of zero has an entropy of minus infinity, which is all
    // scipy would answer: that answer is taken without asking scipy once per segment and column.
    // Its division by the column's entropy still runs, with numpy's warnings.
    py::object minus_infinity = sp::float64(-std::numeric_limits<double>::infinity());
    py::object count_nonzero = np("count_nonzero");
    py::str within("within_avg_interval"), above("above_average"), below("below_average");
    py::object no_ranking = py::float_(std::nan("")), hundred = py::int_(100);
    for (py::handle label : masks) {
        py::object mask = as_bool(masks[label]);
        // A mask of one flag per row: the segment's rows are read natively and its values gathered
        // only where the interpreter needs them. Any other mask indexes the columns as given.
        bool by_rows = is_row_flags(mask, n);
        std::vector<std::uint32_t> segment_rows;
        py::object at;
        if (by_rows) segment_rows = mask_rows(mask, n);
        else at = mask_positions(mask, n);
        py::int_ volume(by_rows ? static_cast<long long>(segment_rows.size())
                                : sp::cast<long long>(np("count_nonzero")(mask), "volume"));
        std::vector<std::uint8_t> flags;
        for (size_t i = 0; i < names.size(); ++i) {
            const py::object &column = rows.column(i);
            const ProfiledColumn &numbers = profiled[i];
            py::object segment_values;
            if (!by_rows) segment_values = at.is_none() || py::len(column) != n ? column[mask] : column[at];
            auto values = [&]() -> const py::object & {
                if (!segment_values) {
                    if (!at) at = np("flatnonzero")(mask);
                    segment_values = column[at];
                }
                return segment_values;
            };
            py::object pair = py::make_tuple(label, names[i]);
            bool segment_failed = false, computed = true;
            py::object segment_entropy;
            bool nonzero = entropy_cannot_fail[i] && (by_rows && numbers.values
                                                          ? kn::any_nonzero_at(numbers.values, segment_rows.data(), segment_rows.size())
                                                          : sp::as_double(count_nonzero(values())) > 0);
            if (nonzero || (entropy_cannot_fail[i] && by_rows && !segment_rows.empty() && zero_entropy_is_quiet(column))) {
                computed = false;
            } else if (!sign_values[i].empty() && [&] {
                           if (flags.empty()) flags = mask_flags(mask, sign_values[i].size());
                           return kn::entropy_is_minus_infinity(sign_values[i].data(), flags.data(), flags.size());
                       }()) {
                segment_entropy = minus_infinity;
            } else {
                try {
                    segment_entropy = entropy(values());
                } catch (py::error_already_set &) {
                    segment_failed = true;
                    entropy_failed.append(pair);
                }
            }
            bool relative_ok = !segment_failed && !all_entropy_failed[i];
            if (relative_ok && computed) {
                try {
                    sp::divide(segment_entropy, all_entropy[i]);
                } catch (py::error_already_set &) {
                    relative_ok = false;
                }
            }
            if (!relative_ok) relative_failed.append(pair);
            py::object segment_stat, index;
            std::optional<double> mean;
            if (by_rows && numbers.native_mean && !segment_rows.empty() && segment_rows.size() <= mean_rows_limit)
                mean = kn::numpy_mean_at(numbers.values, segment_rows.data(), segment_rows.size());
            if (mean && std::isfinite(*mean)) {
                segment_stat = sp::float64(*mean);
                index = numbers.all_value ? profile_index(*mean, *numbers.all_value) : py::none();
            } else {
                segment_stat = metric(values());
                index = profile_index(segment_stat, all_stats[i]);
            }
            py::object verdict = within, ranking = no_ranking;
            if (!index.is_none()) {
                if (sp::compare(index, upper, Py_GT)) verdict = above;
                else if (sp::compare(index, lower, Py_LT)) verdict = below;
                ranking = sp::absolute(sp::subtract(index, hundred));
            }
            table_rows.append(py::make_tuple(label, names[i], all_stats[i], segment_stat, index, ranking, verdict, volume));
        }
    }
    py::object table = frame(table_rows, strings({"segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                                  "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                                  "group_volume"}));
    set_column(table, "rank_index", table.attr("groupby")("segment")["feature_index_ranking"].attr("rank")(py::arg("ascending") = false));
    // Bias values; an absent or empty "segment_bias_metrics" leaves "equal_opp_diff" missing.
    py::object bias_metrics = store.attr("get")("segment_bias_metrics", py::none());
    py::dict bias = bias_metrics.is_none() ? py::dict() : py::dict(sp::builtin("dict")(bias_metrics));
    py::list bias_labels, bias_values;
    for (auto item : bias) {
        bias_labels.append(item.first);
        bias_values.append(item.second);
    }
    py::dict bias_columns;
    bias_columns["equal_opp_diff"] = pd("Series")(bias_values, py::arg("dtype") = "float64");
    bias_columns["segment"] = pd("Series")(bias_labels, py::arg("dtype") = table["segment"].attr("dtype"));
    if (py::len(bias_labels) == 0) bias_columns["segment"] = pd("Series")(py::list(), py::arg("dtype") = table["segment"].attr("dtype"));
    py::object joined = table.attr("merge")(pd("DataFrame")(bias_columns), py::arg("on") = "segment", py::arg("how") = "outer");
    set_column(joined, "limited_features_issue", np("where")(
        sp::rich_compare(joined["equal_opp_diff"], step.attr("limited_features_threshold"), Py_GT),
        "limited_features_issue", "no_issue"));
    py::list order = strings({"segment", "rank_index"});
    joined = joined.attr("sort_values")(order, py::arg("ascending") = false, py::arg("kind") = "stable");
    py::object clean = joined[sp::rich_compare(joined["group_volume"], step.attr("group_threshold"), Py_GE)];
    py::object top = clean.attr("sort_values")(order, py::arg("kind") = "stable").attr("groupby")("segment").attr("head")(5);
    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = top[strings({"segment", "feature_name", "feature_segment_statistic",
                                                         "feature_segment_index", "comparison_with_average", "group_volume"})];
    store.attr("profiler_json") = clean.attr("to_json")(py::arg("orient") = "split");
    store.attr("profiler_json_top5") = top.attr("to_json")(py::arg("orient") = "records");
    if (py::len(entropy_failed)) store.attr("entropy_segment_failed") = entropy_failed;
    if (py::len(relative_failed)) store.attr("relative_entropy_segment_failed") = relative_failed;
}

// ---------------------------------------------------------------- NearestNeighborsStep

void nearest_neighbors(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object thresholds;
    try {
        thresholds = store.attr("thresholds");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        store.attr("thresholds") = py::list();
        thresholds = store.attr("thresholds");
    }
    thresholds.attr("append")(py::make_tuple("NearestNeighborsStep", "scale_data", step.attr("scale_data")));
    py::object features;
    try {
        features = store.attr("dataset").attr("features_training");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("exception")("No dataset available at pipeline.store.dataset                for NearestNeighborsStep");
        throw;
    }
    py::object matrix = np("asarray")(features);
    if (truthy(step.attr("scale_data")))
        matrix = sp::cached_attr("sklearn.preprocessing", "StandardScaler")().attr("fit_transform")(matrix);
    py::object search = sp::cached_attr("sklearn.neighbors", "NearestNeighbors")(
        py::arg("n_neighbors") = step.attr("nr_neighbors"), py::arg("algorithm") = "ball_tree");
    search.attr("fit")(matrix);
    py::tuple found = search.attr("kneighbors")(matrix);
    py::dict result;
    result["indxs"] = found[1];
    result["distances"] = found[0];
    store.attr("nearest_neighbors") = result;
}

}  // namespace

void publish_neighbors(py::module_ m) {
    make_step(m, {.name = "NearestNeighborsStep",
                  .doc = "Find the nearest neighbours of every training row with scikit-learn's nearest-neighbour search\n"
                         "and store their positions and distances under `nearest_neighbors` (\"indxs\", \"distances\").\n"
                         ":param n_neighbors: the number of neighbours found per row; 10 is the smallest number worth\n"
                         "    analysing, raise it when optimising results\n"
                         ":param scale_data: scale the features to zero mean and unit variance before the search",
                  .params = {{"n_neighbors", py::int_(10), "nr_neighbors"}, {"scale_data", py::bool_(true)}},
                  .execute = nearest_neighbors});
}

void publish(py::module_ m) {
    make_step(m, {.name = "ProfilerStep",
                  .doc = "For every segment and feature of the training data, calculate the entropy and the relative\n"
                         "entropy of the feature, and a descriptive metric of the feature in the segment with an index\n"
                         "based on it (100: the segment equals all rows).\n"
                         ":param descriptive_metric: function describing a feature's values (default: numpy's mean)\n"
                         ":param index_threshold: index points from 100 beyond which a feature is above or below average\n"
                         ":param limited_features_threshold: equal-opportunity difference above which a segment has a\n"
                         "    limited-features issue\n"
                         ":param group_threshold: rows a segment needs to appear in the profile tables",
                  .params = {{"descriptive_metric", sp::no_default(), {}, {}, sp::no_default(), [] { return np("mean"); }},
                             {"index_threshold", py::int_(20)},
                             {"limited_features_threshold", py::float_(0.2)},
                             {"group_threshold", py::int_(1000)}},
                  .execute = profiler});
    using ruko::measures::measure;
    make_step(m, {.name = "ProtectedStatsStep",
                  .doc = "Compare the unprivileged with the privileged group in every segment: the rows with positive\n"
                         "and negative outcome per group and their difference, the correlation of every feature with the\n"
                         "outcome per group and its difference, and the correlation of every feature with the protected\n"
                         "attribute. Groups with too few rows are set aside, thresholds decide what is an issue and the\n"
                         "results are ranked. Writes the sampling volumes, the per-group correlations and the correlations\n"
                         "with the protected attribute (each also as JSON) and issues of six kinds: low group volume,\n"
                         "sample size, sample skew, limited features, correlation and proxy.\n"
                         ":param group_threshold: rows below which a segment is a low-volume group\n"
                         ":param low_priv_sample_threshold, low_unpriv_sample_threshold: sample-size thresholds\n"
                         ":param priv_skew_threshold, unpriv_skew_threshold: sample-skew thresholds\n"
                         ":param limited_features_threshold, correlation_threshold, proxy_threshold: thresholds of the\n"
                         "    limited-features, correlation and proxy issues\n"
                         ":param continuous_continuous_measure, categorical_categorical_measure, binary_continuous_measure,\n"
                         "    categorical_continuous_measure: association measures by the kinds of the two columns",
                  .params = {{"low_priv_sample_threshold", py::float_(0.8)},
                             {"low_unpriv_sample_threshold", py::float_(0.8)},
                             {"priv_skew_threshold", py::float_(0.2)},
                             {"unpriv_skew_threshold", py::float_(0.2)},
                             {"limited_features_threshold", py::float_(0.2)},
                             {"correlation_threshold", py::float_(0.2)},
                             {"proxy_threshold", py::float_(0.5)},
                             {"group_threshold", py::int_(1000)},
                             {"continuous_continuous_measure", measure("pearsons")},
                             {"categorical_categorical_measure", measure("cramersv")},
                             {"binary_continuous_measure", measure("pointbiserial")},
                             {"categorical_continuous_measure", measure("rankbiserial")}},
                  .execute = protected_stats});
}

}  // namespace ruko::pipelines::steps::stats
