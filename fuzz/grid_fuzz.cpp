// Fuzz target: the grid file loader, readgrid with checkgrid, and lookups
// in whatever grid it accepts.
//
// Input: one byte for the grid size (1 to 8), then the file's bytes. The
// loader and the check must agree on what is damaged; a grid that passes
// the check holds exactly n * n nodes; and a lookup inside it gives a mass
// between the smallest and the largest node mass, or 0.0.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "fuzzkit.hpp"
#include "model/grid.hpp"
#include "samples/loop.hpp"

using namespace albimass;

namespace {

void lookups(const dataclass& data) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  bool tame = true;  // every node finite and small enough that sums cannot overflow
  for (const auto& [mass, teff] : data.grid) {
    tame = tame && std::fabs(mass) < 1e300 && std::fabs(teff) < 1e300;
    lo = std::min(lo, mass);
    hi = std::max(hi, mass);
  }
  const rectclass& r = data.rect;
  const double xs[] = {r.xmin, (r.xmin + r.xmax) / 2, r.xmin + 1.5 * data.dx, r.xmax,
                       std::nextafter(r.xmax, -INFINITY), -r.xmin, 1e308};
  const double ys[] = {r.ymin, (r.ymin + r.ymax) / 2, r.ymin + 0.5 * data.dy, r.ymax,
                       std::nextafter(r.ymax, -INFINITY), NAN};
  for (double x : xs) {
    for (double y : ys) {
      sample s;
      s.bprp = x;
      s.gabs = y;
      addmass(s, data, args.grid);
      double mass = s.pairs[0];
      if (tame && mass != 0.0 && std::isfinite(lo)) {
        double slack = 1e-12 * std::max(std::fabs(lo), std::fabs(hi));
        fuzzkit::check(mass >= lo - slack && mass <= hi + slack,
                       "a looked-up mass outside the node masses");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::bytes in(data, size);
  args = startsettings();
  args.grid = 1 + in.take() % 8;
  args.data = fuzzkit::scratch().string();
  fuzzkit::writefile(fuzzkit::scratch() / "DA.grid", in.rest);

  dataclass grid("DA", "");
  std::string why;
  auto loaded = loadgrid("DA", args.data, args.grid, why);
  fuzzkit::check(loaded.has_value() == why.empty(), "loadgrid gives a value and a reason");
  if (!loaded) return 0;
  size_t n = static_cast<size_t>(args.grid);
  fuzzkit::check(loaded->nodes.size() == n * n, "a loaded grid has the wrong size");
  grid.rect = loaded->rect;
  grid.grid = std::move(loaded->nodes);
  grid.dx = (grid.rect.xmax - grid.rect.xmin) / static_cast<double>(n);
  grid.dy = (grid.rect.ymax - grid.rect.ymin) / static_cast<double>(n);
  lookups(grid);
  return 0;
}
