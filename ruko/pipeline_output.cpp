/*
 * Publishes the records that carry scan results (Issue, Segment and the counting IssueAggregate),
 * the fluent builders for the first two, and a search for a segment's parent. Methods are gathered
 * in a class namespace that is handed on to the record maker, and a builder collects fields until
 * build passes them to the record class. The counting itself lives in shared C++ helpers, which
 * the Python methods and AggregateCounter both use; AggregateCounter takes them directly when the
 * aggregate still has the published methods, so publish has to run before one is made.
 */
#include "ruko/pipeline_output.h"

#include "ruko/support/arrays.h"

#include <limits>

namespace ruko::pipeline_output {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.pipeline_output";
using Params = std::vector<sp::Param>;

py::object optional(py::object type) { return sp::typing("Optional")[type]; }
py::object float_pair() { return sp::typing("Tuple")[py::make_tuple(sp::builtin("float"), sp::builtin("float"))]; }
py::object new_set() { return sp::builtin("set")(); }
bool is_text(py::handle o) { return py::isinstance<py::str>(o); }
// The attribute names the counters read and write, made once: a scan of many segments counts
// thousands of tests.
struct CounterNames {
    py::handle name, metric, measure, feature, segment, features, segments, total, found, add, one;
};
const CounterNames &counter_names() {
    // The initializer runs once, on first use. The references are released and never dropped, so
    // nothing touches Python objects when the process tears down its statics.
    static const CounterNames names = [] {
        auto intern = [](const char *text) { return sp::checked(PyUnicode_InternFromString(text)).release(); };
        // The values are matched to the struct's members by position, so both orders have to
        // change together. The member total stands for the field total_issues_tested.
        return CounterNames{intern("name"),     intern("metric"),   intern("measure"),
                            intern("feature"),  intern("segment"),  intern("features"),
                            intern("segments"), intern("total_issues_tested"), intern("issues_found"),
                            intern("add"),      py::int_(1).release()};
    }();
    return names;
}
// Adds 1 to a counter field, with the counter's own addition.
void count_up(py::handle self, py::handle field) {
    // The sum is a new Python object that has to be stored back; integers do not change in place.
    py::object counted = sp::add(py::getattr(self, field), counter_names().one);
    sp::checked(PyObject_SetAttr(self.ptr(), field.ptr(), counted.ptr()));
}

// ---------------------------------------------------------------- records

py::object issue_post_init(const sp::Args &a) {
    py::object self = a["self"];
    py::object name = self.attr("name");
    // None is refused as well as an empty text, so a builder cannot build an issue before it has
    // been given a name.
    if (!py::bool_(name) || name.equal(py::str(""))) sp::raise_value_error("The issue must have an non-empty name.");
    py::object threshold = self.attr("threshold");
    // The field's default is None, yet None is refused here, as is an empty pair: whoever creates
    // an Issue has to pass a threshold.
    if (!py::bool_(threshold)) sp::raise_value_error("The issue must have a threshold.");
    // Equal sides are allowed: (0.5, 0.5) passes, while (0.6, 0.5) raises.
    if (sp::compare(threshold[py::int_(0)], threshold[py::int_(1)], Py_GT))
        sp::raise_value_error("The lower threshold cannot be greater than the upper threshold.");
    return py::none();
}

void publish_issue(py::module_ m) {
    sp::ClassBuilder c(kModule, "Issue");
    // The check has to be in the namespace before that is given to make_record below. It just
    // reads fields, as the record is frozen.
    c.method("__post_init__", {}, issue_post_init);
    py::object text = sp::builtin("str"), real = sp::builtin("float"), callable = sp::typing("Callable");
    sp::RecordSpec spec;
    spec.name = "Issue";
    spec.frozen = true;
    spec.doc = "One finding of one issue type, for one feature, on one segment.";
    // A float NaN, as numpy.nan is: the record is made at import, which loads no numpy.
    py::float_ not_a_number(std::numeric_limits<double>::quiet_NaN());
    // The order is also the order of positional arguments, and the first three fields, having no
    // default, must stay ahead of those that have one.
    spec.fields = {
        {"name", text},
        {"feature", optional(text)},
        {"segment", optional(text)},
        {"measure", optional(callable), py::none()},
        {"measure_value", real, not_a_number},
        {"metric", optional(callable), py::none()},
        {"metric_value", real, not_a_number},
        {"threshold", optional(float_pair()), py::none()},
        {"value", py::none(), py::none()},
        {"record", py::none(), py::none()},
    };
    spec.namespace_ = c.ns;
    sp::make_record(m, spec);
}

void count_found(py::handle self, py::handle issue) {
    const CounterNames &n = counter_names();
    // An issue of another type returns before anything is changed, so a caller may offer issues of
    // mixed types.
    if (!py::getattr(issue, n.name).equal(py::getattr(self, n.name))) return;
    // The aggregate takes over the metric and measure of the latest matching issue, replacing
    // those of the one before.
    for (py::handle field : {n.metric, n.measure})
        sp::checked(PyObject_SetAttr(self.ptr(), field.ptr(), py::getattr(issue, field).ptr()));
    // A found issue counts as a test too, so each test calls for either the found or the tested
    // method, not both. Two clean tests and one finding give 3 tested and 1 found.
    count_up(self, n.total);
    count_up(self, n.found);
    py::object feature = py::getattr(issue, n.feature), segment = py::getattr(issue, n.segment);
    // Features and segments are sets, so a feature with several issues is listed once. None,
    // meaning the issue names no feature or segment, is left out.
    if (!feature.is_none()) py::getattr(py::getattr(self, n.features), n.add)(feature);
    if (!segment.is_none()) py::getattr(py::getattr(self, n.segments), n.add)(segment);
}

// The counting methods as published, for the counter that stands in for them.
py::handle published_found, published_tested;

py::object add_issue_found(const sp::Args &a) {
    count_found(a["self"], a["aIssue"]);
    return py::none();
}

void publish_issue_aggregate(py::module_ m) {
    sp::ClassBuilder c(kModule, "IssueAggregate");
    // The reference is kept for good so that AggregateCounter can later tell whether an aggregate
    // still uses this function.
    published_found = c.method("add_issue_found",
                               {{"aIssue", sp::no_default(), sp::Kind::positional_or_keyword, py::str("Issue")}},
                               add_issue_found,
                               "Counts a found issue of this aggregate's type; issues of another name are ignored.")
                          .release();
    published_tested = c.method("add_issue_tested", {}, [](const sp::Args &a) {
                            count_up(a["self"], counter_names().total);
                            return py::none();
                        }, "Counts a test that found no issue.")
                           .release();
    // Hashing by name alone keeps the hash steady while the counters rise, so an aggregate can sit
    // in a set or dictionary during a scan. Renaming it there would make it unfindable.
    c.method("__hash__", {}, [](const sp::Args &a) { return sp::builtin("hash")(a["self"].attr("name")); });
    py::object text = sp::builtin("str"), callable = sp::typing("Callable"), integer = sp::builtin("int");
    py::object text_set = sp::typing("Set")[text];
    sp::RecordSpec spec;
    spec.name = "IssueAggregate";
    spec.doc = "The counters of one issue type over one scan step.";
    // For features and segments the set type itself is given, not one set, so that each aggregate
    // starts with sets of its own.
    spec.fields = {
        {"name", text},
        {"metric", optional(callable), py::none()},
        {"measure", optional(callable), py::none()},
        {"features", text_set, sp::no_default(), false, sp::builtin("set")},
        {"segments", text_set, sp::no_default(), false, sp::builtin("set")},
        {"total_issues_tested", integer, py::int_(0)},
        {"issues_found", integer, py::int_(0)},
        {"threshold", float_pair(), py::make_tuple(0.0, 1.0)},
    };
    spec.namespace_ = c.ns;
    sp::make_record(m, spec);
}

// The number of true entries of a mask: numpy counts boolean arrays, anything else is summed
// entry by entry as the interpreter's sum does.
py::object mask_sum(py::handle mask) {
    // A boolean array [True, False, True] gives 2. An integer array is not counted this way,
    // because its entries may be other than 0 and 1 and have to be added up.
    if (py::isinstance<py::array>(mask) && sp::dtype_kind(py::reinterpret_borrow<py::array>(mask)) == 'b')
        return py::int_(sp::numpy().attr("count_nonzero")(mask));
    return sp::builtin("sum")(mask);
}

py::object volume(py::object self) {
    py::object mask = self.attr("mask");
    // A text mask has no rows to count, and a global segment or one without a mask relies on the
    // stored number as well. Otherwise the mask decides, whatever number_of_samples says.
    if (is_text(mask) || py::bool_(self.attr("is_global")) || mask.is_none()) return self.attr("number_of_samples");
    return mask_sum(mask);
}

// The result is a fraction, not a percentage: a mask with 1 true entry out of 4 gives 0.25.
py::object volume_percent_total(py::object self) {
    py::object mask = self.attr("mask");
    using sp::divide;
    // This test comes before the global one, so a global segment without a mask gets its share
    // from the stored counts and not a fixed 1.0.
    if (is_text(mask) || mask.is_none())
        return divide(self.attr("number_of_samples"), self.attr("total_number_of_samples"));
    bool global = py::bool_(self.attr("is_global"));
    // The mask's own length is the divisor here, not total_number_of_samples. The length check
    // keeps an empty mask from dividing by zero; such a segment gets 0.0 unless it is global.
    if (!global && py::len(mask) > 0) return divide(mask_sum(mask), py::int_(py::len(mask)));
    return py::float_(global ? 1.0 : 0.0);
}

void publish_segment(py::module_ m) {
    sp::ClassBuilder c(kModule, "Segment");
    c.property("volume", volume, "The number of rows in the segment.");
    c.property("volume_percent_total", volume_percent_total, "The segment's share of the rows.");
    py::object text = sp::builtin("str"), integer = sp::builtin("int"), any = sp::typing("Any");
    sp::RecordSpec spec;
    spec.name = "Segment";
    // Frozen stops fields from being reassigned, but the tags set inside can still grow.
    // Pipeline.add_segment depends on that when it merges the tags of a second segment with the
    // same rule.
    spec.frozen = true;
    spec.doc = "A named group of rows with the business rule that selects it, its row mask, tags and counts.";
    spec.fields = {
        {"name", text},
        {"business_rule", text},
        {"mask", any},
        {"tags", sp::typing("Set")[text]},
        {"is_global", sp::builtin("bool"), py::bool_(false)},
        {"number_of_samples", integer, py::int_(0)},
        {"total_number_of_samples", integer, py::int_(0)},
        {"raw_business_rule", text, py::str("")},
        {"parent_segment_business_rule", optional(text), py::none()},
    };
    spec.namespace_ = c.ns;
    sp::make_record(m, spec);
}

// ---------------------------------------------------------------- builders

// A fluent setter: assigns its parameters to the builder fields `fields` (in order) and
// returns the builder.
void setter(sp::ClassBuilder &c, const char *name, std::vector<const char *> params, std::vector<const char *> fields) {
    Params declared;
    for (const char *p : params) declared.push_back({p});
    // The method outlives this call and its argument vectors, so the lambda owns copies of the
    // names.
    std::vector<std::string> names(params.begin(), params.end());
    std::vector<std::string> targets(fields.begin(), fields.end());
    c.method(name, declared, [names, targets](const sp::Args &a) {
        py::object self = a["self"];
        // Parameters and fields are paired by position, so both lists need the same length. In
        // add_measure, the parameter value ends up in the field measure_value.
        for (size_t i = 0; i < names.size(); ++i) self.attr(targets[i].c_str()) = a[names[i].c_str()];
        return self;
    });
}

// A reset method that sets the fields to fresh defaults, in order, and returns the builder.
void resetter(sp::ClassBuilder &c, std::vector<std::pair<const char *, std::function<py::object()>>> defaults) {
    // The defaults are stored as functions and called on each reset, so lists and sets are new
    // every time and are not shared between builders or with records built earlier.
    auto reset = [defaults](py::object self) {
        for (const auto &[field, make] : defaults) self.attr(field) = make();
        return self;
    };
    c.method("reset", {}, [reset](const sp::Args &a) { return reset(a["self"]); });
    // Construction and reset share one routine and differ in the result: Python requires __init__
    // to return None, while reset returns the builder for chaining.
    c.method("__init__", {}, [reset](const sp::Args &a) {
        reset(a["self"]);
        return py::none();
    });
}

// A build method: the record class called with keyword = builder field pairs.
void builder_build(sp::ClassBuilder &c, const char *record, std::vector<std::pair<const char *, const char *>> fields) {
    // The field values are passed on as they are, without copying. A second build without a reset
    // in between therefore gives another record that shares the same mask and tags objects. The
    // record class is looked up when build is called, not when the builder is published.
    c.method("build", {}, [record, fields](const sp::Args &a) {
        py::object self = a["self"];
        py::dict kwargs;
        for (const auto &[keyword, field] : fields) kwargs[keyword] = self.attr(field);
        return sp::cached_attr(kModule, record)(**kwargs);
    });
}

// Replaces one side of the builder's threshold pair.
py::object threshold_side(py::object self, py::object value, bool upper) {
    // The pair is replaced by a new tuple and the other side is carried over: from (0.0, 1.0), an
    // upper value of 0.8 gives (0.0, 0.8). The sides are not compared here, so they may be set in
    // either order; Issue checks them when it is built. The current threshold must be a pair, not
    // None.
    py::object current = self.attr("threshold");
    py::object lower_side = current[py::int_(0)], upper_side = current[py::int_(1)];
    self.attr("threshold") = upper ? py::make_tuple(lower_side, value) : py::make_tuple(value, upper_side);
    return self;
}

void publish_issue_builder(py::module_ m) {
    sp::ClassBuilder c(kModule, "IssueBuilder");
    auto none = [] { return py::object(py::none()); };
    auto nan = [] { return sp::nan64(); };
    // The threshold starts as a full pair, so an issue can be built without setting one. The name
    // starts as None, which Issue refuses, so add_issue_name is the one call that cannot be left
    // out.
    resetter(c, {{"issue_name", none}, {"feature_name", none}, {"segment", none}, {"measure", none},
                 {"measure_value", nan}, {"metric", none}, {"metric_value", nan},
                 {"threshold", [] { return py::object(py::make_tuple(0.0, 1.0)); }}, {"value", none}, {"record", none}});
    setter(c, "add_issue_name", {"issue_name"}, {"issue_name"});
    // The parameter is called issue_name although the value goes to feature_name, and callers
    // using a keyword have to use that name.
    setter(c, "add_feature_name", {"issue_name"}, {"feature_name"});
    setter(c, "add_measure", {"measure", "value"}, {"measure", "measure_value"});
    setter(c, "add_metric", {"metric", "value"}, {"metric", "metric_value"});
    setter(c, "add_segment", {"asegment_name"}, {"segment"});
    setter(c, "add_threshold", {"athreshold"}, {"threshold"});
    c.method("add_upper_threshold", {{"athreshold_upper"}},
             [](const sp::Args &a) { return threshold_side(a["self"], a["athreshold_upper"], true); });
    c.method("add_lower_threshold", {{"athreshold_lower"}},
             [](const sp::Args &a) { return threshold_side(a["self"], a["athreshold_lower"], false); });
    setter(c, "add_value", {"avalue"}, {"value"});
    setter(c, "add_record", {"arecord"}, {"record"});
    // Each pair holds the Issue keyword first and the builder field second. The two differ for
    // name and feature.
    builder_build(c, "Issue", {{"name", "issue_name"}, {"feature", "feature_name"}, {"segment", "segment"},
                               {"measure", "measure"}, {"measure_value", "measure_value"}, {"metric", "metric"},
                               {"metric_value", "metric_value"}, {"threshold", "threshold"}, {"value", "value"},
                               {"record", "record"}});
    sp::FunctionSpec spec = c.spec("from_issue", "A builder loaded from an issue (its value and record excepted).");
    spec.signature = sp::signature({{"cls"}, {"aissue"}});
    py::object from_issue = sp::make_function(spec, [](const sp::Args &a) {
        py::object issue = a["aissue"];
        // Calling cls instead of a fixed class lets a subclass get a builder of its own type, and
        // going through the add methods below respects any it overrides.
        py::object builder = a["cls"]();
        builder.attr("add_issue_name")(issue.attr("name"));
        builder.attr("add_feature_name")(issue.attr("feature"));
        builder.attr("add_metric")(issue.attr("metric"), issue.attr("metric_value"));
        builder.attr("add_measure")(issue.attr("measure"), issue.attr("measure_value"));
        builder.attr("add_threshold")(issue.attr("threshold"));
        builder.attr("add_segment")(issue.attr("segment"));
        return builder;
    });
    // The wrapping supplies cls as the first argument, which is why the signature above declares
    // it.
    c.ns["from_issue"] = sp::builtin("classmethod")(from_issue);
    c.make_class(m, py::tuple(), "Fluent builder of one Issue: reset, add the fields, build.");
}

void publish_segment_builder(py::module_ m) {
    sp::ClassBuilder c(kModule, "SegmentBuilder");
    auto none = [] { return py::object(py::none()); };
    // With the default empty list as mask, a segment that is not global has a volume of 0 and a
    // share of 0.0.
    resetter(c, {{"name", none}, {"business_rule", none}, {"raw_business_rule", none},
                 {"mask", [] { return py::object(py::list()); }}, {"tags", new_set},
                 {"is_global", [] { return py::object(py::bool_(false)); }},
                 {"number_of_samples", [] { return py::object(py::int_(0)); }},
                 {"total_number_of_samples", [] { return py::object(py::int_(0)); }}, {"parent_business_rule", none}});
    setter(c, "add_name", {"segment_name"}, {"name"});
    setter(c, "add_business_rule", {"business_rule"}, {"business_rule"});
    setter(c, "add_raw_business_rule", {"business_rule"}, {"raw_business_rule"});
    // Setting a mask also sets the sample count: [True, False, True] gives 2. A later
    // add_number_of_samples replaces that count, and an earlier one is overwritten. A mask of None
    // leaves the count untouched.
    c.method("add_mask", {{"mask"}}, [](const sp::Args &a) {
        py::object self = a["self"], mask = a["mask"];
        // The count first: a mask numpy cannot sum leaves the builder as it was.
        if (!mask.is_none()) self.attr("number_of_samples") = sp::numpy().attr("sum")(mask);
        self.attr("mask") = mask;
        return self;
    });
    setter(c, "add_parent_business_rule", {"business_rule"}, {"parent_business_rule"});
    // The given value becomes the whole tags field, so it should be the complete set; a second
    // call replaces the first.
    setter(c, "add_tag", {"tag"}, {"tags"});
    setter(c, "add_global_tag", {"global_tag"}, {"is_global"});
    setter(c, "add_number_of_samples", {"number_of_samples"}, {"number_of_samples"});
    setter(c, "add_total_number_of_samples", {"total_number_of_samples"}, {"total_number_of_samples"});
    // Names agree on both sides except for parent_segment_business_rule, which is filled from the
    // builder field parent_business_rule.
    builder_build(c, "Segment", {{"name", "name"}, {"business_rule", "business_rule"},
                                 {"raw_business_rule", "raw_business_rule"},
                                 {"parent_segment_business_rule", "parent_business_rule"}, {"mask", "mask"},
                                 {"tags", "tags"}, {"is_global", "is_global"},
                                 {"number_of_samples", "number_of_samples"},
                                 {"total_number_of_samples", "total_number_of_samples"}});
    c.make_class(m, py::tuple(), "Fluent builder of one Segment: reset, add the fields, build.");
}

py::object find_segment_parent(const sp::Args &a) {
    py::object parent_rule = a["asegment"].attr("parent_segment_business_rule");
    // Returning early matters, because a listed segment whose raw rule is None would otherwise
    // compare equal to the missing parent rule.
    if (parent_rule.is_none()) return py::none();
    // The match is on raw_business_rule, not business_rule, and with several equal rules the first
    // in the list wins.
    for (py::handle candidate : a["segment_list"])
        if (py::object(candidate.attr("raw_business_rule")).equal(parent_rule)) return py::reinterpret_borrow<py::object>(candidate);
    return py::none();
}

}  // namespace

