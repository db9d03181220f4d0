// The Python extension albimass._albimass: the C++ model and its catalogue
// loops over numpy arrays. The Python package around it checks and
// broadcasts the arguments; here every input is a 1-d float64 array of one
// value (repeated for every star) or of one value per star, and the GIL is
// released while the stars are computed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/version.hpp"
#include "catalogue/estimate.hpp"
#include "catalogue/montecarlo.hpp"
#include "catalogue/spectro.hpp"
#include "catalogue/stars.hpp"
#include "model/extinction.hpp"
#include "samples/sample.hpp"

namespace py = pybind11;
using namespace albimass;

// Called from the module body below, on the same module object, so what it adds sits beside the
// classes and functions registered here.
void addfamilies(py::module_& module);  // families_ext.cpp

namespace {

using floatarray = py::array_t<double, py::array::c_style>;

// The position of a name is its quantity number q, which also indexes the output pointers handed
// to the loops, so the order must match theirs. Callers take a prefix: the first 2 for a plain
// run, 6 with extras, all 9 with ages.
constexpr std::array<const char*, 9> names = {"mass", "teff", "logg", "radius", "mbol",
                                               "cooling_age", "initial_mass", "ms_age",
                                               "total_age"};

// A column over an input of 1 or `count` values.
column columnof(const floatarray& a, size_t count, const char* name) {
  // Checked before shape(0) is read, as a 0-d array has no first dimension.
  if (a.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be 1-d");
  size_t size = static_cast<size_t>(a.shape(0));
  if (size != 1 && size != count)
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(size) +
                                " values for " + std::to_string(count) + " stars");
  // The second member is the step between stars: 0 makes every star read the one value, 1 walks
  // the array. For 5 stars, an array of 1 gives step 0, one of 5 gives step 1, and one of 3 has
  // already thrown. The column only borrows the data, so the array must outlive every use of it.
  return {a.data(), size == 1 ? size_t{0} : size_t{1}};
}

// The match is exact and case-sensitive, so "da" throws. The callers that accept "prob" check for
// themselves that probabilities were passed.
choice choiceof(const std::string& how) {
  if (how == "prob") return choice::byprob;
  if (how == "DA") return choice::DA;
  if (how == "DB") return choice::DB;
  if (how == "both") return choice::both;
  throw std::invalid_argument("atmosphere must be 'DA' or 'DB'");
}

// The memory comes uninitialised from numpy: whatever fills a column must write every star, those
// without a result included. Creating the array needs the GIL, so callers do it before they
// release it.
floatarray newcolumn(size_t count) { return floatarray(static_cast<py::ssize_t>(count)); }

// Follows a loop from the calling thread: a signal whose handler raises
// (Ctrl-C: KeyboardInterrupt) stops it with that exception, and `progress`,
// when it is not None, is called with the stars done. Both take the GIL for
// their moment; an exception of `progress` stops the loop too.
void follow(watch& w, const py::object& progress) {
  // The lambda keeps a reference to `progress`, not a copy, so the caller's object must stay alive
  // for as long as the watch can tick.
  w.tick = [&progress](size_t done) {
    py::gil_scoped_acquire hold;
    // Python runs signal handlers only in its main thread, hence the tick on the calling thread. A
    // nonzero return means that a Python exception is already set; error_already_set picks it up
    // and carries it through the C++ loop back to the caller.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.is_none()) progress(done);
  };
}

// What a call gives back: the result columns by name, and beside them what
// the package needs to finish the result (None where the call made none).
struct results {
  py::dict columns;
  py::object draws = py::none();  // sample, keep_draws: name -> (stars, draws) array
  py::object at = py::none();     // estimate_full with dust: (bp_rp, abs_g) in DA, then in DB
};

// Opens the model of a folder and returns the pair (Core, log text). The log is collected in a C++
// string because no Python object may be touched while the GIL is released.
py::tuple openfolder(const std::string& folder, int n, bool force) {
  std::string logtext;
  model m;
  {
    // The inner block ends the release before the tuple is built, which needs the GIL again.
    py::gil_scoped_release release;
    // A long wait for another process's lock is a warning while it lasts.
    m = openmodel(folder, n, force, logtext, [](const std::string& line) {
      // The callback runs inside the released section, so it must take the GIL back for the
      // warning.
      py::gil_scoped_acquire hold;
      // With warnings turned into errors by a filter, PyErr_WarnEx returns nonzero and leaves an
      // exception set. It is cleared so that the wait goes on and no stale exception surfaces in a
      // later Python call.
      if (PyErr_WarnEx(PyExc_UserWarning, line.c_str(), 1) != 0) PyErr_Clear();
    });
  }
  // The model is moved into the Python object, which owns it from here on.
  return py::make_tuple(std::move(m), logtext);
}

// The parts of a run beyond the lookup, kept alive by the Python objects
// that hold them.
struct agesobject {
  // settings.set is a plain pointer into the tables owned by `set` below, so the two must travel
  // together.
  agesettings settings;
  std::shared_ptr<const lifetimeset> set;
};

// Builds the age settings in one of two modes. With feh given, even 0.0, one lifetime curve is
// worked out here and shared by all stars. With feh None, perstar is set and each later call must
// bring its own feh column.
std::shared_ptr<agesobject> makeages(const std::string& relation,
                                     std::shared_ptr<const lifetimeset> set,
                                     std::optional<double> feh, double scatter) {
  auto a = std::make_shared<agesobject>();
  // An unknown name gives a null pointer, which is refused here so that the loops never see
  // settings without a relation.
  a->settings.relation = findifmr(relation);
  if (!a->settings.relation) throw std::invalid_argument("no IFMR named '" + relation + "'");
  a->set = std::move(set);
  // Taken from the member and not from the parameter, which the move above has left empty.
  a->settings.set = a->set.get();
  a->settings.perstar = !feh;
  a->settings.scatter = scatter;
  if (feh) {
    // An empty curve is how curveat reports a metallicity beyond the tables; it becomes an error
    // now instead of a run without ages.
    a->settings.curve = curveat(*a->set, *feh);
    if (a->settings.curve.mass.empty())
      throw std::invalid_argument("feh=" + std::to_string(*feh) + " lies outside the " + a->set->name +
                                  " tables");
  }
  return a;
}

// Gathers the optional parts into the struct the loops read; a null pointer means that the part is
// absent. The struct owns none of them, so dust, ages and marks must stay alive until the loop has
// returned.
starsettings settingsof(const extinctionslice* dust, const agesobject* ages,
                        std::array<double, 2> heliumtop, const nodemarks* marks = nullptr) {
  starsettings s;
  s.marks = marks;
  s.dust = dust;
  s.ages = ages ? &ages->settings : nullptr;
  s.heliumtop = heliumtop;
  return s;
}

// Works in three stages: check the arguments and view them as columns, allocate the numpy outputs
// and store their raw pointers in `out`, then run samplestars without the GIL. All work on Python
// objects belongs in the first two stages, apart from the ticks of the watch, which take the GIL
// themselves.
results montecarlo(const model& m, size_t count, const floatarray& bprp, const floatarray& g,
                const floatarray& parallax, const std::optional<floatarray>& prob,
                const floatarray& bprperr, const floatarray& gerr,
                const floatarray& parallaxerr,
                const std::optional<py::array_t<uint64_t, py::array::c_style>>& keys,
                const std::string& how, long long draws, uint64_t seed, bool extras,
                unsigned threads, const extinctionslice* dust,
                const std::optional<floatarray>& ebv, const std::optional<floatarray>& ebverr,
                const agesobject* ages, const std::optional<floatarray>& feh,
                const std::optional<floatarray>& feherr, bool keepdraws,
                std::array<double, 2> heliumtop, const py::object& progress) {
  choice which = choiceof(how);
  photometry in;
  drawsbeyond beyond;
  if (dust) {
    if (!ebv || !ebverr) throw std::invalid_argument("ebv and ebv_err are needed");
    beyond.ebv = columnof(*ebv, count, "ebv");
    beyond.ebverr = columnof(*ebverr, count, "ebv_err");
  }
  // With a fixed feh the curve is already in the settings, and feh and feh_err are ignored even
  // when passed.
  if (ages && ages->settings.perstar) {
    if (!feh || !feherr) throw std::invalid_argument("feh and feh_err are needed");
    beyond.feh = columnof(*feh, count, "feh");
    beyond.feherr = columnof(*feherr, count, "feh_err");
  }
  starsettings settings = settingsof(dust, ages, heliumtop);
  // `beyond` points at this local, so `settings` must stay in scope until samplestars returns.
  beyond.settings = &settings;
  in.bprp = columnof(bprp, count, "bp_rp");
  in.g = columnof(g, count, "g");
  in.parallax = columnof(parallax, count, "parallax");
  in.bprperr = columnof(bprperr, count, "bp_rp_err");
  in.gerr = columnof(gerr, count, "g_err");
  in.parallaxerr = columnof(parallaxerr, count, "parallax_err");
  if (prob) in.prob = columnof(*prob, count, "prob");
  if (which == choice::byprob && !prob) throw std::invalid_argument("prob is needed");
  if (keys) {
    // Unlike the columns, keys are not repeated: a single key for 5 stars is refused. The loop
    // gets a bare pointer without a length, so this check is what keeps it within the array.
    if (keys->ndim() != 1 || static_cast<size_t>(keys->shape(0)) != count)
      throw std::invalid_argument("index must hold one number per star");
    in.keys = keys->data();
  }
  results done;
  py::dict& result = done.columns;
  sampleout out;
  // Ages count only together with extras: ages without extras still gives 2 quantities. The output
  // pointers past this number are left as sampleout sets them.
  size_t quantities = extras ? (ages ? 9 : 6) : 2;
  checkdraws(draws, quantities);  // a ValueError naming the bound, before any allocation
  for (size_t q = 0; q < quantities; ++q) {
    // The local handles die with each pass, but the dictionary holds a reference to each array, so
    // the raw pointers in `out` stay valid.
    floatarray median = newcolumn(count), low = newcolumn(count), high = newcolumn(count);
    out.median[q] = median.mutable_data();
    out.low[q] = low.mutable_data();
    out.high[q] = high.mutable_data();
    std::string name = names[q];
    // For q = 0 the three keys are "mass", "mass_p16" and "mass_p84".
    result[name.c_str()] = median;
    result[(name + "_p16").c_str()] = low;
    result[(name + "_p84").c_str()] = high;
  }
  floatarray valued = newcolumn(count);
  out.valued = valued.mutable_data();
  result["valued"] = valued;
  py::array_t<uint16_t> flag(static_cast<py::ssize_t>(count));
  out.flag = flag.mutable_data();
  result["flag"] = flag;
  // The same condition that yields 9 quantities above, so this column appears exactly when the age
  // columns do.
  if (ages && extras) {
    floatarray agevalued = newcolumn(count);
    out.agevalued = agevalued.mutable_data();
    result["age_valued"] = agevalued;
  }
  if (keepdraws) {
    py::dict kept;
    size_t total = static_cast<size_t>(std::max(draws, 0LL));
    for (size_t q = 0; q < quantities; ++q) {
      // One row per star in C order: with 1000 draws, star 2 starts at element 2000. Each quantity
      // takes 8 bytes per star and draw, so 1000 stars with 1000 draws need 8 MB, and the two
      // quantities of a plain run 16 MB.
      floatarray a({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(total)});
      out.draws[q] = a.mutable_data();
      kept[names[q]] = a;
    }
    done.draws = kept;
  }
  watch watched;
  follow(watched, progress);
  {
    // The GIL is taken back at the end of this block, also when an exception of a tick leaves it,
    // so the dictionaries and arrays above are released with the GIL held.
    py::gil_scoped_release release;
    samplestars(m, count, in, which, static_cast<int>(draws), seed, out, threads, &beyond,
                &watched);
  }
  return done;
}

// The single-pass counterpart of montecarlo, without errors or draws: the same checks, the same
// count of quantities and the same order of allocating before the GIL is released.
results estimatefullcolumns(const model& m, size_t count, const floatarray& bprp,
                             const floatarray& gabs, const std::optional<floatarray>& prob,
                             const std::optional<floatarray>& ebv,
                             const std::optional<floatarray>& feh, const std::string& how,
                             const extinctionslice* dust, const agesobject* ages, bool extras,
                             unsigned threads, std::array<double, 2> heliumtop,
                             const nodemarks* marks) {
  choice which = choiceof(how);
  column x = columnof(bprp, count, "bp_rp");
  column y = columnof(gabs, count, "abs_g");
  // Columns that are not filled below stay default-made; the checks make sure that the ones the
  // chosen mode needs are set.
  column p, e, f;
  if (prob) p = columnof(*prob, count, "prob");
  if (which == choice::byprob && !prob) throw std::invalid_argument("prob is needed");
  if (dust) {
    if (!ebv) throw std::invalid_argument("ebv is needed");
    e = columnof(*ebv, count, "ebv");
  }
  if (ages && ages->settings.perstar) {
    if (!feh) throw std::invalid_argument("feh is needed");
    f = columnof(*feh, count, "feh");
  }
  results done;
  py::dict& result = done.columns;
  fullout out;
  size_t quantities = extras ? (ages ? 9 : 6) : 2;
  for (size_t q = 0; q < quantities; ++q) {
    floatarray a = newcolumn(count);
    out.quantity[q] = a.mutable_data();
    result[names[q]] = a;
  }
  // Only "both" adds these: next to each plain column one for DA and one for DB, such as "mass_da"
  // and "mass_db", and the two error columns.
  if (which == choice::both) {
    for (size_t q = 0; q < quantities; ++q) {
      floatarray a = newcolumn(count), b = newcolumn(count);
      out.da[q] = a.mutable_data();
      out.db[q] = b.mutable_data();
      result[(std::string(names[q]) + "_da").c_str()] = a;
      result[(std::string(names[q]) + "_db").c_str()] = b;
    }
    floatarray masserr = newcolumn(count), tefferr = newcolumn(count);
    out.masserr = masserr.mutable_data();
    out.tefferr = tefferr.mutable_data();
    result["mass_err"] = masserr;
    result["teff_err"] = tefferr;
  }
  py::array_t<uint16_t> flag(static_cast<py::ssize_t>(count));
  out.flag = flag.mutable_data();
  result["flag"] = flag;
  if (dust && !marks) {
    // Where each star was looked up, for its flag's marks: (bp_rp, abs_g) in
    // DA, then in DB (the same arrays for a single class).
    floatarray x0 = newcolumn(count), y0 = newcolumn(count);
    out.at[0] = {x0.mutable_data(), y0.mutable_data()};
    // A single class fills only at[0]; the tuple still gets four entries, so the Python side can
    // unpack it the same way in either case.
    if (which == choice::both) {
      floatarray x1 = newcolumn(count), y1 = newcolumn(count);
      out.at[1] = {x1.mutable_data(), y1.mutable_data()};
      done.at = py::make_tuple(x0, y0, x1, y1);
    } else {
      done.at = py::make_tuple(x0, y0, x0, y0);
    }
  }
  starsettings settings = settingsof(dust, ages, heliumtop, marks);
  watch watched;
  // A named object because follow keeps a reference to it: a temporary passed in the call would be
  // gone before the first tick.
  const py::object noprogress = py::none();  // Ctrl-C alone
  follow(watched, noprogress);
  {
    py::gil_scoped_release release;
    estimatefull(m, count, x, y, p, e, f, which, settings, out, threads, &watched);
  }
  return done;
}

// The stars at their spectroscopic Teff and log g (spectrostars): the twelve
// quantities, with draws their percentiles, the fractions valued and the flag.
results spectroscopy(const coolingtracks& set, size_t count, const floatarray& teff,
                     const floatarray& logg, const std::optional<floatarray>& tefferr,
                     const std::optional<floatarray>& loggerr,
                     const std::optional<py::array_t<uint64_t, py::array::c_style>>& keys,
                     const std::string& how, long long draws, uint64_t seed,
                     const agesobject* ages, const std::optional<floatarray>& feh,
                     unsigned threads, std::array<double, 2> heliumtop) {
  choice which = choiceof(how);
  // choiceof also accepts "prob" and "both", but one set of tracks is passed here, so the class
  // must be named outright.
  if (which != choice::DA && which != choice::DB)
    throw std::invalid_argument("atmosphere must be 'DA' or 'DB'");
  // 12 is the 9 named quantities plus the 3 bands. The bound is taken for all of them even without
  // ages, when only 9 are made.
  checkdraws(draws, 12);
  spectroinputs in;
  in.teff = columnof(teff, count, "teff");
  in.logg = columnof(logg, count, "logg");
  if (tefferr) in.tefferr = columnof(*tefferr, count, "teff_err");
  if (loggerr) in.loggerr = columnof(*loggerr, count, "logg_err");
  if (ages && ages->settings.perstar) {
    if (!feh) throw std::invalid_argument("feh is needed");
    in.feh = columnof(*feh, count, "feh");
  }
  if (keys) {
    if (keys->ndim() != 1 || static_cast<size_t>(keys->shape(0)) != count)
      throw std::invalid_argument("index must hold one number per star");
    in.keys = keys->data();
  }
  constexpr std::array<const char*, 3> bands = {"abs_g", "abs_bp", "abs_rp"};
  results done;
  py::dict& result = done.columns;
  spectroout out;
  size_t quantities = ages ? 9 : 6;
  // Allocates the columns of one quantity and wires them to slot q. Without draws there are no
  // percentiles: only the column under the plain name is made, and low and high keep their
  // defaults.
  auto add = [&](size_t q, const std::string& name) {
    floatarray median = newcolumn(count);
    out.median[q] = median.mutable_data();
    result[name.c_str()] = median;
    if (draws == 0) return;
    floatarray low = newcolumn(count), high = newcolumn(count);
    out.low[q] = low.mutable_data();
    out.high[q] = high.mutable_data();
    result[(name + "_p16").c_str()] = low;
    result[(name + "_p84").c_str()] = high;
  };
  for (size_t q = 0; q < quantities; ++q) add(q, names[q]);
  // The bands sit at slots 9 to 11 whether or not ages are made. Without ages, slots 6 to 8 stay
  // unset and abs_bp is still slot 10.
  for (size_t b = 0; b < bands.size(); ++b) add(9 + b, bands[b]);
  if (draws > 0) {
    floatarray valued = newcolumn(count);
    out.valued = valued.mutable_data();
    result["valued"] = valued;
    if (ages) {
      floatarray agevalued = newcolumn(count);
      out.agevalued = agevalued.mutable_data();
      result["age_valued"] = agevalued;
    }
  }
  py::array_t<uint16_t> flag(static_cast<py::ssize_t>(count));
  out.flag = flag.mutable_data();
  result["flag"] = flag;
  // No dust here: the inputs are temperature and gravity, not colours to be dereddened.
  starsettings settings = settingsof(nullptr, ages, heliumtop);
  {
    py::gil_scoped_release release;
    spectrostars(set, which, count, in, static_cast<int>(draws), seed, settings, out, threads);
  }
  return done;
}

// The longer input sets the number of stars and the other must match it or hold one value: 5 and 1
// give 5, while 5 and 3 throw in columnof. Two empty arrays give an empty result.
floatarray absolute(const floatarray& g, const floatarray& parallax) {
  size_t count = static_cast<size_t>(std::max(g.size(), parallax.size()));
  column a = columnof(g, count, "g");
  column b = columnof(parallax, count, "parallax_mas");
  floatarray result = newcolumn(count);
  double* out = result.mutable_data();
  // The data pointers were taken before this line, so the loop touches plain memory alone. Being
  // declared last, the release ends first, before the array handle is destroyed.
  py::gil_scoped_release release;
  for (size_t i = 0; i < count; ++i) out[i] = absoluteg(a.at(i), b.at(i));
  return result;
}

// The class each probability chooses (classof): 0 DA, 1 DB, -1 none.
py::array_t<int8_t> classesof(const floatarray& prob) {
  py::array_t<int8_t> out(prob.size());
  // The c_style array type guarantees contiguous data, so one flat walk covers the input whatever
  // its shape; the result is 1-d.
  const double* p = prob.data();
  int8_t* to = out.mutable_data();
  for (py::ssize_t i = 0; i < prob.size(); ++i) {
    sampleclass c = classof(p[i]);
    to[i] = c == sampleclass::DA ? 0 : c == sampleclass::DB ? 1 : -1;
  }
  return out;
}

}  // namespace

