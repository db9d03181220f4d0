// The results CSV read back as a typed table, and written as ECSV or as a
// VOTable in TABLEDATA, a line at a time, so that memory stays that of one
// line whatever the rows.
#include "samples/tablewrite.hpp"

#include "base/numbers.hpp"
#include "base/version.hpp"
#include "samples/loop.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace albimass {

linesource::linesource(const std::string& name) : in(openinput(name, false)) {}

// Joins the pieces of a line that runs across blocks: each pass appends what the buffer holds up
// to the next '\n', or all of it when there is none, and reads on. `line` is cleared first, so a
// caller can reuse one string, and an empty line in the middle of the file still returns true.
bool linesource::next(std::string& line) {
  line.clear();
  for (;;) {
    if (begin == end) {
      begin = 0;
      end = readsome(in, buffer.data(), buffer.size());
      // A last line without '\n' is still handed out, while a file that ends in '\n' gives no
      // extra empty line after it.
      if (end == 0) return !line.empty();
    }
    const char* b = buffer.data() + begin;
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', end - begin));
    size_t n = nl ? static_cast<size_t>(nl - b) : end - begin;
    line.append(b, n);
    begin += n + (nl ? 1 : 0);
    if (nl) return true;
  }
}

// `scratch` is the caller's, so that a scan of many fields reuses one buffer; it is written only
// when the decimal mark is not ".". With "," the field 0,61 is copied there, becomes 0.61 and is
// then read.
std::optional<double> resultnumber(std::string_view field, const settings& rules,
                                   std::string& scratch) {
  std::string_view text = unquoted(field);
  if (rules.decimal == ".") return readnumber(text);
  scratch.assign(text);
  std::string other;
  replaceall(scratch, rules.decimal, ".", other);
  return readnumber(scratch);
}

std::string resulttext(std::string_view field) {
  std::string_view text = trimblanks(field);
  // Blanks are trimmed only to look for the quotes: a field that is not quoted comes back whole,
  // with its blanks.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(field);
  std::string out;
  // Runs between the outer quotes and skips the second of two quotes in a row, so "a""b" gives a"b
  // and "" gives an empty text.
  for (size_t k = 1; k + 1 < text.size(); ++k) {
    out += text[k];
    if (text[k] == '"' && text[k + 1] == '"') ++k;
  }
  return out;
}

// The leading '+' goes first because from_chars takes a '-' but no '+'. The end must be reached,
// so 12.0 is refused, and so is 9223372036854775808, which is out of range. LLONG_MIN is refused
// because writevotable writes it for an empty cell.
bool wholenumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() &&
         value != LLONG_MIN;
}

namespace {
// Declared ahead because scanresults needs it, while its definition has to follow the tables of
// names it searches.
bool isresultname(const std::string& name);
}  // namespace

