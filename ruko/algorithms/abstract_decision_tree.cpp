/*
 * Builds the Python classes of a decision tree over pandas tables and grows such a tree from
 * boolean row masks. Growth starts at a root that holds all rows; a search picks a split as
 * (feature, value, score), and create_split_node turns the two clauses of that split into child
 * masks. The search runs in the kernel when the tree declares a built-in score, and otherwise
 * through the tree's Python hooks. Columns and the chosen category's code are cached on the tree
 * between the two steps, so a child mask can reuse what the search prepared and falls back to
 * numpy when it cannot.
 */
#include "ruko/algorithms/abstract_decision_tree.h"

#include <string>
#include <vector>

#include "kernels/thresholds.h"
#include "ruko/algorithms/candidate_walker.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/algorithms/tree_growth.h"
#include "ruko/support/text_codes.h"

namespace ruko::algorithms::abstract_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.abstract_decision_tree";
using Params = std::vector<sp::Param>;
using sp::Kind;

// Classes and memo dictionaries are looked up as module attributes at call time, so code here
// works with whatever the module currently holds under those names.
py::module_ self_module() { return sp::import(kModule); }
using sp::truthy;
sp::Param var_keyword(const char *name) { return {name, sp::no_default(), Kind::var_keyword}; }
// Fetches a function of Python's `operator` module. native_child_mask recognises a clause by
// comparing function identity with these objects, so an equivalent lambda is not recognised there
// and takes the numpy path.
py::object op(const char *name) { return sp::cached_attr("operator", name); }
using cm::item;

// Debug lines are formed only when the logger would write them.
template <typename Make> void debug(py::handle self, Make &&make) {
    py::object logger = self.attr("logger");
    if (cm::debug_enabled(logger)) logger.attr("debug")(make());
}
py::str cat(std::initializer_list<py::object> parts) {
    std::string s;
    for (const auto &p : parts) s += std::string(py::str(p));
    return py::str(s);
}

// ---------------------------------------------------------------- TreeNode

void publish_tree_node(py::module_ m) {
    sp::ClassBuilder c(kModule, "TreeNode");
    c.method("__init__",
             {{"x_mask", py::none()}, {"y_mask", py::none()}, {"depth", py::int_(0)}, {"segment_name", py::str("")},
              var_keyword("kwargs")},
             [](const sp::Args &a) {
                 py::object self = a["self"];
                 py::module_ np = sp::numpy();
                 // Without an x mask the node gets a boolean array of length zero, so the row
                 // positions below come out empty and the sample count is 0.
                 py::object x_mask = a.is_none("x_mask") ? np.attr("zeros")(0, py::arg("dtype") = "bool") : a["x_mask"];
                 // Leaving out the y mask makes both tables share one mask object, which is how a
                 // tree without disjoint masks reads the same row positions from x and y.
                 py::object y_mask = a.is_none("y_mask") ? x_mask : a["y_mask"];
                 self.attr("x_mask") = x_mask;
                 self.attr("y_mask") = y_mask;
                 // Row positions are kept beside the mask because the column reads and the native
                 // search index by position. A mask of True, False, True gives positions 0 and 2,
                 // in ascending order.
                 py::object x_rows = np.attr("flatnonzero")(x_mask);
                 self.attr("x_int_mask") = x_rows;
                 // The identity test spares a second scan when both tables share the mask; in that
                 // case the two position attributes are also one array, so changing it in place
                 // would show on both sides.
                 self.attr("y_int_mask") = y_mask.is(x_mask) ? x_rows : np.attr("flatnonzero")(y_mask);
                 self.attr("child_indices") = py::list();
                 self.attr("parent_index") = -1;
                 // A score of None means the node has not been scored, and RukoBaseDecisionTree's
                 // stop_split answers True for it.
                 self.attr("score") = py::none();
                 self.attr("segment_name") = a["segment_name"];
                 // Counts the x rows only. With disjoint masks the y rows of the node are not part
                 // of this number, so the min_samples test in stop_split looks at x alone.
                 self.attr("number_of_samples") = py::int_(py::len(x_rows));
                 self.attr("depth") = a["depth"];
                 return py::none();
             });
    c.method("isleaf", {}, [](const sp::Args &a) { return py::bool_(py::len(a["self"].attr("child_indices")) == 0); },
             "Whether the node has no children.");
    c.make_class(m, py::tuple(), "One node of a table tree: row masks over x and y, and its place in the tree.");
}

// ---------------------------------------------------------------- the tree's data

// The table's values as a two-dimensional array, made on first read and kept. pandas' NA (of a
// text column) is held as None: the clauses compare values to a category, which NA answers with
// NA, where None is unequal to every text as a missing value is.
py::object table_array(py::handle self, const char *field, const char *table) {
    // The array lives in the instance dictionary under the private name that the x and y setters
    // also write. An array assigned by a caller is therefore returned as it is, and the table is
    // not converted at all.
    py::object d = self.attr("__dict__");
    if (!d.contains(field)) d[field] = sp::pandas_na_as_none(sp::as_array(self.attr(table).attr("to_numpy")()));
    return d[field];
}

// Uses the list's own index(), so a name that is absent raises ValueError and a name that occurs
// twice gives its first position.
size_t column_index(py::handle columns, py::handle name) { return sp::cast<size_t>(columns.attr("index")(name)); }

// The memo dictionaries belong to the module and are shared between trees, so the keys built by
// the callers below have to include the tree itself as well as the node.
py::object memo(const char *name, py::tuple key, const std::function<py::object()> &run) {
    return sp::lru_memo(self_module().attr(name), key, 32, run);
}

// Picks one column of the node's rows from the x or y array. The array, column list, row attribute
// and memo name passed in must all belong to the same table; mixing them would index one table
// with the other's positions.
py::object masked_feature(const sp::Args &a, const char *array, const char *columns, const char *rows, const char *memo_name) {
    py::object self = a["self"], node = a["anode"], feature = a["afeature"];
    return memo(memo_name, py::make_tuple(self, node, feature), [&] {
        // Without a feature the first column is read, which suits a table of one column such as a
        // single target.
        size_t j = feature.is_none() ? 0 : column_index(self.attr(columns), feature);
        return self.attr(array).attr("__getitem__")(py::make_tuple(node.attr(rows), j));
    });
}

