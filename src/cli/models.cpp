// albimass-models: makes the model data of an albimass installation. It
// writes the shipped curve files from the built-in white-dwarf model
// (generate), converts the published Montreal cooling sequences into curve
// files (import), and writes the synthetic sample population (sample).
//
// The one idea: a class directory must hold one consistent set of curves,
// so writing a class's curves first removes the "*.dat" files that stand
// in its directory; mixing model sets there would give crossing curves.

#include "families/atmosphere.hpp"
#include "families/families.hpp"
#include "families/montreal.hpp"
#include "families/photometry.hpp"
#include "families/population.hpp"
#include "base/numbers.hpp"
#include "cli/commandline.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace albimass;

namespace {

// Printed to standard output when help is asked for and to standard error after a usage error. The
// defaults and the lower limit of 300 points repeat values set in `options` and parse, so change
// them together.
constexpr const char* usage =
    "usage: albimass-models generate --out DIR\n"
    "       albimass-models import [--passband edr3|dr2] [--points N] --out DIR TABLE...\n"
    "       albimass-models sample --out FILE\n"
    "       albimass-models tracks FAMILY[+FAMILY[@MASS]]... [--passbands edr3|dr2]\n"
    "                              [--points N] [--models DIR] [--out DIR]\n"
    "       albimass-models families [--models DIR]\n"
    "\n"
    "generate  writes the built-in model's curves (Mestel ages: not for use) into\n"
    "          DIR/DA/*.dat and DIR/DB/*.dat\n"
    "import    converts Montreal Table_Mass_* files into DIR/DA/*.dat and DIR/DB/*.dat\n"
    "          (passband edr3 by default; at least 300 points a curve by default)\n"
    "sample    writes the synthetic sample population (bprp;gabs;prob;id)\n"
    "tracks    makes DIR/DA/*.dat and DIR/DB/*.dat (DIR: . by default) from the\n"
    "          cooling tracks of a family through the Montreal atmospheres; a later\n"
    "          family gives the masses from MASS (or its lightest track) on\n"
    "families  lists the families\n";

// One struct serves all commands; what a command doesn't take keeps its default. The default of
// 300 points is also the smallest number parse accepts.
struct options {
  std::string command;
  std::string out;
  passband band = passband::edr3;
  int points = 300;
  std::vector<std::string> tables;
  std::string family;  // tracks: the composite
  std::string models;  // tracks: the folder of cooling/ and the atmosphere tables
};

// Walks the words after the command once. Each option is matched together with the command it
// belongs to, so an option of another command ends as an unknown one; what the command can't do
// without is checked after the loop.
options parse(int argc, char** argv) {
  options o;
  if (argc < 2) throw UsageException("no command given");
  o.command = argv[1];
  // Help is recognised only as the first word and returns before the command check; "generate
  // --help" is refused as an unknown option.
  if (o.command == "-h" || o.command == "--help") return o;
  if (o.command != "generate" && o.command != "import" && o.command != "sample" &&
      o.command != "tracks" && o.command != "families")
    throw UsageException("unknown command: " + o.command);
  bool tracks = o.command == "tracks";
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageException(word + " needs a value");
      // Moves the loop's own index on, so the value isn't read again as a word. It is taken
      // whatever it looks like: "--out --points" makes "--points" the folder.
      return argv[++i];
    };
    if (word == "--out") {
      o.out = value();
    } else if ((word == "--passband" && o.command == "import") ||
               (word == "--passbands" && tracks)) {
      std::string band = value();
      std::optional<passband> named = namedpassband(band);
      if (!named) throw UsageException(word + " must be edr3 or dr2, not " + band);
      o.band = *named;
    } else if (word == "--models" && (tracks || o.command == "families")) {
      o.models = value();
    } else if (word == "--points" && (o.command == "import" || tracks)) {
      std::string text = value();
      std::optional<long long> n = readinteger(text);
      // The range is checked on the long long, before the cast to int below, so a huge number is
      // refused and can't wrap. 299 is refused, 300 and 100000 are taken.
      if (!n || *n < 300 || *n > 100000)
        throw UsageException("--points must be a whole number from 300 to 100000, not " + text);
      o.points = static_cast<int>(*n);
    } else if (word.starts_with("-") && word.size() > 1) {
      // A lone "-" doesn't come here but is treated as an ordinary argument by the branches below.
      throw UsageException("unknown option for " + o.command + ": " + word);
    } else if (o.command == "import") {
      o.tables.push_back(word);
    } else if (tracks && o.family.empty()) {
      // Only the first plain word is the family; a second one falls through to the error.
      // Composites are therefore one word, joined with "+".
      o.family = word;
    } else {
      throw UsageException("unexpected argument: " + word);
    }
  }
  // Listing writes no files, so it leaves before --out is asked for.
  if (o.command == "families") return o;
  if (tracks) {
    if (o.family.empty()) throw UsageException("no family given");
    try {
      // The result is dropped: the call only turns a malformed composite into a usage error with
      // status 2, before any work starts. writefamily gets the text itself.
      parsecomposite(o.family);
    } catch (const std::invalid_argument& e) {
      throw UsageException(e.what());
    }
    if (o.out.empty()) o.out = ".";
    return o;
  }
  if (o.out.empty()) throw UsageException("--out is required");
  if (o.command == "import" && o.tables.empty()) throw UsageException("no table given");
  return o;
}

