#include "ruko/eda_decisiontree.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <unordered_map>

#include "kernels/condition_tokens.h"
#include "kernels/drift.h"
#include "kernels/eda_split.h"
#include "kernels/parallel.h"
#include "kernels/sorting.h"
#include "ruko/algorithms/candidate_walker.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/algorithms/tree_growth.h"
#include "ruko/drift_measures.h"
#include "ruko/support/arrays.h"
#include "ruko/support/ordered.h"
#include "ruko/support/rule_values.h"
#include "ruko/support/values.h"

namespace ruko::eda_decisiontree {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
namespace growth = ruko::algorithms::growth;
namespace walker = ruko::algorithms::walker;
using sp::Kind;

namespace {

const char *const kModule = "ruko.eda_decisiontree";
const char *const kSymbols[] = {"==", "!=", "<=", ">"};
const char *const kPredicates[] = {"eq", "ne", "le", "gt"};
constexpr double kInf = std::numeric_limits<double>::infinity();

using sp::truthy;
py::str text(py::handle o) { return py::str(o); }
using sp::contains;
using sp::np;
bool less(py::handle a, py::handle b) { return sp::compare(a, b, Py_LT); }
bool greater(py::handle a, py::handle b) { return sp::compare(a, b, Py_GT); }
bool at_least(py::handle a, py::handle b) { return sp::compare(a, b, Py_GE); }

// Debug texts go to the root logger; they are formed only when it would write them.
bool debug_on() {
    return truthy(sp::cached_attr("logging", "getLogger")().attr("isEnabledFor")(sp::cached_attr("logging", "DEBUG")));
}
void debug(const py::object &message) { sp::cached_attr("logging", "debug")(message); }
py::str join(std::initializer_list<py::object> parts) {
    std::string out;
    for (const auto &part : parts) out += py::str(part).cast<std::string>();
    return py::str(out);
}
// The method that `obj`'s class has under `name` is the one this module defined.
bool is_own(py::handle obj, const char *name, py::handle own) {
    py::object found = py::type::of(obj).attr(name);
    return found.is(own);
}

py::object column_at(py::object x, py::handle position) {
    return x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

// ---------------------------------------------------------------- native tree data
// One tree's target and columns in native form, built at the root and shared by its nodes. The
// columns are the package's one conversion of a split column (category codes in ascending
// category order, float64 values with their order); what this tree reads besides is mapped from it.
struct Column {
    bool tried_continuous = false, tried_categorical = false;
    bool continuous = false, categorical = false;
    bool float64 = false, boolean = false;  // a continuous column of float64 values, of booleans
    kn::SplitColumn numbers;  // continuous: values by row, non-missing rows by ascending value
    kn::SplitColumn codes;    // categorical: -1 for a missing value
    py::list uniques;         // the category of each code, as the column's own values give it
    // The column's values as pandas' `unique` gives them (made when a search logs; empty where
    // they do not match the codes one to one), and the place among them of each code, the
    // missing value's (-1) first.
    bool labels_tried = false;
    py::list labels;
    std::vector<std::size_t> label_of;
    // Whether pandas compares the column's values as the native ones compare (-1: not yet known):
    // by value for a category ("==", "!="), as float64 numbers for a threshold ("<=", ">").
    int equal_native = -1, order_native = -1;

    const kn::SplitColumn &view(bool as_categorical) const { return as_categorical ? codes : numbers; }
};

struct TreeData {
    py::object x, y;  // the tables it was made from (identity checks)
    py::object converted;  // holds the columns' conversions (native_split.h), keyed by position
    std::int64_t rows = 0;
    bool ordered = false;  // classes in ascending order of a numeric target without NaN
    std::vector<std::int32_t> codes;
    std::vector<std::int64_t> totals;
    std::vector<std::uint8_t> classes;  // the codes as bytes, when there are at most 254 classes
    std::vector<std::uint32_t> first_seen;  // the classes by first appearance, where codes are not
    std::vector<Column> columns;
    std::vector<std::int32_t> child_of;  // -1 by row; set for a parent's rows while its orders are shared out
    // While a tree of the plain class grows with the two-sample test over at most 10,000 rows,
    // its nodes' exact p-values (the costly part of its scores) wait here to be made together,
    // side by side on worker threads, once the tree is grown.
    struct Pending {
        py::object node;
        double statistic;
        std::int64_t rows;
        double p = 0;
        bool failed = false;
    };
    bool deferring = false;
    std::vector<Pending> pending;

    kn::EdaTarget target(kn::EdaDistance kind) const {
        kn::EdaTarget t{codes.data(), totals.data(), rows, totals.size(), kind};
        if (kind == kn::EdaDistance::hellinger && !first_seen.empty()) t.reading_order = first_seen.data();
        return t;
    }
};

// The classes of `codes` in order of first appearance.
std::vector<std::uint32_t> first_seen_classes(const std::vector<std::int32_t> &codes, std::size_t classes) {
    std::vector<std::uint32_t> order;
    order.reserve(classes);
    std::vector<char> seen(classes, 0);
    for (std::int32_t code : codes)
        if (!seen[static_cast<std::size_t>(code)]) {
            seen[static_cast<std::size_t>(code)] = 1;
            order.push_back(static_cast<std::uint32_t>(code));
            if (order.size() == classes) break;
        }
    return order;
}

std::shared_ptr<TreeData> make_tree_data(py::object x, py::object y) {
    auto data = std::make_shared<TreeData>();
    data->x = x;
    data->y = y;
    py::array values = sp::as_array(y);
    data->rows = static_cast<std::int64_t>(py::len(y));
    if (values.ndim() == 1 && sp::is_real_vector(values)) {
        sp::Doubles v = sp::as_doubles(values);
        const double *p = v.data();
        auto n = static_cast<std::size_t>(v.size());
        std::vector<std::int64_t> totals;
        std::vector<std::int32_t> codes(n);
        bool nan = false;
        sp::without_gil([&] {
            std::vector<std::uint32_t> order = kn::argsort_values(p, n);
            std::int32_t code = -1;
            for (std::size_t i = 0; i < n; ++i) {
                double value = p[order[i]];
                if (i == 0 || !(value == p[order[i - 1]] || (std::isnan(value) && std::isnan(p[order[i - 1]])))) {
                    ++code;
                    totals.push_back(0);
                }
                nan = nan || std::isnan(value);
                codes[order[i]] = code;
                ++totals.back();
            }
            return 0;
        });
        data->ordered = !nan;
        data->first_seen = first_seen_classes(codes, totals.size());
        data->codes = std::move(codes);
        data->totals = std::move(totals);
    } else {
        py::tuple f = sp::pandas().attr("factorize")(y, py::arg("use_na_sentinel") = false);
        auto codes = sp::as_contiguous<std::int64_t>(f[0]);
        data->totals.assign(static_cast<std::size_t>(py::len(f[1])), 0);
        data->codes.resize(static_cast<std::size_t>(codes.size()));
        for (py::ssize_t i = 0; i < codes.size(); ++i) {
            auto c = static_cast<std::size_t>(codes.data()[i]);
            data->codes[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(c);
            ++data->totals[c];
        }
    }
    if (data->totals.size() <= 254) data->classes.assign(data->codes.begin(), data->codes.end());
    data->columns.resize(static_cast<std::size_t>(py::len(x.attr("columns"))));
    return data;
}

// The holder of the tree's converted columns, made at first need.
py::handle converted_columns(TreeData &data) {
    if (!data.converted) data.converted = sp::cached_attr("types", "SimpleNamespace")();
    return data.converted;
}

// The continuous columns at `cols` of the tree's table (those numpy holds as real numbers) as
// thresholds need them: each column's values and its rows in ascending order of its values.
void prepare_continuous(TreeData &data, const std::vector<std::size_t> &cols) {
    std::vector<std::tuple<py::object, py::object, bool>> todo;
    for (std::size_t col : cols) {
        Column &c = data.columns[col];
        if (c.tried_continuous) continue;
        c.tried_continuous = true;
        py::object series = column_at(data.x, py::int_(col));
        py::array values = sp::as_array(series);
        if (values.ndim() != 1 || !sp::is_real_vector(values) || values.size() != data.rows) continue;
        c.float64 = sp::dtype_kind(values) == 'f' && values.itemsize() == 8;
        c.boolean = sp::dtype_kind(values) == 'b';
        c.continuous = true;
        todo.emplace_back(py::int_(col), series, false);
    }
    if (todo.empty()) return;
    algorithms::native::prepare(converted_columns(data), todo, false);
    for (const auto &job : todo) {
        py::object key = std::get<0>(job);
        data.columns[key.cast<std::size_t>()].numbers =
            algorithms::native::column(converted_columns(data), key, py::none(), false).view;
    }
}

// The column at `col` as category codes, -1 for a missing value.
bool prepare_categorical(TreeData &data, std::size_t col) {
    Column &c = data.columns[col];
    if (c.tried_categorical) return c.categorical;
    c.tried_categorical = true;
    py::object series = column_at(data.x, py::int_(col));
    algorithms::native::Column made = algorithms::native::column(converted_columns(data), py::int_(col), series, true);
    c.codes = made.view;
    // A categorical column's categories as its own values give them (Python's, not numpy's).
    bool categorical_dtype = py::isinstance(series.attr("dtype"), sp::cached_attr("pandas", "CategoricalDtype"));
    c.uniques = categorical_dtype ? py::list(made.uniques.attr("tolist")()) : py::list(made.uniques);
    c.categorical = true;
    return true;
}

// Drops the columns' conversions (made again at a later need).
void drop_columns(TreeData &data) {
    for (Column &c : data.columns) c = Column();
    data.converted = py::object();
}

// Where an order made with no rows points (a null order is one not made).
const std::uint32_t kNoRows = 0;

// A node's rows (ascending) and, per continuous column, its non-missing rows in value order.
// The growth hands a child its share of its parent's, so that a node's search and its children's
// rows cost work in proportion to the node's rows, not the table's.
struct NodeRows {
    py::object mask;               // the node mask they belong to (identity)
    const TreeData *tree = nullptr;  // the tree data whose rows and column orders they are
    std::vector<std::uint32_t> rows;
    std::vector<kn::RowOrder> orders;             // per column; rows null: not made
    std::vector<std::vector<std::uint32_t>> own;  // the orders' rows where the node holds them
};

// The rows of a node whose mask is made when something first reads it. A node keeps its own rows
// (ascending) or, when they are more than half of its parent's, its parent's rows less the ones it
// leaves out, so that a tree of chains that peel a few rows per node keeps a few row numbers per
// node in all instead of a mask over all rows. The rows left out along a path from an ancestor
// are disjoint, so a mask is made in one pass over the table's rows.
struct LazyRows {
    std::shared_ptr<const LazyRows> parent;  // set: the parent's rows less `rows`
    std::vector<std::uint32_t> rows;
    bool all = false;  // every row of the table
    std::size_t count = 0, total = 0;
};

std::shared_ptr<const LazyRows> explicit_rows(std::vector<std::uint32_t> rows, std::size_t total) {
    auto made = std::make_shared<LazyRows>();
    made->count = rows.size();
    made->total = total;
    made->all = rows.size() == total;
    if (!made->all) made->rows = std::move(rows);
    return made;
}

// The set of `rows` (ascending, within the parent's `parent_rows`) in the smaller of the two forms.
std::shared_ptr<const LazyRows> child_row_set(const std::shared_ptr<const LazyRows> &parent,
                                              const std::vector<std::uint32_t> &parent_rows,
                                              const std::vector<std::uint32_t> &rows) {
    if (rows.size() <= parent_rows.size() - rows.size()) return explicit_rows(rows, parent->total);
    auto made = std::make_shared<LazyRows>();
    made->parent = parent;
    made->count = rows.size();
    made->total = parent->total;
    made->rows.reserve(parent_rows.size() - rows.size());
    std::set_difference(parent_rows.begin(), parent_rows.end(), rows.begin(), rows.end(), std::back_inserter(made->rows));
    return made;
}

// The set's rows as bytes over all rows of the table.
void fill_mask(const LazyRows &set, std::uint8_t *out) {
    std::vector<const std::vector<std::uint32_t> *> left_out;
    const LazyRows *at = &set;
    for (; at->parent; at = at->parent.get()) left_out.push_back(&at->rows);
    std::fill(out, out + set.total, std::uint8_t{at->all});
    for (std::uint32_t r : at->rows) out[r] = 1;
    for (const auto *rows : left_out)
        for (std::uint32_t r : *rows) out[r] = 0;
}

// ---------------------------------------------------------------- native state
// The tree's native state is one TreeData made at the root and shared by its nodes. A node
// reaches it, and what the growth keeps for the node alone, through this registry keyed by the
// node object, so that none of it sits among the node's attributes; an entry goes with its node.
struct NodeState {
    std::shared_ptr<TreeData> tree;
    std::shared_ptr<NodeRows> rows;  // while it grows: its rows and orders
    py::object clauses;              // (column, symbol, value text, written value) of its name, when the growth made it
    // Set by the growth before the node's constructor runs: the growth grows the node from its
    // work list, and the constructor, instead of growing it, says that it wants to grow.
    bool growth_handed = false, wants_growth = false;
    // Set by a caller that reads the tree's segments alone (see leave_unread_pvalues): a node too
    // small to be a segment gets no p-value, its permutation test only drawing its seed.
    bool segment_pvalues_only = false;
    // The children's masks of the split the growth chose, made to test the split and taken by
    // the children as they are made (by clause: "==", "!=", "<=", ">"), for the split value held.
    py::object split_value;
    py::object split_masks[4];
    // Or, where the children's masks are made at first read, the children's rows (ascending) and
    // their row sets, for the split value held.
    std::vector<std::uint32_t> split_rows[4];
    std::shared_ptr<const LazyRows> split_sets[4];
    // The node's rows, where its mask is made at first read (the `mask` attribute is then absent
    // from the node's dictionary until then).
    std::shared_ptr<const LazyRows> lazy;
    py::object watch;  // the weak reference whose callback drops the entry
};

// Kept for the life of the process: entries may outlive every interpreter shutdown step.
std::unordered_map<const void *, NodeState> &registry() {
    static auto *nodes = new std::unordered_map<const void *, NodeState>;
    return *nodes;
}

NodeState *state_of(py::handle node) {
    auto found = registry().find(node.ptr());
    return found == registry().end() ? nullptr : &found->second;
}

// The node's entry, made at need; null for an object that takes no weak reference.
NodeState *state_for(py::handle node) {
    if (NodeState *found = state_of(node)) return found;
    const void *key = node.ptr();
    py::object watch;
    try {
        watch = py::weakref(node, py::cpp_function([key](py::handle) { registry().erase(key); }));
    } catch (py::error_already_set &error) {
        if (!error.matches(sp::builtin("TypeError"))) throw;
        return nullptr;
    }
    NodeState &made = registry()[key];
    made.watch = std::move(watch);
    return &made;
}

// The tree data of the node's tree, when one is kept.
TreeData *kept_data(py::handle node) {
    NodeState *s = state_of(node);
    return s && s->tree ? s->tree.get() : nullptr;
}

// The node's mask as its dictionary holds it: null while a mask made at first read is unread.
py::object own_mask(py::handle node) {
    PyObject *dict = PyObject_GenericGetDict(node.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(dict);
    PyObject *mask = PyDict_GetItemString(dict, "mask");
    return mask ? py::reinterpret_borrow<py::object>(mask) : py::object();
}

// The rows the growth holds for the node, where they are those of its mask as it stands.
NodeRows *held_rows(py::handle node, NodeState *s, const TreeData *tree) {
    if (!s || !s->rows || !tree || s->rows->tree != tree) return nullptr;
    return s->rows->mask.is(own_mask(node)) ? s->rows.get() : nullptr;
}

// What the growth passes as a child's mask when the child's rows come with it (never seen
// outside: such a child holds no mask until one is read).
py::handle rows_handed_marker() {
    static py::object *marker = new py::object(sp::builtin("object")());
    return *marker;
}

// The mask of a node whose mask is made at first read.
py::object made_mask(py::object self) {
    NodeState *s = state_of(self);
    if (!s || !s->lazy) {
        std::string type = py::str(py::type::of(self).attr("__name__")).cast<std::string>();
        throw py::attribute_error("'" + type + "' object has no attribute 'mask'");
    }
    py::array_t<bool> out(static_cast<py::ssize_t>(s->lazy->total));
    fill_mask(*s->lazy, reinterpret_cast<std::uint8_t *>(out.mutable_data()));
    if (s->rows && !s->rows->mask) s->rows->mask = out;  // the rows held are this mask's
    return out;
}

struct Own {
    py::object build, create_split_node, get_segments, simplify, metric_hellinger, tree_class, init, calculate_score,
        score_segment;
};
// Kept for the life of the process: the functions outlive every interpreter shutdown step.
Own &own() {
    static Own *o = new Own;
    return *o;
}

// The metric's kind when it is one whose scores come from class counts.
std::optional<kn::EdaDistance> native_kind(py::handle metric, const TreeData *data) {
    if (metric.is(sp::cached_attr("scipy.stats", "ks_2samp")) && data && data->ordered) return kn::EdaDistance::ks;
    py::object hellinger = sp::cached_attr("ruko.pipelines.eda_pipeline", "hellinger_distance");
    if (metric.is(hellinger) && data) return kn::EdaDistance::hellinger;
    return std::nullopt;
}

// The methods the native split search replaces.
const std::vector<const char *> kSearchHooks = {"score_split_categorical", "score_split_continuous",
                                                "_score_masked_segment"};

// The built-in score the tree declares: ("ks", None) for SciPy's two-sample test, ("hellinger",
// None) for the package's Hellinger test, None for any other metric.
py::object native_split_score(py::object self) {
    py::object metric = self.attr("distance_metric");
    if (metric.is(sp::cached_attr("scipy.stats", "ks_2samp"))) return py::make_tuple("ks", py::none());
    if (metric.is(sp::cached_attr("ruko.pipelines.eda_pipeline", "hellinger_distance")))
        return py::make_tuple("hellinger", py::none());
    return py::none();
}

// The distance a declared score names, when the tree's data allow it (the statistic of the
// two-sample test needs a numeric target without missing values).
std::optional<kn::EdaDistance> declared_kind(py::handle declared, const TreeData *data) {
    if (!data) return std::nullopt;
    py::object name = py::reinterpret_borrow<py::object>(declared)[py::int_(0)];
    if (name.equal(py::str("ks"))) return data->ordered ? std::optional(kn::EdaDistance::ks) : std::nullopt;
    if (name.equal(py::str("hellinger"))) return kn::EdaDistance::hellinger;
    sp::raise_value_error("Unknown native split score " + std::string(py::str(sp::builtin("repr")(name))));
}

// The node's tree data, made at first need and kept in its entry (children get their parent's).
TreeData *tree_data(py::object self) {
    py::object x = self.attr("x"), y = self.attr("y");
    NodeState *s = state_for(self);
    if (!s) return nullptr;
    if (s->tree && s->tree->x.is(x) && s->tree->y.is(y)) return s->tree.get();
    if (!py::isinstance(x, sp::cached_attr("pandas", "DataFrame")) || py::len(x) != py::len(y)) return nullptr;
    s->tree = make_tree_data(x, y);
    s->rows.reset();
    return s->tree.get();
}

// The node's rows: those the growth handed it with its mask, else those of its mask (a root, or
// a node made otherwise).
NodeRows &node_rows(NodeState &s, py::handle mask_object, const std::uint8_t *mask, std::size_t total) {
    if (s.rows && s.rows->mask.is(mask_object) && s.rows->tree == s.tree.get()) return *s.rows;
    auto made = std::make_shared<NodeRows>();
    made->mask = py::reinterpret_borrow<py::object>(mask_object);
    made->tree = s.tree.get();
    s.lazy.reset();  // the node's rows are its mask's
    for (std::size_t r = 0; r < total; ++r)
        if (mask[r]) made->rows.push_back(static_cast<std::uint32_t>(r));
    s.rows = made;
    return *made;
}

// The node's rows of continuous column `col` in value order: its share of its parent's, else
// (a root) the column's order kept to the node's mask, or the column's own order for all rows.
const kn::RowOrder &node_order(NodeRows &node, const Column &c, std::size_t col, const std::uint8_t *mask,
                               std::size_t columns) {
    if (node.orders.size() < columns) {
        node.orders.resize(columns);
        node.own.resize(columns);
    }
    kn::RowOrder &order = node.orders[col];
    if (order.rows) return order;
    const kn::SplitColumn &v = c.numbers;
    if (node.rows.size() == static_cast<std::size_t>(node.tree->rows)) {
        order = {v.non_missing ? v.order : &kNoRows, v.non_missing};
        return order;
    }
    std::vector<std::uint32_t> &own = node.own[col];
    own.reserve(node.rows.size());
    std::vector<std::uint8_t> of_rows;  // the node's rows as a mask, where the node holds none
    if (!mask) {
        of_rows.assign(static_cast<std::size_t>(node.tree->rows), 0);
        for (std::uint32_t r : node.rows) of_rows[r] = 1;
        mask = of_rows.data();
    }
    for (std::size_t i = 0; i < v.non_missing; ++i)
        if (mask[v.order[i]]) own.push_back(v.order[i]);
    order = {own.empty() ? &kNoRows : own.data(), own.size()};
    return order;
}

// A child's share of its parent's rows and orders: the child's rows (ascending, among the
// parent's), its orders those of the parent kept to them, in the same order (the orders split by
// the search's stable partition). With `keep_rest` (the first of two children whose rows do not
// meet) the parent keeps only the rows the child does not take, for its second child: a growth
// path then holds about half of each ancestor's orders, not all.
std::shared_ptr<NodeRows> child_rows(NodeRows &parent, TreeData &data, std::vector<std::uint32_t> rows, bool keep_rest) {
    auto child = std::make_shared<NodeRows>();
    NodeRows rest;
    // Room for exactly each share's rows: its vectors are kept while it and its subtree grow.
    std::size_t count = rows.size();
    child->rows = std::move(rows);
    if (data.child_of.empty()) data.child_of.assign(static_cast<std::size_t>(data.rows), -1);
    for (std::uint32_t r : child->rows) data.child_of[r] = 0;
    if (keep_rest) {
        rest.rows.reserve(parent.rows.size() - count);
        for (std::uint32_t r : parent.rows)
            if (data.child_of[r] != 0) rest.rows.push_back(r);
    }
    for (std::uint32_t r : rest.rows) data.child_of[r] = 1;
    std::size_t columns = parent.orders.size();
    child->orders.resize(columns);
    child->own.resize(columns);
    rest.orders.resize(columns);
    rest.own.resize(columns);
    kn::for_tasks(columns, kn::threads_for(parent.rows.size() * columns), [&](std::size_t col) {
        if (!parent.orders[col].rows) return;
        std::vector<std::vector<std::uint32_t>> parts(keep_rest ? 2 : 1);
        parts[0].reserve(count);
        if (keep_rest) parts[1].reserve(rest.rows.size());
        kn::partition_order(parent.orders[col], data.child_of.data(), parts);
        const std::uint32_t *made = &kNoRows;
        child->own[col] = std::move(parts[0]);
        child->orders[col] = {child->own[col].empty() ? made : child->own[col].data(), child->own[col].size()};
        if (keep_rest) {
            rest.own[col] = std::move(parts[1]);
            rest.orders[col] = {rest.own[col].empty() ? made : rest.own[col].data(), rest.own[col].size()};
        }
    });
    for (std::uint32_t r : child->rows) data.child_of[r] = -1;
    for (std::uint32_t r : rest.rows) data.child_of[r] = -1;
    if (keep_rest) {
        parent.rows = std::move(rest.rows);
        parent.orders = std::move(rest.orders);
        parent.own = std::move(rest.own);
    }
    return child;
}



// Forgets the rows a node holds for its search and its children's (once they are made).
void drop_rows(py::handle node) {
    if (NodeState *s = state_of(node)) s->rows.reset();
}

// Forgets the children's masks made to test the node's split (a subclass's own children take none).
void forget_split_masks(py::handle node) {
    NodeState *s = state_of(node);
    if (!s) return;
    s->split_value = py::object();
    for (py::object &mask : s->split_masks) mask = py::object();
    for (auto &rows : s->split_rows) rows = std::vector<std::uint32_t>();
    for (auto &set : s->split_sets) set.reset();
}


// A boolean row mask over the tree's rows as bytes, when it is one.
std::optional<sp::Contiguous<bool>> row_mask(py::handle mask, const TreeData &data) {
    if (!py::isinstance<py::array>(mask)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(mask);
    if (a.ndim() != 1 || sp::dtype_kind(a) != 'b' || a.size() != data.rows) return std::nullopt;
    return sp::as_contiguous<bool>(a);
}
const std::uint8_t *bytes(const sp::Contiguous<bool> &m) { return reinterpret_cast<const std::uint8_t *>(m.data()); }


// The class counts of the rows of `mask` (a row mask of the node's tree): from the rows the growth
// handed the node where `mask` is the node's own, else from the whole mask.
std::vector<std::int64_t> mask_class_counts(py::handle node, py::handle mask_object, const sp::Contiguous<bool> &mask,
                                            const TreeData &data, const kn::EdaTarget &target, std::int64_t &rows) {
    NodeState *s = state_of(node);
    if (!s || !s->rows || s->rows->tree != &data || !s->rows->mask.is(mask_object))
        return kn::class_counts(bytes(mask), target, rows);
    std::vector<std::int64_t> counts(target.classes, 0);
    for (std::uint32_t r : s->rows->rows) ++counts[static_cast<std::size_t>(target.codes[r])];
    rows = static_cast<std::int64_t>(s->rows->rows.size());
    return counts;
}

constexpr std::size_t kPermutations = 1000;
std::uint64_t draw_test_seed();

// Draws the seeds of `count` permutation tests at once: numpy's generator then stands where as
// many tests, each drawing its own seed in turn, would leave it.
void draw_test_seeds(std::int64_t count) {
    if (count > 0) sp::cached_attr("numpy.random", "randint")(0, py::int_(1LL << 62), py::arg("size") = count);
}  // the built-in Hellinger test's random subsets

// (distance, significance) of two samples given by class counts, as the metric gives them.
// Hellinger's counts go in the order the metric reads the classes, which its sum and its draws follow.
// Without `pvalue_read` the significance is left NaN: the distance alone is made, and the
// permutation test draws its seed as it would, so that every later draw stays the same.
py::tuple pair_from_counts(const TreeData &data, kn::EdaDistance kind, const std::vector<std::int64_t> &a,
                           std::int64_t na, const std::vector<std::int64_t> &b, std::int64_t nb,
                           bool pvalue_read = true) {
    if (kind == kn::EdaDistance::hellinger) {
        kn::EdaTarget target = data.target(kind);
        std::vector<std::int64_t> ra = kn::in_reading_order(target, a), rb = kn::in_reading_order(target, b);
        auto [d, p] = pvalue_read ? hellinger_test(ra, na, rb, nb, kPermutations)
                                  : hellinger_without_pvalue(ra, na, rb, nb);
        return py::make_tuple(d, p);
    }
    double d = kn::ks_counts(a.data(), na, b.data(), nb, a.size());
    double p = pvalue_read
                   ? drift_measures::ks_two_sided_pvalue(d, static_cast<std::size_t>(na), static_cast<std::size_t>(nb))
                   : std::nan("");
    return py::make_tuple(sp::float64(d), sp::float64(p));
}

// The metric's (distance, significance) for the target of all rows against the rows of
// `segment` (a mask over all rows), natively where the metric allows it.
py::tuple score_rows(py::object self, py::object segment) {
    py::object metric = self.attr("distance_metric");
    TreeData *data = tree_data(self);
    auto kind = native_kind(metric, data);
    if (kind) {
        if (auto m = row_mask(segment, *data)) {
            std::int64_t rows = 0;
            auto counts = mask_class_counts(self, segment, *m, *data, data->target(*kind), rows);
            // An empty sample goes to the metric, whose error the caller then gets.
            if (rows > 0 || *kind == kn::EdaDistance::hellinger)
                return pair_from_counts(*data, *kind, data->totals, data->rows, counts, rows);
        }
    }
    py::object y = self.attr("y");
    py::object result = metric(y, y[segment]);
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
}

// The class counts of the node's own rows: from the rows the growth handed it where its mask
// waits for a first read, else from its mask; nothing where the mask is not a row mask of the tree.
std::optional<std::vector<std::int64_t>> node_class_counts(py::object self, const NodeState *state,
                                                           const TreeData &data, const kn::EdaTarget &target,
                                                           std::int64_t &rows) {
    if (state && state->lazy && state->rows && state->rows->tree == &data && !state->rows->mask &&
        !own_mask(self)) {
        std::vector<std::int64_t> counts(target.classes, 0);
        for (std::uint32_t r : state->rows->rows) ++counts[static_cast<std::size_t>(target.codes[r])];
        rows = static_cast<std::int64_t>(state->rows->rows.size());
        return counts;
    }
    py::object mask_object = self.attr("mask");
    auto mask = row_mask(mask_object, data);
    if (!mask) return std::nullopt;
    return mask_class_counts(self, mask_object, *mask, data, target, rows);
}

// Scores a node the growth handed its rows, as its own score would score its mask, where that
// score is the plain class's with a built-in metric; false (nothing done) elsewhere.
bool score_handed_node(py::object self, const NodeState *state) {
    if (!state || !state->lazy || !is_own(self, "calculate_score", own().calculate_score) ||
        !is_own(self, "score_segment", own().score_segment))
        return false;
    TreeData *data = tree_data(self);
    auto kind = native_kind(self.attr("distance_metric"), data);
    if (!kind) return false;
    std::int64_t rows = 0;
    auto counts = node_class_counts(self, state, *data, data->target(*kind), rows);
    // An empty sample goes to the metric, whose error the caller then gets.
    if (!counts || (rows == 0 && *kind == kn::EdaDistance::ks)) return false;
    py::tuple pair = pair_from_counts(*data, *kind, data->totals, data->rows, *counts, rows);
    self.attr("score") = pair[0];
    self.attr("significance") = pair[1];
    return true;
}

// ---------------------------------------------------------------- construction
// The tree whose nodes' p-values wait while it grows (see TreeData::pending): the one `self`
// belongs to when it is already growing so, or when `self` is a root of the plain class about to
// grow with the two-sample test over at most 10,000 rows (nothing of it can then see a p-value
// before the growth ends).
TreeData *deferring_tree(py::object self, bool build) {
    if (!py::type::of(self).is(own().tree_class)) return nullptr;
    TreeData *data = tree_data(self);
    if (!data) return nullptr;
    if (data->deferring) return data;
    if (!build || data->rows > 10000 || native_kind(self.attr("distance_metric"), data) != kn::EdaDistance::ks)
        return nullptr;
    return data;
}

// Scores the node now and leaves its p-value to the tree's pending ones; false (nothing done)
// for a node without rows, which the metric scores.
bool defer_pvalue(py::object self, TreeData &data) {
    std::int64_t rows = 0;
    auto counts = node_class_counts(self, state_of(self), data, data.target(kn::EdaDistance::ks), rows);
    if (!counts || rows == 0) return false;
    double d = kn::ks_counts(data.totals.data(), data.rows, counts->data(), rows, counts->size());
    self.attr("score") = sp::float64(d);
    self.attr("significance") = sp::float64(std::nan(""));
    data.pending.push_back({self, d, rows});
    return true;
}

// The pending p-values, made side by side (the costliest first), set on their nodes in the order
// the nodes were made.
void set_deferred_pvalues(TreeData &data) {
    auto &pending = data.pending;
    std::vector<std::size_t> order(pending.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The band recurrence's work grows with the statistic times the node's rows.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pending[a].statistic * static_cast<double>(pending[a].rows) >
               pending[b].statistic * static_cast<double>(pending[b].rows);
    });
    // The recurrence walks a band about as wide as the statistic times the tree's rows, once per
    // row of the node.
    double cells = 0;
    for (const auto &item : pending) cells += item.statistic * static_cast<double>(item.rows) * static_cast<double>(data.rows);
    std::size_t threads = std::min(kn::threads_for(static_cast<std::size_t>(cells)), order.size());
    // Each thread takes every threads-th p-value in that order, with a lattice row made here:
    // the workers allocate nothing, so they add no malloc arenas of their own.
    std::size_t widest = 0;
    for (const auto &item : pending)
        widest = std::max(widest, kn::ks_scratch_size(static_cast<std::size_t>(data.rows), static_cast<std::size_t>(item.rows)));
    std::vector<std::vector<double>> scratch(threads);
    for (auto &row : scratch) row.reserve(widest);
    sp::without_gil([&] {
        kn::for_ranges(threads, threads, [&](std::size_t thread, std::size_t, std::size_t) {
            for (std::size_t k = thread; k < order.size(); k += threads) {
                TreeData::Pending &item = pending[order[k]];
                item.p = kn::ks_two_sided_pvalue(item.statistic, static_cast<std::size_t>(data.rows),
                                                 static_cast<std::size_t>(item.rows), item.failed, &scratch[thread]);
            }
        });
        return 0;
    });
    for (auto &item : pending) {
        if (item.failed) drift_measures::warn_ks_exact_failed();
        item.node.attr("significance") = sp::float64(item.p);
    }
}


py::object empty_mask() { return np("array")(py::list()); }

// Scores a node of fewer than min_samples rows of a tree whose caller reads its segments alone
// (NodeState::segment_pvalues_only) by its distance, natively; false (nothing done) elsewhere.
bool score_unread_node(py::object self, const NodeState *state) {
    if (!state || !state->segment_pvalues_only || !py::type::of(self).is(own().tree_class)) return false;
    // As the segment test reads it: such a node is no segment whatever its p-value.
    if (at_least(self.attr("number_of_samples"), self.attr("min_samples"))) return false;
    TreeData *data = tree_data(self);
    auto kind = native_kind(self.attr("distance_metric"), data);
    if (!kind) return false;
    std::int64_t rows = 0;
    auto counts = node_class_counts(self, state, *data, data->target(*kind), rows);
    if (!counts) return false;
    if (rows == 0 && *kind == kn::EdaDistance::ks) return false;  // the metric's own error
    py::tuple pair = pair_from_counts(*data, *kind, data->totals, data->rows, *counts, rows, false);
    self.attr("score") = pair[0];
    self.attr("significance") = pair[1];
    return true;
}

void grow_from(py::object self, bool growth_handed);

// Grows the tree from its root with its nodes' p-values left to the end (see TreeData::pending).
void grow_deferring(py::object self, TreeData &deferring, bool growth_handed) {
    struct Finish {
        TreeData &data;
        ~Finish() {
            data.deferring = false;
            data.pending.clear();
        }
    } finish{deferring};
    deferring.deferring = true;
    grow_from(self, growth_handed);
    // The grown tree's searches are over: the columns' native forms go (made again at a
    // later need), leaving their memory to the p-values.
    drop_columns(deferring);
    set_deferred_pvalues(deferring);
}

void base_init(py::object self, const sp::Args &a) {
    NodeState *state = state_of(self);
    bool growth_handed = state && std::exchange(state->growth_handed, false);
    py::object x = a["x"], y = a["y"], mask = a["mask"];
    self.attr("x") = x;
    self.attr("y") = y;
    // A child the growth handed its rows in place of a mask makes its mask when one is first read.
    const bool rows_handed = state && state->lazy && state->rows && mask.is(rows_handed_marker());
    py::object node_mask;
    if (!rows_handed) {
        if (state) state->lazy.reset();
        node_mask = py::len(mask) == 0 ? np("ones")(py::len(x), py::arg("dtype") = sp::builtin("bool"))
                                       : np("array")(mask);
        self.attr("mask") = node_mask;
        // Rows the growth handed with the mask belong to the node's own copy of it.
        if (state && state->rows) {
            if (state->rows->mask.is(mask)) state->rows->mask = node_mask;
            else state->rows.reset();
        }
    }
    self.attr("children") = py::list();
    self.attr("score") = py::float_(std::nan(""));
    self.attr("split_column") = py::none();
    self.attr("split_item") = py::none();
    self.attr("depth") = a["depth"];
    self.attr("min_samples") = a["min_samples"];
    self.attr("max_depth") = a["max_depth"];
    self.attr("number_of_samples") = rows_handed ? sp::cached_attr("numpy", "int64")(state->lazy->count)
                                                 : node_mask.attr("sum")();
    self.attr("number_of_features") = py::len(x.attr("columns"));
    self.attr("segment_name") = a["segment_name"];
    bool build = truthy(a["build"]);
    TreeData *deferring = deferring_tree(self, build);
    bool starts = deferring && !deferring->deferring;
    if (score_unread_node(self, state)) {
        // a node that cannot be a segment: its distance alone
    } else if (deferring && defer_pvalue(self, *deferring)) {
        // its p-value comes once the tree is grown
    } else if (!score_handed_node(self, state)) {
        py::object result = self.attr("calculate_score")();
        self.attr("score") = result[py::int_(0)];
        self.attr("significance") = result[py::int_(1)];
    }
    if (!build) return;
    // The tree grows from here: its nodes' p-values are made once it is grown.
    if (starts) grow_deferring(self, *deferring, growth_handed);
    else grow_from(self, growth_handed);
}

void grow_from(py::object self, bool growth_handed) {
    py::object name = self.attr("segment_name");
    if (py::len(name) != 0)
        debug(join({py::str("Expanding node for "), name, py::str(" with "), self.attr("number_of_samples"),
                    py::str(" samples and score = "), self.attr("score")}));
    else
        debug(join({py::str("Expanding root with "), self.attr("number_of_samples"), py::str(" samples and score = "),
                    self.attr("score")}));
    NodeState *state = growth_handed ? state_of(self) : nullptr;
    if (state && is_own(self, "build_decision_tree", own().build)) state->wants_growth = true;
    else self.attr("build_decision_tree")();
}


bool present(py::handle names) {
    for (py::handle name : names)
        if (!truthy(sp::equals(name, py::str(""))) && !truthy(sp::equals(name, py::int_(0)))) return true;
    return false;
}

void ruko_init(py::object self, const sp::Args &a) {
    py::dict config(a["kwargs"]);
    py::object x = a["x"];
    py::object continuous = config.contains("continuous") ? py::object(config["continuous"]) : py::object(py::list());
    py::object categorical = config.contains("categorical") ? py::object(config["categorical"]) : py::object(py::list());
    py::object metric = config.contains("distance_metric") ? py::object(config["distance_metric"]) : py::object(sp::cached_attr("scipy.stats", "ks_2samp"));
    config["distance_metric"] = metric;
    bool has_cat = present(categorical), has_cont = present(continuous);
    auto others = [&](py::handle listed) {
        py::list rest;
        for (py::handle name : x.attr("columns"))
            if (!contains(listed, name)) rest.append(name);
        return rest;
    };
    if (!has_cat && has_cont) {
        categorical = others(continuous);
    } else if (has_cat && !has_cont) {
        continuous = others(categorical);
    } else if (!has_cat && !has_cont) {
        py::object guessed = sp::cached_attr("ruko.utils", "guess_cont_cat_col")(x, x.attr("columns"));
        categorical = guessed[py::int_(0)];
        continuous = guessed[py::int_(1)];
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
    self.attr("config") = config;
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    self.attr("distance_metric") = metric;
    if (!config.contains("cat_sets")) {
        py::dict cat_sets;
        config["cat_sets"] = cat_sets;
        py::object encoders = config.contains("encoders") ? py::object(config["encoders"]) : py::object(py::none());
        for (py::handle name : categorical) {
            py::object column = x[name];
            if (truthy(encoders) && contains(encoders, name))
                cat_sets[name] = py::set(encoders[name].attr("inverse_transform")(column));
            else
                cat_sets[name] = py::set(sp::unique_values(column));
        }
    }
    py::object threshold = config.contains("threshold") ? py::object(config["threshold"]) : py::object(py::float_(0.05));
    config["threshold"] = threshold;
    self.attr("threshold") = threshold;
    base_init(self, a);
}

// ---------------------------------------------------------------- leaf test and stop rule
py::object stop_split(py::object self) {
    py::object min_samples = self.attr("min_samples"), max_depth = self.attr("max_depth");
    py::int_ zero(0);
    if (greater(min_samples, zero) && less(self.attr("number_of_samples"), min_samples)) return py::bool_(true);
    if (greater(max_depth, zero) && at_least(self.attr("depth"), max_depth)) return py::bool_(true);
    return py::bool_(truthy(sp::equals(self.attr("score"), py::float_(kInf))));
}


// ---------------------------------------------------------------- split search
// Whether the quantile step leaves at least one quantile level.
bool has_levels(double step) { return static_cast<long long>(std::floor(1.0 / step)) > 1; }

// ---------------------------------------------------------------- native split search
// The node's split search by the kernel over the columns it reads natively, with the tree's
// rule. Each column's candidates are all kept where the node logs them, or where the metric
// draws random numbers for every side it scores.
struct NativeSearch {
    TreeData *data = nullptr;
    kn::EdaDistance kind = kn::EdaDistance::ks;
    NodeRows *rows = nullptr;
    std::vector<char> native;             // per column
    std::vector<kn::ColumnResult> found;  // per column
};

// Per column: 0 categorical, 1 continuous, -1 neither (a column in both lists is categorical).
std::vector<int> column_kinds(py::object self, const py::list &columns, std::size_t count) {
    std::vector<int> kinds(count, -1);
    for (std::size_t col = 0; col < count; ++col) {
        py::object name = columns[col];
        if (truthy(self.attr("is_categorical")(name))) kinds[col] = 0;
        else if (truthy(self.attr("is_continuous")(name))) kinds[col] = 1;
    }
    return kinds;
}

// The native columns' results, searched side by side.
// `traced`: every candidate is recorded, for the log (`logging`) or for the metric's draws.
void run_search(py::object self, NativeSearch &s, const std::vector<int> &kinds, const std::uint8_t *mask, bool traced,
                bool logging) {
    kn::EdaTarget target = s.data->target(s.kind);
    kn::ClassDistanceSides sides(target, s.data->classes.empty() ? nullptr : s.data->classes.data());
    kn::ScoreRule rule = kn::ScoreRule::exploratory();
    rule.model = &sides;
    rule.trace = traced;
    rule.trace_counts_only = !logging;  // the log lists every candidate
    double min_samples = sp::cast<double>(self.attr("min_samples"), "min_samples");
    rule.min_samples = min_samples;
    std::vector<std::size_t> jobs;
    std::vector<kn::SplitColumn> views;
    for (std::size_t col = 0; col < kinds.size(); ++col)
        if (s.native[col]) {
            jobs.push_back(col);
            views.push_back(s.data->columns[col].view(kinds[col] == 0));
        }
    auto total = static_cast<std::size_t>(s.data->rows);
    s.found.assign(kinds.size(), kn::ColumnResult());
    NodeRows &held_rows = *s.rows;
    sp::without_gil([&] {
        // The search reads each continuous column's rows in value order from the node's own.
        std::vector<kn::RowOrder> orders(jobs.size());
        for (std::size_t j = 0; j < jobs.size(); ++j)
            if (kinds[jobs[j]] == 1) orders[j] = node_order(held_rows, s.data->columns[jobs[j]], jobs[j], mask, kinds.size());
        std::vector<std::int64_t> rows(held_rows.rows.begin(), held_rows.rows.end());
        kn::SplitNode node;
        node.rows = rows.data();
        node.count = rows.size();
        node.total_rows = total;
        node.step_rows = static_cast<double>(rows.size());
        node.thresholds = kn::ThresholdPreset::exploratory;
        node.orders = orders.data();
        std::vector<kn::ColumnResult> results = kn::search_columns(views, node, rule, min_samples);
        for (std::size_t j = 0; j < jobs.size(); ++j) s.found[jobs[j]] = std::move(results[j]);
        return 0;
    });
}

// Searches the node natively where its scores are the built-in ones; false where they are not.
bool search_natively(py::object self, const std::vector<int> &kinds, bool logging, NativeSearch &s) {
    py::object declared = algorithms::native::declared_score(self, kSearchHooks);
    if (declared.is_none()) return false;
    s.data = tree_data(self);
    auto kind = declared_kind(declared, s.data);
    if (!kind) return false;
    // The rows the growth holds for the node, else those of its mask.
    NodeState *state = state_of(self);
    NodeRows *held = held_rows(self, state, s.data);
    std::optional<sp::Contiguous<bool>> mask;
    if (!held) {
        py::object mask_object = self.attr("mask");
        mask = row_mask(mask_object, *s.data);
        if (!mask) return false;
        held = &node_rows(*state, mask_object, bytes(*mask), static_cast<std::size_t>(s.data->rows));
    }
    s.kind = *kind;
    s.native.assign(kinds.size(), 0);
    std::vector<std::size_t> continuous;
    for (std::size_t col = 0; col < kinds.size(); ++col) {
        if (kinds[col] == 0) s.native[col] = prepare_categorical(*s.data, col);
        if (kinds[col] == 1) continuous.push_back(col);
    }
    prepare_continuous(*s.data, continuous);
    for (std::size_t col : continuous) s.native[col] = s.data->columns[col].continuous;
    s.rows = held;
    run_search(self, s, kinds, mask ? bytes(*mask) : nullptr, logging || s.kind == kn::EdaDistance::hellinger, logging);
    return true;
}

// The built-in Hellinger metric draws one number from numpy's global generator per call, and
// scoring a candidate calls it for both sides when each holds 2 rows or more: the native search
// draws as many, so that every later draw (the nodes' p-values) is the one those calls leave.
void draw_as_metric(const kn::ColumnResult &result) {
    std::int64_t calls = 0;
    if (result.pairs_counted) {
        calls = 2 * static_cast<std::int64_t>(result.scored_pairs);
    } else {
        for (const kn::SplitCandidate &c : result.trace)
            if (c.scored && c.left_rows >= 2 && c.right_rows >= 2) calls += 2;
    }
    draw_test_seeds(calls);
}

// ---------------------------------------------------------------- the native search's debug texts
// Written from the native candidates as scoring each candidate writes them.

// The node's rows as an array of positions.
py::array node_positions(const NodeRows &rows) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.rows.size()));
    std::copy(rows.rows.begin(), rows.rows.end(), out.mutable_data());
    return out;
}

// The column's values as pandas' `unique` gives them, in order of first appearance, and each
// code's place among them; empty where they do not match the codes one to one (then the node's
// values are asked of pandas).
const Column &column_labels(TreeData &data, std::size_t col) {
    Column &c = data.columns[col];
    if (c.labels_tried) return c;
    c.labels_tried = true;
    py::list labels(column_at(data.x, py::int_(col)).attr("unique")());
    const kn::SplitColumn &v = c.codes;
    constexpr std::size_t unseen = SIZE_MAX;
    std::vector<std::size_t> label_of(v.categories + 1, unseen);
    std::size_t seen = 0;
    for (std::int64_t r = 0; r < data.rows && seen < label_of.size(); ++r) {
        std::size_t &place = label_of[static_cast<std::size_t>(v.codes[r] + 1)];
        if (place == unseen) place = seen++;
    }
    if (labels.size() != seen) return c;
    c.labels = labels;
    c.label_of = std::move(label_of);
    return c;
}

// The distinct values of a categorical column among the node's rows, in order of first appearance.
py::list node_categories(const NativeSearch &s, std::size_t col) {
    const Column &c = column_labels(*s.data, col);
    if (c.labels.empty())
        return py::list(column_at(s.data->x, py::int_(col)).attr("take")(node_positions(*s.rows)).attr("unique")());
    py::list out;
    std::vector<char> seen(c.labels.size(), 0);
    for (std::uint32_t r : s.rows->rows) {
        std::size_t k = c.label_of[static_cast<std::size_t>(c.codes.codes[r] + 1)];
        if (seen[k]) continue;
        seen[k] = 1;
        out.append(c.labels[k]);
        if (out.size() == c.labels.size()) break;
    }
    return out;
}

// The thresholds as the per-candidate search lists them: numpy's array of the distinct
// quantiles, a list of the median alone, or the array of the node's distinct values in the
// column's own type (asked of numpy for a column of other than float64 values; numpy takes no
// quantile of booleans, which are listed as float64 here).
// Whether the thresholds as listed are of another type than float64 (the column's own type, or
// numpy's quantiles of it): a column of other than float64 values that numpy takes quantiles of.
bool listed_in_own_type(const Column &c) { return !c.float64 && !c.boolean; }

// The thresholds as the per-candidate search lists them, asked of numpy.
py::object thresholds_by_numpy(py::object self, const NativeSearch &s, std::size_t col) {
    py::array values = sp::as_array(column_at(s.data->x, py::int_(col)));
    return walker::exploratory_thresholds(self, np("take")(values, node_positions(*s.rows)));
}

py::object listed_thresholds(py::object self, const NativeSearch &s, std::size_t col, double step, const kn::RowOrder &order) {
    const Column &c = s.data->columns[col];
    if (listed_in_own_type(c)) return thresholds_by_numpy(self, s, col);
    std::vector<double> thresholds;
    for (const kn::SplitCandidate &candidate : s.found[col].trace) thresholds.push_back(candidate.threshold);
    // No candidate: the node's non-missing values are all one value, the one threshold.
    if (thresholds.empty()) thresholds.push_back(c.numbers.values[order.rows[0]]);
    if (thresholds.size() == 1 && !has_levels(step)) {
        py::list one;
        one.append(sp::float64(thresholds[0]));
        return one;
    }
    py::array_t<double> out(static_cast<py::ssize_t>(thresholds.size()));
    std::copy(thresholds.begin(), thresholds.end(), out.mutable_data());
    return out;
}

// The kernel's record of the node's search of column `col`, with the node's candidates as the
// walk lists them.
walker::ExploratoryTrace traced_column(py::object self, const NativeSearch &s, std::size_t col) {
    return {s.found[col].trace, [&s, col] { return node_categories(s, col); },
            [&s, col] {
                const kn::SplitColumn &v = s.data->columns[col].numbers;
                const kn::RowOrder &order = s.rows->orders[col];
                std::size_t values = order.count < s.rows->rows.size() ? 1 : 0;  // a missing value counts as one
                for (std::size_t i = 0; i < order.count && values < 2; ++i)
                    if (i == 0 || v.values[order.rows[i]] != v.values[order.rows[i - 1]]) ++values;
                return values;
            },
            [self, &s, col] {
                double step = kn::quantile_step(sp::cast<double>(self.attr("min_samples"), "min_samples"),
                                                sp::cast<double>(self.attr("number_of_samples"), "number_of_samples"));
                return listed_thresholds(self, s, col, step, s.rows->orders[col]);
            }};
}

// Keeps the native column's best candidate when it beats the best so far: within a column the
// first of equal scores won; across columns a later one must be strictly better. A NaN score
// never wins.
void keep_native_best(const NativeSearch &s, std::size_t col, bool categorical, walker::ExploratoryBest &best) {
    const kn::SplitCandidate &top = s.found[col].best;
    if (!top.scored || std::isnan(top.score)) return;
    double score = top.score;
    bool better = py::isinstance<py::float_>(best.score) ? score > best.score.cast<double>()
                                                         : greater(sp::float64(score), best.score);
    if (!better) return;
    const Column &c = s.data->columns[col];
    best.score = sp::float64(score);
    best.column = py::int_(col);
    best.value = categorical ? py::object(c.uniques[static_cast<std::size_t>(top.code)]) : sp::float64(top.threshold);
}

// The node's best threshold as the per-candidate search takes it from its list, where the list's
// values are of the column's own type (every distinct value of an integer column, say).
void as_listed(py::object self, const NativeSearch &s, std::size_t col, walker::ExploratoryBest &best) {
    if (!listed_in_own_type(s.data->columns[col])) return;
    double threshold = s.found[col].best.threshold;
    for (py::handle value : thresholds_by_numpy(self, s, col))
        if (sp::as_double(value) == threshold) {
            best.value = py::reinterpret_borrow<py::object>(value);
            return;
        }
}


py::object find_best_split(py::object self) {
    walker::ExploratoryBest best;
    py::list columns(self.attr("x").attr("columns"));
    auto features = sp::cast<std::size_t>(self.attr("number_of_features"), "number_of_features");
    std::size_t count = std::min(features, columns.size());
    std::vector<int> kinds = column_kinds(self, columns, count);
    // The split scores come from class counts where the node's own scores and a built-in metric
    // are in use; the debug texts are then written from the native candidates.
    const bool logging = debug_on();
    NativeSearch search;
    const bool native = search_natively(self, kinds, logging, search);
    for (std::size_t col = 0; col < count; ++col) {
        if (kinds[col] < 0) continue;
        py::object name = columns[col];
        bool categorical = kinds[col] == 0;
        if (!native || !search.native[col]) {
            walker::walk_exploratory(self, col, name, categorical, best);
            continue;
        }
        if (logging) {
            walker::ExploratoryTrace trace = traced_column(self, search, col);
            walker::ExploratoryBest kept;  // the kernel's search keeps the best
            walker::walk_exploratory(self, col, name, categorical, kept, &trace);
        }
        if (search.kind == kn::EdaDistance::hellinger) draw_as_metric(search.found[col]);
        keep_native_best(search, col, categorical, best);
    }
    if (native && sp::is_exact_int(best.column)) {
        auto col = best.column.cast<std::size_t>();
        if (search.native[col] && kinds[col] == 1) as_listed(self, search, col, best);
    }
    return py::make_tuple(best.score, best.column, best.value);
}

// ---------------------------------------------------------------- growth
py::object predicate(int which) { return sp::cached_attr("operator", kPredicates[which]); }

// The clauses of a node's name as the growth made them, from the root's side: its parent's chain
// and its own clause (column, symbol, value text, written value) as a pair, None for no clause
// (the root); null when the growth did not make the node. A chain costs a node one pair, not a
// list as long as its depth.
py::object clause_chain(py::object node) {
    NodeState *s = state_of(node);
    if (s && s->clauses) return s->clauses;
    if (py::len(node.attr("segment_name")) == 0) return py::none();
    return py::object();
}

// The clauses (column, symbol, value text, written value) of a node's name, when the growth made
// the node; None otherwise.
py::object clauses_of(py::object node) {
    py::object chain = clause_chain(node);
    if (!chain) return py::none();
    std::vector<py::handle> reversed;
    for (py::handle at = chain; !at.is_none(); at = PyTuple_GET_ITEM(at.ptr(), 0))
        reversed.push_back(PyTuple_GET_ITEM(at.ptr(), 1));
    py::list clauses(reversed.size());
    for (std::size_t i = 0; i < reversed.size(); ++i)
        clauses[i] = py::reinterpret_borrow<py::object>(reversed[reversed.size() - 1 - i]);
    return clauses;
}

// The clause `which` on the node's split column at `value`, read natively.
struct NativeClause {
    const Column *column;
    bool categorical;
    kn::Clause clause;
    std::int64_t code;  // a category's
    double threshold;
};

// Whether `value` is an integer (not a boolean) that a float64 holds exactly.
bool exact_integer(py::handle value) {
    if (PyBool_Check(value.ptr()) || py::isinstance(value, np("bool_"))) return false;
    if (!PyLong_Check(value.ptr()) && !py::isinstance(value, np("integer"))) return false;
    auto v = sp::as_int64(value);
    return v && *v > -(1LL << 53) && *v < (1LL << 53);
}

// The clause read from the tree's native column, where pandas would compare the same values: a
// category the search took from the column's own values, of a numpy or categorical column; a
// float threshold on a float64 column; a float or integer threshold on an integer column whose
// values float64 holds exactly. Nothing otherwise (the caller then asks pandas).
std::optional<NativeClause> native_clause(py::object node, TreeData &data, int which, py::handle value) {
    py::object x = node.attr("x"), at = node.attr("split_column");
    if (!data.x.is(x) || !sp::is_exact_int(at)) return std::nullopt;
    auto col = at.cast<long long>();
    if (col < 0 || static_cast<std::size_t>(col) >= data.columns.size()) return std::nullopt;
    Column &c = data.columns[static_cast<std::size_t>(col)];
    bool categorical = which < 2;
    if (categorical ? !c.categorical : !c.continuous) return std::nullopt;
    int &native = categorical ? c.equal_native : c.order_native;
    if (native < 0) {
        py::object dtype = x.attr("dtypes").attr("iloc")[py::int_(col)];
        if (categorical) {
            native = py::isinstance(dtype, np("dtype")) || py::isinstance(dtype, sp::cached_attr("pandas", "CategoricalDtype"));
        } else if (truthy(sp::equals(dtype, np("dtype")("float64")))) {
            native = 1;
        } else {
            // 2: an integer column of values within float64's exact integers
            native = 0;
            std::string kind = py::isinstance(dtype, np("dtype")) ? py::str(dtype.attr("kind")).cast<std::string>() : "";
            if (kind == "i" || kind == "u") {
                const double *v = c.numbers.values;
                bool exact = true;
                for (std::int64_t r = 0; r < data.rows && exact; ++r) exact = std::fabs(v[r]) < 9007199254740992.0;
                native = exact ? 2 : 0;
            }
        }
    }
    if (!native) return std::nullopt;
    NativeClause out{&c, categorical, kn::Clause::equal, -1, 0.0};
    const kn::Clause clauses[] = {kn::Clause::equal, kn::Clause::not_equal, kn::Clause::less_equal, kn::Clause::greater};
    out.clause = clauses[which];
    if (categorical) {
        for (std::size_t k = 0; k < c.uniques.size() && out.code < 0; ++k)
            if (c.uniques[k].ptr() == value.ptr()) out.code = static_cast<std::int64_t>(k);
        if (out.code < 0) return std::nullopt;
        return out;
    }
    if (py::isinstance<py::float_>(value)) out.threshold = value.cast<double>();
    else if (native == 2 && exact_integer(value)) out.threshold = static_cast<double>(*sp::as_int64(value));
    else return std::nullopt;
    return out;
}

// Whether row `r` meets the clause.
bool meets(const NativeClause &c, std::uint32_t r) {
    if (c.categorical) {
        // A code of -1 asks for the missing value, which equals nothing.
        bool match = c.code >= 0 && c.column->codes.codes[r] == c.code;
        return match == (c.clause == kn::Clause::equal);
    }
    double v = c.column->numbers.values[r];
    return c.clause == kn::Clause::less_equal ? v <= c.threshold : v > c.threshold;
}

// The child's mask (the node's mask and the clause `which` on the split column at `value`) from
// the tree's native column, where native_clause reads the clause; nothing otherwise.
std::optional<py::object> native_child_mask(py::object node, int which, py::handle value) {
    TreeData *data = kept_data(node);
    if (!data) return std::nullopt;
    auto clause = native_clause(node, *data, which, value);
    if (!clause) return std::nullopt;
    py::array_t<bool> out(static_cast<py::ssize_t>(data->rows));
    auto *into = reinterpret_cast<std::uint8_t *>(out.mutable_data());
    // The node's rows, where the growth holds them: the clause is then read for those alone. Once
    // the first child has taken its rows the node holds the rest, which the second child's
    // clause (the opposite one) finds alone.
    const NodeRows *held = held_rows(node, state_of(node), data);
    std::optional<sp::Contiguous<bool>> parent;
    if (!held) {
        parent = row_mask(node.attr("mask"), *data);
        if (!parent) return std::nullopt;
    }
    const kn::SplitColumn &view = clause->column->view(clause->categorical);
    sp::without_gil([&] {
        if (held)
            kn::child_mask_of_rows(view, clause->clause, clause->code, clause->threshold, held->rows.data(),
                                   held->rows.size(), into, static_cast<std::size_t>(data->rows));
        else
            kn::child_mask(view, clause->clause, clause->code, clause->threshold, bytes(*parent), into,
                           static_cast<std::size_t>(data->rows));
        return 0;
    });
    return py::object(out);
}

// The share of the node's rows a child with `mask` gets, when the node holds its rows.
std::shared_ptr<NodeRows> rows_for_child(py::object node, TreeData &tree, py::object mask, bool keep_rest) {
    NodeState *s = state_of(node);
    NodeRows *held = s && s->tree.get() == &tree ? held_rows(node, s, &tree) : nullptr;
    if (!held) return nullptr;
    auto child_mask = row_mask(mask, tree);
    if (!child_mask) return nullptr;
    std::shared_ptr<NodeRows> child = sp::without_gil([&] {
        const std::uint8_t *m = bytes(*child_mask);
        std::size_t count = 0;
        for (std::uint32_t r : held->rows) count += m[r] != 0;
        std::vector<std::uint32_t> rows;
        rows.reserve(count);
        for (std::uint32_t r : held->rows)
            if (m[r]) rows.push_back(r);
        return child_rows(*held, tree, std::move(rows), keep_rest);
    });
    child->mask = mask;
    child->tree = &tree;
    return child;
}

// The child's mask: the one made to test the split, else natively where it can, else pandas'
// comparison (or the caller's predicate).
py::object child_mask_of(py::object node, int which, py::object value, py::object splitfunc) {
    if (!splitfunc) {
        NodeState *s = state_of(node);
        if (s && s->split_masks[which] && s->split_value.is(value))
            return std::exchange(s->split_masks[which], py::object());
        if (auto made = native_child_mask(node, which, value)) return *made;
    }
    py::object fn = splitfunc ? splitfunc : predicate(which);
    py::object selected = fn(column_at(node.attr("x"), node.attr("split_column")), value);
    return np("logical_and")(node.attr("mask"), np("asarray")(selected, py::arg("dtype") = sp::builtin("bool")));
}

const char *const kTextFeatures = "_text_features";

const char *const kTimeFeatures = "_time_features";

// The entry `key` of the node's own dictionary (handed by its caller or its parent), or None.
py::object handed(py::handle node, const char *key) {
    py::dict own = node.attr("__dict__");
    return own.contains(key) ? py::object(own[key]) : py::object(py::none());
}

// The features handed by `hand_text_features`, or None.
py::object text_features(py::handle node) { return handed(node, kTextFeatures); }

// What a node hands the children it makes: how their caller's table holds its features.
void pass_table_forms(py::handle node, py::handle child) {
    algorithms::common::pass_boolean_features(node, child);
    for (const char *key : {kTextFeatures, kTimeFeatures}) {
        py::object forms = handed(node, key);
        if (!forms.is_none()) child.attr("__dict__")[key] = forms;
    }
}

// A threshold on a feature the caller's table holds as times as a name writes it (the time the
// threshold stands for); nothing for another feature or a value no time stands for.
std::optional<py::str> time_text(py::handle node, py::handle column_name, py::handle value) {
    py::object times = handed(node, kTimeFeatures);
    if (times.is_none() || !contains(times, column_name)) return std::nullopt;
    return algorithms::common::datetime_threshold_text(times[column_name], value);
}

// A category as a name writes it, as the caller's table holds it: True / False for a boolean the
// tree reads as float 0/1, a text literal for a numeral text the tree reads as a number, else
// through the rule-value writer (numbers and booleans bare, texts as escaped literals).
py::str category_text(py::object node, py::handle column_name, py::handle value) {
    if (auto boolean = sp::boolean_rule_value(algorithms::common::boolean_features(node), column_name, value))
        return *boolean;
    py::object texts = text_features(node);
    if (!texts.is_none() && contains(texts, column_name) && !sp::is_missing_value(value))
        return sp::text_literal(text(value));
    return sp::rule_value(value);
}

// The text of a split value (decoded by the column's encoder) and the value as the name writes
// it: a category as `category_text` writes it, a bound in its text form.
std::pair<py::str, py::str> value_texts(py::object node, py::object value, py::object column_name) {
    py::dict config = node.attr("config");
    py::object display = value;
    if (config.contains("encoders")) {
        py::object encoders = config["encoders"];
        if (truthy(encoders) && contains(encoders, column_name)) {
            py::list one;
            one.append(value);
            display = encoders[column_name].attr("inverse_transform")(one)[py::int_(0)];
        }
    }
    py::str shown = text(display);
    if (!truthy(node.attr("is_categorical")(column_name))) {
        if (auto time = time_text(node, column_name, display)) return {shown, *time};
        return {shown, shown};
    }
    return {shown, category_text(node, column_name, display)};
}

// Makes one child of `node` for the split of `column_name` at `value` by predicate `which`;
// with `grows`, a child that wants to grow is left to the caller's growth (and `*grows` says so).
// `keep_rest`: the first of the node's two children, whose sibling takes rows of the node this one
// does not.
py::object make_child(py::object node, int which, py::object value, py::object cls, py::object column_name,
                      bool *grows, py::object splitfunc = py::object(), bool keep_rest = false) {
    auto [shown, value_text] = value_texts(node, value, column_name);
    NodeState *parent = state_of(node);
    // A child of the plain class whose rows the test of the split made takes them in place of a
    // mask, which it makes when one is first read.
    std::shared_ptr<const LazyRows> handed_rows;
    NodeRows *parent_rows = nullptr;
    if (!splitfunc && parent && parent->split_sets[which] && parent->split_value.is(value) &&
        cls.is(own().tree_class) && py::object(cls.attr("__init__")).is(own().init))
        if ((parent_rows = held_rows(node, parent, parent->tree.get()))) handed_rows = parent->split_sets[which];
    py::object mask = handed_rows ? py::reinterpret_borrow<py::object>(rows_handed_marker())
                                  : child_mask_of(node, which, value, splitfunc);
    py::str clause = join({sp::rule_column(column_name), py::str(" "), py::str(kSymbols[which]), py::str(" "), value_text});
    py::object parent_name = node.attr("segment_name");
    py::str name = py::len(parent_name) == 0 ? clause : join({parent_name, py::str(" and "), clause});
    debug(join({py::str("Creating split "), name}));
    bool build = at_least(handed_rows ? py::object(py::int_(handed_rows->count)) : np("count_nonzero")(mask),
                          node.attr("min_samples"));
    py::dict kwargs;
    kwargs["x"] = node.attr("x");
    kwargs["y"] = node.attr("y");
    kwargs["mask"] = mask;
    kwargs["depth"] = sp::add(node.attr("depth"), py::int_(1));
    kwargs["min_samples"] = node.attr("min_samples");
    kwargs["max_depth"] = node.attr("max_depth");
    kwargs["segment_name"] = name;
    kwargs["build"] = py::bool_(build);
    for (auto item : py::dict(node.attr("config"))) kwargs[item.first] = item.second;
    // The child gets its parent's tree data and rows, and word that the growth grows it, before
    // its constructor runs.
    std::shared_ptr<TreeData> tree = parent ? parent->tree : nullptr;
    py::object child = cls.attr("__new__")(cls);
    pass_table_forms(node, child);
    bool pvalues_only = parent && parent->segment_pvalues_only;
    NodeState *handed = tree || grows || pvalues_only ? state_for(child) : nullptr;
    if (handed_rows && !handed) mask = child_mask_of(node, which, value, splitfunc), handed_rows.reset();
    if (handed) {
        handed->tree = tree;
        handed->segment_pvalues_only = pvalues_only;
        if (handed_rows) {
            std::vector<std::uint32_t> rows = std::move(parent->split_rows[which]);
            handed->rows = sp::without_gil([&] { return child_rows(*parent_rows, *tree, std::move(rows), keep_rest); });
            handed->rows->tree = tree.get();
            handed->lazy = handed_rows;
        } else if (tree) {
            handed->rows = rows_for_child(node, *tree, mask, keep_rest);
        }
        handed->growth_handed = grows != nullptr;
    }
    cls.attr("__init__")(child, **kwargs);
    NodeState *made = state_of(child);
    bool wants_growth = made && std::exchange(made->wants_growth, false);
    if (made) made->growth_handed = false;
    if (grows) *grows = wants_growth;
    if (!(grows && wants_growth)) drop_rows(child);  // its search, if any, is done
    py::object parent_clauses = clause_chain(node);
    if (parent_clauses)
        if (NodeState *named = state_for(child))
            named->clauses =
                py::make_tuple(parent_clauses, py::make_tuple(column_name, py::str(kSymbols[which]), shown, value_text));
    return child;
}


// parts_rows from the rows the growth holds for a node of the plain class, where the clauses are
// read natively: the children's rows are kept for them, to be handed to them in place of masks.
// Nothing where the children need masks.
std::optional<bool> parts_rows_natively(py::object node, int first, py::object value) {
    py::object cls = py::type::of(node);
    TreeData *data = kept_data(node);
    if (!data || !cls.is(own().tree_class) || !py::object(cls.attr("__init__")).is(own().init)) return std::nullopt;
    NodeState *s = state_of(node);
    NodeRows *held = held_rows(node, s, data);
    if (!held) return std::nullopt;
    auto left_clause = native_clause(node, *data, first, value), right_clause = native_clause(node, *data, first + 1, value);
    if (!left_clause || !right_clause) return std::nullopt;
    std::vector<std::uint32_t> left, right;
    sp::without_gil([&] {
        std::size_t left_count = 0, right_count = 0;
        for (std::uint32_t r : held->rows) {
            left_count += meets(*left_clause, r);
            right_count += meets(*right_clause, r);
        }
        left.reserve(left_count);
        right.reserve(right_count);
        for (std::uint32_t r : held->rows) {
            if (meets(*left_clause, r)) left.push_back(r);
            else if (meets(*right_clause, r)) right.push_back(r);
        }
        return 0;
    });
    std::size_t rows = held->rows.size();
    if (left.size() == rows || (left.empty() && right.size() == rows)) return false;
    auto total = static_cast<std::size_t>(data->rows);
    std::shared_ptr<const LazyRows> whole = s->lazy ? s->lazy : explicit_rows(held->rows, total);
    s->split_value = value;
    s->split_sets[first] = child_row_set(whole, held->rows, left);
    s->split_sets[first + 1] = child_row_set(whole, held->rows, right);
    s->split_rows[first] = std::move(left);
    s->split_rows[first + 1] = std::move(right);
    return true;
}

// Whether the split at `value` by the clauses `first` and `first + 1` leaves each child fewer rows
// than the node. A child that would hold every row of the node (its sibling none, as with the
// split on a missing value, which no row equals) is the node again, whose search finds the same
// split one level deeper, without end; the node stays a leaf. No row meets both
// clauses, so the second child can hold every row only where the first holds none. The masks
// made here are the children's, kept for them.
bool parts_rows(py::object node, int first, py::object value) {
    forget_split_masks(node);
    if (auto parted = parts_rows_natively(node, first, value)) return *parted;
    auto rows = sp::cast<std::int64_t>(node.attr("number_of_samples"), "number_of_samples");
    auto count = [](py::handle mask) { return sp::cast<std::int64_t>(np("count_nonzero")(mask), "child rows"); };
    py::object left = child_mask_of(node, first, value, py::object()), right;
    std::int64_t left_rows = count(left);
    if (left_rows == rows) return false;
    if (left_rows == 0) {
        right = child_mask_of(node, first + 1, value, py::object());
        if (count(right) == rows) return false;
    }
    if (NodeState *s = state_for(node)) {
        s->split_value = value;
        s->split_masks[first] = left;
        s->split_masks[first + 1] = right;
    }
    return true;
}

// Runs the split search of a node and says how to split it, or nothing when it stays a leaf.
std::optional<growth::NodeSplit> find_split(py::object node) {
    node.attr("children") = py::list();
    if (less(node.attr("number_of_samples"), node.attr("min_samples"))) return std::nullopt;
    py::object found = node.attr("find_best_split")();
    py::object score = found[py::int_(0)];
    node.attr("split_column") = found[py::int_(1)];
    node.attr("split_item") = found[py::int_(2)];
    if (truthy(node.attr("stop_split")())) return std::nullopt;
    if (truthy(sp::equals(score, py::float_(-kInf)))) return std::nullopt;
    py::object column_name = node.attr("x").attr("columns")[node.attr("split_column")];
    py::object value = node.attr("split_item");
    debug(join({py::str("Best split is for feature "), column_name, py::str(" for value "), value, py::str(" with score "),
                score}));
    growth::BestSplit best{column_name, value, score, {}, {}};
    if (truthy(node.attr("is_categorical")(column_name))) {
        if (!parts_rows(node, 0, value)) return std::nullopt;
        return growth::NodeSplit{best, {"==", "!=", "eq", "ne"}};
    }
    if (truthy(node.attr("is_continuous")(column_name))) {
        if (!parts_rows(node, 2, value)) return std::nullopt;
        return growth::NodeSplit{best, {"<=", ">", "le", "gt"}};
    }
    return std::nullopt;
}

// Grows the subtree of `self` depth first: each child is made (its constructor scores it) and
// grown before its sibling is made, and joins its parent's children once its subtree is complete.
py::object build_decision_tree(py::object self) {
    py::object growing = self;  // the node the growth grows next: the root, then a child that wants to grow
    growth::EngineGrowth g;
    g.split = [&growing](py::handle node) -> std::optional<growth::NodeSplit> {
        if (!node.is(growing)) return std::nullopt;  // a leaf, or a child that grew itself
        std::optional<growth::NodeSplit> split = find_split(py::reinterpret_borrow<py::object>(node));
        if (!split) drop_rows(node);  // a leaf needs its rows no more
        return split;
    };
    g.child = [&growing](py::handle parent, const growth::BestSplit &split, const char *symbol,
                         const char *) -> py::object {
        int which = 0;
        while (std::string(kSymbols[which]) != symbol) ++which;
        bool second = which % 2 == 1;  // after it the node's rows are shared out
        py::object node = py::reinterpret_borrow<py::object>(parent);
        py::object cls = py::type::of(node);
        py::object child;
        if (!is_own(node, "create_split_node", own().create_split_node)) {
            node.attr("create_split_node")(predicate(which), split.value, py::str(kSymbols[which]), cls, split.feature);
        } else {
            bool grows = false;
            child = make_child(node, which, split.value, cls, split.feature, &grows, py::object(), !second);
            if (grows) growing = child;
        }
        if (second) {
            drop_rows(node);
            forget_split_masks(node);
        }
        return child;
    };
    g.join = [](py::handle parent, py::handle child) { parent.attr("children").attr("append")(child); };
    growth::grow(self, self, g);
    return py::none();
}

py::object create_split_node(const sp::Args &a) {
    py::object self = a["self"];
    std::string symbol = py::str(a["split_symbol"]).cast<std::string>();
    int which = 0;
    while (which < 4 && symbol != kSymbols[which]) ++which;
    if (which == 4) sp::raise_value_error("Unknown split symbol " + symbol);
    py::object child = make_child(self, which, a["asplit_value"], a["current_cls"], a["column_name"], nullptr, a["splitfunc"]);
    self.attr("children").attr("append")(child);
    return py::none();
}


// ---------------------------------------------------------------- segment names
// "[...]" of the values as the name writes them.
py::str list_text(const std::vector<py::object> &written) {
    std::string out = "[";
    for (std::size_t i = 0; i < written.size(); ++i) out += (i ? ", " : "") + text(written[i]).cast<std::string>();
    return py::str(out + "]");
}

// One column's clauses in a name, as its simplified expression reads them.
struct ColumnClauses {
    py::object column;
    bool categorical = false, continuous = false;  // as the tree lists the column
    py::object equal;                      // the written value of its first "==" clause
    std::vector<py::object> excluded_texts, excluded;  // its "!=" clauses: each value text once, its written value
    std::optional<double> upper, lower;    // the least "<=" bound, the greatest ">" bound
    py::object upper_time, lower_time;     // their written times, for a feature held as times
};

// The clauses (column, symbol, value text, written value) of a name gathered by column, in the
// order the columns first appear: what its simplified form is made of. A child's are its
// parent's with its own clause added, so that a name costs its own clause alone.
struct NameClauses {
    std::vector<ColumnClauses> columns;
    py::object categorical, continuous;  // the column lists they were gathered by

    // A bound that does not read as a number raises Python's error.
    void add(py::handle clause) {
        py::object column = clause[py::int_(0)];
        ColumnClauses *c = nullptr;
        for (ColumnClauses &known : columns)
            if (known.column.ptr() == column.ptr() || truthy(sp::equals(known.column, column))) {
                c = &known;
                break;
            }
        if (!c) {
            c = &columns.emplace_back();
            c->column = column;
            c->categorical = contains(categorical, column);
            c->continuous = contains(continuous, column);
        }
        std::string symbol = py::str(clause[py::int_(1)]).cast<std::string>();
        py::object shown = clause[py::int_(2)], written = clause[py::int_(3)];
        if (symbol == "==") {
            if (!c->equal) c->equal = written;
        } else if (symbol == "!=" && c->categorical) {
            // Value texts told apart as a set tells them apart.
            for (const py::object &known : c->excluded_texts)
                if (PyUnicode_Check(known.ptr()) && PyUnicode_Check(shown.ptr())
                        ? PyUnicode_Compare(known.ptr(), shown.ptr()) == 0
                        : py::set(py::make_tuple(known)).contains(shown))
                    return;
            c->excluded_texts.push_back(shown);
            c->excluded.push_back(written);
        } else if ((symbol == "<=" || symbol == ">") && c->continuous) {
            double d = sp::builtin("float")(shown).cast<double>();
            bool lowest = symbol == "<=";
            std::optional<double> &out = lowest ? c->upper : c->lower;
            if (!out || (lowest ? d < *out : d > *out)) {
                out = d;
                // A time is written quoted, a number never.
                bool time = PyUnicode_Check(written.ptr()) && PyUnicode_GET_LENGTH(written.ptr()) > 0 &&
                            PyUnicode_READ_CHAR(written.ptr(), 0) == '"';
                (lowest ? c->upper_time : c->lower_time) = time ? written : py::object();
            }
        }
    }
};

// A category list as simplified names read it: each category of a column, ascending, with whether
// it is missing and its text in a name (made at first need).
struct KnownCategory {
    py::object value;
    bool missing;
    py::object written;
};
struct CategoryTexts {
    // Keyed by the column's category set, and the tree's table forms the texts depend on.
    std::map<std::tuple<const void *, const void *, const void *, const void *>, std::vector<KnownCategory>> by_column;

    std::vector<KnownCategory> &of(py::object self, py::handle column, py::handle categories) {
        py::object booleans = algorithms::common::boolean_features(self), texts = text_features(self);
        auto key = std::make_tuple(categories.ptr(), column.ptr(), booleans.ptr(), texts.ptr());
        auto found = by_column.find(key);
        if (found != by_column.end()) return found->second;
        std::vector<KnownCategory> made;
        for (py::handle k : sp::distinct_values_sorted(categories))
            made.push_back({py::reinterpret_borrow<py::object>(k), sp::is_missing_value(k), py::object()});
        // The entry holds the key's objects, so that their addresses stay theirs.
        held.append(py::make_tuple(categories, column, booleans, texts));
        return by_column.emplace(key, std::move(made)).first->second;
    }
    py::list held;
};

// One expression per column from a name's clauses. Categories are told apart by their value
// texts, as the known categories are compared with them; each value is written as the name
// writes it.
py::str simplified_text(py::object self, const NameClauses &name, CategoryTexts &categories) {
    py::dict config = self.attr("config");
    py::object cat_sets = config.contains("cat_sets") ? py::object(config["cat_sets"]) : py::object(py::none());
    std::vector<std::string> parts;
    for (const ColumnClauses &col : name.columns) {
        const py::object &column = col.column;
        std::string c = sp::rule_column(column).cast<std::string>();
        if (col.categorical) {
            if (col.equal) {
                parts.push_back(c + " == " + text(col.equal).cast<std::string>());
            } else if (!col.excluded.empty()) {
                const std::vector<py::object> &neq = col.excluded;
                std::string expr = neq.size() > 1 ? "not " + c + " in " + list_text(neq).cast<std::string>()
                                                  : c + " != " + text(neq[0]).cast<std::string>();
                if (!cat_sets.is_none() && contains(cat_sets, column)) {
                    py::set seen;
                    for (const py::object &shown : col.excluded_texts) seen.add(shown);
                    // A missing value left among the rest names no row in a condition: the
                    // exclusion stays, which holds the missing rows.
                    std::vector<py::object> rest;
                    bool missing_left = false;
                    // Ascending, so the text is the same in every process.
                    for (KnownCategory &k : categories.of(self, column, cat_sets[column])) {
                        if (seen.contains(k.value)) continue;
                        missing_left = missing_left || k.missing;
                        if (!k.written) k.written = category_text(self, column, k.value);
                        rest.push_back(k.written);
                    }
                    if (missing_left) {
                        // keep the exclusion
                    } else if (rest.size() == 1) {
                        expr = c + " == " + text(rest[0]).cast<std::string>();
                    } else if (rest.size() < neq.size()) {
                        expr = c + " in " + list_text(rest).cast<std::string>();
                    }
                }
                parts.push_back(expr);
            }
        }
        if (col.continuous) {
            auto bound = [](double d, const py::object &time) {
                return time ? text(time).cast<std::string>() : py::repr(py::float_(d)).cast<std::string>();
            };
            const auto &leq = col.upper, &gr = col.lower;
            if (leq && gr) parts.push_back(bound(*gr, col.lower_time) + " < " + c + " <= " + bound(*leq, col.upper_time));
            else if (leq) parts.push_back(c + " <= " + bound(*leq, col.upper_time));
            else if (gr) parts.push_back(c + " > " + bound(*gr, col.lower_time));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " and " : "") + parts[i];
    return py::str(out);
}

// The clauses of a whole list gathered by column.
NameClauses gather_clauses(py::object self, py::list clauses) {
    NameClauses name{{}, self.attr("categorical"), self.attr("continuous")};
    for (py::handle clause : clauses) name.add(clause);
    return name;
}

// One expression per column from the clauses of a name, read as one list.
py::str simplify_clauses(py::object self, py::list clauses) {
    CategoryTexts categories;
    return simplified_text(self, gather_clauses(self, clauses), categories);
}

// Where the rest of a name is whole backquoted names, whole literals (whose escaped characters do
// not end them) and other characters: a cut there falls inside neither.
const char *const kOutsideTokens = R"((?=(?:[^"`\\]|\\.|"(?:[^"\\]|\\.)*"|`[^`]*`)*$))";

// The value text of a written value: a text literal's text, any other word as it stands.
py::object value_of_word(py::handle word) {
    std::string spelled = py::str(word).cast<std::string>();
    if (spelled.empty() || spelled.front() != '"') return py::reinterpret_borrow<py::object>(word);
    try {
        std::vector<kn::condition::Token> tokens = kn::condition::tokenize(spelled);
        if (tokens.size() == 2 && tokens[0].kind == kn::condition::Tok::text) return py::str(tokens[0].text);
    } catch (const kn::condition::ConditionError &) {
    }
    return py::reinterpret_borrow<py::object>(word);
}

// The clauses of a name: split at " and ", each condition into words at blanks, never inside a
// backquoted name or a literal.
py::list parse_name(py::object name) {
    py::list clauses;
    py::object and_splitter = algorithms::common::compile((std::string(" and ") + kOutsideTokens).c_str());
    py::object word_splitter = algorithms::common::compile((std::string(R"(\s+)") + kOutsideTokens).c_str());
    for (py::handle condition : and_splitter.attr("split")(name)) {
        py::list words = word_splitter.attr("split")(condition.attr("strip")());
        if (py::len(words) < 3) continue;
        py::object column = words[0].attr("strip")();
        if (py::str(column).cast<std::string>().starts_with('`')) column = sp::unquote_column(column);
        clauses.append(py::make_tuple(column, words[1], value_of_word(words[2]), words[2]));
    }
    return clauses;
}

// ---------------------------------------------------------------- segments
// A node's clause list with its clauses gathered by column.
struct GatheredName {
    py::list clauses;
    NameClauses name;
};

// The node's clauses gathered: its parent's with its own last clause added, where its list is
// its parent's with that clause appended (as the growth makes it) and the column lists are its
// parent's; else its whole list. Nothing where a clause cannot be gathered (its error then comes
// from simplifying the name, should it be needed).
std::shared_ptr<const GatheredName> gathered_name(py::object node, py::list clauses,
                                                   const std::shared_ptr<const GatheredName> &parent) {
    auto made = std::make_shared<GatheredName>();
    made->clauses = clauses;
    py::object categorical = node.attr("categorical"), continuous = node.attr("continuous");
    std::size_t count = clauses.size();
    try {
        if (parent && parent->clauses.size() + 1 == count && parent->name.categorical.is(categorical) &&
            parent->name.continuous.is(continuous) &&
            std::equal(&PyList_GET_ITEM(clauses.ptr(), 0), &PyList_GET_ITEM(clauses.ptr(), 0) + (count - 1),
                       &PyList_GET_ITEM(parent->clauses.ptr(), 0))) {
            made->name = parent->name;
            made->name.add(clauses[count - 1]);
        } else {
            made->name = gather_clauses(node, clauses);
        }
    } catch (py::error_already_set &) {
        return nullptr;
    }
    return made;
}

// Walks the valid segments of the node's subtree in the order get_segments lists them, handing
// each key and node to `take`. A node below that has a get_segments of its own is handed to
// `subtree` instead, in its place; the walk stops where that answers false.
template <typename Take, typename Subtree>
bool walk_segments(py::object self, bool simplify, Take &&take, Subtree &&subtree) {
    CategoryTexts categories;
    struct Visit {
        py::object node;
        std::shared_ptr<const GatheredName> parent;  // its parent's clauses gathered, when they were
    };
    std::vector<Visit> stack{{self, nullptr}};
    while (!stack.empty()) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        py::object node = visit.node;
        if (!node.is(self) && !is_own(node, "get_segments", own().get_segments)) {
            if (!subtree(node)) return false;
            continue;
        }
        py::object clauses = simplify ? clauses_of(node) : py::object(py::none());
        std::shared_ptr<const GatheredName> name;
        if (!clauses.is_none() && PyList_CheckExact(clauses.ptr()))
            name = gathered_name(node, py::reinterpret_borrow<py::list>(clauses), visit.parent);
        if (truthy(node.attr("is_valid_segment")())) {
            py::object segment_name = node.attr("segment_name");
            py::object key;
            if (segment_name.is_none() || py::len(segment_name) == 0) key = py::str("all");
            else if (!simplify) key = segment_name;
            else if (!clauses.is_none() && is_own(node, "simplify_segment_name", own().simplify))
                key = name ? simplified_text(node, name->name, categories) : simplify_clauses(node, clauses);
            else key = node.attr("simplify_segment_name")(segment_name);
            take(key, node);
        }
        py::list children(node.attr("children"));
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back({children[i], name});
    }
    return true;
}

py::object get_segments(py::object self, bool simplify) {
    py::dict result;
    walk_segments(
        self, simplify,
        [&](py::handle key, py::object node) {
            result[key] = py::make_tuple(node.attr("mask"), node.attr("score"), node.attr("significance"));
        },
        [&](py::object node) {
            py::dict sub = node.attr("get_segments")(simplify);
            for (auto item : sub) result[item.first] = item.second;
            return true;
        });
    return result;
}

// The segments get_segments (with simplified names) would list, by name and node, in its order
// (a name met again takes the later node at its first place); nothing where a node has a
// get_segments of its own.
std::optional<std::pair<std::vector<py::object>, std::vector<py::object>>> segment_nodes(py::object self) {
    if (!is_own(self, "get_segments", own().get_segments)) return std::nullopt;
    std::vector<py::object> names, nodes;
    py::dict place;
    bool whole = walk_segments(
        self, true,
        [&](py::handle key, py::object node) {
            if (place.contains(key)) {
                nodes[place[key].cast<std::size_t>()] = node;
                return;
            }
            place[key] = py::int_(names.size());
            names.push_back(py::reinterpret_borrow<py::object>(key));
            nodes.push_back(node);
        },
        [](py::object) { return false; });
    if (!whole) return std::nullopt;
    return std::pair{std::move(names), std::move(nodes)};
}

void tree_traversal(py::object self, py::object indent) {
    py::object print = sp::builtin("print");
    py::object tabs = py::str("\t").attr("__mul__")(indent);
    if (truthy(self.attr("isleaf")())) {
        print(join({tabs, py::str(" Leaf "), self.attr("segment_name"), py::str(" with score = "), self.attr("score"),
                    py::str(", significance = "), self.attr("significance"), py::str(" and "),
                    self.attr("number_of_samples"), py::str(" samples")}));
        return;
    }
    py::object column = self.attr("x").attr("columns")[self.attr("split_column")];
    print(join({tabs, py::str(" Node with split at feature "), column, py::str(" ("), self.attr("split_item"),
                py::str(") and "), self.attr("number_of_samples"), py::str(" samples, with score = "), self.attr("score"),
                py::str(" , significance = "), self.attr("significance")}));
    for (py::handle child : self.attr("children")) child.attr("tree_traversal")(sp::add(indent, py::int_(1)));
}

// ---------------------------------------------------------------- scoring
py::object score_split(py::object self, py::object value, py::object col, bool categorical) {
    py::object column = column_at(self.attr("x_mask"), col);
    py::object lhs = sp::cached_attr("operator", categorical ? "eq" : "le")(column, value);
    py::object rhs = sp::cached_attr("operator", categorical ? "ne" : "gt")(column, value);
    py::object left_rows = lhs.attr("sum")(), right_rows = rhs.attr("sum")();
    if (!categorical)
        debug(join({py::str(" <= "), value, py::str(" = "), left_rows, py::str(" , > "), value, py::str(" = "), right_rows}));
    py::object score = py::float_(0.0);
    if (less(right_rows, py::int_(2)) || less(left_rows, py::int_(2))) return score;
    py::object name = self.attr("x").attr("columns")[col];
    for (py::object side : {lhs, rhs}) {
        py::object distance = self.attr("_score_masked_segment")(side)[py::int_(0)];
        debug(join({py::str("Scoring for split at feature "), name, py::str(" at value "), value, py::str(" is "), distance}));
        if (!greater(score, distance)) score = distance;
    }
    return score;
}

py::object score_masked_segment(py::object self, py::object masked) {
    py::object metric = self.attr("distance_metric");
    py::object selected = self.attr("y_mask")[masked];
    py::object result = metric(self.attr("y"), selected);
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
}

// ---------------------------------------------------------------- summary
// The summary table of the segments; `known_sizes` (their row counts, as their masks count them)
// when they are known.
py::object summary_frame(const std::vector<py::object> &names, const std::vector<py::object> &triples,
                         const std::vector<std::int64_t> *known_sizes) {
    py::list sizes, distances, pvalues;
    py::object masks = np("empty")(names.size(), py::arg("dtype") = sp::builtin("object"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object mask = triples[i][py::int_(0)];
        if (known_sizes) sizes.append(py::int_((*known_sizes)[i]));
        else sizes.append(np("count_nonzero")(mask).cast<py::int_>());
        distances.append(triples[i][py::int_(1)]);
        pvalues.append(triples[i][py::int_(2)]);
        masks[py::int_(i)] = mask;
    }
    py::dict columns;
    columns["segment"] = py::cast(names);
    columns["sample_size"] = sizes;
    columns["distance"] = distances;
    columns["pvalue"] = pvalues;
    columns["segment_mask"] = masks;
    return sp::cached_attr("pandas", "DataFrame")(columns);
}

bool mask_subset(py::object super, py::object sub, const TreeData *data) {
    if (data) {
        auto a = row_mask(super, *data), b = row_mask(sub, *data);
        if (a && b) return kn::mask_contains(bytes(*a), bytes(*b), static_cast<std::size_t>(data->rows));
    }
    py::object both = np("logical_and")(super, sub);
    py::object agree = np("sum")(sp::cached_attr("operator", "eq")(both, sub));
    return truthy(sp::equals(agree, py::int_(py::len(super))));
}

// The metric's pair for the target rows of `a` (reference) against those of `b`.
py::tuple compare_masks(py::object self, py::object a, py::object b) {
    py::object y = self.attr("y");
    py::object result = self.attr("distance_metric")(y[a], y[b]);
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
}

// The segments' rows and target class counts, made once for the consolidation's pairs of them
// where the tree's metric is a built-in one and every mask is a row mask of the tree.
struct NativeSegments {
    kn::EdaDistance kind = kn::EdaDistance::ks;
    std::vector<sp::Contiguous<bool>> masks;
    std::vector<std::vector<std::uint32_t>> rows;
    std::vector<std::vector<std::int64_t>> counts;  // by class code
};

std::optional<NativeSegments> native_segments(py::object self, TreeData *data, const std::vector<py::object> &names,
                                              py::dict masks) {
    auto kind = native_kind(self.attr("distance_metric"), data);
    if (!kind) return std::nullopt;
    NativeSegments out;
    out.kind = *kind;
    for (const py::object &name : names) {
        auto mask = row_mask(masks[name], *data);
        if (!mask) return std::nullopt;
        out.masks.push_back(std::move(*mask));
    }
    const kn::EdaTarget target = data->target(*kind);
    out.rows.resize(names.size());
    out.counts.resize(names.size());
    sp::without_gil([&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::uint8_t *m = bytes(out.masks[i]);
            std::vector<std::int64_t> &counts = out.counts[i];
            counts.assign(target.classes, 0);
            for (std::int64_t r = 0; r < target.rows; ++r)
                if (m[r]) {
                    out.rows[i].push_back(static_cast<std::uint32_t>(r));
                    ++counts[static_cast<std::size_t>(target.codes[r])];
                }
        }
        return 0;
    });
    return out;
}

// The most target classes for which the layout keeps each node's class counts.
constexpr std::size_t kLaidOutClasses = 64;

// Where the tree's growth made every node (the plain class's), its segments laid out by its
// nodes: each segment's node as its place in a depth-first walk from the root and the last place
// below it, with its rows' target class counts. A child's rows are its node's rows that meet its
// clause, and the two clauses of a split are exclusive, so a segment with rows lies within another
// exactly when its node lies below the other's.
struct SegmentLayout {
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // by segment: (place, last place below)
    std::vector<std::vector<std::int64_t>> counts;          // by segment, by class code
    std::vector<std::int64_t> sizes;                         // by segment
};

// The rows among `rows` (a node's, ascending) that the node's child holds, appended to `out`; false
// where the child's mask is no row mask of the tree or the child holds rows its node does not.
bool rows_of_child(py::handle child, const TreeData &data, const std::vector<std::uint32_t> &rows,
                   std::vector<std::uint32_t> &out) {
    // A child whose mask is made at first read: its rows from the row set it holds.
    NodeState *s = state_of(child);
    if (s && s->lazy && !own_mask(child)) {
        const LazyRows &set = *s->lazy;
        if (set.total != static_cast<std::size_t>(data.rows)) return false;
        if (set.all) out = rows;
        else if (set.parent)
            std::set_difference(rows.begin(), rows.end(), set.rows.begin(), set.rows.end(), std::back_inserter(out));
        else
            std::set_intersection(rows.begin(), rows.end(), set.rows.begin(), set.rows.end(), std::back_inserter(out));
        return out.size() == set.count;
    }
    auto mask = row_mask(child.attr("mask"), data);
    if (!mask) return false;
    const std::uint8_t *m = bytes(*mask);
    for (std::uint32_t r : rows)
        if (m[r]) out.push_back(r);
    py::object samples = child.attr("number_of_samples");
    if (!sp::is_exact_int(samples) && !py::isinstance(samples, np("integer"))) return false;
    return samples.cast<std::int64_t>() == static_cast<std::int64_t>(out.size());
}

// The layout of the segments of `nodes`, made in one walk that hands each node's rows to its
// children (so that it costs the nodes' rows, not the table's per node): nothing when a node is of
// another class, its children share a row or hold rows it does not, or a segment's node is not in
// the tree.
std::optional<SegmentLayout> segment_layout(py::object root, const TreeData &data, const std::vector<py::object> &nodes) {
    const std::size_t classes = data.totals.size();
    auto root_mask = row_mask(root.attr("mask"), data);
    if (!root_mask) return std::nullopt;
    struct Visit {
        py::object node;
        std::size_t parent;
        std::vector<std::uint32_t> rows;
    };
    std::vector<Visit> stack(1);
    stack[0].node = root;
    stack[0].parent = SIZE_MAX;
    for (std::int64_t r = 0; r < data.rows; ++r)
        if (bytes(*root_mask)[r]) stack[0].rows.push_back(static_cast<std::uint32_t>(r));
    std::unordered_map<const void *, std::size_t> place_of_node;
    std::vector<std::size_t> parents;
    std::vector<std::int64_t> own_rows;  // by place, by class: the rows no child of the node holds
    std::vector<char> taken(static_cast<std::size_t>(data.rows), 0);
    while (!stack.empty()) {
        Visit v = std::move(stack.back());
        stack.pop_back();
        if (!py::type::of(v.node).is(own().tree_class)) return std::nullopt;
        const std::size_t place = parents.size();
        parents.push_back(v.parent);
        own_rows.resize(own_rows.size() + classes, 0);
        place_of_node[v.node.ptr()] = place;
        py::list children(v.node.attr("children"));
        std::vector<std::vector<std::uint32_t>> shares(children.size());
        for (std::size_t k = 0; k < children.size(); ++k) {
            if (!rows_of_child(children[k], data, v.rows, shares[k])) return std::nullopt;
            for (std::uint32_t r : shares[k]) {
                if (taken[r]) return std::nullopt;
                taken[r] = 1;
            }
        }
        for (std::uint32_t r : v.rows) {
            if (!taken[r]) ++own_rows[place * classes + static_cast<std::size_t>(data.codes[r])];
            taken[r] = 0;
        }
        for (std::size_t k = children.size(); k-- > 0;) stack.push_back({children[k], place, std::move(shares[k])});
    }
    // A node's subtree is the places from its own to the last below it; its rows' counts, the
    // running counts of the places' own rows at the end of that span less those before it.
    const std::size_t places = parents.size();
    std::vector<std::size_t> below(places, 1);
    for (std::size_t p = places; p-- > 1;) below[parents[p]] += below[p];
    std::vector<std::int64_t> before((places + 1) * classes, 0);
    for (std::size_t p = 0; p < places; ++p)
        for (std::size_t k = 0; k < classes; ++k)
            before[(p + 1) * classes + k] = before[p * classes + k] + own_rows[p * classes + k];
    SegmentLayout out;
    for (const py::object &node : nodes) {
        auto found = place_of_node.find(node.ptr());
        if (found == place_of_node.end()) return std::nullopt;
        std::size_t place = found->second, last = place + below[place] - 1;
        out.spans.emplace_back(place, last);
        std::vector<std::int64_t> counts(classes);
        std::int64_t size = 0;
        for (std::size_t k = 0; k < classes; ++k) {
            counts[k] = before[(last + 1) * classes + k] - before[place * classes + k];
            size += counts[k];
        }
        out.counts.push_back(std::move(counts));
        out.sizes.push_back(size);
    }
    return out;
}

// Whether every row of segment `sub` is one of segment `super`.
bool segment_contains(const NativeSegments &s, std::size_t super, std::size_t sub) {
    if (s.rows[sub].size() > s.rows[super].size()) return false;
    const std::uint8_t *m = bytes(s.masks[super]);
    for (std::uint32_t r : s.rows[sub])
        if (!m[r]) return false;
    return true;
}

// The fewest of the permutation test's subsets at least as far as the sample that make its
// p-value (their share) greater than `threshold`, a float; nothing for another threshold.
std::optional<std::size_t> permutations_above(py::handle threshold) {
    if (!PyFloat_Check(threshold.ptr())) return std::nullopt;
    double limit = threshold.cast<double>();
    std::size_t count = 0;
    while (count <= kPermutations &&
           !(static_cast<double>(count) / static_cast<double>(kPermutations) > limit))
        ++count;
    return count;
}

// Whether the Hellinger test of two non-empty samples (class counts by code), drawing its subsets
// from `seed`, finds at least `needed` of them as far as the second sample: its p-value then
// exceeds what permutations_above was given. It draws its subsets only as far as they decide.
bool hellinger_reaches_from(const TreeData &data, const std::vector<std::int64_t> &a, std::int64_t na,
                            const std::vector<std::int64_t> &b, std::int64_t nb, std::size_t needed, std::uint64_t seed) {
    kn::EdaTarget target = data.target(kn::EdaDistance::hellinger);
    std::vector<std::int64_t> ra = kn::in_reading_order(target, a), rb = kn::in_reading_order(target, b);
    double distance = kn::hellinger_counts(ra.data(), na, rb.data(), nb, ra.size());
    // The longer sample is the parent of the random subsets (the second one on equal lengths).
    const std::vector<std::int64_t> &parent = na > nb ? ra : rb;
    return kn::hellinger_null_reaches(parent.data(), parent.size(), na > nb ? nb : na, seed, kPermutations, distance,
                                      needed);
}

// The same, drawing its seed as the test does.
bool hellinger_reaches(const TreeData &data, const std::vector<std::int64_t> &a, std::int64_t na,
                       const std::vector<std::int64_t> &b, std::int64_t nb, std::size_t needed) {
    std::uint64_t seed = draw_test_seed();
    return sp::without_gil([&] { return hellinger_reaches_from(data, a, na, b, nb, needed, seed); });
}

// The seeds of `count` permutation tests drawn in turn, in one draw of numpy's generator (which
// gives the same values, and leaves the generator where single draws would).
std::vector<std::uint64_t> test_seeds(std::size_t count) {
    std::vector<std::uint64_t> seeds(count);
    if (count == 0) return seeds;
    py::object drawn = sp::cached_attr("numpy.random", "randint")(0, py::int_(1LL << 62), py::arg("size") = count,
                                                                  py::arg("dtype") = "int64");
    auto values = sp::as_contiguous<std::int64_t>(drawn);
    for (std::size_t i = 0; i < count; ++i) seeds[i] = static_cast<std::uint64_t>(values.data()[i]);
    return seeds;
}

// Counts, among the values at a range of positions, those below a bound: a segment tree over the
// positions whose every block holds its values sorted.
class RangeCounter {
  public:
    explicit RangeCounter(const std::vector<std::uint32_t> &values) : size_(values.size()), blocks_(4 * values.size() + 4) {
        if (size_) build(1, 0, size_, values);
    }
    std::size_t below(std::size_t lo, std::size_t hi, std::uint32_t bound) const {
        return size_ ? count(1, 0, size_, lo, hi, bound) : 0;
    }

