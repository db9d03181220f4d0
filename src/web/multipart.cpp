// The multipart/form-data parser of the upload. Each part of the body opens
// with a delimiter line, CRLF "--" and the boundary (the first one may stand
// at the very start), then header lines up to an empty line, then the
// contents up to the next delimiter; the closing delimiter adds "--".
//
// The framework's own parser is fed the body in 4 KiB pieces, appends each
// to a buffer and searches it naively for the delimiter from its start,
// which made receiving a 32 MB upload cost as much as computing it.
// Here the pieces gather into blocks of 256 KiB, the delimiter is searched
// by its leading CR, and the contents go on in whole blocks; only the last
// bytes that could start a delimiter are held back for the next block.
#include "web/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace albimass {

namespace {

constexpr size_t headerlimit = 8 << 10;  // longest part header line

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool sameword(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

/// The parameters after the first word of a header value, as in
/// `form-data; name="bprp"; filename="in.csv"`: each name with its value,
/// quoted (up to the next quote, as browsers send them) or not.
void eachparameter(std::string_view text,
                   const std::function<void(std::string_view, std::string_view)>& take) {
  size_t at = text.find(';');
  while (at != std::string_view::npos && at < text.size()) {
    ++at;
    size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) return;
    std::string_view name = trim(text.substr(at, equals - at));
    size_t from = equals + 1;
    while (from < text.size() && blank(text[from])) ++from;
    std::string_view value;
    if (from < text.size() && text[from] == '"') {
      size_t close = text.find('"', from + 1);
      if (close == std::string_view::npos) return;
      value = text.substr(from + 1, close - from - 1);
      at = text.find(';', close);
    } else {
      at = text.find(';', from);
      value = trim(text.substr(from, at == std::string_view::npos ? at : at - from));
    }
    take(name, value);
  }
}

/// The first whole `delimiter` in `text` from `from` on, or text.size().
/// A delimiter opens with a CR, which CSV text with LF line ends never
/// holds: memchr skips to each CR at memory speed (about one per line in a
/// CRLF file), and only there is the rest compared.
size_t finddelimiter(std::string_view text, size_t from, std::string_view delimiter) {
  while (from + delimiter.size() <= text.size()) {
    const void* cr =
        std::memchr(text.data() + from, delimiter[0], text.size() - from - delimiter.size() + 1);
    if (cr == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(cr) - text.data());
    if (std::memcmp(text.data() + at, delimiter.data(), delimiter.size()) == 0) return at;
    from = at + 1;
  }
  return text.size();
}

}  // namespace

std::optional<std::string> multipartboundary(std::string_view type) {
  std::optional<std::string> boundary;
  eachparameter(type, [&](std::string_view name, std::string_view value) {
    if (sameword(name, "boundary") && !boundary) boundary = std::string(value);
  });
  if (boundary && boundary->empty()) boundary.reset();
  return boundary;
}

multipartreader::multipartreader(std::string_view boundary)
    : delimiter("\r\n--" + std::string(boundary)), pending("\r\n") {
  // The CRLF in front lets a delimiter at the very start be found as any other.
}

bool multipartreader::feed(const char* data, size_t size) {
  if (state == closed || state == failed) return state == closed;  // the epilogue is dropped
  pending.append(data, size);
  if (pending.size() - at >= blocksize) run(false);
  return state != failed;
}

bool multipartreader::finish() {
  if (state != closed && state != failed) run(true);
  return state == closed;
}

bool multipartreader::handon(size_t size) {
  if (size > 0 && state == contents && !ondata(pending.data() + at, size)) {
    state = failed;
    return false;
  }
  at += size;
  return true;
}

// Other headers (a part's Content-Type) say nothing the form uses.
void multipartreader::headerline(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos ||
      !sameword(trim(line.substr(0, colon)), "content-disposition"))
    return;
  std::string_view value = trim(line.substr(colon + 1));
  if (!sameword(trim(value.substr(0, value.find(';'))), "form-data")) return;
  eachparameter(value, [this](std::string_view name, std::string_view text) {
    if (sameword(name, "name")) {
      part.name = text;
    } else if (sameword(name, "filename") || sameword(name, "filename*")) {
      if (part.filename.empty()) part.filename = text;
    }
  });
}

void multipartreader::run(bool last) {
  while (state == preamble || state == headers || state == contents) {
    std::string_view rest(pending.data() + at, pending.size() - at);
    if (state == headers) {
      size_t end = rest.find("\r\n");
      if (end == std::string_view::npos) {
        if (last || rest.size() > headerlimit) state = failed;
        break;
      }
      if (end > headerlimit) {
        state = failed;
        break;
      }
      if (end == 0) {
        at += 2;
        state = onpart(part) ? contents : failed;
        continue;
      }
      headerline(rest.substr(0, end));
      at += end + 2;
      continue;
    }
    // The preamble or a part's contents, up to the next delimiter line.
    bool waiting = false;  // for more of the body
    size_t from = 0;
    for (;;) {
      size_t hit = finddelimiter(rest, from, delimiter);
      if (hit == rest.size()) {
        // All but the bytes that may begin a delimiter are contents.
        if (last) state = failed;
        else handon(rest.size() - std::min(rest.size(), delimiter.size() - 1));
        waiting = true;
        break;
      }
      // A delimiter line ends in CRLF, the closing one in "--" and then CRLF
      // or the end of the body; any other line only begins like them.
      std::string_view next = rest.substr(hit + delimiter.size(), 4);
      bool opens = next.starts_with("\r\n");
      bool closing = next == "--\r\n" || (last && next == "--");
      if (!opens && !closing && !last &&
          (std::string_view("\r\n").starts_with(next) ||
           std::string_view("--\r\n").starts_with(next))) {
        handon(hit);
        waiting = true;
        break;
      }
      if (!opens && !closing) {
        from = hit + 1;
        continue;
      }
      if (!handon(hit)) break;
      if (closing) {
        state = closed;
        at = pending.size();
      } else {
        at += delimiter.size() + 2;
        state = headers;
        part = formpart();
      }
      break;
    }
    if (waiting) break;
  }
  pending.erase(0, at);
  at = 0;
}

}  // namespace albimass
