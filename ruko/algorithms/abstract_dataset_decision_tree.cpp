/*
 * Publishes to Python a segment-tree engine whose nodes carry condition texts instead of row
 * lists, and a threshold-driven tree class built on it. Growth starts at a root with an empty
 * condition, asks for the best split of a node, and extends the node's condition by one clause per
 * child. A split is searched either by the native kernel over whole columns or by calls per
 * candidate, and the kernel is used only where the tree, its datasets and its scorer allow it.
 * Methods are reached through the Python object, so subclass overrides take part.
 */
#include "ruko/algorithms/abstract_dataset_decision_tree.h"

#include <cmath>
#include <string>
#include <vector>

#include "ruko/algorithms/candidate_walker.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/algorithms/tree_growth.h"

namespace ruko::algorithms::abstract_dataset_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.abstract_dataset_decision_tree";
using sp::Kind;

// The module is looked up at call time, so the classes and enum members used below are the ones it
// holds at that moment.
py::module_ self_module() { return sp::import(kModule); }
using sp::truthy;
sp::Param var_keyword(const char *name) { return {name, sp::no_default(), Kind::var_keyword}; }
using cm::item;
using datasets::abstract_dataset::segment;
py::object split_mode(const char *member) { return self_module().attr("SplitMode").attr(member); }

// The message is made by a callable that runs only when debug logging is on, so building the text
// costs nothing otherwise.
template <typename Make> void debug(py::handle self, Make &&make) {
    py::object logger = self.attr("logger");
    if (cm::debug_enabled(logger)) logger.attr("debug")(make());
}
py::str cat(std::initializer_list<py::object> parts) {
    std::string s;
    for (const auto &p : parts) s += std::string(py::str(p));
    return py::str(s);
}

using walker::unpack;

// ---------------------------------------------------------------- TreeNode

void publish_tree_node(py::module_ m) {
    // A node stores its datasets with one condition per dataset, and its links as indices. The
    // constructor neither scores the node nor ties it to a parent; both are left to the code that
    // grows the tree.
    sp::ClassBuilder c(kModule, "TreeNode");
    c.method("__init__",
             {{"x_dataset"}, {"x_mask", py::str("")}, {"y_dataset", py::none()}, {"y_mask", py::none()},
              {"depth", py::int_(0)}, {"segment_name", py::str("")}, {"dataset_segment", segment("ALL")},
              {"number_of_samples", py::none()}},
             [](const sp::Args &a) {
                 py::object self = a["self"];
                 self.attr("x_dataset") = a["x_dataset"];
                 self.attr("x_mask") = a["x_mask"];
                 self.attr("y_dataset") = a["y_dataset"];
                 self.attr("y_mask") = a["y_mask"];
                 // -1 stands for no parent, which holds for the root and for a child that has not
                 // been linked yet.
                 self.attr("parent_index") = -1;
                 self.attr("child_indices") = py::list();
                 self.attr("score") = py::none();
                 self.attr("segment_name") = a["segment_name"];
                 // A count passed in is taken as given; otherwise the dataset counts the rows that
                 // meet x_mask within the segment. Only x rows enter this number, even when the
                 // node has a y dataset.
                 self.attr("number_of_samples") =
                     a.is_none("number_of_samples")
                         ? a["x_dataset"].attr("filter_count")(a["x_mask"], py::arg("dataset_segment") = a["dataset_segment"])
                         : a["number_of_samples"];
                 self.attr("depth") = a["depth"];
                 return py::none();
             });
    // Being a leaf follows from the child list alone, so a node stops being one as soon as a child
    // index is added.
    c.method("isleaf", {}, [](const sp::Args &a) { return py::bool_(py::len(a["self"].attr("child_indices")) == 0); },
             "Whether the node has no children.");
    c.make_class(m, py::tuple(), "One node of a dataset tree: the condition texts that select its rows.");
}

// ---------------------------------------------------------------- split search through the dataset

py::object search_by_calls(py::handle self, py::handle anode) { return walker::walk_dataset(self, anode); }

// ---------------------------------------------------------------- split search by the kernel

struct SegmentTable {
    const char *member, *table;
};
// Pairs each dataset segment with the attribute that holds its table. A segment without an entry
// here yields no table, and the split search then goes through the calls.
const SegmentTable kTables[] = {
    {"ALL", "_all_data"}, {"TRAINING", "_x_train"}, {"VALIDATION", "_x_valid"}, {"TESTING", "_x_test"}};

