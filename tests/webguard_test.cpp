// The web tool against what a local server meets: pages of other sites,
// clients that send their headers slowly, forms of many fields, a full
// disk, a stop in the middle of a download; and its caching headers.
#include "testutil.hpp"
#include "web/webconnection.hpp"
#include "web/webpages.hpp"
#include "web/webserver.hpp"
#include "webfixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

using namespace albimass;
using namespace albimass::webtest;
namespace fs = std::filesystem;

namespace {

std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }

// SHA-256 padding adds at least one byte and an 8-byte length to the text. 55 bytes therefore just
// fill one 64-byte block (55 + 9 = 64), while 56 need a second, and 64 fill a block before any
// padding. Each digest of 32 bytes gives 44 Base64 characters, the last one "=".
TEST(sha256base64, knownanswers) {
  // From an independent implementation; 55, 56 and 64 bytes cross the
  // padding's block boundaries.
  const std::pair<std::string, const char*> rows[] = {
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {std::string(55, 'a'), "n0OQ+NMMLdkuyfCVtl4rmumwqSWlJY4kHJ8ekQ9zQxg="},
      {std::string(56, 'a'), "s1Q5pKxvCUi21vnjxq8PX1kM4g8b3nCQ73lwaG7Gc4o="},
      {std::string(64, 'a'), "/+BU/nrgy23GXDr5th1SCfQ5hR20PQulmXM33xVGaOs="},
      {std::string(200, 'a'), "wqkI2Y9d+Yet5BtfziEwZ++8wh7yJAISpB5UtefCiuU="},
  };
  for (const auto& [text, digest] : rows) EXPECT_EQ(sha256base64(text), digest) << text.size();
}

