// The seventeen scan operations of ruko.snapshots.Snapshot and the frame every scan follows:
// checks, SCAN_STARTED (whose handler creates the scan row and returns it in a holder map),
// pipelines built and run, SCAN_FINISHED, and the findings of one pipeline as three tables. A
// scan never writes rows itself: the database handlers do, and mark failed the row of a scan that
// raises after its start.
#pragma once
#include "ruko/support/support.h"

namespace ruko::snapshot_scans {

// Adds the scan operations to the Snapshot class being built, each wrapped in `decorate` (the
// decorator that fills arguments left out from the configuration).
void define_scans(support::ClassBuilder &c, py::object decorate);

// Fires `event` of ruko.db.events with `args`.
void fire(const char *event, const std::vector<py::object> &args);
// The three findings tables (segments, issues, aggregate issues) of an output triple.
py::object output_to_dataframe(py::object output);
// `cls(**keywords, **extras)`, with the interpreter's error for a keyword given twice.
py::object construct(py::object cls, py::dict keywords, py::handle extras = py::none());

// Annotations the scans and the snapshot record share.
inline py::object text_type() { return support::builtin("str"); }
inline py::object optional(py::object t) { return support::typing("Optional")[t]; }
inline py::object list_of(py::object t) { return support::typing("List")[t]; }
inline py::object snapshot_class() { return support::cached_attr("ruko.snapshots", "Snapshot"); }

}  // namespace ruko::snapshot_scans