// The table the dataset evaluates the tree's conditions over, for a table-backed dataset.
py::object segment_table(py::handle x, py::handle seg) {
    // Row positions make sense only for a dataset that holds its segments as pandas tables. None
    // tells the callers to do without them.
    if (!py::isinstance(x, sp::cached_attr("ruko.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin")))
        return py::none();
    // Members are matched by identity, and an absent attribute reads as None, just like an
    // unsupported dataset.
    for (const auto &t : kTables)
        if (seg.is(segment(t.member))) return py::getattr(x, t.table, py::none());
    return py::none();
}

// The node's rows of one dataset: positions in its segment table of the rows meeting the
// condition (the dataset's cached evaluation), all rows for the empty condition.
py::object condition_rows(py::handle dataset, py::handle seg, py::handle condition, size_t rows) {
    // The result holds zero-based positions in ascending order, not index labels: a mask of false,
    // true, true gives 1, 2. Labels would pick wrong rows in a table whose index is not 0, 1, 2
    // and so on.
    py::module_ np = sp::numpy();
    if (!condition.is_none() && truthy(condition))
        return np.attr("flatnonzero")(dataset.attr("get_eval")(seg, condition).attr("to_numpy")());
    // None and the empty text both mean no restriction. The integer type is named because numpy's
    // default width can depend on the platform, while the kernel reads 64-bit rows.
    return np.attr("arange")(rows, py::arg("dtype") = "int64");
}