  private:
    void build(std::size_t block, std::size_t l, std::size_t r, const std::vector<std::uint32_t> &values) {
        if (r - l == 1) {
            blocks_[block] = {values[l]};
            return;
        }
        std::size_t m = (l + r) / 2;
        build(2 * block, l, m, values);
        build(2 * block + 1, m, r, values);
        const auto &left = blocks_[2 * block], &right = blocks_[2 * block + 1];
        blocks_[block].resize(left.size() + right.size());
        std::merge(left.begin(), left.end(), right.begin(), right.end(), blocks_[block].begin());
    }
    std::size_t count(std::size_t block, std::size_t l, std::size_t r, std::size_t lo, std::size_t hi,
                      std::uint32_t bound) const {
        if (hi <= l || r <= lo) return 0;
        if (lo <= l && r <= hi) {
            const auto &v = blocks_[block];
            return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), bound) - v.begin());
        }
        std::size_t m = (l + r) / 2;
        return count(2 * block, l, m, lo, hi, bound) + count(2 * block + 1, m, r, lo, hi, bound);
    }
    std::size_t size_;
    std::vector<std::vector<std::uint32_t>> blocks_;
};

// The rows of the table not dropped, labelled 0 .. k-1.
py::object kept_rows(py::object table, const std::vector<bool> &dropped) {
    py::list keep;
    for (bool d : dropped) keep.append(py::bool_(!d));
    return table.attr("loc")[np("array")(keep, py::arg("dtype") = sp::builtin("bool"))].attr("reset_index")(
        py::arg("drop") = true);
}

