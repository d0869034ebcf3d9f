/*
 * Publishes the BiasParams record type into the given Python module, with five fields of which
 * only protected is given a type, str.
 */
#include "ruko/biasparams.h"

namespace ruko::biasparams {
namespace sp = ruko::support;

void publish(py::module_ m) {
    py::object str_type = sp::builtin("str");
    sp::RecordSpec spec;
    spec.name = "BiasParams";
    spec.fields = {
        {"protected", str_type},
        {"privileged"},
        {"unprivileged"},
        {"positive_outcome_label"},
        {"negative_outcome_label"},
    };
    sp::make_record(m, spec);
}
}  // namespace ruko::biasparams
