// ruko.pipelines.infer_protected_pipeline: the data pipeline for data without a recorded
// protected attribute. Its first step infers a two-class attribute per record key from a linked
// feature by naive Bayes and writes it into the dataset's protected values.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::infer_protected_pipeline {
void publish(py::module_ m);
}