// The consolidation (its visits in the order of `consolidate`'s) where the segments are laid out by
// the tree's nodes and none is empty, the metric is a built-in one and nothing is logged: the
// segments within one are those below its node. A pair whose contained segment is already dropped
// decides nothing and is left out, its test's seed drawn all the same. The tests of one containing
// segment do not depend on each other: their seeds are drawn together, in the order of the pairs,
// and they run side by side.
std::vector<bool> consolidate_laid_out(py::object self, const TreeData &data, const SegmentLayout &layout) {
    const std::size_t n = layout.sizes.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return layout.sizes[a] > layout.sizes[b]; });
    py::object threshold = self.attr("threshold");
    std::optional<std::size_t> drop_count = permutations_above(threshold);
    const kn::EdaDistance kind = *native_kind(self.attr("distance_metric"), &data);
    std::vector<std::uint32_t> rank(n);
    for (std::size_t i = 0; i < n; ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
    // The segments by their node's place, and their visiting ranks in that order.
    std::vector<std::size_t> by_place(n);
    for (std::size_t i = 0; i < n; ++i) by_place[i] = i;
    std::sort(by_place.begin(), by_place.end(),
              [&](std::size_t x, std::size_t y) { return layout.spans[x].first < layout.spans[y].first; });
    std::vector<std::size_t> places(n), position(n);
    std::vector<std::uint32_t> ranks_by_place(n);
    for (std::size_t j = 0; j < n; ++j) {
        position[by_place[j]] = j;
        places[j] = layout.spans[by_place[j]].first;
        ranks_by_place[j] = rank[by_place[j]];
    }
    RangeCounter earlier(ranks_by_place);
    // The next segment at or after a position (by place) that is not dropped.
    std::vector<std::size_t> next_kept(n + 1);
    for (std::size_t j = 0; j <= n; ++j) next_kept[j] = j;
    auto kept_from = [&](std::size_t j) {
        while (next_kept[j] != j) j = next_kept[j] = next_kept[next_kept[j]];
        return j;
    };
    const bool seeded = kind == kn::EdaDistance::hellinger;
    const bool counted = seeded && drop_count;
    std::vector<bool> dropped(n, false);
    std::size_t owed = 0;  // seeds of the tests left out, drawn before the next test draws
    for (std::size_t a : order) {
        auto lo = static_cast<std::size_t>(std::upper_bound(places.begin(), places.end(), layout.spans[a].first) - places.begin());
        auto hi = static_cast<std::size_t>(std::upper_bound(places.begin(), places.end(), layout.spans[a].second) - places.begin());
        if (lo >= hi) continue;
        std::vector<std::size_t> tested;
        for (std::size_t j = kept_from(lo); j < hi; j = kept_from(j + 1)) tested.push_back(by_place[j]);
        std::sort(tested.begin(), tested.end(), [&](std::size_t x, std::size_t y) { return rank[x] < rank[y]; });
        // Each test's place among the pairs of `a`, which all draw a seed in turn.
        std::vector<std::size_t> pair_at(tested.size());
        for (std::size_t t = 0; t < tested.size(); ++t) pair_at[t] = earlier.below(lo, hi, rank[tested[t]]);
        std::vector<char> drops(tested.size(), 0);
        const std::int64_t na = layout.sizes[a];
        if (counted && !tested.empty()) {
            std::vector<std::uint64_t> seeds = test_seeds(owed + pair_at.back() + 1);
            std::size_t threads = tested.size() >= 32 ? kn::worker_count() : 1;
            sp::without_gil([&] {
                kn::for_tasks(tested.size(), threads, [&](std::size_t t) {
                    std::size_t c = tested[t];
                    drops[t] = hellinger_reaches_from(data, layout.counts[a], na, layout.counts[c], layout.sizes[c],
                                                      *drop_count, seeds[owed + pair_at[t]]);
                });
                return 0;
            });
            owed = 0;
        } else {
            for (std::size_t t = 0, done = 0; t < tested.size(); ++t) {
                std::size_t c = tested[t];
                if (seeded) draw_test_seeds(static_cast<std::int64_t>(owed + pair_at[t] - done));
                owed = 0;
                done = pair_at[t] + 1;
                py::tuple pair = pair_from_counts(data, kind, layout.counts[a], na, layout.counts[c], layout.sizes[c]);
                drops[t] = greater(pair[py::int_(1)], threshold);
            }
        }
        if (seeded) owed += (hi - lo) - (tested.empty() ? 0 : pair_at.back() + 1);
        for (std::size_t t = 0; t < tested.size(); ++t)
            if (drops[t]) {
                dropped[tested[t]] = true;
                next_kept[position[tested[t]]] = position[tested[t]] + 1;
            }
    }
    draw_test_seeds(static_cast<std::int64_t>(owed));
    return dropped;
}

