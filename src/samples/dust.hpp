// What the sample loop needs to deredden samples (--ebv) beyond the grids.
#pragma once

#include "model/extinction.hpp"

namespace albimass {

/// The extinction tables and their coefficients at the run's R_V; the log g
/// of each node comes from the six quantities of the classes' nodes (opened
/// with them).
struct dustgrids {
  const extinctiontables* tables = nullptr;
  extinctionslice slice;
};

}  // namespace albimass