// The same read as masked_feature for whole rows: the node's positions select rows and keep all
// columns of the array.
py::object masked_rows(const sp::Args &a, const char *array, const char *rows, const char *memo_name) {
    py::object self = a["self"], node = a["anode"];
    return memo(memo_name, py::make_tuple(self, node),
                [&] { return self.attr(array).attr("__getitem__")(node.attr(rows)); });
}

// ---------------------------------------------------------------- column roles

// RukoBaseDecisionTree's role tests: whether the column is in the tree's list of the role.
struct Role {
    const char *method, *field;
};
// The order matters: ColumnRoles addresses the entries by position, with 0 for split, 1 for
// categorical and 2 for continuous. publish_ruko also makes one Python method from each entry.
constexpr Role kRoles[3] = {
    {"is_split_feature", "split_on_features"}, {"is_categorical", "categorical"}, {"is_continuous", "continuous"}};

// A column's roles as the tree's methods give them, over one search. A role whose method the
// tree's class keeps from RukoBaseDecisionTree is read from that method's list without calling
// it: a call per column and node costs more than the search of a small node's column.
class ColumnRoles {
  public:
    // Decides once per role whether the list can stand in for the method. A subclass that
    // overrides is_categorical, for example, leaves entry 1 null, and its override is then called
    // for that role while the other roles still read their lists.
    explicit ColumnRoles(py::handle self) : self_(self) {
        py::object base = self_module().attr("RukoBaseDecisionTree");
        for (size_t k = 0; k < 3; ++k)
            if (cm::inherits(self, base, {kRoles[k].method})) lists_[k] = self.attr(kRoles[k].field);
    }
    bool split(py::handle column) const { return test(0, column); }
    bool categorical(py::handle column) const { return test(1, column); }
    bool continuous(py::handle column) const { return test(2, column); }

  private:
    bool test(size_t k, py::handle column) const {
        return lists_[k] ? lists_[k].contains(column) : truthy(self_.attr(kRoles[k].method)(column));
    }
    // A borrowed reference: the object must not outlive the tree it was made for. The uses here
    // create it within a single search or a single clause lookup.
    py::handle self_;
    py::object lists_[3];  // null: the role's method is called
};

// ---------------------------------------------------------------- split search

// The search through the tree's hooks, one call of the scoring per candidate.
py::object search_by_calls(py::handle self, py::handle anode) { return walker::walk_table(self, anode); }

// The key of a split column in the tree's column cache: its position in x, or for a two-table
// search ("pooled", position): the column's base values followed by the comparison table's
// values of the column of the same name.
py::object column_key(size_t j, bool pooled) {
    // The two forms keep a column read from x alone apart from the same column with the comparison
    // rows appended. Position 3 gives the key 3 or the key ("pooled", 3), and create_split_node
    // must build the matching form to find the cached column.
    return pooled ? py::object(py::make_tuple(py::str("pooled"), py::int_(j))) : py::object(py::int_(j));
}

// The values of the codes of the search's categorical columns as the tree's x array holds them,
// for the columns of categorical dtype, whose rows of one code all hold the same value: read once
// per tree from one row per code of every such column, since reading rows of a mixed table costs
// about as much for one row as for a few hundred. A column of another dtype gets None: its rows
// of one code may hold unlike values (1 and 1.0), so the node's first row decides.
void read_category_values(py::handle self, const std::vector<kernels::SplitColumn> &views,
                          const std::vector<py::object> &keys, const std::vector<size_t> &positions, size_t x_rows) {
    py::dict known = native::category_values(self);
    py::object table = self.attr("_x_table");
    py::list dtypes = sp::builtin("list")(table.attr("dtypes"));
    py::object categorical_dtype = sp::pandas().attr("CategoricalDtype");
    struct Read {
        size_t view;
        std::vector<std::pair<std::int64_t, size_t>> codes;  // a code and its row's place in `rows`
    };
    std::vector<Read> reads;
    std::vector<std::int64_t> rows;
    for (size_t k = 0; k < views.size(); ++k) {
        const kernels::SplitColumn &v = views[k];
        // Numeric columns have no codes to translate, and a key already present was settled by an
        // earlier search, even when its entry is None.
        if (!v.categorical || known.contains(keys[k])) continue;
        if (!py::isinstance(dtypes[positions[k]], categorical_dtype)) {
            known[keys[k]] = py::none();
            continue;
        }
        // Slot code + 1 holds the first row with that code, so the missing value's code -1 lands
        // in slot 0. Three categories need four slots, and -1 as content marks a code not met yet.
        std::vector<std::int64_t> first(v.categories + 1, -1);  // the missing value's first
        // Counts the codes still to be found so that the scan can stop early. With three
        // categories and a missing candidate it starts at 4; a category that no row holds keeps
        // the scan going to the last base row.
        size_t left = v.categories + (v.missing_candidate ? 1 : 0);
        // The scan ends at the base rows even for a pooled column, because the rows found are read
        // from the x table, where positions past x_rows do not exist.
        for (size_t r = 0; r < x_rows && left > 0; ++r) {
            std::int64_t &slot = first[static_cast<size_t>(v.codes[r] + 1)];
            if (slot < 0) {
                slot = static_cast<std::int64_t>(r);
                --left;
            }
        }
        Read read{k, {}};
        // Turns slots back into codes and queues their rows for one shared read. First rows of
        // {-1, 4, 0} skip slot 0, then give code 0 at place 0 for row 4 and code 1 at place 1 for
        // row 0.
        for (size_t c = 0; c < first.size(); ++c)
            if (first[c] >= 0) {
                read.codes.emplace_back(static_cast<std::int64_t>(c) - 1, rows.size());
                rows.push_back(first[c]);
            }
        reads.push_back(std::move(read));
    }
    if (reads.empty()) return;
    py::array_t<std::int64_t> at(static_cast<py::ssize_t>(rows.size()), rows.data());
    // One read covers the queued rows of all columns at once; a code's place then selects the row
    // of this small array and the column's position in x selects the cell.
    py::object values = table.attr("iloc").attr("__getitem__")(at).attr("to_numpy")();
    for (const Read &read : reads) {
        py::dict by_code;
        for (const auto &[code, place] : read.codes)
            by_code[py::int_(code)] = values.attr("__getitem__")(py::make_tuple(place, positions[read.view]));
        known[keys[read.view]] = by_code;
    }
}

