// Helpers shared by the tests: temporary folders, private installations of
// the program with hand-made grid files, and running the real executable.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nodegrid.hpp"

namespace albimass::testkit {

/// A fresh folder below the system's temporary folder, removed at scope end.
struct tempdir {
  std::filesystem::path path;
  tempdir();
  ~tempdir();
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
};

std::string readfile(const std::filesystem::path& file);
void writefile(const std::filesystem::path& file, const std::string& text);

/// Node values of a hand-made grid: (mass, Teff) of node (i, j).
using nodefunction = std::function<std::pair<double, double>(int i, int j)>;

/// Writes a grid file: the rectangle lines, then n*n "%f;%f" node lines.
void writegrid(const std::filesystem::path& file, const rectclass& rect, int n,
               const nodefunction& node);

/// A private installation: a copy of the built albimass executable beside a
/// data/ folder with DA/ and DB/ (and the web pages of the source data/).
struct installation {
  tempdir dir;
  std::filesystem::path exe;   // dir/albimass
  std::filesystem::path data;  // dir/data
};

/// Makes an installation; with `grids`, writes DA.grid and DB.grid of size
/// n over the rectangle (-1, 1.5) x (10, 15) with mass = 0.5 + 0.01*i and
/// Teff = 10000 + 100*j for DA, mass = 1.0 + 0.01*i, Teff = 20000 + 100*j for DB.
void makeinstall(installation& inst, bool grids = true, int n = 5);

struct runresult {
  int status = -1;
  std::string out;
  std::string err;
};

/// Starts a program with its standard streams on the named files (output
/// and error truncated, or appended with `append`) and the complete
/// environment `env` ("NAME=value" entries); returns its process id
/// without waiting.
int startprogram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& in, const std::string& out, const std::string& err,
                 bool append = false);

/// Runs a program with `input` on its standard input and extra environment
/// entries ("NAME=value"); waits for it and collects both outputs.
runresult runprogram(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::vector<std::string>& env = {});

/// The log lines of a run without their time stamps.
std::vector<std::string> logmessages(const std::string& log);

}  // namespace albimass::testkit
