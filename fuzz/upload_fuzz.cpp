// Fuzz target: the upload page, through a real server of the framework on
// 127.0.0.1 in this process and a client that posts the fuzz bytes.
//
// Input: a byte that picks the body's content type (multipart with a known
// boundary, multipart with the boundary missing, or a URL-encoded form),
// then the body itself. Whatever the body, the page must answer with one of
// its own outcomes: the results download (200), the start page with a
// message (303), or a refusal (400, 413); never a failure that escaped the
// handler (500) or a dropped connection. The multipart parser behind the
// page is also run on the body by itself, once after every byte and once on
// the whole body: both must come to the same outcome and, for a good body,
// find the same parts and contents.
#include <fcntl.h>

#include <httplib.h>

#include <string>
#include <thread>

#include "fuzzkit.hpp"
#include "web/multipart.hpp"
#include "web/webpages.hpp"
#include "web/webserver.hpp"

using namespace albimass;
namespace fs = std::filesystem;

namespace {

void smallgrid(dataclass& data, double mass) {
  data.rect = {-1.0, 2.0, 10.0, 16.0};
  data.dx = 1.0;
  data.dy = 2.0;
  data.grid.clear();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) data.grid.push_back({mass + 0.1 * i, 10000.0 + 1000.0 * j});
}

/// The installation, the server and its client, made once; never freed,
/// since the server thread runs until the process ends.
httplib::Client& client() {
  static httplib::Client* c = [] {
    topdir = fuzzkit::scratch() / "install";
    fs::create_directories(topdir / "data");
    fuzzkit::writefile(topdir / "data" / "page.html", "<p>%s</p>\n");
    fuzzkit::writefile(topdir / "data" / "samples.csv", "bprp;gabs;prob\n0.1;12.5;0.9\n");
    args.folders = placefolders(topdir, std::nullopt, {});  // a build tree's layout
    args.data = args.folders.grids.string();
    fuzzkit::quietlog();
    args.grid = 3;
    smallgrid(DA, 0.5);
    smallgrid(DB, 0.8);
    auto* server = new httplib::Server;
    auto* grids = new lookupgrids{DA, DB, args.grid};
    static familyset none(args, topdir, args.log);  // no models folder: the shipped curves
    auto* app = new webserver(args, args.log, *grids, topdir, none);
    auto* board = new requestboard;
    mountpages(*server, *app, *board);
    int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) fuzzkit::fail("cannot bind a port on 127.0.0.1");
    std::thread([server] { server->listen_after_bind(); }).detach();
    auto* made = new httplib::Client("127.0.0.1", port);
    made->set_read_timeout(10, 0);
    return made;
  }();
  return *c;
}

/// What the parser made of a body: its outcome, then each part's name, file
/// name and contents, in a form that two runs can be compared by.
std::string parsed(std::string_view body, size_t blocksize, size_t piece) {
  std::string seen;
  multipartreader reader("fuzzboundary");
  reader.blocksize = blocksize;
  reader.onpart = [&](const formpart& part) {
    seen += "\npart " + std::to_string(part.name.size()) + ":" + part.name + " " +
            std::to_string(part.filename.size()) + ":" + part.filename + "\n";
    return true;
  };
  reader.ondata = [&](const char* data, size_t size) {
    fuzzkit::check(size > 0, "an empty piece of contents");
    seen.append(data, size);
    return true;
  };
  bool fed = true;
  for (size_t at = 0; fed && at < body.size(); at += piece)
    fed = reader.feed(body.data() + at, std::min(piece, body.size() - at));
  bool ok = reader.finish();
  fuzzkit::check(fed || !ok, "a body refused while fed but accepted at its end");
  return (ok ? "ok" : "failed") + seen;
}

const char* const types[] = {"multipart/form-data; boundary=fuzzboundary",
                             "multipart/form-data", "application/x-www-form-urlencoded"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::bytes in(data, size);
  const char* type = types[in.take() % std::size(types)];
  std::string body(in.rest);
  if (type == types[0]) {
    // A body that fails may have handed on more of its last part when fed
    // in pieces.
    std::string whole = parsed(body, size_t(1) << 20, body.size() + 1);
    std::string bytewise = parsed(body, 1, 1);
    fuzzkit::check(whole.starts_with("ok") ? bytewise == whole : bytewise.starts_with(whole),
                   "parts differ when fed a byte at a time");
  }
  httplib::Result res = client().Post("/upload", body, type);
  if (!res) res = client().Post("/upload", body, type);  // a connection the server closed
  fuzzkit::check(static_cast<bool>(res), "no answer: " + httplib::to_string(res.error()));
  int status = res->status;
  fuzzkit::check(status == 200 || status == 303 || status == 400 || status == 413,
                 "upload answered " + std::to_string(status));
  if (status == 200)
    fuzzkit::check(res->has_header("Content-Disposition"), "a download without its file name");
  return 0;
}