// The name must equal that of the compiled module file, since Python looks up the init function by
// it.
PYBIND11_MODULE(_albimass, module) {
  module.doc() = "albimass: white-dwarf mass and Teff from the Gaia colour-magnitude diagram";
  module.attr("__version__") = std::string(albimassversion);
  module.attr("DA_ABOVE") = daabove;
  module.attr("RV_RANGE") = py::make_tuple(rvlowest, rvhighest);
  py::list meanings;
  for (const flagmeaning& f : flagmeanings()) meanings.append(py::make_tuple(f.bit, f.name, f.text));
  module.attr("FLAG_MEANINGS") = meanings;
  // Every std::invalid_argument thrown in these functions reaches Python as ArgumentError. As a
  // subclass of ValueError it is also caught by callers that expect only that.
  py::register_exception<std::invalid_argument>(module, "ArgumentError", PyExc_ValueError);
  // No constructor is bound, so Python gets a Core from open() and cannot make an empty one.
  py::class_<model>(module, "Core")
      .def_property_readonly("topdir", [](const model& m) { return m.topdir.string(); })
      .def_property_readonly("grids", [](const model& m) { return m.grids.string(); })
      .def_property_readonly("grid", [](const model& m) { return m.n; })
      .def_property_readonly("curves", [](const model& m) { return m.curves; });
  py::class_<results>(module, "Results")
      .def_readonly("columns", &results::columns)
      .def_readonly("draws", &results::draws)
      .def_readonly("at", &results::at);
  addfamilies(module);
  module.def("open", &openfolder, py::arg("folder"), py::arg("grid"), py::arg("force"));
  module.def("absolute_g", &absolute, py::arg("g"), py::arg("parallax_mas"));
  module.def("classes", &classesof, py::arg("prob"));
  // The shared_ptr holder lets makeages share ownership of the tables: an AgeSettings stays valid
  // after Python drops its Lifetimes object.
  py::class_<lifetimeset, std::shared_ptr<lifetimeset>>(module, "Lifetimes")
      .def_property_readonly("name", [](const lifetimeset& s) { return s.name; })
      .def_property_readonly("reference", [](const lifetimeset& s) { return s.reference; })
      .def_property_readonly("metals", [](const lifetimeset& s) {
        std::vector<double> v;
        for (const lifetimetable& t : s.tables) v.push_back(t.metal);
        return v;
      })
      .def_property_readonly("overz", [](const lifetimeset& s) { return s.overz; });
  module.def("load_lifetimes", [](const std::string& folder, const std::string& name) {
    return std::make_shared<lifetimeset>(loadlifetimes(folder, name));
  }, py::arg("folder"), py::arg("name"));
  // This class and the next expose no members; Python only holds them and passes them back to the
  // functions below.
  py::class_<extinctiontables, std::shared_ptr<extinctiontables>>(module, "ExtinctionTables");
  py::class_<extinctionslice, std::shared_ptr<extinctionslice>>(module, "ExtinctionSlice");
  module.def("load_extinction", [](const std::string& folder, const std::string& passband) {
    return std::make_shared<extinctiontables>(loadextinction(folder, passband));
  }, py::arg("folder"), py::arg("passband"));
  // A slice belongs to one r_v, so a run with another value needs a new slice from the same
  // tables.
  module.def("extinction_slice", [](const extinctiontables& t, double rv) {
    return std::make_shared<extinctionslice>(sliceat(t, rv));
  }, py::arg("tables"), py::arg("r_v"));
  module.def("coefficients", [](const extinctionslice& s, double logg, double teff) {
    return coefficients(s, logg, teff);
  }, py::arg("slice"), py::arg("logg"), py::arg("teff"));
  py::class_<agesobject, std::shared_ptr<agesobject>>(module, "AgeSettings");
  // The names are tied to the C++ parameters by position alone. Neighbours of one type, such as
  // ebv and feh, would swap silently if the two orders differed. none(true) lets None through as
  // an empty optional or a null pointer. There are no defaults, so the caller passes every
  // argument.
  module.def("estimate_full", &estimatefullcolumns, py::arg("core"), py::arg("count"),
             py::arg("bp_rp"), py::arg("abs_g"), py::arg("prob").none(true),
             py::arg("ebv").none(true), py::arg("feh").none(true), py::arg("how"),
             py::arg("dust").none(true), py::arg("ages").none(true), py::arg("extras"),
             py::arg("threads"), py::arg("helium_top"), py::arg("marks").none(true));
  module.def("sample", &montecarlo, py::arg("core"), py::arg("count"), py::arg("bp_rp"),
             py::arg("g"), py::arg("parallax"), py::arg("prob").none(true),
             py::arg("bp_rp_err"), py::arg("g_err"), py::arg("parallax_err"),
             py::arg("keys").none(true), py::arg("how"), py::arg("draws"), py::arg("seed"),
             py::arg("extras"), py::arg("threads"), py::arg("dust").none(true),
             py::arg("ebv").none(true), py::arg("ebv_err").none(true),
             py::arg("ages").none(true), py::arg("feh").none(true),
             py::arg("feh_err").none(true), py::arg("keep_draws"), py::arg("helium_top"),
             py::arg("progress").none(true));
  py::class_<coolingtracks, std::shared_ptr<coolingtracks>>(module, "Tracks")
      .def_property_readonly("masses", [](const coolingtracks& t) {
        std::vector<double> v;
        for (const coolingtrack& k : t.tracks) v.push_back(k.mass);
        return v;
      });
  module.def("load_tracks", [](const std::string& classdir) {
    return std::make_shared<coolingtracks>(loadtracks(classdir));
  }, py::arg("classdir"));
  module.def("spectroscopy", &spectroscopy, py::arg("tracks"), py::arg("count"),
             py::arg("teff"), py::arg("logg"), py::arg("teff_err").none(true),
             py::arg("logg_err").none(true), py::arg("keys").none(true), py::arg("how"),
             py::arg("draws"), py::arg("seed"), py::arg("ages").none(true),
             py::arg("feh").none(true), py::arg("threads"), py::arg("helium_top"));
  // None for feh selects the per-star mode of makeages.
  module.def("age_settings", &makeages, py::arg("ifmr"), py::arg("lifetimes"),
             py::arg("feh").none(true), py::arg("scatter"));
  module.def("ifmrs", [] {
    py::list all;
    for (const ifmr& r : ifmrs()) {
      py::list pieces;
      // Each piece goes out as (low, high, a, b), inside a tuple of name, reference, scatter and
      // the list of pieces.
      for (const ifmrpiece& p : r.pieces) pieces.append(py::make_tuple(p.low, p.high, p.a, p.b));
      all.append(py::make_tuple(r.name, r.reference, r.scatter, pieces));
    }
    return all;
  });
  // Looks up the relation once, before the loop, then converts value by value; the result is 1-d
  // and as long as the input has elements.
  module.def("initial_mass", [](const std::string& name, const floatarray& mf) {
    const ifmr* r = findifmr(name);
    if (!r) throw std::invalid_argument("no IFMR named '" + name + "'");
    floatarray out = newcolumn(static_cast<size_t>(mf.size()));
    for (py::ssize_t i = 0; i < mf.size(); ++i) out.mutable_data()[i] = initialmass(*r, mf.data()[i]);
    return out;
  }, py::arg("ifmr"), py::arg("final_mass"));
  // Lengths combine as in absolute_g: one feh with 50 masses gives 50 values. The GIL stays held
  // throughout, which allows the array calls inside the loop.
  module.def("log_lifetime", [](const lifetimeset& s, const floatarray& feh, const floatarray& mi) {
    size_t count = static_cast<size_t>(std::max(feh.size(), mi.size()));
    column f = columnof(feh, count, "feh"), m = columnof(mi, count, "initial_mass");
    floatarray out = newcolumn(count);
    for (size_t i = 0; i < count; ++i) out.mutable_data()[i] = logtat(s, f.at(i), m.at(i));
    return out;
  }, py::arg("lifetimes"), py::arg("feh"), py::arg("initial_mass"));
}
