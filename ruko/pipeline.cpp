/*
 * Builds the Python classes Pipeline and Step and runs pipelines. publish first gives the module
 * its logger, state enum, weak registry of pipelines by id and issue limit, which the rest reads
 * back through the module. A run prepares the steps, empties the earlier findings and goes through
 * the steps in order: a step receives the log and the pipeline, a child pipeline receives the
 * parent's store and runs itself. Parents are kept as ids and resolved through the registry, so
 * walks upwards allow for missing parents and circles. SegmentAdder and IssueKeeper repeat
 * add_segment and add_issue in C++ and must stay in step with them.
 */
#include "ruko/pipeline.h"

#include <cstdio>
#include <unordered_set>

namespace ruko::pipeline {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.pipeline";
const char *const kDefaultLimit = "DEFAULT_ISSUE_LIMIT";
using Params = std::vector<sp::Param>;

py::module_ self_module() { return sp::import(kModule); }
py::object registry() { return self_module().attr("_pipelines_by_id"); }
py::object state(const char *member) { return self_module().attr("PipelineState").attr(member); }
using sp::truthy;
// With a default, pybind11's getattr clears whatever error the lookup raised, so a property that
// fails also reads as None here.
py::object attr_or_none(py::handle o, const char *name) { return py::getattr(o, name, py::none()); }

// Identifiers are positive and unique within the process; 0 stays free to mean "unset".
long long next_id = 1;

// The objects on which an operation is in progress. An operation that reaches an object it
// is already working on (a pipeline listed among its own steps or children) stops there
// instead of recursing without end.
class Active {
  public:
    Active(std::unordered_set<PyObject *> &set, py::handle obj) : set_(set), obj_(obj.ptr()) {
        // insert reports false when the object is already in the set, which is how a nested
        // operation on the same object learns that it came second.
        entered_ = set_.insert(obj_).second;
    }
    ~Active() {
        // A guard that was refused must not erase the mark, or the outer operation would lose its
        // protection while still in progress.
        if (entered_) set_.erase(obj_);
    }
    // A copy would erase the mark a second time, possibly while a later operation holds it.
    Active(const Active &) = delete;
    Active &operator=(const Active &) = delete;
    bool entered() const { return entered_; }