// Sends hand-made requests that differ in their Host or Origin header and checks the status and
// the logged reason. All but the HTTP/1.0 row carry a valid token, so a refusal comes from the
// header under test and not from a missing token.
TEST_F(webfixture, onlyrequestsforthisserver) {
  start();
  const std::string own = host(port);
  struct row {
    std::string name, request;
    int status;
    std::string reason;  // in the error log, "" for none
  };
  // The argument is a whole header line with its line end, or "" to leave it out. Connection:
  // close lets receive() end with the server's close instead of waiting out its time limit.
  auto get = [this](const std::string& hostline) {
    return "GET / HTTP/1.1\r\n" + hostline + authline() + "Connection: close\r\n\r\n";
  };
  // Takes the Origin line in the same way. The body is URL-encoded (%3B is the semicolon) and its
  // myfile is empty, so these rows upload no file; Content-Length is taken from the body and stays
  // right when the body is edited.
  auto post = [&](const std::string& origin) {
    std::string body = "bprp=bprp&gabs=gabs&prob=prob&header=on&separator=%3B&decimal=.&myfile=";
    return "POST /upload HTTP/1.1\r\nHost: " + own + "\r\n" + authline() + origin +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // A foreign Host gets 421 and a foreign Origin 403. Host names compare without regard to case,
  // and the port must match too: a Host without a port means port 80 in HTTP, which is not the
  // server's. A POST without any Origin is let through.
  const row rows[] = {
      {"own address", get("Host: " + own + "\r\n"), 200, ""},
      {"localhost", get("Host: localhost:" + std::to_string(port) + "\r\n"), 200, ""},
      {"name in capitals", get("Host: LocalHost:" + std::to_string(port) + "\r\n"), 200, ""},
      {"ipv6 loopback", get("Host: [::1]:" + std::to_string(port) + "\r\n"), 200, ""},
      {"rebound name", get("Host: evil.example:" + std::to_string(port) + "\r\n"), 421,
       "not this server's host: evil.example:" + std::to_string(port)},
      {"no port", get("Host: 127.0.0.1\r\n"), 421, "not this server's host: 127.0.0.1"},
      {"other port", get("Host: 127.0.0.1:1\r\n"), 421, "not this server's host: 127.0.0.1:1"},
      {"no host, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 421, "request without Host"},
      {"post without origin", post(""), 200, ""},
      {"post from own page", post("Origin: http://" + own + "\r\n"), 200, ""},
      {"post from another site", post("Origin: http://evil.example\r\n"), 403,
       "post from another origin: http://evil.example"},
      {"post from an opaque origin", post("Origin: null\r\n"), 403,
       "post from another origin: null"},
      {"post from another port", post("Origin: http://127.0.0.1:1\r\n"), 403,
       "post from another origin: http://127.0.0.1:1"},
  };
  // Each row has a connection of its own, since the server closes it after the answer.
  for (const row& r : rows) {
    rawconnection c(port);
    ASSERT_TRUE(c.send(r.request)) << r.name;
    std::string answer = c.receive(30);
    // "HTTP/1.1 " has 9 characters and the status 3, hence 12. The HTTP/1.0 request is expected to
    // get an HTTP/1.1 status line as well.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status)) << r.name;
    if (r.reason.empty()) continue;
    std::string line = std::to_string(r.status) + " \"" +
                       r.request.substr(0, r.request.find('\r')) + "\": " + r.reason + "\n";
    std::string errors = serverlog("error.log", line);
    EXPECT_NE(errors.find(line), std::string::npos) << r.name << "\n" << errors;
  }
}

TEST_F(webfixture, securityheadersoneveryanswer) {
  start();
  // The upload comes first so that /showdata is asked for with results at hand.
  ASSERT_EQ(client().Post("/upload", form(makesamples(20, 4)))->status, 200);
  for (const char* path : {"/", "/page/style.css", "/page/missing.png", "/drop/samples.csv",
                           "/showdata", "/nosuchpage"}) {
    // The status is left unchecked in this loop: the paths that do not exist are there to show
    // that error answers carry the headers too.
    httplib::Result res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
    // A browser enforces every policy header it gets, while get_header_value() returns one of
    // them, so a second header would escape the checks below.
    EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u) << path;
    std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << path;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << path;
    // Cuts the policy after its script-src part: "default-src 'none'; script-src 'self'; style-src
    // x" leaves "default-src 'none'; script-src 'self'". If script-src is the last part, find()
    // gives npos and the rest of the policy is taken.
    std::string scripts = policy.substr(0, policy.find(';', policy.find("script-src")));
    EXPECT_EQ(scripts.find("unsafe-inline"), std::string::npos) << path;
    EXPECT_EQ(scripts.find("unsafe-eval"), std::string::npos) << path;
    // /showdata may allow inline content outside script-src; the other pages may not allow it
    // anywhere.
    if (std::string(path) != "/showdata") {
      EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << path;
    }
  }
  // The figure page runs its own inline script, named by its hash.
  httplib::Result res = client().Get("/showdata");
  ASSERT_TRUE(res);
  std::string policy = res->get_header_value("Content-Security-Policy");
  size_t at = res->body.find("<script>\n");
  ASSERT_NE(at, std::string::npos);
  // Skips the 8 characters of the script tag but keeps the newline after it. A browser hashes the
  // exact text between the tags, so leaving out that newline would give another hash.
  at += 8;
  size_t end = res->body.find("</script>", at);
  std::string hash = "'sha256-" + sha256base64(res->body.substr(at, end - at)) + "'";
  EXPECT_NE(policy.find(hash), std::string::npos) << policy;
}

// Checks the two caching rules side by side: files under /page/ may be kept and are checked again
// by tag or date, while uploads, results and the figure must not be stored.
TEST_F(webfixture, staticfilesarecachedresultsnever) {
  start();
  httplib::Result res = client().Get("/page/style.css");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::string tag = res->get_header_value("ETag");
  std::string modified = res->get_header_value("Last-Modified");
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(modified.substr(modified.size() - 4), " GMT");
  // rfind() with position 0 tests for a prefix, so the number of seconds may change without
  // breaking the test.
  EXPECT_EQ(res->get_header_value("Cache-Control").rfind("max-age=", 0), 0u);

  struct row {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // In HTTP a tag, when sent, decides and the date is then ignored. That is why another tag
  // together with the right date must give 200 and not 304.
  const row rows[] = {
      {"same tag", {{"If-None-Match", tag}}, 304},
      {"tag in a list", {{"If-None-Match", "\"x\", " + tag}}, 304},
      {"same date", {{"If-Modified-Since", modified}}, 304},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200},
      {"tag decides over date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}},
       200},
      {"older date", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
  };
  for (const row& r : rows) {
    httplib::Result again = client().Get("/page/style.css", r.headers);
    ASSERT_TRUE(again) << r.name;
    EXPECT_EQ(again->status, r.status) << r.name;
    // Checks both directions: a 304 must come without a body, and a 200 must bring one.
    EXPECT_EQ(again->body.empty(), r.status == 304) << r.name;
  }
  // A changed file gets a new tag, so the browser's copy is not current.
  testkit::writefile(inst.data / "style.css", "body { max-width: 40em; }\n");
  // Sends the tag of the old content, which must no longer match after the file was rewritten.
  httplib::Result changed = client().Get("/page/style.css", {{"If-None-Match", tag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), tag);

  res = client().Post("/upload", form(makesamples(20, 4)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // A file from the data folder is served here as well, but as data: no-store, and no tag that a
  // browser could ask with later.
  for (const char* path : {"/drop/samples.csv", "/showdata"}) {
    res = client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << path;
    EXPECT_FALSE(res->has_header("ETag")) << path;
  }
}

// The limit of 64 KiB holds for the sum of the known text fields as they finally stand. Unknown
// fields and replaced copies do not count towards it.
TEST_F(webfixture, formfieldsareboundedtogether) {
  start();
  std::string file = makesamples(30, 9);
  // The command line with the same settings gives the reference, so an accepted upload must match
  // it byte for byte and not just answer 200.
  std::string expected = commandline(file, defaults);
  struct row {
    const char* name;
    httplib::MultipartFormDataItems extra;  // sent before the page's own fields
    int status;
  };
  httplib::MultipartFormDataItems unknown, repeated, toolarge, together;
  // 300 fields of 4096 bytes are 1,228,800 bytes, far above the limit if they counted. The 100
  // copies of prob below are 102,400 bytes in sum, but each replaces the one before.
  for (int k = 0; k < 300; ++k)
    unknown.push_back({"f" + std::to_string(k), std::string(4096, 'x'), "", ""});
  // A field sent again replaces its value; only the last one counts.
  for (int k = 0; k < 100; ++k) repeated.push_back({"prob", std::string(1024, 'p'), "", ""});
  // One KiB above the limit in a single field.
  toolarge.push_back({"prob", std::string(65 * 1024, 'p'), "", ""});
  // Five fields of 14 KiB stay below the limit one by one but make 70 KiB together.
  for (const char* name : {"separator", "decimal", "bprp", "gabs", "header"})
    together.push_back({name, std::string(14 * 1024, 'v'), "", ""});
  const row rows[] = {
      {"1.2 MB of unknown fields", unknown, 200},
      {"a field sent 100 times", repeated, 200},
      {"one field above 64 KiB", toolarge, 413},
      {"known fields above 64 KiB together", together, 413},
  };
  for (const row& r : rows) {
    httplib::MultipartFormDataItems items = r.extra;
    // The page's own fields follow the extra ones, so the valid prob replaces the 100 long copies
    // and the results can equal the expected ones.
    for (const auto& item : form(file)) items.push_back(item);
    if (r.status == 413) {
      // The last copy of a field wins, so the big one must come last.
      items = form(file);
      items.insert(items.end(), r.extra.begin(), r.extra.end());
    }
    httplib::Result res = client().Post("/upload", items);
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, r.status) << r.name;
    if (r.status == 200) {
      EXPECT_EQ(res->body, expected) << r.name;
    }
  }
  std::string line = "413 \"POST /upload HTTP/1.1\": form text fields above 64 KiB together\n";
  std::string errors = serverlog("error.log", line);
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
}

// The mark is three bytes in front of the first column name. If it stayed there, the header would
// not hold the plain name bprp that the form asks for.
TEST_F(webfixture, uploadlosesitsbyteordermark) {
  start();
  std::string file = "\xEF\xBB\xBF" + makesamples(30, 11);
  httplib::Result res = client().Post("/upload", form(file));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // A named file on the command line loses its mark too.
  EXPECT_EQ(res->body, commandline(file, defaults));
  // substr(3) is the same file without the mark, so this shows that the mark has no effect on the
  // results.
  EXPECT_EQ(res->body, commandline(file.substr(3), defaults));
  // The stored copy is the upload as it was sent, mark included; the mark is dropped in reading,
  // not in storing.
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), file);
}

// Holds 51 connections with unfinished headers open while normal requests and one long upload run,
// then checks that exactly those 51 were dropped. The steps depend on time: the quick requests
// must fall within the 5 s header deadline and the upload must outlast it.
TEST_F(webfixture, slowheadersaredroppedothersanswered) {
  start();
  constexpr int slow = 50;
  std::vector<std::unique_ptr<rawconnection>> trickling;
  for (int k = 0; k < slow; ++k) {
    trickling.push_back(std::make_unique<rawconnection>(port));
    // The request line goes out without the blank line that ends the headers, so the server has to
    // wait for more.
    ASSERT_TRUE(trickling.back()->send("GET / HTTP/1.1\r\n")) << k;
  }
  // A kept-alive connection whose second request trickles in.
  rawconnection kept(port);
  // Without Connection: close an HTTP/1.1 connection stays open after its answer, which the second
  // request needs.
  ASSERT_TRUE(kept.send("GET /index HTTP/1.1\r\nHost: " + host(port) + "\r\n" + authline() +
                        "\r\n"));
  std::string first = kept.receive(10, nullptr, 12);
  EXPECT_EQ(first, "HTTP/1.1 200");
  // Reads away the rest of the first answer, until 0.2 s pass without data, before the second
  // request starts.
  kept.receive(0.2);
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\n"));

  std::atomic<bool> done{false};
  // Something arrives on each connection every second, so a timeout that starts anew with each
  // byte would not end them; it takes a deadline for the headers as a whole. Sending to a
  // connection already dropped just fails here, as send() uses MSG_NOSIGNAL, and the result is
  // ignored.
  std::thread sender([&] {
    // One header line every second, for at most 12 s.
    for (int line = 0; line < 12 && !done; ++line) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (auto& c : trickling) c->send("X-Slow-" + std::to_string(line) + ": 1\r\n");
      kept.send("X-Slow: 1\r\n");
    }
  });
  // Normal requests are answered while the slow ones hang on.
  for (int k = 0; k < 5; ++k) {
    // The limit of 4 s lies below the 5 s deadline, to notice a request that had to wait until the
    // slow connections were dropped. The five pauses add only 1.5 s, so quick answers all fall
    // while those are still held.
    auto begin = std::chrono::steady_clock::now();
    httplib::Result res = client().Get("/");
    ASSERT_TRUE(res) << k;
    EXPECT_EQ(res->status, 200) << k;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4)) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // A body that takes longer than the header deadline and the grace time,
  // but keeps above the body rate, is not cut off.
  rawconnection upload(port);
  std::string file = makesamples(40000, 8);
  std::string body = multipartbody(form(file), "bnd");
  ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nHost: " + host(port) + "\r\n" +
                          authline() + "Content-Type: multipart/form-data; boundary=bnd\r\n" +
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n"));
  // Rounding up by one byte gives 8 pieces and no short ninth. With 0.8 s before each, the body
  // takes at least 6.4 s, longer than the 5 s allowed for headers.
  size_t step = body.size() / 8 + 1;
  for (size_t at = 0; at < body.size(); at += step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(upload.send(body.substr(at, step)));
  }
  std::string answer = upload.receive(30);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  // The 4 skips the blank line between headers and body. The body is compared as it came over the
  // wire, so this also expects it without chunk sizes in between.
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), commandline(file, defaults));

  // Every slow connection has been closed without an answer by now.
  for (int k = 0; k < slow; ++k) {
    bool closed = false;
    // receive() reports an end of data and a connection reset alike as closed, so either way of
    // dropping passes. The text must be empty: not even an error status is sent.
    std::string answer = trickling[k]->receive(10, &closed);
    EXPECT_TRUE(closed) << k;
    EXPECT_EQ(answer, "") << k;
  }
  bool closed = false;
  kept.receive(10, &closed);
  EXPECT_TRUE(closed);
  // The sender looks at the flag after its current sleep, so join() waits about a second at most.
  done = true;
  sender.join();
  std::string reason = "request headers not complete within 5 s; connection dropped";
  std::string errors = serverlog("error.log", reason);
  size_t count = 0;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(reason) == std::string::npos) continue;
    ++count;
    EXPECT_NE(line.find("[client 127.0.0.1] "), std::string::npos) << line;
  }
  // The 50 trickling connections and the second request of the kept one make 51 lines.
  EXPECT_EQ(count, static_cast<size_t>(slow) + 1) << errors;
  EXPECT_EQ(errors.find("slower than"), std::string::npos) << errors;
}

