#include "ruko/snapshot_stage.h"

namespace ruko::snapshot_stage {
namespace sp = ruko::support;

void publish(py::module_ m) {
    // Plain enumerations: a member equals only itself, never its number; it is stored by name.
    sp::make_enum(m, "SnapshotStage", {{"PRE_PRODUCTION", py::int_(0)}, {"PRODUCTION", py::int_(1)}});
    sp::make_enum(m, "SnapshotStatus", {{"INITIAL", py::int_(0)}, {"FINAL", py::int_(1)}});
}
}  // namespace ruko::snapshot_stage
