// The local web tool: start page with the upload form, results download,
// diagram page, static files and the quit page.
#pragma once

#include "base/log.hpp"
#include "base/settings.hpp"
#include "samples/loop.hpp"

#include <filesystem>

namespace httplib {
class Server;
}  // namespace httplib

namespace albimass {

struct webserver;

/// Registers every page of the tool, the upload included, at its routes on
/// `server`, all sharing `app`.
void mountpages(httplib::Server& server, webserver& app);

/// Starts the web server of the installation in `top` as the settings say,
/// its uploads looked up in `grids` and logged to `log`, and serves until
/// it is stopped (SIGINT or SIGTERM).
void runweb(const settings& run, const logstream& log, const lookupgrids& grids,
            const std::filesystem::path& top);

}  // namespace albimass
