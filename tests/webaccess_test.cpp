// Who may use the web tool and how much of it: the access token, bodies on
// pages that take none, the caps on connections, slow bodies and slow
// readers, and which part of a form is the upload.
#include "testutil.hpp"
#include "web/webpages.hpp"
#include "webfixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace albimass;
using namespace albimass::webtest;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

std::string statusof(const std::string& answer) { return answer.substr(0, 12); }

TEST_F(webfixture, everyrequestneedsthetoken) {
  start();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string own = "albimass-" + std::to_string(port);
  struct row {
    std::string name, target, cookie;
    int status;
  };
  const row rows[] = {
      {"no token", "/", "", 403},
      {"no token, a file", "/page/style.css", "", 403},
      {"no token, a download", "/drop/samples.csv", "", 403},
      {"no token, the diagram", "/showdata", "", 403},
      {"no token, the quit page", "/autokill", "", 403},
      {"no token, no such page", "/nosuchpage", "", 403},
      {"wrong token in the query", "/?token=" + wrong, "", 403},
      {"a part of the token", "/?token=" + token.substr(0, 32), "", 403},
      {"the token twice over", "/?token=" + token + token, "", 403},
      {"empty token", "/?token=", "", 403},
      {"wrong cookie", "/", own + "=" + wrong, 403},
      {"the token in another cookie", "/", "albimass=" + token, 403},
      {"the cookie of another port", "/", "albimass-1=" + token, 403},
      {"token in the query", "/?token=" + token, "", 200},
      {"token with other fields", "/drop?file=samples.csv&token=" + token, "", 200},
      {"token in the cookie", "/", own + "=" + token, 200},
      {"among other cookies", "/page/style.css", "a=1; " + own + "=" + token + "; b=2", 200},
      {"wrong cookie, token in the query", "/?token=" + token, own + "=" + wrong, 200},
      {"the pages' path without the token", prefix + "/", "", 403},
      {"the pages' path, a file without the token", prefix + "/page/style.css", "", 403},
      {"the pages' path with the cookie", prefix + "/", own + "=" + token, 200},
      {"the pages' path, a file", prefix + "/page/style.css", own + "=" + token, 200},
      {"the pages' path with the query", prefix + "/index?token=" + token, "", 200},
      {"the token's name percent-encoded", "/?%74oken=" + token, "", 200},
      {"another path", "/" + std::string(32, '0') + "/", own + "=" + token, 404},
  };
  httplib::Client cli = bareclient();
  for (const row& r : rows) {
    httplib::Headers headers;
    if (!r.cookie.empty()) headers.emplace("Cookie", r.cookie);
    httplib::Result res = cli.Get(r.target, headers);
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, r.status) << r.name;
    if (r.status == 403) {
      EXPECT_EQ(res->body.find("bprp"), std::string::npos) << r.name;
      EXPECT_FALSE(res->has_header("Set-Cookie")) << r.name;
    }
  }
  // The first visit with the token leaves the cookie; a visit with it does not again.
  // It is scoped to the pages' path, since a browser sends a cookie to
  // every port of its host.
  ASSERT_EQ(prefix.size(), 33u);
  httplib::Result res = cli.Get(prefix + "/?token=" + token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Set-Cookie"),
            own + "=" + token + "; HttpOnly; SameSite=Strict; Path=" + prefix + "/");
  // The pages' path without its last slash leads to it: relative links
  // must stay inside.
  res = cli.Get(prefix + "?token=" + token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 308);
  EXPECT_EQ(res->get_header_value("Location"), prefix + "/?token=" + token);
  res = cli.Get("/", {{"Cookie", own + "=" + token}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  // An upload without the token is refused too, its body unread.
  res = cli.Post("/upload", form(makesamples(20, 3)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(fs::exists(inst.data / "input.csv"));

  // The token goes nowhere but standard error and the page that opens the
  // browser: not into the program's log nor the server's logs.
  std::string line = "403 \"GET /?token=- HTTP/1.1\": request with a wrong token\n";
  std::string errors = serverlog("error.log", line);
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
  EXPECT_NE(errors.find("403 \"GET / HTTP/1.1\": request without the token\n"), std::string::npos);
  std::string access = serverlog("access.log", "\"GET /drop?file=samples.csv&token=- HTTP/1.1\" 200");
  EXPECT_NE(access.find("\"GET /drop?file=samples.csv&token=- HTTP/1.1\" 200"), std::string::npos)
      << access;
  // Nor in another spelling: each secret is left out however it is encoded.
  std::string upper = token, escaped;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char c : prefix.substr(1)) escaped += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  struct spelling { std::string target, logged; };
  const spelling spellings[] = {
      {"/?%74oken=" + token, "/?token=-"},
      {"/?a=" + upper, "/?a=-"},
      {"/nosuchpage" + token, "/nosuchpage-"},
      {prefix + "/index", "/-/index"},
      {"/" + escaped + "/index", "/-/index"},
  };
  for (const spelling& s : spellings) {
    res = cli.Get(s.target, {{"Cookie", own + "=" + token}});
    ASSERT_TRUE(res) << s.target;
    std::string lines = serverlog("access.log", "\"GET " + s.logged + " HTTP/1.1\"");
    EXPECT_NE(lines.find("\"GET " + s.logged + " HTTP/1.1\""), std::string::npos) << s.target;
  }
  for (const fs::path& file :
       {logfile, inst.dir.path / "log" / "access.log", inst.dir.path / "log" / "error.log"}) {
    std::string text = testkit::readfile(file);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find(token), std::string::npos) << file;
    EXPECT_EQ(text.find(token.substr(0, 32)), std::string::npos) << file;
    EXPECT_EQ(text.find(prefix.substr(1)), std::string::npos) << file;
  }
  // The server's logs show what the user asked for: for the user only.
  for (const char* name : {"access.log", "error.log"})
    EXPECT_EQ(fs::status(inst.dir.path / "log" / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  EXPECT_TRUE(haslogline("web tool at http://127.0.0.1:" + std::to_string(port) +
                         "/ (its address with the access token is on standard error)"));
  // Standard error gives the address in one line that a terminal can open.
  std::string err = testkit::readfile(inst.dir.path / "stderr");
  size_t lines = 0;
  std::istringstream text(err);
  for (std::string l; std::getline(text, l);)
    if (l.find(token) != std::string::npos) {
      ++lines;
      EXPECT_EQ(l, "albimass web tool: http://127.0.0.1:" + std::to_string(port) + prefix +
                       "/?token=" + token);
    }
  EXPECT_EQ(lines, 1u) << err;
}

TEST_F(webfixture, everyserverhasitsowntoken) {
  start();
  std::string first = token;
  ASSERT_EQ(stop(), 0);
  fs::remove(inst.dir.path / "stderr");
  start();
  EXPECT_NE(token, first);
  httplib::Result res = bareclient().Get("/?token=" + first);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(webfixture, bodiesonpagesthattakenonearerefusedunread) {
  start();
  const std::string head = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct row {
    std::string name, request;
    std::string status;
  };
  // Each announces a body that never comes: the answer must come without it.
  const row rows[] = {
      {"a post to no page", "POST /nothing HTTP/1.1\r\n" + head + authline() +
                                "Content-Length: 300000000\r\n\r\n", "HTTP/1.1 413"},
      {"a post to the start page", "POST / HTTP/1.1\r\n" + head + authline() +
                                       "Content-Length: 1000\r\n\r\n", "HTTP/1.1 413"},
      {"a get with a body", "GET /page/style.css HTTP/1.1\r\n" + head + authline() +
                                "Content-Length: 10\r\n\r\n", "HTTP/1.1 413"},
      {"a chunked body", "POST /index HTTP/1.1\r\n" + head + authline() +
                             "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413"},
      {"a put to the upload", "PUT /upload HTTP/1.1\r\n" + head + authline() +
                                  "Content-Length: 1000\r\n\r\n", "HTTP/1.1 413"},
      {"waiting for leave to send", "POST /nothing HTTP/1.1\r\n" + head + authline() +
                                        "Content-Length: 300000000\r\n"
                                        "Expect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
      {"an upload without the token", "POST /upload HTTP/1.1\r\n" + head +
                                          "Content-Type: multipart/form-data; boundary=b\r\n"
                                          "Content-Length: 300000000\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const row& r : rows) {
    rawconnection c(port);
    ASSERT_TRUE(c.send(r.request)) << r.name;
    bool closed = false;
    auto begin = steady_clock::now();
    std::string answer = c.receive(10, &closed);
    EXPECT_EQ(statusof(answer), r.status) << r.name << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << r.name;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << r.name;
    // Closed once the answer is out: the body would be read as a request.
    EXPECT_TRUE(closed) << r.name;
    EXPECT_LT(steady_clock::now() - begin, seconds(5)) << r.name;
  }
  std::string line = "413 \"POST /nothing HTTP/1.1\": request body on a page that takes none\n";
  std::string errors = serverlog("error.log", line);
  EXPECT_NE(errors.find(line), std::string::npos) << errors;

  // A body that does come is dropped, not taken for the next request; the
  // client sees its answer, not a reset connection.
  rawconnection c(port);
  ASSERT_TRUE(c.send("POST /nothing HTTP/1.1\r\n" + head + authline() +
                     "Content-Length: 4000000\r\n\r\n"));
  std::string junk = "GET / HTTP/1.1\r\n" + head + authline() + "\r\n";
  while (junk.size() < 4000000) junk += junk;
  junk.resize(4000000);
  std::thread sender([&] { c.send(junk); });
  bool closed = false;
  std::string answer = c.receive(10, &closed);
  sender.join();
  EXPECT_EQ(statusof(answer), "HTTP/1.1 413");
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);
  // Requests without a body are answered as before.
  httplib::Result res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client().Post("/upload", form(makesamples(20, 3)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(webfixture, connectionsarecappedperaddress) {
  start();
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          authline() + "Connection: close\r\n\r\n";
  // 256 connections from one address that never complete a request fill
  // its share; a new one is answered, and the one that waited longest goes.
  std::vector<std::unique_ptr<rawconnection>> idle;
  for (int k = 0; k < 256; ++k) {
    idle.push_back(std::make_unique<rawconnection>(port, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n")) << k;
    if (k == 0) std::this_thread::sleep_for(milliseconds(50));  // the oldest
  }
  std::this_thread::sleep_for(milliseconds(500));
  rawconnection real(port, "127.0.0.2");
  ASSERT_TRUE(real.send(get));
  EXPECT_EQ(statusof(real.receive(10)), "HTTP/1.1 200");
  bool closed = false;
  EXPECT_EQ(idle.front()->receive(5, &closed), "");
  EXPECT_TRUE(closed);
  // One closed to make room gets no line of its own: a flood would fill the log.
  std::this_thread::sleep_for(milliseconds(300));
  std::string early = testkit::readfile(inst.dir.path / "log" / "error.log");
  EXPECT_EQ(early.find("[client 127.0.0.2] 400"), std::string::npos) << early;
  idle.clear();

  // 256 connections that have sent their headers, and now a body far too
  // slowly, are not closed for another: a new one is closed at once, while
  // a client of another address is answered.
  std::vector<std::unique_ptr<rawconnection>> held;
  for (int k = 0; k < 256; ++k) {
    held.push_back(std::make_unique<rawconnection>(port, "127.0.0.3"));
    ASSERT_TRUE(held.back()->send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port) + "\r\n" + authline() +
                                  "Content-Type: multipart/form-data; boundary=b\r\n"
                                  "Content-Length: 1000000\r\n\r\n"))
        << k;
  }
  // Time for the server to read all their headers, well within the grace
  // time of their bodies.
  std::this_thread::sleep_for(milliseconds(1500));
  rawconnection more(port, "127.0.0.3");
  closed = false;
  auto begin = steady_clock::now();
  EXPECT_EQ(more.receive(3, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(steady_clock::now() - begin, seconds(2));
  httplib::Result res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The counts of a second go into one line of the error log.
  std::this_thread::sleep_for(milliseconds(1100));
  ASSERT_TRUE(client().Get("/"));
  std::string errors = serverlog("error.log", "1 connections closed at once");
  EXPECT_NE(errors.find(" waiting ones closed to make room: at most 1024 connections, 256 from "
                        "one address\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("1 connections closed at once"), std::string::npos) << errors;
  EXPECT_NE(errors.find("1 waiting ones closed to make room"), std::string::npos) << errors;
}

TEST_F(webfixture, uploadsatoncewithoutthecheckonarrival) {
  start();
  // Large uploads that send their settings first, at once: one at a time
  // checks its lines as they arrive, the others before their loop; all
  // come back as the command line computes them, and a bad line is still
  // found in each.
  constexpr int count = 4;
  std::vector<std::string> files(count), answers(count);
  for (int k = 0; k < count; ++k) {
    files[k] = makesamples(50000 + 1000 * k, 300 + k);
    if (k % 2 == 1) files[k] += "0.5;abc;0.5\n";
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k)
    threads.emplace_back([&, k] {
      httplib::Result res = client().Post("/upload", form(files[k], {}, true));
      answers[k] = !res ? "<failed>" : res->status == 200 ? res->body : std::to_string(res->status);
    });
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < count; ++k) {
    if (k % 2 == 1) {
      EXPECT_EQ(answers[k], "303") << k;
    } else {
      EXPECT_EQ(answers[k], commandline(files[k], defaults)) << k;
    }
  }
}

TEST_F(webfixture, aslowbodyisdropped) {
  start();
  // Headers at once, then a byte of the body every 200 ms: far below the
  // body rate, so the connection goes once the grace time is over.
  rawconnection slow(port);
  ASSERT_TRUE(slow.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n" + authline() +
                        "Content-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: 100000000\r\n\r\n--b\r\n"));
  auto begin = steady_clock::now();
  bool dropped = false;
  while (!dropped && steady_clock::now() - begin < seconds(20)) {
    std::this_thread::sleep_for(milliseconds(200));
    pollfd p{slow.fd, POLLIN, 0};
    dropped = ::poll(&p, 1, 0) > 0;  // closed, without an answer
    if (!dropped) slow.send("x");
  }
  auto took = steady_clock::now() - begin;
  EXPECT_TRUE(dropped);
  EXPECT_GT(took, milliseconds(4500));
  EXPECT_LT(took, seconds(10));
  std::string reason = "request body slower than 64 KiB/s; connection dropped";
  std::string errors = serverlog("error.log", reason);
  EXPECT_NE(errors.find("\"POST /upload HTTP/1.1\": " + reason), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(inst.data / "input.csv"));
  for (const auto& entry : fs::directory_iterator(inst.data))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(webfixture, astopwaitsforabodyonlysolong) {
  start();
  // A body that keeps the body rate but would take minutes: a stop does
  // not wait for it beyond the stop's time for bodies.
  rawconnection body(port);
  ASSERT_TRUE(body.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n" + authline() +
                        "Content-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: 100000000\r\n\r\n--b\r\nContent-Disposition: form-data; "
                        "name=\"myfile\"; filename=\"a.csv\"\r\n\r\n"));
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    // 16 KiB every 100 ms: 160 KiB/s, at most 30 s (under 5 MB).
    std::string piece(16 << 10, '1');
    for (int k = 0; k < 300 && sending && body.send(piece); ++k)
      std::this_thread::sleep_for(milliseconds(100));
  });
  std::this_thread::sleep_for(seconds(2));
  ASSERT_TRUE(server.running());
  auto stopped = steady_clock::now();
  ::kill(server.pid, SIGTERM);
  std::optional<int> status = server.wait(20);
  auto took = steady_clock::now() - stopped;
  sending = false;
  sender.join();
  EXPECT_EQ(status, std::optional<int>(0));
  EXPECT_GT(took, milliseconds(4500));  // the body had its time
  EXPECT_LT(took, seconds(10));
  std::string reason = "request body not complete 5 s after the server stopped; connection dropped";
  std::string errors = serverlog("error.log", reason);
  EXPECT_NE(errors.find("\"POST /upload HTTP/1.1\": " + reason), std::string::npos) << errors;
  for (const auto& entry : fs::directory_iterator(inst.data))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(webfixture, aslowreadergetsthewholeanswer) {
  std::string big(24 << 20, 'x');
  for (size_t k = 0; k < big.size(); k += 4096) big[k] = '\n';
  testkit::writefile(inst.data / "big.csv", big);
  start();
  // A reader that stops for longer than any fixed write timeout, but takes
  // the answer at more than the answer rate all in all; the server is
  // stopped meanwhile and completes the answer before it ends.
  rawconnection c(port);
  ASSERT_TRUE(c.send("GET /drop/big.csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n" + authline() + "\r\n"));
  std::string answer = c.receive(10, nullptr, 65536);
  ASSERT_EQ(statusof(answer), "HTTP/1.1 200");
  ASSERT_TRUE(server.running());
  ::kill(server.pid, SIGTERM);
  std::this_thread::sleep_for(seconds(8));
  bool closed = false;
  answer += c.receive(20, &closed);
  EXPECT_TRUE(closed);
  size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(answer.size() - end - 4, big.size());
  EXPECT_TRUE(answer.compare(end + 4, std::string::npos, big) == 0);
  EXPECT_EQ(server.wait(20), std::optional<int>(0));
  std::string access = testkit::readfile(inst.dir.path / "log" / "access.log");
  EXPECT_NE(access.find("\"GET /drop/big.csv HTTP/1.1\" 200 " + std::to_string(big.size())),
            std::string::npos)
      << access;
  EXPECT_EQ(testkit::readfile(inst.dir.path / "log" / "error.log").find("cut off"),
            std::string::npos);
}

TEST_F(webfixture, acutansweristheerrorlog) {
  std::string big(24 << 20, 'x');
  testkit::writefile(inst.data / "big.csv", big);
  start();
  // A client that reads a little and goes: the answer is cut, and said so.
  {
    rawconnection c(port);
    ASSERT_TRUE(c.send("GET /drop/big.csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\n" + authline() + "\r\n"));
    ASSERT_EQ(statusof(c.receive(10, nullptr, 65536)), "HTTP/1.1 200");
  }
  std::string line = "200 \"GET /drop/big.csv HTTP/1.1\": answer cut off: the client closed the "
                     "connection after ";
  std::string errors = serverlog("error.log", line);
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
}

TEST_F(webfixture, themyfilepartistheupload) {
  start();
  std::string file = makesamples(5, 21);
  std::string expected = commandline(file, defaults);
  auto filepart = [&](const std::string& disposition, const std::string& content) {
    return "--bnd\r\nContent-Disposition: form-data; name=\"myfile\"" + disposition +
           "\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n";
  };
  std::string fields;
  for (const auto& item : form(std::nullopt))
    if (item.name != "myfile")
      fields += "--bnd\r\nContent-Disposition: form-data; name=\"" + item.name + "\"\r\n\r\n" +
                item.content + "\r\n";
  struct row {
    std::string name, disposition, content;
    bool samplefile;  // the sample file's results, else the content's
  };
  const row rows[] = {
      {"a file name", "; filename=\"mine.csv\"", file, false},
      {"no file name", "", file, false},
      {"an empty file name", "; filename=\"\"", file, false},
      {"only filename*", "; filename*=UTF-8''mine%20file.csv", file, false},
      {"a name with CR LF", "; filename=\"a\r\nb.csv\"", file, false},
      {"a name with a lone CR", "; filename=\"a\rb.csv\"", file, false},
      {"nothing chosen: empty, no file name", "; filename=\"\"", "", true},
      {"empty, no file name parameter", "", "", true},
  };
  std::string samples = commandline(testkit::readfile(inst.data / "samples.csv"), defaults);
  for (const row& r : rows) {
    httplib::Result res = client().Post(
        "/upload", filepart(r.disposition, r.content) + fields + "--bnd--\r\n",
        "multipart/form-data; boundary=bnd");
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, 200) << r.name;
    EXPECT_EQ(res->body, r.samplefile ? samples : expected) << r.name;
  }
  // A file part that comes again after the first is not the upload.
  httplib::Result res = client().Post(
      "/upload",
      filepart("; filename=\"a.csv\"", file) + filepart("; filename=\"b.csv\"", "x") + fields +
          "--bnd--\r\n",
      "multipart/form-data; boundary=bnd");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, expected);
  // A url-encoded form's myfile field is the file's text.
  std::string body = "separator=%3B&decimal=.&header=on&bprp=bprp&gabs=gabs&prob=prob&myfile=" +
                     httplib::detail::encode_query_param(file);
  res = client().Post("/upload", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, expected);
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), file);
}

}  // namespace
