/*
 * Records on the running pipeline what a root-cause search found. RootCauseRun::record grows a
 * tree, reads its full and critical segment maps, has SegmentLabels number the business rules,
 * fetches the aggregate for the callable and side, and hands the lot to update_segments. That
 * function adds a segment per label, then an issue where the rule is critical or a tested count
 * where it is not. Labels and aggregates last as long as the run object, so trees whose labels
 * must agree have to share one RootCauseRun.
 */
#include "ruko/pipelines/pipeline_steps/utils.h"

#include <cmath>

#include "ruko/pipeline_output.h"

namespace ruko::pipelines::pipeline_steps::utils {
namespace sp = ruko::support;

namespace {
using pipeline_output::output;

// Whether the root segment ("all") of a tree's segments scores NaN and holds at least
// `min_rows` rows (None: any number).
bool nan_root(py::handle all_segments, py::handle min_rows) {
    // The presence check comes first, since indexing a map that lacks "all" would fail.
    if (!sp::contains(all_segments, py::str("all"))) return false;
    py::object root = all_segments[py::str("all")];
    py::object score = root.attr("score");
    // None is ruled out before the conversion because Python's float() raises on it; an ordinary
    // score such as 0.3 ends here too.
    if (score.is_none() || !std::isnan(py::float_(score).cast<double>())) return false;
    return min_rows.is_none() || sp::compare(root.attr("number_of_samples"), min_rows, Py_GE);
}
}  // namespace

// Goes from label to rule to summary: a label in `segment_masks` gives its rule, and the rule is
// the key into both `all_segments` and `critical_segments`. With an aggregate present, a label
// ends in either add_issue_found or add_issue_tested, so found and tested together add up to the
// number of labels.
void update_segments(const TreeFindings &tree, py::object pipeline, py::object issue_name, py::object threshold_interval,
                     py::object feature, py::object metric, py::object measure, py::object issue_aggregate) {
    // One builder of each kind serves the whole loop, which is why both chains below start with
    // reset.
    py::object segment_builder = output("SegmentBuilder")();
    py::object issue_builder = output("IssueBuilder")();
    // A metric names the segments it found rather than a measure; with neither they carry no tag.
    py::object tag = !metric.is_none() ? py::object(metric.attr("__name__"))
                     : !measure.is_none() ? py::object(measure.attr("__name__"))
                                          : py::object();
    for (py::handle label : tree.segment_masks) {
        py::object rule = tree.segment_business_rules[label];
        py::object summary = tree.all_segments[rule];
        py::object b = segment_builder.attr("reset")()
                           .attr("add_name")(label)
                           .attr("add_business_rule")(rule)
                           .attr("add_mask")(summary.attr("business_rule_or_mask"))
                           .attr("add_raw_business_rule")(summary.attr("raw_business_rule"))
                           .attr("add_parent_business_rule")(summary.attr("parent_business_rule"))
                           .attr("add_number_of_samples")(summary.attr("number_of_samples"))
                           .attr("add_total_number_of_samples")(summary.attr("total_number_of_samples"));
        // A default-made py::object holds a null pointer and tests false here; py::none() would
        // test true and be added as a tag.
        if (tag) {
            py::set tags;
            tags.add(tag);
            b = b.attr("add_tag")(tags);
        }
        // The segment is added before its issue because the issue refers to it by the value
        // add_segment returns, not by the label.
        py::object stored_name = pipeline.attr("add_segment")(b.attr("build")());
        if (tree.critical_segments.contains(rule)) {
            py::object score = summary.attr("score");
            py::object ib = issue_builder.attr("reset")()
                                .attr("add_issue_name")(issue_name)
                                .attr("add_segment")(stored_name)
                                .attr("add_threshold")(threshold_interval);
            // The score is stored under whichever of metric and measure is given; if both are, it
            // goes under both, while the tag above takes the metric's name.
            if (!metric.is_none()) ib = ib.attr("add_metric")(metric, score);
            if (!measure.is_none()) ib = ib.attr("add_measure")(measure, score);
            if (!feature.is_none()) ib = ib.attr("add_feature_name")(feature);
            py::object issue = ib.attr("build")();
            pipeline.attr("add_issue")(issue);
            if (!issue_aggregate.is_none()) issue_aggregate.attr("add_issue_found")(issue);
        } else if (!issue_aggregate.is_none()) {
            issue_aggregate.attr("add_issue_tested")();
        }
    }
}

// `existing_` and `next_` carry over between calls. If a first tree has the rules "all" and "x <
// 3", they get 0 and 1; a second tree with "all" and "x < 5" then gets 0 and 2, so labels within
// one tree need not be consecutive.
TreeFindings SegmentLabels::label(py::object all_segments, py::object critical_segments) {
    py::dict masks, rules;
    // Copying into a plain dict lets pybind11 iterate over any mapping the tree returns, in that
    // mapping's order.
    for (auto item : py::reinterpret_borrow<py::dict>(sp::builtin("dict")(all_segments))) {
        py::object label;
        if (existing_.contains(item.first)) {
            label = existing_[item.first];
        } else {
            label = py::int_(next_++);
            existing_[item.first] = label;
        }
        masks[label] = item.second;
        rules[label] = item.first;
    }
    return {masks, rules, all_segments, critical_segments};
}

py::object RootCauseRun::aggregate(py::object callable, bool above, py::object name, bool is_metric,
                                   py::object interval) {
    // The key is the callable's name, not the object. The same name on the other side gets its own
    // aggregate, while a later call with the same name and side gets the first one back, still
    // with its original issue name and interval.
    py::tuple key = py::make_tuple(callable.attr("__name__"), py::bool_(above));
    if (aggregates_.contains(key)) return aggregates_[key];
    py::dict kw;
    kw["name"] = name;
    kw[is_metric ? "metric" : "measure"] = callable;
    py::object made = output("IssueAggregate")(**kw);
    made.attr("threshold") = interval;
    aggregates_[key] = made;
    // Done on creation only, so further trees on this side do not add the aggregate to the
    // pipeline again.
    pipeline_.attr("add_aggregate_issue")(made);
    return made;
}

py::object RootCauseRun::record(py::object tree, bool above, py::object issue_name, py::object interval,
                                py::object callable, bool is_metric, py::object feature, bool nan_root_is_issue,
                                py::object nan_root_min_rows) {
    // The tree has to be grown before the two reads below ask for its segments.
    tree.attr("build_decision_tree")();
    py::object critical = tree.attr("get_segments")();
    // This asks for the segments below the minimum as well, so they are labelled and recorded too,
    // and counted as tested unless critical.
    py::object all = tree.attr("get_all_segments")(py::arg("include_segments_below_min") = true);
    // A NaN score is never above a threshold, so the tree itself cannot report it.
    if (nan_root_is_issue && above && nan_root(all, nan_root_min_rows)) {
        // The root goes into a copy, leaving the map the tree handed out unchanged. nan_root has
        // already confirmed that "all" exists, and update_segments will now find it among the
        // critical rules and build an issue with the NaN score.
        py::dict marked = sp::builtin("dict")(critical);
        marked["all"] = all["all"];
        critical = marked;
    }
    TreeFindings findings = labels_.label(all, critical);
    py::object counted = aggregate(callable, above, issue_name, is_metric, interval);
    // One of metric and measure is the callable and the other None, so an issue carries its score
    // under a single heading.
    update_segments(findings, pipeline_, issue_name, interval, feature, is_metric ? callable : py::none(),
                    is_metric ? py::none() : callable, counted);
    return counted;
}

// Ignoring both sides gives an empty list, so a loop over it does nothing; ignoring just the lower
// side gives {true}.
std::vector<bool> searched_sides(bool ignore_lower, bool ignore_upper) {
    std::vector<bool> sides;
    if (!ignore_lower) sides.push_back(false);
    if (!ignore_upper) sides.push_back(true);
    return sides;
}

py::object interval_for(py::handle lookup, py::handle name, py::object fallback) {
    // A None lookup is caught first, as it can be neither searched nor indexed; a name without an
    // entry gets the fallback instead of a KeyError.
    if (!lookup.is_none() && sp::contains(lookup, name))
        return lookup[name];
    return fallback;
}

py::object two_percent_of(py::handle rows) {
    // For 120 rows, 2.4 becomes 3.0; for 0 rows the result is 0.0.
    return sp::cached_attr("numpy", "ceil")(sp::multiply(rows, py::float_(0.02)));
}

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    // The segment records load numpy: their annotations are made on the first read of the signature.
    const char *segment_types = "ruko.algorithms.segment_types";
    py::object segment_dict = sp::deferred_attr(segment_types, "SegmentSummaryDict");
    py::object summaries = sp::deferred([segment_types] {
        return sp::typing("Dict")[py::make_tuple(sp::builtin("int"), sp::cached_attr(segment_types, "SegmentSummary"))];
    });
    py::object dict_of = sp::typing("Dict");
    py::object optional = sp::typing("Optional");
    py::object text = sp::builtin("str"), integer = sp::builtin("int");
    using sp::Kind;
    auto p = [](const char *name, py::object annotation, py::object d = sp::no_default()) {
        return sp::Param{name, std::move(d), Kind::positional_or_keyword, std::move(annotation)};
    };
    py::object float_type = sp::builtin("float");
    // This is the positional order for Python callers. The lambda below reads the arguments back
    // by these exact names, `athreshold_interval` included, so a rename has to be made in both
    // places.
    std::vector<sp::Param> params{
        p("segment_masks", summaries),
        p("segment_business_rules", dict_of[py::make_tuple(integer, text)]),
        p("all_segments", segment_dict),
        p("critical_segments", segment_dict),
        p("pipeline", sp::cached_attr("ruko.pipeline", "Pipeline")),
        p("issue_name", text),
        p("athreshold_interval", sp::typing("Tuple")[py::make_tuple(float_type, float_type)]),
        p("feature", optional[text], py::none()),
        p("metric", optional[sp::typing("Callable")], py::none()),
        p("measure", optional[sp::typing("Callable")], py::none()),
        p("issue_aggregate", optional[sp::cached_attr("ruko.pipeline_output", "IssueAggregate")], py::none())};
    sp::def(m,
            sp::with_signature({"update_segments", module, "",
                                "Record every labelled segment of a grown tree on the pipeline, an issue for each one "
                                "among the critical segments, and count them found or tested on the aggregate."},
                               params, py::none()),
            [](const sp::Args &a) -> py::object {
                // The braces fill TreeFindings by position: masks, rules, all segments, critical
                // segments. All four are plain py::object, so a swapped pair would still compile.
                update_segments({a["segment_masks"], a["segment_business_rules"], a["all_segments"], a["critical_segments"]},
                                a["pipeline"], a["issue_name"], a["athreshold_interval"], a["feature"], a["metric"],
                                a["measure"], a["issue_aggregate"]);
                return py::none();
            });
    sp::set_all(m, {"update_segments"});
}
}  // namespace ruko::pipelines::pipeline_steps::utils