// The categorical winner's value as the tree's x array holds it at the node's first row with
// the code.
py::object category_value(py::handle self, const std::vector<kernels::SplitColumn> &views,
                          const std::vector<py::object> &keys, const std::vector<size_t> &positions, size_t winner,
                          const native::Node &n, std::int64_t code, size_t x_rows) {
    // read_category_values stores its findings in the dictionary fetched here, so after that call
    // the winner's key is present, either with values by code or with None.
    py::dict known = native::category_values(self);
    if (!known.contains(keys[winner])) read_category_values(self, views, keys, positions, x_rows);
    py::object values = known[keys[winner]];
    py::int_ at(code);
    // Two cases pass on to the table read below: a column whose entry is None, and a code that the
    // scan of base rows did not record.
    if (!values.is_none() && py::dict(values).contains(at)) return values[at];
    return walker::table_value(self, native::row_with_code(views[winner], n, code), positions[winner]);
}

// The search by the kernel, for a tree that declares its built-in score.
py::object search_native(py::handle self, py::handle anode, const native::Scorer &scorer) {
    py::object columns = self.attr("x_columns");
    py::object table = self.attr("_x_table");
    auto features = sp::cast<size_t>(self.attr("number_of_features"), "number_of_features");
    auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"), "number_of_samples");
    double min_samples = sp::cast<double>(self.attr("min_samples"), "min_samples");
    // A rule whose comparison_from differs from SIZE_MAX compares two tables, and the whole search
    // then works on columns that hold the rows of both.
    bool pooled = scorer.rule.comparison_from != SIZE_MAX;
    py::object y_columns = pooled ? py::object(self.attr("y_columns")) : py::object(py::none());
    py::object all = py::slice(py::none(), py::none(), py::none());
    native::ColumnSet set{{}, {}, pooled};
    // Made afresh for this search, so role lists that were assigned to the tree since the last
    // search are picked up.
    ColumnRoles roles(self);
    for (size_t j = 0; j < features; ++j) {
        py::object f = item(columns, j);
        if (!roles.split(f)) continue;
        // Categorical is tested first, so a column listed in both roles is searched by category.
        // table_growth tests in the same order, which keeps the child clauses in line with the
        // kind of split found.
        bool categorical = roles.categorical(f);
        if (!categorical && !roles.continuous(f)) continue;
        // A split column missing from the comparison table fails as the per-candidate views do.
        if (pooled && !y_columns.contains(f)) return search_by_calls(self, anode);
        set.positions.push_back(j);
        set.categorical.push_back(categorical);
    }
    const std::vector<size_t> &positions = set.positions;
    // From here on keys, prepared, views and results run parallel to positions: index k names the
    // same column in each, and positions[k] is its place in x.
    std::vector<py::object> keys;
    for (size_t j : positions) keys.push_back(column_key(j, pooled));
    // The columns of the tree's last search serve while the split columns stay the same.
    std::vector<native::Column> prepared = native::kept_columns(self, set);
    // A count that differs from the wanted columns means there is no kept set to use, so the
    // columns are converted or fetched from the cache and then kept for the next node.
    if (prepared.size() != positions.size()) {
        std::vector<std::tuple<py::object, py::object, bool>> wanted;
        for (size_t k = 0; k < positions.size(); ++k) {
            size_t j = positions[k];
            bool categorical = set.categorical[k];
            py::object series = py::none();  // the series is fetched for the first search only
            if (!native::converted(self, keys[k], categorical)) {
                series = table.attr("iloc").attr("__getitem__")(py::make_tuple(all, j));
                if (pooled) {
                    py::object jy = y_columns.attr("index")(item(columns, j));
                    py::object other = self.attr("_y_table").attr("iloc").attr("__getitem__")(py::make_tuple(all, jy));
                    // Appending with a fresh index puts comparison row r at position x_rows + r.
                    // With 5 base rows, comparison row 0 sits at position 5; create_split_node
                    // relies on this offset when it makes the y mask.
                    series = sp::pandas().attr("concat")(py::make_tuple(series, other), py::arg("ignore_index") = true);
                }
            }
            wanted.emplace_back(keys[k], series, categorical);
        }
        // The search reads each node's rows in value order (kept from its parent): no column keeps a
        // sorted copy of its values.
        native::prepare(self, wanted, false);
        prepared.clear();
        for (const auto &[key, series, categorical] : wanted) prepared.push_back(native::column(self, key, series, categorical));
        native::keep_columns(self, set, prepared);
    }
    std::vector<kernels::SplitColumn> views;
    for (const native::Column &c : prepared) views.push_back(c.view);
    double rows = sp::cast<double>(anode.attr("number_of_samples"), "number_of_samples");
    // Size of the row space the search works in: the base rows, plus the comparison rows in a
    // two-table search.
    size_t total = x_rows;
    py::object node_rows = anode.attr("x_int_mask");
    if (pooled) {
        // The node's rows of both tables in one row space, base rows first.
        total += static_cast<size_t>(py::len(self.attr("_y_table")));
        node_rows = native::pooled_rows(node_rows, anode.attr("y_int_mask"), x_rows);
    }
    native::Node n = native::node(node_rows, rows, kernels::ThresholdPreset::table);
    // A copy, so that switching the trace on affects this search alone and leaves the declared
    // rule as it was.
    kernels::ScoreRule rule = scorer.rule;
    // With debug logging the kernel records every candidate, and the walk writes its texts from them.
    rule.trace = cm::debug_enabled(self.attr("logger"));
    // Comparison rows begin at x_rows, so the rows marked as candidate rows end there.
    if (pooled) n.view.candidate_rows_end = x_rows;
    native::use_node_orders(self, anode, keys, views, n, total);
    auto results = native::search(views, n, rule, min_samples, total);
    // A side the model could not score exactly: the node's candidates go through the tree's calls.
    if (rule.model && rule.model->take_undecided() > 0) return search_by_calls(self, anode);
    if (rule.trace) {
        walker::KernelTrace trace{positions, views, results, n, rule};
        py::object walked = walker::walk_table(self, anode, &trace);
        // Sides scored again by the measure's own arithmetic decide as the calls would.
        if (walker::rescores(rule)) return walked;
    }
    // Starts unscored and is replaced as columns are compared in the order of the tree's x
    // columns. The winner index is meaningful only once a scored candidate has been taken.
    kernels::SplitCandidate best;
    size_t winner = 0;
    for (size_t k = 0; k < results.size(); ++k)
        if (kernels::better_candidate(results[k].best, best, scorer.rule)) {
            best = results[k].best;
            winner = k;
        }
    // No column offered a scored candidate, so the node has no split and the answer is None.
    if (!best.scored) return py::none();
    size_t j = positions[winner];
    py::object value;
    if (views[winner].categorical) {
        value = category_value(self, views, keys, positions, winner, n, best.code, x_rows);
        // Leaves the value and its code on the tree under the column's key. native_child_mask asks
        // for the code by that same key and value, and returns None when it is not there.
        native::remember_split(self, column_key(j, pooled), value, best.code);
    } else {
        value = sp::float64(best.threshold);
    }
    return py::make_tuple(item(columns, j), value, py::float_(best.score));
}

