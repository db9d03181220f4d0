// The local web tool: start page with the upload form, results download,
// diagram page, static files and the quit page.
#pragma once

namespace albimass {

/// Starts the web server as the settings say and serves until it is stopped
/// (SIGINT or SIGTERM).
void runweb();

}  // namespace albimass
