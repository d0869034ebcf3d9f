#include "ruko/algorithms/native_split.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "kernels/accuracy_sides.h"
#include "kernels/parallel.h"
#include "kernels/sorting.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/drift_measures.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

namespace ruko::algorithms::native {
namespace sp = ruko::support;

namespace {

py::object declaring_class(py::handle klass) {
    for (py::handle c : klass.attr("__mro__"))
        if (c.attr("__dict__").contains("_native_split_score")) return py::reinterpret_borrow<py::object>(c);
    return py::none();
}

struct OrderedNode {
    py::object node;  // held, so its address names it while the entry lives
    std::vector<py::object> keys;
    kernels::NodeOrders orders;
};

struct TreeOrders {
    size_t rows = 0;
    std::vector<std::int32_t> child_of;  // -1 but while a node is split
    std::map<PyObject *, OrderedNode> nodes;
};

// The native state of one tree, owned by the tree: the columns its searches read (converted once,
// shared by every tree of a root-cause scan or of one table), the row orders of its nodes while
// it grows, and the categorical split its native search chose last (so that the child masks of
// that split come from the codes).
struct TreeState {
    py::dict columns;
    std::unique_ptr<TreeOrders> orders;
    py::object split_key, split_value;
    std::int64_t split_code = -1;
    py::dict category_values;  // per categorical column key (category_values)
    py::dict category_texts;   // per column name (category_texts)
    py::dict wide_integer_columns;  // per column position (wide_integer_columns)
    ColumnSet searched;        // the columns of the last search (keep_columns)
    std::vector<Column> searched_columns;
    py::object scoring;  // the arrays the tree's native scoring made from its fields
    // The declared built-in score (declared_once) and the fields it was made from.
    py::tuple declared_key;
    py::object declared;
};

const char *const kStateField = "_native_state";

// The state's type: copies and pickles of a tree hold an empty state (the state is a cache of
// what the tree's tables give again).
py::object &state_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ home = py::module_::import("ruko.algorithms");
            py::class_<TreeState> cls(home, "_NativeTreeState");
            cls.def(py::init<>());
            cls.def("__reduce__", [](py::object self) { return py::make_tuple(py::type::of(self), py::tuple()); });
            cls.def_property_readonly("prepared_columns", [](const TreeState &s) { return py::len(s.columns); },
                                      "How many columns the tree's searches have converted.");
            cls.def_property_readonly("declared_model", [](const TreeState &s) { return s.declared.ptr() != nullptr; },
                                      "Whether the tree's native search declared its built-in score.");
            cls.def_property_readonly("ordered_nodes", [](const TreeState &s) { return s.orders ? s.orders->nodes.size() : 0; },
                                      "How many nodes hold their rows in value order.");
            return py::object(cls);
        })
        .get_stored();
}

// The tree's state, null when it has none.
TreeState *find_state(py::handle self) {
    py::object d = self.attr("__dict__");
    if (!d.contains(kStateField)) return nullptr;
    py::object held = d[kStateField];
    if (!py::isinstance(held, state_type())) return nullptr;
    return held.cast<TreeState *>();
}

// The tree's state, made on first need; a tree grown by a root-cause scan reads the scan's
// columns (same tables, so the same columns under the same keys).
TreeState &state_of(py::handle self) {
    if (TreeState *found = find_state(self)) return *found;
    py::object made = state_type()();
    TreeState *state = made.cast<TreeState *>();
    py::object shared = common::scan_part(self, "columns");
    if (!shared.is_none()) state->columns = shared;
    self.attr("__dict__")[kStateField] = made;
    return *state;
}

py::dict column_cache(py::handle self) { return state_of(self).columns; }