// The methods a search by calls depends on. They are handed to native::declared_scorer with the
// engine's own class, and a tree for which no scorer comes back is searched through these methods.
const std::vector<const char *> kSearchHooks = {"score_split_categorical", "score_split_continuous",
                                                "better_split_score", "get_x_masked_feature"};

// The kernel needs a declared scorer, and with debug logging on it also needs a tree whose log
// lines can be written from the recorded trace. In the remaining cases the candidates are scored
// through the tree's hooks, with the same form of answer.
py::object find_best_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    auto rows = sp::cast<size_t>(self.attr("number_of_samples"), "number_of_samples");
    auto scorer = native::declared_scorer(self, self_module().attr("RukoBaseDecisionTree"), kSearchHooks, rows);
    if (scorer && (!cm::debug_enabled(self.attr("logger")) || walker::writes_from_trace(self)))
        return search_native(self, anode, *scorer);
    return search_by_calls(self, anode);
}

// ---------------------------------------------------------------- growth

// A child's mask over one table by the kernel when the split is the one the native search just
// chose: the parent's mask and the clause on the cached column `key`, read from row `offset` on
// (the comparison table's rows of a pooled column start after the base rows).
py::object native_child_mask(py::handle self, py::handle parent_mask, py::handle splitfunc, py::handle value,
                             py::handle key, size_t offset, size_t rows) {
    // Returning None from this function is no error: it tells create_split_node to compute the
    // mask another way. A real mask comes back only when the clause, the cached column and the
    // value all fit.
    kernels::Clause clause;
    if (splitfunc.is(op("eq"))) clause = kernels::Clause::equal;
    else if (splitfunc.is(op("ne"))) clause = kernels::Clause::not_equal;
    else if (splitfunc.is(op("le"))) clause = kernels::Clause::less_equal;
    else if (splitfunc.is(op("gt"))) clause = kernels::Clause::greater;
    else return py::none();
    // The clause decides which form of the column is needed: codes for equality and inequality,
    // plain values for the two threshold clauses.
    bool categorical = clause == kernels::Clause::equal || clause == kernels::Clause::not_equal;
    // The state test comes first so that a tree that has not been searched natively is turned away
    // before its column cache is asked.
    if (!native::has_state(self) || !native::converted(self, key, categorical)) return py::none();
    std::int64_t code = -1;
    double threshold = 0;
    if (categorical) {
        // The kernel compares codes, not values, so a category can be used only if the search left
        // its code behind. A split value chosen by other means has none and goes to numpy.
        std::optional<std::int64_t> chosen = native::remembered_code(self, key, value);
        if (!chosen) return py::none();
        code = *chosen;
    } else {
        // Accepts Python floats and their subclasses, which include numpy's float64; an integer
        // threshold is left to the numpy comparison.
        if (!py::isinstance<py::float_>(value)) return py::none();
        threshold = sp::cast<double>(value, "split_value");
    }
    // No series is passed because the check above has established that the converted column is
    // already in the cache.
    native::Column c = native::column(self, key, py::none(), categorical);
    // Shifts the column so that its first entry belongs to row 0 of the mask. With an offset of 5,
    // row 2 of the comparison mask reads entry 7 of the pooled column.
    if (categorical) c.view.codes += offset;
    else c.view.values += offset;
    // The mask is first made boolean, one byte per row, and then viewed as bytes, which gives the
    // kernel a plain contiguous buffer to read.
    auto parent = sp::as_contiguous<std::uint8_t>(
        sp::numpy().attr("asarray")(parent_mask, py::arg("dtype") = "bool").attr("view")("uint8"));
    // The kernel gets bare pointers and a row count, so a mask of another length must be refused
    // here; reading on would run past its end.
    if (static_cast<size_t>(parent.size()) != rows) return py::none();
    py::array_t<bool> out(static_cast<py::ssize_t>(rows));
    auto *dst = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    const std::uint8_t *src = parent.data();
    // Nothing inside touches a Python object. The column, the parent's mask and the output are
    // held by locals of this function, so their buffers stay alive while other threads run.
    sp::without_gil([&] {
        kernels::child_mask(c.view, clause, code, threshold, src, dst, rows);
        return 0;
    });
    return out;
}