  private:
    std::unordered_set<PyObject *> &set_;
    // Held without a reference, so the caller has to keep the object alive for as long as the
    // guard exists.
    PyObject *obj_;
    bool entered_ = false;
};
// One set per kind of operation, so a step may delete or undelete the pipeline that is running it
// without being refused.
std::unordered_set<PyObject *> running, deleting, undeleting;

// ---------------------------------------------------------------- parents and store chains

// The pipeline registered under `parent_id`, or None.
py::object lookup(py::handle parent_id) {
    // None means no parent was set. An id whose pipeline has died also gives None, through the
    // registry's get.
    if (parent_id.is_none()) return py::none();
    return registry().attr("get")(parent_id);
}

// Whether `target` is `start` or one of its parents. The walk stops at a pipeline it has seen,
// so parent identifiers that point in a circle cannot make it loop.
bool is_self_or_parent(py::handle target, py::object start) {
    // With A and B as each other's parents and an unrelated target, the walk sees A, then B, then
    // fails to insert A again and answers false.
    std::unordered_set<PyObject *> seen;
    for (py::object p = std::move(start); !p.is_none() && seen.insert(p.ptr()).second; p = p.attr("parent"))
        if (p.is(target)) return true;
    return false;
}

// A store and the stores it reads through, nearest first (each once).
std::vector<py::object> store_chain(py::handle store) {
    std::vector<py::object> chain;
    py::object current = py::reinterpret_borrow<py::object>(store);
    while (!current.is_none()) {
        // Stores are compared by identity. A circle of parent stores ends here with each store
        // listed once.
        for (const auto &seen : chain)
            if (seen.is(current)) return chain;
        chain.push_back(current);
        // The parent is read from the instance's own fields, so neither a class attribute nor a
        // store's own attribute lookup can supply one. A store without a field dictionary ends the
        // chain after itself.
        py::object fields = py::getattr(current, "__dict__", py::none());
        if (!py::isinstance<py::dict>(fields)) break;
        current = py::reinterpret_borrow<py::dict>(fields).attr("get")("_parent_store");
    }
    return chain;
}

bool in_chain(const std::vector<py::object> &chain, py::handle store) {
    for (const auto &s : chain)
        if (s.is(store)) return true;
    return false;
}

// Names of the living pipelines whose store shares a chain with `store`: such pipelines write
// into the same metric maps, which are keyed by pipeline name.
py::set names_on_chain(py::handle self, py::handle store) {
    py::set taken;
    std::vector<py::object> chain = store_chain(store);
    for (py::handle p : registry().attr("values")()) {
        // The pipeline's own present name does not count as taken, so a new default name may equal
        // the current one.
        if (p.is(self)) continue;
        py::object other = attr_or_none(p, "store");
        if (other.is_none()) continue;
        // Both directions are tested because either store may read through the other. With C1 and
        // C2 both reading through P, a pipeline on C1 avoids the names used on P but not those on
        // C2, as neither child store lies in the other's chain.
        if (in_chain(chain, other) || in_chain(store_chain(other), store)) taken.add(attr_or_none(p, "name"));
    }
    return taken;
}

std::string numbered(const std::string &prefix, long long n) {
    // Four digits is a minimum width, not a limit: 7 becomes 0007 and 12345 stays 12345. The
    // buffer has room for the longest long long with its sign.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04lld", n);
    return prefix + digits;
}

// The title-cased TYPE without hyphens, "Pipeline" and a number from 1 to 999 drawn with numpy's
// module-level generator, written with four digits. A name that a pipeline on the same store
// chain holds is drawn again; with every number taken, the pipeline's identifier is used.
py::object default_name(py::object self, py::handle store) {
    // For a TYPE of "my-type" the title case is "My-Type" and the prefix becomes "MyTypePipeline",
    // giving names such as MyTypePipeline0042.
    std::string type = py::str(py::type::of(self).attr("TYPE").attr("title")().attr("replace")("-", ""));
    std::string prefix = type + "Pipeline";
    py::set taken = store.is_none() ? py::set() : names_on_chain(self, store);
    bool any_free = false;
    // Finding one free number first is what guarantees that the drawing loop below can end. The
    // search stops at the first free one.
    for (long long n = 1; n < 1000 && !any_free; ++n) any_free = !taken.contains(py::str(numbered(prefix, n)));
    // During construction next_id is the number this pipeline is about to receive, because init
    // chooses the name before it takes the id.
    if (!any_free) return py::str(numbered(prefix, next_id));
    // numpy's upper bound is exclusive, so 1000 yields at most 999. The shared generator makes
    // names repeatable under a numpy seed, and each draw also advances the random sequence that
    // other code sees.
    py::object randint = sp::numpy().attr("random").attr("randint");
    while (true) {
        py::str name(numbered(prefix, randint(1, 1000).cast<long long>()));
        if (!taken.contains(name)) return name;
    }
}

// ---------------------------------------------------------------- construction

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    py::object store = a["store"];
    // A store passed in wins. Next comes a new store that reads through inherit_store, then a
    // store the object already carries, and last a new empty-handed one.
    if (store.is_none()) {
        py::object store_class = sp::cached_attr("ruko.store", "Store");
        if (!a["inherit_store"].is_none()) store = store_class(py::arg("parent_store") = a["inherit_store"]);
        else if (!py::hasattr(self, "store")) store = store_class();
        else store = self.attr("store");
    }
    // An empty name counts as no name. The store has to be settled before this line, since the
    // default name avoids those in use on its chain.
    py::object name = truthy(a["name"]) ? a["name"] : default_name(self, store);
    self.attr("name") = name;
    self.attr("steps") = a["steps"];
    self.attr("store") = store;
    // The store learns of the pipeline when init has set just the name, steps and store, so
    // set_pipeline cannot count on the id, state or log being there.
    store.attr("set_pipeline")(self);
    self.attr("state") = state("IDLE");
    self.attr("deleted") = false;
    self.attr("child_pipelines") = py::list();
    // The counter moves on with each construction, so an id is not given out again after its
    // pipeline is gone.
    self.attr("id") = next_id++;
    self.attr("log") = self_module().attr("logger").attr("getChild")(name);
    // Storing the id instead of the parent keeps a child from holding its parent alive. The parent
    // property then gives None once the parent has died.
    self.attr("parent_id") = a["parent_pipeline"].is_none() ? py::object(py::none()) : a["parent_pipeline"].attr("id");
    self.attr("start_date") = py::none();
    self.attr("record_to_db") = a["record_to_db"];
    for (const char *list : {"issues", "dataissues", "aggregate_issues", "segments"}) self.attr(list) = py::list();
    self.attr("issue_storage_limit") = a["issue_storage_limit"];
    // A subclass may have set its model before calling this constructor, and that model has to
    // survive.
    if (!py::hasattr(self, "model")) self.attr("model") = py::none();
    // Registration comes last, so code that goes through the registry meets pipelines whose fields
    // are filled in.
    registry()[self.attr("id")] = self;
    return py::none();
}