// Category codes numbered in ascending category order; -1 for a missing value. The rows' codes
// come as they are (a categorical's own, else numbered by first appearance), only the few
// categories are sorted (as pandas sorts them), and one pass renumbers the rows.
py::tuple convert_categorical(py::handle series) {
    py::module_ np = sp::numpy(), pd = sp::pandas();
    py::object raw, rank, uniques;
    if (py::isinstance(series.attr("dtype"), pd.attr("CategoricalDtype"))) {
        py::object cats = series.attr("cat").attr("categories").attr("to_numpy")();
        py::object order = np.attr("argsort")(cats, py::arg("kind") = "stable");
        rank = np.attr("argsort")(order, py::arg("kind") = "stable");
        raw = series.attr("cat").attr("codes").attr("to_numpy")();
        uniques = cats.attr("__getitem__")(order);
    } else if (auto text = sp::sorted_texts(series, true, true)) {
        // Texts are coded and sorted natively: sorting them as objects compares them in Python, and
        // pandas' table of texts stops at a NUL. A missing value (None, NaN, pandas' NA) has no code.
        py::array_t<std::int32_t> codes = text->ranks;
        return py::make_tuple(codes, np.attr("array")(text->ascending, py::arg("dtype") = "object"),
                              py::len(text->ascending), text->has_missing);
    } else {
        // pandas sorts numbers before texts in a column mixing both, as `categories` orders them.
        py::tuple seen = pd.attr("factorize")(series);
        py::tuple sorted = pd.attr("factorize")(seen[1], py::arg("sort") = true);
        raw = seen[0];
        rank = sorted[0];
        uniques = sorted[1];
    }
    auto from = sp::as_contiguous<std::int64_t>(np.attr("asarray")(raw, py::arg("dtype") = "int64"));
    auto to = sp::as_contiguous<std::int64_t>(np.attr("asarray")(rank, py::arg("dtype") = "int64"));
    py::array_t<std::int32_t> codes(from.size());
    std::int32_t *out = codes.mutable_data();
    bool missing = false;
    for (py::ssize_t i = 0; i < from.size(); ++i) {
        std::int64_t c = from.data()[i];
        missing |= c < 0;
        out[i] = c < 0 ? -1 : static_cast<std::int32_t>(to.data()[c]);
    }
    return py::make_tuple(codes, uniques, py::len(uniques), missing);
}

// Continuous columns: float64 values (zero-copy for float64 columns), the non-missing rows in
// ascending value order and their values in that order. Columns sort four at a time without the
// interpreter lock (each sort holds about 24 bytes per row while it runs).
void convert_continuous(py::dict cache, const std::vector<std::pair<py::object, py::object>> &pending,
                        bool sorted_copies) {
    py::module_ np = sp::numpy();
    struct Job {
        const double *data;
        size_t n, non_missing;
        std::uint32_t *order;
        double *sorted;
    };
    std::vector<Job> jobs;
    std::vector<py::tuple> held;
    for (const auto &[key, series] : pending) {
        // numpy columns convert without a copy where they are float64 already; extension columns
        // (nullable numbers) give NaN for their missing values.
        py::object dtype = series.attr("dtype");
        bool plain = py::isinstance(dtype, np.attr("dtype")) && py::str("fiub").contains(dtype.attr("kind"));
        py::object values;
        if (plain) {
            values = np.attr("ascontiguousarray")(series.attr("to_numpy")(), py::arg("dtype") = "float64");
        } else if (py::str(dtype.attr("kind")).equal(py::str("M"))) {
            // Date-times as float ticks of their unit, NaT missing as NaN is.
            values = common::datetime_float_ticks(series);
        } else {
            values = np.attr("ascontiguousarray")(series.attr("to_numpy")(py::arg("dtype") = "float64",
                                                                          py::arg("na_value") = np.attr("nan")));
        }
        sp::Doubles v = sp::as_contiguous<double>(values);
        auto n = static_cast<size_t>(v.size());
        size_t non_missing = 0;
        for (size_t i = 0; i < n; ++i) non_missing += !std::isnan(v.data()[i]);
        py::array_t<std::uint32_t> order(static_cast<py::ssize_t>(non_missing));
        py::object sorted = py::none();
        double *sorted_data = nullptr;
        if (sorted_copies) {
            py::array_t<double> copy(static_cast<py::ssize_t>(non_missing));
            sorted_data = copy.mutable_data();
            sorted = copy;
        }
        jobs.push_back({v.data(), n, non_missing, order.mutable_data(), sorted_data});
        held.push_back(py::make_tuple(v, order, sorted, non_missing));
    }
    sp::without_gil([&] {
        size_t work = 0;
        for (const Job &job : jobs) work += job.n;
        kernels::for_tasks(jobs.size(), std::min<size_t>(4, kernels::threads_for(work)), [&](size_t j) {
            const Job &job = jobs[j];
            std::vector<std::uint32_t> all = kernels::argsort_values(job.data, job.n);  // NaN last
            for (size_t i = 0; i < job.non_missing; ++i) {
                job.order[i] = all[i];
                if (job.sorted) job.sorted[i] = job.data[all[i]];
            }
        });
        return 0;
    });
    for (size_t j = 0; j < pending.size(); ++j) cache[py::make_tuple(pending[j].first, false)] = held[j];
}

