// The multipart parser of the upload, fed by hand: parts and contents
// wherever the pieces of the body end, delimiters told apart from lines that
// only look like them, and malformed bodies refused.
#include "web/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace albimass {
namespace {

/// One part as the parser handed it on.
struct seenpart {
  std::string name;
  std::string filename;
  // Starts empty when the part is announced and grows with each data call, so contents split over
  // several calls compare as one string.
  std::string contents;
  bool operator==(const seenpart&) const = default;
};

// Lets a failed EXPECT_EQ print the parts. PrintToString quotes the contents and escapes CR and
// LF, so a misplaced line end shows in the message.
std::ostream& operator<<(std::ostream& out, const seenpart& p) {
  return out << "{" << p.name << ", " << p.filename << ", " << testing::PrintToString(p.contents)
             << "}";
}

// What one run gave. ok needs every feed and the finish to succeed; parts also keeps what was
// handed on before a failure.
struct outcome {
  bool ok = false;
  std::vector<seenpart> parts;
};

/// Parses `body` fed in pieces of `piece` bytes (the whole body at once for
/// 0), the first piece ending at `split` when given.
outcome parse(const std::string& body, size_t blocksize, size_t piece = 0, size_t split = 0,
              const std::string& boundary = "xyz") {
  outcome out;
  multipartreader reader(boundary);
  reader.blocksize = blocksize;
  reader.onpart = [&](const formpart& p) {
    // The part is stored with empty contents, which the data callback then fills, so the order of
    // the two callbacks decides where the bytes land.
    out.parts.push_back({p.name, p.filename, ""});
    return true;
  };
  reader.ondata = [&](const char* data, size_t size) {
    // Data before the first part is a test failure. EXPECT does not leave the callback, so the
    // check below is still needed to keep back() off an empty vector.
    EXPECT_FALSE(out.parts.empty());
    if (!out.parts.empty()) out.parts.back().contents.append(data, size);
    return true;
  };
  bool fed = true;
  size_t at = 0;
  // A split of 0 means none. A given split must not exceed the body's size, as it is passed to
  // feed unchecked.
  if (split > 0) {
    fed = reader.feed(body.data(), split);
    at = split;
  }
  // Stops at the first refused piece. An empty body is not fed at all, so finish alone decides its
  // outcome.
  while (fed && at < body.size()) {
    // The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
    size_t n = piece == 0 ? body.size() - at : std::min(piece, body.size() - at);
    fed = reader.feed(body.data() + at, n);
    at += n;
  }
  // finish stands first so that it also runs after a refused feed; with the operands swapped the
  // && would skip it.
  out.ok = reader.finish() && fed;
  return out;
}

// clang-format off: one line of the body per line
const std::string form = "--xyz\r\n"
                         "Content-Disposition: form-data; name=\"separator\"\r\n\r\n"
                         ";\r\n"
                         "--xyz\r\n"
                         "Content-Disposition: form-data; name=\"myfile\"; filename=\"in.csv\"\r\n"
                         "Content-Type: text/csv\r\n\r\n"
                         "bprp;gabs\r\n0.1;12\r\n\r\n"
                         "--xyz\r\n"
                         "content-disposition: FORM-DATA; filename=in.csv; name=bprp\r\n\r\n"
                         "bprp\r\n"
                         "--xyz--\r\n";
// clang-format on

const std::vector<seenpart> formparts = {
    {"separator", "", ";"},
    {"myfile", "in.csv", "bprp;gabs\r\n0.1;12\r\n"},
    {"bprp", "in.csv", "bprp"},
};

TEST(multipartreader, samepartswhereverthepiecesend) {
  // Parsing after every byte that arrives puts each delimiter, CRLF and
  // header line across two parses at some split.
  for (size_t blocksize : {size_t(1), size_t(7), size_t(1) << 18}) {
    // From 1 to one below the size, so both pieces hold at least one byte.
    for (size_t split = 1; split < form.size(); ++split) {
      outcome out = parse(form, blocksize, 0, split);
      EXPECT_TRUE(out.ok) << blocksize << " " << split;
      EXPECT_EQ(out.parts, formparts) << blocksize << " " << split;
    }
    // Small pieces put several breaks into the same delimiter, which a single split cannot do.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5)}) {
      outcome out = parse(form, blocksize, piece);
      EXPECT_TRUE(out.ok) << blocksize << " " << piece;
      EXPECT_EQ(out.parts, formparts) << blocksize << " " << piece;
    }
  }
}

