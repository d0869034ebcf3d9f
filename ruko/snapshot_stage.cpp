#include "ruko/snapshot_stage.h"

namespace ruko::snapshot_stage {
namespace sp = ruko::support;

// Plain enumerations: a member equals only itself, never its number, so a stage and a status
// with the same number stay apart. Stored and sent as member names.
void publish(py::module_ m) {
    sp::make_enum(m, "SnapshotStage", {{"PRE_PRODUCTION", py::int_(0)}, {"PRODUCTION", py::int_(1)}});
    sp::make_enum(m, "SnapshotStatus", {{"INITIAL", py::int_(0)}, {"FINAL", py::int_(1)}});
}

}  // namespace ruko::snapshot_stage