// ---------------------------------------------------------------- run

void run_child(py::object self, py::object child) {
    py::object log = self.attr("log");
    log.attr("info")(py::str("Start Phase ") + py::str(child.attr("name")));
    // A child that already has a parent keeps it. Ids start at 1, so a plain truth test separates
    // a real id from an unset one.
    if (!truthy(child.attr("parent_id"))) {
        py::object id = self.attr("id");
        py::object parent_id = truthy(id) ? id : self.attr("parent_id");
        // A pipeline that is itself above the parent keeps its own, or the parents would loop.
        if (!is_self_or_parent(child, lookup(parent_id))) child.attr("parent_id") = parent_id;
    }
    // The child's earlier store is replaced before it runs, so that its results land in the
    // parent's store. An exception from the child's run passes on to the parent's run, and the
    // completion line is not logged.
    child.attr("store") = self.attr("store");
    child.attr("run")();
    log.attr("info")(py::str("Completed Phase ") + py::str(child.attr("name")));
}

// Datasets keep native condition evaluators (converted columns, masks of single clauses)
// between calls, and a table they hold may have been edited in place since the last scan: each
// run starts them afresh for the datasets its steps and store name. The memo of whole conditions
// (`_eval_cache`) is kept, as it always is.
void forget_converted_columns(py::handle value) {
    py::object dataset_class = sp::cached_attr("ruko.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    auto forget = [&](py::handle item) {
        if (!py::isinstance(item, dataset_class)) return;
        py::object evaluators = py::getattr(item, "_condition_evaluators", py::none());
        // The dictionary is emptied in place rather than replaced, so whoever else holds it sees
        // the fresh state too.
        if (py::isinstance<py::dict>(evaluators)) evaluators.attr("clear")();
    };
    // Lists and tuples are opened one level deep; a value of another kind is tested as a dataset
    // itself.
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        for (py::handle item : value) forget(item);
    } else {
        forget(value);
    }
}

void start_datasets_afresh(py::object self) {
    for (const char *name : {"dataset", "binned_dataset", "repaired_datasets"})
        forget_converted_columns(py::getattr(self.attr("store"), name, py::none()));
    py::object pipeline_type = self_module().attr("Pipeline");
    for (py::handle step : py::iter(self.attr("steps"))) {
        // A child pipeline refreshes its own steps when its run starts, so its fields are not
        // searched here.
        if (py::isinstance(step, pipeline_type)) continue;
        // A step that has no field dictionary, for example one using slots, is passed over.
        py::object fields = py::getattr(step, "__dict__", py::none());
        if (!py::isinstance<py::dict>(fields)) continue;
        for (auto entry : py::reinterpret_borrow<py::dict>(fields)) forget_converted_columns(entry.second);
    }
}