const char *const kModelCapsule = "ruko.split_model";

}  // namespace

py::capsule model_capsule(std::unique_ptr<DeclaredModel> model) {
    return py::capsule(model.release(), kModelCapsule, [](void *p) { delete static_cast<DeclaredModel *>(p); });
}

py::object declared_once(py::handle self, py::tuple key, const std::function<py::object()> &make) {
    if (py::object held = declared_for(self, key)) return held;
    py::object declared = make();
    // A tree that declares nothing searches per call: it gets no native state for it.
    if (declared.is_none() && !find_state(self)) return declared;
    TreeState &state = state_of(self);
    state.declared_key = key;
    state.declared = declared;
    return declared;
}

py::object declared_for(py::handle self, py::tuple key) {
    TreeState *state = find_state(self);
    if (!state || !state->declared) return py::object();
    const py::tuple &old = state->declared_key;
    bool same = py::len(old) == py::len(key);
    for (size_t i = 0; same && i < py::len(key); ++i) same = py::object(old[i]).is(key[i]);
    return same ? state->declared : py::object();
}

const DeclaredModel *declared_model(py::handle capsule) {
    if (!py::isinstance<py::capsule>(capsule)) return nullptr;
    py::capsule c = py::reinterpret_borrow<py::capsule>(capsule);
    const char *name = c.name();
    if (!name || std::string(name) != kModelCapsule) return nullptr;
    return c.get_pointer<DeclaredModel>();
}

py::object declared_score(py::handle self, const std::vector<const char *> &hooks) {
    py::object klass = py::type::of(self);
    py::object declaring = declaring_class(klass);
    if (declaring.is_none()) return py::none();
    for (const char *hook : hooks)
        if (!sp::class_entry(klass, hook).is(sp::class_entry(declaring, hook))) return py::none();
    return self.attr("_native_split_score")();
}

namespace {

// The declared accuracy as a side model: the rows' values (1 where the prediction equals the
// label), each side scored by their mean rounded as the accuracy metric rounds, under the metric
// tree's side rule. Values that are all 0 or 1 are kept as bytes, counted per side as classes.
py::capsule accuracy_model(const sp::Doubles &values) {
    auto declared = std::make_unique<DeclaredModel>();
    const double *v = values.data();
    auto rows = static_cast<size_t>(values.size());
    const std::uint8_t *classes = nullptr;
    if (std::all_of(v, v + rows, [](double x) { return x == 0.0 || x == 1.0; })) {
        py::array_t<std::uint8_t> bytes(static_cast<py::ssize_t>(rows));
        std::uint8_t *b = bytes.mutable_data();
        for (size_t i = 0; i < rows; ++i) b[i] = static_cast<std::uint8_t>(v[i]);
        classes = b;
        declared->keep.push_back(bytes);
    }
    declared->keep.push_back(values);
    declared->model = std::make_unique<kernels::AccuracySides>(v, classes);
    declared->rule = kernels::ScoreRule::declared_accuracy();
    return model_capsule(std::move(declared));
}

}  // namespace

std::optional<Scorer> declared_scorer(py::handle self, py::handle engine_class, const std::vector<const char *> &hooks,
                                      size_t rows) {
    py::object klass = py::type::of(self);
    for (const char *hook : hooks)
        if (!sp::class_entry(klass, hook).is(sp::class_entry(engine_class, hook))) return std::nullopt;
    py::object declared = declared_score(self, {"score_split"});
    if (declared.is_none()) return std::nullopt;
    auto [name, values] = sp::unpack_pair(declared);
    py::object capsule;
    if (py::str(name).equal(py::str("model"))) {
        capsule = values;
    } else if (py::str(name).equal(py::str("accuracy"))) {
        sp::Doubles v = sp::as_contiguous<double>(values);
        if (v.ndim() != 1 || static_cast<size_t>(v.size()) != rows)
            sp::raise_value_error("The native split scorer needs one value per row (" + std::to_string(rows) + ")");
        // Made once per tree while the tree declares the same values.
        capsule = declared_once(self, py::make_tuple(values), [&] { return py::object(accuracy_model(v)); });
    } else {
        sp::raise_value_error("Unknown native split scorer " + std::string(py::str(sp::builtin("repr")(name))));
    }
    const DeclaredModel *model = declared_model(capsule);
    if (!model) sp::raise_value_error("The native split model must come from the package's own trees");
    Scorer s;
    s.keep = capsule;
    s.rule = model->rule;
    s.rule.model = model->model.get();
    s.rule.min_samples = sp::cast<double>(self.attr("min_samples"), "min_samples");
    s.rule.maximize = py::bool_(self.attr("maximize"));
    return s;
}

