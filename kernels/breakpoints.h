// Bin edges of the root-cause drift scans for one numeric column pooled over a base and a
// comparison dataset. Pure C++.
#pragma once
#include <vector>

namespace ruko::kernels {

// Scott's bin width w = 3.49 * spread / rows^(1/3) gives n = (hi - lo) / w bins (at most
// max_bins; past that the width grows instead); the edges are lo + i * (hi - lo) / n for
// i = 0 .. ceil(n): bins of one width from the minimum, the last edge at or just past the
// maximum, so both samples of every segment bin alike and every value falls in a bin. Returns
// false, leaving `edges` empty, when n is not a positive finite number (no spread, no values).
bool drift_breakpoints(double spread, double rows, double lo, double hi, long max_bins, std::vector<double> &edges);

}  // namespace ruko::kernels