// The search by the kernel. With a comparison table (`other`, the segment table of the tree's y
// dataset; a rule whose `comparison_from` is set) every split column holds the base rows followed
// by the comparison rows, and the node holds its rows of both; candidates come from its base rows.
py::object search_native(py::handle self, py::handle anode, native::Scorer &scorer, py::handle table, py::handle other) {
    // Works in four stages: choose the columns and convert those not yet converted, gather the
    // node's rows, let the kernel search every column, then translate the best candidate back into
    // Python values. The order matters, since the node's orders and the search both need the
    // prepared views.
    py::object x = self.attr("x"), seg = self.attr("dataset_segment");
    py::module_ np = sp::numpy();
    bool pooled = !other.is_none();
    auto x_rows = static_cast<size_t>(py::len(table));
    py::object other_columns = pooled ? py::object(sp::builtin("list")(other.attr("columns"))) : py::object(py::none());
    // These lists run in parallel with wanted, keys and the search results: entry k of each
    // belongs to the same column. A skipped feature must therefore be skipped in all of them, or
    // the winning index would name the wrong column.
    std::vector<kernels::SplitColumn> views;
    std::vector<native::Column> prepared;
    std::vector<py::object> names;
    std::vector<std::tuple<py::object, py::object, bool>> wanted;
    for (py::handle f : x.attr("feature_names")) {
        // Features the tree excludes, and features that are neither categorical nor continuous,
        // never become columns of the search.
        if (!truthy(self.attr("is_split_feature")(f))) continue;
        bool categorical = truthy(x.attr("is_categorical_feature")(f));
        if (!categorical && !truthy(x.attr("is_continuous_feature")(f))) continue;
        // A split column the comparison dataset lacks fails as the per-candidate conditions do.
        if (pooled && !other_columns.contains(f)) return search_by_calls(self, anode);
        // The pooled key differs from the plain feature name, so a column converted from base rows
        // alone is not mistaken for one that also holds the comparison rows.
        py::object key = pooled ? py::object(py::make_tuple(py::str("pooled"), f)) : py::reinterpret_borrow<py::object>(f);
        py::object series = py::none();  // fetched for the first search only
        if (!native::converted(self, key, categorical)) {
            series = table[f];
            if (pooled)
                series = sp::pandas().attr("concat")(py::make_tuple(series, other[f]), py::arg("ignore_index") = true);
        }
        // A column converted earlier enters with None for its series; its key is enough to find
        // the conversion again.
        wanted.emplace_back(key, series, categorical);
        names.push_back(py::reinterpret_borrow<py::object>(f));
    }
    // The search reads each node's rows in value order (kept from its parent): no column keeps a
    // sorted copy of its values.
    native::prepare(self, wanted, false);
    std::vector<py::object> keys;
    for (const auto &[key, series, categorical] : wanted) {
        keys.push_back(key);
        prepared.push_back(native::column(self, key, series, categorical));
        views.push_back(prepared.back().view);
    }
    // Here total is the length of the searched columns, not of the node: 5 base rows and 3
    // comparison rows give 8, whatever the condition selects.
    size_t total = x_rows;
    py::object rows = condition_rows(x, seg, anode.attr("x_mask"), x_rows);
    if (pooled) {
        auto y_rows = static_cast<size_t>(py::len(other));
        // Comparison positions are relative to their own table, so the number of base rows goes
        // along: with 5 base rows, comparison row 2 is pooled position 7.
        rows = native::pooled_rows(rows, condition_rows(self.attr("y"), seg, anode.attr("y_mask"), y_rows), x_rows);
        total += y_rows;
    }
    // The count comes from the node and not from the length of rows, which in a pooled search also
    // includes comparison rows.
    double count = sp::cast<double>(anode.attr("number_of_samples"), "number_of_samples");
    // Any mode other than PERCENTILES selects the median preset, which takes no quantiles and
    // tries a single median-or-mean threshold.
    bool percentiles = py::object(self.attr("continuous_split_mode")).is(split_mode("PERCENTILES"));
    native::Node n = native::node(rows, count, percentiles ? kernels::ThresholdPreset::dataset_percentiles
                                                           : kernels::ThresholdPreset::dataset_median);
    // This has to be set before the rule is copied. The copy drives the search within each column
    // and scorer.rule the comparison between columns, and both must settle ties the same way.
    scorer.rule.balance_ties = true;
    kernels::ScoreRule rule = scorer.rule;
    // The limit must be in place before n is handed on. With 5 base rows, positions from 5 up are
    // comparison rows and propose no candidates.
    if (pooled) n.view.candidate_rows_end = x_rows;
    native::use_node_orders(self, anode, keys, views, n, total);
    auto results = native::search(views, n, rule, sp::cast<double>(self.attr("min_samples")), total);
    // Each column reports its own best candidate, and this loop picks among them. If none was
    // scored, the node has no split and the answer is None.
    kernels::SplitCandidate best;
    size_t winner = 0;
    for (size_t k = 0; k < results.size(); ++k)
        if (kernels::better_candidate(results[k].best, best, scorer.rule)) {
            best = results[k].best;
            winner = k;
        }
    if (!best.scored) return py::none();
    py::object value;
    // The kernel answers with a threshold or a category code, while conditions and names need the
    // column's own value. A code of 0 or more is therefore looked up in the uniques of the winning
    // column.
    if (!views[winner].categorical) value = sp::float64(best.threshold);
    else if (best.code >= 0) value = item(prepared[winner].uniques, static_cast<size_t>(best.code));
    else value = std::get<1>(wanted[winner]).attr("iloc")[py::int_(native::row_with_code(views[winner], n, -1))];
    // The kernel holds row counts as doubles; Python callers get them as integers.
    auto whole = [](double v) { return py::int_(static_cast<long long>(v)); };
    // A side the rule did not score, or that has no score, is None as its score call gives it.
    auto side = [](bool scored, double score) { return scored ? py::object(py::float_(score)) : py::object(py::none()); };
    // The tuple has the six places that read_split unpacks. The second, for the y counts, stays
    // None on this route, and read_split does not read it.
    return py::make_tuple(py::make_tuple(whole(best.left_rows), whole(best.right_rows)), py::none(), names[winner],
                          value, py::float_(best.score),
                          py::make_tuple(side(best.left_scored, best.left_score), side(best.right_scored, best.right_score)));
}

const std::vector<const char *> kSearchHooks = {"score_split_categorical", "score_split_continuous", "better_split_score"};

py::object find_best_split(const sp::Args &a) {
    // Tries the conditions for the kernel from cheap to costly and drops to the calls at the first
    // that fails. A tree with a y dataset but no disjoint_mask, for instance, matches neither the
    // single nor the joint case and is searched by calls.
    py::object self = a["self"], anode = a["anode"];
    py::object x = self.attr("x"), y = self.attr("y"), seg = self.attr("dataset_segment");
    // One dataset, or two searched together (base and comparison rows under the same condition).
    bool two = !y.is_none() && truthy(self.attr("disjoint_mask")) && py::object(anode.attr("y_dataset")).is(y);
    // Debug logging describes each candidate through the calls.
    if ((y.is_none() || two) && py::object(anode.attr("x_dataset")).is(x) && !cm::debug_enabled(self.attr("logger"))) {
        // Each dataset that takes part must offer a table for the segment; one missing table is
        // enough to rule out the kernel.
        py::object table = segment_table(x, seg), other = two ? segment_table(y, seg) : py::object(py::none());
        if (!table.is_none() && (!two || !other.is_none())) {
            size_t rows = static_cast<size_t>(py::len(table)) + (two ? static_cast<size_t>(py::len(other)) : 0);
            // The scorer is told the combined row count and must also fit the data: one with
            // comparison_from set serves only a joint search, and one without it only a single
            // dataset.
            auto scorer = native::declared_scorer(self, self_module().attr("RukoBaseDecisionTree"), kSearchHooks, rows);
            if (scorer && two == (scorer->rule.comparison_from != SIZE_MAX))
                return search_native(self, anode, *scorer, table, other);
        }
    }
    return search_by_calls(self, anode);
}

