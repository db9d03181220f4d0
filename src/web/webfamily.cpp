// The families of the web tool. A name from the form is only ever compared
// with the known names: the folder and the curves come from the known
// name, never from the form's text.
#include "web/webfamily.hpp"

#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "base/folders.hpp"
#include "model/extinction.hpp"


#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace albimass {

namespace fs = std::filesystem;

namespace {

/// The known name equal to `name`; nullptr for any other text.
const std::string* knownfamily(const webserver& app, const std::string& name) {
  auto found = std::find(app.families.names.begin(), app.families.names.end(), name);
  return found == app.families.names.end() ? nullptr : &*found;
}

/// Makes the curves of `name` in `folder` whole (makewhole): no reader sees
/// half of them, and two makers at once both end with one good copy.
void makefamily(webserver& app, const std::string& name, const std::string& passbands,
                const fs::path& folder) {
  makeownfolder(app.run.folders.grids, folder.parent_path());
  makewhole(
      folder,
      [&](const fs::path& building) {
        app.families.make(name, passbands, app.top / "data" / "models", building / "data",
                          app.log);
      },
      [](const fs::path& made) { return fs::is_regular_file(made / "data" / "family.txt"); });
  log(app.log, "made the " + passbands + " curves of " + name + " in " + folder.string() + "\n");
}

}  // namespace

std::string shippedfamily(const fs::path& top) {
  std::ifstream in(top / "data" / "family.txt");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("family ")) return line.substr(7);
  return "";
}

const installation* familyinstallation(webserver& app, const std::string& name, bool extras) {
  if (name.empty() || name == app.ownfamily) return nullptr;
  const std::string* known = knownfamily(app, name);
  if (!known) throw std::invalid_argument("unknown family " + name);
  std::lock_guard hold(app.familylock);
  std::string key = *known + (extras ? " extras" : "");
  auto found = app.familygrids.find(key);
  if (found != app.familygrids.end()) return found->second.get();
  std::string passbands = curvepassbands(app.top / "data");
  fs::path folder = app.run.folders.grids / "families" / app.families.folder(*known, passbands);
  if (!fs::is_regular_file(folder / "data" / "family.txt"))
    makefamily(app, *known, passbands, folder);
  openplan plan;
  plan.topdir = folder;
  plan.grid = app.run.grid;
  plan.extras = extras;
  auto opened = [&] {
    folderlock held = lockfolder(folder / "data", {.wait = app.run.waitlock, .log = &app.log});
    return std::make_unique<const installation>(openinstallation(plan, app.log));
  }();
  return (app.familygrids[key] = std::move(opened)).get();
}

}  // namespace albimass