// Each row is sent as the contents of one file part and must come back byte for byte, without
// being cut at the text that resembles a delimiter.
TEST(multipartreader, contentsthatlooklikeadelimiter) {
  struct row {
    const char* name;
    std::string contents;  // of a file part, sent as it is
  };
  // A delimiter needs a CRLF before its dashes and a proper line end after the boundary. Each row
  // breaks one of these rules, or puts line ends right where the real delimiter begins.
  const row rows[] = {
      {"line with the boundary and more", "a\r\n--xyzw\r\nb"},
      {"line with the start of the boundary", "a\r\n--xy\r\nb"},
      {"line with the closing delimiter and more", "a\r\n--xyz--b\r\nc"},
      {"line with the closing delimiter and a CR", "a\r\n--xyz--\r"},
      {"boundary after a bare LF", "a\n--xyz\r\nb"},
      {"boundary after a bare CR", "a\r--xyz--\r\nb"},
      {"boundary without the dashes", "a\r\nxyz\r\nb"},
      {"CR and CRLF at the end", "a\r\r\n"},
      {"contents of CRLFs only", "\r\n\r\n"},
      {"empty", ""},
  };
  for (const row& r : rows) {
    // The CRLF added after the contents belongs to the delimiter. The contents "a\r\r\n" are
    // therefore followed by a second CRLF, and only that one may be dropped.
    std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"myfile\"; "
                       "filename=\"f\"\r\n\r\n" +
                       r.contents + "\r\n--xyz--";
    for (size_t blocksize : {size_t(1), size_t(1) << 18}) {
      outcome out = parse(body, blocksize, 1);
      EXPECT_TRUE(out.ok) << r.name;
      // An ASSERT, since the next line reads parts[0].
      ASSERT_EQ(out.parts.size(), 1u) << r.name;
      EXPECT_EQ(out.parts[0].contents, r.contents) << r.name << " " << blocksize;
    }
  }
}

TEST(multipartreader, preambleandepiloguearedropped) {
  // The preamble holds a line that starts with the boundary but goes on with text, and the
  // epilogue holds a whole well-formed part. Neither may be handed on: after the closing delimiter
  // even a real delimiter counts for nothing.
  std::string body =
      "a preamble\r\n--xyz is not yet a delimiter\r\n--xyz\r\n"
      "Content-Disposition: form-data; name=\"gabs\"\r\n\r\n12\r\n"
      "--xyz--\r\nan epilogue\r\n--xyz\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx";
  for (size_t blocksize : {size_t(1), size_t(1) << 18}) {
    outcome out = parse(body, blocksize, 3);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.parts, (std::vector<seenpart>{{"gabs", "", "12"}}));
  }
}

TEST(multipartreader, malformedbodiesfail) {
  // A valid start of a body that stops inside the contents, for the rows that differ only in how
  // it ends.
  const std::string part = "--xyz\r\nContent-Disposition: form-data; name=\"bprp\"\r\n\r\nbprp";
  struct row {
    const char* name;
    std::string body;
  };
  const row rows[] = {
      {"no closing delimiter", part},
      {"closing delimiter cut off", part + "\r\n--xyz-"},
      {"delimiter with LF line ends",
       "--xyz\nContent-Disposition: form-data; name=\"a\"\n\nv\n--xyz--"},
      {"headers without their empty line",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"no delimiter at all", "bprp;gabs\r\n0.1;12\r\n"},
      {"empty body", ""},
      {"header line above 8 KiB", "--xyz\r\nContent-Disposition: form-data; name=\"" +
                                      std::string(9000, 'n') + "\"\r\n\r\nv\r\n--xyz--"},
  };
  for (const row& r : rows) {
    for (size_t blocksize : {size_t(1), size_t(1) << 18}) {
      // Only ok is checked. Parts handed on before the error are not compared, so a caller has to
      // wait for finish before relying on them.
      outcome out = parse(r.body, blocksize, 1);
      EXPECT_FALSE(out.ok) << r.name << " " << blocksize;
    }
  }
  // A header line just below the limit is read.
  std::string name(8000, 'n');
  // The header line has 38 bytes before the name and a closing quote after it, 8039 in all and
  // under 8192; the refused row above has 9039.
  outcome out = parse(
      "--xyz\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\nv\r\n--xyz--", 1, 100);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.parts, (std::vector<seenpart>{{name, "", "v"}}));
}

