// Lists of dataclass records (segments, issues, aggregates) as the dictionaries that pandas builds
// a data frame of.
#pragma once
#include <optional>

#include "ruko/support/support.h"

namespace ruko::support {

// The dictionaries that `dataclasses.asdict` makes of each record of a list or tuple, made
// natively: field names in field order, containers copied, every other value deep-copied as
// asdict copies it (a plain number, text or numpy number, which a copy would only duplicate, is
// taken as it is). Nothing when `records` holds anything this does not cover the way asdict does
// (a record that is not a dataclass instance, a nested record, a named tuple, a subclass of list,
// tuple or dict): the caller then leaves the records to pandas.
std::optional<py::list> record_dicts(py::handle records);

// pandas.DataFrame(records), the same frame built from record_dicts where it applies.
py::object records_frame(py::handle records);

}  // namespace ruko::support
