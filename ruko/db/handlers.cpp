// ruko.db.handlers: handle events within the library, storing things to the database as needed,
// so the database code stays apart from the data-science objects. Every storing handler takes
// the thread's session, commits once and announces its main row with DB_RECORD_CREATED.
#include "ruko/db/handlers.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "ruko/db/models.h"
#include "ruko/db/models/base.h"
#include "ruko/db/models/session.h"
#include "ruko/support/values.h"

namespace ruko::db::handlers {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.db.handlers";
using Params = std::vector<sp::Param>;

using sp::truthy;
using db::models::record;
py::object session() { return sp::cached_attr("ruko.db.models.session", "get_session")(); }
py::object events(const char *member) { return sp::cached_attr("ruko.db.events", "Events").attr(member); }
py::object log() { return sp::logger(kModule); }
py::str text(py::handle o) { return py::str(o); }

template <typename... Args> void fire(const char *event, Args &&...args) {
    sp::cached_attr("ruko.db.events", "handle_event")(events(event), std::forward<Args>(args)...);
}
void announce(py::object row) { fire("DB_RECORD_CREATED", row); }

void commit(py::object s) { s.attr("commit")(); }


py::object utc_now() {
    py::object datetime = sp::cached_attr("datetime", "datetime");
    py::object utc = sp::cached_attr("datetime", "timezone").attr("utc");
    return datetime.attr("now")(utc).attr("replace")(py::arg("tzinfo") = py::none());
}

py::object query(py::object s, py::object record_type, py::dict filters) {
    return s.attr("query")(record_type).attr("filter_by")(**filters);
}

// Where duplicate rows exist (made before the look-ups locked), the one with the lowest key.
py::object get_record(py::object s, py::object record_type, py::dict filters) {
    return models::base::first_by_key(query(s, record_type, filters), record_type);
}

py::object get_or_create(py::object s, py::object record_type, py::dict filters) {
    return models::base::find_or_make(s, record_type, filters, [&] { return record_type(**filters); });
}

// The name of a metric or measure function, "" when there is none.
py::object function_name(py::object f) { return truthy(f) ? py::object(f.attr("__name__")) : py::object(py::str("")); }

// ---------------------------------------------------------------- finding and metric rows
// Each finding maps to its row's column values once; the row functions make records of them and
// the scan-finished handler inserts them in bulk.

// A pandas Timestamp or Timedelta as nanoseconds (since 1970-01-01 UTC for a Timestamp), read in
// its own unit: a date beyond 2262 has no nanosecond count of 64 bits but still a float.
double nanoseconds(py::handle stamp) {
    std::string unit = py::str(stamp.attr("unit")).cast<std::string>();
    double per_unit = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1.0;
    return sp::as_double(stamp.attr("asm8").attr("astype")("int64")) * per_unit;
}

}  // namespace

// A finding's value as a Float column stores it. Findings keep the data's own values (the range
// of a date column holds dates, an expectation's bound may be a text), which the column cannot
// hold: a date-time goes in as nanoseconds since 1970-01-01 (the unit of the data-profile rows;
// UTC for a zoned one), a time span as nanoseconds, a numpy number as a float, and a missing date
// or value and a text as NaN. None stays empty; anything else is handed on as it is.
py::object float_cell(py::handle value) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (v.is_none() || sp::is_exact_float(v) || sp::is_exact_int(v)) return v;
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    if (py::isinstance<py::str>(v) || v.is(sp::cached_attr("pandas", "NaT")) || v.is(sp::cached_attr("pandas", "NA")))
        return nan;
    auto is_a = [&](const char *module, const char *type) { return py::isinstance(v, sp::cached_attr(module, type)); };
    const char *pandas_type = is_a("datetime", "date") || is_a("numpy", "datetime64")      ? "Timestamp"
                              : is_a("datetime", "timedelta") || is_a("numpy", "timedelta64") ? "Timedelta"
                                                                                               : nullptr;
    if (pandas_type) {
        py::object stamp = sp::cached_attr("pandas", pandas_type)(v);
        return stamp.is(sp::cached_attr("pandas", "NaT")) ? nan : py::float_(nanoseconds(stamp));
    }
    if (is_a("numpy", "number") || is_a("numpy", "bool_")) return py::float_(sp::as_double(v));
    return v;
}