// ---------------------------------------------------------------- growth

py::object create_split_node(const sp::Args &a) {
    // Extends the parent's condition and its readable name side by side. A parent condition P and
    // a clause C give "P and C", while the root's empty condition gives C alone, without a
    // dangling "and".
    py::object self = a["self"], anode = a["anode"], value = a["asplit_value"];
    py::object symbol = a["split_symbol"], column = a["column_name"];
    // The display text goes into the segment name only. The condition is built from the split
    // value itself, because it is evaluated against the data as stored.
    py::object display = self.attr("get_real_name")(column, value);
    py::object parent_condition = anode.attr("x_mask");
    if (parent_condition.is_none()) parent_condition = py::str("");
    py::str token = sp::quote_column(column);
    py::object clause = py::str("{} {} {}").format(token, symbol, cm::condition_literal(value));
    py::object condition = truthy(parent_condition) ? py::object(py::str("{} and {}").format(parent_condition, clause)) : clause;
    // With disjoint_mask both datasets are narrowed by the same path. Without it y_mask stays
    // None, which condition_rows reads as no restriction.
    py::object y_condition = truthy(self.attr("disjoint_mask")) ? condition : py::object(py::none());
    py::object parent_name = anode.attr("segment_name");
    py::object name_clause = py::str("{} {} {}").format(token, symbol, display);
    py::object name = truthy(parent_name) ? py::object(py::str("{} and {}").format(parent_name, name_clause)) : name_clause;
    debug(self, [&] { return cat({py::str("Creating split "), name}); });
    // No sample count is passed, so the constructor has the dataset count the child's rows. The
    // segment has to be handed on, since the constructor would otherwise fall back to ALL.
    return self_module().attr("TreeNode")(
        py::arg("x_dataset") = self.attr("x"), py::arg("x_mask") = condition, py::arg("y_dataset") = self.attr("y"),
        py::arg("y_mask") = y_condition, py::arg("depth") = py::object(anode.attr("depth")) + py::int_(1),
        py::arg("segment_name") = name, py::arg("dataset_segment") = self.attr("dataset_segment"));
}

// The dataset engine's part of the growth: each child scored by its side of the split, the split
// as (x counts, y counts, feature, value, score, side scores), children made through
// create_split_node; a node's rows are those its condition selects in the dataset's segment table.
growth::EngineGrowth dataset_growth(py::handle self, bool disjoint) {
    // The callbacks hold self as a borrowed handle, so the result must not outlive the tree
    // object; build_decision_tree keeps a reference for the whole growth. The tables and the
    // segment are captured as owning references.
    growth::EngineGrowth g;
    g.read_split = [](py::handle answer) {
        // Places 2 to 5 are feature, value, score and the pair of side scores; the row counts in
        // places 0 and 1 are not used here.
        py::tuple split = unpack(answer, 6);
        py::tuple scores = unpack(split[5], 2);
        return growth::BestSplit{split[2], split[3], split[4], scores[0], scores[1]};
    };
    // The first symbol belongs to the side that the candidate's score call describes, the second
    // to its complement. A feature of neither kind gives no clauses.
    g.clauses = [self](py::handle feature) -> std::optional<growth::Clauses> {
        py::object x = self.attr("x");
        if (truthy(x.attr("is_categorical_feature")(feature))) return growth::Clauses{"==", "!=", nullptr, nullptr};
        if (truthy(x.attr("is_continuous_feature")(feature))) return growth::Clauses{"<=", ">", nullptr, nullptr};
        return std::nullopt;
    };
    // The child is made through the Python attribute, so an overridden create_split_node is
    // honoured.
    g.child = [self](py::handle node, const growth::BestSplit &split, const char *symbol, const char *) {
        return self.attr("create_split_node")(node, split.value, symbol, split.feature);
    };
    // The children's rows are the node's rows under each clause only when the tree makes them the
    // engine's way.
    if (!py::type::of(self).attr("create_split_node").is(self_module().attr("BaseDecisionTree").attr("create_split_node")))
        return g;
    // Reached only with the engine's own create_split_node. If a needed table is missing,
    // ordered_rows stays unset and the rest of the growth object is still usable.
    py::object seg = self.attr("dataset_segment");
    py::object table = segment_table(self.attr("x"), seg);
    py::object other = disjoint ? segment_table(self.attr("y"), seg) : py::object(py::none());
    if (table.is_none() || (disjoint && other.is_none())) return g;
    // Rows are recomputed from the child's own conditions and returned in the same numbering as
    // the search uses: base positions first, comparison positions moved up by the length of the
    // base table.
    g.ordered_rows = [self, seg, table, other, disjoint](py::handle child) {
        auto rows = static_cast<size_t>(py::len(table));
        py::object mine = condition_rows(self.attr("x"), seg, child.attr("x_mask"), rows);
        // Over both datasets where the orders span the base rows and the comparison rows.
        if (!disjoint || native::ordered_rows(self) <= rows) return mine;
        auto y_rows = static_cast<size_t>(py::len(other));
        return native::pooled_rows(mine, condition_rows(self.attr("y"), seg, child.attr("y_mask"), y_rows), rows);
    };
    return g;
}