py::object run(const sp::Args &a) {
    py::object self = a["self"];
    // The mark lasts until this function is left by return or by exception. A pipeline met again
    // below itself gets the RuntimeError before any of its state changes, and the outer run then
    // records the failure.
    Active guard(running, self);
    if (!guard.entered())
        sp::raise(PyExc_RuntimeError, "Pipeline " + std::string(py::str(self.attr("name"))) +
                                          " is already running: a pipeline cannot run inside itself");
    // This stays outside the try block: if the steps cannot be prepared, the state and findings of
    // the previous run remain as they were, unless init_steps itself alters them.
    self.attr("init_steps")();
    py::object log = self.attr("log");
    log.attr("info")("Starting pipeline");
    py::object datetime = sp::cached_attr("datetime", "datetime");
    py::object utc = sp::cached_attr("datetime", "timezone").attr("utc");
    // The clock is read in UTC and the zone is then dropped, so start_date is a naive datetime
    // that has to be read as UTC.
    self.attr("start_date") = datetime.attr("now")(utc).attr("replace")(py::arg("tzinfo") = py::none());
    // The member is kept in a variable because the failure branch compares the state with this
    // very object.
    py::object running_state = state("RUNNING");
    self.attr("state") = running_state;
    // The lists are emptied in place, so a list obtained earlier from a getter becomes empty as
    // well. It also lets the issue limit count from zero in each run.
    for (const char *list : {"issues", "dataissues", "segments", "aggregate_issues"}) self.attr(list).attr("clear")();
    try {
        start_datasets_afresh(self);
        py::object pipeline_type = self_module().attr("Pipeline");
        // The steps are read after init_steps, which may have replaced them. If they are a list,
        // iteration follows the live list, so a step appended during the run is reached too.
        for (py::handle entry : py::iter(self.attr("steps"))) {
            // Owning a reference keeps the step alive while it executes, even if it removes itself
            // from the steps.
            py::object item = py::reinterpret_borrow<py::object>(entry);
            if (py::isinstance(item, pipeline_type)) run_child(self, item);
            else item.attr("execute")(log, self);
        }
        self.attr("state") = state("COMPLETE");
    } catch (...) {
        // A state that a step set before failing is left alone; FAILED replaces just the RUNNING
        // set above. The exception is then passed on unchanged.
        if (py::object(self.attr("state")).is(running_state)) self.attr("state") = state("FAILED");
        throw;
    }
    log.attr("info")("Completed pipeline");
    return py::none();
}

// ---------------------------------------------------------------- findings

// add_issue and add_segment as published, for the adders that stand in for them.
py::handle published_add_issue, published_add_segment;

// Keeps the issue while the count is below the limit: with a limit of 3, the third issue arrives
// at 2 kept and is stored, the fourth arrives at 3 and is dropped without an error. The list and
// limit are read on each call, so changes to either take effect at once.
void keep_issue(py::object self, py::handle issue) {
    // Names made once: a scan of many segments keeps thousands of issues.
    static py::handle issues_name = sp::checked(PyUnicode_InternFromString("issues")).release(),
                      limit_name = sp::checked(PyUnicode_InternFromString("issue_storage_limit")).release(),
                      append_name = sp::checked(PyUnicode_InternFromString("append")).release();
    py::object issues = py::getattr(self, issues_name);
    py::int_ kept(py::len(issues));
    if (sp::compare(kept, py::getattr(self, limit_name), Py_LT))
        py::getattr(issues, append_name)(issue);
}

py::object add_issue(const sp::Args &a) {
    keep_issue(a["self"], a["aissue"]);
    return py::none();
}

py::object add_segment(const sp::Args &a) {
    py::object self = a["self"], segment = a["segment"];
    py::object rule = segment.attr("business_rule");
    // The first kept segment with an equal rule wins. Just its tags grow; the new segment's name,
    // mask and counts are dropped, and the caller must go on with the returned name.
    for (py::handle stored : self.attr("segments")) {
        if (py::object(stored.attr("business_rule")).equal(rule)) {
            stored.attr("tags").attr("update")(segment.attr("tags"));
            return stored.attr("name");
        }
    }
    self.attr("segments").attr("append")(segment);
    return segment.attr("name");
}

