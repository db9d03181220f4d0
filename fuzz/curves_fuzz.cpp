// Fuzz target: curve files through reading, cleaning, indexing and the
// interpolation between curves.
//
// Input: a byte for the number of files (1 to 3), a byte per file for its
// name, the files' texts separated by NUL bytes, then query points as raw
// doubles (pairs of 8 bytes), so coordinates range over every double,
// infinities and NaN included. Points on and beside the curves are asked
// too. A malformed file must fail with std::runtime_error; a value pair
// with a finite mass must lie between the lightest and the heaviest curve;
// and a grid worker's copy of the indexes must answer exactly like them.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fuzzkit.hpp"
#include "model/grid.hpp"
#include "model/index.hpp"

using namespace albimass;
namespace fs = std::filesystem;

namespace {

// Two names give the same mass, one file lies in a subfolder.
const char* const names[] = {"06DA.dat", "08DA.dat", "1DA.dat", "060DA.dat", "sub/07DA.dat",
                             "129DA.dat"};

bool sameoutcome(const outcome& a, const outcome& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof *a) == 0;  // NaN answers compare too
}

void ask(curveset& data, curveset& copy, double x, double y) {
  outcome got = interpolate(data, x, y);
  fuzzkit::check(sameoutcome(got, interpolate(copy, x, y)),
                 "a copy of the indexes answers otherwise");
  if (!got || !std::isfinite(got->first) || got->first == 0.0) return;
  double lo = data.allmass.front();
  double hi = data.allmass.back();
  double slack = 1e-9 * std::max(std::fabs(lo), std::fabs(hi));
  fuzzkit::check(got->first >= lo - slack && got->first <= hi + slack,
                 "an interpolated mass outside the masses of the curves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 200000) return 0;
  fuzzkit::bytes in(bytes, size);
  args = startsettings();
  args.data = fuzzkit::scratch().string();
  fuzzkit::quietlog();
  fs::path classdir = fuzzkit::scratch() / "DA";
  fs::remove_all(classdir);
  fs::create_directories(classdir / "sub");

  int files = 1 + in.take() % 3;
  std::vector<const char*> chosen;
  for (int k = 0; k < files; ++k) chosen.push_back(names[in.take() % std::size(names)]);
  for (const char* name : chosen) fuzzkit::writefile(classdir / name, in.upto('\0'));

  curveset data;
  try {
    data = indexcurves("DA", classdir, args.log);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (data.allmass.empty()) return 0;
  sealtree(data.bigindex);
  for (auto& [mass, c] : data.curves) sealtree(c.index);
  curveset copy = copycurves(data);

  for (int k = 0; k < 6 && in.rest.size() >= 16; ++k) {
    double xy[2];
    std::memcpy(xy, in.rest.data(), sizeof xy);
    in.rest.remove_prefix(sizeof xy);
    ask(data, copy, xy[0], xy[1]);
  }
  int asked = 0;
  for (const auto& [mass, c] : data.curves) {
    for (size_t k = 0; k < c.points.size() && asked < 24; k += 1 + c.points.size() / 4) {
      const point& p = c.points[k];
      ask(data, copy, p.x, p.y);
      ask(data, copy, p.x + 0.01, p.y + 0.05);
      ask(data, copy, p.x - 0.01, p.y - 0.05);
      asked += 3;
    }
  }
  args = startsettings();
  return 0;
}