void publish(py::module_ m) {
    publish_issue(m);
    publish_issue_aggregate(m);
    publish_segment(m);
    publish_issue_builder(m);
    publish_segment_builder(m);
    // The signature below refers to the Segment class, so publish_segment has to come before this
    // point. The builders look up their records at build time and do not depend on this order.
    py::object segment = m.attr("Segment");
    sp::def(m,
            {"find_segment_parent", "", "",
             "The first listed segment whose raw business rule is the parent rule of `asegment`, or None.",
             sp::signature({{"asegment", sp::no_default(), sp::Kind::positional_or_keyword, segment},
                            {"segment_list", sp::no_default(), sp::Kind::positional_or_keyword,
                             sp::typing("List")[segment]}})},
            find_segment_parent);
}

// Both methods must be the published ones. If a class replaces either, both kinds of count go
// through Python. The decision is made once, when the counter is created.
AggregateCounter::AggregateCounter(py::object aggregate)
    : aggregate_(std::move(aggregate)), direct_(sp::keeps_method(aggregate_, "add_issue_found", published_found) &&
                                                sp::keeps_method(aggregate_, "add_issue_tested", published_tested)) {}

void AggregateCounter::found(py::handle issue) const {
    if (direct_) count_found(aggregate_, issue);
    else aggregate_.attr("add_issue_found")(issue);
}

void AggregateCounter::tested() const {
    // Just the total rises, exactly as in the published add_issue_tested; issues_found stays as it
    // is.
    if (direct_) count_up(aggregate_, counter_names().total);
    else aggregate_.attr("add_issue_tested")();
}

}  // namespace ruko::pipeline_output