// Drops every segment that lies within a larger one (the larger ones first) from whose target
// distribution it does not differ significantly. Once a segment is dropped, a later pair that
// holds it within another decides nothing: it is left out (unless the log writes the pair), and
// the seed its permutation test would draw is drawn all the same, with the next test's draw.
py::object consolidate(py::object self, py::object table, const std::vector<py::object> &names, py::dict masks) {
    std::size_t n = names.size();
    TreeData *data = tree_data(self);
    std::vector<std::size_t> order(n);
    std::vector<std::int64_t> sizes(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
        sizes[i] = sp::cast<std::int64_t>(np("count_nonzero")(masks[names[i]]), "sample size");
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    py::object threshold = self.attr("threshold");
    const bool logging = debug_on();
    std::optional<NativeSegments> native = data ? native_segments(self, data, names, masks) : std::nullopt;
    std::vector<bool> dropped(n, false);
    std::int64_t owed_seeds = 0;  // of tests left out, drawn before the next test draws
    std::optional<std::size_t> drop_count = permutations_above(threshold);
    for (std::size_t a : order) {
        py::object super = masks[names[a]];
        if (logging) debug(join({py::str("Checking for subsets of |"), names[a], py::str("|")}));
        for (std::size_t c : order) {
            if (c == a) continue;
            py::object sub, pair;
            if (native) {
                if (!segment_contains(*native, a, c)) continue;
                const std::vector<std::int64_t> &ca = native->counts[a], &cb = native->counts[c];
                auto na = static_cast<std::int64_t>(native->rows[a].size());
                auto nb = static_cast<std::int64_t>(native->rows[c].size());
                if (na > 0 && nb > 0 && dropped[c] && !logging) {
                    // Decides nothing: the Hellinger test's seed is owed, the two-sample test draws none.
                    if (native->kind == kn::EdaDistance::hellinger) ++owed_seeds;
                    continue;
                }
                draw_test_seeds(std::exchange(owed_seeds, 0));
                if (na > 0 && nb > 0 && drop_count && native->kind == kn::EdaDistance::hellinger && !logging) {
                    if (hellinger_reaches(*data, ca, na, cb, nb, *drop_count)) dropped[c] = true;
                    continue;
                }
                // An empty sample goes to the metric, whose error the caller then gets.
                if ((na > 0 && nb > 0) || native->kind == kn::EdaDistance::hellinger)
                    pair = pair_from_counts(*data, native->kind, ca, na, cb, nb);
            } else if (sub = masks[names[c]]; !mask_subset(super, sub, data)) {
                continue;
            }
            if (!pair) pair = compare_masks(self, super, sub ? sub : py::object(masks[names[c]]));
            if (logging)
                debug(join({py::str("|"), names[c], py::str("| is "), pair[py::int_(0)], py::str(" away from |"),
                            names[a], py::str("| with significance "), pair[py::int_(1)], py::str(".")}));
            if (greater(pair[py::int_(1)], threshold)) dropped[c] = true;
        }
    }
    draw_test_seeds(owed_seeds);
    return kept_rows(table, dropped);
}

// The order of the segments by score, largest first: Python's stable sort, whatever the scores are.
std::vector<std::size_t> by_score(const std::vector<py::object> &scores) {
    py::list keys;
    for (const py::object &score : scores) keys.append(score);
    py::list order = sp::builtin("sorted")(sp::builtin("range")(scores.size()), py::arg("key") = keys.attr("__getitem__"),
                                           py::arg("reverse") = true);
    std::vector<std::size_t> out;
    for (py::handle i : order) out.push_back(i.cast<std::size_t>());
    return out;
}

// The summary where the segments are read from the tree's nodes and laid out by them: a mask is
// read only for a segment the table keeps. Nothing where the segments are not so read.
std::optional<py::object> laid_out_summary(py::object self, bool merge) {
    if (!merge || debug_on() || !py::type::of(self).is(own().tree_class)) return std::nullopt;
    // Every segment then holds rows.
    py::object min_samples = self.attr("min_samples");
    if (!sp::is_exact_int(min_samples) || !at_least(min_samples, py::int_(1))) return std::nullopt;
    TreeData *data = tree_data(self);
    if (!data || !native_kind(self.attr("distance_metric"), data) || data->totals.size() > kLaidOutClasses)
        return std::nullopt;
    auto found = segment_nodes(self);
    if (!found) return std::nullopt;
    auto &[found_names, found_nodes] = *found;
    std::vector<py::object> scores;
    for (const py::object &node : found_nodes) scores.push_back(node.attr("score"));
    std::vector<py::object> names, nodes;
    for (std::size_t i : by_score(scores)) {
        names.push_back(found_names[i]);
        nodes.push_back(found_nodes[i]);
    }
    std::optional<SegmentLayout> layout = segment_layout(self, *data, nodes);
    if (!layout || std::find(layout->sizes.begin(), layout->sizes.end(), 0) != layout->sizes.end()) return std::nullopt;
    std::vector<bool> dropped = consolidate_laid_out(self, *data, *layout);
    // The dropped rows leave the table whole: their masks are not read.
    std::vector<py::object> triples;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const py::object &node = nodes[i];
        py::object mask = dropped[i] ? py::object(py::none()) : py::object(node.attr("mask"));
        triples.push_back(py::make_tuple(mask, node.attr("score"), node.attr("significance")));
    }
    return kept_rows(summary_frame(names, triples, &layout->sizes), dropped);
}

