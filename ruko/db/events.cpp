/*
 * Maps events to the Python callables that react to them and calls those when an event is handled.
 * Registration sorts a handler by kind: bound methods go to a table of weak method references,
 * other callables to a weak set for the event, so neither keeps its handler alive. Handlers for
 * all events sit in a separate set with strong references. Handling an event runs the weak set,
 * then the bound methods, then the global handlers, in the calling thread. No exception is caught,
 * so the first handler that raises ends the dispatch.
 */
#include "ruko/db/events.h"

namespace ruko::db::events {
namespace sp = ruko::support;

namespace {

// Per-event registry: a weak set per event, plus weak method references for bound methods,
// which a weak set would drop at once (a bound method is a fresh object on every access).
struct Registry {
    // Whoever registers a plain function or other callable must hold it elsewhere; once collected,
    // it drops out of the set silently. Being a set, it promises no order among the handlers of
    // one event.
    py::dict event_handlers;   // EVENT_HANDLERS: event -> weakref.WeakSet
    py::dict method_handlers;  // event -> {(id(instance), function): weakref.WeakMethod}
    // Strong references: a handler stays until it is removed explicitly.
    py::set global_handlers;   // GLOBAL_HANDLERS
};

// Creates the set on first use, also when called from dispatch, so handling an event without
// handlers leaves an empty set under it.
py::object weak_set_for(Registry &r, py::handle event) {
    if (!r.event_handlers.contains(event)) r.event_handlers[event] = sp::cached_attr("weakref", "WeakSet")();
    return r.event_handlers[event];
}

bool is_bound_method(py::handle handler) {
    return py::isinstance(handler, sp::cached_attr("types", "MethodType"));
}

// The key makes registration idempotent: registering `a.run` twice leaves one entry, while `a.run`
// and `b.run` of two instances get two. An id can be reused after its object dies, so a dead
// instance's entry must not linger.
void register_method(Registry &r, py::handle event, py::handle handler) {
    if (!r.method_handlers.contains(event)) r.method_handlers[event] = py::dict();
    py::dict methods = r.method_handlers[event];
    py::object self = handler.attr("__self__");
    py::tuple key = py::make_tuple(sp::builtin("id")(self), handler.attr("__func__"));
    // The entry removes itself once its instance is collected.
    py::object remove = py::cpp_function([methods, key](py::handle) {
        if (methods.contains(key)) sp::delete_item(methods, key);
    });
    methods[key] = sp::cached_attr("weakref", "WeakMethod")(handler, remove);
}

}  // namespace

void publish(py::module_ m) {
    // `ruko.db.handlers` looks these members up by name as text, so a renamed member fails there
    // only at run time.
    sp::make_enum(m, "Events",
                  {
                      {"PROJECT_CREATED", py::str("project-created")},
                      {"PROJECT_UPDATED", py::str("project-updated")},
                      {"PROJECT_KPIS_UPDATED", py::str("project-kpis-updated")},
                      {"DB_RECORD_CREATED", py::str("db-record-created")},
                      {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", py::str("validate-permissions-to-run-pipeline")},
                      {"SNAPSHOT_CREATED", py::str("snapshot-created")},
                      {"SCAN_STARTED", py::str("scan-started")},
                      {"SCAN_FINISHED", py::str("scan-finished")},
                      {"SUMMARY_CREATED", py::str("summary-created")},
                      {"DATA_PROFILE_CREATED", py::str("data-profile-created")},
                      {"DATASET_CREATED", py::str("dataset-created")},
                      {"_TEST", py::str("test-event")},
                      {"_TEST2", py::str("test-event-2")},
                  });

    // Shared by the functions below, whose closures keep it alive.
    auto registry = std::make_shared<Registry>();
    // The module exposes the same dict, not a copy, so changes made to it in place affect
    // dispatch. Bound methods are not in it: clearing it leaves them registered.
    m.attr("EVENT_HANDLERS") = registry->event_handlers;
    m.attr("GLOBAL_HANDLERS") = registry->global_handlers;
    std::string module = m.attr("__name__").cast<std::string>();
    py::object events = m.attr("Events");

    sp::def(m,
            {"handle_event", module, "", "",
             sp::signature({{"event", sp::no_default(), sp::Kind::positional_or_keyword, events},
                            {"args", sp::no_default(), sp::Kind::var_positional}})},
            [registry](const sp::Args &a) -> py::object {
                py::object event = a["event"];
                py::tuple args = a["args"];
                // Walk the registered sets themselves: a change during the walk is an error.
                for (py::handle handler : weak_set_for(*registry, event)) handler(*args);
                if (registry->method_handlers.contains(event)) {
                    // A copy of the values, so an instance collected or a method registered during
                    // the calls cannot disturb the loop.
                    py::list methods(registry->method_handlers[event].attr("values")());
                    for (py::handle weak_method : methods) {
                        py::object bound = weak_method();
                        // `bound` holds the instance alive for the duration of the call.
                        if (!bound.is_none()) bound(*args);
                    }
                }
                // Global handlers get the event first: `handle_event(e, row)` calls `handler(row)`
                // above but `handler(e, row)` here.
                for (py::handle handler : registry->global_handlers) handler(event, *args);
                return py::none();
            });

    sp::def(m,
            {"register_handler", module, "", "",
             sp::signature({{"event_type", sp::no_default(), sp::Kind::positional_or_keyword, events},
                            {"handler"}})},
            [registry](const sp::Args &a) -> py::object {
                py::object event = a["event_type"], handler = a["handler"];
                if (is_bound_method(handler)) {
                    register_method(*registry, event, handler);
                } else {
                    weak_set_for(*registry, event).attr("add")(handler);
                }
                return py::none();
            });

    sp::def(m, {"add_global_handler", module, "", "", sp::signature({{"handler"}})},
            [registry](const sp::Args &a) -> py::object {
                registry->global_handlers.add(a["handler"]);
                return py::none();
            });

    sp::def(m, {"remove_global_handler", module, "", "", sp::signature({{"handler"}})},
            [registry](const sp::Args &a) -> py::object {
                py::object handler = a["handler"];
                py::hash(handler);  // an unhashable handler is an error, not an absence
                if (!registry->global_handlers.contains(handler)) return py::bool_(false);
                registry->global_handlers.attr("discard")(handler);
                return py::bool_(true);
            });

    sp::set_all(m, {"handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"});
}
}  // namespace ruko::db::events
