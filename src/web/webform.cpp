// The upload's form, read as it streams in: the file into a private
// temporary file (and, when the settings came first, to the check of its
// lines), the few known text fields into memory, anything else dropped. A
// form cannot make the server hold more than 64 KiB of text however many
// fields it sends.
#include "web/webform.hpp"

#include "base/numbers.hpp"
#include "run/run.hpp"
#include "web/multipart.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <system_error>

namespace albimass {

namespace fs = std::filesystem;

namespace {

constexpr size_t fieldlimit = 64 << 10;  // all text fields of a form together

/// The text fields an upload reads; any other is dropped unread, so a form
/// of many unknown fields costs no memory.
bool knownfield(const std::string& name) {
  static const char* names[] = {"separator", "decimal", "header",   "bprp", "gabs",
                                "prob",      "no-prob", "parallax", "gaia", "hdu",
                                "ebv",       "rv",      "fits",     "family"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

/// Appends to a text field while all of them stay within the limit.
bool addfield(uploadform& form, std::string& value, const char* data, size_t size) {
  if (form.fieldbytes + size > fieldlimit) return !(form.toolarge = true);
  form.fieldbytes += size;
  value.append(data, size);
  return true;
}

/// Lets the framework hand on a multipart body as it comes, to be parsed
/// here (see multipart.cpp): while it reads the body, the framework chooses
/// its own parser by the request's content type even for the plain
/// receiver, so the type is set aside for that time and put back at scope
/// end. The request is the framework's own object (not a constant one),
/// which it passes on as const to the page.
struct plainbody {
  httplib::Request& req;
  std::string type;
  explicit plainbody(const httplib::Request& request)
      : req(const_cast<httplib::Request&>(request)), type(req.get_header_value("Content-Type")) {
    settype("application/octet-stream");
  }
  plainbody(const plainbody&) = delete;
  plainbody& operator=(const plainbody&) = delete;
  ~plainbody() { settype(type); }
  void settype(const std::string& value) {
    auto range = req.headers.equal_range("Content-Type");
    for (auto at = range.first; at != range.second; ++at) at->second = value;
  }
};

/// Starts checking the file as it comes when the fields before it give
/// the settings and no other upload has the check; a check that cannot
/// start is left out, as it only saves time.
void startcheck(uploadform& form, const httplib::Request& req, std::binary_semaphore& slot) {
  std::optional<uploadsettings> known = settingsof(form, req);
  if (!known || !slot.try_acquire()) return;
  form.turn.slot = &slot;
  settings rules;
  apply(*known, rules);
  try {
    form.check = startparsecheck(runsettings(rules), form.stored->temp);
    form.checked = form.fields;
  } catch (const std::system_error&) {
  }
}

/// Writes a block of the file as it comes: the parser's blocks are large
/// already, and gathering them again would hold another 128 KiB for every
/// upload under way (hundreds, when clients stop in the middle).
bool storeblock(atomicfile& file, std::string_view block) {
  if (!file.pending.empty()) return file.write(block);
  if (file.error == 0 && writeall(file.file.fd, block) != writeresult::ok) file.error = errno;
  return file.error == 0;
}

/// Opens the temporary "input.csv" of `datadir` that the upload goes to.
void openstored(uploadform& form, const fs::path& datadir) {
  form.stored.emplace(datadir / "input.csv", atomicfile::marked);
  form.stored->sync = false;  // an exchange file, rewritten by every upload
  ownerfile(*form.stored);
}

}  // namespace

void ownerfile(const atomicfile& file) {
  if (::fchmod(file.file.fd, S_IRUSR | S_IWUSR) != 0)
    throw std::system_error(errno, std::generic_category(), file.temp.string());
}

std::optional<std::string> formfield(const uploadform& form, const httplib::Request& req,
                                     const std::string& name) {
  auto at = form.fields.find(name);
  if (at != form.fields.end()) return at->second;
  if (req.has_param(name)) return req.get_param_value(name);
  return std::nullopt;
}

std::optional<uploadsettings> settingsof(const uploadform& form, const httplib::Request& req) {
  std::optional<std::string> bprp = formfield(form, req, "bprp");
  std::optional<std::string> gabs = formfield(form, req, "gabs");
  if (!bprp || !gabs) return std::nullopt;
  uploadsettings given;
  given.separator = formfield(form, req, "separator").value_or("");
  given.decimal = formfield(form, req, "decimal").value_or("");
  given.header = !formfield(form, req, "header").value_or("").empty();
  given.bprp = *bprp;
  given.gabs = *gabs;
  given.prob = formfield(form, req, "prob").value_or("");
  given.no_prob = !formfield(form, req, "no-prob").value_or("").empty();
  given.parallax = formfield(form, req, "parallax").value_or("");
  given.gaia = !formfield(form, req, "gaia").value_or("").empty();
  std::optional<long long> hdu = readinteger(formfield(form, req, "hdu").value_or(""));
  given.hdu = hdu && *hdu > 0 && *hdu <= 100000 ? static_cast<int>(*hdu) : 0;
  given.ebv = formfield(form, req, "ebv").value_or("");
  given.rv = formfield(form, req, "rv").value_or("");
  given.fits = !formfield(form, req, "fits").value_or("").empty();
  given.family = formfield(form, req, "family").value_or("");
  return given;
}

void apply(const uploadsettings& given, settings& rules) {
  rules.separator = given.separator;
  rules.decimal = given.decimal;
  rules.header = given.header;
  rules.bprp = given.bprp;
  rules.gabs = given.gabs;
  rules.prob = given.prob;
  rules.no_prob = given.no_prob;
  rules.parallax = given.parallax;
  rules.hdu = given.hdu;
  rules.ebv = given.ebv;
  rules.family = given.family;
  rules.rv = defaultrv;
  if (!given.rv.empty()) rules.rv = readnumber(given.rv).value_or(std::nan(""));
  // A FITS table is made from the CSV results, whatever the server writes.
  rules.fits = given.fits;
  if (given.fits) rules.format = "csv";
  if (given.gaia) {
    // The Gaia archive's columns, in place of the form's separator, header
    // line and three column fields; the probability stays the form's.
    rules.separator = ",";
    rules.header = true;
    rules.bprp = "bp_rp";
    rules.gabs = "phot_g_mean_mag";
    rules.parallax = "parallax";
  }
}

bool readform(const httplib::Request& req, const httplib::ContentReader& content,
              const fs::path& datadir, uploadform& form, std::binary_semaphore& checkslot) {
  if (!req.is_multipart_form_data()) {
    std::string body;
    bool ok =
        content([&](const char* data, size_t size) { return addfield(form, body, data, size); });
    if (!ok) return false;
    httplib::Params params;
    httplib::detail::parse_query_text(body, params);
    for (const auto& [name, value] : params) {
      if (knownfield(name)) form.fields[name] = value;
      if (name != "myfile" || form.myfile) continue;
      // A text field named so is the file's text; an empty one chooses none.
      form.myfile = true;
      if (value.empty()) continue;
      openstored(form, datadir);
      if (!form.stored->write(value)) return false;
    }
    return !form.stored || form.stored->finish();
  }
  std::optional<std::string> boundary = multipartboundary(req.get_header_value("Content-Type"));
  if (!boundary) {
    // Read to its end all the same: a server that answers and closes while
    // the client is still sending makes the client see a reset connection
    // instead of the answer.
    plainbody raw(req);
    content([](const char*, size_t) { return true; });
    return false;
  }
  multipartreader parts(*boundary);
  // Held by every upload under way, also by one whose client has stopped.
  parts.blocksize = 32 << 10;
  std::string current;
  bool tofile = false;
  bool nofile = false;  // the file part names no file: none may have been chosen
  size_t filebytes = 0;
  parts.onpart = [&](const formpart& part) {
    current = part.name;
    tofile = false;
    if (part.name == "myfile") {
      // The first such part is the upload, whatever its file name says.
      if (!form.myfile) {
        openstored(form, datadir);
        tofile = true;
        nofile = part.filename.empty();
        startcheck(form, req, checkslot);
      }
      form.myfile = true;
    } else if (knownfield(part.name)) {
      std::string& value = form.fields[part.name];
      form.fieldbytes -= value.size();  // a repeated field replaces the first
      value.clear();
    } else {
      current.clear();
    }
    return true;
  };
  parts.ondata = [&](const char* data, size_t size) {
    if (tofile) {
      filebytes += size;
      bool stored = storeblock(*form.stored, {data, size});
      if (form.check) form.check->grew();
      return stored;
    }
    if (current.empty() || current == "myfile") return true;
    return addfield(form, form.fields[current], data, size);
  };
  bool ok;
  {
    plainbody raw(req);
    ok = content([&](const char* data, size_t size) { return parts.feed(data, size); }) &&
         parts.finish();
  }
  if (!ok) return false;
  // A browser sends an empty part without a file name when no file was
  // chosen: that is the sample file's turn.
  if (form.stored && nofile && filebytes == 0) {
    form.check.reset();
    form.stored.reset();
    return true;
  }
  return !form.stored || form.stored->finish();
}

}  // namespace albimass