// Makes one child in stages: the masks by the kernel where possible, by numpy where not, and then
// the name. Each mask is the parent's mask combined with the clause, so a child's rows are always
// among its parent's.
py::object create_split_node(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"], splitfunc = a["splitfunc"], value = a["split_value"];
    py::object symbol = a["split_symbol"], column = a["column_name"];
    py::module_ np = sp::numpy();
    // The display text goes into the segment name only; the masks are computed from the raw split
    // value.
    py::object display = self.attr("get_real_name")(column, value);
    size_t j = column_index(self.attr("x_columns"), column);
    auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"), "number_of_samples");
    bool disjoint = truthy(self.attr("disjoint_mask"));
    py::object x_mask = py::none(), y_mask = py::none();
    if (disjoint) {
        // A two-table search leaves the column of both tables pooled: both masks come from it.
        x_mask = native_child_mask(self, anode.attr("x_mask"), splitfunc, value, column_key(j, true), 0, x_rows);
        if (!x_mask.is_none())
            y_mask = native_child_mask(self, anode.attr("y_mask"), splitfunc, value, column_key(j, true), x_rows,
                                       static_cast<size_t>(py::len(self.attr("_y_table"))));
    }
    // Tried for a one-table search, and also when the pooled column was not available. The base
    // rows start at 0 in both forms, so the offset stays 0.
    if (x_mask.is_none())
        x_mask = native_child_mask(self, anode.attr("x_mask"), splitfunc, value, column_key(j, false), 0, x_rows);
    // Evaluates the clause over the whole column and then limits it to the parent's rows. For
    // floats 1, NaN, 3 and a threshold of 2, `<=` holds for the first and `>` for the last, so the
    // NaN row is in neither child.
    if (x_mask.is_none()) {
        py::object values = self.attr("x").attr("__getitem__")(
            py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
        x_mask = np.attr("logical_and")(anode.attr("x_mask"), splitfunc(values, value));
    }
    // Filled separately from x, since the x mask may have come from the kernel while the y mask
    // did not. Without disjoint masks it stays None and TreeNode reuses the x mask.
    if (disjoint && y_mask.is_none()) {
        // The column is looked up by name again because y may order its columns differently from
        // x; a column that y lacks raises ValueError here.
        size_t jy = column_index(self.attr("y_columns"), column);
        py::object values = self.attr("y").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), jy));
        y_mask = np.attr("logical_and")(anode.attr("y_mask"), splitfunc(values, value));
    }
    py::object clause = py::str("{} {} {}").format(sp::quote_column(column), symbol, display);
    py::object parent_name = anode.attr("segment_name");
    // The root's name is empty, so its children carry the bare clause. Deeper down the clause is
    // appended: a parent named A and a clause B give "A and B".
    py::object name = truthy(parent_name) ? py::str("{} and {}").format(parent_name, clause) : clause;
    debug(self, [&] { return cat({py::str("Creating split "), name}); });
    return self_module().attr("TreeNode")(py::arg("x_mask") = x_mask, py::arg("y_mask") = y_mask,
                                          py::arg("depth") = py::object(anode.attr("depth")) + py::int_(1),
                                          py::arg("segment_name") = name);
}

// A child's rows in the row space of the tree's node orders: its base rows, followed by its
// comparison rows where the orders span both tables.
py::object ordered_rows_of(py::handle self, py::handle child) {
    // With 5 base rows, orders that cover 8 rows span both tables and need the pooled positions;
    // orders that cover 5 or fewer are served by the base positions alone.
    auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"), "number_of_samples");
    size_t ordered = native::ordered_rows(self);
    if (ordered <= x_rows) return child.attr("x_int_mask");
    return native::pooled_rows(child.attr("x_int_mask"), child.attr("y_int_mask"), x_rows);
}

// The table engine's part of the growth: each node scored as it comes up, the split as (feature,
// value, score), children made through create_split_node with the `operator` function of their clause.
growth::EngineGrowth table_growth(py::handle self) {
    // The callbacks below keep a borrowed reference to the tree, so the result must be used while
    // the tree is alive, as build_decision_tree does by passing it straight to the growth.
    growth::EngineGrowth g;
    g.score_when_expanded = true;
    g.parent_must_be_found = true;
    g.read_split = [](py::handle answer) {
        // Any iterable of three entries is accepted, so an overridden find_best_split may answer
        // with a list. Another length raises ValueError at once instead of failing later on a
        // missing entry.
        py::tuple triple = sp::builtin("tuple")(answer);
        if (py::len(triple) != 3)
            sp::raise_value_error("expected a split of 3 values (feature, value, score), got " +
                                  std::to_string(py::len(triple)));
        return growth::BestSplit{triple[0], triple[1], triple[2], {}, {}};
    };
    // Gives the two complementary clauses of a split, each as the symbol for the segment name and
    // the `operator` function name for the mask. A feature with neither role yields no clauses.
    g.clauses = [self](py::handle feature) -> std::optional<growth::Clauses> {
        ColumnRoles roles(self);
        if (roles.categorical(feature)) return growth::Clauses{"==", "!=", "eq", "ne"};
        if (roles.continuous(feature)) return growth::Clauses{"<=", ">", "le", "gt"};
        return std::nullopt;
    };
    g.child = [self](py::handle node, const growth::BestSplit &split, const char *symbol, const char *function) {
        // Called through the Python attribute so that a subclass's own create_split_node is
        // honoured, with keywords that such an override must accept.
        return self.attr("create_split_node")(py::arg("anode") = node, py::arg("splitfunc") = op(function),
                                              py::arg("split_value") = split.value, py::arg("split_symbol") = symbol,
                                              py::arg("column_name") = split.feature);
    };
    // The children's rows are the node's rows under each clause only when the tree makes them the
    // engine's way.
    if (py::type::of(self).attr("create_split_node").is(self_module().attr("BaseDecisionTree").attr("create_split_node")))
        g.ordered_rows = [self](py::handle child) { return ordered_rows_of(self, child); };
    return g;
}

