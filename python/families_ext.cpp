// The model families in the Python extension: the list of families and the
// making of a family's curves, as albimass-models families and tracks do.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/datafolder.hpp"
#include "base/folders.hpp"
#include "catalogue/estimate.hpp"
#include "catalogue/stars.hpp"
#include "families/families.hpp"
#include "model/marks.hpp"

#include <pybind11/numpy.h>

namespace py = pybind11;
using namespace albimass;

namespace {

using familyrow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                             std::string, std::string, double, double, bool>;

// Flattens the C++ summaries into plain tuples, so Python needs no bound class for a family.
std::vector<familyrow> listfamilies(const std::string& models) {
  std::vector<familyrow> rows;
  for (const familysummary& s : summarise(models)) {
    const family& f = *s.f;
    // An empty da or db means the family has no curves of its own for that class; the label then
    // names the family that fills the gap.
    std::string atmospheres = f.da.empty() ? "DB (DA from bedard2020)"
                              : f.db.empty() ? "DA (DB from bedard2020)"
                                             : "DA, DB";
    // The order must follow familyrow. Its first seven fields are all strings, so swapping two of
    // them would still compile and put text in the wrong column.
    rows.emplace_back(f.name, f.reference, f.core, f.hlayer, atmospheres, s.damasses,
                      s.dbmasses, s.teffmin, s.teffmax, s.available);
  }
  return rows;
}

// Writes DIR/DA, DIR/DB and DIR/family.txt, as albimass-models tracks does;
// returns the log lines.
std::string makecurves(const std::string& choice, const std::string& passbands,
                       const std::string& models, const std::string& out, int points) {
  // A name that namedpassband does not know falls back to edr3 instead of raising an error.
  passband band = namedpassband(passbands).value_or(passband::edr3);
  std::ostringstream log;
  // Everything after this line is plain C++; the returned string becomes a Python one only after
  // the GIL is held again.
  py::gil_scoped_release release;
  writefamily(choice, band, models, out, points, log);
  return log.str();
}

// Makes the installation of a family in `folder` (below the cache base
// `base`) when it holds none, whole (makewhole), every level the user's own
// and 0700; returns whether it was made here and the log lines. A folder
// that another account may control is a PermissionError.
py::tuple installfamily(const std::string& choice, const std::string& passbands,
                        const std::string& models, const std::string& folder,
                        const std::string& base, int points) {
  namespace fs = std::filesystem;
  passband band = namedpassband(passbands).value_or(passband::edr3);
  std::ostringstream log;
  bool made = false;
  std::string refused;
  {
    py::gil_scoped_release release;
    auto done = [](const fs::path& at) { return fs::is_regular_file(at / "data" / "family.txt"); };
    try {
      makeownfolder(base, fs::path(folder).parent_path());
      if (!done(folder)) {
        makewhole(
            folder,
            [&](const fs::path& building) {
              writefamily(choice, band, models, building / "data", points, log);
            },
            done);
        made = true;
      }
      makeownfolder(base, fs::path(folder) / "data");  // checked, whoever made it
    } catch (const foreignerror& e) {
      refused = e.what();
    }
  }
  if (!refused.empty()) {
    PyErr_SetString(PyExc_PermissionError, refused.c_str());
    throw py::error_already_set();
  }
  return py::make_tuple(made, log.str());
}

nodemarks makemarks(const model& m) {
  py::gil_scoped_release release;
  return marksof(m);
}

// The mark bits of each star in the class `which` gives (0 DA, 1 DB, 2 both
// combined, anything else none), at its place in DA (`xda`, `yda`) and in DB.
py::array_t<uint16_t> starmarks(const nodemarks& m, const py::array_t<double>& xda,
                                const py::array_t<double>& yda, const py::array_t<double>& xdb,
                                const py::array_t<double>& ydb, const py::array_t<int8_t>& which) {
  size_t count = static_cast<size_t>(which.size());
  for (const py::array_t<double>* a : {&xda, &yda, &xdb, &ydb})
    if (static_cast<size_t>(a->size()) != count)
      throw std::invalid_argument("the places and the classes differ in length");
  py::array_t<uint16_t> out(static_cast<py::ssize_t>(count));
  const double* x[2] = {xda.data(), xdb.data()};
  const double* y[2] = {yda.data(), ydb.data()};
  const int8_t* w = which.data();
  uint16_t* to = out.mutable_data();
  py::gil_scoped_release release;
  auto of = [&](const classmarks& c, size_t k, size_t i) {
    return starmark(c, x[k][i], y[k][i]);
  };
  for (size_t i = 0; i < count; ++i) {
    uint8_t bits = 0;
    if (w[i] == 0 || w[i] == 2) bits |= of(m.da, 0, i);
    if (w[i] == 1 || w[i] == 2) bits |= of(m.db, 1, i);
    to[i] = bits;
  }
  return out;
}

py::array_t<uint8_t> marksofnodes(const nodemarks& m, bool hydrogen) {
  const classmarks& c = hydrogen ? m.da : m.db;
  const std::vector<uint8_t>& marks = c.marks;
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(c.n), static_cast<py::ssize_t>(c.n)});
  std::copy(marks.begin(), marks.end(), out.mutable_data());
  return out;
}

}  // namespace

void addfamilies(py::module_& module) {
  py::class_<nodemarks>(module, "Marks");
  module.def("place_marks", &makemarks, py::arg("core"));
  module.def("star_marks", &starmarks, py::arg("marks"), py::arg("bp_rp_da"),
             py::arg("abs_g_da"), py::arg("bp_rp_db"), py::arg("abs_g_db"), py::arg("classes"));
  module.def("node_marks", &marksofnodes, py::arg("marks"), py::arg("hydrogen"));
  module.def("families", &listfamilies, py::arg("models"));
  module.def("helium_core_top", &heliumcoretop, py::arg("choice"), py::arg("hydrogen"));
  module.def("family_folder", [](const std::string& choice, const std::string& passbands) {
    return cachedfamilyname(choice, namedpassband(passbands).value_or(passband::edr3));
  }, py::arg("choice"), py::arg("passbands"));
  module.def("install_family", &installfamily, py::arg("choice"), py::arg("passbands"),
             py::arg("models"), py::arg("folder"), py::arg("base"), py::arg("points") = 300);
  module.def("cache_base", [] { return userbasefolders().cache.string(); });
  module.def("tracks", &makecurves, py::arg("choice"), py::arg("passbands"), py::arg("models"),
             py::arg("out"), py::arg("points") = 300);
}