TEST(multipartreader, acallbackstopstheparser) {
  multipartreader reader("xyz");
  reader.blocksize = 1;
  int parts = 0;
  std::string contents;
  // Accepts the first part and refuses the second, as ++parts gives 1 and then 2.
  reader.onpart = [&](const formpart&) { return ++parts < 2; };
  reader.ondata = [&](const char* data, size_t size) {
    contents.append(data, size);
    return true;
  };
  // Counts accepted bytes only: the byte whose feed returns false is not added.
  size_t fed = 0;
  while (fed < form.size() && reader.feed(form.data() + fed, 1)) ++fed;
  EXPECT_LT(fed, form.find("bprp;gabs"));  // nothing of the second part was read
  // The refusal lasts: later calls fail too, and the part count below shows that the callback is
  // not called again.
  EXPECT_FALSE(reader.feed("x", 1));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(contents, ";");

  multipartreader full("xyz");
  full.onpart = [](const formpart&) { return true; };
  full.ondata = [](const char*, size_t) { return false; };
  // The refusal may show in feed or only in finish, depending on when the block is parsed, so the
  // test asks only that one of them fails.
  EXPECT_FALSE(full.feed(form.data(), form.size()) && full.finish());
}

TEST(multipartreader, largecontentsinlargepieces) {
  // 1 MB of CSV text with CRLF line ends, in the framework's 4 KiB pieces.
  std::string file;
  while (file.size() < (1 << 20)) file += "0.123456;12.345678;0.9\r\n";
  // The text lines are 24 bytes long, so the loop above ends at 43691 lines or 1048584 bytes, just
  // over four blocks of 256 KiB.
  std::string body = "--b0und4ry\r\nContent-Disposition: form-data; name=\"myfile\"; "
                     "filename=\"in.csv\"\r\n\r\n" +
                     file + "\r\n--b0und4ry--\r\n";
  // The block size stays at its default here, as the limits on calls and memory below depend on
  // it.
  multipartreader reader("b0und4ry");
  std::string contents;
  size_t calls = 0;
  reader.onpart = [](const formpart&) { return true; };
  reader.ondata = [&](const char* data, size_t size) {
    contents.append(data, size);
    ++calls;
    return true;
  };
  for (size_t at = 0; at < body.size(); at += 4096)
    ASSERT_TRUE(reader.feed(body.data() + at, std::min<size_t>(4096, body.size() - at)));
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(contents, file);
  EXPECT_LE(calls, 6u);  // a few blocks of 256 KiB, not one call per piece
  // The limit is far below the 1 MB body, so contents already handed on must leave the buffer.
  EXPECT_LT(reader.pending.capacity(), size_t(300) << 10);
}

TEST(multipartreader, endlessbodiesstaybounded) {
  const std::string piece(4096, 'x');
  // Takes the reader by reference and gives it callbacks that accept everything, so a refusal can
  // only come from the parser itself.
  auto noop = [](multipartreader& reader) {
    reader.onpart = [](const formpart&) { return true; };
    reader.ondata = [](const char*, size_t) { return true; };
  };
  // A header line that never ends is refused within a block and 8 KiB.
  multipartreader header("xyz");
  noop(header);
  // The line gets no CRLF, and the pieces that follow only make the name longer.
  std::string start = "--xyz\r\nContent-Disposition: form-data; name=\"";
  ASSERT_TRUE(header.feed(start.data(), start.size()));
  size_t fed = 0;
  while (fed < (size_t(64) << 20) && header.feed(piece.data(), piece.size())) fed += piece.size();
  // The loop's cap of 64 MiB ends the test when nothing is refused, and this check then fails. The
  // refused piece is not counted in fed.
  EXPECT_LE(fed, header.blocksize + (size_t(8) << 10));
  // A preamble without a delimiter is dropped as it comes.
  multipartreader preamble("xyz");
  noop(preamble);
  // 1024 pieces of 4096 bytes are 4 MiB, well above the capacity allowed below.
  for (int k = 0; k < 1024; ++k) ASSERT_TRUE(preamble.feed(piece.data(), piece.size()));
  EXPECT_LT(preamble.pending.capacity(), size_t(300) << 10);
  // Dropping the preamble is no error while bytes still come; the absent delimiter is one at the
  // end.
  EXPECT_FALSE(preamble.finish());
}

TEST(multipartboundary, fromthecontenttype) {
  struct row {
    const char* type;
    std::optional<std::string> boundary;
  };
  // The parameter name matches in any case but only as a whole, and blanks around the equals sign
  // are skipped. Quotes keep blanks and semicolons in the value. An absent, empty or unclosed
  // value gives nullopt.
  const row rows[] = {
      {"multipart/form-data; boundary=xyz", "xyz"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=xyz;charset=utf-8", "xyz"},
      {"multipart/form-data; charset=utf-8; BOUNDARY = xyz ", "xyz"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"xyz", std::nullopt},
      {"multipart/form-data; myboundary=xyz", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(multipartboundary(r.type), r.boundary) << r.type;
}

}  // namespace
}  // namespace albimass