TEST_F(webfixture, fulldisktellstheuser) {
  // The server may write 256 KiB per file; writes beyond fail with EFBIG,
  // as a full disk fails them with ENOSPC.
  wrapper = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$@\"", "albimass"};
  // start() puts the wrapper before the server's command line. The word after the bash script
  // becomes $0, so "$@" is exactly that command line. An ignored signal stays ignored through
  // exec, and exec keeps the process, so stop() reaches the server and not a shell.
  start();
  struct row {
    const char* name;
    std::string file;
    std::string message;
  };
  // About 440 KB of upload; then 150 KB of upload with 300 KB of results.
  const row rows[] = {
      {"upload too big to store", makesamples(20000, 12),
       "no space left on the device to store the upload"},
      {"results too big to store", makesamples(7000, 13),
       "no space left on the device to store the results"},
  };
  for (const row& r : rows) {
    httplib::Result res = client().Post("/upload", form(r.file));
    ASSERT_TRUE(res) << r.name;
    // The client does not follow redirects by itself, so the 303 is seen here; message() then
    // fetches the start page that shows the reason.
    EXPECT_EQ(res->status, 303) << r.name;
    EXPECT_EQ(message(), r.message) << r.name;
    std::string line = "303 \"POST /upload HTTP/1.1\": ";
    std::string errors = serverlog("error.log", line);
    EXPECT_NE(errors.find(line), std::string::npos) << r.name << "\n" << errors;
  }
  // A small upload still works.
  std::string small = makesamples(50, 14);
  // The limit holds for each file and not for a sum, so the refused uploads leave room for this
  // one.
  httplib::Result res = client().Post("/upload", form(small));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, commandline(small, defaults));
}

