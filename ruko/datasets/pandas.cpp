/*
 * Exposes the two table-backed dataset classes on this package, taking them from their defining
 * modules, and lists both names through set_all.
 */
#include "ruko/datasets/pandas.h"

namespace ruko::datasets::pandas {
namespace sp = ruko::support;

void publish(py::module_ m) {
    m.attr("SimplePandasDataset") = sp::cached_attr("ruko.datasets.pandas.simple_pandas_dataset", "SimplePandasDataset");
    m.attr("BiasPandasDataset") = sp::cached_attr("ruko.datasets.pandas.bias_pandas_dataset", "BiasPandasDataset");
    sp::set_all(m, {"SimplePandasDataset", "BiasPandasDataset"});
}
}  // namespace ruko::datasets::pandas
