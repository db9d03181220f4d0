// The web tool: page filling and file resolution in process, then the real
// program in web mode on 127.0.0.1 with a private installation, driven with
// an HTTP client.
#include "testutil.hpp"
#include "base/numbers.hpp"
#include "families/families.hpp"
#include "model/installation.hpp"
#include "webfixture.hpp"
#include "web/webform.hpp"
#include "web/webnotes.hpp"
#include "web/webpages.hpp"
#include "run/runoptions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

using namespace albimass;
using namespace albimass::webtest;
namespace fs = std::filesystem;

namespace {

// ---- page filling and file resolution --------------------------------------

TEST(fillpage, placesescapedmessage) {
  // Placed in a table so a new rule costs one line; the failure text prints the page, which tells
  // the rows apart.
  struct row {
    std::string page, message, expected;
  };
  // The first "%s" takes the escaped message and "%%" shrinks to one "%"; other percent signs pass
  // through. In "%%s <p>%s</p>" the scan takes "%%" as a pair, so the "s" after it is plain text
  // and the message lands in the second place. In "%d %s %s" the "%d" stays and the second "%s" is
  // left as it stands, because the message is used once.
  const row rows[] = {
      {"<p>%s</p>", "", "<p></p>"},
      {"<p>%s</p>", "columns should be number", "<p>columns should be number</p>"},
      {"<p>%s</p>", "<b>\"a\" & 'b'</b>",
       "<p>&lt;b&gt;&quot;a&quot; &amp; &#x27;b&#x27;&lt;/b&gt;</p>"},
      {"width: 100%%; <p>%s</p>", "x", "width: 100%; <p>x</p>"},
      {"%%s <p>%s</p>", "x", "%s <p>x</p>"},
      // The message is data, never a format: its own "%s" and "%%" stay.
      {"<p>%s</p>", "%s %% %d", "<p>%s %% %d</p>"},
      {"%d %s %s", "m", "%d m %s"},
      {"trailing %", "m", "trailing %"},
  };
  for (const row& r : rows) EXPECT_EQ(fillpage(r.page, r.message), r.expected) << r.page;
}

// The shipped page.html is itself a template for fillpage, so a stray percent sign, for instance
// in a style rule, must be doubled, and the message needs exactly one place to go.
TEST(fillpage, installedtemplatehasoneplaceholder) {
  std::string page = testkit::readfile(fs::path(ALBIMASS_SOURCE) / "data" / "page.html");
  size_t places = 0;
  // The scan reads the page as pairs, as a template reader must: the extra ++at below steps over
  // the second character, so "%%s" counts as an escaped percent sign and not as a placeholder. The
  // bound keeps page[at + 1] inside the string.
  for (size_t at = 0; at + 1 < page.size(); ++at) {
    if (page[at] != '%') continue;
    ASSERT_TRUE(page[at + 1] == '%' || page[at + 1] == 's') << "lone % at " << at;
    if (page[at + 1] == 's') ++places;
    ++at;
  }
  EXPECT_EQ(places, 1u);
  // These strings pin the names and starting values the upload handler and the other tests rely
  // on. The ">" right after value="on" in the fits entry matters: it shows that this box starts
  // unchecked, whereas the header entry demands "checked".
  for (const char* field : {"name=\"myfile\"", "name=\"separator\" value=\";\"",
                            "name=\"decimal\" value=\".\"", "name=\"header\" value=\"on\" checked",
                            "name=\"bprp\" value=\"bprp\"", "name=\"gabs\" value=\"gabs\"",
                            "name=\"prob\" value=\"prob\"", "name=\"no-prob\"", "name=\"fits\" value=\"on\">",
                            "action=\"upload\"", "enctype=\"multipart/form-data\"",
                            "href=\"showdata\"", "href=\"autokill\"", "href=\"drop/samples.csv\""})
    EXPECT_NE(page.find(field), std::string::npos) << field;
}

// Builds a small installation in a temporary folder: files that may be served below data/, files
// with the text "secret" around it, and links that lead from data/ to both kinds. A name that gets
// out of data/ therefore finds an existing file, so a refusal cannot be mistaken for a missing
// one.
struct datafolder : ::testing::Test {
  testkit::tempdir dir;
  fs::path topdir;  // the installation the pages serve
  void SetUp() override {
    topdir = dir.path / "install";
    fs::create_directories(topdir / "data" / "page");
    testkit::writefile(topdir / "data" / "page" / "logo.png", "png");
    testkit::writefile(topdir / "data" / "samples.csv", "bprp;gabs\n");
    testkit::writefile(dir.path / "install" / "secret.txt", "secret");
    testkit::writefile(dir.path / "outside.txt", "secret");
    // A relative link target is resolved from the folder holding the link, so this one points at
    // install/secret.txt, one level above data/. The next link leaves the installation altogether,
    // and the last one stays inside data/ and must keep working.
    fs::create_symlink("../secret.txt", topdir / "data" / "up.txt");
    fs::create_symlink(dir.path / "outside.txt", topdir / "data" / "far.txt");
    fs::create_symlink("page/logo.png", topdir / "data" / "inside.png");
    // A folder beside data/ whose name starts like it.
    fs::create_directories(topdir / "data2");
    testkit::writefile(topdir / "data2" / "x.txt", "secret");
  }
};

// A name is judged by where it ends up, not by how it is spelled: ".." and links are accepted when
// the resolved path is a regular file below data/, and the resolved path is what comes back.
TEST_F(datafolder, resolvesonlyregularfilesinside) {
  // Made canonical because the answers are resolved paths: if the temporary folder is itself
  // reached through a link, comparing with the plain path would fail.
  fs::path base = fs::canonical(topdir / "data");
  EXPECT_EQ(datafile(topdir, "samples.csv"), base / "samples.csv");
  EXPECT_EQ(datafile(topdir, "page/logo.png"), base / "page" / "logo.png");
  EXPECT_EQ(datafile(topdir, "page/../samples.csv"), base / "samples.csv");
  // The link's own name does not come back but the file it leads to, page/logo.png.
  EXPECT_EQ(datafile(topdir, "inside.png"), base / "page" / "logo.png");
  // Refused are the empty name, folders, absolute paths even to a file inside data/, and every way
  // out. The last name is built with its length, 11 characters of "samples.csv", a zero byte and
  // "x", because a plain literal would stop at the zero byte and turn into the name of an existing
  // file.
  for (const std::string& name : std::vector<std::string>{
           "", "missing.csv", "page", ".", "../secret.txt", "page/../../secret.txt",
        "../data2/x.txt", "up.txt", "far.txt", (dir.path / "outside.txt").string(),
        (topdir / "data" / "samples.csv").string(), std::string("samples.csv\0x", 13)})
    EXPECT_FALSE(datafile(topdir, name)) << name;
}

TEST(contenttype, byextension) {
  // The extension is matched without regard to case, as "a.JPG" shows, and an unknown or absent
  // extension falls back to plain bytes, which a browser stores rather than displays.
  const std::pair<const char*, const char*> rows[] = {
      {"a.html", "text/html"},   {"a.css", "text/css"},       {"a.js", "text/javascript"},
      {"a.png", "image/png"},    {"a.svg", "image/svg+xml"},  {"a.JPG", "image/jpeg"},
      {"a.ico", "image/x-icon"}, {"a.csv", "text/csv"},       {"a.txt", "text/plain"},
      {"a.dat", "application/octet-stream"},                  {"noext", "application/octet-stream"},
  };
  for (auto [name, type] : rows) EXPECT_EQ(contenttype(name), type) << name;
}

// ---- the real program in web mode ------------------------------------------


TEST_F(webfixture, uploadgivesthecommandlineresults) {
  start();
  // The two added lines are the awkward ones: a star with no gabs value and one far off the grids.
  // Both must come through as results instead of failing the upload.
  std::string file = makesamples(200, 1) + "0.1;;0.5\n5.0;20.0;0.9\n";
  httplib::Result res = client().Post("/upload", form(file));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-download");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"output.csv\"");
  // The expected bytes come from the program's own command line on the same input, so the test
  // holds for any grid and number format as long as both paths agree.
  EXPECT_EQ(res->body, commandline(file, defaults));
  // The exchange files must hold exactly what was received and what was sent; later tests use them
  // to tell whether an upload took effect.
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), file);
  EXPECT_EQ(testkit::readfile(inst.data / "output.csv"), res->body);
  // The user's data is for the user's eyes only.
  for (const char* name : {"input.csv", "output.csv"})
    EXPECT_EQ(fs::status(inst.data / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  // Only input.csv and output.csv stay behind in the data directory.
  for (const auto& entry : fs::directory_iterator(inst.data))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(webfixture, largeuploadisansweredwhilecomputed) {
  start();
  // Above a MiB, an input whose lines all parse is sent back as its results
  // are written: in chunks, the same bytes, the same files and samples;
  // checked before the loop when the file comes first, as it arrives when
  // the settings come first.
  std::string file = makesamples(60000, 4);
  ASSERT_GT(file.size(), 1u << 20);
  std::string results = commandline(file, defaults);
  std::string small = makesamples(10, 5);
  for (bool filelast : {false, true}) {
    SCOPED_TRACE(filelast ? "file last" : "file first");
    httplib::Result res = client().Post("/upload", form(file, {}, filelast));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-download");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"output.csv\"");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->body, results);
    EXPECT_EQ(testkit::readfile(inst.data / "output.csv"), results);
    EXPECT_EQ(client().Get("/showdata")->status, 303);
    EXPECT_EQ(message(), "too much data (&gt; 20000)");

    // A bad last line fails the check: the answer waits for the loop's
    // failure and reports it as for a small upload, changing nothing.
    ASSERT_EQ(client().Post("/upload", form(small))->status, 200);
    res = client().Post("/upload", form(file + "0.5;abc;0.5\n", {}, filelast));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    // The page says what the log says: the line and why.
    EXPECT_EQ(message(), "input line 60002: gabs field &#x27;abc&#x27; is not a number (column 1); "
                         "is this the gabs column? name it with the gabs field");
    EXPECT_TRUE(haslogline("webserver error input line 60002: gabs field 'abc' is not a number "
                           "(column 1); is this the gabs column? name it with the gabs field"));
    EXPECT_EQ(testkit::readfile(inst.data / "output.csv"), commandline(small, defaults));
    EXPECT_EQ(client().Get("/showdata")->status, 200);
  }

  // A field sent again after the file overrules the settings the file was
  // checked with: here every line then fails at its probability.
  std::string named = "bprp;gabs;prob;name\n";
  std::istringstream rows(file.substr(file.find('\n') + 1));
  for (std::string line; std::getline(rows, line);) named += line + ";x\n";
  httplib::MultipartFormDataItems items = form(named, {}, true);
  items.push_back({"prob", "name", "", ""});
  httplib::Result res = client().Post("/upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(message(), "input line 2: prob field &#x27;x&#x27; is not a number (column 3); is "
                       "this the probability column? name it with the prob field, or give the "
                       "no-prob box");
  EXPECT_TRUE(haslogline("webserver error input line 2: prob field 'x' is not a number "
                         "(column 3); is this the probability column? name it with the prob "
                         "field, or give the no-prob box"));
}

