// ruko.pipelines.debias_pipeline: the debias pipeline, which runs bias-source identification,
// a repair of the training data, or both, over a data pipeline's store and model and reports
// metrics, changed predictions and KPIs; and the step of the repair evaluation.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::debias_pipeline {
void publish(py::module_ m);

// The segment lookup that the debias and the evaluation pipeline share: the store's segment
// labels, and the training rows of one labelled segment.
void add_segment_lookup(support::ClassBuilder &c, const char *all_labels_doc, const char *by_label_doc);
}  // namespace ruko::pipelines::debias_pipeline