void prepare(py::handle self, const std::vector<std::tuple<py::object, py::object, bool>> &columns,
             bool sorted_copies) {
    py::dict cache = column_cache(self);
    std::vector<std::pair<py::object, py::object>> pending;
    for (const auto &[key, series, categorical] : columns) {
        py::tuple cache_key = py::make_tuple(key, categorical);
        if (cache.contains(cache_key)) continue;
        if (categorical) cache[cache_key] = convert_categorical(series);
        else pending.emplace_back(key, series);
    }
    if (!pending.empty()) convert_continuous(cache, pending, sorted_copies);
}

bool converted(py::handle self, py::handle key, bool categorical) {
    // Only looks: asking must not give the tree a column cache (a tree without one has not searched natively).
    TreeState *state = find_state(self);
    py::object held = state ? py::object(state->columns) : common::scan_part(self, "columns");
    return !held.is_none() && py::dict(held).contains(py::make_tuple(key, categorical));
}

Column column(py::handle self, py::handle key, py::handle series, bool categorical) {
    py::dict cache = column_cache(self);
    py::tuple cache_key = py::make_tuple(key, categorical);
    if (!cache.contains(cache_key)) prepare(self, {{py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(series), categorical}});
    py::tuple held = cache[cache_key];
    Column c;
    c.keep = held;
    c.view.categorical = categorical;
    if (categorical) {
        auto codes = sp::as_contiguous<std::int32_t>(held[0]);
        c.view.codes = codes.data();
        c.uniques = held[1];
        c.view.categories = held[2].cast<size_t>();
        c.view.missing_candidate = held[3].cast<bool>();
    } else {
        c.view.values = sp::as_contiguous<double>(held[0]).data();
        c.view.order = sp::as_contiguous<std::uint32_t>(held[1]).data();
        c.view.sorted = held[2].is_none() ? nullptr : sp::as_contiguous<double>(held[2]).data();
        c.view.non_missing = held[3].cast<size_t>();
    }
    return c;
}

std::vector<Column> kept_columns(py::handle self, const ColumnSet &set) {
    TreeState *state = find_state(self);
    if (!state || !(state->searched == set)) return {};
    return state->searched_columns;
}

void keep_columns(py::handle self, ColumnSet set, const std::vector<Column> &columns) {
    TreeState &state = state_of(self);
    state.searched = std::move(set);
    state.searched_columns = columns;
}

Node node(py::handle rows, double step_rows, kernels::ThresholdPreset thresholds) {
    Node n{sp::as_contiguous<std::int64_t>(rows), py::array_t<std::uint8_t>(0), {}};
    n.view.rows = n.rows.data();
    n.view.count = static_cast<size_t>(n.rows.size());
    n.view.step_rows = step_rows;
    n.view.thresholds = thresholds;
    return n;
}

