// A multipart/form-data body (RFC 7578) read as it streams in: the parts'
// names and file names, and their contents handed on in large pieces.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace albimass {

/// The headers of one part that a form reads.
struct formpart {
  std::string name;      // the Content-Disposition name, "" when it has none
  std::string filename;  // "filename" or else "filename*", "" when it has neither
};

/// The boundary that the Content-Type `type` of a multipart body names,
/// without quotes; no value when there is none, or it is empty.
/// Example: multipartboundary("multipart/form-data; boundary=\"a b\"") == "a b".
std::optional<std::string> multipartboundary(std::string_view type);

/// A parser of one multipart body, fed the body in pieces of any size.
/// `onpart` is called when a part's headers are complete, then `ondata`
/// with its contents in order (in large pieces, possibly none); either
/// stops the parser by returning false. The preamble before the first
/// delimiter and the epilogue after the closing one are dropped. A
/// delimiter line is CRLF "--" boundary, then CRLF, or "--" and then CRLF or
/// the end of the body (the closing one); a line that only begins like one
/// belongs to the part's contents. Memory stays bounded by the block size
/// and the 8 KiB of a header line, whatever the body.
struct multipartreader {
  std::function<bool(const formpart&)> onpart;
  std::function<bool(const char*, size_t)> ondata;
  /// Bytes gathered before they are parsed: the larger, the fewer searches
  /// and callbacks per byte; the memory the parser holds.
  size_t blocksize = 256 << 10;

  /// A parser for the body that `boundary` delimits.
  explicit multipartreader(std::string_view boundary);

  /// Takes the next piece of the body. False once the body is malformed (a
  /// part header line above 8 KiB, no delimiter after the first one) or a
  /// callback stopped the parser; every later call is then false too.
  bool feed(const char* data, size_t size);
  /// Ends the body. True when the closing delimiter was seen and no
  /// callback stopped the parser.
  bool finish();

  enum phase { preamble, headers, contents, closed, failed };
  phase state = preamble;
  std::string delimiter;  // CRLF "--" boundary
  std::string pending;    // bytes not yet handed on, from `at`
  size_t at = 0;
  formpart part;  // of the part whose headers or contents are read

 private:
  void run(bool last);
  bool handon(size_t size);
  void headerline(std::string_view line);
};

}  // namespace albimass
