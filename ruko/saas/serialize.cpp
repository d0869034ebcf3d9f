// ruko.saas.serialize: the object tree pushed to the dashboard. Every row is filed once under its
// table name and id; relations become {"__tablename__", "id"} references to rows of the tree.
#include "ruko/saas/serialize.h"

#include <cmath>

namespace ruko::saas::serialize {
namespace sp = ruko::support;
namespace {

constexpr const char *kModule = "ruko.saas.serialize";

py::module_ module() { return sp::import(kModule); }

py::object record_ref(py::handle row) {
    py::dict ref;
    ref["__tablename__"] = row.attr("__tablename__");
    ref["id"] = row.attr("id");
    return ref;
}

// Excluded: an instance of a class in `exclude`, subclasses included (a subclass of the user
// record still holds user data).
bool excluded(py::handle record, py::handle exclude) {
    for (py::handle cls : exclude)
        if (py::isinstance(record, cls)) return true;
    return false;
}

// The mapper of the record's class, looked up once per table name and process. Concurrent first
// uses may both inspect; setdefault keeps the first, so a stored entry never changes.
py::object mapping(py::handle record, py::handle table) {
    py::dict cache = module().attr("inspection_cache");
    if (cache.contains(table)) return cache[table];
    py::object mapper = sp::cached_attr("sqlalchemy", "inspect")(py::type::of(record));
    return cache.attr("setdefault")(table, mapper);
}

// A column value in a form JSON carries; null when the column is left out (byte strings).
py::object convert(py::object value, bool &skip) {
    skip = false;
    if (py::isinstance(value, sp::cached_attr("datetime", "datetime"))) return value.attr("isoformat")();
    if (py::isinstance(value, sp::cached_attr("enum", "Enum"))) return value.attr("name");
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
        skip = true;
        return py::none();
    }
    if (py::isinstance<py::float_>(value)) {
        double v = sp::cast<double>(value, "value");
        if (std::isnan(v)) return py::str("nan");
        if (std::isinf(v)) return py::str(v > 0 ? "inf" : "-inf");
    }
    return value;
}

struct Excluded {};

void walk(py::handle record, py::handle exclude, py::dict tree, bool top) {
    if (!top && excluded(record, exclude)) throw Excluded{};
    py::object table = record.attr("__tablename__");
    py::object id = record.attr("id");
    if (tree.contains(table) && py::dict(tree[table]).contains(id)) return;
    if (!tree.contains(table)) tree[table] = py::dict();
    py::dict rows = tree[table];
    rows[id] = py::dict();
    py::dict entry;
    py::object mapper = mapping(record, table);
    for (py::handle column : mapper.attr("columns")) {
        bool skip = false;
        py::object name = column.attr("name");
        py::object value = convert(py::getattr(record, name), skip);
        if (!skip) entry[name] = value;
    }
    py::object ignore = module().attr("IGNORE_RELATIONS");
    for (py::handle relation : mapper.attr("relationships")) {
        py::object key = relation.attr("key");
        if (ignore.contains(py::make_tuple(table, key))) continue;
        py::object value = py::getattr(record, key);
        if (value.is_none()) continue;
        try {
            if (py::bool_(relation.attr("uselist"))) {
                py::list refs;
                for (py::handle row : value) {
                    walk(row, exclude, tree, false);
                    refs.append(record_ref(row));
                }
                entry[key] = refs;
            } else {
                walk(value, exclude, tree, false);
                entry[key] = record_ref(value);
            }
        } catch (const Excluded &) {
            continue;
        }
    }
    rows[id] = entry;
}

}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") = "The object tree of a stored record, as the dashboard receives it.";
    py::float_ inf(INFINITY);
    m.attr("BAD_FLOATS") = py::make_tuple(inf, py::float_(-INFINITY), py::float_(NAN));
    py::set ignore;
    ignore.add(py::make_tuple("project", "snapshots"));
    m.attr("IGNORE_RELATIONS") = ignore;
    m.attr("inspection_cache") = py::dict();
    sp::make_exception(m, "ExcludedRecord", PyExc_Exception,
                       "Indicates a record should not be included in the serialisation");
    sp::def(m, {"_record_ref", kModule, "", "", sp::signature({{"row"}})},
            [](const sp::Args &a) { return record_ref(a["row"]); });
    sp::def(m,
            {"create_object_tree", kModule, "", "The record and every row reachable from it, filed by table and id.",
             sp::signature({{"record"}, {"exclude", py::none()}, {"_tree", py::none()}})},
            [](const sp::Args &a) -> py::object {
                py::object exclude = a.is_none("exclude") ? py::object(py::set()) : a["exclude"];
                bool top = a.is_none("_tree");
                if (!top && !py::isinstance<py::dict>(a["_tree"]))
                    sp::raise_type_error("_tree must be dict, not " + sp::type_name(a["_tree"]));
                py::dict tree = top ? py::dict() : py::dict(a["_tree"]);
                try {
                    walk(a["record"], exclude, tree, top);
                } catch (const Excluded &) {
                    sp::raise(module().attr("ExcludedRecord"), "The record's class is excluded");
                }
                return tree;
            });
}

}  // namespace ruko::saas::serialize