std::vector<kernels::ColumnResult> search(const std::vector<kernels::SplitColumn> &columns, Node &n,
                                          const kernels::ScoreRule &rule, double min_samples, size_t total_rows) {
    for (size_t i = 0; i < n.view.count; ++i)
        if (n.view.rows[i] < 0 || static_cast<size_t>(n.view.rows[i]) >= total_rows)
            sp::raise_value_error("The node's rows lie outside the tree's " + std::to_string(total_rows) + " rows");
    n.view.total_rows = total_rows;
    std::uint8_t *map = nullptr;
    if (!n.view.orders) {
        // A node without its rows in value order is searched through a map of all rows, which
        // carries the rows' classes for a model with classes.
        n.map = py::array_t<std::uint8_t>(static_cast<py::ssize_t>(total_rows));
        map = n.map.mutable_data();
        n.view.map = map;
    }
    auto results = sp::without_gil([&] {
        // A model over many categories scores a small node through the categories of its rows alone.
        std::unique_ptr<kernels::SideModel> narrowed = rule.model->for_node(n.view.rows, n.view.count);
        kernels::ScoreRule searched = rule;
        if (narrowed) searched.model = narrowed.get();
        if (map) kernels::node_map(n.view.rows, n.view.count, searched, map, total_rows);
        return kernels::search_columns(columns, n.view, searched, min_samples);
    });
    // The side scores that fell back to the asymptotic p-value warn as the measure's calls would.
    for (size_t k = rule.model->take_fallbacks(); k > 0; --k) drift_measures::warn_ks_exact_failed();
    return results;
}

namespace {


TreeOrders *tree_orders(py::handle self) {
    TreeState *state = find_state(self);
    return state ? state->orders.get() : nullptr;
}

bool same_keys(const std::vector<py::object> &a, const std::vector<py::object> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].equal(b[i])) return false;
    return true;
}

}  // namespace

bool use_node_orders(py::handle self, py::handle anode, const std::vector<py::object> &keys,
                     const std::vector<kernels::SplitColumn> &columns, Node &n, size_t total_rows) {
    TreeOrders *tree = tree_orders(self);
    if (tree && tree->rows == total_rows) {
        auto found = tree->nodes.find(anode.ptr());
        if (found != tree->nodes.end()) {
            if (!same_keys(found->second.keys, keys)) return false;
            n.view.orders = found->second.orders.orders.data();
            return true;
        }
    }
    if (n.view.count != total_rows) return false;
    // A node of all rows: its orders are the columns' own.
    if (!tree || tree->rows != total_rows) {
        TreeState &state = state_of(self);
        state.orders = std::make_unique<TreeOrders>();
        state.orders->rows = total_rows;
        tree = state.orders.get();
    }
    OrderedNode root{py::reinterpret_borrow<py::object>(anode), keys, kernels::NodeOrders(columns.size())};
    for (size_t j = 0; j < columns.size(); ++j)
        if (!columns[j].categorical) root.orders.orders[j] = {columns[j].order, columns[j].non_missing};
    OrderedNode &entry = tree->nodes[anode.ptr()] = std::move(root);
    n.view.orders = entry.orders.orders.data();
    return true;
}

void split_node_orders(py::handle self, py::handle anode, const std::vector<py::object> &children,
                       const std::vector<py::object> &child_rows) {
    TreeOrders *tree = tree_orders(self);
    if (!tree) return;
    auto found = tree->nodes.find(anode.ptr());
    if (found == tree->nodes.end()) return;
    OrderedNode parent = std::move(found->second);
    tree->nodes.erase(found);
    std::vector<support::Contiguous<std::int64_t>> rows;
    for (const py::object &r : child_rows) {
        rows.push_back(sp::as_contiguous<std::int64_t>(r));
        const std::int64_t *p = rows.back().data();
        for (py::ssize_t i = 0; i < rows.back().size(); ++i)
            if (p[i] < 0 || static_cast<size_t>(p[i]) >= tree->rows) return;  // not rows of this tree
    }
    size_t width = parent.orders.orders.size();
    std::vector<OrderedNode> made;
    std::vector<kernels::NodeOrders *> parts;
    made.reserve(children.size());
    for (const py::object &child : children) {
        made.push_back(OrderedNode{child, parent.keys, kernels::NodeOrders(width)});
        parts.push_back(&made.back().orders);
    }
    if (tree->child_of.empty()) tree->child_of.assign(tree->rows, -1);
    std::int32_t *child_of = tree->child_of.data();
    std::vector<size_t> capacity;
    for (const auto &r : rows) capacity.push_back(static_cast<size_t>(r.size()));
    sp::without_gil([&] {
        for (size_t k = 0; k < rows.size(); ++k)
            for (py::ssize_t i = 0; i < rows[k].size(); ++i) child_of[rows[k].data()[i]] = static_cast<std::int32_t>(k);
        size_t parent_rows = 0;
        for (size_t rows_of_child : capacity) parent_rows += rows_of_child;
        kernels::for_tasks(width, kernels::threads_for(parent_rows * width), [&](size_t c) {
            kernels::partition_orders(parent.orders, c, child_of, parts, capacity.data());
            std::vector<std::uint32_t>().swap(parent.orders.owned[c]);  // its memory is the children's now
        });
        for (const auto &r : rows)
            for (py::ssize_t i = 0; i < r.size(); ++i) child_of[r.data()[i]] = -1;
        return 0;
    });
    for (OrderedNode &child : made) {
        PyObject *key = child.node.ptr();
        tree->nodes[key] = std::move(child);
    }
}