// Can be run again on the same tree: the old nodes are dropped and growth restarts from a root
// that covers all rows.
py::object build_decision_tree(const sp::Args &a) {
    py::object self = a["self"];
    py::module_ np = sp::numpy();
    py::object nodes = self.attr("nodes");
    // Empties the list in place, so whoever holds a reference to the tree's node list sees the new
    // nodes.
    nodes.attr("clear")();
    py::object x_mask = np.attr("ones")(self.attr("number_of_samples"), py::arg("dtype") = "bool");
    py::object y_mask = py::none();
    // y gets a mask of its own length only when the tables are masked apart; otherwise None lets
    // the root share the x mask.
    if (truthy(self.attr("disjoint_mask")))
        y_mask = np.attr("ones")(item(self.attr("_y_table").attr("shape"), 0), py::arg("dtype") = "bool");
    py::object node_class = self_module().attr("TreeNode");
    py::object root = node_class(py::arg("x_mask") = x_mask, py::arg("y_mask") = y_mask, py::arg("depth") = 0,
                                 py::arg("segment_name") = "");
    // The root goes in before growth begins and therefore takes index 0 of the list.
    nodes.attr("append")(root);
    growth::grow(self, root, table_growth(self));
    return py::none();
}

// ---------------------------------------------------------------- BaseDecisionTree

py::object init_base(const sp::Args &a) {
    py::object self = a["self"], x = a["x"], y = a["y"];
    py::object x_columns = sp::builtin("list")(x.attr("columns"));
    py::object y_columns = sp::builtin("list")(y.attr("columns"));
    // The tables are kept as given, and the array form is made on the first read of x or y. A
    // search that works from cached columns may thus avoid converting the whole table.
    self.attr("_x_table") = x;
    self.attr("_y_table") = y;
    self.attr("x_columns") = x_columns;
    self.attr("y_columns") = y_columns;
    self.attr("nodes") = py::list();
    self.attr("min_samples") = a["min_samples"];
    self.attr("max_depth") = a["max_depth"];
    // When this is false, the x mask and its row positions are also used to index y, so y must
    // have its rows in the same order as x.
    self.attr("disjoint_mask") = a["disjoint_mask"];
    py::tuple shape = sp::builtin("tuple")(x.attr("shape"));
    self.attr("number_of_samples") = shape[0];
    self.attr("number_of_features") = shape[1];
    // Named after the concrete class of the tree, so a subclass logs under its own name.
    self.attr("logger") = sp::logger(py::str(py::type::of(self).attr("__name__")));
    return py::none();
}

void publish_base(py::module_ m) {
    sp::ClassBuilder c(kModule, "BaseDecisionTree");
    // Shared by abstract methods that have no useful default answer; an inherited call to one
    // gives None.
    auto none_body = [](const sp::Args &) { return py::none(); };
    c.method("__init__",
             {{"x"}, {"y"}, {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)},
              {"disjoint_mask", py::bool_(false)}, var_keyword("kwargs")},
             init_base);
    for (const auto &[field, table] : {std::pair{"x", "_x_array"}, std::pair{"y", "_y_array"}}) {
        // This string is local to one pass of the loop, so the getter captures it by copy, whereas
        // `table` points to a literal that lasts as long as the program.
        std::string source = std::string("_") + field + "_table";
        c.settable(
            field, [table = table, source](py::object self) { return table_array(self, table, source.c_str()); },
            [table = table](py::object self, py::object value) { self.attr("__dict__")[table] = value; },
            "The table's values as a two-dimensional array, made on first read.");
    }
    c.abstract_method("is_categorical", {{"acolumn"}}, [](const sp::Args &) { return py::bool_(false); });
    c.abstract_method("is_continuous", {{"acolumn"}}, [](const sp::Args &) { return py::bool_(true); });
    c.method("is_split_feature", {{"acolumn"}}, [](const sp::Args &) { return py::bool_(true); });
    c.abstract_method("calculate_score", {{"anode"}}, none_body);
    // The default comparison is strict, so of two equal scores the first is not better than the
    // second.
    c.abstract_method("better_split_score", {{"ascore1"}, {"ascore2"}},
                      [](const sp::Args &a) { return py::bool_(cm::compare(a["ascore1"], a["ascore2"], Py_GT)); });
    c.abstract_method("score_split_categorical", {{"anode"}, {"split_value"}, {"split_feature"}}, none_body);
    c.abstract_method("score_split_continuous", {{"anode"}, {"split_value"}, {"split_feature"}}, none_body);
    c.method("find_best_split", {{"anode"}}, find_best_split,
             "The best split of the node as (feature, value, score), or None.");
    c.abstract_method("stop_split", {{"anode"}}, none_body);
    c.abstract_method("get_real_name", {{"afeature"}, {"avalue"}},
                      [](const sp::Args &a) { return sp::builtin("format")(a["avalue"], ""); });
    // Without an override, the segments are simply the leaves of the tree.
    c.abstract_method("is_node_segment_valid", {{"anode"}}, [](const sp::Args &a) { return a["anode"].attr("isleaf")(); });
    c.method("simplify_segment_name", {{"asegment_name"}}, [](const sp::Args &a) { return a["asegment_name"]; });
    c.method("get_title", {}, [](const sp::Args &) { return py::str("Abstract Decision Tree"); });
    c.method("create_split_node", {{"anode"}, {"splitfunc"}, {"split_value"}, {"split_symbol"}, {"column_name"}},
             create_split_node, "One child of the node for the clause; neither linked nor scored.");
    c.method("build_decision_tree", {}, build_decision_tree, "Grows the tree from all rows.");
    c.method("get_segments", {{"simplify", py::bool_(true)}}, [](const sp::Args &a) {
        // Shares cm::segments with get_all_segments but differs in the third argument, and fixes
        // the option for segments below the minimum to false, which the other method leaves to its
        // caller.
        return cm::segments(a["self"], a.get<bool>("simplify"), true, false, true);
    });
    c.method("get_all_segments", {{"simplify", py::bool_(true)}, {"include_segments_below_min", py::bool_(false)}},
             [](const sp::Args &a) {
                 return cm::segments(a["self"], a.get<bool>("simplify"), false,
                                     a.get<bool>("include_segments_below_min"), true);
             });
    c.method("as_dot", {}, [](const sp::Args &a) { return cm::as_dot(a["self"], cm::DotStyle::table); });
    // x and y reads use separate memo dictionaries because their keys are alike: the same tree,
    // node and feature would otherwise bring back a column of the wrong table.
    c.method("get_x_masked_feature", {{"anode"}, {"afeature", py::none()}},
             [](const sp::Args &a) { return masked_feature(a, "x", "x_columns", "x_int_mask", "_x_masked_feature_memo"); });
    c.method("get_x_masked", {{"anode"}}, [](const sp::Args &a) { return masked_rows(a, "x", "x_int_mask", "_x_masked_memo"); });
    c.method("get_y_masked_feature", {{"anode"}, {"afeature", py::none()}},
             [](const sp::Args &a) { return masked_feature(a, "y", "y_columns", "y_int_mask", "_y_masked_feature_memo"); });
    c.method("get_y_masked", {{"anode"}}, [](const sp::Args &a) { return masked_rows(a, "y", "y_int_mask", "_y_masked_memo"); });
    c.abstract_method("exceeds_threshold", {{"anode"}}, [](const sp::Args &) { return py::bool_(true); });
    c.make_abc(m, py::tuple(), "Abstract decision tree");
}

