#include "ruko/algorithms/candidate_walker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "kernels/parallel.h"
#include "kernels/pytext.h"
#include "kernels/thresholds.h"
#include "ruko/algorithms/concept_drift_decision_tree.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

namespace ruko::algorithms::walker {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

using sp::truthy;

// Whether column j of `table` is an integer column holding an integer beyond 2**53 in magnitude,
// which a float64 array cannot hold exactly; found once per table by the trees of a root-cause
// scan, else once per tree.
bool holds_wide_integers(py::handle self, py::handle table, size_t j) {
    py::object shared = cm::scan_part(self, "wide_integers");
    py::dict kept = shared.is_none() ? native::wide_integer_columns(self) : py::dict(shared);
    py::int_ at(j);
    if (kept.contains(at)) {
        py::tuple held = kept[at];
        if (py::object(held[0]).is(table)) return truthy(held[1]);
    }
    py::object column = table.attr("iloc").attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
    std::string kind = py::str(column.attr("dtype").attr("kind"));
    bool wide = false;
    if ((kind == "i" || kind == "u") && py::len(column) > 0) {
        py::int_ edge(std::int64_t(1) << 53);
        wide = cm::compare(column.attr("max")(), edge, Py_GT) ||
               (kind == "i" && cm::compare(column.attr("min")(), -edge, Py_LT));
    }
    kept[at] = py::make_tuple(table, py::bool_(wide));
    return wide;
}

// The row's own value where the table's array, float64 for a table mixing integers and floats,
// cannot hold every integer of an integer column (one beyond 2**53 in magnitude): a split then
// names that integer and not its rounded neighbourhood, and each other value of the column is
// written as the integer it is too (7, not 7.0), because the evaluator compares a list of values
// that holds a float in float64, where the wide integers run together. Any other value is kept:
// a column wholly inside +-2**53 keeps the float texts it always had.
py::object own_integer(py::handle self, py::handle table, std::int64_t row, size_t j, py::object value) {
    if (!py::isinstance(value, sp::cached_attr("numpy", "floating")) || std::isnan(sp::as_double(value))) return value;
    if (!holds_wide_integers(self, table, j)) return value;
    return table.attr("iloc").attr("__getitem__")(py::make_tuple(row, j));
}
using cm::item;

// A log text from its parts, formed in one buffer: literal text as it is, an object as str()
// gives it, a native score as str() gives the float, a native count as str() gives the int.
void put(std::string &out, const char *part) { out += part; }
void put(std::string &out, const std::string &part) { out += part; }
void put(std::string &out, py::handle part) { sp::append_text(out, part); }
void put(std::string &out, double part) { kernels::append_float(out, part); }
void put(std::string &out, std::int64_t part) { kernels::append_int(out, part); }
template <typename... Parts> py::str text(const Parts &...parts) {
    std::string out;
    (put(out, parts), ...);
    return py::str(out);
}
py::object own(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// The lines a tree's scoring writes per candidate whose sides pass its floor: "<split> =
// n<members><split> = m members", "<left head><split> is <left>", "<right head><split><right
// close><right>"; a head names the score feature where `with_feature`. The scoring returns numpy
// floats where `numpy_scores`, else Python floats. Before them, where given, `side_detail` writes
// what scoring each side with a score writes, from the side's statistics.
using SideDetail = void (*)(py::handle self, const kernels::SideModel &model, const double *stats);
struct SideLines {
    const char *module, *tree;
    const char *members;
    const char *left_head, *right_head, *right_close;
    bool with_feature, numpy_scores;
    SideDetail side_detail = nullptr;
};
void concept_tables(py::handle self, const kernels::SideModel &model, const double *stats) {
    if (const auto *sides = dynamic_cast<const kernels::ConceptDriftSides *>(&model))
        concept_drift_decision_tree::log_side_tables(self, *sides, stats);
}
const char *const kBiasMembers = " members ,                          not ";
// The trees whose log the walk writes from the kernel's record. (The correlation and proxy
// trees' Pearson sides sum in another order than the measure: their logged sides are scored again
// by the measure's arithmetic, see `as_called`.)
const SideLines kSideLines[] = {
    {"ruko.algorithms.drift_decision_tree", "RukoDriftDecisionTree", " members not ", "where ", "where not (", ") is ",
     true, true},
    {"ruko.algorithms.metric_decision_tree", "RukoMetricDecisionTree", " members not ", "Score where ",
     "Score where not (", ") is ", false, true},
    {"ruko.algorithms.bias_decision_trees", "RukoSkewDecisionTree", kBiasMembers, "where ", "where not (", " is ",
     true, false},
    {"ruko.algorithms.bias_decision_trees", "RukoCorrelationDecisionTree", kBiasMembers, "where ", "where not (", " is ",
     true, true},
    {"ruko.algorithms.bias_decision_trees", "RukoProxyDecisionTree", kBiasMembers, "where ", "where not (", " is ",
     true, true},
    {"ruko.algorithms.concept_drift_decision_tree", "RukoConceptDriftDecisionTree", "  members, not ", "where ",
     "where not (", " is ", true, true, concept_tables},
};

const SideLines *side_lines_of(py::handle self) {
    for (const SideLines &s : kSideLines)
        if (py::isinstance(self, sp::cached_attr(s.module, s.tree))) return &s;
    return nullptr;
}

// std::lower_bound over sorted `values` without branches on the comparisons, which a column's
// rows take at random.
size_t first_not_below(const std::vector<double> &values, double v) {
    if (values.empty()) return 0;
    const double *base = values.data();
    for (size_t n = values.size(); n > 1;) {
        size_t half = n / 2;
        base += static_cast<size_t>(base[half - 1] < v) * half;
        n -= half;
    }
    return static_cast<size_t>(base - values.data()) + (*base < v ? 1 : 0);
}

// Where candidates come from and how they score: the hooks, or the kernel's record.
struct Walk {
    py::object self, anode;
    const KernelTrace *trace;
    const SideLines *lines = nullptr;
    py::object best_score = py::none(), best = py::none();
    size_t next = 0;  // the next searched column of the trace
    bool logging;
    py::object write;  // the logger's debug method, looked up once per walk
    bool rescoring = false;  // rescores(trace->rule)
    std::string head;  // "Score for feature <score feature> ", made once per walk

    template <typename Make> void debug(Make &&make) {
        if (logging) write(make());
    }

    // The engine's own better_split_score where the kernel searched (the hook is then not
    // overridden), else the hook.
    bool maximize = true;
    void offer(py::handle feature, py::handle value, py::object score) {
        bool better = trace ? cm::compare_scores(score, best_score, maximize) == 1
                            : truthy(self.attr("better_split_score")(score, best_score));
        if (better) {
            debug([&] { return text("Previous Best Split \"", best, "\""); });
            best_score = score;
            best = py::make_tuple(feature, value, score);
        }
    }

    // The candidates of one searched column as lanes, and the node's rows (ascending) by lane:
    // a continuous column's lanes are its candidates by threshold, a row's bin b the first whose
    // threshold it does not pass (the row is on the left of lanes b..); a categorical column's
    // lanes are its candidates, a row's bin the lane of its code (on the left of that lane only).
    // Bin `lanes`: on the right of every lane (a missing value, which equals nothing and fails
    // every at-most test); kNeither: on no side.
    static constexpr std::uint32_t kNeither = UINT32_MAX;
    struct Lanes {
        bool prefix = false;
        std::vector<std::uint32_t> lane_of;  // per candidate, in the trace's order
        std::vector<std::uint32_t> rows, bins;
    };
    Lanes lanes_of(size_t k) const {
        Lanes lanes;
        const std::vector<kernels::SplitCandidate> &candidates = trace->results[k].trace;
        const kernels::SplitColumn &column = trace->views[k];
        const kernels::SplitNode &n = trace->node.view;
        const size_t count = candidates.size();
        lanes.prefix = !column.categorical;
        lanes.lane_of.assign(count, 0);
        lanes.rows.resize(n.count);
        lanes.bins.resize(n.count);
        std::vector<double> thresholds;
        std::vector<std::uint32_t> lane_of_code(column.categorical ? column.categories : 0, static_cast<std::uint32_t>(count));
        if (column.categorical) {
            for (size_t i = 0; i < count; ++i) {
                lanes.lane_of[i] = static_cast<std::uint32_t>(i);
                if (candidates[i].code >= 0) lane_of_code[static_cast<size_t>(candidates[i].code)] = static_cast<std::uint32_t>(i);
            }
        } else {
            std::vector<size_t> order(count);
            for (size_t i = 0; i < count; ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](size_t a, size_t b) { return candidates[a].threshold < candidates[b].threshold; });
            for (size_t lane = 0; lane < count; ++lane) {
                lanes.lane_of[order[lane]] = static_cast<std::uint32_t>(lane);
                thresholds.push_back(candidates[order[lane]].threshold);
            }
        }
        for (size_t i = 0; i < n.count; ++i) {
            auto r = static_cast<size_t>(n.rows[i]);
            std::uint32_t b;
            if (column.categorical) {
                b = column.codes[r] < 0 ? static_cast<std::uint32_t>(count) : lane_of_code[static_cast<size_t>(column.codes[r])];
            } else if (std::isnan(column.values[r])) {
                b = trace->rule.right_is_greater ? kNeither : static_cast<std::uint32_t>(count);
            } else {
                b = static_cast<std::uint32_t>(first_not_below(thresholds, column.values[r]));
            }
            lanes.rows[i] = static_cast<std::uint32_t>(r);
            lanes.bins[i] = b;
        }
        return lanes;
    }

    // What the walk reads of each searched column beside the kernel's record, made for every
    // column at once on worker threads (the GIL released): each candidate's lane; where the tree
    // writes what scoring each side writes, the statistics of both sides of every lane (`width`
    // doubles per lane and side, merged from per-bin sums); where the model's sums differ from the
    // measure's in the last bits, both side scores of every lane by the measure's own arithmetic.
    struct ColumnSides {
        std::vector<std::uint32_t> lane_of;
        std::vector<double> left_stats, right_stats, left_exact, right_exact;
    };
    std::vector<ColumnSides> sides;
    const ColumnSides &sides_of(size_t k) {
        if (sides.empty()) prepare_sides();
        return sides[k];
    }
    void prepare_sides() {
        const kernels::SideModel &model = *trace->rule.model;
        const bool stats = lines && lines->side_detail && logging, exact = rescoring;
        const size_t w = model.width();
        sides.resize(trace->results.size());
        sp::without_gil([&] {
            kernels::for_tasks(sides.size(), kernels::worker_count(), [&](size_t k) {
                const size_t count = trace->results[k].trace.size();
                if (count == 0) return;
                Lanes lanes = lanes_of(k);
                ColumnSides &s = sides[k];
                if (stats) {
                    std::vector<double> binned((count + 1) * w);
                    for (size_t b = 0; b <= count; ++b) model.clear(binned.data() + b * w);
                    for (size_t i = 0; i < lanes.rows.size(); ++i)
                        if (lanes.bins[i] != kNeither) model.add(lanes.rows[i], binned.data() + lanes.bins[i] * w);
                    s.left_stats.assign(count * w, 0.0);
                    s.right_stats.assign(count * w, 0.0);
                    for (size_t l = 0; l < count; ++l) {
                        double *into_left = s.left_stats.data() + l * w, *into_right = s.right_stats.data() + l * w;
                        model.clear(into_left);
                        model.clear(into_right);
                        for (size_t b = 0; b <= count; ++b)
                            model.merge((lanes.prefix ? b <= l : b == l) ? into_left : into_right, binned.data() + b * w);
                    }
                }
                if (exact) {
                    s.left_exact.assign(count, 0.0);
                    s.right_exact.assign(count, 0.0);
                    model.exact_sides(lanes.rows.data(), lanes.bins.data(), lanes.rows.size(), count, lanes.prefix,
                                      s.left_exact.data(), s.right_exact.data());
                }
                s.lane_of = std::move(lanes.lane_of);
            });
        });
    }
    size_t lane(const ColumnSides &s, size_t k, const kernels::SplitCandidate &c) const {
        return s.lane_of[static_cast<size_t>(&c - trace->results[k].trace.data())];
    }
    const double *side_stats(size_t k, const kernels::SplitCandidate &c, bool left) {
        const ColumnSides &s = sides_of(k);
        return (left ? s.left_stats : s.right_stats).data() + lane(s, k, c) * trace->rule.model->width();
    }

    // The candidate with the side scores its calls compute, where the model's sums differ from
    // the measure's in the last bits: each side scored by the measure's own arithmetic, the sides
    // combined as the bias trees' scoring combines them.
    kernels::SplitCandidate as_called(size_t k, const kernels::SplitCandidate &searched) {
        const kernels::ScoreRule &rule = trace->rule;
        kernels::SplitCandidate c = searched;
        if (!rescoring || !c.scored) return c;
        const ColumnSides &s = sides_of(k);
        size_t at = lane(s, k, searched);
        double left = s.left_exact[at], right = s.right_exact[at];
        c.left_score = left;
        c.right_score = right;
        bool left_big = c.left_rows >= rule.min_samples, right_big = c.right_rows >= rule.min_samples;
        if (left_big == right_big) c.score = right > left ? right : left;
        else c.score = left_big ? left : right;
        return c;
    }

    // A kernel candidate's score as its scoring call returns it, after the lines that call writes.
    py::object recorded(const kernels::SplitCandidate &searched, const kernels::SplitColumn &column, py::handle feature,
                        const char *symbol, py::handle value) {
        const kernels::ScoreRule &rule = trace->rule;
        kernels::SplitCandidate c = as_called(searched_at(column), searched);
        double floor = rule.combine == kernels::Combine::root_cause ? rule.side_floor : 2.0;
        if (lines && c.left_rows >= floor && c.right_rows >= floor) {
            if (lines->side_detail && logging)
                for (bool left : {true, false})
                    if (left ? c.left_scored : c.right_scored)
                        lines->side_detail(self, *rule.model, side_stats(searched_at(column), searched, left));
            auto side = [](bool scored, double v) {
                std::string out;
                if (scored) put(out, v);
                else out = "None";
                return out;
            };
            auto whole = [](double v) { return static_cast<std::int64_t>(v); };
            std::string split;
            put(split, feature);
            put(split, " ");
            put(split, symbol);
            put(split, " ");
            put(split, value);
            if (lines->with_feature && head.empty()) head = std::string(text("Score for feature ", self.attr("score_feature"), " "));
            debug([&] { return text(split, " = ", whole(c.left_rows), lines->members, split, " = ", whole(c.right_rows), " members"); });
            debug([&] { return text(head, lines->left_head, split, " is ", side(c.left_scored, c.left_score)); });
            debug([&] { return text(head, lines->right_head, split, lines->right_close, side(c.right_scored, c.right_score)); });
        }
        if (!c.scored) return py::none();
        return lines && !lines->numpy_scores ? py::object(py::float_(c.score)) : sp::float64(c.score);
    }

    // The value the tree's x array holds at `row` of column j, as table_value gives it: the
    // column's value converted to the type the whole table converts to (found once per walk).
    py::object dtype;
    py::object x_value(std::int64_t row, size_t j) {
        py::object table = self.attr("_x_table");
        if (!dtype) dtype = table.attr("iloc").attr("__getitem__")(py::slice(0, 0, 1)).attr("to_numpy")().attr("dtype");
        py::object column = table.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
        py::object one = column.attr("iloc").attr("__getitem__")(py::slice(row, row + 1, 1));
        return own_integer(self, table, row, j, one.attr("to_numpy")(py::arg("dtype") = dtype).attr("__getitem__")(0));
    }

    // The searched column whose view is `column`.
    size_t searched_at(const kernels::SplitColumn &column) const {
        return static_cast<size_t>(&column - trace->views.data());
    }

    // The searched column of the trace at tree column j.
    size_t searched(size_t j) {
        while (next < trace->positions.size() && trace->positions[next] < j) ++next;
        if (next >= trace->positions.size() || trace->positions[next] != j)
            sp::raise_value_error("The kernel did not search column " + std::to_string(j));
        return next;
    }
};

// The codes of the values a column holds among the node's candidate rows: ascending, the
// missing value (-1) last.
std::vector<std::int64_t> node_codes(const kernels::SplitColumn &column, const native::Node &n) {
    std::vector<char> seen(column.categories + 1, 0);
    for (size_t i = 0; i < n.view.count; ++i) {
        auto r = static_cast<size_t>(n.view.rows[i]);
        if (r >= n.view.candidate_rows_end) continue;
        std::int32_t c = column.codes[r];
        seen[c < 0 ? column.categories : static_cast<size_t>(c)] = 1;
    }
    std::vector<std::int64_t> codes;
    for (size_t c = 0; c < column.categories; ++c)
        if (seen[c]) codes.push_back(static_cast<std::int64_t>(c));
    if (seen[column.categories]) codes.push_back(-1);
    return codes;
}

void walk_categorical(Walk &w, size_t j, py::handle f) {
    py::object self = w.self, anode = w.anode;
    py::list items;
    std::vector<const kernels::SplitCandidate *> recorded;
    if (w.trace) {
        size_t k = w.searched(j);
        const kernels::SplitColumn &view = w.trace->views[k];
        std::map<std::int64_t, const kernels::SplitCandidate *> by_code;
        for (const kernels::SplitCandidate &c : w.trace->results[k].trace) by_code[c.code] = &c;
        for (std::int64_t code : node_codes(view, w.trace->node)) {
            py::object value = w.x_value(native::row_with_code(view, w.trace->node, code), j);
            items.append(code < 0 ? sp::missing_text_as_nan(value) : value);
            auto found = by_code.find(code);
            recorded.push_back(found == by_code.end() ? nullptr : found->second);
        }
    } else {
        items = native::categories(self.attr("get_x_masked_feature")(anode, f));
    }
    w.debug([&] { return text("Testing split on categorical colummn \"", f, "\""); });
    w.debug([&] { return text("\"", f, "\" split values =  ", items); });
    if (py::len(items) <= 1) {
        w.debug([] { return py::str("No split"); });
        return;
    }
    for (size_t i = 0; i < py::len(items); ++i) {
        py::object v = items[i];
        py::object score;
        if (!w.trace) score = self.attr("score_split_categorical")(anode, v, f);
        else if (recorded[i]) score = w.recorded(*recorded[i], w.trace->views[w.searched(j)], f, "==", v);
        else score = py::none();
        w.debug([&] { return text("Split Score = ", score); });
        w.offer(f, v, score);
    }
}

// Whether the median of the node's present values in the column (numpy's: the mean of the two
// middle values of an even count) equals their largest, read from the kernel's column.
bool median_is_max(const kernels::SplitColumn &column, const native::Node &n) {
    std::vector<double> v;
    for (size_t i = 0; i < n.view.count; ++i) {
        auto r = static_cast<size_t>(n.view.rows[i]);
        if (r < n.view.candidate_rows_end && !std::isnan(column.values[r])) v.push_back(column.values[r]);
    }
    if (v.empty()) return false;
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    double median = v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2.0;
    return median == v.back();
}

void walk_continuous(Walk &w, size_t j, py::handle f) {
    py::object self = w.self, anode = w.anode;
    w.debug([&] { return text("Testing split on continuous colummn ", f); });
    double min_samples = sp::cast<double>(self.attr("min_samples"), "min_samples");
    double rows = sp::cast<double>(anode.attr("number_of_samples"), "number_of_samples");
    py::object values = py::none();
    auto node_values = [&] {
        if (values.is_none()) values = self.attr("get_x_masked_feature")(anode, f);
        return values;
    };
    py::list row_values;
    const std::vector<kernels::SplitCandidate> *recorded = nullptr;
    if (w.trace) {
        recorded = &w.trace->results[w.searched(j)].trace;
        for (const kernels::SplitCandidate &c : *recorded) row_values.append(py::float_(c.threshold));
    } else {
        row_values = sp::to_list(native::thresholds(node_values(), min_samples, rows, kernels::ThresholdPreset::table).values);
    }
    if (py::len(row_values) == 0) {
        w.debug([] { return py::str("No split"); });
        return;
    }
    double step = kernels::quantile_step(min_samples, rows);
    std::vector<double> fractions = kernels::quantile_fractions(step);
    w.debug([&] { return text("Quantile Step = ", step); });
    w.debug([&] { return text("Quantiles = ", sp::to_list(fractions)); });
    if (fractions.empty() && w.logging) {
        // The fallback moved the threshold off the maximum: say which values forced it.
        bool at_max;
        if (w.trace) {
            at_max = median_is_max(w.trace->views[w.searched(j)], w.trace->node);
        } else {
            py::module_ np = sp::numpy();
            py::object v = np.attr("asarray")(node_values(), py::arg("dtype") = "float64");
            py::object present = v.attr("__getitem__")(np.attr("isnan")(v).attr("__invert__")());
            at_max = cm::compare(np.attr("median")(present), np.attr("max")(present), Py_EQ);
        }
        if (at_max)
            w.debug([&] { return text("Split Issues on ", f, " = ",
                                      sp::cached_attr("collections", "Counter")(node_values())); });
    }
    w.debug([&] { return text(f, " split values =  ", row_values, " , ", static_cast<std::int64_t>(py::len(row_values))); });
    for (size_t i = 0; i < py::len(row_values); ++i) {
        py::object t = row_values[i];
        py::object score = recorded ? w.recorded((*recorded)[i], w.trace->views[w.searched(j)], f, "<=", t)
                                    : self.attr("score_split_continuous")(anode, t, f);
        w.debug([&] { return text("Split Score at ", t, " = ", score); });
        w.offer(f, t, score);
    }
}

// ---------------------------------------------------------------- the dataset engine's walk

template <typename Make> void dataset_debug(py::handle self, Make &&make) {
    py::object logger = self.attr("logger");
    if (cm::debug_enabled(logger)) logger.attr("debug")(make());
}

struct DatasetWalk {
    py::object self, node;
    py::object best_score = py::none(), best = py::none();
};

void offer(DatasetWalk &s, py::handle feature, py::handle value, py::handle split, bool continuous) {
    py::tuple parts = unpack(split, 4);
    py::tuple sides = unpack(parts[2], 2);
    py::object score = parts[3];
    dataset_debug(s.self, [&] {
        if (continuous) return text("Split Score at ", value, " = ", score);
        return text("Split Score = ", score);
    });
    py::object held = s.best.is_none() ? py::object(py::none()) : item(s.best, 0);
    if (truthy(s.self.attr("better_split_score")(score, s.best_score, parts[0], held))) {
        dataset_debug(s.self, [&] { return text("Previous Best Split \"", s.best, "\""); });
        s.best_score = score;
        s.best = py::make_tuple(parts[0], parts[1], feature, value, score, py::make_tuple(sides[0], sides[1]));
    }
}

py::object walk_dataset_calls(py::handle self_, py::handle anode) {
    DatasetWalk s{py::reinterpret_borrow<py::object>(self_), py::reinterpret_borrow<py::object>(anode)};
    py::object self = s.self, x = self.attr("x"), data = anode.attr("x_dataset");
    py::object seg = self.attr("dataset_segment"), mask = anode.attr("x_mask");
    auto query = [&](const char *op, py::handle f) {
        return data.attr(op)(py::arg("name") = f, py::arg("dataset_segment") = seg, py::arg("mask") = mask);
    };
    for (py::handle f : x.attr("feature_names")) {
        if (!truthy(self.attr("is_split_feature")(f))) continue;
        if (truthy(x.attr("is_categorical_feature")(f))) {
            py::object categories = query("get_feature_categories", f);
            dataset_debug(self, [&] { return text("Testing split on categorical column \"", f, "\""); });
            dataset_debug(self, [&] { return text("'", f, "' split values = ", categories); });
            if (py::len(categories) > 1) {
                for (py::handle v : categories) offer(s, f, v, self.attr("score_split_categorical")(anode, v, f), false);
            } else {
                dataset_debug(self, [] { return py::str("No split"); });
            }
        } else if (truthy(x.attr("is_continuous_feature")(f))) {
            py::object mode = self.attr("continuous_split_mode");
            dataset_debug(self, [&] { return text("Testing split on continuous column ", f, " using ", mode); });
            if (truthy(query("all_identical", f))) {
                dataset_debug(self, [] { return py::str("No split"); });
            } else {
                py::list fractions, row_values;
                if (mode.is(sp::cached_attr("ruko.algorithms.abstract_dataset_decision_tree", "SplitMode").attr("PERCENTILES"))) {
                    py::object ratio = sp::checked(PyNumber_TrueDivide(py::object(self.attr("min_samples")).ptr(),
                                                                       py::object(anode.attr("number_of_samples")).ptr()));
                    py::object step = sp::builtin("max")(ratio, 0.01);
                    dataset_debug(self, [&] { return text("Quantile Step = ", step); });
                    double q = sp::cast<double>(step, "quantile_step");
                    for (double fr : kernels::quantile_fractions(q)) fractions.append(py::float_(fr));
                    py::object answer = data.attr("quantiles")(py::arg("name") = f, py::arg("quantile_vals") = fractions,
                                                               py::arg("dataset_segment") = seg, py::arg("mask") = mask);
                    row_values = sp::builtin("sorted")(sp::builtin("set")(answer));
                } else {
                    fractions.append(py::float_(0.5));
                }
                dataset_debug(self, [&] { return text("Quantiles = ", fractions); });
                if (py::len(row_values) == 0) {
                    py::object value = query("median", f);
                    if (cm::compare(value, query("feature_max", f), Py_EQ)) value = query("mean", f);
                    row_values.append(value);
                }
                dataset_debug(self, [&] {
                    return text(f, " split values = ", row_values, " , ", static_cast<std::int64_t>(py::len(row_values)));
                });
                for (py::handle t : row_values) offer(s, f, t, self.attr("score_split_continuous")(anode, t, f), true);
            }
        }
        dataset_debug(self, [&] { return text("Best Split '", s.best, "'"); });
    }
    return s.best;
}

// ---------------------------------------------------------------- the issue trees' walk

// The issue and exploratory trees write their texts to the root logger.
template <typename... Parts> void root_debug(const Parts &...parts) { sp::cached_attr("logging", "debug")(text(parts...)); }

py::object frame_column(py::handle frame, size_t j) {
    return frame.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
}
bool listed(py::handle node, const char *list, py::handle name) {
    py::object values = node.attr(list);
    return !values.is_none() && sp::contains(values, name);
}

// The lines an issue tree's own scoring writes per candidate: the proxy tree's side counts of a
// threshold, the skew tree's score of each side.
enum class IssueLines { none, side_counts, side_scores };

struct IssueWalk {
    IssueWalk(py::handle node_, const IssueTrace *trace_) : node(own(node_)), x(node_.attr("x")), trace(trace_) {}
    py::object node, x;
    const IssueTrace *trace;
    IssueLines lines = IssueLines::none;
    size_t next = 0;  // the next searched column of the trace
    py::object split_col = py::none(), split_score = py::float_(-std::numeric_limits<double>::infinity());
    py::list split_items;