// Replaces the whole file. It is emptied on opening, so a failed write doesn't leave the earlier
// contents.
void writetext(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, and a full disk may show only then. The one test after it also
  // catches a file that couldn't be opened, since the stream stays failed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

/// The curve files of a set: name below DIR ("DA/06DA.dat") and text.
using curveset = std::vector<std::pair<std::string, std::string>>;

/// Adds a curve to `set`, in place of one of the same name given before.
void addcurve(curveset& set, std::string name, std::string text) {
  // A replaced curve keeps its place in the set, and the last one given wins. Without this the set
  // would hold two texts for one file name.
  auto same = std::find_if(set.begin(), set.end(), [&](const auto& f) { return f.first == name; });
  if (same != set.end())
    same->second = std::move(text);
  else
    set.emplace_back(std::move(name), std::move(text));
}

// Makes each shipped mass once as DA and once as DB. All texts exist before writecurveset is
// called, so a failure in the model comes before any file is touched.
void generate(const options& o) {
  curveset set;
  for (bool hydrogen : {true, false}) {
    std::string cls = hydrogen ? "DA" : "DB";
    for (double mass : shippedmasses())
      addcurve(set, cls + "/" + curvename(mass, cls), curvetext(modelcurve(hydrogen, mass)));
  }
  writecurveset(o.out, {"DA", "DB"}, set);
}

void import(const options& o) {
  // Read every table first: a broken table leaves the installation as it was.
  std::vector<montrealblock> blocks;
  for (const std::string& table : o.tables)
    for (montrealblock& b : readmontreal(table)) blocks.push_back(std::move(b));
  std::vector<std::string> classes;
  curveset set;
  for (const montrealblock& b : blocks) {
    std::string cls = b.hydrogen ? "DA" : "DB";
    // Only classes that occur in the tables are handed to writecurveset: with DA tables alone,
    // `classes` is just {"DA"} and DB isn't named.
    if (std::find(classes.begin(), classes.end(), cls) == classes.end()) classes.push_back(cls);
    // Two blocks whose class and mass give the same curve name end as one file, that of the later
    // table on the command line. Resampling is done here too, ahead of any writing.
    addcurve(set, cls + "/" + curvename(b.mass, cls), curvetext(resample(b, o.band, o.points)));
  }
  writecurveset(o.out, classes, set);
}

/// The folder of the published models: --models, else data/models of the installation.
fs::path modelsfolder(const options& o) {
  if (!o.models.empty()) return o.models;
  return findtopdir() / "data" / "models";
}

void tracks(const options& o) {
  // Messages go to std::clog, which is standard error, and so stay apart from standard output.
  writefamily(o.family, o.band, modelsfolder(o), o.out, o.points, std::clog);
}

void listfamilies(const options& o) {
  // Eight tab-separated columns. Each row below must fill the same number, four from the family
  // and four from its tracks.
  std::string text = "name\treference\tcore\tH layer\tDA masses\tDB masses\tTeff min\tTeff max\n";
  for (const familysummary& s : summarise(modelsfolder(o))) {
    text += s.f->name + '\t' + s.f->reference + '\t' + s.f->core + '\t' + s.f->hlayer + '\t';
    // A family without its files still gets a row: the message takes the DA masses column and
    // three tabs leave the other three empty, which keeps the eight columns.
    if (s.available)
      text += s.damasses + '\t' + s.dbmasses + '\t' + fixedtext(s.teffmin, 0) + '\t' +
              fixedtext(s.teffmax, 0) + '\n';
    else
      text += "not in the models folder\t\t\t\n";
  }
  // Printed in one go at the end, so an exception from summarise leaves no half table on standard
  // output.
  std::cout << text;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared outside the try block because the command is still needed after parsing. The two try
  // blocks separate wrong usage, status 2, from failed work, status 1.
  options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageException& e) {
    std::cerr << "albimass-models: " << e.what() << "\n" << usage;
    return exitusage;
  }
  if (o.command == "-h" || o.command == "--help") {
    std::cout << usage;
    return exitnormal;
  }
  try {
    if (o.command == "generate") generate(o);
    if (o.command == "import") import(o);
    // The population text is made before writetext opens the file, so a failure in making it
    // leaves an existing file as it was.
    if (o.command == "sample") writetext(o.out, population());
    if (o.command == "tracks") tracks(o);
    if (o.command == "families") listfamilies(o);
  } catch (const std::exception& e) {
    std::cerr << "albimass-models: " << e.what() << "\n";
    return exitfailure;
  }
  return exitnormal;
}
