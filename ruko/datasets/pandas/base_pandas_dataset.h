// ruko.datasets.pandas.base_pandas_dataset: the table-backed implementation of the dataset
// interface (`BasePandasDatasetMixin`) and the restricted condition evaluator `query_eval`.
#pragma once
#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "ruko/support/support.h"

namespace ruko::datasets::pandas::base_pandas_dataset {
void publish(py::module_ m);

// The published mixin class, for the concrete datasets written in C++.
py::object mixin_class();

// Whether `dataset` is a table-backed dataset whose `members` are the mixin's own (none
// overridden by its class or set on the instance), so that its stored tables may be read
// directly instead of through those members.
bool reads_natively(py::handle dataset, std::initializer_list<const char *> members);

// The tables of a dataset without predictions, laid out by the code that builds it: all rows of
// the features (`all_features`, `x` its three parts as row views) and of the features with the
// target (`all_data`), and the three parts of a table of the features, the target and the columns
// the concrete dataset adds (`joined`). A dataset constructed natively with a layout from exactly
// the tables `x` (the same objects) keeps these instead of building its own; it then holds the
// same values, dtypes, labels and row numbers as one built from copies.
struct Layout {
    py::object all_features, all_data;
    std::array<py::object, 3> x, joined;
};

// How a dataset constructed natively holds the tables it is given. One constructed from Python
// (or through a constructor put in place of ours) gets the defaults: copies of what it is given,
// checksums computed at once.
struct Construction {
    // Parts that are consecutive rows of one large table are stacked over that table's memory
    // instead of copied: only for tables ruko has just made, which no caller holds.
    bool shares_rows = false;
    // A dataset that hashes its parts computes its checksums on the first read of `checksum`,
    // `overall_checksum` or `history` (same values), leaving `_checksum` None until then.
    bool defers_checksums = false;
    // Tables laid out by the caller (see Layout), or nullptr.
    const Layout *layout = nullptr;
    bool is_default() const { return !shares_rows && !defers_checksums && !layout; }
};

// The method a dataset class that defers its checksums defines to fill them.
inline constexpr const char *kFillDeferredChecksums = "_fill_deferred_checksums";
// The instance field of a scan's view of a dataset (a copy with other tables) that holds the
// dataset itself: while the dataset's checksums are deferred, the view's come from it.
inline constexpr const char *kScanSource = "_scan_source";
// `field` of a dataset ("_checksum", "_overall_checksum", "_history"), its checksums filled first.
py::object filled_checksum_field(py::object self, const char *field);

// One empty condition cache per segment, no native evaluators yet (made on first use) and empty
// per-instance memos.
void store_empty_caches(py::object self);

// Runs the mixin's constructor on `self` with the keyword arguments `kwargs`: natively with `how`
// when `how` has something to say and the mixin's constructor is the one published here, else as
// a call from Python. True when the dataset took the layout of `how`.
bool init_mixin(py::object self, py::dict kwargs, const Construction &how);
// Whether BasePandasDataset.__init__ is still the one published here.
bool own_init();
// The body of a dataset class's published __init__, given the bound arguments and `how`.
using InitBody = std::function<void(const support::Args &, const Construction &)>;
// An instance of `cls` as cls(**kwargs) makes it, but with `how` handed to its constructor:
// `init` (the body of `published`, the class's own __init__) runs with the bound arguments. Made
// by cls(**kwargs) when `how` is the default, cls.__init__ is not `published` or the mixin's
// constructor is not the one published here (a constructor put in place of ours gets the
// arguments as a call from Python gives them).
py::object construct(py::object cls, py::handle published, py::dict kwargs, const Construction &how, const InitBody &init);

// What `features<suffix>` (suffix "_training", "_validation", ...) of one of our datasets selects:
// the dataset's own table and the positions of the feature columns, so that a caller reading
// column by column needs no copy of the whole table. Nothing when the dataset is not one of
// ours or its class defines that property anew.
std::optional<std::pair<py::object, py::object>> feature_table(py::object dataset, const std::string &suffix);
}  // namespace ruko::datasets::pandas::base_pandas_dataset