py::object get_demographic_summary(py::object self, bool merge) {
    if (auto laid_out = laid_out_summary(self, merge)) return *laid_out;
    py::dict segments = self.attr("get_segments")();
    std::vector<py::object> names, triples, scores;
    for (auto item : segments) {
        names.push_back(py::reinterpret_borrow<py::object>(item.first));
        triples.push_back(py::reinterpret_borrow<py::object>(item.second));
        scores.push_back(item.second[py::int_(1)]);
    }
    std::vector<py::object> sorted_names, sorted_triples;
    py::dict masks;
    for (std::size_t k : by_score(scores)) {
        sorted_names.push_back(names[k]);
        sorted_triples.push_back(triples[k]);
        masks[names[k]] = triples[k][py::int_(0)];
    }
    py::object table = summary_frame(sorted_names, sorted_triples, nullptr);
    return merge ? consolidate(self, table, sorted_names, masks) : table;
}

// ---------------------------------------------------------------- classes
std::vector<sp::Param> init_params() {
    return {{"x"},
            {"y"},
            {"mask", sp::no_default(), Kind::positional_or_keyword, sp::no_default(), sp::made_once(empty_mask)},
            {"depth", py::int_(0)},
            {"min_samples", py::int_(2)},
            {"max_depth", py::int_(-1)},
            {"build", py::bool_(true)},
            {"segment_name", py::str("")},
            {"kwargs", sp::no_default(), Kind::var_keyword}};
}