    void offer(size_t c, py::object score, py::list items) {
        if (!sp::compare(score, split_score, Py_GT)) return;
        split_col = py::int_(c);
        split_score = std::move(score);
        split_items = std::move(items);
    }
    size_t searched(size_t c) {
        while (next < trace->positions.size() && trace->positions[next] < c) ++next;
        if (next >= trace->positions.size() || trace->positions[next] != c)
            sp::raise_value_error("The kernel did not search column " + std::to_string(c));
        return next;
    }
    template <typename Visit> void each_row(Visit &&visit) const {
        for (size_t i = 0; i < trace->count; ++i) visit(trace->rows ? trace->rows[i] : static_cast<std::uint32_t>(i));
    }
    // The split item of code `code` of searched column k: its category, or the missing value of
    // the node's first row that holds one.
    py::object item(size_t k, std::int64_t code) const {
        if (code >= 0) return trace->uniques[k][py::int_(code)];
        const kernels::SplitColumn &view = trace->views[k];
        std::int64_t row = -1;
        each_row([&](std::uint32_t r) {
            if (row < 0 && view.codes[r] < 0) row = r;
        });
        return x.attr("iloc")[py::make_tuple(py::int_(row), py::int_(trace->positions[k]))];
    }
    // Whether the node holds more than one value of continuous column k, a missing value counting as one.
    bool several_values(size_t k) const {
        const double *v = trace->views[k].values;
        bool missing = false, present = false, differ = false;
        double first = 0;
        each_row([&](std::uint32_t r) {
            if (std::isnan(v[r])) missing = true;
            else if (!present) present = true, first = v[r];
            else differ = differ || v[r] != first;
        });
        return differ || (missing && present);
    }
};

void scoring_line(py::handle name, py::handle value, double score) {
    root_debug("Scoring for split at feature ", name, " at value ", value, " is ", score);
}

void issue_categorical(IssueWalk &w, size_t c, py::handle name) {
    py::object score;
    py::list items;
    if (!w.trace) {
        items = sp::builtin("list")(sp::pd("unique")(frame_column(w.node.attr("x_mask"), c)));
        if (py::len(items) <= 1) return root_debug("No split");
        score = w.node.attr("score_split_categorical")(py::int_(c));
    } else {
        size_t k = w.searched(c);
        const kernels::ColumnResult &r = w.trace->results[k];
        if (r.candidates == 0) return root_debug("No split");
        for (std::int64_t code : r.values) items.append(w.item(k, code));
        if (w.lines == IssueLines::side_scores)
            for (size_t i = 0; i < r.trace.size(); ++i) scoring_line(name, items[i], r.trace[i].left_score);
        score = py::float_(r.best.score);
    }
    root_debug("Split Score = ", score);
    w.offer(c, score, items);
}

void issue_continuous(IssueWalk &w, size_t c, py::handle name) {
    double min_samples = sp::cast<double>(w.node.attr("min_samples"), "min_samples");
    double rows = sp::cast<double>(w.node.attr("number_of_samples"), "number_of_samples");
    std::vector<double> thresholds;
    const std::vector<kernels::SplitCandidate> *recorded = nullptr;
    if (!w.trace) {
        py::object values = frame_column(w.node.attr("x_mask"), c);
        if (py::len(sp::pd("unique")(values)) <= 1) return root_debug("No split");
        thresholds = native::thresholds(values, min_samples, rows, kernels::ThresholdPreset::issue).values;
    } else {
        size_t k = w.searched(c);
        if (!w.several_values(k)) return root_debug("No split");
        recorded = &w.trace->results[k].trace;
        for (const kernels::SplitCandidate &candidate : *recorded) thresholds.push_back(candidate.threshold);
    }
    root_debug("Quantile Step = ", kernels::quantile_step(min_samples, rows));
    root_debug(name, " split values =  ", sp::to_array(thresholds));
    for (size_t i = 0; i < thresholds.size(); ++i) {
        py::object threshold = sp::float64(thresholds[i]);
        py::object score;
        if (!recorded) {
            score = w.node.attr("score_split_continuous")(threshold, py::int_(c));
        } else {
            const kernels::SplitCandidate &candidate = (*recorded)[i];
            if (w.lines == IssueLines::side_counts)
                root_debug("LHS Split count = ", static_cast<std::int64_t>(candidate.left_rows), ", RHS Split count = ",
                           static_cast<std::int64_t>(candidate.right_rows));
            if (w.lines == IssueLines::side_scores) {
                scoring_line(name, threshold, candidate.left_score);
                scoring_line(name, threshold, candidate.right_score);
            }
            score = py::float_(candidate.score);
        }
        root_debug("Split Score = ", score);
        py::list one;
        one.append(threshold);
        w.offer(c, score, one);
    }
}

// ---------------------------------------------------------------- the exploratory tree's walk

// Whether a side of the candidate holds no row of the node's `values`: such a candidate makes a
// child equal to its parent or an empty one, and is passed over.
bool has_empty_side(const py::array &values, py::handle value, bool categorical) {
    py::object left = sp::cached_attr("operator", categorical ? "eq" : "le")(values, value);
    py::object right = sp::cached_attr("operator", categorical ? "ne" : "gt")(values, value);
    py::module_ np = sp::numpy();
    return !truthy(np.attr("any")(left)) || !truthy(np.attr("any")(right));
}

// The lines the exploratory side scoring writes for a candidate whose sides hold 2 rows each.
void side_lines(py::handle name, py::handle value, const kernels::SplitCandidate &c) {
    if (c.left_rows < 2 || c.right_rows < 2) return;
    root_debug("Scoring for split at feature ", name, " at value ", value, " is ", c.left_score);
    root_debug("Scoring for split at feature ", name, " at value ", value, " is ", c.right_score);
}

// Candidates from the kernel's record. Categorical: in the order the node's values first appear.
// A missing value is none, though numpy finds None equal to None, so None is scored, and pandas
// finds no row equal to it: 0.0.
void traced_categories(py::handle name, const py::list &values, const std::vector<kernels::SplitCandidate> &traced) {
    std::size_t next = 0;
    py::object isna = sp::cached_attr("pandas", "isna");
    for (py::handle value : values) {
        if (value.is_none()) {
            root_debug("Split Score = ", 0.0);
            continue;
        }
        if (sp::truthy_or(isna(value), false)) continue;
        while (next < traced.size() && (!traced[next].scored || traced[next].code < 0)) ++next;
        if (next == traced.size()) break;
        const kernels::SplitCandidate &candidate = traced[next++];
        side_lines(name, value, candidate);
        root_debug("Split Score = ", candidate.score);
    }
}

// Continuous: a listed threshold without a candidate of its own has an empty side, as has an
// unscored one.
void traced_thresholds(py::handle name, py::handle listed, const std::vector<kernels::SplitCandidate> &traced) {
    std::size_t next = 0;
    for (py::handle value : listed) {
        double threshold = sp::as_double(value);
        if (next == traced.size() || traced[next].threshold != threshold) continue;
        const kernels::SplitCandidate &candidate = traced[next++];
        if (!candidate.scored) continue;
        auto left = static_cast<std::int64_t>(candidate.left_rows), right = static_cast<std::int64_t>(candidate.right_rows);
        root_debug(" <= ", value, " = ", left, " , > ", value, " = ", right);
        side_lines(name, value, candidate);
        root_debug("Split Score at ", value, " = ", candidate.score);
    }
}

}  // namespace

