/*
 * Turns plain C++ descriptions of tables into mapped SQLAlchemy classes, and supplies the session
 * helpers that the record layer shares. `publish` puts Base, the two clock functions and the key
 * text type on the Python module, and `declare` later finds them there by name, so `publish` must
 * run before the first record is declared. `declare` builds the columns, then the relations that
 * refer to them, then the class. The session helpers build on each other: `find_or_make` combines
 * an ordered look-up with the insert lock.
 */
#include "ruko/db/models/base.h"

#include <map>

namespace ruko::db::models::base {
namespace sp = ruko::support;

namespace {
constexpr const char *kModule = "ruko.db.models.base";

py::module_ sa() { return sp::import("sqlalchemy"); }

// Both forms return a time without zone. The UTC form asks for an aware time and then strips the
// zone, so at 12:00 in a UTC+2 zone it gives 10:00 and the local form gives 12:00.
py::object now(bool utc) {
    py::object datetime = sp::cached_attr("datetime", "datetime");
    if (!utc) return datetime.attr("now")();
    return datetime.attr("now")(sp::cached_attr("datetime", "timezone").attr("utc")).attr("replace")(
        py::arg("tzinfo") = py::none());
}

// The id and clock cases return the function itself, uncalled, so SQLAlchemy calls it for each
// inserted row. Calling it here would give every row the one id or time computed at import.
py::object default_value(Default d) {
    switch (d) {
        case Default::none: return py::none();
        case Default::short_id: return sp::cached_attr("shortuuid", "uuid");
        case Default::utc_now: return sp::cached_attr(kModule, "_utc_now");
        case Default::local_now: return sp::cached_attr(kModule, "_local_now");
        case Default::false_: return py::bool_(false);
        case Default::true_: return py::bool_(true);
        case Default::zero: return py::int_(0);
        case Default::zero_float: return py::float_(0.0);
    }
    return py::none();
}

py::object column_type(const Column &c) {
    // With `native_enum` off the values are kept in a text column, so no separate enum type has to
    // be created or altered in the database.
    if (c.type == "Enum") return sa().attr("Enum")(c.enum_class, py::arg("native_enum") = false);
    if (c.type == "KeyText") return sp::cached_attr(kModule, "_IntegerKeyText")();
    // Other type names are looked up on the sqlalchemy module, so a misspelt one raises while the
    // record is being declared.
    return sa().attr(c.type.c_str())();
}

bool is_postgresql(py::handle dialect) { return dialect.attr("name").cast<std::string>() == "postgresql"; }

// Text that holds the decimal form of an integer key. It reads back as text everywhere; on
// PostgreSQL, which compares text with integers only through a cast, the column is an integer,
// so joins with the integer key it names work unchanged.
py::object integer_key_text_type() {
    py::object decorator = sp::cached_attr("sqlalchemy.types", "TypeDecorator");
    sp::ClassBuilder c(kModule, "_IntegerKeyText");
    c.ns["impl"] = sa().attr("String");
    // The type carries no state of its own, so statements that use it can be cached. Without this
    // flag SQLAlchemy warns and leaves them out of its statement cache.
    c.ns["cache_ok"] = true;
    c.method("load_dialect_impl", {{"dialect"}}, [](const sp::Args &a) {
        py::object dialect = a["dialect"];
        py::object type = is_postgresql(dialect) ? sa().attr("Integer")() : sa().attr("String")();
        return dialect.attr("type_descriptor")(type);
    });
    // The bound value has to match the type chosen in `load_dialect_impl`: on PostgreSQL "42" is
    // sent as 42, elsewhere 42 is sent as "42". Null passes through, and on PostgreSQL text that
    // is no number raises ValueError.
    c.method("process_bind_param", {{"value"}, {"dialect"}}, [](const sp::Args &a) -> py::object {
        py::object value = a["value"];
        if (value.is_none()) return value;
        if (is_postgresql(a["dialect"])) return sp::builtin("int")(value);
        return py::str(value);
    });
    // Undoes the integer form, so 42 from PostgreSQL reads back as "42". Null is tested first
    // because `str` would turn it into the text "None".
    c.method("process_result_value", {{"value"}, {"dialect"}}, [](const sp::Args &a) -> py::object {
        py::object value = a["value"];
        return value.is_none() ? value : py::object(py::str(value));
    });
    py::module_ home = py::module_::import(kModule);
    return c.make_class(home, py::make_tuple(decorator));
}
}  // namespace

void on_set(py::object cls, const char *attribute, std::function<py::object(py::object)> transform) {
    py::object listener = py::cpp_function(
        [transform = std::move(transform)](py::object, py::object value, py::object, py::object) {
            return transform(value);
        });
    // `retval` makes SQLAlchemy store what the listener returns; without it the result of
    // `transform` would be dropped. The event fires on assignment, not when a row is loaded or
    // when a stored dict is changed in place.
    sp::import("sqlalchemy.event").attr("listen")(cls.attr(attribute), "set", listener, py::arg("retval") = true);
}

py::object rolling_back(py::handle session, const std::function<py::object()> &body) {
    try {
        return body();
    } catch (py::error_already_set &) {
        // An error that leaves the session active keeps its pending changes; the rollback is for a
        // transaction that can no longer be used. Only Python errors reach this handler, and the
        // original one is rethrown.
        if (!py::bool_(session.attr("is_active"))) session.attr("rollback")();
        throw;
    }
}

namespace {
// Advisory-lock key space of the per-table insert locks on PostgreSQL ("ruko" in ASCII); the
// database set-up lock of ruko.db.migrate uses the next one.
constexpr long long kInsertLockSpace = 0x72756b6f;

}  // namespace

// PostgreSQL: a transaction-scoped advisory lock per table. SQLite: the database's write lock,
// taken by a statement that writes nothing (waiting up to the connection's busy timeout). Other
// backends take no lock.
void lock_for_insert(py::handle session, py::handle record) {
    py::object table = record.attr("__table__");
    std::string backend = session.attr("get_bind")().attr("dialect").attr("name").cast<std::string>();
    if (backend == "postgresql") {
        py::object name = table.attr("name").attr("encode")();
        py::dict keys;
        keys["space"] = kInsertLockSpace;
        // crc32 yields an unsigned 32-bit number while the lock function takes signed 32-bit ones,
        // so the top bit is cleared: 0xffffffff becomes 0x7fffffff. Two tables that end up with
        // the same key merely wait for each other.
        keys["key"] = sp::cached_attr("zlib", "crc32")(name) & py::int_(0x7fffffff);
        session.attr("execute")(sa().attr("text")("SELECT pg_advisory_xact_lock(:space, :key)"), keys);
    } else if (backend == "sqlite") {
        // The first key column is set to itself so that the UPDATE has a SET clause for whatever
        // table is given, and the false condition matches no row.
        py::object key = table.attr("primary_key").attr("columns").attr("values")()[py::int_(0)];
        py::dict unchanged;
        unchanged[key.attr("name")] = key;
        session.attr("execute")(sa().attr("update")(table).attr("where")(sa().attr("false")()).attr("values")(unchanged));
    }
}

// A key of several columns is ordered by all of them. For text keys the lowest means first in text
// order, not the oldest row.
py::object first_by_key(py::handle query, py::handle record) {
    py::tuple key = sa().attr("inspect")(record).attr("primary_key");
    return query.attr("order_by")(*key).attr("first")();
}

py::object find_or_make(py::handle session, py::handle record, py::dict filters, const std::function<py::object()> &create) {
    auto find = [&] { return first_by_key(session.attr("query")(record).attr("filter_by")(**filters), record); };
    py::object row = find();
    // The first look-up takes no lock, so the common case of an existing row does not make other
    // writers wait.
    if (!row.is_none()) return row;
    lock_for_insert(session, record);
    row = find();
    // `create` is not handed the filters, so it must itself make a row that matches them, or the
    // next call will not find it.
    return row.is_none() ? create() : row;
}

py::object utc_now() { return now(true); }
py::object local_now() { return now(false); }

py::object base() { return sp::cached_attr(kModule, "Base"); }

py::object declare(py::module_ module, const Record &record, py::dict ns) {
    py::module_ orm = sp::import("sqlalchemy.orm");
    // `ns` shares the caller's dict, so the entries written here show up there too; use a fresh
    // dict for each record.
    ns["__tablename__"] = record.table;
    std::map<std::string, py::object> columns;
    for (const Column &c : record.columns) {
        py::list args;
        args.append(py::str(c.name));
        args.append(column_type(c));
        if (!c.foreign_key.empty()) args.append(sa().attr("ForeignKey")(c.foreign_key));
        py::dict kw;
        if (c.primary_key) kw["primary_key"] = true;
        if (c.index) kw["index"] = true;
        if (c.autoincrement) kw["autoincrement"] = true;
        if (c.nullable) kw["nullable"] = *c.nullable;
        if (c.default_value != Default::none) kw["default"] = default_value(c.default_value);
        if (c.updated_at) kw["onupdate"] = default_value(Default::utc_now);
        if (!c.server_default.empty()) kw["server_default"] = sa().attr("text")(c.server_default);
        py::object column = sa().attr("Column")(*py::tuple(args), **kw);
        ns[c.name.c_str()] = column;
        // Relations must be given the same Column objects that go into the class, hence this index
        // by name. A relation that names an unknown column makes `columns.at` throw.
        columns[c.name] = column;
    }
    auto column_list = [&](const std::vector<std::string> &names) {
        py::list list;
        for (const std::string &name : names) list.append(columns.at(name));
        return list;
    };
    for (const Relation &r : record.relations) {
        py::dict kw;
        if (!r.foreign_keys.empty()) kw["foreign_keys"] = column_list(r.foreign_keys);
        if (!r.remote_side.empty()) kw["remote_side"] = column_list(r.remote_side);
        if (!r.backref.empty()) kw["backref"] = r.backref;
        if (!r.back_populates.empty()) kw["back_populates"] = r.back_populates;
        if (!r.order_by.empty()) kw["order_by"] = r.order_by;
        if (r.uselist) kw["uselist"] = *r.uselist;
        // The target stays a name until SQLAlchemy configures its mappers, so DataConfig can refer
        // to Data before that class is declared.
        ns[r.name.c_str()] = orm.attr("relationship")(r.target, **kw);
    }
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = record.class_name;
    if (record.doc) ns["__doc__"] = record.doc;
    py::object base_class = base();
    // Calling the metaclass of Base does what a Python class statement would: it maps the columns
    // in `ns` and registers the table.
    py::object cls = py::type::handle_of(base_class)(record.class_name, py::make_tuple(base_class), ns);
    // SQLAlchemy asks this when it emits DDL, not when the class is declared, so one class serves
    // all backends. The key stays in the metadata, where relations still use it to find their
    // join.
    py::object only_off_postgresql = py::cpp_function([](py::args, py::kwargs kw) {
        return !is_postgresql(kw["dialect"]);
    });
    for (const Column &c : record.columns) {
        if (c.foreign_key.empty() || c.foreign_key_ddl_everywhere) continue;
        for (py::handle key : cls.attr("__table__").attr("c")[py::str(c.name)].attr("foreign_keys"))
            key.attr("constraint").attr("ddl_if")(py::arg("callable_") = only_off_postgresql);
    }
    module.attr(record.class_name.c_str()) = cls;
    return cls;
}

void publish(py::module_ m) {
    m.attr("Base") = sp::import("sqlalchemy.orm").attr("declarative_base")();
    // Plain builtin functions: SQLAlchemy calls a default it cannot inspect without arguments.
    m.attr("_utc_now") = py::cpp_function([] { return utc_now(); }, py::name("_utc_now"));
    m.attr("_local_now") = py::cpp_function([] { return local_now(); }, py::name("_local_now"));
    integer_key_text_type();
}
}  // namespace ruko::db::models::base