py::object cached_mask_property(const char *name, std::function<py::object(py::object)> get) {
    py::object getter = sp::method(sp::FunctionSpec{name, kModule, "", "", sp::signature({{"self"}})}, [get](const sp::Args &a) { return get(a["self"]); });
    return sp::cached_attr("functools", "cached_property")(getter);
}

}  // namespace

void hand_text_features(py::handle tree, py::handle names) { tree.attr("__dict__")[kTextFeatures] = names; }

void hand_time_features(py::handle tree, py::handle columns) { tree.attr("__dict__")[kTimeFeatures] = columns; }

void leave_unread_pvalues(py::handle tree) {
    if (NodeState *s = state_for(tree)) s->segment_pvalues_only = true;
}

namespace {
// The seed of one permutation test, drawn from numpy's global generator.
std::uint64_t draw_test_seed() {
    return sp::cast<std::uint64_t>(sp::cached_attr("numpy.random", "randint")(0, py::int_(1LL << 62)), "seed");
}
}  // namespace

void hellinger_null_into(const std::vector<std::int64_t> &parent, std::int64_t drawn, double *out, size_t samples) {
    std::uint64_t seed = draw_test_seed();
    sp::without_gil([&] {
        kn::hellinger_null(parent.data(), parent.size(), drawn, seed, out, samples);
        return 0;
    });
}