// Without the trap, the signal for a file above the limit would end the process by default. The
// server must therefore cope with it itself and answer as in the test before.
TEST_F(webfixture, filesizelimitdoesnotstoptheserver) {
  // The limit of the shell that starts it, with no signal trapped: uploads
  // beyond it are refused as on a full disk, and the server goes on.
  wrapper = {"/bin/bash", "-c", "ulimit -f 256; exec \"$@\"", "albimass"};
  start();
  for (const std::string& file : {makesamples(20000, 12), makesamples(7000, 13)}) {
    httplib::Result res = client().Post("/upload", form(file));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    // wait(0) does not wait; it gives a status only if the server has ended.
    EXPECT_FALSE(server.wait(0)) << "the server ended";
    // Compares the part that both messages share, since the first file fails when stored and the
    // second when its results are written.
    EXPECT_TRUE(message().starts_with("no space left on the device")) << message();
  }
  // Uploads in progress are kept under names with a leading dot, so a name like that left here
  // would be a remnant of a refused upload.
  for (const fs::directory_entry& entry : fs::directory_iterator(inst.data))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  std::string small = makesamples(50, 14);
  httplib::Result res = client().Post("/upload", form(small));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, commandline(small, defaults));
}

TEST_F(webfixture, anotherstartleavesanuploadunderway) {
  // An upload whose client is slow, its file old; a command-line run on the
  // same data folder cleans up meanwhile and must leave it, and the upload
  // then ends as any other.
  start();
  std::string file = makesamples(4000, 31);
  auto field = [](const std::string& name, const std::string& value) {
    return "--bnd\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  // The text fields come before the file, so the server has them all before the file's first byte.
  std::string fields = field("separator", ";") + field("decimal", ".") + field("header", "on") +
                       field("bprp", "bprp") + field("gabs", "gabs") + field("prob", "prob");
  std::string head = fields +
                     "--bnd\r\nContent-Disposition: form-data; name=\"myfile\"; "
                     "filename=\"mine.csv\"\r\nContent-Type: text/csv\r\n\r\n";
  // The whole body is built for its length. It goes out in two pieces, the head with half of the
  // file now and the rest after the other run, and together they must give exactly this many
  // bytes.
  std::string body = head + file + "\r\n--bnd--\r\n";
  rawconnection up(port);
  ASSERT_TRUE(up.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n" + authline() +
                      "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + head +
                      file.substr(0, file.size() / 2)));
  std::optional<fs::path> stored;
  // The server creates the file in its own time after the send, so the folder is searched for up
  // to 2 s (200 times 10 ms).
  for (int wait = 0; wait < 200 && !stored; ++wait) {
    for (const fs::directory_entry& entry : fs::directory_iterator(inst.data))
      if (entry.path().filename().string().starts_with(".input.csv.albimass.")) stored = entry.path();
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stored) << "no upload file";
  // An age of 48 hours makes the file look like a leftover, so the cleanup cannot go by age alone
  // and has to notice that the upload is still in use.
  fs::last_write_time(*stored, fs::file_time_type::clock::now() - std::chrono::hours(48));
  testkit::runresult other =
      testkit::runprogram({inst.exe.string(), "-e", "--header", "-g", "5"}, makesamples(5, 32));
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(fs::exists(*stored)) << other.err;
  ASSERT_TRUE(up.send(file.substr(file.size() / 2) + "\r\n--bnd--\r\n"));
  // The request does not ask for a close, so this may last until 20 s pass without data.
  std::string answer = up.receive(20);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  // The results are searched for within the answer because its headers stand before them.
  EXPECT_NE(answer.find(commandline(file, defaults)), std::string::npos);
}

