#include "ruko/store.h"

#include "ruko/support/values.h"

namespace ruko::store {
namespace sp = ruko::support;

namespace {

// The store's three own fields live in the instance dictionary, outside the key map.
constexpr const char *kDb = "_db";
constexpr const char *kParent = "_parent_store";
constexpr const char *kPipelineName = "_pipeline_name";

// The instance dictionary is read directly, rather than through attribute lookup, so that a
// store that was never initialised (made by `object.__new__`) does not recurse into its own
// `__getattr__`.
using sp::instance_dict;

// A field of the instance dictionary, or None when it is missing.
py::object field(const py::dict &dict, const char *name) {
    py::object value = sp::dict_item_or_null(dict, py::str(name));
    return value ? value : py::object(py::none());
}

[[noreturn]] void raise_attribute_error(py::handle name) {
    // The name itself is the exception's single argument, as the interpreter does it.
    sp::raise_with(PyExc_AttributeError, name);
}

// The class Store itself (kept alive by the module); the read rule walks chains of plain stores
// without re-entering Python.
py::handle store_type;

// Read rule for names that ordinary lookup did not find: the pipeline name answers with the
// store, then the own map, then the parent, which applies the same rule up the chain.
py::object read(py::handle self, py::handle name) {
    py::object store = py::reinterpret_borrow<py::object>(self);
    while (true) {
        py::dict dict = instance_dict(store);
        py::object pipeline_name = field(dict, kPipelineName);
        if (sp::same_or_equal(name, pipeline_name)) return store;

        py::object db = field(dict, kDb);
        if (py::isinstance<py::dict>(db)) {
            if (py::object value = sp::dict_item_or_null(db, name)) return value;
        } else if (!db.is_none() && db.contains(name)) {
            return db[name];
        }

        py::object parent = field(dict, kParent);
        if (!py::bool_(parent)) raise_attribute_error(name);
        // Any other kind of parent is read through the interpreter's attribute lookup.
        if (!py::type::handle_of(parent).is(store_type)) return parent.attr(name);
        // On a plain store, ordinary lookup can only add its instance dictionary: the class
        // attributes were already looked up on the store that started the read.
        py::dict parent_dict = instance_dict(parent);
        if (py::object value = sp::dict_item_or_null(parent_dict, name)) return value;
        store = std::move(parent);
    }
}

// The own key map, created when a store was made without its constructor.
py::object own_map(py::handle self) {
    py::dict dict = instance_dict(self);
    py::object db = field(dict, kDb);
    if (db.is_none()) {
        db = py::dict();
        dict[kDb] = db;
    }
    return db;
}

void write(py::handle self, py::handle name, py::handle value) {
    if (py::isinstance<py::str>(name) && name.cast<std::string_view>() == kPipelineName) {
        sp::set_instance_attr(self, name, value);
        return;
    }
    py::object db = own_map(self);
    db[name] = value;
}

void remove(py::handle self, py::handle name) {
    py::object db = own_map(self);
    if (!db.contains(name)) raise_attribute_error(name);
    db.attr("__delitem__")(name);
}

// True when `getattr(self, name)` succeeds; only an AttributeError counts as absence.
bool readable(py::handle self, py::handle name) { return static_cast<bool>(sp::attr_or_null(self, name)); }

py::dict state(py::handle self, const py::module_ &module) {
    py::dict dict = instance_dict(self);
    py::object excluded = module.attr("NO_PICKLE_ITEMS");
    py::dict kept;
    py::object db = field(dict, kDb);
    if (!db.is_none()) {
        for (py::handle key : db) {
            if (!excluded.contains(key)) kept[key] = db[key];
        }
    }
    py::dict result;
    result[kDb] = kept;
    result[kPipelineName] = field(dict, kPipelineName);
    result[kParent] = field(dict, kParent);
    return result;
}

using MethodBody = std::function<py::object(py::object self, const std::vector<py::object> &args)>;

// Publishes a method of `cls` with the parameters `params` after self. Arguments are bound in
// C++, not through inspect, because the attribute methods run on every read and write of a
// store; `__signature__` still describes them.
void attach(py::object cls, const char *name, std::vector<sp::Param> params, MethodBody body,
            const char *doc = nullptr) {
    sp::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("Store.") + name;
    spec.module = "ruko.store";
    if (doc) spec.doc = doc;
    params.insert(params.begin(), sp::Param{"self"});
    spec.signature = sp::signature(params);
    auto binder = std::make_shared<sp::Binder>(spec.qualname, spec.signature);
    cls.attr(name) = sp::make_raw_function(spec, [binder, body = std::move(body)](py::args args, py::kwargs kwargs) {
        std::vector<py::object> values;
        for (auto item : binder->bind(args, kwargs)) values.push_back(py::reinterpret_borrow<py::object>(item.second));
        py::object self = values.front();
        values.erase(values.begin());
        return body(std::move(self), values);
    });
}

py::object none() { return py::none(); }

}  // namespace

bool holds_own(py::handle store, py::handle name) {
    py::object db = field(instance_dict(store), kDb);
    return !db.is_none() && db.contains(name);
}

void publish(py::module_ m) {
    py::module_ builtins = py::module_::import("builtins");
    m.attr("NO_PICKLE_ITEMS") = builtins.attr("set")(py::make_tuple("repaired_datasets", "model", "dataset"));

    py::object cls = sp::make_class(
        m, "Store", py::tuple(), py::dict(),
        "Attribute-style key/value store of a pipeline. Reads fall through to the parent store when "
        "this store does not hold a key; writes and deletes never reach the parent.");
    store_type = cls;
    using Kind = sp::Kind;
    py::object required = sp::no_default();

    attach(cls, "__init__", {{"parent_store", none(), Kind::positional_or_keyword, py::str("Store")}},
           [](py::object self, const std::vector<py::object> &a) {
               // The three fields go straight into the instance, past the write rule.
               const std::pair<const char *, py::object> fields[] = {
                   {kDb, py::dict()}, {kParent, a[0]}, {kPipelineName, none()}};
               for (const auto &[name, value] : fields) sp::set_instance_attr(self, py::str(name), value);
               return none();
           },
           "Makes an empty store that reads through to `parent_store` when it does not hold a key.");
    attach(cls, "set_default", {{"field"}, {"default_value"}},
           [](py::object self, const std::vector<py::object> &a) {
               if (!readable(self, a[0])) py::setattr(self, a[0], a[1]);
               return none();
           },
           "Stores `default_value` under `field` unless reading `field` from this store already succeeds\n"
           "(its own keys, a parent's keys, a pipeline name up the chain, or the store's own attributes).");
    attach(cls, "set_pipeline", {{"pipeline", required, Kind::positional_or_keyword, py::str("Pipeline")}},
           [](py::object self, const std::vector<py::object> &a) {
               py::setattr(self, kPipelineName, a[0].attr("name").attr("lower")());
               return none();
           },
           "Names the store after the pipeline that owns it (the pipeline's name in lower case).");
    attach(cls, "get", {{"name", required, Kind::positional_or_keyword, builtins.attr("str")}, {"default"}},
           [](py::object self, const std::vector<py::object> &a) {
               py::object value = sp::attr_or_null(self, a[0]);
               return value ? value : a[1];
           },
           "The value read for `name`, or `default` when no store of the chain holds it.");

    attach(cls, "__getattr__", {{"name"}},
           [](py::object self, const std::vector<py::object> &a) { return read(self, a[0]); });
    attach(cls, "__setattr__", {{"name"}, {"value"}}, [](py::object self, const std::vector<py::object> &a) {
        write(self, a[0], a[1]);
        return none();
    });
    attach(cls, "__delattr__", {{"name"}}, [](py::object self, const std::vector<py::object> &a) {
        remove(self, a[0]);
        return none();
    });
    attach(cls, "__getstate__", {},
           [m](py::object self, const std::vector<py::object> &) { return py::object(state(self, m)); },
           "The picklable state: the own keys except NO_PICKLE_ITEMS, the pipeline name and the parent.");
    attach(cls, "__setstate__", {{"state"}}, [](py::object self, const std::vector<py::object> &a) {
        // Straight into the instance dictionary: no constructor and no write rule.
        sp::update_from_mapping(instance_dict(self), a[0]);
        return none();
    });
}

}  // namespace ruko::store
