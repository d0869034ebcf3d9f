// ruko.pipelines.eda_pipeline: the exploratory bias analysis. `BiasEDAPipeline` runs one
// `GetEDASegmentsStep`, which grows an exploratory tree over the sensitive features and keeps
// its summary table in the store; the Hellinger distance with a permutation significance is
// the metric for a categorical target.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::eda_pipeline {
void publish(py::module_ m);
}