void drop_node_orders(py::handle self, py::handle anode) {
    if (!anode) {
        if (TreeState *state = find_state(self)) state->orders.reset();
        return;
    }
    if (TreeOrders *tree = tree_orders(self)) tree->nodes.erase(anode.ptr());
}

void remember_split(py::handle self, py::handle key, py::handle value, std::int64_t code) {
    TreeState &state = state_of(self);
    state.split_key = py::reinterpret_borrow<py::object>(key);
    state.split_value = py::reinterpret_borrow<py::object>(value);
    state.split_code = code;
}

std::optional<std::int64_t> remembered_code(py::handle self, py::handle key, py::handle value) {
    TreeState *state = find_state(self);
    if (!state || !state->split_key || !state->split_key.equal(key) || !state->split_value.is(value)) return std::nullopt;
    return state->split_code;
}

py::object state_with_columns(py::dict columns) {
    py::object made = state_type()();
    made.cast<TreeState *>()->columns = std::move(columns);
    return made;
}

bool has_state(py::handle self) { return find_state(self) != nullptr; }

py::dict category_values(py::handle self) { return state_of(self).category_values; }

py::dict category_texts(py::handle self) { return state_of(self).category_texts; }

py::dict wide_integer_columns(py::handle self) { return state_of(self).wide_integer_columns; }

py::object &scoring_state(py::handle self) { return state_of(self).scoring; }

void drop_state(py::handle self) {
    py::object d = self.attr("__dict__");
    if (d.contains(kStateField)) d.attr("__delitem__")(kStateField);
}

size_t ordered_rows(py::handle self) {
    TreeOrders *tree = tree_orders(self);
    return tree ? tree->rows : 0;
}

py::object pooled_rows(py::handle base, py::handle comparison, size_t base_rows) {
    py::module_ np = sp::numpy();
    return np.attr("concatenate")(py::make_tuple(np.attr("asarray")(base, py::arg("dtype") = "int64"),
                                                 np.attr("asarray")(comparison, py::arg("dtype") = "int64") +
                                                     py::int_(base_rows)));
}

std::int64_t row_with_code(const kernels::SplitColumn &column, const Node &n, std::int64_t code) {
    for (size_t i = 0; i < n.view.count; ++i) {
        std::int64_t r = n.view.rows[i];
        std::int32_t c = column.codes[r];
        if (code < 0 ? c < 0 : c == code) return r;
    }
    return -1;
}

py::list categories(py::handle values) {
    py::module_ np = sp::numpy();
    py::object arr = np.attr("asarray")(values);
    py::object missing = sp::pandas().attr("isna")(arr);
    py::object present = arr.attr("__getitem__")(missing.attr("__invert__")());
    py::list items;
    try {
        items = np.attr("unique")(present);
    } catch (py::error_already_set &err) {
        // numpy cannot sort numbers beside texts: such a column keeps the numbers first.
        if (!err.matches(PyExc_TypeError)) throw;
        std::optional<py::list> mixed = sp::numbers_then_texts(present);
        if (!mixed) throw;
        items = *mixed;
    }
    if (py::bool_(missing.attr("any")()))
        items.append(sp::missing_text_as_nan(arr.attr("__getitem__")(missing).attr("__getitem__")(0)));
    return items;
}

kernels::Thresholds thresholds(py::handle values, double min_samples, double step_rows, kernels::ThresholdPreset preset) {
    sp::Doubles v = sp::as_contiguous<double>(
        sp::numpy().attr("asarray")(values, py::arg("dtype") = "float64").attr("ravel")());
    return kernels::thresholds_of_values(preset, v.data(), static_cast<size_t>(v.size()), min_samples, step_rows);
}