TEST_F(webfixture, uploadwithoutfilecomputesthesamplefile) {
  start();
  // A browser sends the file field even when no file was chosen. That case computes the shipped
  // samples, unlike a form with no file field at all, which is refused.
  httplib::Result res = client().Post("/upload", form(std::nullopt));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, commandline(testkit::readfile(inst.data / "samples.csv"), defaults));
  EXPECT_TRUE(haslogline("no input file name, using default samples.csv"));
  // Nothing was uploaded, so no input file may appear that looks like a user's data.
  EXPECT_FALSE(fs::exists(inst.data / "input.csv"));
}

TEST_F(webfixture, settingsfromtheformandtheirformats) {
  // The server's own --bin sets the format of the answers, while its -o must have no effect on
  // uploads; the last check shows that no such file was written.
  start({"--bin", "-o", (inst.dir.path / "ignored.bin").string()});
  std::string tabbed = makesamples(50, 3, '\t', ',');
  httplib::Result res =
      client().Post("/upload", form(tabbed, {{"separator", "\\t"}, {"decimal", ","}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"output.csv\"");
  EXPECT_EQ(res->body, commandline(tabbed, {"--bin", "--header", "--separator", "\\t",
                                            "--decimal", ","}));
  // Eight bytes for each of the 50 stars, 400 in all: the binary form has neither a header line
  // nor the input's columns.
  EXPECT_EQ(res->body.size(), 50u * 8u);
  EXPECT_FALSE(fs::exists(inst.dir.path / "ignored.bin"));
}

// "\t" stands for a tab wherever it appears in the separator, in the form as
// on the command line.
TEST_F(webfixture, tabsinsidetheseparator) {
  start();
  std::string file = makesamples(20, 5);
  // Turns each ";" into a tab and a bar. The search goes on at at + 2, just behind the two
  // characters put in.
  for (size_t at = file.find(';'); at != std::string::npos; at = file.find(';', at + 2))
    file.replace(at, 1, "\t|");
  httplib::Result res = client().Post("/upload", form(file, {{"separator", "\\t|"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The results repeat the input's separator, so the two new columns are joined with a tab and a
  // bar too. The count below is 20 samples and the header line.
  EXPECT_TRUE(res->body.starts_with("bprp\t|gabs\t|prob\t|mass\t|Teff\n")) << res->body;
  EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 21);
  EXPECT_EQ(res->body, commandline(file, {"--header", "--separator", "\\t|"}));
}

TEST_F(webfixture, positionsandnoprobwithoutheader) {
  start();
  std::string file = "0.1;12.0\n0.4;13.5\n";
  // Without a header the columns are given as positions counted from 0, and the probability column
  // is both emptied and switched off, since this file has none.
  httplib::Result res = client().Post(
      "/upload", form(file, {{"header", ""}, {"bprp", "0"}, {"gabs", "1"}, {"prob", ""},
                             {"no-prob", "on"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, commandline(file, {"--bprp", "0", "--gabs", "1", "--no-prob"}));
}

TEST_F(webfixture, refusalsandfailuresshowtheirmessageonce) {
  const std::string strange = std::string("some strange error occured, ask ") + ALBIMASS_SUPPORT;
  struct row {
    std::string name;
    std::string file;
    std::map<std::string, std::string> changes;
    std::string message;  // as the page shows it, escaped
    std::string logprefix;  // "" for no log line
  };
  const row rows[] = {
      {"name without header", "0.1;12\n", {{"header", ""}}, "columns should be number when no header in file", ""},
      {"prob name without header, no-prob on", "0.1;12\n",
       {{"header", ""}, {"bprp", "0"}, {"gabs", "1"}, {"no-prob", "on"}},
       "columns should be number when no header in file", ""},
      {"missing column", "bprp;prob\n0.1;0.5\n", {},
       "gabs : no such column (the header line split at &#x27;;&#x27; into 2 fields: "
       "&#x27;bprp&#x27;, &#x27;prob&#x27;)",
       "webserver error gabs : no such column"},
      {"escaped column name", "bprp;gabs;prob\n0.1;12;0.5\n", {{"prob", "<b>\"p\"&'q'</b>"}},
       "&lt;b&gt;&quot;p&quot;&amp;&#x27;q&#x27;&lt;/b&gt; : no such column (the header line "
       "split at &#x27;;&#x27; into 3 fields: &#x27;bprp&#x27;, &#x27;gabs&#x27;, "
       "&#x27;prob&#x27;; name the probability column with the prob field, or give the "
       "no-prob box)",
       "webserver error <b>\"p\"&'q'</b> : no such column"},
      // A line that cannot be read: the page names it and says why, as the log does.
      {"not a number", "bprp;gabs;prob\n0.1;abc;0.5\n", {},
       "input line 2: gabs field &#x27;abc&#x27; is not a number (column 1); is this the gabs "
       "column? name it with the gabs field", "webserver error input line 2: "},
      {"line too short", "bprp;gabs;prob\n0.1;12\n", {},
       "input line 2: too few fields for prob (column 2)", "webserver error input line 2: "},
      {"line too long", "bprp;gabs;prob\n0.1;12;0.5\n0.2;" + std::string((1 << 20) + 8, '1') + ";0.5\n",
       {}, "input line 3: longer than 1048576 bytes, the longest line that is read",
       "webserver error input line 3: longer than "},
      // The FITS extension as the command line reads it, refused alike.
      {"hdu with a decimal point", "bprp;gabs;prob\n0.1;12;0.5\n", {{"hdu", "2.0"}},
       "the field hdu: invalid int value: &#x27;2.0&#x27;", ""},
      {"hdu below 1", "bprp;gabs;prob\n0.1;12;0.5\n", {{"hdu", "-2"}},
       "the field hdu: value out of range: &#x27;-2&#x27;", ""},
      {"hdu 0", "bprp;gabs;prob\n0.1;12;0.5\n", {{"hdu", "0"}},
       "the field hdu: value out of range: &#x27;0&#x27;", ""},
      {"hdu above its range", "bprp;gabs;prob\n0.1;12;0.5\n", {{"hdu", "99999999999"}},
       "the field hdu: value out of range: &#x27;99999999999&#x27;", ""},
      {"hdu not a number", "bprp;gabs;prob\n0.1;12;0.5\n", {{"hdu", "x"}},
       "the field hdu: invalid int value: &#x27;x&#x27;", ""},
      {"empty separator", "bprp;gabs;prob\n0.1;12;0.5\n", {{"separator", ""}}, strange,
       "webserver error "},
      {"separator holding the point", "bprp.gabs.prob\n0,1.12.0,5\n",
       {{"separator", "."}, {"decimal", ","}}, "separator must not contain &quot;.&quot;", ""},
  };
  start();
  // A good upload first: its samples must stay viewable after every failure,
  // and its input and results stay the pair of exchange files.
  const std::string good = makesamples(10, 2);
  httplib::Result first = client().Post("/upload", form(good));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  for (const row& r : rows) {
    size_t before = logged().size();
    httplib::Result res = client().Post("/upload", form(r.file, r.changes));
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, 303) << r.name;
    EXPECT_EQ(res->get_header_value("Location"), "index") << r.name;
    std::string shown = message();
    EXPECT_EQ(shown, r.message) << r.name;
    EXPECT_EQ(message(), "") << r.name;
    std::vector<std::string> lines = logged();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    bool found = false;
    for (const std::string& l : lines)
      if (l.rfind("webserver error", 0) == 0) {
        found = true;
        if (r.logprefix.empty()) ADD_FAILURE() << r.name << ": logged " << l;
        else EXPECT_EQ(l.substr(0, r.logprefix.size()), r.logprefix) << r.name;
      }
    EXPECT_EQ(found, !r.logprefix.empty()) << r.name;
    EXPECT_EQ(client().Get("/showdata")->status, 200) << r.name;
    EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), good) << r.name;
    EXPECT_EQ(testkit::readfile(inst.data / "output.csv"), first->body) << r.name;
  }
}

TEST_F(webfixture, resultsareneverkeptbyabrowser) {
  start();
  ASSERT_EQ(client().Post("/upload", form(makesamples(10, 2)))->status, 200);
  fs::create_symlink("output.csv", inst.data / "results.csv");
  struct row {
    std::string path;
    std::string cache;
  };
  const row rows[] = {
      {"/page/output.csv", "no-store"},   {"/page/input.csv", "no-store"},
      {"/page/results.csv", "no-store"},  // the results under another name
      {"/page?name=output.csv", "no-store"}, {"/page/icon.png", "max-age=3600"},
      {"/page/samples.csv", "max-age=3600"},
  };
  httplib::Client cli = client();
  for (const row& r : rows) {
    httplib::Result res = cli.Get(r.path);
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, 200) << r.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), r.cache) << r.path;
    bool kept = r.cache != "no-store";
    EXPECT_EQ(res->has_header("ETag"), kept) << r.path;
    // A browser that asks again with what it has gets the file again.
    res = cli.Get(r.path, {{"If-None-Match", "*"}});
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, kept ? 304 : 200) << r.path;
  }
}

TEST_F(webfixture, uploadwithoutrequiredfields) {
  start();
  // A form lacking one of these fields did not come from the start page, so it is answered with a
  // bare 400, and no message is kept for the next visitor of the start page.
  for (const char* field : {"myfile", "bprp", "gabs"}) {
    httplib::MultipartFormDataItems items = form("bprp;gabs;prob\n0.1;12;0.5\n");
    std::erase_if(items, [&](const auto& item) { return item.name == field; });
    httplib::Result res = client().Post("/upload", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << field;
    EXPECT_EQ(message(), "") << field;
  }
  // A refused upload changes nothing: the last good upload's file stays.
  ASSERT_EQ(client().Post("/upload", form("bprp;gabs;prob\n0.1;12;0.5\n"))->status, 200);
  // Its numbers differ from those of the good upload, so input.csv would show it if the refused
  // file had been stored.
  httplib::MultipartFormDataItems nobprp = form("bprp;gabs;prob\n0.2;13;0.5\n");
  std::erase_if(nobprp, [](const auto& item) { return item.name == "bprp"; });
  EXPECT_EQ(client().Post("/upload", nobprp)->status, 400);
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), "bprp;gabs;prob\n0.1;12;0.5\n");
  // With the default file gone, an upload without a file name has nothing to compute. That is the
  // server's own failure, hence 500 and not 400.
  fs::remove(inst.data / "samples.csv");
  EXPECT_EQ(client().Post("/upload", form(std::nullopt))->status, 500);
  // The first line names gabs because the loop above left it out in its last round. The second is
  // just a prefix, since the rest depends on the system's error text.
  for (const char* line : {"400 \"POST /upload HTTP/1.1\": upload without the field gabs",
                           "500 \"POST /upload HTTP/1.1\": "}) {
    std::string errors = serverlog("error.log", line);
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
  }
}