std::pair<double, double> hellinger_test(const std::vector<std::int64_t> &a, std::int64_t na,
                                         const std::vector<std::int64_t> &b, std::int64_t nb, size_t samples) {
    if ((na == 0) != (nb == 0)) sp::raise(sp::builtin("ZeroDivisionError"), "division by zero");
    double distance = kn::hellinger_counts(a.data(), na, b.data(), nb, a.size());
    if (na == 0) return {distance, 1.0};
    // The longer sample is the parent of the random subsets (the second one on equal lengths).
    const std::vector<std::int64_t> &parent = na > nb ? a : b;
    std::vector<double> null(samples);
    hellinger_null_into(parent, na > nb ? nb : na, null.data(), samples);
    return {distance, samples ? kn::share_at_least(null.data(), samples, distance) : std::nan("")};
}

std::pair<double, double> hellinger_without_pvalue(const std::vector<std::int64_t> &a, std::int64_t na,
                                                   const std::vector<std::int64_t> &b, std::int64_t nb) {
    if ((na == 0) != (nb == 0)) sp::raise(sp::builtin("ZeroDivisionError"), "division by zero");
    double distance = kn::hellinger_counts(a.data(), na, b.data(), nb, a.size());
    if (na == 0) return {distance, 1.0};
    draw_test_seed();  // as hellinger_test draws it, with or without subsets
    return {distance, std::nan("")};
}