namespace {

// A collection's items in a stored row's order: a set's by their texts (then their types' names),
// since a set of texts iterates in an order that changes with the interpreter's hash seed; any
// other collection's as it iterates.
py::list stored_order(py::handle items) {
    if (!PyAnySet_Check(items.ptr())) return py::list(py::reinterpret_borrow<py::object>(items));
    struct Item {
        std::string text, type;
        py::object value;
    };
    std::vector<Item> sorted;
    for (py::handle item : items)
        sorted.push_back({text(item).cast<std::string>(), sp::type_name(item), py::reinterpret_borrow<py::object>(item)});
    std::sort(sorted.begin(), sorted.end(),
              [](const Item &a, const Item &b) { return std::tie(a.text, a.type) < std::tie(b.text, b.type); });
    py::list out;
    for (const Item &item : sorted) out.append(item.value);
    return out;
}

py::dict segment_values(py::object segment) {
    std::string tags = ":";
    for (py::handle tag : stored_order(segment.attr("tags")))
        tags += py::reinterpret_borrow<py::str>(tag).cast<std::string>() + ":";
    if (tags.size() == 1) tags = "::";
    py::dict v;
    v["name"] = text(segment.attr("name"));
    v["business_rule"] = text(segment.attr("business_rule"));
    v["volume"] = float_cell(segment.attr("volume"));
    v["volume_percent_total"] = float_cell(segment.attr("volume_percent_total"));
    v["metric_tag"] = py::str(tags);
    return v;
}

// The issue's columns but its segment.
py::dict issue_values(py::object issue) {
    auto or_empty = [](py::object o) { return truthy(o) ? o : py::object(py::str("")); };
    auto text_or_empty = [](py::object o) { return o.is_none() ? py::str("") : text(o); };
    py::object threshold = issue.attr("threshold");
    py::dict v;
    v["issue"] = text(issue.attr("name"));
    // Column names are stored as text whatever their type (a MultiIndex column is a tuple).
    v["feature"] = text(or_empty(issue.attr("feature")));
    v["metric"] = function_name(issue.attr("metric"));
    v["metric_value"] = float_cell(issue.attr("metric_value"));
    v["measure"] = function_name(issue.attr("measure"));
    v["measure_value"] = float_cell(issue.attr("measure_value"));
    v["lower_threshold"] = float_cell(threshold[py::int_(0)]);
    v["upper_threshold"] = float_cell(threshold[py::int_(1)]);
    v["value"] = text_or_empty(issue.attr("value"));
    v["record"] = text_or_empty(issue.attr("record"));
    return v;
}

py::dict aggregate_values(py::object aggregate) {
    py::object threshold = aggregate.attr("threshold");
    py::dict v;
    v["issue_name"] = text(aggregate.attr("name"));
    v["feature_count"] = py::len(aggregate.attr("features"));
    v["segment_count"] = py::len(aggregate.attr("segments"));
    v["issues_tested_count"] = float_cell(aggregate.attr("total_issues_tested"));
    v["issues_found_count"] = float_cell(aggregate.attr("issues_found"));
    v["metric"] = function_name(aggregate.attr("metric"));
    v["measure"] = function_name(aggregate.attr("measure"));
    v["lower_threshold"] = float_cell(threshold[py::int_(0)]);
    v["upper_threshold"] = float_cell(threshold[py::int_(1)]);
    v["params"] = stored_order(aggregate.attr("features"));
    return v;
}

py::dict metric_values(py::object metric_dict) {
    py::list items(metric_dict.attr("items")());
    if (items.empty()) sp::raise_value_error("Empty Metric: " + text(metric_dict).cast<std::string>());
    py::tuple entry = items[0];
    py::object name = entry[0], value = entry[1];
    py::dict v;  // every row of a batch has the same columns
    v["name"] = name;
    for (const char *column : {"value", "privileged", "unprivileged"}) v[column] = py::none();
    if (py::isinstance<py::float_>(value)) {
        v["value"] = float_cell(value);
    } else if (py::isinstance<py::tuple>(value) && py::len(value) == 4) {
        v["privileged"] = float_cell(value[py::int_(1)]);
        v["unprivileged"] = float_cell(value[py::int_(3)]);
    } else {
        sp::raise_value_error("Metric " + text(name).cast<std::string>() + " has unknown value: " +
                              py::repr(value).cast<std::string>() + " (expected float or tuple)");
    }
    return v;
}

py::object create_segment_record(py::object segment) { return record("Segment")(**segment_values(segment)); }

py::object create_issue_record(py::object segments, py::object issue) {
    py::dict v = issue_values(issue);
    py::str wanted = text(issue.attr("segment"));
    v["segment"] = py::none();
    for (py::handle row : segments)
        if (text(row.attr("name")).equal(wanted)) {
            v["segment"] = row;
            break;
        }
    return record("Issue")(**v);
}

py::object create_issueaggregate_record(py::object aggregate) {
    return record("IssueAggregate")(**aggregate_values(aggregate));
}

py::object create_metric_record(py::object metric_dict) { return record("Metric")(**metric_values(metric_dict)); }

py::object get_metric_from_pipeline(py::object pipeline, py::object metric_type) {
    if (pipeline.is_none()) return py::list();
    py::object by_pipeline = pipeline.attr("store").attr("get")(text(metric_type) + py::str("_metrics"), py::dict());
    py::object name = pipeline.attr("name");
    if (by_pipeline.attr("__contains__")(name).cast<bool>()) return by_pipeline[name];
    return py::list();
}

// ---------------------------------------------------------------- scans

py::object scan_started(py::object snapshot, py::object scan_ref, py::object scan_type) {
    return storing("scan", [&](py::object s) {
        py::dict kind_filter;
        kind_filter["name"] = scan_type.attr("value");
        py::object kind = get_or_create(s, record("ScanType"), kind_filter);
        py::dict by_snapshot;
        by_snapshot["snapshot_id"] = snapshot.attr("id");
        // Counted under the insert lock: scans of one snapshot started at once get consecutive numbers.
        models::base::lock_for_insert(s, record("Scan"));
        long long number = query(s, record("Scan"), by_snapshot).attr("count")().cast<long long>() + 1;
        py::object row = record("Scan")(py::arg("name") = "Scan " + std::to_string(number),
                                        py::arg("snapshot_id") = snapshot.attr("id"), py::arg("start_time") = utc_now(),
                                        py::arg("status") = record("ScanStatus").attr("STARTED"), py::arg("type") = kind);
        s.attr("add")(row);
        commit(s);
        scan_ref[py::str("scan")] = row;
        announce(row);
    });
}


// Column values of one finding row of the scan, with a new id made before the insert.
py::dict scan_row(py::dict values, py::object scan_id) {
    values["id"] = sp::cached_attr("shortuuid", "uuid")();
    values["scan_id"] = scan_id;
    return values;
}

void insert_rows(py::object s, const char *record_name, py::list rows) {
    if (rows.empty()) return;
    s.attr("execute")(sp::cached_attr("sqlalchemy", "insert")(record(record_name).attr("__table__")), rows);
}

double seconds_now() { return sp::cached_attr("time", "monotonic")().cast<double>(); }

// Whether `error` is SQLite's refusal to write while another connection holds the database's
// lock, as the driver raised it or as `storing` names it.
bool is_sqlite_lock_refusal(py::handle error) {
    if (!py::isinstance(error, sp::cached_attr("sqlalchemy.exc", "OperationalError"))) return false;
    py::object original = error.attr("orig");
    return py::isinstance(original, sp::cached_attr("sqlite3", "OperationalError")) &&
           py::str(original).cast<std::string>().find("locked") != std::string::npos;
}

// Whether `e` is that refusal as the driver raised it (not yet named by `storing`, whose error
// has the refusal as its cause).
bool is_locked(const py::error_already_set &e) {
    py::object sqlalchemy_error = sp::cached_attr("sqlalchemy.exc", "OperationalError");
    return is_sqlite_lock_refusal(e.value()) && !py::isinstance(e.value().attr("__cause__"), sqlalchemy_error);
}

// The refusal `e` raised again as its own class, saying what could not be recorded where and how
// long the lock was waited for, with `e` as its cause.
[[noreturn]] void raise_locked(const py::error_already_set &e, const char *what, double waited) {
    py::object original = e.value();
    std::string message = std::string("The ") + what + " could not be recorded in the database " +
                          models::session::masked_dsn() + ": another connection held its write lock for more than " +
                          py::str(sp::builtin("round")(waited, 1)).cast<std::string>() + " s (" +
                          py::str(original.attr("orig")).cast<std::string>() + ")";
    py::object inner = py::type::of(original.attr("orig"))(message);
    py::object error = py::type::of(original)(original.attr("statement"), original.attr("params"), inner);
    error.attr("__cause__") = original;
    sp::raise_exception(error);
}

// Takes the database's write lock for the session's transaction on SQLite, waiting at most
// `seconds` for another connection to release it: the connection's own wait is shortened for
// that one statement and then given back, before the connection can return to the pool.
void lock_within(py::object s, double seconds) {
    py::object driver = s.attr("connection")().attr("connection").attr("dbapi_connection");
    auto set_wait = [&](long long milliseconds) {
        driver.attr("execute")("PRAGMA busy_timeout = " + std::to_string(milliseconds));
    };
    long long own = driver.attr("execute")("PRAGMA busy_timeout").attr("fetchone")()[py::int_(0)].cast<long long>();
    set_wait(std::min(own, static_cast<long long>(std::max(0.0, seconds) * 1000.0)));
    try {
        models::base::lock_for_insert(s, record("Scan"));
    } catch (...) {
        set_wait(own);
        throw;
    }
    set_wait(own);
}

// Runs `write` (which adds rows and commits) again after a rollback while another connection
// holds SQLite's write lock, until SCAN_RECORD_WAIT seconds have passed since the first try: each
// try waits for the lock only as long as is left of them. Then the last refusal passes on.
void retrying_while_locked(py::object s, const std::function<void()> &write) {
    bool sqlite = s.attr("get_bind")().attr("dialect").attr("name").cast<std::string>() == "sqlite";
    double started = seconds_now();
    double budget = py::float_(sp::import(kModule).attr("SCAN_RECORD_WAIT")).cast<double>();
    for (;;) {
        try {
            if (sqlite) lock_within(s, budget - (seconds_now() - started));
            write();
            return;
        } catch (py::error_already_set &e) {
            if (!is_locked(e)) throw;
            s.attr("rollback")();
            // A wait shorter than a millisecond is none: SQLite counts its wait in milliseconds.
            if (budget - (seconds_now() - started) < 0.001) throw;
            log().attr("warning")("The database is locked by another connection; trying again to record the scan");
        }
    }
}

// The scan's findings go in as batched inserts of prepared rows, in the same transaction as the
// scan row: thousands of issues would take the object mapper seconds to flush one by one.
py::object scan_finished(py::object scan_record, py::object pipelines, py::object scan_function) {
    return storing("scan", [&](py::object s) {
        py::object scan_id = scan_record.attr("id");
        py::object end_time = utc_now();
        scan_record.attr("end_time") = end_time;
        py::object complete = sp::cached_attr("ruko.pipeline", "PipelineState").attr("COMPLETE");
        bool all_complete = true;
        for (py::handle p : pipelines)
            if (!py::object(p.attr("state")).equal(complete)) all_complete = false;
        scan_record.attr("status") = record("ScanStatus").attr(all_complete ? "COMPLETED" : "FAILED");

        py::object find_parent = sp::cached_attr("ruko.pipeline_output", "find_segment_parent");
        py::list segment_rows;
        py::dict first_by_name;  // an issue's segment is the scan's first segment row of its name
        for (py::handle p : pipelines) {
            py::object segments = p.attr("get_segments")();
            py::dict by_rule;  // this pipeline's rows by business rule: parents come from the same pipeline
            for (py::handle segment : segments) {
                py::dict row = scan_row(segment_values(py::reinterpret_borrow<py::object>(segment)), scan_id);
                row["parent_id"] = py::none();
                by_rule[segment.attr("business_rule")] = row;
                first_by_name.attr("setdefault")(row["name"], row["id"]);
                segment_rows.append(row);
            }
            for (py::handle segment : segments) {
                py::object parent = find_parent(segment, segments);
                if (parent.is_none()) continue;
                by_rule[segment.attr("business_rule")]["parent_id"] = by_rule[parent.attr("business_rule")]["id"];
            }
        }

        py::list metric_rows, issue_rows, aggregate_rows;
        for (py::handle handle : pipelines) {
            py::object p = py::reinterpret_borrow<py::object>(handle);
            py::object metrics = p.attr("store").attr("get")("metrics", py::dict());
            for (auto item : py::dict(metrics)) {
                py::dict row;
                row["name"] = item.first;
                row["value"] = float_cell(item.second);
                row["privileged"] = py::none();
                row["unprivileged"] = py::none();
                metric_rows.append(scan_row(row, scan_id));
            }
            for (const char *kind : {"computed", "diff", "protected"})
                for (py::handle entry : get_metric_from_pipeline(p, py::str(kind)))
                    metric_rows.append(scan_row(metric_values(py::reinterpret_borrow<py::object>(entry)), scan_id));
            for (py::handle issue : p.attr("get_issues_output")()) {
                py::dict row = scan_row(issue_values(py::reinterpret_borrow<py::object>(issue)), scan_id);
                row["segment_id"] = first_by_name.attr("get")(text(issue.attr("segment")));
                issue_rows.append(row);
            }
            for (py::handle aggregate : p.attr("get_aggregate_issues")())
                aggregate_rows.append(scan_row(aggregate_values(py::reinterpret_borrow<py::object>(aggregate)), scan_id));
        }

        py::object configuration = py::none();
        if (!scan_function.is_none()) configuration = sp::cached_attr("ruko.config", "get_function_config")();
        if (configuration.is_none()) configuration = sp::cached_attr("ruko.config", "get_config")();
        py::object status = scan_record.attr("status");
        auto write = [&] {
            scan_record.attr("end_time") = end_time;
            scan_record.attr("status") = status;
            scan_record.attr("config") = record("ScanConfig")(py::arg("config") = configuration);
            s.attr("add")(scan_record);
            insert_rows(s, "Segment", segment_rows);
            insert_rows(s, "Metric", metric_rows);
            insert_rows(s, "Issue", issue_rows);
            insert_rows(s, "IssueAggregate", aggregate_rows);
            commit(s);
        };
        retrying_while_locked(s, write);
        announce(scan_record);
    });
}

// ---------------------------------------------------------------- snapshots

py::dict data_filters(py::object dataset) {
    py::object name = dataset.attr("name");
    py::dict filters;
    filters["name"] = (!name.is_none() && name.equal(py::str(""))) ? py::object(dataset.attr("id")) : name;
    filters["hash"] = dataset.attr("overall_checksum");
    return filters;
}

py::object store_created_snapshot(py::object snapshot) {
    return storing("snapshot", [&](py::object s) {
        py::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
        py::dict base_filters = data_filters(base);
        py::object base_row = get_or_create(s, record("Data"), base_filters);
        py::object comparison_row = py::none();
        if (!comparison.is_none()) {
            py::dict filters = data_filters(comparison);
            // Equal name and content: one row for both, never two equal rows.
            comparison_row = filters.equal(base_filters) ? base_row : get_or_create(s, record("Data"), filters);
        }
        py::object model_row = py::none();
        py::object model = snapshot.attr("model");
        if (!model.is_none()) {
            py::dict filters;
            filters["architecture"] = model.attr("NAME");
            filters["label"] = model.attr("model_label");
            model_row = get_or_create(s, record("Model"), filters);
        }
        py::object row = record("Snapshot")(
            py::arg("name") = snapshot.attr("name"), py::arg("pipeline_id") = snapshot.attr("pipeline_id"),
            py::arg("run_id") = snapshot.attr("run_id"), py::arg("data") = base_row,
            py::arg("comparison_data") = comparison_row, py::arg("model") = model_row,
            py::arg("project_id") = snapshot.attr("project").attr("id"), py::arg("stage") = snapshot.attr("stage"),
            py::arg("status") = snapshot.attr("status"),
            py::arg("significant_features") = py::str(",").attr("join")(snapshot.attr("significant_features")));
        s.attr("add")(row);
        commit(s);
        snapshot.attr("id") = row.attr("id");
        announce(row);
    });
}

// Runs `fn` on the snapshot's dataset, then on its comparison dataset when there is one (logging
// `comparison_note` first, when given); a snapshot without a dataset only logs `missing`.
py::object on_snapshot_datasets(py::object snapshot, const char *missing, py::object fn,
                                const char *comparison_note = nullptr) {
    py::object dataset = snapshot.attr("dataset");
    if (dataset.is_none()) {
        log().attr("warning")(missing);
        return py::none();
    }
    fn(dataset);
    py::object comparison = snapshot.attr("comparison_dataset");
    if (!comparison.is_none()) {
        if (comparison_note) log().attr("info")(comparison_note);
        fn(comparison);
    }
    return py::none();
}

py::object record_distributions(py::object snapshot) {
    return on_snapshot_datasets(snapshot, "Dataset has no snapshot",
                                sp::cached_attr("ruko.charting", "generate_summary_histograms"));
}

py::object record_dataprofile(py::object snapshot) {
    if (!truthy(snapshot.attr("generate_data_profiles"))) return py::none();
    return on_snapshot_datasets(snapshot, "Snapshot has no base dataset",
                                sp::cached_attr("ruko.charting", "generate_data_profile"),
                                "Generating profile for comparison dataset");
}

// ---------------------------------------------------------------- projects and datasets

py::object store_created_project(py::object project) {
    return storing("project", [&](py::object s) {
        py::object row = record("Project").attr("to_db")(s, project);
        s.attr("add")(row);
        commit(s);
        project.attr("id") = row.attr("id");
        announce(row);
    });
}

// The project's row; a project known only from the dashboard gets a local row under its id.
py::object project_row(py::object s, py::object project) {
    py::object id = project.attr("id");
    if (!truthy(id)) sp::raise_value_error("The project has no id: it was never stored, so it cannot be updated.");
    py::object row = s.attr("get")(record("Project"), id);
    if (row.is_none()) {
        row = record("Project").attr("to_db")(s, project);
        row.attr("id") = id;
        s.attr("add")(row);
    }
    return row;
}

py::object store_updated_project(py::object project) {
    return storing("project", [&](py::object s) {
        py::object row = project_row(s, project);
        row.attr("name") = project.attr("name");
        row.attr("selection_criteria") = project.attr("_selection_criteria");
        commit(s);
        announce(row);
    });
}

py::object store_updated_kpis(py::object project) {
    return storing("project", [&](py::object s) {
        py::object row = project_row(s, project);
        commit(s);
        announce(row);
    });
}

py::object store_created_dataset(py::object dataset) {
    return storing("dataset", [&](py::object s) {
        py::object row = get_or_create(s, record("Data"), data_filters(dataset));
        py::object configuration = sp::cached_attr("ruko.config", "get_function_config")();
        if (configuration.is_none()) configuration = sp::cached_attr("ruko.config", "get_config")();
        // The label is filled in a copy: the loaded configuration stays as the user loaded it.
        configuration = sp::cached_attr("copy", "deepcopy")(configuration);
        if (py::isinstance<py::dict>(configuration) && configuration.attr("__contains__")("dataset").cast<bool>()) {
            py::object section = configuration["dataset"];
            if (py::isinstance<py::dict>(section) && section.attr("get")("label").is_none())
                section["label"] = dataset.attr("target_name");
        }
        // Under the insert lock every config this data row links is unlinked before the new one is
        // linked: stores at once in several processes leave one linked config, the newest.
        py::object config = record("DataConfig");
        models::base::lock_for_insert(s, config);
        s.attr("add")(row);
        s.attr("flush")();
        py::object table = config.attr("__table__");
        py::object linked = table.attr("c").attr("data_id").attr("__eq__")(row.attr("id"));
        s.attr("execute")(sp::cached_attr("sqlalchemy", "update")(table).attr("where")(linked).attr("values")(
            py::arg("data_id") = py::none()));
        s.attr("expire")(row, py::make_tuple("config"));
        row.attr("config") = config(py::arg("config_details") = configuration);
        commit(s);
        announce(row);
    });
}

py::object validate_permissions_to_run_pipeline(py::object project) {
    return models::session::releasing([&]() -> py::object {
        py::object s = session();
        py::object user = record("User").attr("get_current_user")(s);
        py::object id = project.attr("id");
        if (!truthy(id)) return py::none();
        project.attr("run_validated") = false;
        py::dict by_id;
        by_id["id"] = id;
        py::object row = query(s, record("Project"), by_id).attr("first")();
        if (row.is_none()) sp::raise_value_error("No stored project has the id " + text(id).cast<std::string>() + ".");
        bool owner = py::object(row.attr("owner_id")).equal(user.attr("id"));
        py::dict contributor;
        contributor["project_id"] = row.attr("id");
        contributor["user_id"] = user.attr("id");
        contributor["read_only"] = false;
        long long writers = query(s, record("Contributor"), contributor).attr("count")().cast<long long>();
        project.attr("run_validated") = owner || writers > 0;
        return py::none();
    });
}

py::object push_content_to_dashboard(py::object row) {
    // The dashboard client does nothing without a login; before it exists, nothing is sent.
    py::module_ saas = sp::import("ruko.saas");
    if (py::hasattr(saas, "submit_record_to_dashboard")) saas.attr("submit_record_to_dashboard")(row);
    return py::none();
}

// ---------------------------------------------------------------- registration

const std::pair<const char *, const char *> kRegistrations[] = {
    {"PROJECT_CREATED", "store_created_project"},
    {"PROJECT_UPDATED", "store_updated_project"},
    {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
    {"DB_RECORD_CREATED", "push_content_to_dashboard"},
    {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
    {"SNAPSHOT_CREATED", "store_created_snapshot"},
    {"SNAPSHOT_CREATED", "record_distributions"},
    {"SNAPSHOT_CREATED", "record_dataprofile"},
    {"SCAN_STARTED", "scan_started"},
    {"SCAN_FINISHED", "scan_finished"},
    {"SUMMARY_CREATED", "push_content_to_dashboard"},
    {"DATA_PROFILE_CREATED", "push_content_to_dashboard"},
    {"DATASET_CREATED", "store_created_dataset"},
};

}  // namespace

py::object storing(const char *what, const std::function<void(py::object)> &body) {
    py::object s = session();
    double started = seconds_now();
    try {
        body(s);
    } catch (py::error_already_set &e) {
        s.attr("rollback")();
        if (is_locked(e)) raise_locked(e, what, seconds_now() - started);
        throw;
    }
    models::session::release();
    return py::none();
}

void record_failed_scan(py::object scan_record, py::handle error) {
    // The database refused the scan's rows for another connection's write lock, and the time
    // to wait for it is spent: asking again would wait as long once more.
    if (!error.is_none() && is_sqlite_lock_refusal(error)) return;
    try {
        storing("scan", [&](py::object s) {
            s.attr("rollback")();  // what the error left pending is not the scan's to store
            py::object status = record("ScanStatus");
            if (!scan_record.attr("status").is(status.attr("STARTED"))) return;
            scan_record.attr("end_time") = utc_now();
            scan_record.attr("status") = status.attr("FAILED");
            s.attr("add")(scan_record);
            commit(s);
            announce(scan_record);
        });
    } catch (py::error_already_set &e) {
        log().attr("warning")("A scan that failed could not be marked failed in the database: %s", e.value());
    }
}

void publish(py::module_ m) {
    m.attr("__doc__") =
        "Handle events within the library, storing things to the database as needed, so that the database code "
        "stays apart from the data-science objects.";
    m.attr("log") = log();
    // Seconds a computed scan keeps trying to be recorded while another connection holds the
    // database's write lock (SQLite): its rows are never dropped for a lock held for a while.
    m.attr("SCAN_RECORD_WAIT") = 300.0;
    const char *lookup_doc = "Get an existing record or create a new one with the given kwargs";
    Params lookup{{"session"}, {"record_type"}, {"kwargs", sp::no_default(), sp::Kind::var_keyword}};
    auto def = [&](const char *name, Params params, sp::Body body, const char *doc = "") {
        sp::def(m, {name, kModule, "", doc, sp::signature(params)}, std::move(body));
    };
    def("get_or_create", lookup, [](const sp::Args &a) { return get_or_create(a["session"], a["record_type"], a["kwargs"]); },
        lookup_doc);
    def("get_record", lookup, [](const sp::Args &a) { return get_record(a["session"], a["record_type"], a["kwargs"]); },
        lookup_doc);
    def("push_content_to_dashboard", {{"record"}}, [](const sp::Args &a) { return push_content_to_dashboard(a["record"]); });
    def("create_segment_record", {{"asegment"}}, [](const sp::Args &a) { return create_segment_record(a["asegment"]); });
    def("create_issue_record", {{"segments"}, {"aissue"}},
        [](const sp::Args &a) { return create_issue_record(a["segments"], a["aissue"]); });
    def("create_issueaggregate_record", {{"aissue_aggregate"}},
        [](const sp::Args &a) { return create_issueaggregate_record(a["aissue_aggregate"]); });
    def("create_metric_record", {{"metric_dict"}}, [](const sp::Args &a) { return create_metric_record(a["metric_dict"]); });
    def("get_metric_from_pipeline", {{"pipeline"}, {"metric_type"}},
        [](const sp::Args &a) { return get_metric_from_pipeline(a["pipeline"], a["metric_type"]); });
    def("scan_started", {{"snapshot"}, {"scan_ref"}, {"scan_type"}},
        [](const sp::Args &a) { return scan_started(a["snapshot"], a["scan_ref"], a["scan_type"]); });
    def("scan_finished", {{"_"}, {"scan_record"}, {"pipelines"}, {"scan_function", py::none()}},
        [](const sp::Args &a) { return scan_finished(a["scan_record"], a["pipelines"], a["scan_function"]); });
    def("store_created_snapshot", {{"snapshot"}}, [](const sp::Args &a) { return store_created_snapshot(a["snapshot"]); });
    def("record_distributions", {{"snapshot"}}, [](const sp::Args &a) { return record_distributions(a["snapshot"]); });
    def("record_dataprofile", {{"snapshot"}}, [](const sp::Args &a) { return record_dataprofile(a["snapshot"]); });
    def("store_created_project", {{"project"}}, [](const sp::Args &a) { return store_created_project(a["project"]); },
        "Save newly created project to database");
    def("store_updated_project", {{"project"}}, [](const sp::Args &a) { return store_updated_project(a["project"]); },
        "Update a project record");
    def("store_updated_kpis", {{"project"}, {"kpis"}}, [](const sp::Args &a) { return store_updated_kpis(a["project"]); },
        "Update the KPIs on the project record");
    def("store_created_dataset", {{"adataset"}}, [](const sp::Args &a) { return store_created_dataset(a["adataset"]); },
        "Save newly created dataset to database");
    def("validate_permissions_to_run_pipeline", {{"project"}},
        [](const sp::Args &a) { return validate_permissions_to_run_pipeline(a["project"]); });

    sp::def(m, {"register_db_handlers", kModule, "", "", sp::signature({})}, [m](const sp::Args &) {
        py::object register_handler = sp::cached_attr("ruko.db.events", "register_handler");
        for (const auto &[event, handler] : kRegistrations) register_handler(events(event), m.attr(handler));
        return py::none();
    });
    sp::set_all(m, {"register_db_handlers"});
}

}  // namespace ruko::db::handlers