py::object build_decision_tree(const sp::Args &a) {
    py::object self = a["self"];
    py::object nodes = self.attr("nodes");
    // The list is emptied in place, so building again starts afresh and whoever holds the list
    // sees the new tree.
    nodes.attr("clear")();
    bool disjoint = truthy(self.attr("disjoint_mask"));
    // The root gets the y dataset only for a disjoint tree. find_best_split checks by identity
    // that a node carries the tree's y before it searches both datasets together.
    py::object root = self_module().attr("TreeNode")(
        py::arg("x_dataset") = self.attr("x"), py::arg("y_dataset") = disjoint ? self.attr("y") : py::object(py::none()),
        py::arg("dataset_segment") = self.attr("dataset_segment"));
    nodes.attr("append")(root);
    // The root is scored before growth begins, because RukoBaseDecisionTree's stop_split ends at a
    // node whose score is None and the tree would consist of the root alone.
    root.attr("score") = self.attr("calculate_score")(root);
    growth::grow(self, root, dataset_growth(self, disjoint));
    return py::none();
}

// ---------------------------------------------------------------- BaseDecisionTree

py::object samples_of(py::handle x, py::handle seg) {
    // Segments are compared by equality here, and only the matching count is read from the
    // dataset. An unknown segment raises a ValueError, so it fails when the tree is constructed,
    // not when it is grown.
    const std::pair<const char *, const char *> counts[] = {{"ALL", "number_of_samples"},
                                                            {"VALIDATION", "number_of_validation_samples"},
                                                            {"TRAINING", "number_of_training_samples"},
                                                            {"TESTING", "number_of_testing_samples"}};
    for (const auto &[member, count] : counts)
        if (cm::compare(seg, segment(member), Py_EQ)) return x.attr(count);
    sp::raise_value_error("Unknown segment " + std::string(py::str(seg)));
}

py::object init_base(const sp::Args &a) {
    // Further keywords are accepted and ignored. That lets init_ruko forward its whole
    // configuration, including entries that mean nothing to this class.
    py::object self = a["self"];
    self.attr("x") = a["x"];
    self.attr("y") = a["y"];
    self.attr("nodes") = py::list();
    self.attr("min_samples") = a["min_samples"];
    self.attr("max_depth") = a["max_depth"];
    self.attr("disjoint_mask") = a["disjoint_mask"];
    self.attr("dataset_segment") = a["dataset_segment"];
    self.attr("continuous_split_mode") = a["cont_split_mode"];
    self.attr("number_of_samples") = samples_of(a["x"], a["dataset_segment"]);
    // The logger takes the name of the object's actual class, so each subclass logs under its own
    // name.
    self.attr("logger") = sp::logger(py::str(py::type::of(self).attr("__name__")));
    return py::none();
}