// ---------------------------------------------------------------- RukoBaseDecisionTree

bool present(py::handle names) {
    // Counts a list as given only if it holds a non-empty name, so [] and [""] both lead init_ruko
    // to work the roles out itself.
    for (py::handle n : names)
        if (truthy(n)) return true;
    return false;
}

// Settles the column roles and category values first and then runs the base constructor, which
// stores the tables, limits and logger. Roles that are not given are derived from the ones that
// are, or guessed from the data when neither is.
py::object init_ruko(const sp::Args &a) {
    py::object self = a["self"], x = a["x"];
    py::object config = a["kwargs"];
    self.attr("config") = config;
    py::object continuous = a.is_none("continuous") ? py::list() : a["continuous"];
    py::object categorical = a.is_none("categorical") ? py::list() : a["categorical"];
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    self.attr("maximize") = a["maximize"];
    self.attr("find_most_granular") = a["find_most_granular"];
    py::list numeric;
    py::object columns = x.attr("columns");
    py::object dtypes = x.attr("dtypes");
    for (py::handle name : columns) {
        // A dtype without a `kind` attribute is treated as object and so stays out of the numeric
        // list.
        py::object kind = py::getattr(dtypes[name], "kind", py::str("O"));
        // The letters are numpy's kinds for signed, unsigned, floating and complex numbers;
        // booleans are left out. `contains` matches substrings, and an empty text would match too,
        // hence the length test.
        if (py::str("iufc").contains(kind) && py::len(kind) == 1) numeric.append(name);
    }
    self.attr("num_dtypes") = numeric;
    self.attr("split_on_features") = a.is_none("split_on_features") ? sp::builtin("list")(columns) : a["split_on_features"];
    bool has_cat = present(categorical), has_cont = present(continuous);
    py::object all = sp::builtin("set")(columns);
    if (!has_cat && has_cont) {
        // One role given makes the other its complement: columns a, b, c with continuous [a] make
        // b and c categorical. The set difference keeps no order, so the resulting list need not
        // follow the table's columns.
        categorical = sp::builtin("list")(all.attr("difference")(continuous));
    } else if (has_cat && !has_cont) {
        continuous = sp::builtin("list")(all.attr("difference")(categorical));
    } else if (!has_cat && !has_cont) {
        // Called on the tree's class rather than this one, so a subclass can supply its own guess.
        auto [cats, conts] = sp::unpack_pair(
            py::type::of(self).attr("guess_categorical_continuous")(x, sp::builtin("list")(columns)));
        categorical = cats;
        continuous = conts;
    }
    self.attr("categorical") = categorical;
    self.attr("continuous") = continuous;
    self.attr("threshold") = a["threshold"];
    py::dict cat_sets;
    bool has_encoders = config.contains("encoders");
    for (py::handle name : categorical) {
        // A categorical name that the table lacks gets no category set and raises no error here.
        if (!columns.contains(name)) continue;
        py::object column = x[name];
        // An encoded column holds integer codes, so its set is built from the decoded labels; a
        // column without an encoder contributes its distinct values as they stand.
        if (has_encoders && config["encoders"].contains(name)) {
            py::object codes = column.attr("astype")(sp::builtin("int"));
            cat_sets[name] = sp::builtin("set")(config["encoders"][name].attr("inverse_transform")(codes));
        } else {
            cat_sets[name] = sp::builtin("set")(sp::unique_values(column));
        }
    }
    self.attr("cat_sets") = cat_sets;
    self.attr("and_splitter") = cm::compile(cm::kAndPattern);
    self.attr("whitespace_splitter") = cm::compile(cm::kWhitespacePattern);
    py::dict kwargs(py::arg("x") = x, py::arg("y") = a["y"], py::arg("min_samples") = a["min_samples"],
                    py::arg("max_depth") = a["max_depth"]);
    // Extra keywords travel on to the base constructor. This is how disjoint_mask reaches it,
    // since this class does not name that parameter itself.
    for (auto [k, v] : py::dict(config)) kwargs[k] = v;
    self_module().attr("BaseDecisionTree").attr("__init__")(self, **kwargs);
    return py::none();
}