py::object walk_issue(py::handle node, const IssueTrace *trace) {
    IssueWalk w(node, trace);
    if (trace) {
        if (py::isinstance(node, sp::cached_attr("ruko.decisiontree", "ProxyIssueDecisionTree"))) w.lines = IssueLines::side_counts;
        if (py::isinstance(node, sp::cached_attr("ruko.decisiontree", "SkewIssueDecisionTree"))) w.lines = IssueLines::side_scores;
    }
    py::object protected_name = node.attr("protected"), score_feature = node.attr("score_feature");
    py::object names = w.x.attr("columns");
    auto count = sp::cast<size_t>(node.attr("number_of_features"), "number_of_features");
    for (size_t c = 0; c < count; ++c) {
        py::object name = names[py::int_(c)];
        bool excluded = name.equal(protected_name) || name.equal(score_feature);
        bool categorical = !excluded && listed(node, "categorical", name);
        bool continuous = !excluded && !categorical && listed(node, "continuous", name);
        if (!categorical && !continuous) continue;
        root_debug("Testing split on ", categorical ? "categorical" : "continuous", " colummn ", name);
        if (categorical) issue_categorical(w, c, name);
        else issue_continuous(w, c, name);
    }
    return py::make_tuple(w.split_score, w.split_col, w.split_items);
}