void publish_base(py::module_ m) {
    sp::ClassBuilder c(kModule, "BaseDecisionTree");
    // Abstract methods still get a body, so an override may call the base version and receives
    // None.
    auto none_body = [](const sp::Args &) { return py::none(); };
    c.method("__init__",
             {{"x"}, {"y", py::none()}, {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)},
              {"disjoint_mask", py::bool_(false)}, {"dataset_segment", segment("ALL")},
              {"cont_split_mode", m.attr("SplitMode").attr("PERCENTILES")}, var_keyword("kwargs")},
             init_base);
    c.method("is_split_feature", {{"acolumn"}}, [](const sp::Args &) { return py::bool_(true); });
    c.abstract_method("calculate_score", {{"anode"}}, none_body);
    // The comparison is strict: an equal score does not count as better. The two split arguments
    // are ignored by this version.
    c.abstract_method("better_split_score", {{"ascore1"}, {"ascore2"}, {"split1", py::none()}, {"split2", py::none()}},
                      [](const sp::Args &a) { return py::bool_(cm::compare(a["ascore1"], a["ascore2"], Py_GT)); });
    c.abstract_method("score_split_categorical", {{"anode"}, {"split_value"}, {"split_feature"}}, none_body);
    c.abstract_method("score_split_continuous", {{"anode"}, {"split_value"}, {"split_feature"}}, none_body);
    c.method("find_best_split", {{"anode"}}, find_best_split,
             "The best split of the node as (x counts, y counts, feature, value, score, side scores), or None.");
    // A node with exactly min_samples rows stops here, whereas the stop_split of
    // RukoBaseDecisionTree lets it go on: with the default of 2, a node of 2 rows differs between
    // the two.
    c.method("stop_split", {{"anode"}}, [](const sp::Args &a) {
        return py::bool_(cm::compare(a["anode"].attr("number_of_samples"), a["self"].attr("min_samples"), Py_LE));
    });
    c.abstract_method("get_real_name", {{"afeature"}, {"avalue"}},
                      [](const sp::Args &a) { return sp::builtin("str")(a["avalue"]); });
    // In this class segments are the leaves; RukoBaseDecisionTree replaces the rule by its
    // threshold test.
    c.abstract_method("is_node_segment_valid", {{"anode"}}, [](const sp::Args &a) { return a["anode"].attr("isleaf")(); });
    c.method("simplify_segment_name", {{"asegment_name"}}, [](const sp::Args &a) { return a["asegment_name"]; });
    c.method("get_title", {}, [](const sp::Args &) { return py::str("Abstract Decision Tree"); });
    c.method("create_split_node", {{"anode"}, {"asplit_value"}, {"split_symbol"}, {"column_name"}}, create_split_node,
             "One child of the node for the clause; neither linked nor scored.");
    c.method("build_decision_tree", {}, build_decision_tree, "Grows the tree from the whole dataset segment.");
    c.method("get_segments", {{"simplify", py::bool_(true)}}, [](const sp::Args &a) {
        return cm::segments(a["self"], a.get<bool>("simplify"), true, false, false);
    });
    c.method("get_all_segments", {{"simplify", py::bool_(true)}, {"include_segments_below_min", py::bool_(false)}},
             [](const sp::Args &a) {
                 return cm::segments(a["self"], a.get<bool>("simplify"), false,
                                     a.get<bool>("include_segments_below_min"), false);
             });
    c.method("as_dot", {}, [](const sp::Args &a) { return cm::as_dot(a["self"], cm::DotStyle::dataset); });
    c.abstract_method("exceeds_threshold", {{"anode"}}, [](const sp::Args &) { return py::bool_(true); });
    c.make_abc(m, py::tuple(), "The segment-tree engine over datasets: nodes are condition texts the dataset evaluates.");
}

// ---------------------------------------------------------------- RukoBaseDecisionTree