// The bodies are written by hand because an HTTP client library would choose its own boundary and
// order. Here the file part comes first, text precedes the first delimiter, and the file's lines
// imitate the delimiter.
TEST_F(webfixture, handwrittenmultipartbodies) {
  // A file with CRLF line ends whose lines begin like the delimiter, long
  // enough to cross the parser's blocks inside the server.
  std::string file = "name;bprp;gabs;prob\r\n--bnd;0.1;12.5;0.9\r\n--bnd--x;0.2;12.5;0.2\r\n";
  // The header line is dropped, since the file has its own header with the extra column name.
  std::string rows = makesamples(20000, 5);
  rows.erase(0, rows.find('\n') + 1);
  // Each round takes one row without its line end and writes it back behind a name such as
  // "--bnd3" with CRLF. The changing digit is at % 7. The loop needs the last row to end in "\n",
  // because the next start is computed from the position found.
  for (size_t at = 0, next; at < rows.size(); at = next + 1) {
    next = rows.find('\n', at);
    file += "--bnd" + std::to_string(at % 7) + ";" + rows.substr(at, next - at) + "\r\n";
  }
  ASSERT_GT(file.size(), size_t(512) << 10);
  // Writes one form field as a part: delimiter line, header, empty line, value, line end. The
  // final CRLF belongs to the next delimiter and not to the value, and the same holds for the one
  // added after the file below.
  auto field = [](const std::string& name, const std::string& value) {
    return "--bnd\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  std::string fields = field("separator", ";") + field("decimal", ".") + field("header", "on") +
                       field("bprp", "bprp") + field("gabs", "gabs") + field("prob", "prob");
  std::string filepart =
      "--bnd\r\nContent-Disposition: form-data; name=\"myfile\"; filename=\"mine.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n" +
      file + "\r\n";
  start();
  // The Content-Type puts a parameter behind the boundary, so the boundary has to be cut at the
  // semicolon and not read to the end of the line.
  httplib::Result res = client().Post("/upload", "preamble\r\n" + filepart + fields + "--bnd--\r\n",
                                      "multipart/form-data; boundary=bnd; charset=utf-8");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, commandline(file, {"--header", "--bprp", "bprp", "--gabs", "gabs",
                                          "--prob", "prob"}));
  // Byte for byte the file as sent, with its CRLF line ends and without the CRLF in front of the
  // next delimiter.
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), file);

  // Bodies the form cannot be read from change nothing and leave no file behind.
  const std::string cut[] = {
      filepart + fields,                          // no closing delimiter
      filepart + fields + "--bnd-",               // the closing delimiter cut short
      filepart.substr(0, filepart.size() / 2),    // the body ends inside the file
  };
  for (const std::string& body : cut) {
    httplib::Result bad = client().Post("/upload", body, "multipart/form-data; boundary=bnd");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
  }
  // The body is complete this time, and what is absent is the boundary in the header, without
  // which the parts cannot be told apart.
  httplib::Result noboundary = client().Post("/upload", filepart + fields + "--bnd--\r\n",
                                             "multipart/form-data; charset=utf-8");
  ASSERT_TRUE(noboundary);
  EXPECT_EQ(noboundary->status, 400);
  // Still the good upload from above after four refused bodies. Temporary files would have names
  // beginning with a dot, which is what the loop looks for.
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), file);
  for (const auto& entry : fs::directory_iterator(inst.data))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// Speaks over a bare socket because the request announces a body it does not send. The answer has
// to come from the headers alone; a server that first waited for the body would leave the read
// below hanging.
TEST_F(webfixture, requestabovethelimitisrefused) {
  start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The announced length is 2 to the power 31 plus 1, so it also does not fit a signed 32-bit
  // number. The result of authline() goes straight in front of the next header and so has to bring
  // its own line end.
  std::string request =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\n" + authline() + "Content-Length: 2147483649\r\n"
      "Content-Type: multipart/form-data; boundary=xyz\r\n\r\n--xyz\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Filled with zeros and read one byte short of its size, so the text ends in a zero byte
  // whatever arrives. "HTTP/1.1 413" is 12 characters, which is why at least 13 bytes are asked
  // for.
  char answer[64] = {};
  ASSERT_GT(::read(fd, answer, sizeof answer - 1), 12);
  ::close(fd);
  EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 413");
}