double exploratory_quantile_step(py::handle self) {
    double step = kernels::quantile_step(sp::cast<double>(self.attr("min_samples"), "min_samples"),
                                         sp::cast<double>(self.attr("number_of_samples"), "number_of_samples"));
    root_debug("Quantile Step = ", py::handle(py::float_(step)));
    return step;
}

py::object exploratory_thresholds(py::handle self, py::array values) {
    double min_samples = sp::cast<double>(self.attr("min_samples"), "min_samples");
    double rows = sp::cast<double>(self.attr("number_of_samples"), "number_of_samples");
    py::module_ np = sp::numpy();
    sp::Doubles v = sp::as_contiguous<double>(np.attr("asarray")(values, py::arg("dtype") = "float64").attr("ravel")());
    bool floats = sp::dtype_kind(values) == 'f';
    kernels::Thresholds found = kernels::thresholds_of_values(kernels::ThresholdPreset::exploratory, v.data(),
                                                              static_cast<std::size_t>(v.size()), min_samples, rows,
                                                              floats && values.itemsize() == 4);
    if (found.source == kernels::ThresholdSource::fallback) {
        // numpy's median keeps a float column's type.
        py::object type = floats ? py::object(values.attr("dtype").attr("type")) : np.attr("float64");
        py::list one;
        for (double t : found.values) one.append(type(t));
        return one;
    }
    py::object array = sp::to_array(found.values);
    if (found.source == kernels::ThresholdSource::distinct) array = array.attr("astype")(values.attr("dtype"));
    return array;
}

