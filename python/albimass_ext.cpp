// The Python extension albimass._albimass: the C++ model and its catalogue
// loops over numpy arrays. The Python package around it checks and
// broadcasts the arguments; here every input is a 1-d float64 array of one
// value (repeated for every star) or of one value per star, and the GIL is
// released while the stars are computed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "catalogue/estimate.hpp"

namespace py = pybind11;
using namespace albimass;

namespace {

using floatarray = py::array_t<double, py::array::c_style>;

constexpr std::array<const char*, 6> names = {"mass", "teff", "logg", "radius", "mbol",
                                               "cooling_age"};

// A column over an input of 1 or `count` values.
column columnof(const floatarray& a, size_t count, const char* name) {
  if (a.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be 1-d");
  size_t size = static_cast<size_t>(a.shape(0));
  if (size != 1 && size != count)
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(size) +
                                " values for " + std::to_string(count) + " stars");
  return {a.data(), size == 1 ? size_t{0} : size_t{1}};
}

choice choiceof(const std::string& how) {
  if (how == "prob") return choice::byprob;
  if (how == "DA") return choice::DA;
  if (how == "DB") return choice::DB;
  if (how == "both") return choice::both;
  throw std::invalid_argument("atmosphere must be 'DA' or 'DB'");
}

floatarray newcolumn(size_t count) { return floatarray(static_cast<py::ssize_t>(count)); }

py::tuple openinstallation(const std::string& folder, int n, bool force) {
  std::string logtext;
  model m;
  {
    py::gil_scoped_release release;
    m = openmodel(folder, n, force, logtext);
  }
  return py::make_tuple(std::move(m), logtext);
}

py::dict estimatecolumns(const model& m, size_t count, const floatarray& bprp, const floatarray& gabs,
                  const std::optional<floatarray>& prob, const std::string& how, bool extras,
                  unsigned threads) {
  choice which = choiceof(how);
  column x = columnof(bprp, count, "bp_rp");
  column y = columnof(gabs, count, "abs_g");
  column p;
  if (prob) p = columnof(*prob, count, "prob");
  if (which == choice::byprob && !prob) throw std::invalid_argument("prob is needed");
  py::dict result;
  estimateout out;
  for (size_t q = 0; q < (extras ? 6 : 2); ++q) {
    floatarray a = newcolumn(count);
    out.quantity[q] = a.mutable_data();
    result[names[q]] = a;
  }
  if (which == choice::both) {
    floatarray masserr = newcolumn(count), tefferr = newcolumn(count);
    out.masserr = masserr.mutable_data();
    out.tefferr = tefferr.mutable_data();
    result["mass_err"] = masserr;
    result["teff_err"] = tefferr;
  }
  py::gil_scoped_release release;
  estimatestars(m, count, x, y, p, which, out, threads);
  return result;
}

py::dict montecarlo(const model& m, size_t count, const floatarray& bprp, const floatarray& g,
                const floatarray& parallax, const std::optional<floatarray>& prob,
                const floatarray& bprperr, const floatarray& gerr,
                const floatarray& parallaxerr,
                const std::optional<py::array_t<uint64_t, py::array::c_style>>& keys,
                const std::string& how, int draws, uint64_t seed, bool extras,
                unsigned threads) {
  choice which = choiceof(how);
  photometry in;
  in.bprp = columnof(bprp, count, "bp_rp");
  in.g = columnof(g, count, "g");
  in.parallax = columnof(parallax, count, "parallax");
  in.bprperr = columnof(bprperr, count, "bp_rp_err");
  in.gerr = columnof(gerr, count, "g_err");
  in.parallaxerr = columnof(parallaxerr, count, "parallax_err");
  if (prob) in.prob = columnof(*prob, count, "prob");
  if (which == choice::byprob && !prob) throw std::invalid_argument("prob is needed");
  if (keys) {
    if (keys->ndim() != 1 || static_cast<size_t>(keys->shape(0)) != count)
      throw std::invalid_argument("index must hold one number per star");
    in.keys = keys->data();
  }
  py::dict result;
  sampleout out;
  for (size_t q = 0; q < (extras ? 6 : 2); ++q) {
    floatarray median = newcolumn(count), low = newcolumn(count), high = newcolumn(count);
    out.median[q] = median.mutable_data();
    out.low[q] = low.mutable_data();
    out.high[q] = high.mutable_data();
    std::string name = names[q];
    result[name.c_str()] = median;
    result[(name + "_p16").c_str()] = low;
    result[(name + "_p84").c_str()] = high;
  }
  floatarray valued = newcolumn(count);
  out.valued = valued.mutable_data();
  result["valued"] = valued;
  py::gil_scoped_release release;
  samplestars(m, count, in, which, draws, seed, out, threads);
  return result;
}

floatarray absolute(const floatarray& g, const floatarray& parallax) {
  size_t count = static_cast<size_t>(std::max(g.size(), parallax.size()));
  column a = columnof(g, count, "g");
  column b = columnof(parallax, count, "parallax_mas");
  floatarray result = newcolumn(count);
  double* out = result.mutable_data();
  py::gil_scoped_release release;
  for (size_t i = 0; i < count; ++i) out[i] = absoluteg(a.at(i), b.at(i));
  return result;
}

}  // namespace

PYBIND11_MODULE(_albimass, module) {
  module.doc() = "albimass: white-dwarf mass and Teff from the Gaia colour-magnitude diagram";
  py::register_exception<std::invalid_argument>(module, "ArgumentError", PyExc_ValueError);
  py::class_<model>(module, "Core")
      .def_property_readonly("topdir", [](const model& m) { return m.topdir.string(); })
      .def_property_readonly("grid", [](const model& m) { return m.n; });
  module.def("open", &openinstallation, py::arg("folder"), py::arg("grid"), py::arg("force"));
  module.def("estimate", &estimatecolumns);
  module.def("sample", &montecarlo);
  module.def("absolute_g", &absolute);
  module.def("gaussian", &gaussian);
}
