/*
 * Defaults rtree's special members where the SpatialIndex types are complete, as unique_ptr's
 * deleter requires.
 */
#include "util.hpp"

#include <spatialindex/SpatialIndex.h>

namespace albimass {

rtree::rtree() = default;
rtree::rtree(rtree&&) noexcept = default;
rtree& rtree::operator=(rtree&&) noexcept = default;
rtree::~rtree() = default;

}  // namespace albimass