// The tests run in a fixed order: a missing score must be caught first, because the later
// comparisons and the NaN test need a number.
py::object stop_split(const sp::Args &a) {
    py::object self = a["self"], node = a["anode"];
    py::object score = node.attr("score");
    if (score.is_none()) return py::bool_(true);
    py::object min_samples = self.attr("min_samples"), max_depth = self.attr("max_depth");
    // Zero or a negative minimum switches this test off. With a minimum of 2, a node of 1 row
    // stops while a node of 2 rows may still be split.
    if (cm::compare(min_samples, py::int_(0), Py_GT) && cm::compare(node.attr("number_of_samples"), min_samples, Py_LT))
        return py::bool_(true);
    // The default of -1 means no depth limit. The root has depth 0, so a limit of 2 lets depths 0
    // and 1 split and stops the nodes at depth 2.
    if (cm::compare(max_depth, py::int_(0), Py_GT) && cm::compare(node.attr("depth"), max_depth, Py_GE))
        return py::bool_(true);
    // Stops on positive infinity only; a score of negative infinity passes on to the tests below.
    if (cm::compare(score, py::float_(INFINITY), Py_EQ)) return py::bool_(true);
    if (truthy(sp::cached_attr("math", "isnan")(score))) return py::bool_(true);
    // A node beyond the threshold normally ends its branch as a finished segment;
    // find_most_granular keeps splitting it to look for narrower ones.
    return py::bool_(cm::past_threshold(self, score) && !truthy(self.attr("find_most_granular")));
}

// Routes both kinds of split to the one method score_split, passing the clause as a function and
// as a symbol. It names just the first side, `==` or `<=`; the opposite clause is not passed.
py::object score_split_with(const sp::Args &a, const char *predicate, const char *symbol) {
    return a["self"].attr("score_split")(a["anode"], py::arg("split_feature") = a["split_feature"],
                                         py::arg("split_function") = op(predicate),
                                         py::arg("split_value") = a["split_value"], py::arg("split_symbol") = symbol);
}

void publish_ruko(py::module_ m) {
    sp::ClassBuilder c(kModule, "RukoBaseDecisionTree");
    c.method("__init__",
             {{"x"}, {"y"}, {"continuous", py::none()}, {"categorical", py::none()}, {"threshold", py::float_(0.5)},
              {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)}, {"maximize", py::bool_(true)},
              {"find_most_granular", py::bool_(false)}, {"split_on_features", py::none()}, var_keyword("kwargs")},
             init_ruko);
    for (const Role &role : kRoles)
        c.method(role.method, {{"acolumn"}}, [field = role.field](const sp::Args &a) {
            return py::bool_(a["self"].attr(field).contains(a["acolumn"]));
        });
    c.method("better_split_score", {{"ascore1"}, {"ascore2"}}, [](const sp::Args &a) {
        bool maximize = truthy(a["self"].attr("maximize"));
        // Only a result of 1 counts as better, so any other outcome of the comparison, taken in
        // the direction that `maximize` sets, returns False.
        return py::bool_(cm::compare_scores(a["ascore1"], a["ascore2"], maximize) == 1);
    });
    c.method("get_real_name", {{"afeature"}, {"avalue"}},
             [](const sp::Args &a) { return cm::get_real_name(a["self"], a["afeature"], a["avalue"]); });
    c.method("simplify_segment_name", {{"asegment_name"}, {"quote_cat", py::bool_(false)}}, [](const sp::Args &a) {
        py::object self = a["self"];
        return cm::simplify_segment_name(self, a["asegment_name"], self.attr("categorical"), self.attr("continuous"),
                                         false);
    });
    c.method("stop_split", {{"anode"}}, stop_split);
    c.abstract_method("score_split",
                      {{"anode"}, {"split_feature"}, {"split_function"}, {"split_value"}, {"split_symbol"}},
                      [](const sp::Args &) { return py::none(); });
    c.method("score_split_categorical", {{"anode"}, {"split_value"}, {"split_feature"}},
             [](const sp::Args &a) { return score_split_with(a, "eq", "=="); });
    c.method("score_split_continuous", {{"anode"}, {"split_value"}, {"split_feature"}},
             [](const sp::Args &a) { return score_split_with(a, "le", "<="); });
    c.method("exceeds_threshold", {{"anode"}},
             [](const sp::Args &a) { return py::bool_(cm::exceeds_threshold(a["self"], a["anode"])); });
    c.method("is_node_segment_valid", {{"anode"}},
             [](const sp::Args &a) { return a["self"].attr("exceeds_threshold")(a["anode"]); });
    c.method("has_valid_children", {{"anode"}},
             [](const sp::Args &a) { return py::bool_(cm::has_valid_children(a["self"], a["anode"])); });
    // Built by hand as a static method, because init_ruko calls it on the class with just the data
    // and the column names and no tree to bind.
    sp::FunctionSpec guess = c.spec("guess_categorical_continuous");
    guess.signature = sp::signature({{"data"}, {"acolumns"}});
    c.ns["guess_categorical_continuous"] = sp::builtin("staticmethod")(sp::make_function(guess, [](const sp::Args &a) {
        // The helper is looked up when the method runs, so publishing the class does not need
        // ruko.utils yet.
        return sp::cached_attr("ruko.utils", "guess_cont_cat_col")(py::arg("data") = a["data"],
                                                                   py::arg("names_col") = a["acolumns"]);
    }));
    // The base class is read from the module, which is why publish_base has to run before this
    // function.
    c.make_abc(m, py::make_tuple(m.attr("BaseDecisionTree")),
               "A table tree whose segments are the nodes with a score beyond a threshold.");
}

}  // namespace

void publish(py::module_ m) {
    // The memo dictionaries must exist under exactly these names, since the masked reads fetch
    // them from the module by name. They are created empty here, before the classes whose methods
    // use them.
    for (const char *memo : {"_x_masked_feature_memo", "_x_masked_memo", "_y_masked_feature_memo", "_y_masked_memo"})
        m.attr(memo) = sp::ordered_dict();
    publish_tree_node(m);
    publish_base(m);
    publish_ruko(m);
    sp::set_all(m, {"TreeNode", "BaseDecisionTree", "RukoBaseDecisionTree"});
}

}  // namespace ruko::algorithms::abstract_decision_tree
