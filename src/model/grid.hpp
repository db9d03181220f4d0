// The precomputed grids: indexing a class's curves, building a grid on a
// pool of workers, and writing, checking and loading the grid files.
#pragma once

#include "model/nodegrid.hpp"

#include <optional>
#include <string>

namespace albimass {

struct dataclass;

/// The four bounds as number text, one per line: "xmin\nxmax\nymin\nymax\n".
std::string recttext(const rectclass& rect);

/// Fills bigindex, curves and allmass of `data` from its curve files; writes
/// the trace file "bigindex<name>.trace" in the data directory when
/// `writetrace` is set (workers index without writing it).
void indexcurves(dataclass& data, bool writetrace = true);

/// Builds and stores the grid of DA (DADB true) or DB: indexes its curves,
/// evaluates every node in parallel and writes "<name>.grid" and
/// "<name>.debug" in the data directory. `workers` is the pool size, 0 for
/// one worker per processor (other values serve benchmarks). Throws
/// std::runtime_error when the class has no kept curve point or a curve
/// file is malformed; files of an earlier build then stay as they were.
void buildgrid(bool DADB, unsigned workers = 0);

/// A copy of the indexes of `source` (sealed, see sealtree) for one grid
/// worker: the trees cannot be shared between threads, not even for queries.
dataclass copyclass(const dataclass& source);

/// A grid worker's start, once it holds its own indexes `own`: logs
/// "subprocess ready at time %f\n".
void subproc(const dataclass& own);

/// Loads "<name>.grid" from the data directory into rect and grid.
/// Throws std::runtime_error when the file cannot be read, a line breaks
/// the grid file format, the rectangle is not finite, reversed or empty, or
/// a node value is not finite or negative (the node count is not checked:
/// see checkgrid).
void readgrid(dataclass& data);

/// Why a grid file cannot be used with the current grid size, or no value
/// when it can: "DA.grid does not match grid size 200, rebuilding",
/// "DA.grid is damaged, rebuilding".
std::optional<std::string> checkgrid(const dataclass& data);

/// Builds both grids when forced or when a file is missing or unusable,
/// then loads both and sets dx and dy.
void initgrids();

}  // namespace albimass