py::object get_algorithm_class_name(const sp::Args &a) {
    py::object base_method = self_module().attr("Pipeline").attr("get_algorithm_class_name");
    std::unordered_set<PyObject *> seen;
    py::object p = a["self"];
    while (true) {
        py::object model = attr_or_none(p, "model");
        // A model without a NAME still ends the search, with "Unknown". None is returned when no
        // pipeline up the line has a model.
        if (!model.is_none()) return py::getattr(model, "NAME", py::str("Unknown"));
        seen.insert(p.ptr());
        py::object parent = p.attr("parent");
        // Parent ids may form a circle, so a parent seen before ends the walk just as a missing
        // one does.
        if (parent.is_none() || seen.count(parent.ptr())) return py::none();
        // A parent class with its own answer gives it; the base rule walks on without recursion.
        if (!py::object(py::type::of(parent).attr("get_algorithm_class_name")).is(base_method))
            return parent.attr("get_algorithm_class_name")();
        p = parent;
    }
}

py::object delete_pipeline(const sp::Args &a) {
    py::object self = a["self"];
    Active guard(deleting, self);
    if (!guard.entered()) return py::none();
    // The mark is set before the children are visited, so it stands even if a child's delete
    // raises. Nothing is taken out of the registry or the store here.
    self.attr("deleted") = true;
    py::object children = self.attr("child_pipelines");
    py::list names;
    for (py::handle child : children) {
        // The call goes through Python so that a child class with its own delete is respected.
        child.attr("delete")();
        names.append(py::str(child.attr("name")));
    }
    if (py::len(names) > 0) self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") + py::str(", ").attr("join")(names));
    return py::none();
}

py::object undelete(const sp::Args &a) {
    py::object self = a["self"], wanted = a["data_pipeline_id"];
    Active guard(undeleting, self);
    if (!guard.entered()) return py::none();
    // Unlike delete, which marks the whole tree, this clears one pipeline: its parents and
    // children keep their marks.
    if (wanted.equal(self.attr("id"))) {
        self.attr("deleted") = false;
        return self;
    }
    for (py::handle child : self.attr("child_pipelines")) {
        // The search goes depth first and stops at the first child branch that returns a pipeline.
        py::object found = child.attr("undelete")(wanted);
        if (!found.is_none()) return found;
    }
    return py::none();
}

py::object store_mapping(py::object self, const char *key) { return self.attr("store").attr("get")(key, py::dict()); }

// ---------------------------------------------------------------- classes

