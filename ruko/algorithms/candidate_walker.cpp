#include "ruko/algorithms/candidate_walker.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "kernels/pytext.h"
#include "kernels/thresholds.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/support/arrays.h"
#include "ruko/support/values.h"

namespace ruko::algorithms::walker {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

using sp::truthy;
using cm::item;

py::str cat(std::initializer_list<py::object> parts) {
    std::string s;
    for (const auto &p : parts) s += std::string(py::str(p));
    return py::str(s);
}
py::object qq(py::handle v) { return py::str("\"{}\"").format(v); }
py::object own(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// The lines a tree's scoring writes per candidate whose sides pass its floor: "<split> =
// n<members><split> = m members", "<left head><split> is <left>", "<right head><split><right
// close><right>"; a head names the score feature where `with_feature`. The scoring returns numpy
// floats where `numpy_scores`, else Python floats.
struct SideLines {
    const char *module, *tree;
    const char *members;
    const char *left_head, *right_head, *right_close;
    bool with_feature, numpy_scores;
};
const char *const kBiasMembers = " members ,                          not ";
// The trees whose side scores the kernel computes as their calls do, to the last bit. (The
// correlation and proxy trees' measures sum in another order: their log goes through the calls.)
const SideLines kSideLines[] = {
    {"ruko.algorithms.drift_decision_tree", "RukoDriftDecisionTree", " members not ", "where ", "where not (", ") is ",
     true, true},
    {"ruko.algorithms.metric_decision_tree", "RukoMetricDecisionTree", " members not ", "Score where ",
     "Score where not (", ") is ", false, true},
    {"ruko.algorithms.bias_decision_trees", "RukoSkewDecisionTree", kBiasMembers, "where ", "where not (", " is ",
     true, false},
};

const SideLines *side_lines_of(py::handle self) {
    for (const SideLines &s : kSideLines)
        if (py::isinstance(self, sp::cached_attr(s.module, s.tree))) return &s;
    return nullptr;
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

    template <typename Make> void debug(Make &&make) {
        if (logging) write(make());
    }

    void offer(py::handle feature, py::handle value, py::object score) {
        if (truthy(self.attr("better_split_score")(score, best_score))) {
            debug([&] { return cat({py::str("Previous Best Split "), qq(best)}); });
            best_score = score;
            best = py::make_tuple(feature, value, score);
        }
    }

    // A kernel candidate's score as its scoring call returns it, after the lines that call writes.
    py::object recorded(const kernels::SplitCandidate &c, py::handle feature, const char *symbol, py::handle value) {
        const kernels::ScoreRule &rule = trace->rule;
        double floor = rule.combine == kernels::Combine::root_cause ? rule.side_floor : 2.0;
        if (lines && c.left_rows >= floor && c.right_rows >= floor) {
            auto side = [](bool scored, double v) { return scored ? py::object(py::float_(v)) : py::object(py::none()); };
            auto whole = [](double v) { return py::int_(static_cast<long long>(v)); };
            py::object split = cat({own(feature), py::str(" "), py::str(symbol), py::str(" "), own(value)});
            py::str head = lines->with_feature ? cat({py::str("Score for feature "), self.attr("score_feature"), py::str(" ")})
                                               : py::str("");
            debug([&] { return cat({split, py::str(" = "), whole(c.left_rows), py::str(lines->members), split,
                                    py::str(" = "), whole(c.right_rows), py::str(" members")}); });
            debug([&] { return cat({head, py::str(lines->left_head), split, py::str(" is "), side(c.left_scored, c.left_score)}); });
            debug([&] { return cat({head, py::str(lines->right_head), split, py::str(lines->right_close),
                                    side(c.right_scored, c.right_score)}); });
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
        return one.attr("to_numpy")(py::arg("dtype") = dtype).attr("__getitem__")(0);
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
            items.append(w.x_value(native::row_with_code(view, w.trace->node, code), j));
            auto found = by_code.find(code);
            recorded.push_back(found == by_code.end() ? nullptr : found->second);
        }
    } else {
        items = native::categories(self.attr("get_x_masked_feature")(anode, f));
    }
    w.debug([&] { return cat({py::str("Testing split on categorical colummn "), qq(f)}); });
    w.debug([&] { return cat({qq(f), py::str(" split values =  "), items}); });
    if (py::len(items) <= 1) {
        w.debug([] { return py::str("No split"); });
        return;
    }
    for (size_t i = 0; i < py::len(items); ++i) {
        py::object v = items[i];
        py::object score;
        if (!w.trace) score = self.attr("score_split_categorical")(anode, v, f);
        else if (recorded[i]) score = w.recorded(*recorded[i], f, "==", v);
        else score = py::none();
        w.debug([&] { return cat({py::str("Split Score = "), score}); });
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
    w.debug([&] { return cat({py::str("Testing split on continuous colummn "), own(f)}); });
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
    w.debug([&] { return cat({py::str("Quantile Step = "), py::float_(step)}); });
    w.debug([&] { return cat({py::str("Quantiles = "), sp::to_list(fractions)}); });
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
            w.debug([&] { return cat({py::str("Split Issues on "), own(f), py::str(" = "),
                                      sp::cached_attr("collections", "Counter")(node_values())}); });
    }
    w.debug([&] { return cat({own(f), py::str(" split values =  "), row_values, py::str(" , "), py::int_(py::len(row_values))}); });
    for (size_t i = 0; i < py::len(row_values); ++i) {
        py::object t = row_values[i];
        py::object score = recorded ? w.recorded((*recorded)[i], f, "<=", t) : self.attr("score_split_continuous")(anode, t, f);
        w.debug([&] { return cat({py::str("Split Score at "), t, py::str(" = "), score}); });
        w.offer(f, t, score);
    }
}

// ---------------------------------------------------------------- the dataset engine's walk

template <typename Make> void dataset_debug(py::handle self, Make &&make) {
    py::object logger = self.attr("logger");
    if (cm::debug_enabled(logger)) logger.attr("debug")(make());
}
py::object quoted(py::handle v, const char *q) { return py::str("{}{}{}").format(q, v, q); }

struct DatasetWalk {
    py::object self, node;
    py::object best_score = py::none(), best = py::none();
};

void offer(DatasetWalk &s, py::handle feature, py::handle value, py::handle split, bool continuous) {
    py::tuple parts = unpack(split, 4);
    py::tuple sides = unpack(parts[2], 2);
    py::object score = parts[3];
    dataset_debug(s.self, [&] {
        if (continuous) return cat({py::str("Split Score at "), py::reinterpret_borrow<py::object>(value), py::str(" = "), score});
        return cat({py::str("Split Score = "), score});
    });
    py::object held = s.best.is_none() ? py::object(py::none()) : item(s.best, 0);
    if (truthy(s.self.attr("better_split_score")(score, s.best_score, parts[0], held))) {
        dataset_debug(s.self, [&] { return cat({py::str("Previous Best Split "), quoted(s.best, "\"")}); });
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
            dataset_debug(self, [&] { return cat({py::str("Testing split on categorical column "), quoted(f, "\"")}); });
            dataset_debug(self, [&] { return cat({quoted(f, "'"), py::str(" split values = "), categories}); });
            if (py::len(categories) > 1) {
                for (py::handle v : categories) offer(s, f, v, self.attr("score_split_categorical")(anode, v, f), false);
            } else {
                dataset_debug(self, [] { return py::str("No split"); });
            }
        } else if (truthy(x.attr("is_continuous_feature")(f))) {
            py::object mode = self.attr("continuous_split_mode");
            dataset_debug(self, [&] { return cat({py::str("Testing split on continuous column "), py::reinterpret_borrow<py::object>(f), py::str(" using "), mode}); });
            if (truthy(query("all_identical", f))) {
                dataset_debug(self, [] { return py::str("No split"); });
            } else {
                py::list fractions, row_values;
                if (mode.is(sp::cached_attr("ruko.algorithms.abstract_dataset_decision_tree", "SplitMode").attr("PERCENTILES"))) {
                    py::object ratio = sp::checked(PyNumber_TrueDivide(py::object(self.attr("min_samples")).ptr(),
                                                                       py::object(anode.attr("number_of_samples")).ptr()));
                    py::object step = sp::builtin("max")(ratio, 0.01);
                    dataset_debug(self, [&] { return cat({py::str("Quantile Step = "), step}); });
                    double q = sp::cast<double>(step, "quantile_step");
                    for (double fr : kernels::quantile_fractions(q)) fractions.append(py::float_(fr));
                    py::object answer = data.attr("quantiles")(py::arg("name") = f, py::arg("quantile_vals") = fractions,
                                                               py::arg("dataset_segment") = seg, py::arg("mask") = mask);
                    row_values = sp::builtin("sorted")(sp::builtin("set")(answer));
                } else {
                    fractions.append(py::float_(0.5));
                }
                dataset_debug(self, [&] { return cat({py::str("Quantiles = "), fractions}); });
                if (py::len(row_values) == 0) {
                    py::object value = query("median", f);
                    if (cm::compare(value, query("feature_max", f), Py_EQ)) value = query("mean", f);
                    row_values.append(value);
                }
                dataset_debug(self, [&] {
                    return cat({py::reinterpret_borrow<py::object>(f), py::str(" split values = "), row_values,
                                py::str(" , "), py::int_(py::len(row_values))});
                });
                for (py::handle t : row_values) offer(s, f, t, self.attr("score_split_continuous")(anode, t, f), true);
            }
        }
        dataset_debug(self, [&] { return cat({py::str("Best Split "), quoted(s.best, "'")}); });
    }
    return s.best;
}

// ---------------------------------------------------------------- the exploratory tree's walk

// The exploratory tree writes its texts to the root logger. The parts of a text: literal text as
// it is, an object as str() gives it, a native score as str() gives the float.
void put(std::string &out, const char *part) { out += part; }
void put(std::string &out, py::handle part) { sp::append_text(out, part); }
void put(std::string &out, double part) { kernels::append_float(out, part); }
void put(std::string &out, std::int64_t part) { kernels::append_int(out, part); }
template <typename... Parts> void root_debug(const Parts &...parts) {
    std::string out;
    (put(out, parts), ...);
    sp::cached_attr("logging", "debug")(py::str(out));
}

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
    py::object one = self.attr("_x_table").attr("iloc").attr("__getitem__")(py::slice(row, row + 1, 1));
    return one.attr("to_numpy")().attr("__getitem__")(py::make_tuple(0, j));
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

py::object walk_table(py::handle self, py::handle anode, const KernelTrace *trace) {
    Walk w{own(self), own(anode), trace};
    w.logging = cm::debug_enabled(w.self.attr("logger"));
    if (w.logging) w.write = w.self.attr("logger").attr("debug");
    if (trace) w.lines = side_lines_of(self);
    py::object columns = w.self.attr("x_columns");
    auto features = sp::cast<size_t>(w.self.attr("number_of_features"), "number_of_features");
    for (size_t j = 0; j < features; ++j) {
        py::object f = cm::item(columns, j);
        if (!truthy(w.self.attr("is_split_feature")(f))) continue;
        if (truthy(w.self.attr("is_categorical")(f))) walk_categorical(w, j, f);
        else if (truthy(w.self.attr("is_continuous")(f))) walk_continuous(w, j, f);
        w.debug([&] { return cat({py::str("Best Split "), qq(w.best)}); });
    }
    return w.best;
}

}  // namespace ruko::algorithms::walker