JointCounts joint_counts(py::handle a, py::handle b) {
    py::object pd = sp::pandas();
    py::object series = pd.attr("Series");
    auto as_series = [&](py::handle s) {
        if (py::isinstance(s, series)) return py::reinterpret_borrow<py::object>(s);
        return series(py::list(py::reinterpret_borrow<py::object>(s)), py::arg("dtype") = py::none());
    };
    py::list parts;
    parts.append(as_series(a));
    parts.append(as_series(b));
    py::object joined = pd.attr("concat")(parts, py::arg("ignore_index") = true);
    py::tuple f = pd.attr("factorize")(joined, py::arg("use_na_sentinel") = false);
    auto codes = sp::as_contiguous<std::int64_t>(f[0]);
    JointCounts out;
    out.na = static_cast<std::int64_t>(py::len(parts[0]));
    out.nb = static_cast<std::int64_t>(py::len(parts[1]));
    auto classes = static_cast<std::size_t>(py::len(f[1]));
    out.a.assign(classes, 0);
    out.b.assign(classes, 0);
    const std::int64_t *p = codes.data();
    for (std::int64_t i = 0; i < out.na + out.nb; ++i)
        ++(i < out.na ? out.a : out.b)[static_cast<std::size_t>(p[i])];
    return out;
}

void publish(py::module_ m) {
    py::object text_type = sp::builtin("str"), boolean = sp::builtin("bool");

    // ---- BaseEDADecisionTree
    sp::ClassBuilder base(kModule, "BaseEDADecisionTree");
    base.method("__init__", init_params(), [](const sp::Args &a) {
        base_init(a["self"], a);
        return py::none();
    });
    base.abstract_method("is_categorical", {{"acolumn", sp::no_default(), Kind::positional_or_keyword, text_type}},
                         [](const sp::Args &) { return py::object(py::bool_(false)); });
    base.abstract_method("is_continuous", {{"acolumn", sp::no_default(), Kind::positional_or_keyword, text_type}},
                         [](const sp::Args &) { return py::object(py::bool_(true)); });
    base.abstract_method("calculate_score", {}, [](const sp::Args &) { return py::object(py::make_tuple(0.0, 1.0)); },
                         "Returns a score for this node.");
    base.abstract_method("find_best_split", {}, [](const sp::Args &) { return py::none(); });
    base.method("is_valid_segment", {}, [](const sp::Args &) { return py::none(); });
    base.method("isleaf", {}, [](const sp::Args &a) { return py::object(py::bool_(py::len(a["self"].attr("children")) == 0)); },
                "If the data set passed on has less than the minimum number of samples, the node is a leaf.");
    base.method("stop_split", {}, [](const sp::Args &a) { return stop_split(a["self"]); });
    own().build = base.method("build_decision_tree", {}, [](const sp::Args &a) { return build_decision_tree(a["self"]); });
    own().create_split_node =
        base.method("create_split_node",
                    {{"splitfunc"}, {"asplit_value"}, {"split_symbol"}, {"current_cls"}, {"column_name"}}, create_split_node);
    own().get_segments = base.method("get_segments", {{"simplify", py::bool_(true), Kind::positional_or_keyword, boolean}},
                                     [](const sp::Args &a) { return get_segments(a["self"], truthy(a["simplify"])); });
    own().simplify = base.method(
        "simplify_segment_name", {{"asegment_name", sp::no_default(), Kind::positional_or_keyword, text_type}},
        [](const sp::Args &a) { return py::object(simplify_clauses(a["self"], parse_name(a["asegment_name"]))); });
    base.method("tree_traversal", {{"indent", py::int_(0)}},
                [](const sp::Args &a) {
                    tree_traversal(a["self"], a["indent"]);
                    return py::none();
                },
                "Traverse a tree and print out all the leaves");
    // A node the growth made holds its rows and makes its mask when one is first read (then kept
    // as the node's own, like a mask set by its constructor); a copy or a pickle takes the mask.
    base.ns["mask"] = cached_mask_property("mask", made_mask);
    base.method("__getstate__", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        NodeState *s = state_of(self);
        if (s && s->lazy && !own_mask(self)) py::object(self.attr("mask"));  // made now
        return py::object(sp::builtin("object").attr("__getstate__")(self));
    });
    base.ns["x_mask"] = cached_mask_property("x_mask", [](py::object self) {
        return self.attr("x")[self.attr("mask")];
    });
    base.ns["y_mask"] = cached_mask_property("y_mask", [](py::object self) {
        return self.attr("y")[self.attr("mask")];
    });
    py::object base_cls = base.make_abc(m, py::tuple(), "Abstract decision tree");

    // ---- RukoBaseEDADecisionTree
    sp::ClassBuilder ruko(kModule, "RukoBaseEDADecisionTree");
    own().init = ruko.method("__init__", init_params(), [](const sp::Args &a) {
        ruko_init(a["self"], a);
        return py::none();
    });
    ruko.method("is_categorical", {{"acolumn", sp::no_default(), Kind::positional_or_keyword, text_type}},
                [](const sp::Args &a) { return py::object(py::bool_(contains(a["self"].attr("categorical"), a["acolumn"]))); });
    ruko.method("is_continuous", {{"acolumn", sp::no_default(), Kind::positional_or_keyword, text_type}},
                [](const sp::Args &a) { return py::object(py::bool_(contains(a["self"].attr("continuous"), a["acolumn"]))); });
    ruko.method("is_valid_segment", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        if (!less(self.attr("significance"), self.attr("threshold"))) return py::object(py::bool_(false));
        return py::object(py::bool_(at_least(self.attr("number_of_samples"), self.attr("min_samples"))));
    });
    ruko.method("find_best_split", {}, [](const sp::Args &a) { return find_best_split(a["self"]); });
    ruko.abstract_method("score_split_categorical", {{"split_value"}, {"split_col_idx", sp::no_default(), Kind::positional_or_keyword, sp::builtin("int")}},
                         [](const sp::Args &) { return py::object(py::float_(0.0)); });
    ruko.abstract_method("score_split_continuous",
                         {{"split_value", sp::no_default(), Kind::positional_or_keyword, sp::builtin("float")},
                          {"split_col_idx", sp::no_default(), Kind::positional_or_keyword, sp::builtin("int")}},
                         [](const sp::Args &) { return py::object(py::float_(0.0)); });
    ruko.abstract_method("score_segment", {{"segment", sp::no_default(), Kind::positional_or_keyword, sp::typing("List")[boolean]}},
                         [](const sp::Args &) { return py::object(py::make_tuple(0.0, 1.0)); });
    py::object ruko_cls = ruko.make_abc(m, py::make_tuple(base_cls), "Abstract decision tree for ruko segmentation");

    // ---- RukoEDADecisionTree
    sp::ClassBuilder tree(kModule, "RukoEDADecisionTree");
    tree.method("get_demographic_summary", {{"merge_subsegments", py::bool_(true), Kind::positional_or_keyword, boolean}},
                [](const sp::Args &a) { return get_demographic_summary(a["self"], truthy(a["merge_subsegments"])); });
    tree.method("_score_masked_segment", {{"masked_segment"}},
                                     [](const sp::Args &a) { return score_masked_segment(a["self"], a["masked_segment"]); });
    tree.method("score_split_categorical", {{"split_value"}, {"split_col_idx"}}, [](const sp::Args &a) {
        return score_split(a["self"], a["split_value"], a["split_col_idx"], true);
    });
    tree.method("score_split_continuous",
                                   {{"split_value", sp::no_default(), Kind::positional_or_keyword, sp::builtin("float")},
                                    {"split_col_idx", sp::no_default(), Kind::positional_or_keyword, sp::builtin("int")}},
                                   [](const sp::Args &a) { return score_split(a["self"], a["split_value"], a["split_col_idx"], false); });
    tree.method("_native_split_score", {}, [](const sp::Args &a) { return native_split_score(a["self"]); });
    own().score_segment = tree.method("score_segment", {{"segment", sp::no_default(), Kind::positional_or_keyword, sp::typing("List")[boolean]}},
                [](const sp::Args &a) { return py::object(score_rows(a["self"], a["segment"])); });
    own().calculate_score = tree.method("calculate_score", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        py::object result = self.attr("score_segment")(self.attr("mask"));
        return py::object(py::make_tuple(result[py::int_(0)], result[py::int_(1)]));
    });
    own().tree_class = tree.make_abc(m, py::make_tuple(ruko_cls));

    sp::def(m, {"replace_single_quotes", kModule, "", "",
                sp::signature({{"astr", sp::no_default(), Kind::positional_or_keyword, text_type}}, text_type)},
            [](const sp::Args &a) { return a["astr"].attr("replace")("'", "\""); });
}

}  // namespace ruko::eda_decisiontree
