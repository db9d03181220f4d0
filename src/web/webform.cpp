// The upload's form, read as it streams in: the file into a private
// temporary file (and, when the settings came first, to the check of its
// lines), the few known text fields into memory, anything else dropped. A
// form cannot make the server hold more than 64 KiB of text however many
// fields it sends.
#include "web/webform.hpp"

#include "base/numbers.hpp"
#include "run/run.hpp"
#include "run/runoptions.hpp"
#include "web/multipart.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <system_error>

namespace albimass {

namespace fs = std::filesystem;

namespace {

constexpr size_t fieldlimit = 64 << 10;  // all text fields of a form together

/// The form's fields that are options of a run, by the option's long name.
constexpr std::array<std::string_view, 20> formoptions = {
    "separator", "decimal",    "header", "bprp",      "gabs", "prob",     "no-prob",
    "parallax",  "gaia",       "hdu",    "ebv",       "rv",   "fits",     "quantities",
    "ifmr",      "lifetimes",  "feh",    "age-unit",  "nulls",    "keep-rows"};

/// The text fields an upload reads (the options and the family); any other
/// is dropped unread, so a form of many unknown fields costs no memory.
bool knownfield(const std::string& name) {
  return name == "family" ||
         std::find(formoptions.begin(), formoptions.end(), name) != formoptions.end();
}

/// Sets the option of `row` from its field as a form sends it (see formsettings).
void setfromform(settings& rules, const optionspec& row, const std::string& value) {
  switch (row.kind) {
    case valuekind::flag:
      return value.empty() ? row.clear(rules, value) : row.set(rules, value);
    case valuekind::text:
      return row.set(rules, value);
    case valuekind::integer: {
      if (value.empty()) return row.clear(rules, value);
      // Read as the command line reads the option's value.
      std::string problem = valueproblem(row, value);
      if (!problem.empty()) throw FormException("the field " + row.longname + ": " + problem);
      return row.set(rules, value);
    }
    case valuekind::real:
      if (value.empty()) return row.clear(rules, value);
      return row.set(rules, readnumber(value) ? value : "nan");
  }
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
  std::optional<settings> known;
  try {
    known = formsettings(form, req, settings{});
  } catch (const FormException&) {
    return;  // the upload is refused when it has come
  }
  if (!known || !slot.try_acquire()) return;
  form.turn.slot = &slot;
  try {
    form.check = startparsecheck(runsettings(*known), form.stored->temp);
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

std::optional<settings> formsettings(const uploadform& form, const httplib::Request& req,
                                     const settings& base) {
  if (!formfield(form, req, "bprp") || !formfield(form, req, "gabs")) return std::nullopt;
  settings rules = base;
  for (std::string_view name : formoptions) {
    const std::vector<optionspec>& table = optiontable();
    auto row = std::find_if(table.begin(), table.end(),
                            [&](const optionspec& r) { return r.longname == name; });
    setfromform(rules, *row, formfield(form, req, row->longname).value_or(""));
  }
  rules.family = formfield(form, req, "family").value_or("");  // the web tool's own choice
  // The Gaia archive's columns, in place of the form's separator, header
  // line and three column fields; the probability stays the form's.
  if (rules.gaia) gaiapreset(rules, parsedline{});
  // A FITS table is made from the CSV results, whatever the server writes.
  if (rules.fits) rules.format = "csv";
  return rules;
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