py::object init_ruko(const sp::Args &a) {
    // Stores the threshold settings, derives the category sets, and then runs the base initialiser
    // with the named arguments and the configuration merged.
    py::object self = a["self"], x = a["x"];
    py::object config = a["kwargs"];
    self.attr("config") = config;
    self.attr("maximize") = a["maximize"];
    self.attr("find_most_granular") = a["find_most_granular"];
    self.attr("threshold") = a["threshold"];
    self.attr("stop_min_threshold") = a["stop_min_threshold"];
    self.attr("stop_max_threshold") = a["stop_max_threshold"];
    py::list numeric;
    for (py::handle name : x.attr("all_feature_names"))
        if (truthy(x.attr("is_numerical")(name))) numeric.append(name);
    self.attr("num_dtypes") = numeric;
    // Only None selects the dataset's features. An empty list is kept as it is, and
    // is_split_feature then refuses every column.
    self.attr("split_on_features") = a.is_none("split_on_features") ? py::object(x.attr("feature_names")) : a["split_on_features"];
    // Stays empty unless encoders are configured. With them, categories 0 and 1 become the
    // original values the encoder gives back for 0 and 1; a categorical feature without an encoder
    // keeps the integer codes.
    py::dict cat_sets;
    if (config.contains("encoders")) {
        py::object encoders = config["encoders"];
        for (py::handle name : x.attr("categorical_features")) {
            py::list codes;
            for (py::handle v : x.attr("get_feature_categories")(name)) codes.append(sp::builtin("int")(v));
            if (encoders.contains(name)) cat_sets[name] = sp::builtin("set")(encoders[name].attr("inverse_transform")(codes));
            else cat_sets[name] = sp::builtin("set")(codes);
        }
    }
    self.attr("cat_sets") = cat_sets;
    self.attr("and_splitter") = cm::compile(cm::kAndPattern);
    self.attr("whitespace_splitter") = cm::compile(cm::kWhitespacePattern);
    py::dict kwargs(py::arg("x") = x, py::arg("y") = a["y"], py::arg("min_samples") = a["min_samples"],
                    py::arg("max_depth") = a["max_depth"], py::arg("dataset_segment") = a["dataset_segment"],
                    py::arg("cont_split_mode") = a["cont_split_mode"]);
    // This is how disjoint_mask reaches the base class, since this constructor has no parameter
    // for it. Keys such as encoders travel along and are dropped there.
    for (auto [k, v] : py::dict(config)) kwargs[k] = v;
    self_module().attr("BaseDecisionTree").attr("__init__")(self, **kwargs);
    return py::none();
}

py::object better_split_score(const sp::Args &a) {
    // Compares scores first and looks at the sizes of the sides only when the scores leave the
    // matter open.
    py::object self = a["self"];
    int order = cm::compare_scores(a["ascore1"], a["ascore2"], truthy(self.attr("maximize")));
    // A result of 1 means the first score wins and 0 that it does not; a negative one leaves the
    // decision to the balance of the splits. Without both splits the first is not better.
    if (order >= 0) return py::bool_(order == 1);
    if (a.is_none("split1") || a.is_none("split2")) return py::bool_(false);
    py::tuple one = unpack(a["split1"], 2), two = unpack(a["split2"], 2);
    py::object abs = sp::builtin("abs");
    // The more even split wins: sides of 50 and 50 differ by 0 and beat 10 and 90, which differ by
    // 80. Equal differences give false.
    return py::bool_(cm::compare(abs(one[0] - one[1]), abs(two[0] - two[1]), Py_LT));
}

py::object stop_split(const sp::Args &a) {
    py::object self = a["self"], node = a["anode"];
    // This test comes first because the later ones compare the score or pass it to isnan, which
    // cannot take None.
    py::object score = node.attr("score");
    if (score.is_none()) return py::bool_(true);
    // Reaching a bound means exact equality; a score beyond it does not stop the node by this
    // test. An unset bound is skipped.
    for (const char *bound : {"stop_max_threshold", "stop_min_threshold"}) {
        py::object b = self.attr(bound);
        if (!b.is_none() && cm::compare(score, b, Py_EQ)) return py::bool_(true);
    }
    // Values of 0 or below switch a limit off, so the default max_depth of -1 puts no bound on
    // depth. With max_depth 2, nodes at depth 2 are not split further.
    py::object min_samples = self.attr("min_samples"), max_depth = self.attr("max_depth");
    if (cm::compare(min_samples, py::int_(0), Py_GT) && cm::compare(node.attr("number_of_samples"), min_samples, Py_LT))
        return py::bool_(true);
    if (cm::compare(max_depth, py::int_(0), Py_GT) && cm::compare(node.attr("depth"), max_depth, Py_GE))
        return py::bool_(true);
    if (cm::compare(score, py::float_(INFINITY), Py_EQ)) return py::bool_(true);
    if (truthy(sp::cached_attr("math", "isnan")(score))) return py::bool_(true);
    // A node already past the threshold is a finished segment, unless the tree is asked for the
    // most granular segments and keeps splitting it.
    return py::bool_(cm::past_threshold(self, score) && !truthy(self.attr("find_most_granular")));
}