void publish_pipeline(py::module_ m) {
    sp::ClassBuilder c(kModule, "Pipeline");
    // Subclasses override TYPE, and default_name builds the name prefix from it.
    c.ns["TYPE"] = "base";
    py::object store_class = sp::cached_attr("ruko.store", "Store");
    py::object text = sp::builtin("str");
    using sp::Kind;
    // Pipeline and Step are named as text in the annotations because neither class exists yet when
    // this signature is made.
    c.method("__init__",
             {sp::annotated("name", py::none(), text),
              sp::annotated("steps", py::none(), sp::typing("List")[sp::typing("Union")[py::make_tuple("Pipeline", "Step")]]),
              sp::annotated("store", py::none(), store_class), sp::annotated("inherit_store", py::none(), store_class),
              sp::annotated("parent_pipeline", py::none(), py::str("Pipeline")),
              sp::annotated("record_to_db", py::bool_(true), sp::builtin("bool")),
              sp::annotated("issue_storage_limit", m.attr(kDefaultLimit), sp::builtin("int"))},
             init);
    c.method("default_pipeline_name", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return default_name(self, attr_or_none(self, "store"));
    }, "A new default name: the title-cased TYPE without hyphens, \"Pipeline\" and four digits.");
    c.property("parent", [](py::object self) { return lookup(attr_or_none(self, "parent_id")); },
               "The pipeline above this one, while it is alive; None without one.");
    // Both None and an empty list of steps raise the error. A subclass that builds its steps late
    // overrides this method, and run reads the steps after calling it.
    c.method("init_steps", {}, [](const sp::Args &a) {
        if (!truthy(a["self"].attr("steps"))) sp::raise(PyExc_NotImplementedError, "Pipeline must define steps");
        return py::none();
    }, "Gives the pipeline the opportunity to configure its steps before it executes, so that any data\n"
       "they need is available. The base refuses a pipeline without steps.");
    c.method("delete", {}, delete_pipeline, "Marks this pipeline and the pipelines below it as deleted.");
    c.method("undelete", {{"data_pipeline_id"}}, undelete,
             "Clears the deleted mark of the pipeline with this identifier, found here or below; returns it or None.");
    c.method("get_metrics_for_pipeline", {}, [](const sp::Args &a) { return store_mapping(a["self"], "computed_metrics"); });
    c.method("get_diff_metrics", {}, [](const sp::Args &a) { return store_mapping(a["self"], "diff_metrics"); });
    c.method("get_protected_metrics", {}, [](const sp::Args &a) { return store_mapping(a["self"], "protected_metrics"); });
    c.method("get_algorithm_class_name", {}, get_algorithm_class_name,
             "The NAME of the model, from this pipeline or the nearest parent that has one.");
    c.method("get_issues", {}, [](const sp::Args &) { return sp::pandas().attr("DataFrame")(); });
    const std::pair<const char *, const char *> getters[] = {{"get_issues_output", "issues"},
                                                             {"get_dataissues_output", "dataissues"},
                                                             {"get_segments", "segments"},
                                                             {"get_aggregate_issues", "aggregate_issues"}};
    // The getters hand out the live lists, not copies, so a caller's edits reach the pipeline and
    // the next run empties what the caller holds.
    for (const auto &[getter, list] : getters)
        c.method(getter, {}, [list = list](const sp::Args &a) { return a["self"].attr(list); });
    // The released reference is never dropped, so IssueKeeper can compare against this function
    // for the life of the process.
    published_add_issue = c.method("add_issue", {{"aissue"}}, add_issue).release();
    // The parameter of add_dataissue declares DataIssue as its type; neither adder checks it.
    struct Appender {
        const char *method, *list, *param;
        py::object annotation;
    };
    const Appender appenders[] = {
        {"add_dataissue", "dataissues", "aissue", sp::cached_attr("ruko.ruko_dataissues", "DataIssue")},
        {"add_aggregate_issue", "aggregate_issues", "aIssueAggregate", sp::no_default()}};
    // The lambda captures two pointers to string literals and not the table entry, which ends with
    // this function.
    for (const Appender &ap : appenders) {
        c.method(ap.method, {{ap.param, sp::no_default(), Kind::positional_or_keyword, ap.annotation}},
                 [list = ap.list, param = ap.param](const sp::Args &a) {
                     a["self"].attr(list).attr("append")(a[param]);
                     return py::none();
                 });
    }
    published_add_segment = c.method("add_segment", {{"segment"}}, add_segment,
                                     "Keeps the segment, or merges its tags into the kept segment of the same "
                                     "business rule; returns\nthe kept segment's name.")
                                .release();
    c.method("run", {}, run, "Prepares the steps and runs them and the child pipelines in order.");
    c.method("__repr__", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return py::str("<{} ({})>").format(self.attr("name"), self.attr("id"));
    });
    c.method("add_tag", {{"tag", sp::no_default(), Kind::positional_or_keyword, text}}, [](const sp::Args &a) {
        py::object store = a["self"].attr("store");
        // The default comes before the read of store.tags, so that a store without tags has a list
        // to append to.
        store.attr("set_default")("tags", py::list());
        store.attr("tags").attr("append")(a["tag"]);
        return py::none();
    });
    c.method("__getstate__", {}, [](const sp::Args &a) {
        // Working on a copy of the fields lets the log be removed from the saved state while the
        // live pipeline keeps its own. __setstate__ makes the logger again from the name.
        py::dict fields = sp::builtin("dict")(a["self"].attr("__dict__"));
        if (fields.contains("log")) fields.attr("pop")("log");
        return fields;
    });
    c.method("__setstate__", {{"state"}}, [](const sp::Args &a) {
        py::object restored = a["state"];
        if (restored.contains("name"))
            restored["log"] = self_module().attr("logger").attr("getChild")(restored["name"]);
        a["self"].attr("__dict__").attr("update")(restored);
        return py::none();
    });
    c.make_class(m, py::tuple(),
                 "Defining a data transform pipeline: an ordered list of steps and child pipelines that run over one\n"
                 "store and report issues, issue aggregates, segments and data issues.");
}

