// The model families in the Python extension: the list of families and the
// making of a family's curves, as albimass-models families and tracks do.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "families.hpp"

namespace py = pybind11;
using namespace albimass;

namespace {

using familyrow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                             std::string, std::string, double, double, bool>;

std::vector<familyrow> listfamilies(const std::string& models) {
  std::vector<familyrow> rows;
  for (const familysummary& s : summarise(models)) {
    const family& f = *s.f;
    std::string atmospheres = f.da.empty() ? "DB (DA from bedard2020)"
                              : f.db.empty() ? "DA (DB from bedard2020)"
                                             : "DA, DB";
    rows.emplace_back(f.name, f.reference, f.core, f.hlayer, atmospheres, s.damasses,
                      s.dbmasses, s.teffmin, s.teffmax, s.available);
  }
  return rows;
}

// Writes DIR/DA, DIR/DB and DIR/family.txt; returns the log lines.
std::string makecurves(const std::string& spec, const std::string& passbands,
                       const std::string& models, const std::string& out, int points) {
  passband band = passbands == "dr2" ? passband::dr2 : passband::edr3;
  std::vector<part> parts = parsecomposite(spec);
  std::string log;
  std::filesystem::path dir = out;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  {
    py::gil_scoped_release release;
    for (bool hydrogen : {true, false}) {
      std::string cls = hydrogen ? "DA" : "DB";
      atmosphere atm = readatmosphere(atmospherefile(models, hydrogen));
      for (const track& t : selecttracks(parts, hydrogen, models)) {
        trackcurve c = curveoftrack(t, atm, band, points);
        if (c.outside > 0)
          log += t.file.filename().string() + ": " + std::to_string(c.outside) +
                 " models outside the " + cls + " atmospheres left out\n";
        files.emplace_back(dir / cls / familycurvename(c.mass, cls), curvetext(c.points));
      }
    }
    for (const std::string cls : {"DA", "DB"}) std::filesystem::create_directories(dir / cls);
    for (const auto& [file, text] : files) {
      std::ofstream o(file, std::ios::binary | std::ios::trunc);
      o << text;
      o.close();
      if (!o) throw std::runtime_error("cannot write " + file.string());
    }
    std::ofstream o(dir / "family.txt", std::ios::binary | std::ios::trunc);
    o << familyrecord(spec, band);
    o.close();
    if (!o) throw std::runtime_error("cannot write " + (dir / "family.txt").string());
  }
  return log;
}

}  // namespace

void addfamilies(py::module_& module) {
  module.def("families", &listfamilies, py::arg("models"));
  module.def("tracks", &makecurves, py::arg("spec"), py::arg("passbands"), py::arg("models"),
             py::arg("out"), py::arg("points") = 300);
}
