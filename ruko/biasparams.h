// ruko.biasparams: the bias parameters of a fairness analysis.
#pragma once
#include "ruko/support/support.h"

namespace ruko::biasparams {
void publish(py::module_ m);
}