void walk_exploratory(py::handle self, std::size_t position, py::handle name, bool categorical, ExploratoryBest &best,
                      const ExploratoryTrace *trace) {
    root_debug(categorical ? "Testing split on categorical colummn " : "Testing split on continuous colummn ", name);
    py::object column;
    py::array values;
    if (!trace) {
        column = self.attr("x_mask").attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
        values = sp::as_array(column);
    }
    auto score = [&](py::handle value) {
        return self.attr(categorical ? "score_split_categorical" : "score_split_continuous")(value, position);
    };
    auto offer = [&](py::handle value, const py::object &s) {
        if (sp::compare(s, best.score, Py_GT)) best = {s, py::int_(position), own(value)};
    };
    if (categorical) {
        py::list items = trace ? trace->categories() : py::list(column.attr("unique")());
        root_debug(name, " split values =  ", py::handle(items));
        if (items.size() <= 1) {
            root_debug("No split");
            return;
        }
        if (trace) return traced_categories(name, items, trace->candidates);
        for (py::handle v : items) {
            if (has_empty_side(values, v, true)) continue;
            py::object s = score(v);
            root_debug("Split Score = ", py::handle(s));
            offer(v, s);
        }
        return;
    }
    if ((trace ? trace->distinct() : py::len(column.attr("unique")())) <= 1) {
        root_debug("No split");
        return;
    }
    exploratory_quantile_step(self);
    py::object listed = trace ? trace->thresholds() : exploratory_thresholds(self, values);
    root_debug(name, " split values =  ", py::handle(listed));
    if (trace) return traced_thresholds(name, listed, trace->candidates);
    for (py::handle v : listed) {
        if (has_empty_side(values, v, false)) continue;
        py::object s = score(v);
        root_debug("Split Score at ", v, " = ", py::handle(s));
        offer(v, s);
    }
}