TEST_F(webfixture, alinkputinplaceofanuploadisnotfollowed) {
  // The stored upload is read back by name once it is whole: a link put in
  // its place meanwhile, to another file of the user, is refused and the
  // file it leads to is neither read nor touched.
  start();
  std::string file = makesamples(4000, 33);
  std::string decoy = makesamples(30, 34);
  testkit::writefile(inst.dir.path / "decoy.csv", decoy);
  auto field = [](const std::string& name, const std::string& value) {
    return "--bnd\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  std::string head = field("separator", ";") + field("decimal", ".") + field("header", "on") +
                     field("bprp", "bprp") + field("gabs", "gabs") + field("prob", "prob") +
                     "--bnd\r\nContent-Disposition: form-data; name=\"myfile\"; "
      "filename=\"mine.csv\"\r\nContent-Type: text/csv\r\n\r\n";
  std::string body = head + file + "\r\n--bnd--\r\n";
  rawconnection up(port);
  ASSERT_TRUE(up.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n" + authline() +
                      "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + head +
                      file.substr(0, file.size() / 2)));
  std::optional<fs::path> stored;
  for (int wait = 0; wait < 200 && !stored; ++wait) {
    for (const fs::directory_entry& entry : fs::directory_iterator(inst.data))
      if (entry.path().filename().string().starts_with(".input.csv.albimass.")) stored = entry.path();
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stored) << "no upload file";
  fs::remove(*stored);
  fs::create_symlink(inst.dir.path / "decoy.csv", *stored);
  ASSERT_TRUE(up.send(file.substr(file.size() / 2) + "\r\n--bnd--\r\n"));
  std::string answer = up.receive(20);
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
  EXPECT_EQ(answer.find(commandline(decoy, defaults)), std::string::npos);
  std::string said = answer + message() + serverlog("error.log", "symbolic link");
  EXPECT_NE(said.find("(a symbolic link)"), std::string::npos) << said.substr(0, 600);
  EXPECT_EQ(testkit::readfile(inst.dir.path / "decoy.csv"), decoy);
  EXPECT_FALSE(fs::exists(inst.data / "input.csv"));
}

