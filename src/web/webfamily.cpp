// The families of the web tool. A name from the form is only ever compared
// with the known names: the folder and the curves come from the known
// name, never from the form's text.
#include "web/webfamily.hpp"

#include "run/family.hpp"

#include <algorithm>
#include <stdexcept>

namespace albimass {

namespace fs = std::filesystem;

namespace {

/// The known name equal to `name`; nullptr for any other text.
const std::string* knownfamily(const webserver& app, const std::string& name) {
  auto found = std::find(app.families.names.begin(), app.families.names.end(), name);
  return found == app.families.names.end() ? nullptr : &*found;
}

}  // namespace

const installation* familyinstallation(webserver& app, const std::string& name, bool extras) {
  if (name.empty() || name == app.ownfamily) return nullptr;
  const std::string* known = knownfamily(app, name);
  if (!known) throw std::invalid_argument("unknown family " + name);
  std::lock_guard hold(app.familylock);
  std::string key = *known + (extras ? " extras" : "");
  auto found = app.familygrids.find(key);
  if (found != app.familygrids.end()) return found->second.get();
  fs::path folder = familyfolder(app.families, app.top, app.run.folders.grids, *known, app.log);
  openplan plan;
  plan.grid = app.run.grid;
  plan.extras = extras;
  auto opened = std::make_unique<const installation>(openfamily(folder, plan, app.log));
  return (app.familygrids[key] = std::move(opened)).get();
}

}  // namespace albimass
