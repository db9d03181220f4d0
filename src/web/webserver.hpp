// The local web tool: start page with the upload form, results download,
// diagram page, static files and the quit page.
#pragma once

#include "base/log.hpp"
#include "base/settings.hpp"
#include "samples/loop.hpp"
#include "web/webnotes.hpp"

#include <filesystem>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace albimass {

struct webserver;
struct familyset;
struct guardedserver;

/// Who may use this server: requests that name it (`host`, `port`) and
/// carry `token`.
struct accessrules {
  std::string host;
  int port = 0;
  std::string token;
  std::string cookie;  // the cookie's name, one per port
  /// "/HEX", the path the pages are served under and the cookie is scoped
  /// to, made anew at each start. Browsers send a cookie to every port of
  /// its host, but only under its path: a server on another port never
  /// sees the token unless it knows this path, which is as secret.
  std::string prefix;
};

/// The request target for the logs: every occurrence of a secret (the
/// token, the path prefix) in it, in whatever percent-encoding and case, is
/// written "-".
std::string withoutsecrets(const std::string& target, const accessrules& rules);

/// The local address that would route towards the outside (the --public
/// host): connecting a datagram socket sends nothing, it only makes the
/// system pick the interface. "127.0.0.1" when there is no such route.
std::string publichost();

/// Answers only requests that name this server (its host, a loopback name,
/// with its port) and carry its token, and posts from its own pages; a body
/// is refused unread on every page but the upload.
void guard(guardedserver& server, const accessrules& rules);

/// Registers every page of the tool, the upload included, at its routes on
/// `server`, all sharing `app`; each page notes what its request's log lines
/// need on `board`.
void mountpages(httplib::Server& server, webserver& app, requestboard& board);

/// Starts the web server of the installation in `top` as the settings say,
/// its uploads looked up in `grids` and logged to `log`, and serves until
/// it is stopped (SIGINT or SIGTERM); `families` are the upload's choice.
void runweb(const settings& run, const logstream& log, const lookupgrids& grids,
            const std::filesystem::path& top, familyset& families);

}  // namespace albimass
