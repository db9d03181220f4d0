// Fuzz target: the upload page, through a real server of the framework on
// 127.0.0.1 in this process and a client that posts the fuzz bytes.
//
// Input: a byte that picks the body's content type (multipart with a known
// boundary, multipart with the boundary missing, or a URL-encoded form),
// then the body itself. Whatever the body, the page must answer with one of
// its own outcomes: the results download (200), the start page with a
// message (303), or a refusal (400, 413); never a failure that escaped the
// handler (500) or a dropped connection.
#include <fcntl.h>

#include <httplib.h>

#include <string>
#include <thread>

#include "fuzzkit.hpp"
#include "util.hpp"
#include "webpages.hpp"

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
    args.data = (topdir / "data").string();
    fuzzkit::quietlog();
    args.grid = 3;
    smallgrid(DA, 0.5);
    smallgrid(DB, 0.8);
    auto* server = new httplib::Server;
    auto* app = new webserver;
    mountpages(*server, *app);
    int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) fuzzkit::fail("cannot bind a port on 127.0.0.1");
    std::thread([server] { server->listen_after_bind(); }).detach();
    auto* made = new httplib::Client("127.0.0.1", port);
    made->set_read_timeout(10, 0);
    return made;
  }();
  return *c;
}

const char* const types[] = {"multipart/form-data; boundary=fuzzboundary",
                             "multipart/form-data", "application/x-www-form-urlencoded"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::bytes in(data, size);
  const char* type = types[in.take() % std::size(types)];
  std::string body(in.rest);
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