// Both writers call this before their own pass over the rows, since the types stand in the table's
// header. A column starts as numeric and integral, and a field that does not fit clears the flag
// for good. The fields 12, an empty one and 3.5 leave a column numeric, not integral, with width
// 3.
resultlayout scanresults(const std::string& csv, const settings& rules) {
  resultlayout t;
  std::vector<std::string_view> fields;
  std::string line, scratch;
  size_t appended = rules.no_prob ? 4 : 2;
  {
    linesource lines(csv);
    bool first = true;
    while (lines.next(line)) {
      splitfields(line, rules.separator, SIZE_MAX, fields);
      if (first && rules.header) {
        for (std::string_view f : fields) t.names.push_back(resulttext(f));
        first = false;
        continue;
      }
      first = false;
      // Lines may differ in length: the layout grows to the longest one, and a column first met
      // late starts with the same defaults as the others.
      if (fields.size() > t.numeric.size()) {
        t.numeric.resize(fields.size(), true);
        t.integral.resize(fields.size(), true);
        t.widths.resize(fields.size(), 1);
      }
      for (size_t k = 0; k < fields.size(); ++k) {
        std::string text = resulttext(fields[k]);
        t.widths[k] = std::max(t.widths[k], static_cast<long>(text.size()));
        std::string_view value = unquoted(fields[k]);
        if (t.numeric[k] && !value.empty() && !resultnumber(fields[k], rules, scratch))
          t.numeric[k] = false;
        if (t.integral[k] && !value.empty() && !wholenumber(value)) t.integral[k] = false;
      }
    }
  }
  // A header longer than the data lines, or data longer than the header, both count. The least is
  // the appended columns, so an input without any line still gives mass and Teff.
  size_t count = std::max(t.names.size(), t.numeric.size());
  if (count < appended) count = appended;
  t.numeric.resize(count, true);
  t.integral.resize(count, true);
  t.widths.resize(count, 1);
  // Whole numbers are a subset of numbers here; the writers rely on it, as they test `integral`
  // before `numeric`.
  for (size_t k = 0; k < count; ++k) t.integral[k] = t.integral[k] && t.numeric[k];
  // The results are numbers whatever their text: the last two (four with
  // --no-prob), or with --quantities the result columns at the end, whole
  // numbers the flag alone.
  if (rules.quantities.empty()) {
    // Without this a run whose Teff values all happened to be whole would get an integer column,
    // and the type would change from one run to the next.
    for (size_t k = count - appended; k < count; ++k) {
      t.numeric[k] = true;
      t.integral[k] = false;
    }
  } else {
    // Walks back from the last column and stops at the first name that is no result, so a column
    // of the same name further left, among the input's, keeps the type its fields gave it. Without
    // a header there are no names yet and nothing is changed.
    for (size_t k = std::min(count, t.names.size()); k-- > 0 && isresultname(t.names[k]);) {
      t.numeric[k] = true;
      t.integral[k] = t.names[k] == "flag";
    }
  }
  // Without a header line the input's columns are numbered, the results named.
  const char* results[] = {"mass", "Teff", "masserr", "Tefferr"};
  // With 5 columns, 2 of them appended and no header, k = 0 to 2 become col1 to col3, then k = 3
  // has fromend 2 and takes results[0], mass, and k = 4 takes results[1], Teff.
  for (size_t k = t.names.size(); k < count; ++k) {
    size_t fromend = count - k;
    t.names.push_back(fromend <= appended ? results[appended - fromend]
                                          : "col" + std::to_string(k + 1));
  }
  // Names once each, as table readers want them: a second "mass" is "mass_2".
  for (size_t k = 0; k < count; ++k) {
    // Each name is checked against those already settled to its left, so mass, mass_2, mass
    // becomes mass, mass_2, mass_3. This has to come after the walk over the result columns, which
    // would not know a renamed mass_2.
    std::string base = t.names[k].empty() ? "col" + std::to_string(k + 1) : t.names[k];
    std::string name = base;
    for (int n = 2; std::find(t.names.begin(), t.names.begin() + static_cast<long>(k), name) !=
                    t.names.begin() + static_cast<long>(k);
         ++n)
      name = base + "_" + std::to_string(n);
    t.names[k] = name;
  }
  return t;
}

namespace {

// An empty unit or UCD means none, and the writers then leave that attribute out.
struct quantitymeaning {
  const char* name;
  const char* unit;
  const char* ucd;
  const char* description;
};

// As the Python package names them (python/albimass/_columns.py).
const quantitymeaning quantities[] = {
    {"mass", "solMass", "phys.mass", "white-dwarf mass"},
    {"teff", "K", "phys.temperature.effective", "effective temperature"},
    {"logg", "", "phys.gravity", "surface gravity: log10 of g in cm s-2"},
    {"radius", "solRad", "phys.size.radius", "white-dwarf radius"},
    {"mbol", "mag", "phot.mag.bol", "absolute bolometric magnitude"},
    {"cooling_age", "yr", "time.age", "white-dwarf cooling age"},
    {"initial_mass", "solMass", "phys.mass", "progenitor initial mass, from the inverted IFMR"},
    {"ms_age", "yr", "time.age", "progenitor lifetime before the white dwarf"},
    {"total_age", "yr", "time.age", "total age: cooling age + progenitor lifetime"},
};
// These are matched on the whole name, without the suffixes, and only after `quantities` has been
// searched.
const quantitymeaning others[] = {
    {"mass_err", "", "", "relative half-difference of the DA and DB masses, |DA - DB| / 2 / DA"},
    {"teff_err", "", "", "relative half-difference of the DA and DB Teff"},
    {"masserr", "", "", "relative half-difference of the DA and DB masses, |DA - DB| / 2 / DA"},
    {"Tefferr", "", "", "relative half-difference of the DA and DB Teff"},
    {"flag", "", "meta.code",
     "bits: 1 no class, 2 no mass (outside the curves), 4 edge, 8 ambiguous, 16 no progenitor "
     "(IFMR or lifetimes undefined)"},
    {"valued", "", "", "fraction of Monte Carlo draws that give a mass"},
    {"age_valued", "", "", "fraction of the draws with a mass that also give a total age"},
    // Gaia's columns, as the archive describes them.
    {"ra", "deg", "pos.eq.ra;meta.main", "right ascension"},
    {"dec", "deg", "pos.eq.dec;meta.main", "declination"},
    {"source_id", "", "meta.id;meta.main", "Gaia source identifier"},
    {"parallax", "mas", "pos.parallax.trig", "parallax"},
    {"parallax_error", "mas", "stat.error;pos.parallax.trig", "parallax error"},
    {"pmra", "mas / yr", "pos.pm;pos.eq.ra", "proper motion in right ascension"},
    {"pmdec", "mas / yr", "pos.pm;pos.eq.dec", "proper motion in declination"},
    {"phot_g_mean_mag", "mag", "phot.mag;em.opt", "G-band mean magnitude"},
    {"phot_bp_mean_mag", "mag", "phot.mag;em.opt.B", "BP-band mean magnitude"},
    {"phot_rp_mean_mag", "mag", "phot.mag;em.opt.R", "RP-band mean magnitude"},
    {"bp_rp", "mag", "phot.color;em.opt.B;em.opt.R", "BP - RP colour"},
};

/// Whether `name` is one of the result columns --quantities writes.
bool isresultname(const std::string& name) {
  // Each quantity counts alone or with one suffix, so logg and logg_p84 are both results; the
  // names in the second list count only as they stand.
  for (const quantitymeaning& q : quantities)
    for (std::string_view suffix : {"", "_p16", "_p84", "_da", "_db"})
      if (name == std::string(q.name) + std::string(suffix)) return true;
  for (std::string_view other : {"Teff", "mass_err", "teff_err", "flag", "valued", "age_valued"})
    if (name == other) return true;
  return false;
}

}  // namespace