namespace {

// Per table, the side's rows: stats[0] base rows, stats[1] comparison rows.
class TableRowsSides final : public kernels::SideModel {
  public:
    explicit TableRowsSides(size_t comparison_from) : comparison_from_(comparison_from) {}
    size_t width() const override { return 2; }
    void add(size_t row, double *stats) const override { stats[row >= comparison_from_ ? 1 : 0] += 1; }
    bool has_score(const double *stats) const override { return stats[0] > 0; }
    double score(const double *stats) const override { return stats[1] / stats[0]; }

  private:
    size_t comparison_from_;
};

}  // namespace

void publish_checks(py::module_ m) {
    m.def("_table_text", [](sp::Doubles table) {
        if (table.ndim() != 2) sp::raise_value_error("expected a 2-dimensional table");
        std::vector<double> values(table.data(), table.data() + table.size());
        return sp::table_text(values, static_cast<size_t>(table.shape(0)), static_cast<size_t>(table.shape(1)));
    });
    m.def("_split_thresholds", [](py::object values, const std::string &preset, double min_samples, double step_rows) {
        static const std::pair<const char *, kernels::ThresholdPreset> presets[] = {
            {"table", kernels::ThresholdPreset::table},
            {"dataset_percentiles", kernels::ThresholdPreset::dataset_percentiles},
            {"dataset_median", kernels::ThresholdPreset::dataset_median},
            {"issue", kernels::ThresholdPreset::issue},
            {"exploratory", kernels::ThresholdPreset::exploratory}};
        static const char *const sources[] = {"quantiles", "fallback", "distinct"};
        py::array given = sp::numpy().attr("asarray")(values);
        bool float32 = sp::dtype_kind(given) == 'f' && given.itemsize() == 4;
        sp::Doubles v = sp::as_contiguous<double>(sp::numpy().attr("asarray")(given, py::arg("dtype") = "float64"));
        for (const auto &[name, value] : presets)
            if (preset == name) {
                kernels::Thresholds found = kernels::thresholds_of_values(value, v.data(), static_cast<size_t>(v.size()),
                                                                          min_samples, step_rows, float32);
                return py::make_tuple(sp::to_list(found.values), sources[static_cast<int>(found.source)]);
            }
        sp::raise_value_error("Unknown threshold preset " + preset);
    });
    m.def("_two_table_split", [](py::object base, py::object comparison, py::list categorical, double min_samples,
                                 bool floor_on_base_rows) {
        py::object both = sp::pandas().attr("concat")(py::make_tuple(base, comparison), py::arg("ignore_index") = true);
        auto base_rows = static_cast<size_t>(py::len(base)), rows = static_cast<size_t>(py::len(both));
        py::object holder = sp::cached_attr("types", "SimpleNamespace")();
        std::vector<std::tuple<py::object, py::object, bool>> wanted;
        for (py::handle name : both.attr("columns"))
            wanted.emplace_back(py::reinterpret_borrow<py::object>(name), both[name], categorical.contains(name));
        prepare(holder, wanted);
        std::vector<Column> columns;
        std::vector<kernels::SplitColumn> views;
        for (const auto &[name, series, is_categorical] : wanted) {
            columns.push_back(column(holder, name, series, is_categorical));
            views.push_back(columns.back().view);
        }
        TableRowsSides model(base_rows);
        kernels::ScoreRule rule;
        rule.model = &model;
        rule.min_samples = min_samples;
        rule.comparison_from = base_rows;
        rule.floor_on_base_rows = floor_on_base_rows;
        py::object all_rows = sp::numpy().attr("arange")(rows, py::arg("dtype") = "int64");
        Node n = node(all_rows, static_cast<double>(rows), kernels::ThresholdPreset::table);
        auto results = search(views, n, rule, min_samples, rows);
        py::list out;
        for (size_t j = 0; j < results.size(); ++j) {
            const kernels::SplitCandidate &best = results[j].best;
            py::object value = py::none();
            if (best.scored)
                value = views[j].categorical ? py::object(columns[j].uniques[py::int_(best.code)])
                                             : py::object(sp::float64(best.threshold));
            out.append(py::make_tuple(std::get<0>(wanted[j]), value, best.scored ? py::object(py::float_(best.score)) : py::none(),
                                      best.left_rows, best.right_rows));
        }
        return out;
    });
}

}  // namespace ruko::algorithms::native