TEST_F(webfixture, fulldiskwhileansweringcutsthedownload) {
  // Room for the 1.3 MB upload, not for its 3 MB of results, which are
  // already being sent when the limit is met.
  wrapper = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$@\"", "albimass"};
  start();
  // 60000 rows of about 22 bytes are some 1.3 MB, below the limit of 2048 KiB (2,097,152 bytes)
  // that the results exceed.
  std::string file = makesamples(60000, 16);
  httplib::Result res = client().Post("/upload", form(file));
  // The answer ends cut off, never as a whole download.
  EXPECT_FALSE(res);
  EXPECT_EQ(message(), "no space left on the device to store the results");
  // The log has 200 and not 303, because the status line was already sent when the write failed.
  // All that is left then is to break off the answer, which the client reports as no result.
  std::string line = "200 \"POST /upload HTTP/1.1\": cannot write results to ";
  std::string errors = serverlog("error.log", line);
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
  EXPECT_NE(errors.find("; the download was cut off"), std::string::npos) << errors;
  // Results that were cut off must not stay behind as if they were complete.
  EXPECT_FALSE(fs::exists(inst.data / "output.csv"));
  std::string small = makesamples(50, 17);
  res = client().Post("/upload", form(small));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, commandline(small, defaults));
}

// Reads the start of a 24 MiB download, stops the server and then reads on. The answer must still
// come whole, and the server must then end with status 0.
TEST_F(webfixture, stopduringadownloadcompletesit) {
  std::string big(24 << 20, 'x');
  for (size_t k = 0; k < big.size(); k += 4096) big[k] = '\n';
  testkit::writefile(inst.data / "big.csv", big);
  start();
  rawconnection c(port);
  ASSERT_TRUE(
      c.send("GET /drop/big.csv HTTP/1.1\r\nHost: " + host(port) + "\r\n" + authline() + "\r\n"));
  // Waits for the first bytes, so that the stop meets an answer that has begun and not a request
  // still unread.
  std::string answer = c.receive(10, nullptr, 65536);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  // The answer is far larger than the socket buffers: most of it is still
  // to be sent when the stop comes.
  ASSERT_TRUE(server.running());
  ::kill(server.pid, SIGTERM);
  // Reads nothing for 300 ms, so that the server takes notice of the signal while its sending is
  // held up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool closed = false;
  answer += c.receive(20, &closed);
  EXPECT_TRUE(closed);
  size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n";
  // The end + 2 keeps the line end of the last header, so Content-Length is found with its line
  // end even if it stands last.
  EXPECT_NE(answer.substr(0, end + 2).find(length), std::string::npos);
  EXPECT_EQ(answer.size() - end - 4, big.size());
  // Compares inside EXPECT_TRUE so that a failure does not print two texts of 24 MiB.
  EXPECT_TRUE(answer.compare(end + 4, std::string::npos, big) == 0);
  EXPECT_EQ(server.wait(20), std::optional<int>(0));
}