// The first match wins: the result quantities, then the fixed names, then the columns the options
// name, then the phot_*_mag pattern. A name such as mass_p16 is split into mass and its suffix and
// yields solMass, no UCD and "16th percentile of the draws: white-dwarf mass".
columnmeaning describecolumn(const std::string& name, const settings& rules) {
  std::string base = name, what;
  bool plain = true;
  for (auto [suffix, text] : {std::pair{"_p16", "16th percentile of the draws: "},
                              std::pair{"_p84", "84th percentile of the draws: "},
                              std::pair{"_da", "DA: "}, std::pair{"_db", "DB: "}}) {
    std::string_view s(suffix);
    // The suffix is cut off only when a known quantity is left, so an input column that merely
    // ends in _da keeps its whole name.
    if (name.size() > s.size() && name.ends_with(s)) {
      std::string stem = name.substr(0, name.size() - s.size());
      for (const quantitymeaning& q : quantities)
        if (stem == q.name) {
          base = stem;
          what = text;
          plain = false;
        }
    }
  }
  if (base == "Teff") base = "teff";  // the default columns' spelling
  for (const quantitymeaning& q : quantities) {
    if (base != q.name) continue;
    std::string unit = q.unit;
    // The table holds the ages in yr; only the unit's name changes here, no value is converted.
    if (unit == "yr" && rules.ageunit == "Gyr") unit = "Gyr";
    return {unit, plain ? q.ucd : "", what + q.description};
  }
  for (const quantitymeaning& q : others)
    if (name == q.name) return {q.unit, q.ucd, q.description};
  // The input's columns that the options name.
  if (name == rules.bprp) return {"mag", "phot.color", "colour"};
  // With a parallax column set, the magnitude column is not yet an absolute one, hence the plainer
  // description.
  if (name == rules.gabs)
    return {"mag", "phot.mag", rules.parallax.empty() ? "absolute magnitude" : "magnitude"};
  // An option left empty means no such column and must not be compared as a name.
  if (!rules.parallax.empty() && name == rules.parallax) return {"mas", "pos.parallax", "parallax"};
  if (!rules.ebv.empty() && name == rules.ebv) return {"mag", "phys.absorption", "E(B-V)"};
  // Reached only by the magnitudes without an entry of their own; phot_g_mean_mag has been
  // answered above.
  if (name.starts_with("phot_") && name.ends_with("_mag")) return {"mag", "phot.mag", ""};
  return {};
}