// Walks through the diagram's limits from below: no upload yet, an upload that leaves no star, one
// star too many, and exactly the greatest number allowed. The refusals redirect to the start page
// with a message.
TEST_F(webfixture, diagramviewlimits) {
  start();
  httplib::Result res = client().Get("/showdata");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(message(), "you have to send data first");

  // An upload whose samples all drop out leaves an empty list.
  ASSERT_EQ(client().Post("/upload", form("bprp;gabs;prob\n0;12;0.5\n"))->status, 200);
  EXPECT_EQ(client().Get("/showdata")->status, 303);
  EXPECT_EQ(message(), "you have to send data first");

  // The limit belongs to the diagram and not to the upload: 20001 stars are computed and returned
  // with 200, and just the view is refused. 20000 below are still shown.
  ASSERT_EQ(client().Post("/upload", form(makesamples(20001, 5)))->status, 200);
  EXPECT_EQ(client().Get("/showdata")->status, 303);
  EXPECT_EQ(message(), "too much data (&gt; 20000)");  // the page escapes ">"

  ASSERT_EQ(client().Post("/upload", form(makesamples(20000, 6)))->status, 200);
  res = client().Get("/showdata");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  // The address is relative, so from /showdata the browser asks for /page/plotly.min.js, which is
  // fetched further down to prove that the link works.
  EXPECT_NE(res->body.find("<script defer src=\"page/plotly.min.js\">"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(inst.data / "figure.html"));
  // It shows the user's stars: for the user's eyes only.
  EXPECT_EQ(fs::status(inst.data / "figure.html").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The page's script is reachable from "/showdata".
  res = client().Get("/page/plotly.min.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
}

TEST_F(webfixture, diagramsofbothclassesexplainthemselves) {
  start();
  // Two DA stars and a DB one, with a column the program does not read.
  ASSERT_EQ(client().Post("/upload", form("bprp;gabs;prob;source_id\n0.1;12.0;0.9;42\n"
                                          "0.2;12.5;0.8;43\n0.3;13.0;0.1;44\n"))->status,
            200);
  struct view {
    const char* path;
    const char* title;
    const char* count;
    const char* other;  // the link to the other figure
  };
  // Each title names the model: here curves of no named family.
  for (const view& v : {view{"/showdata", "<title>DA \u2014 curves e3b0c44298fc</title>", "2 stars",
                             "showdata?class=DB"},
                        view{"/showdata?class=DB", "<title>DB \u2014 curves e3b0c44298fc</title>", "1 star",
                             "showdata?class=DA"}}) {
    SCOPED_TRACE(v.path);
    httplib::Result res = client().Get(v.path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(v.title), std::string::npos);
    EXPECT_NE(res->body.find(v.count), std::string::npos);
    EXPECT_NE(res->body.find(std::string("<a href=\"") + v.other + "\">"), std::string::npos);
    // Hover texts name the input's columns, the one it does not read too.
    EXPECT_NE(res->body.find("bprp  0."), std::string::npos);
    EXPECT_NE(res->body.find("source_id  4"), std::string::npos);
    EXPECT_NE(res->body.find("absolute G (mag)"), std::string::npos);
  }
  // The browser's icon request is answered with the start page's icon.
  httplib::Result icon = client().Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(icon->body, testkit::readfile(inst.data / "icon.png"));
}

TEST_F(webfixture, diagramviewsfollowthelatestupload) {
  start();
  httplib::Client cli = client();
  // Views of one upload, then of a second one with other stars and columns:
  // each page shows the upload before it, in either order of the classes.
  struct upload {
    const char* csv;
    const char* da;  // a text of its DA page
    const char* db;  // and of its DB page
    const char* stale;  // a text of the other upload's pages
  };
  for (const upload& u : {upload{"bprp;gabs;prob;first\n0.1;12.0;0.9;41\n0.3;13.0;0.1;42\n",
                                 "first  41", "first  42", "second  5"},
                          upload{"bprp;gabs;prob;second\n0.2;12.5;0.8;51\n0.2;12.6;0.7;52\n"
                                 "0.3;13.0;0.2;53\n",
                                 "2 stars", "second  53", "first  4"}}) {
    SCOPED_TRACE(u.csv);
    ASSERT_EQ(cli.Post("/upload", form(u.csv))->status, 200);
    for (const char* path : {"/showdata?class=DB", "/showdata", "/showdata?class=DB"}) {
      httplib::Result res = cli.Get(path);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      bool db = std::string(path).ends_with("DB");
      EXPECT_NE(res->body.find(db ? u.db : u.da), std::string::npos) << path;
      EXPECT_EQ(res->body.find(u.stale), std::string::npos) << path;
      // The policy allows the page's own inline script, by its hash.
      EXPECT_NE(res->get_header_value("Content-Security-Policy").find("'sha256-"), std::string::npos);
      EXPECT_EQ(testkit::readfile(inst.data / "figure.html"), res->body) << path;
    }
  }
}

TEST_F(webfixture, staticfilesstayinsidethedatafolder) {
  // The secret lies just above the data folder and is reachable from inside by a link, so a path
  // that slips through would be answered with 200 and the word looked for below.
  testkit::writefile(inst.dir.path / "secret.txt", "secret");
  fs::create_symlink("../secret.txt", inst.data / "link.txt");
  start();
  httplib::Client cli = client();
  // The same escapes are tried in each way a name can arrive: in the path, as a query value, and
  // with dots and slashes percent-encoded in either case. Absolute paths, a folder and a missing
  // file are in the list too, and all get the same 404.
  for (const char* path :
       {"/page/../secret.txt", "/page/..%2fsecret.txt", "/page/%2e%2e%2fsecret.txt",
        "/page/%2E%2E/secret.txt", "/page?name=../secret.txt", "/page?name=%2e%2e%2fsecret.txt",
        "/page//etc/passwd", "/page/%2fetc%2fpasswd", "/page?name=/etc/passwd",
        "/page/link.txt", "/page/missing.png", "/page/page", "/drop/../secret.txt",
        "/drop?file=..%2Fsecret.txt", "/drop/link.txt", "/drop//etc/passwd"}) {
    httplib::Result res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    // Looks for the file's content, and because the word is also part of the file name, an error
    // page that repeats the requested name would fail as well.
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << path;
  }
  std::string icon = testkit::readfile(inst.data / "icon.png");
  // The name may follow as a path or as the query value name; both must give the same bytes.
  for (const char* path : {"/page/icon.png", "/page?name=icon.png"}) {
    httplib::Result res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png") << path;
    EXPECT_EQ(res->body, icon) << path;
  }
  httplib::Result res = cli.Get("/drop/samples.csv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // /drop hands out the same folder as /page but marks the file as a download, so the browser
  // saves the CSV instead of showing it.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-download");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"samples.csv\"");
  EXPECT_EQ(res->body, testkit::readfile(inst.data / "samples.csv"));

  // One access-log line per request, with the bytes that went out.
  for (const std::string& line :
       {"\"GET /page/icon.png HTTP/1.1\" 200 " + std::to_string(icon.size()) + "\n",
        std::string("\"GET /page/link.txt HTTP/1.1\" 404 -\n")}) {
    std::string access = serverlog("access.log", line);
    EXPECT_NE(access.find(line), std::string::npos) << access;
  }
}

TEST_F(webfixture, concurrentuploadskeeptheirownresults) {
  start();
  constexpr int count = 8;
  std::vector<std::string> files(count), answers(count);
  std::vector<std::map<std::string, std::string>> changes(count);
  std::vector<std::vector<std::string>> options(count);
  for (int k = 0; k < count; ++k) {
    bool tabs = k % 2 == 1;
    // Two of them large enough to be answered while they are computed.
    int rows = k % 4 == 0 ? 60000 : 3000 + 500 * k;
    files[k] = makesamples(rows, 100 + k, tabs ? '\t' : ';', tabs ? ',' : '.');
    if (tabs) {
      changes[k] = {{"separator", "\\t"}, {"decimal", ","}};
      options[k] = {"--header", "--separator", "\\t", "--decimal", ","};
    } else {
      options[k] = defaults;
    }
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      httplib::Result res = client().Post("/upload", form(files[k], changes[k]));
      answers[k] = res && res->status == 200 ? res->body : "<failed>";
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < count; ++k) EXPECT_EQ(answers[k], commandline(files[k], options[k])) << k;
  // The exchange files left are those of one upload: its input and its results.
  std::string input = testkit::readfile(inst.data / "input.csv");
  int last = static_cast<int>(std::find(files.begin(), files.end(), input) - files.begin());
  ASSERT_LT(last, count) << "the input left is none of the uploads";
  EXPECT_EQ(testkit::readfile(inst.data / "output.csv"), answers[last]) << last;
}

TEST_F(webfixture, anuploadwaitsfortherunbeforeit) {
  // The first upload with an E(B-V) column builds the extra grids of the
  // shipped curves after storing its input, which takes a while; an upload
  // sent meanwhile runs only after it, so that the exchange files left are
  // the second upload's input and results, not one upload's input beside
  // the other's results.
  namespace fs = std::filesystem;
  const fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
  for (const char* name : {"DA", "DB", "extinction"}) {
    fs::remove_all(inst.data / name);
    fs::copy(source / name, inst.data / name, fs::copy_options::recursive);
  }
  for (const char* name : {"DA.grid", "DB.grid"}) fs::remove(inst.data / name);
  start({"-g", "300"});
  const std::string reddened =
      "bprp;gabs;prob;E\n0.0958;12.098;0.923;0.0\n0.3167;12.7641;0.901;0.1\n0.2;12.6;0.1;0.05\n";
  const std::string plain = makesamples(40, 11);
  std::string first;
  std::thread sender([&] {
    httplib::Result res = client().Post("/upload", form(reddened, {{"ebv", "E"}}));
    first = res && res->status == 200 ? res->body : "<failed>";
  });
  // The first upload's run, under the run lock, has begun once it builds
  // the extra grids (its input gets its name only with its results).
  bool running = false;
  for (int wait = 0; wait < 60000 && !running; ++wait) {
    running = haslogline("building DA extra index");
    if (!running) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::string second = "<not sent>";
  if (running) {
    httplib::Result res = client().Post("/upload", form(plain));
    second = res && res->status == 200 ? res->body : "<failed>";
  }
  sender.join();
  ASSERT_TRUE(running) << "the first upload's run was not seen";
  EXPECT_EQ(first, commandline(reddened, {"-g", "300", "--header", "--ebv", "E"}));
  EXPECT_EQ(second, commandline(plain, {"-g", "300", "--header"}));
  EXPECT_EQ(testkit::readfile(inst.data / "input.csv"), plain);
  EXPECT_EQ(testkit::readfile(inst.data / "output.csv"), second);
}

TEST_F(webfixture, quitpageanswersandtheserverstays) {
  start();
  httplib::Result res = client().Get("/autokill");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The page says plainly that the server stays, and how to end it.
  std::string pid = std::to_string(server.pid);
  // The message holds quotation marks, which fillpage escapes; building the expected page the same
  // way keeps this comparison right.
  EXPECT_EQ(res->body,
            fillpage(testkit::readfile(inst.data / "bye.html"),
                     "The albimass server keeps running on this machine (process " + pid +
                         "). To end it, press Ctrl+C in the terminal where it was started, or run "
                         "\"kill " + pid + "\"."));
  EXPECT_NE(res->body.find("kill " + pid), std::string::npos);
  // Leaves time for a server that ends itself shortly after answering; a request sent at once
  // could still succeed there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  res = client().Get("/index");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The way the page recommends must work: an interrupt ends the server in order, with status 0
  // and not by the signal.
  EXPECT_EQ(stop(SIGINT), 0);
}

TEST_F(webfixture, startlineandpublichost) {
  // Never connected to: only its start line and its logs are looked at.
  port = freeport();
  server = spawn({inst.exe.string(), "-g", "5", "-l", logfile.string(), "--tcpport",
                  std::to_string(port), "--public"});
  std::string expected = "opening webserver host ";
  bool found = false;
  // The log is read afresh at each call, as the server is still writing it. The loop below asks up
  // to 400 times with 25 ms between, about 10 seconds, and then lets the checks report what is
  // absent.
  auto started = [&] {
    for (const std::string& line : logged())
      if (line.rfind(expected, 0) == 0) return true;
    return false;
  };
  // The start line comes once the port is bound; the logs are opened before.
  for (int wait = 0; wait < 400 && !(started() && fs::exists(inst.dir.path / "log" / "error.log"));
       ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (const std::string& line : logged()) {
    if (line.rfind(expected, 0) != 0) continue;
    found = true;
    // What remains has the form "<host> port <number>". The known suffix is cut off the end, and
    // whatever stands before it must be the host.
    std::string rest = line.substr(expected.size());
    std::string suffix = " port " + std::to_string(port);
    // Has to stop the test: with a shorter rest the subtraction below would wrap around, since
    // sizes are unsigned, and substr would throw.
    ASSERT_GT(rest.size(), suffix.size());
    EXPECT_EQ(rest.substr(rest.size() - suffix.size()), suffix);
    in_addr parsed{};
    // inet_pton returns 1 just for a dotted IPv4 address, so a host name in the start line would
    // fail here.
    EXPECT_EQ(::inet_pton(AF_INET, rest.substr(0, rest.size() - suffix.size()).c_str(), &parsed), 1)
        << line;
  }
  // Without this the test would pass when the start line is absent, as the loop above would then
  // check nothing.
  EXPECT_TRUE(found);
  EXPECT_TRUE(fs::is_regular_file(inst.dir.path / "log" / "access.log"));
  EXPECT_TRUE(fs::is_regular_file(inst.dir.path / "log" / "error.log"));
}

TEST_F(webfixture, portinusestopsthesecondserver) {
  start();
  fs::path second = inst.dir.path / "second.log";
  // The second server gets a log and an error file of its own, so its complaint can be told from
  // the first server's output.
  testkit::childprocess other(spawn({inst.exe.string(), "-g", "5", "-l", second.string(),
                                     "--tcpport", std::to_string(port)},
                                    "second.err"));
  // An empty result means that it is still running after 10 seconds, that is, it managed to listen
  // on the same port.
  std::optional<int> status = other.wait(10.0);
  ASSERT_TRUE(status) << "a second server shares the port";
  // An exit with a failure status, not a signal (128 and above).
  EXPECT_TRUE(*status != 0 && *status < 128) << *status;
  EXPECT_NE(testkit::readfile(inst.dir.path / "second.err")
                .find("cannot listen on 127.0.0.1 port " + std::to_string(port)),
            std::string::npos);
  // The failed start must not have disturbed the first server.
  EXPECT_EQ(client().Get("/")->status, 200);
}

}  // namespace

TEST(requestboard, thenotesofeachthreadandeachserver) {
  // The notes a connection lends are what its thread's pages and logger
  // find; another thread, or another server's board, finds others.
  requestboard board, other;
  requestnotes lent;
  {
    lentnotes lending(board, lent);
    board.mine().reason = "refused";
    board.mine().streamed += 10;
    EXPECT_EQ(lent.reason, "refused");
    EXPECT_EQ(lent.streamed, 10u);
    EXPECT_EQ(other.mine().reason, "");
    std::thread([&] { EXPECT_EQ(board.mine().reason, ""); }).join();
  }
  EXPECT_EQ(board.mine().reason, "");  // given back: the board's own record
  lent.clear();
  EXPECT_EQ(lent.reason, "");
  EXPECT_EQ(lent.streamed, 0u);
}

TEST(formsettings, asthecommandlinegivesthem) {
  // Each form field is the option of its name: the form's settings are
  // those of the same words on the command line, whatever the server was
  // started with (an unchecked box or an empty field is the default).
  settings started;
  started.header = started.no_prob = started.gaia = started.fits = true;
  started.rv = 4.0;
  started.hdu = 3;
  started.ebv = "E";
  struct row {
    std::map<std::string, std::string> fields;
    std::vector<std::string> words;
  };
  const row rows[] = {
      {{{"separator", ","}, {"decimal", ","}, {"bprp", "a"}, {"gabs", "b"}, {"prob", "p"},
        {"header", "on"}},
       {"--separator", ",", "--decimal", ",", "--bprp", "a", "--gabs", "b", "--prob", "p",
        "--header"}},
      {{{"separator", "\\t"}, {"decimal", "."}, {"bprp", "0"}, {"gabs", "1"}, {"prob", ""},
        {"no-prob", "on"}, {"parallax", "plx"}, {"ebv", "E(B-V)"}, {"rv", "3.6"}, {"hdu", "2"},
        {"fits", "on"}},
       {"--separator", "\\t", "--bprp", "0", "--gabs", "1", "--prob", "", "--no-prob",
        "--parallax", "plx", "--ebv", "E(B-V)", "--rv", "3.6", "--hdu", "2", "--fits"}},
      {{{"separator", ";"}, {"decimal", "."}, {"bprp", "x"}, {"gabs", "y"}, {"prob", "p"},
        {"gaia", "on"}},
       {"--gaia", "--prob", "p"}},
      {{{"separator", ";"}, {"decimal", "."}, {"bprp", "bprp"}, {"gabs", "gabs"}, {"prob", "prob"},
        {"header", ""}, {"rv", ""}, {"hdu", ""}},
       {}},
  };
  httplib::Request req;
  for (const row& r : rows) {
    uploadform form;
    form.fields = r.fields;
    std::optional<settings> formed = formsettings(form, req, started);
    ASSERT_TRUE(formed);
    settings given;
    parsedline line = parseoptions(optiontable(), r.words, 0);
    applyoptions(optiontable(), line, given);
    if (given.gaia) gaiapreset(given, line);
    std::string what = r.words.empty() ? "none" : r.words[0];
    EXPECT_EQ(formed->separator, given.separator) << what;
    EXPECT_EQ(formed->decimal, given.decimal) << what;
    EXPECT_EQ(formed->header, given.header) << what;
    EXPECT_EQ(formed->bprp, given.bprp) << what;
    EXPECT_EQ(formed->gabs, given.gabs) << what;
    EXPECT_EQ(formed->prob, given.prob) << what;
    EXPECT_EQ(formed->no_prob, given.no_prob) << what;
    EXPECT_EQ(formed->parallax, given.parallax) << what;
    EXPECT_EQ(formed->gaia, given.gaia) << what;
    EXPECT_EQ(formed->hdu, given.hdu) << what;
    EXPECT_EQ(formed->rv, given.rv) << what;
    EXPECT_EQ(formed->fits, given.fits) << what;
    EXPECT_EQ(formed->ebv, given.ebv) << what;
  }
  // What a form sends that no command line would: R_V that is not a number
  // (refused by the run as out of the tables), a field missing.
  uploadform form;
  form.fields = {{"bprp", "a"}, {"gabs", "b"}, {"rv", "abc"}};
  EXPECT_TRUE(std::isnan(formsettings(form, req, started)->rv));
  form.fields.erase("gabs");
  EXPECT_FALSE(formsettings(form, req, started));
  // A whole number the command line refuses is refused alike, in its words.
  for (const char* hdu : {"2.0", "-2", "0", "99999999999", "x", "1e3", "100001"}) {
    form.fields = {{"bprp", "a"}, {"gabs", "b"}, {"hdu", hdu}};
    std::string said;
    try {
      parsedline line = parseoptions(optiontable(), {"--hdu", hdu}, 0);
      settings given;
      applyoptions(optiontable(), line, given);
    } catch (const UsageException& e) {
      said = e.what();
    }
    ASSERT_EQ(said.rfind("argument --hdu: ", 0), 0u) << hdu << ": " << said;
    try {
      formsettings(form, req, started);
      ADD_FAILURE() << hdu << " was taken";
    } catch (const FormException& e) {
      EXPECT_EQ(std::string(e.what()), "the field hdu: " + said.substr(16)) << hdu;
    }
  }
}

TEST(fillform, valuesoftheupload) {
  // Holds the kinds of field that need different treatment: text with more attributes behind the
  // value, a checked and an unchecked box, and a file field.
  const std::string page =
      "<input type=\"text\" name=\"separator\" value=\";\" size=\"4\">"
      "<input type=\"checkbox\" name=\"header\" value=\"on\" checked>"
      "<input type=\"text\" name=\"bprp\" value=\"bprp\" size=\"10\" required>"
      "<input type=\"checkbox\" name=\"no-prob\" value=\"on\">"
      "<input type=\"text\" name=\"prob\" value=\"prob\">"
      "<input type=\"file\" name=\"myfile\">";
  // A browser leaves an unchecked box out of the form. So the absent header loses its "checked"
  // and no-prob gains one, while the absent text field prob keeps the value it had.
  std::map<std::string, std::string> fields = {
      {"separator", "\\t"}, {"bprp", "<bp \"rp\" 5%>"}, {"no-prob", "on"}};
  // The value is escaped for the attribute and its "%" doubled, because the result is still a
  // template: fillpage later turns "5%%" into "5%". Left single, the sign would be read as part of
  // a placeholder.
  EXPECT_EQ(fillform(page, fields),
            "<input type=\"text\" name=\"separator\" value=\"\\t\" size=\"4\">"
            "<input type=\"checkbox\" name=\"header\" value=\"on\">"
            "<input type=\"text\" name=\"bprp\" value=\"&lt;bp &quot;rp&quot; 5%%&gt;\" size=\"10\" "
            "required>"
            "<input type=\"checkbox\" name=\"no-prob\" value=\"on\" checked>"
            "<input type=\"text\" name=\"prob\" value=\"prob\">"  // not sent: as it was
            "<input type=\"file\" name=\"myfile\">");
  // The page filled again afterwards still shows the value as sent.
  EXPECT_NE(fillpage(fillform(page, fields), "").find("value=\"&lt;bp &quot;rp&quot; 5%&gt;\""),
            std::string::npos);
}

TEST_F(webfixture, theformcomesbackwiththesettingsafteramessage) {
  start();
  // Fetches the start page, which also uses up any waiting message and settings. EXPECT stands
  // here because ASSERT cannot be used in a function that returns a value.
  auto values = [&]() {
    httplib::Result res = client().Get("/");
    EXPECT_TRUE(res);
    return res ? res->body : std::string();
  };
  std::string before = values();
  ASSERT_NE(before.find("name=\"bprp\" value=\"bprp\""), std::string::npos);
  // Everything matches the file's header except prob, so the upload fails at a name the user gave
  // and the settings are worth giving back.
  httplib::Result res = client().Post(
      "/upload", form("bp_rp,G\n0.1,12\n", {{"separator", ","}, {"bprp", "bp_rp"}, {"gabs", "G"},
                                            {"prob", "pDA"}, {"parallax", "plx"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // Must be the first look at the start page after the failure, and the one copy serves all checks
  // below: message and settings are gone on the next request.
  std::string page = values();
  EXPECT_NE(page.find("pDA : no such column"), std::string::npos) << page;
  for (const char* kept : {"name=\"separator\" value=\",\"", "name=\"bprp\" value=\"bp_rp\"",
                           "name=\"gabs\" value=\"G\"", "name=\"prob\" value=\"pDA\"",
                           "name=\"parallax\" value=\"plx\""})
    EXPECT_NE(page.find(kept), std::string::npos) << kept;
  // The header box was sent and no-prob was not, so the boxes come back as the user left them.
  EXPECT_NE(page.find("name=\"header\" value=\"on\" checked"), std::string::npos);
  EXPECT_EQ(page.find("name=\"no-prob\" value=\"on\" checked"), std::string::npos);
  // The next start page has neither the message nor the settings.
  EXPECT_EQ(values(), before);
}

/// The shipped curves (each node's log g is read), extinction and lifetime
/// tables, for result columns; the grids built from them at the start.
struct quantityfixture : webfixture {
  void SetUp() override {
    webfixture::SetUp();
    const fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
    for (const char* name : {"DA", "DB", "extinction", "lifetimes"}) {
      fs::remove_all(inst.data / name);
      fs::copy(source / name, inst.data / name, fs::copy_options::recursive);
    }
    fs::copy_file(source / "family.txt", inst.data / "family.txt",
                  fs::copy_options::overwrite_existing);
    for (const char* name : {"DA.grid", "DB.grid"}) fs::remove(inst.data / name);
  }
};

TEST_F(quantityfixture, thestartpagetellswhatthelastuploaddid) {
  start({"-g", "60"});
  // A line without G (dropped), one outside the curves (no value), a
  // probability above 1 (a warning).
  std::string file = makesamples(200, 4) + "0.1;;0.5\n5.0;20.0;0.9\n0.2;12.0;1.5\n";
  std::map<std::string, std::string> settings = {{"quantities", "mass,logg,cooling_age"},
                                                 {"lifetimes", "parsec"},
                                                 {"age-unit", "Gyr"},
                                                 {"nulls", "on"}};
  httplib::Result res = client().Post("/upload", form(file, settings));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  // The counts as the command line's log gives them for the same run.
  testkit::tempdir io;
  testkit::writefile(io.path / "in.csv", file);
  std::vector<std::string> argv = {inst.exe.string(), "-e", "-g", "60", "-o",
                                   (io.path / "out.csv").string()};
  argv.insert(argv.end(), defaults.begin(), defaults.end());
  argv.push_back((io.path / "in.csv").string());
  testkit::runresult cli = testkit::runprogram(argv);
  ASSERT_EQ(cli.status, 0) << cli.err;
  long long read = 0, written = 0, dropped = 0, valued = 0, of = 0;
  size_t at = cli.err.find("input lines: ");
  ASSERT_NE(at, std::string::npos) << cli.err;
  ASSERT_EQ(std::sscanf(cli.err.c_str() + at, "input lines: %lld read, %lld written, %lld dropped",
                        &read, &written, &dropped), 3);
  at = cli.err.find("results with a value: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(cli.err.c_str() + at, "results with a value: %lld of %lld", &valued, &of), 2);
  EXPECT_EQ(read, 203);
  EXPECT_EQ(dropped, 1);
  EXPECT_LT(valued, written);  // the star outside the curves

  std::string page = client().Get("/")->body;
  std::string counts = std::to_string(read) + " lines read: " + std::to_string(valued) +
                       " with a value, " + std::to_string(written - valued) +
                       " without a value, " + std::to_string(dropped) + " dropped";
  EXPECT_NE(page.find(counts), std::string::npos) << counts << "\n" << page;
  EXPECT_NE(page.find("family: the shipped curves"), std::string::npos);
  EXPECT_NE(page.find("results made by the model "), std::string::npos);
  EXPECT_NE(page.find("<li>warning: 1 probability outside [0, 1] given no class, the first on "
                      "input line 204</li>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"showdata?class=DB\">the DB diagram</a>"), std::string::npos);
  // The form as the upload sent it, menus and boxes included, on every view.
  for (int view = 0; view < 2; ++view) {
    for (const char* kept :
         {"name=\"quantities\" value=\"mass,logg,cooling_age\"", "<option value=\"parsec\" selected>",
          "<option value=\"Gyr\" selected>", "name=\"nulls\" value=\"on\" checked",
          "name=\"header\" value=\"on\" checked"})
      EXPECT_NE(page.find(kept), std::string::npos) << kept;
    for (const char* gone : {"<option value=\"mist\" selected>", "<option value=\"yr\" selected>",
                             "name=\"keep-rows\" value=\"on\" checked"})
      EXPECT_EQ(page.find(gone), std::string::npos) << gone;
    page = client().Get("/")->body;
  }
}

TEST_F(quantityfixture, thedownloadisthecommandlinestableforthesamesettings) {
  start({"-g", "60"});
  std::string file = makesamples(300, 5) + "0.1;;0.5\n5.0;20.0;0.9\n";
  struct setting {
    std::map<std::string, std::string> fields;
    std::vector<std::string> options;
  };
  const std::vector<setting> cases = {
      {{{"quantities", "mass,teff,logg,radius,mbol,cooling_age,initial_mass,total_age,flag"}},
       {"--quantities", "mass,teff,logg,radius,mbol,cooling_age,initial_mass,total_age,flag"}},
      {{{"quantities", "all"}, {"nulls", "on"}, {"keep-rows", "on"}, {"age-unit", "Gyr"},
        {"lifetimes", "parsec"}, {"feh", "-0.5"}},
       {"--quantities", "all", "--nulls", "--keep-rows", "--age-unit", "Gyr", "--lifetimes",
        "parsec", "--feh", "-0.5"}},
  };
  for (const setting& c : cases) {
    httplib::Result res = client().Post("/upload", form(file, c.fields));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << message();
    std::vector<std::string> options = defaults;
    options.insert(options.end(), {"-g", "60"});
    options.insert(options.end(), c.options.begin(), c.options.end());
    std::string cli = commandline(file, options);
    EXPECT_GT(cli.size(), file.size());
    EXPECT_EQ(res->body, cli) << c.options[1];
  }
}

TEST_F(webfixture, amissingcolumnofagaiatablenamesthegaiabox) {
  start();
  const std::string gaia = "source_id,bp_rp,phot_g_mean_mag,parallax\n1,-0.5,17.5,10\n";
  httplib::Result res = client().Post("/upload", form(gaia, {{"separator", ","}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  std::string said = message();
  EXPECT_NE(said.find("bprp : no such column"), std::string::npos) << said;
  EXPECT_NE(said.find("this looks like a Gaia archive table: tick the Gaia box"), std::string::npos)
      << said;
  // With the box the table computes; another header gets no such hint.
  res = client().Post("/upload", form(gaia, {{"gaia", "on"}, {"no-prob", "on"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << message();
  res = client().Post("/upload", form("a,b\n1,2\n", {{"separator", ","}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(message().find("Gaia"), std::string::npos);
}

TEST_F(webfixture, anebvcolumndereddensasthecommandlinedoes) {
  // The shipped curves (their log g is read) and extinction tables, the
  // grids built from them.
  namespace fs = std::filesystem;
  const fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
  for (const char* name : {"DA", "DB", "extinction"}) {
    fs::remove_all(inst.data / name);
    fs::copy(source / name, inst.data / name, fs::copy_options::recursive);
  }
  for (const char* name : {"DA.grid", "DB.grid"}) fs::remove(inst.data / name);
  start({"-g", "60"});  // a grid fine enough for values
  const std::string text =
      "bprp;gabs;prob;E\n0.0958;12.098;0.923;0.0\n0.3167;12.7641;0.901;0.1\n"
      "0.2;12.6;0.1;0.05\n0.1;11.9;0.9;\n0.0958;12.098;0.923;-0.5\n";
  httplib::Result res = client().Post("/upload", form(text, {{"ebv", "E"}, {"rv", "3.6"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  std::string reddened = commandline(text, {"-g", "60", "--header", "--ebv", "E", "--rv", "3.6"});
  EXPECT_EQ(res->body, reddened);
  EXPECT_NE(res->body.find("0.1;11.9;0.9;;0.0;0.0\n"), std::string::npos) << res->body;
  // A negative E(B-V) gives no value, as on the command line.
  EXPECT_NE(res->body.find("0.0958;12.098;0.923;-0.5;0.0;0.0\n"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("0.3167;12.7641;0.901;0.1;0.0;0.0"), std::string::npos) << res->body;
  // Without the column named, the file is read as before.
  res = client().Post("/upload", form(text));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, commandline(text, {"-g", "60", "--header"}));
  EXPECT_NE(res->body, reddened);
  res = client().Post("/upload", form(text, {{"ebv", "E"}, {"rv", "7"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_NE(message().find("R_V must lie from 2.1 to 5.1"), std::string::npos) << message();
}

TEST_F(webfixture, gaiacolumnsandformatsintheupload) {
  start();
  // The stars have different parallaxes, and the third has 0, from which no distance follows; it
  // must not fail the upload.
  const std::string gaia =
      "source_id,bp_rp,phot_g_mean_mag,parallax,pwd\n"
      "1,-0.5,17.5,10,0.97\n2,0.25,11.0,100,0.1\n3,0.25,11.0,0,0.1\n";
  httplib::Result res = client().Post("/upload", form(gaia, {{"gaia", "on"}, {"prob", "pwd"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  EXPECT_EQ(res->body, commandline(gaia, {"--gaia", "--prob", "pwd"}));
  // The input's columns come back in their order with the two results behind them, split at commas
  // although the request changes no separator.
  EXPECT_NE(res->body.find("source_id,bp_rp,phot_g_mean_mag,parallax,pwd,mass,Teff\n"),
            std::string::npos);

  // A compressed upload gives the results of the plain file.
  testkit::tempdir io;
  std::string plain = makesamples(200, 3);
  testkit::writefile(io.path / "s.csv", plain);
  // gzip replaces s.csv with s.csv.gz, so the file read next is the compressed one. The status is
  // checked first because a failed run would leave nothing to upload.
  ASSERT_EQ(testkit::runprogram({"/usr/bin/gzip", (io.path / "s.csv").string()}).status, 0);
  res = client().Post("/upload", form(testkit::readfile(io.path / "s.csv.gz")));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  EXPECT_EQ(res->body, commandline(plain, defaults));
  // Shows that the compression was recognised from the upload itself, as no field of the form
  // announces it.
  EXPECT_TRUE(haslogline("input is gzip-compressed text"));
}

TEST_F(webfixture, thefitsfieldanswerswiththecommandlinestable) {
  // Started with binary results: a FITS answer is made from CSV all the same.
  start({"--bin", "-o", (inst.dir.path / "ignored.bin").string()});
  // A text column, a whole-number column, an empty value and a star off the grids.
  std::string file = "name;id;bprp;gabs;prob\n";
  {
    // Takes the generated samples without their header and puts two columns before each, as in
    // "wd0;4000000000000;" and then the sample. The numbers are too large for 32 bits, so a
    // whole-number column of that width would lose them.
    std::istringstream rows(makesamples(300, 2));
    std::string line;
    std::getline(rows, line);
    for (int k = 0; std::getline(rows, line); ++k)
      file += "wd" + std::to_string(k) + ";" + std::to_string(4000000000000LL + k) + ";" + line + "\n";
  }
  file += "odd;7;0.1;;0.5\nfar;8;5.0;20.0;0.9\n";
  std::string table = commandline(file, {"--header", "--fits"}, "out.fits");
  // Known traits of the table, in case both paths wrote the same wrong bytes.
  ASSERT_TRUE(table.starts_with("SIMPLE  =")) << table.substr(0, 80);
  // A FITS file is made of blocks of 2880 bytes, so a table whose padding is absent shows here.
  // The units looked for next belong to the mass and temperature columns; "K" is padded to the 8
  // characters FITS asks for in such a string.
  EXPECT_EQ(table.size() % 2880, 0u);
  EXPECT_NE(table.find("solMass"), std::string::npos);
  EXPECT_NE(table.find("'K       '"), std::string::npos);
  httplib::Result res = client().Post("/upload", form(file, {{"fits", "on"}}, true));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/fits");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"output.fits\"");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first 80 bytes, one FITS
  // header card, and not the whole binary table.
  EXPECT_TRUE(res->body == table) << res->body.size() << " bytes: " << res->body.substr(0, 80);
  // Both exchange files, for the owner only, and no temporary file left.
  EXPECT_EQ(testkit::readfile(inst.data / "output.fits"), table);
  // The CSV results are kept next to the table, as text even though this server was started with
  // --bin.
  EXPECT_EQ(testkit::readfile(inst.data / "output.csv"),
            commandline(file, {"--header"}));
  for (const char* name : {"input.csv", "output.csv", "output.fits"})
    EXPECT_EQ(fs::status(inst.data / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  for (const auto& entry : fs::directory_iterator(inst.data))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();

  // A large input that parses through is not streamed as a table: the
  // answer comes whole, with its length.
  std::string large = makesamples(60000, 4);
  ASSERT_GT(large.size(), 1u << 20);
  res = client().Post("/upload", form(large, {{"fits", "on"}}, true));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << message();
  // The same file is answered in chunks when CSV is asked for, so it is the fits field that makes
  // the difference here.
  EXPECT_NE(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
  EXPECT_TRUE(res->body == commandline(large, {"--header", "--fits"}, "out.fits"))
      << res->body.size() << " bytes: " << res->body.substr(0, 80);

  // Without the field the answer is the server's own format, as before.
  res = client().Post("/upload", form(file));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-download");
  EXPECT_EQ(res->body, commandline(file, {"--bin", "--header"}));

  // A failure keeps the box checked on the start page that says why, and
  // leaves the last table as it was.
  std::string before = testkit::readfile(inst.data / "output.fits");
  // Fails at the probability column, which the file does not have under this name, before any
  // table can be written.
  res = client().Post("/upload", form(file, {{"fits", "on"}, {"prob", "pDA"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // Read once and kept, because the message and the checked box are shown on a single start page.
  std::string page = client().Get("/")->body;
  EXPECT_NE(page.find("pDA : no such column"), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"fits\" value=\"on\" checked"), std::string::npos);
  EXPECT_EQ(testkit::readfile(inst.data / "output.fits"), before);
}

TEST_F(webfixture, aninputfilewithoutexecissaidtobeunused) {
  testkit::writefile(inst.dir.path / "stars.csv", "bprp;gabs;prob\n");
  // An input file without -e does not stop the server from starting. The user is told that the
  // file goes unused and gets the command that would compute it.
  start({(inst.dir.path / "stars.csv").string()});
  std::string name = (inst.dir.path / "stars.csv").string();
  EXPECT_TRUE(haslogline("input file " + name + " is not used in web mode: to compute it, give -e (" +
                         "albimass -e " + name + ")"));
}

// ---- the family menu ----------------------------------------------------------

/// The web fixture with the shipped cooling tracks in its models folder.
struct familyfixture : webfixture {
  // The base fixture must be set up first, since it makes the installation that is changed here.
  // The models are just linked, while the curves are copied into the place of the fixture's own.
  void SetUp() override {
    webfixture::SetUp();
    const fs::path source = fs::path(ALBIMASS_SOURCE) / "data";
    fs::create_directory_symlink(source / "models", inst.data / "models");
    // The shipped curves and their record, for grids fine enough for values.
    for (const char* name : {"DA", "DB"}) {
      fs::remove_all(inst.data / name);
      fs::copy(source / name, inst.data / name, fs::copy_options::recursive);
    }
    fs::copy_file(source / "family.txt", inst.data / "family.txt");
    // Removed so that the grids are built from the shipped curves at the size each test asks for
    // with -g.
    for (const char* name : {"DA.grid", "DB.grid"}) fs::remove(inst.data / name);
  }
  // One star each with a high, a middle and a low DA probability.
  static constexpr const char* stars =
      "bprp;gabs;prob\n-0.2;12.8;0.9\n0.01;13.4;0.5\n0.2;14.2;0.2\n";
};

TEST_F(familyfixture, achosenfamilycomputesasitsowninstallationdoes) {
  // The known answer: albimass run on an installation of the family's curves.
  testkit::tempdir other;
  testkit::runresult made = testkit::runprogram(
      {ALBIMASS_MODELS_EXE, "tracks", "camisassa2019_one", "--models",
       (inst.data / "models").string(), "--out", (other.path / "data").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  fs::copy_file(inst.exe, other.path / "albimass");
  testkit::writefile(other.path / "in.csv", stars);
  testkit::runresult ran = testkit::runprogram(
      {"/bin/sh", "-c", "ulimit -f 1000; exec \"$0\" \"$@\"", (other.path / "albimass").string(),
       "-e", "-g", "60", "--header", "-o", (other.path / "out.csv").string(),
       (other.path / "in.csv").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string expected = testkit::readfile(other.path / "out.csv");
  ASSERT_NE(expected.find("-0.2;12.8;0.9;1.1"), std::string::npos) << expected;

  start({"-g", "60"});  // a grid fine enough for values
  httplib::Result page = client().Get("/");
  ASSERT_TRUE(page);
  // The shipped family first and chosen, and not offered again.
  EXPECT_NE(page->body.find("<option value=\"bedard2020\" selected>bedard2020 (shipped)</option>"),
            std::string::npos);
  EXPECT_EQ(page->body.find("<option value=\"bedard2020\">"), std::string::npos);
  EXPECT_NE(page->body.find("<option value=\"camisassa2019_one\">"), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    httplib::Result res = client().Post("/upload", form(stars, {{"family", "camisassa2019_one"}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << message();
    EXPECT_EQ(res->body, expected);
  }
  // Made once, in the grids folder; no choice is the shipped curves.
  int made_lines = 0;
  for (const std::string& line : logged())
    made_lines += line.find("curves of camisassa2019_one in") != std::string::npos;
  EXPECT_EQ(made_lines, 1);
  EXPECT_TRUE(fs::is_regular_file(inst.data / "families" / "camisassa2019_one-edr3-v3" / "data" /
                                  "family.txt"));
  httplib::Result shipped = client().Post("/upload", form(stars));
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->body, commandline(stars, {"-g", "60", "--header"}));
  EXPECT_NE(shipped->body, expected);
  // After a message the form comes back with the family chosen.
  ASSERT_EQ(client()
                .Post("/upload", form(stars, {{"family", "camisassa2019_one"}, {"bprp", "nosuch"}}))
                ->status,
            303);
  page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<option value=\"camisassa2019_one\" selected>"), std::string::npos);
  EXPECT_EQ(page->body.find("<option value=\"bedard2020\" selected>"), std::string::npos);
}

TEST_F(familyfixture, thecommandlinesfamilyistheuploads) {
  // For each family, --family on the command line (made into a grids folder
  // of its own) and an upload that chooses it give the same bytes, and
  // neither is the shipped curves' answer.
  const std::string shipped = commandline(stars, {"-g", "60", "--header"});
  start({"-g", "60"});
  for (const char* name : {"camisassa2019_one", "basti2010_sep", "renedo2010_z001"}) {
    SCOPED_TRACE(name);
    testkit::tempdir own;
    std::string chosen =
        commandline(stars, {"-g", "60", "--header", "-d", own.path.string(), "--family", name});
    EXPECT_TRUE(fs::is_regular_file(own.path / "families" /
                                    cachedfamilyname(name, passband::edr3) / "data" /
                                    "grids.curves"));
    httplib::Result res = client().Post("/upload", form(stars, {{"family", name}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << message();
    EXPECT_EQ(res->body, chosen);
    EXPECT_NE(chosen, shipped);
  }
}

TEST_F(familyfixture, thediagramsdrawthechosenfamily) {
  // DA stars over the whole diagram: the DA page draws them over the
  // chosen family's curves and grid, so a star is drawn without a value
  // exactly when its result has none, and the titles and the start page
  // name the family.
  std::string many = "bprp;gabs;prob\n";
  for (int i = 0; i < 15; ++i)
    for (int j = 0; j < 12; ++j)
      many += numbertext(-0.5 + 0.12 * i) + ";" + numbertext(9.5 + 0.55 * j) + ";0.9\n";
  start({"-g", "60"});
  for (const char* name : {"basti2010_sep", "bedard2020"}) {
    SCOPED_TRACE(name);
    httplib::Result res = client().Post("/upload", form(many, {{"family", name}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << message();
    size_t none = 0, stars = 0;
    std::istringstream lines(res->body);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      ++stars;
      none += line.ends_with(";0.0;0.0");
    }
    ASSERT_EQ(stars, 180u);
    httplib::Result page = client().Get("/showdata");
    ASSERT_TRUE(page);
    const std::string body = page->body;
    EXPECT_NE(body.find(std::string("<title>DA \u2014 ") + name + ", curves "), std::string::npos);
    std::string count = "180 stars" + (none ? ", " + std::to_string(none) + " without a value" : "");
    EXPECT_NE(body.find(count + "\\u003c/span"), std::string::npos) << count;
    httplib::Result index = client().Get("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find(std::string("results made by the model ") + name + ", curves "),
              std::string::npos);
  }
}

TEST_F(familyfixture, afamilysdatafolderisnotgiventheshippedgrids) {
  // -d at the data folder of a family's curves would write the shipped
  // curves' grids among them: refused, naming the way to use them.
  std::string made = commandline(stars, {"-g", "60", "--header", "--family", "camisassa2019_one"});
  fs::path family =
      inst.data / "families" / cachedfamilyname("camisassa2019_one", passband::edr3) / "data";
  std::string grid = testkit::readfile(family / "DA.grid");
  for (bool force : {false, true}) {
    std::vector<std::string> argv = {inst.exe.string(), "-e", "-g", "60", "-d", family.string()};
    if (force) argv.push_back("-f");
    testkit::runresult refused = testkit::runprogram(argv);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("holds the curves of camisassa2019_one"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--family camisassa2019_one"), std::string::npos);
    EXPECT_EQ(testkit::readfile(family / "DA.grid"), grid);
  }
  EXPECT_EQ(commandline(stars, {"-g", "60", "--header", "--family", "camisassa2019_one"}), made);
}

TEST_F(familyfixture, anunknownfamilygivesthestartpagesmessage) {
  start({"-g", "60"});
  // Besides an invented name there are names that would lead out of the families folder, and a
  // known name with a path or just a space behind it: a name must match a family exactly.
  for (const std::string name : {"nosuch", "../../etc", "camisassa2019_one/../x", "camisassa2019_one "}) {
    httplib::Result res = client().Post("/upload", form(stars, {{"family", name}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << name;
    // message() returns the text as the page shows it, so the expected text is escaped in the same
    // way.
    EXPECT_EQ(message(), htmlescape("unknown family " + name)) << name;
  }
  // An unknown name is refused before any folder is made for it, so not even the parent folder
  // exists.
  EXPECT_FALSE(fs::exists(inst.data / "families"));
  // The server still computes.
  httplib::Result res = client().Post("/upload", form(stars));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}