py::object table_value(py::handle self, std::int64_t row, size_t j) {
    py::object table = self.attr("_x_table");
    py::object one = table.attr("iloc").attr("__getitem__")(py::slice(row, row + 1, 1));
    return own_integer(self, table, row, j, one.attr("to_numpy")().attr("__getitem__")(py::make_tuple(0, j)));
}

// `tuple(value)` of exactly `n` items, with the interpreter's unpacking errors.
py::tuple unpack(py::handle value, size_t n) {
    py::tuple items = sp::builtin("tuple")(value);
    size_t got = py::len(items);
    if (got > n) sp::raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (got < n)
        sp::raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(got) + ")");
    return items;
}

py::object walk_dataset(py::handle self, py::handle anode) { return walk_dataset_calls(self, anode); }

bool writes_from_trace(py::handle self) { return side_lines_of(self) != nullptr; }

bool rescores(const kernels::ScoreRule &rule) {
    return rule.combine == kernels::Combine::bias && rule.model->exact_sides(nullptr, nullptr, 0, 0, true, nullptr, nullptr);
}

py::object walk_table(py::handle self, py::handle anode, const KernelTrace *trace) {
    Walk w{own(self), own(anode), trace};
    w.logging = cm::debug_enabled(w.self.attr("logger"));
    if (w.logging) w.write = w.self.attr("logger").attr("debug");
    if (trace) w.lines = side_lines_of(self);
    if (trace) {
        w.rescoring = rescores(trace->rule);
        w.maximize = truthy(w.self.attr("maximize"));
    }
    py::object columns = w.self.attr("x_columns");
    auto features = sp::cast<size_t>(w.self.attr("number_of_features"), "number_of_features");
    for (size_t j = 0; j < features; ++j) {
        py::object f = cm::item(columns, j);
        if (!truthy(w.self.attr("is_split_feature")(f))) continue;
        if (truthy(w.self.attr("is_categorical")(f))) walk_categorical(w, j, f);
        else if (truthy(w.self.attr("is_continuous")(f))) walk_continuous(w, j, f);
        w.debug([&] { return text("Best Split \"", w.best, "\""); });
    }
    return w.best;
}

}  // namespace ruko::algorithms::walker