void publish_step(py::module_ m) {
    sp::ClassBuilder c(kModule, "Step");
    // The order of log and pipeline is fixed by run, which passes both by position.
    c.abstract_method("execute", {{"log"}, {"pipeline"}, {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
                      [](const sp::Args &) { return py::none(); },
                      "Computation done in a step is defined here.");
    c.method("__repr__", {}, [](const sp::Args &a) {
        return py::str("<Step: {}>").format(py::type::of(a["self"]).attr("__name__"));
    });
    c.make_abc(m, py::tuple(), "A unit of work of a pipeline. Sub-classes must implement the \"execute\" method.");
}

}  // namespace

bool base_keyword(py::handle key) {
    for (const char *k : {"name", "inherit_store", "record_to_db", "issue_storage_limit"})
        if (py::str(k).equal(key)) return true;
    return false;
}

void publish(py::module_ m) {
    py::module_ logging = sp::import("logging");
    // basicConfig does nothing if the root logger already has handlers, so an application that set
    // up logging beforehand keeps its own.
    logging.attr("basicConfig")(py::arg("stream") = sp::import("sys").attr("stdout"),
                                py::arg("level") = logging.attr("INFO"));
    m.attr("logger") = sp::logger(kModule);
    sp::make_enum(m, "PipelineState",
                  {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}},
                  "Enum", "The run state of a pipeline.");
    // Weak values let a pipeline disappear from the registry once nothing else refers to it, and
    // lookup then gives None.
    m.attr("_pipelines_by_id") = sp::cached_attr("weakref", "WeakValueDictionary")();
    // The limit has to exist before publish_pipeline, which reads it as a constructor default.
    // Changing the module attribute afterwards does not alter that default.
    m.attr(kDefaultLimit) = 10000;
    publish_pipeline(m);
    publish_step(m);
}

// The choice between the direct way and the Python method is made once, here, so a keeper should
// be made after the pipeline has its final add_issue.
IssueKeeper::IssueKeeper(py::object pipeline)
    : pipeline_(std::move(pipeline)), direct_(sp::keeps_method(pipeline_, "add_issue", published_add_issue)) {}

void IssueKeeper::add(py::handle issue) const {
    if (direct_) keep_issue(pipeline_, issue);
    else pipeline_.attr("add_issue")(issue);
}

// Each early return leaves indexed_ false, which sends every add to the pipeline's own method.
// Once the index is in use, segments added to or removed from the list by other code go unnoticed,
// so the adder should be the sole writer while it lives.
SegmentAdder::SegmentAdder(py::object pipeline) : pipeline_(std::move(pipeline)) {
    if (!sp::keeps_method(pipeline_, "add_segment", published_add_segment)) return;
    segments_ = pipeline_.attr("segments");
    // A list subclass could bring its own append or iteration, so an exact list is required.
    if (!PyList_CheckExact(segments_.ptr())) return;
    for (py::handle stored : segments_) {
        py::object rule = stored.attr("business_rule");
        // For plain strings a dictionary lookup agrees with the equality test in add_segment.
        // Other types may define equality differently or have no hash.
        if (!PyUnicode_CheckExact(rule.ptr())) return;
        // The earliest segment with a rule is the one indexed, matching the first hit of
        // add_segment's scan.
        if (!kept_.contains(rule)) kept_[rule] = stored;
    }
    indexed_ = true;
}

py::object SegmentAdder::add(py::object segment) {
    py::object rule = indexed_ ? py::object(segment.attr("business_rule")) : py::object();
    if (!indexed_ || !PyUnicode_CheckExact(rule.ptr())) {
        // After one rule that is not plain text the index stays off for good, because add_segment
        // may append a segment the index would not know about.
        indexed_ = false;
        return pipeline_.attr("add_segment")(segment);
    }
    if (kept_.contains(rule)) {
        py::object stored = kept_[rule];
        stored.attr("tags").attr("update")(segment.attr("tags"));
        return stored.attr("name");
    }
    // The list and the index have to change together. Appending first means a failed append leaves
    // no index entry for a segment that was not kept.
    segments_.attr("append")(segment);
    kept_[rule] = segment;
    return segment.attr("name");
}

}  // namespace ruko::pipeline
