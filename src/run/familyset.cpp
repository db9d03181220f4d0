// The families a run may choose, made from the installation's tracks by the
// family library and opened like any installation.
#include "run/familyset.hpp"

#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "base/folders.hpp"
#include "families/families.hpp"
#include "families/montreal.hpp"
#include "model/extinction.hpp"
#include "model/fingerprint.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace albimass {

namespace fs = std::filesystem;

namespace {

/// The known name equal to `name`; nullptr for any other text.
const std::string* knownfamily(const familyset& set, const std::string& name) {
  auto found = std::find(set.names.begin(), set.names.end(), name);
  return found == set.names.end() ? nullptr : &*found;
}

/// Whether `choice` is a composite (parsecomposite) of known families only.
bool knowncomposite(const familyset& set, const std::string& choice) {
  if (choice.find('+') == std::string::npos) return false;
  try {
    std::vector<part> parts = parsecomposite(choice);
    return std::all_of(parts.begin(), parts.end(),
                       [&](const part& p) { return knownfamily(set, p.family) != nullptr; });
  } catch (const std::invalid_argument&) {
    return false;
  }
}

/// Makes the curves of `name` in `folder` whole (makewhole): no reader sees
/// half of them, and two makers at once both end with one good copy.
void makefamily(const familyset& set, const std::string& name, passband band,
                const std::string& passbands, const fs::path& folder, const logstream& log) {
  makeownfolder(set.grids, folder.parent_path());
  makewhole(
      folder,
      [&](const fs::path& building) {
        std::ostringstream said;
        writefamily(name, band, set.top / "data" / "models", building / "data", 300, said);
        std::istringstream lines(said.str());
        for (std::string line; std::getline(lines, line);) albimass::log(log, line + "\n");
      },
      [](const fs::path& made) { return fs::is_regular_file(made / "data" / "family.txt"); });
  albimass::log(log, "made the " + passbands + " curves of " + name + " in " + folder.string() +
                         "\n");
}

}  // namespace

familyset::familyset(const settings& run, const fs::path& top_, const logstream& log)
    : top(top_), grids(run.folders.grids), grid(run.grid), waitlock(run.waitlock),
      own(shippedfamily(top_)) {
  std::error_code ec;
  if (!fs::is_directory(top / "data" / "models", ec)) return;
  try {
    for (const familysummary& s : summarise(top / "data" / "models"))
      if (s.available) names.push_back(s.f->name);
  } catch (const std::exception& e) {  // the shipped curves still serve
    albimass::log(log, "no model family but the shipped one: " + std::string(e.what()) + "\n");
  }
}

std::string shippedfamily(const fs::path& top) { return curvesfamily(top / "data"); }

const installation* familyinstallation(familyset& set, const std::string& name, bool extras,
                                       const logstream& log) {
  if (name.empty() || name == set.own) return nullptr;
  const std::string* known = knownfamily(set, name);
  if (!known && set.composites && knowncomposite(set, name)) known = &name;
  if (!known) throw std::invalid_argument("unknown family " + name);
  std::lock_guard hold(set.lock);
  std::string key = *known + (extras ? " extras" : "");
  auto found = set.opened.find(key);
  if (found != set.opened.end()) return found->second.get();
  std::string passbands = curvepassbands(set.top / "data");
  passband band = namedpassband(passbands).value_or(passband::edr3);
  fs::path folder = set.grids / "families" / cachedfamilyname(*known, band);
  if (!fs::is_regular_file(folder / "data" / "family.txt"))
    makefamily(set, *known, band, passbands, folder, log);
  openplan plan;
  plan.topdir = folder;
  plan.grid = set.grid;
  plan.force = set.force;
  plan.debug = set.debug;
  plan.extras = extras;
  auto opened = [&] {
    folderlock held = lockfolder(folder / "data", {.wait = set.waitlock, .log = &log});
    return std::make_unique<const installation>(openinstallation(plan, log));
  }();
  return (set.opened[key] = std::move(opened)).get();
}

}  // namespace albimass