// What the file gives besides the family is gathered in `rest`, because the family, the curves and
// the version must come first wherever the keys stand in the file. If the file does not open, the
// loop never runs and the version remains, with the family and curves passed in.
tablemeta runmeta(const std::string& familytxt, const std::string& family,
                  const std::string& curves) {
  tablemeta meta;
  std::ifstream in(familytxt);
  std::string line, own;
  tablemeta rest;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "family") own = value;
    if (key == "passbands") rest.emplace_back("passbands", value);
    if (key == "reference") rest.emplace_back("reference", value);
    if (key == "atmospheres") {
      // One reference for each part between semicolons: "A; B" gives A and B. Without a further
      // ';' the part ends at the end of the value, and the empty part after a trailing ';' is
      // dropped.
      for (size_t at = 0; at <= value.size();) {
        size_t semi = std::min(value.find(';', at), value.size());
        std::string_view part = trimblanks(std::string_view(value).substr(at, semi - at));
        if (!part.empty()) rest.emplace_back("reference", std::string(part));
        at = semi + 1;
      }
    }
  }
  std::string named = family.empty() ? own : family;
  if (!named.empty()) meta.emplace_back("family", named);
  if (!curves.empty()) meta.emplace_back("curves", curves);
  meta.emplace_back("version", std::string(albimassversion));
  meta.insert(meta.end(), rest.begin(), rest.end());
  return meta;
}