py::object score_split_with(const sp::Args &a, const char *symbol) {
    // Both kinds of split end in the one score_split method, told apart by the symbol. It is the
    // symbol of the clause for the first child, so the score describes the same rows that child
    // will hold.
    return a["self"].attr("score_split")(a["anode"], py::arg("split_value") = a["split_value"],
                                         py::arg("split_feature") = a["split_feature"], py::arg("split_symbol") = symbol);
}

void publish_ruko(py::module_ m) {
    // Supplies the base class's abstract methods except calculate_score and adds score_split, so a
    // concrete tree has to define these two.
    sp::ClassBuilder c(kModule, "RukoBaseDecisionTree");
    c.method("__init__",
             {{"x"}, {"y", py::none()}, {"threshold", py::float_(0.5)}, {"stop_min_threshold", py::none()},
              {"stop_max_threshold", py::none()}, {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)},
              {"maximize", py::bool_(true)}, {"find_most_granular", py::bool_(false)},
              {"dataset_segment", segment("ALL")}, {"cont_split_mode", m.attr("SplitMode").attr("PERCENTILES")},
              {"split_on_features", py::none()}, var_keyword("kwargs")},
             init_ruko);
    c.method("is_split_feature", {{"acolumn"}},
             [](const sp::Args &a) { return py::bool_(a["self"].attr("split_on_features").contains(a["acolumn"])); });
    c.method("better_split_score", {{"ascore1"}, {"ascore2"}, {"split1", py::none()}, {"split2", py::none()}},
             better_split_score);
    c.method("get_real_name", {{"afeature"}, {"avalue"}},
             [](const sp::Args &a) { return cm::get_real_name(a["self"], a["afeature"], a["avalue"]); });
    c.method("simplify_segment_name", {{"asegment_name"}}, [](const sp::Args &a) {
        py::object self = a["self"], x = self.attr("x");
        return cm::simplify_segment_name(self, a["asegment_name"], x.attr("categorical_features"),
                                         x.attr("continuous_features"), true);
    });
    c.method("stop_split", {{"anode"}}, stop_split);
    c.abstract_method("score_split", {{"anode"}, {"split_value"}, {"split_feature"}, {"split_symbol"}},
                      [](const sp::Args &) { return py::none(); });
    c.method("score_split_categorical", {{"anode"}, {"split_value"}, {"split_feature"}},
             [](const sp::Args &a) { return score_split_with(a, "=="); });
    c.method("score_split_continuous", {{"anode"}, {"split_value"}, {"split_feature"}},
             [](const sp::Args &a) { return score_split_with(a, "<="); });
    c.method("exceeds_threshold", {{"anode"}},
             [](const sp::Args &a) { return py::bool_(cm::exceeds_threshold(a["self"], a["anode"])); });
    // Inner nodes can qualify as well as leaves, since the test is the threshold and not the
    // position in the tree. It goes through the object, so an overridden exceeds_threshold decides
    // here too.
    c.method("is_node_segment_valid", {{"anode"}},
             [](const sp::Args &a) { return a["self"].attr("exceeds_threshold")(a["anode"]); });
    c.method("has_valid_children", {{"anode"}},
             [](const sp::Args &a) { return py::bool_(cm::has_valid_children(a["self"], a["anode"])); });
    c.make_abc(m, py::make_tuple(m.attr("BaseDecisionTree")),
               "A dataset tree whose segments are the nodes with a score beyond a threshold.");
}

}  // namespace

py::object segment_rows(py::handle dataset, py::handle seg, py::handle condition) {
    // None means that the dataset has no table to give positions in, which differs from an empty
    // array, where the condition selects no row.
    py::object table = segment_table(dataset, seg);
    if (table.is_none()) return py::none();
    return condition_rows(dataset, seg, condition, static_cast<size_t>(py::len(table)));
}

void publish(py::module_ m) {
    // The order is fixed: both tree constructors read SplitMode from the module for a default
    // argument, and RukoBaseDecisionTree takes BaseDecisionTree from it as its base class.
    sp::make_enum(m, "SplitMode", {{"PERCENTILES", py::int_(0)}, {"MEDIAN", py::int_(1)}}, "Enum",
                  "How candidate thresholds of a continuous feature are chosen.");
    publish_tree_node(m);
    publish_base(m);
    publish_ruko(m);
    sp::set_all(m, {"SplitMode", "TreeNode", "BaseDecisionTree", "RukoBaseDecisionTree"});
}

}  // namespace ruko::algorithms::abstract_dataset_decision_tree