TEST_F(webfixture, outofmemoryfailsaconnectionnottheserver) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the bound leaves";
#endif
  // Under a bound on the address space, 300 connections at once leave some
  // of them without memory for their thread, its buffer or its request:
  // those are answered 503 or closed, and the server goes on.
  wrapper = {"/bin/sh", "-c", "ulimit -v 2500000; ulimit -s 1024; ulimit -f 65536; exec \"$@\"",
             "albimass"};
  start();
  const std::string request = "GET /index HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n" + authline() + "\r\n";
  std::vector<std::unique_ptr<rawconnection>> many;
  for (int k = 0; k < 300; ++k) {
    many.push_back(std::make_unique<rawconnection>(port));
    many.back()->send(request);
  }
  std::map<std::string, int> seen;
  for (const auto& c : many) {
    std::string answer = c->receive(10, nullptr, 12);
    ++seen[answer.substr(0, 12)];
  }
  many.clear();
  std::string counts;
  for (const auto& [status, count] : seen) counts += "'" + status + "': " + std::to_string(count) + " ";
  for (const auto& [status, count] : seen)
    EXPECT_TRUE(status == "HTTP/1.1 200" || status == "HTTP/1.1 503" || status.empty()) << counts;
  ASSERT_TRUE(server.running()) << counts << testkit::readfile(inst.dir.path / "stderr");
  httplib::Result res = client().Get("/index");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(webfixture, staleopenpagesareremovedatstart) {
  // The open pages of servers that were stopped before they could remove
  // theirs: removed at the next start when the server they name has ended
  // and they have not changed for a minute; nothing else is touched.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  auto page = [](long pid) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta name=\"albimass-server\" "
           "content=\"" + std::to_string(pid) + "\">\n</head></html>\n";
  };
  struct row {
    std::string name, text;
    bool old, removed;
  };
  const row rows[] = {
      {"open-1.html", page(ended), true, true},
      {"open-2.html", page(::getpid()), true, false},  // its server runs
      {"open-3.html", page(ended), false, false},      // changed within the minute
      {"open-4.html", "<html>no mark</html>", true, false},
      {"open-x.html", page(ended), true, false},       // not an open page's name
      {"page-5.html", page(ended), true, false},
  };
  for (const row& r : rows) {
    testkit::writefile(inst.data / r.name, r.text);
    if (r.old)
      fs::last_write_time(inst.data / r.name,
                          fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  fs::create_symlink("open-1.html", inst.data / "open-6.html");  // links are not followed
  start();
  for (const row& r : rows) EXPECT_EQ(fs::exists(inst.data / r.name), !r.removed) << r.name;
  EXPECT_TRUE(fs::is_symlink(inst.data / "open-6.html"));
  EXPECT_TRUE(haslogline("removed stale open page open-1.html"));
  // This server's own page names it.
  std::string own = testkit::readfile(inst.data / ("open-" + std::to_string(port) + ".html"));
  EXPECT_NE(own.find("content=\"" + std::to_string(server.pid) + "\""), std::string::npos) << own;
}

TEST_F(webfixture, portzerousestheboundport) {
  fs::path opened = inst.dir.path / "opened.txt";
  fs::path script = inst.dir.path / "browser.sh";
  testkit::writefile(script, "#!/bin/sh\necho \"$1\" > " + opened.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  browser = script.string();
  server = spawn({inst.exe.string(), "-g", "5", "-l", logfile.string(), "--tcpport", "0"});
  const std::string start = "opening webserver host 127.0.0.1 port ";
  for (int wait = 0; wait < 400 && port == 0; ++wait) {
    for (const std::string& line : logged())
      if (line.rfind(start, 0) == 0) port = std::stoi(line.substr(start.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(port, 0);
  for (int wait = 0; wait < 400 && token.empty(); ++wait) {
    token = readtoken();
    if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  httplib::Result res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string url;
  for (int wait = 0; wait < 400 && url.empty(); ++wait) {
    url = fs::exists(opened) ? testkit::readfile(opened) : "";
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The browser is opened on a private page that leads on to the address
  // with the token: a command line is visible to every account.
  fs::path page = inst.data / ("open-" + std::to_string(port) + ".html");
  // (xdg-open hands a browser of $BROWSER the file's path.)
  EXPECT_NE(url.find(fs::absolute(page).string() + "\n"), std::string::npos) << url;
  EXPECT_EQ(url.find(token), std::string::npos);
  ASSERT_TRUE(fs::exists(page));
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(testkit::readfile(page).find("url=http://127.0.0.1:" + std::to_string(port) +
                                         prefix + "/?token=" + token + "\""),
            std::string::npos);
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(page));
}

}  // namespace

namespace {

// The --public host is allowed in the Host header: the address is the one
// the program picks (its start line says it); the requests go to a guarded
// server of this test on 127.0.0.1 with the program's rules, never to the
// public address itself.
TEST_F(webfixture, publichostinthehostheader) {
  port = freeport();
  server = spawn({inst.exe.string(), "-g", "5", "-l", logfile.string(), "--tcpport",
                  std::to_string(port), "--public"});
  const std::string expected = "opening webserver host ";
  std::string publicname;
  for (int wait = 0; wait < 400 && publicname.empty(); ++wait) {
    for (const std::string& line : logged())
      if (line.rfind(expected, 0) == 0)
        publicname = line.substr(expected.size(), line.rfind(" port ") - expected.size());
    if (publicname.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(stop(SIGINT), 0);
  ASSERT_FALSE(publicname.empty()) << testkit::readfile(logfile);
  EXPECT_EQ(publicname, publichost());
  if (publicname == "127.0.0.1") GTEST_SKIP() << "no network route: the public host is loopback";

  guardedserver guarded;
  guarded.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  int own = guarded.bind_to_any_port("127.0.0.1");
  ASSERT_GT(own, 0);
  guard(guarded, accessrules{publicname, own, "secret", "albimass-" + std::to_string(own), ""});
  std::thread serving([&] { guarded.listen_after_bind(); });
  auto status = [&](const std::string& hostheader) {
    httplib::Client cli("127.0.0.1", own);
    cli.set_default_headers({{"Host", hostheader}});
    httplib::Result res = cli.Get("/?token=secret");
    return res ? res->status : -1;
  };
  const std::string at = ":" + std::to_string(own);
  struct row { std::string host; int status; };
  const row rows[] = {
      {publicname + at, 200},
      {"127.0.0.1" + at, 200},
      {"localhost" + at, 200},
      {publicname + ":" + std::to_string(own == 65535 ? 1 : own + 1), 421},  // another port
      {publicname + "0" + at, 421},                                          // another name
      {"example.org" + at, 421},
  };
  for (const row& r : rows) EXPECT_EQ(status(r.host), r.status) << r.host;
  guarded.drain();
  serving.join();
}

}  // namespace