namespace {

/// An output file written whole or removed: the text goes through a buffer.
struct tableout {
  std::string name;
  std::ofstream out;
  explicit tableout(std::string file) : name(std::move(file)) {
    out.open(name, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + name);
  }
  // A writer must call this last. Stream errors persist, so the one test after closing catches an
  // earlier failed write as well as a failed last flush.
  void close() {
    out.close();
    if (!out) throw std::runtime_error("cannot write " + name);
  }
  // A file still open here never reached close(), for instance because an exception left the
  // writer midway. One that was closed stays in place.
  ~tableout() {
    if (out.is_open()) {
      out.close();
      ::remove(name.c_str());  // a table left half-written would be taken for whole
    }
  }
};

/// A YAML scalar in single quotes ('' for a quote).
std::string yamltext(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

/// An ECSV field: quoted when it holds the delimiter, a quote, a blank at
/// an end, or is empty text.
std::string ecsvfield(std::string_view text) {
  // The test for empty text stands first, as front() and back() need at least one character.
  bool quote = text.empty() || text.find_first_of(",\"") != std::string_view::npos ||
               text.front() == ' ' || text.back() == ' ';
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

/// A number field as it stands in the results, with "." its decimal mark.
std::string numbertext(std::string_view field, const settings& rules) {
  // The digits are copied, not converted to a double and back, so long identifiers and the
  // precision as written survive. With "," as the mark, +0,61 becomes 0.61; an empty result means
  // no value.
  std::string text(trimblanks(unquoted(field)));
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (rules.decimal != ".") {
    std::string other;
    replaceall(text, rules.decimal, ".", other);
  }
  return text;
}

/// Text escaped for XML.
std::string xmltext(std::string_view text) {
  // The single quote can stay as it is because the writers put attribute values in double quotes.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads the results again for one text column, up to its first byte outside ASCII, so each text
// column costs writevotable up to one more pass. The cast matters: where char is signed, such a
// byte would compare as negative.
bool ascii(const std::string& csv, const settings& rules, size_t column, bool header) {
  linesource lines(csv);
  std::string line;
  std::vector<std::string_view> fields;
  bool first = header;
  while (lines.next(line)) {
    if (std::exchange(first, false)) continue;
    splitfields(line, rules.separator, SIZE_MAX, fields);
    if (column < fields.size())
      for (char c : fields[column])
        if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void writeecsv(const std::string& csv, const std::string& file, const settings& rules,
               const tablemeta& meta) {
  // The scan comes before the output is opened, since opening empties an existing file: a scan
  // that throws leaves the old table untouched.
  resultlayout t = scanresults(csv, rules);
  tableout o(file);
  std::ostream& out = o.out;
  out << "# %ECSV 1.0\n# ---\n# delimiter: ','\n# datatype:\n";
  for (size_t k = 0; k < t.names.size(); ++k) {
    columnmeaning m = describecolumn(t.names[k], rules);
    out << "# - {name: " << yamltext(t.names[k]);
    if (!m.unit.empty()) out << ", unit: " << yamltext(m.unit);
    out << ", datatype: " << (t.integral[k] ? "int64" : t.numeric[k] ? "float64" : "string");
    if (!m.description.empty()) out << ", description: " << yamltext(m.description);
    // ECSV has no column key for a UCD, so it goes into the column's own meta.
    if (!m.ucd.empty()) out << ", meta: {ucd: " << yamltext(m.ucd) << "}";
    out << "}\n";
  }
  if (!meta.empty()) {
    out << "# meta: !!omap\n";
    // The keys of an ordered map must not repeat, so the references are collected and written as
    // one list after the other entries.
    std::vector<std::string> references;
    for (const auto& [key, value] : meta) {
      if (key == "reference") {
        references.push_back(value);
        continue;
      }
      out << "# - {" << key << ": " << yamltext(value) << "}\n";
    }
    if (!references.empty()) {
      out << "# - references:\n";
      for (const std::string& r : references) out << "#   - " << yamltext(r) << "\n";
    }
  }
  out << "# schema: astropy-2.0\n";
  for (size_t k = 0; k < t.names.size(); ++k) out << (k ? "," : "") << ecsvfield(t.names[k]);
  out << "\n";
  linesource lines(csv);
  std::string line, row;
  std::vector<std::string_view> fields;
  bool first = rules.header;
  while (lines.next(line)) {
    if (std::exchange(first, false)) continue;
    splitfields(line, rules.separator, SIZE_MAX, fields);
    row.clear();
    for (size_t k = 0; k < t.names.size(); ++k) {
      if (k) row += ',';
      // A line shorter than the layout is filled up with empty fields, so that every row has as
      // many cells as there are names.
      std::string_view f = k < fields.size() ? fields[k] : std::string_view();
      if (t.numeric[k]) {
        std::string text = numbertext(f, rules);
        row += text.empty() ? "\"\"" : text;  // masked
      } else {
        row += ecsvfield(resulttext(f));
      }
    }
    row += '\n';
    out << row;
  }
  o.close();
}

void writevotable(const std::string& csv, const std::string& file, const settings& rules,
                  const tablemeta& meta) {
  resultlayout t = scanresults(csv, rules);
  tableout o(file);
  std::ostream& out = o.out;
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<VOTABLE version=\"1.4\" xmlns=\"http://www.ivoa.net/xml/VOTable/v1.3\">\n"
         " <RESOURCE type=\"results\">\n";
  for (const auto& [key, value] : meta)
    out << "  <INFO name=\"" << xmltext(key) << "\" value=\"" << xmltext(value) << "\"/>\n";
  out << "  <TABLE name=\"results\">\n";
  // An integer column has no NaN to stand for a missing value. This number is declared as the null
  // of each long FIELD and written in its empty cells; wholenumber refuses it, so no real value
  // can be mistaken for it.
  const std::string nullid = std::to_string(LLONG_MIN);
  for (size_t k = 0; k < t.names.size(); ++k) {
    columnmeaning m = describecolumn(t.names[k], rules);
    out << "   <FIELD name=\"" << xmltext(t.names[k]) << "\"";
    if (t.integral[k])
      out << " datatype=\"long\"";
    else if (t.numeric[k])
      out << " datatype=\"double\"";
    else
      out << " datatype=\"" << (ascii(csv, rules, k, rules.header) ? "char" : "unicodeChar")
          << "\" arraysize=\"*\"";
    if (!m.unit.empty()) out << " unit=\"" << xmltext(m.unit) << "\"";
    if (!m.ucd.empty()) out << " ucd=\"" << xmltext(m.ucd) << "\"";
    out << ">";
    if (!m.description.empty()) out << "<DESCRIPTION>" << xmltext(m.description) << "</DESCRIPTION>";
    if (t.integral[k]) out << "<VALUES null=\"" << nullid << "\"/>";
    out << "</FIELD>\n";
  }
  out << "   <DATA>\n    <TABLEDATA>\n";
  linesource lines(csv);
  std::string line, row;
  std::vector<std::string_view> fields;
  bool first = rules.header;
  while (lines.next(line)) {
    if (std::exchange(first, false)) continue;
    splitfields(line, rules.separator, SIZE_MAX, fields);
    row = "     <TR>";
    for (size_t k = 0; k < t.names.size(); ++k) {
      std::string_view f = k < fields.size() ? fields[k] : std::string_view();
      if (t.numeric[k]) {
        std::string text = numbertext(f, rules);
        // Only integers need the null number; an empty double stays empty and is written as an
        // empty TD.
        if (text.empty() && t.integral[k]) text = nullid;
        row += text.empty() ? "<TD/>" : "<TD>" + text + "</TD>";
      } else {
        row += "<TD>" + xmltext(resulttext(f)) + "</TD>";
      }
    }
    row += "</TR>\n";
    out << row;
  }
  out << "    </TABLEDATA>\n   </DATA>\n  </TABLE>\n </RESOURCE>\n</VOTABLE>\n";
  o.close();
}

}  // namespace albimass
