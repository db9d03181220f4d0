// Model curves: the R-tree wrapper, discovery and reading of the curve files,
// and the cleaning that finds the two cut points.
//
// A curve file lists a cooling track of one mass; sorted by magnitude it
// runs bluewards-to-redwards and then turns back. Only the part before the
// last sharp bend ahead of the reddest point is well behaved enough to
// interpolate between tracks, so only that kept stretch is indexed.
#include "model/curves.hpp"

#include "base/files.hpp"
#include "base/numbers.hpp"

#include <spatialindex/SpatialIndex.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace albimass {

namespace {

// Small nodes win: every node visit copies the node out of the memory store.
constexpr uint32_t nodecapacity = 8;
constexpr double fillfactor = 0.7;
// Gaia colours and absolute magnitudes of white dwarfs stay within a few
// tens; a larger value is a unit or column mistake, and values beyond about
// 1e150 would overflow the R-tree's node splits into NaN.
constexpr double maxcoordinate = 100.0;
// White dwarfs: masses from the lightest helium cores to the Chandrasekhar
// limit, temperatures from the coolest observed to the hottest pre-white
// dwarfs. A value outside is a unit or naming mistake, not a model.
constexpr double minmass = 0.1;
constexpr double maxmass = 1.5;
constexpr double minteff = 1000.0;
constexpr double maxteff = 1000000.0;
// Packed trees (the sample index of a drawing) are filled once and queried
// on pointer moves; nodes of six entries keep both steps quick.
constexpr uint32_t packedcapacity = 6;
constexpr double packedfill = 0.7;

// Keeps the entry with the smallest id among those the query reports: with
// k = 1 the library reports every entry at a tied nearest distance.
struct nearestvisitor : SpatialIndex::IVisitor {
  bool found = false;
  int64_t id = 0;
  double payload = 0.0;

  void visitNode(const SpatialIndex::INode&) override {}
  void visitData(std::vector<const SpatialIndex::IData*>&) override {}
  void visitData(const SpatialIndex::IData& entry) override {
    int64_t candidate = entry.getIdentifier();
    if (found && candidate >= id) return;
    found = true;
    id = candidate;
    uint32_t length = 0;
    uint8_t* bytes = nullptr;
    entry.getData(length, &bytes);
    payload = 0.0;
    if (length == sizeof payload) std::memcpy(&payload, bytes, sizeof payload);
    delete[] bytes;
  }
};

// The points of a list, handed to the bulk loader in order: entry k is
// point k, with payload k when there are payloads.
struct pointstream : SpatialIndex::IDataStream {
  const std::vector<std::pair<double, double>>& points;
  const std::vector<double>* payloads = nullptr;
  size_t next = 0;
  explicit pointstream(const std::vector<std::pair<double, double>>& p,
                       const std::vector<double>* values = nullptr)
      : points(p), payloads(values) {}
  SpatialIndex::IData* getNext() override {
    double coords[2] = {points[next].first, points[next].second};
    SpatialIndex::Region box(coords, coords, 2);
    auto id = static_cast<SpatialIndex::id_type>(next);
    double value = payloads ? (*payloads)[next] : 0.0;
    ++next;
    if (!payloads) return new SpatialIndex::RTree::Data(0, nullptr, box, id);
    return new SpatialIndex::RTree::Data(sizeof value, reinterpret_cast<uint8_t*>(&value), box,
                                         id);
  }
  bool hasNext() override { return next < points.size(); }
  uint32_t size() override { return static_cast<uint32_t>(points.size()); }
  void rewind() override { next = 0; }
};

[[noreturn]] void badcurve(const std::filesystem::path& file, size_t line,
                           const std::string& what) {
  throw std::runtime_error("curve file " + file.string() + " line " + std::to_string(line) +
                           ": " + what);
}

double curvefield(const std::filesystem::path& file, size_t line,
                  const std::vector<std::string_view>& fields, size_t index) {
  // A decimal number: the words inf and nan that the general reader takes
  // have no place in a model track.
  std::optional<double> value = readnumber(fields[index]);
  if (!value || !std::isfinite(*value))
    badcurve(file, line, "field " + std::to_string(index + 1) + " is not a number: '" +
                             std::string(fields[index]) + "'");
  return *value;
}

// Kink flags over points 0 to cut1 - 1: flag i is set where the slope grows
// by more than a fifth from segment i to segment i + 1. A vertical segment
// (no slope) or a level one (a zero divisor) marks no kink.
std::vector<char> kinkflags(const std::vector<point>& points, long cut1) {
  std::vector<double> slopes;
  std::vector<char> defined;
  for (long i = 0; i + 2 <= cut1; ++i) {
    double run = points[i + 1].x - points[i].x;
    defined.push_back(run != 0.0);
    slopes.push_back(run != 0.0 ? (points[i + 1].y - points[i].y) / run : 0.0);
  }
  std::vector<char> flags;
  for (long i = 0; i + 3 <= cut1; ++i) {
    bool usable = defined[i] && defined[i + 1] && slopes[i] != 0.0;
    flags.push_back(usable && slopes[i + 1] / slopes[i] > 1.2);
  }
  return flags;
}

// A header field without its unit, in lower case: "R[Rsun]" -> "r".
std::string fieldname(std::string_view field) {
  std::string name;
  for (char c : field.substr(0, field.find('[')))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Fields 1 to 4 of a line, when all four are finite numbers.
std::optional<extravalues> rowextras(const std::vector<std::string_view>& fields) {
  extravalues q{};
  for (size_t k = 0; k < q.size(); ++k) {
    std::optional<double> value = readnumber(fields[k + 1]);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    q[k] = *value;
  }
  return q;
}

// A point of the file with the line it came from, while the points are sorted.
struct filepoint {
  point p;
  size_t row = 0;
};

}  // namespace

bool namesextras(std::string_view header) {
  std::vector<std::string_view> fields = splitfields(header);
  if (fields.size() < 5) return false;
  auto oneof = [](const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
  };
  return oneof(fieldname(fields[1]), {"logg", "log_g", "log(g)"}) &&
         oneof(fieldname(fields[2]), {"r", "radius"}) &&
         oneof(fieldname(fields[3]), {"mbol", "m_bol"}) &&
         oneof(fieldname(fields[4]), {"age", "cooling_age", "tcool"});
}

std::vector<std::string_view> splitfields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isblankchar(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !isblankchar(line[pos])) ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

// ---- R-trees ---------------------------------------------------------------

rtree::rtree() {
  storage.reset(SpatialIndex::StorageManager::createNewMemoryStorageManager());
  SpatialIndex::id_type header = 0;
  tree.reset(SpatialIndex::RTree::createNewRTree(*storage, fillfactor, nodecapacity,
                                                 nodecapacity, 2,
                                                 SpatialIndex::RTree::RV_RSTAR, header));
  indexid = header;
}

rtree::rtree(rtree&&) noexcept = default;

rtree& rtree::operator=(rtree&& other) noexcept {
  if (this != &other) {
    // The tree writes its header into its storage when it goes: tree first.
    tree.reset();
    storage = std::move(other.storage);
    tree = std::move(other.tree);
    entries = other.entries;
    indexid = other.indexid;
    other.entries = 0;
  }
  return *this;
}

void sealtree(rtree& index) { index.tree->flush(); }

rtree copytree(const rtree& source) {
  SpatialIndex::IStatistics* stats = nullptr;
  source.tree->getStatistics(&stats);
  uint64_t pages = stats->getNumberOfNodes() + 1;  // the nodes and the header
  delete stats;
  std::unique_ptr<SpatialIndex::IStorageManager> storage(
      SpatialIndex::StorageManager::createNewMemoryStorageManager());
  // Pages keep their numbers: a new memory store hands them out in order, and
  // a page the source no longer uses gets a placeholder, dropped at the end.
  std::vector<SpatialIndex::id_type> holes;
  const SpatialIndex::id_type last = static_cast<SpatialIndex::id_type>(2 * pages + 64);
  for (SpatialIndex::id_type page = 0; pages > 0; ++page) {
    if (page > last) throw std::logic_error("R-tree pages missing in the copy");
    uint32_t length = 0;
    uint8_t* bytes = nullptr;
    bool used = true;
    try {
      source.storage->loadByteArray(page, length, &bytes);
    } catch (const SpatialIndex::InvalidPageException&) {
      used = false;
    }
    uint8_t placeholder = 0;
    SpatialIndex::id_type stored = SpatialIndex::StorageManager::NewPage;
    storage->storeByteArray(stored, used ? length : 1, used ? bytes : &placeholder);
    delete[] bytes;
    if (stored != page) throw std::logic_error("R-tree page numbers differ in the copy");
    if (used) --pages;
    else holes.push_back(page);
  }
  for (SpatialIndex::id_type page : holes) storage->deleteByteArray(page);
  rtree copy;
  copy.tree.reset();
  copy.storage = std::move(storage);
  copy.tree.reset(SpatialIndex::RTree::loadRTree(*copy.storage, source.indexid));
  copy.entries = source.entries;
  copy.indexid = source.indexid;
  return copy;
}

rtree::~rtree() = default;

void insertpoint(rtree& index, int64_t id, double x, double y, std::optional<double> payload) {
  double coords[2] = {x, y};
  SpatialIndex::Region box(coords, coords, 2);
  if (payload) {
    double value = *payload;
    index.tree->insertData(sizeof value, reinterpret_cast<const uint8_t*>(&value), box, id);
  } else {
    index.tree->insertData(0, nullptr, box, id);
  }
  ++index.entries;
}

std::optional<std::pair<int64_t, double>> nearest(rtree& index, double x, double y) {
  if (index.entries == 0) return std::nullopt;
  double coords[2] = {x, y};
  // A degenerate box rather than a point: the library's distance tests try
  // the box type first, so this saves a failed dynamic_cast per node.
  SpatialIndex::Region query(coords, coords, 2);
  nearestvisitor visitor;
  index.tree->nearestNeighborQuery(1, query, visitor);
  if (!visitor.found) return std::nullopt;
  return std::pair{visitor.id, visitor.payload};
}

rtree packtree(const std::vector<std::pair<double, double>>& points,
               const std::vector<double>* payloads) {
  rtree index;
  if (points.empty()) return index;
  index.tree.reset();
  index.storage.reset(SpatialIndex::StorageManager::createNewMemoryStorageManager());
  pointstream stream(points, payloads);
  SpatialIndex::id_type header = 0;
  index.tree.reset(SpatialIndex::RTree::createAndBulkLoadNewRTree(
      SpatialIndex::RTree::BLM_STR, stream, *index.storage, packedfill, packedcapacity,
      packedcapacity, 2, SpatialIndex::RTree::RV_RSTAR, header));
  index.entries = static_cast<int64_t>(points.size());
  index.indexid = header;
  return index;
}

// ---- curve files -----------------------------------------------------------

std::pair<size_t, size_t> stretch(size_t n, long start, long end) {
  auto bound = [n](long p) {
    long size = static_cast<long>(n);
    if (p < 0) p += size;
    return static_cast<size_t>(std::clamp(p, 0L, size));
  };
  size_t begin = bound(start);
  size_t stop = bound(end);
  if (begin >= stop) return {begin, begin};
  return {begin, stop};
}

std::vector<std::filesystem::path> othercasecurves(const std::filesystem::path& classdir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(classdir)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.ends_with(".dat") || !entry.is_regular_file()) continue;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (end == ".dat") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::filesystem::path> curvefiles(const std::filesystem::path& classdir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(classdir)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".dat") && entry.is_regular_file()) files.push_back(entry.path());
  }
  // path ordering compares component by component, each by its bytes: the
  // code-point order of UTF-8 names.
  std::sort(files.begin(), files.end());
  return files;
}

double curvemass(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  std::string text = name.substr(0, 1) + ".";
  if (name.size() > 7) text += name.substr(1, name.size() - 7);
  std::optional<double> mass = readnumber(text);
  if (name.empty() || !mass)
    throw std::runtime_error("curve file " + file.string() + ": the name gives no mass ('" +
                             text + "' is not a number)");
  // A digit too few ("6DA.dat" for "06DA.dat") reads as a mass ten times too large.
  if (!(*mass >= minmass && *mass <= maxmass))
    throw std::runtime_error("curve file " + file.string() + ": the name gives the mass " +
                             numbertext(*mass) + ", outside 0.1 to 1.5 solar masses");
  return *mass;
}

cleancurve readcurve(const std::filesystem::path& file) { return cleantext(readtext(file), file); }

cleancurve cleantext(const std::string& text, const std::filesystem::path& file) {
  std::vector<filepoint> points;
  size_t start = text.find('\n');
  // The further quantities are taken while every line so far holds them.
  bool extras = namesextras(std::string_view(text).substr(0, start));
  std::vector<extravalues> rows;
  size_t lineno = 1;
  while (start != std::string::npos && start + 1 < text.size()) {
    ++lineno;
    size_t stop = text.find('\n', start + 1);
    std::string_view line(text.data() + start + 1,
                          (stop == std::string::npos ? text.size() : stop) - start - 1);
    std::vector<std::string_view> fields = splitfields(line);
    if (fields.empty()) badcurve(file, lineno, "blank line");
    if (fields.size() < 8)
      badcurve(file, lineno, "fewer than eight fields (" + std::to_string(fields.size()) + ")");
    double teff = curvefield(file, lineno, fields, 0);
    double gmag = curvefield(file, lineno, fields, 5);
    double bp = curvefield(file, lineno, fields, 6);
    double rp = curvefield(file, lineno, fields, 7);
    if (!(teff >= minteff && teff <= maxteff))
      badcurve(file, lineno, "Teff " + std::string(fields[0]) + " outside 1000 to 1000000 K");
    // Written so that an overflow of bp - rp to infinity is refused too.
    if (!(std::fabs(bp - rp) <= maxcoordinate) || !(std::fabs(gmag) <= maxcoordinate))
      badcurve(file, lineno, "colour or magnitude out of range (|BP-RP| or |G| above 100)");
    if (extras) {
      std::optional<extravalues> q = rowextras(fields);
      if (q) rows.push_back(*q);
      else extras = false;
    }
    points.push_back({{bp - rp, gmag, teff}, points.size()});
    start = stop;
  }
  if (points.empty()) badcurve(file, lineno, "no data lines");

  std::stable_sort(points.begin(), points.end(),
                   [](const filepoint& a, const filepoint& b) { return a.p.y < b.p.y; });
  // Equal points share their magnitude, so each only needs comparing with
  // the kept points of its own run of equal magnitudes. The first of equal
  // points in file order is kept (the sort is stable), with its line's
  // further quantities.
  cleancurve curve;
  std::vector<point>& kept = curve.points;
  size_t run = 0;
  for (const filepoint& fp : points) {
    if (kept.empty() || kept.back().y != fp.p.y) run = kept.size();
    if (std::find(kept.begin() + static_cast<long>(run), kept.end(), fp.p) == kept.end()) {
      kept.push_back(fp.p);
      if (extras) curve.extras.push_back(rows[fp.row]);
    }
  }

  auto reddest = std::max_element(kept.begin(), kept.end(),
                                  [](const point& a, const point& b) { return a.x < b.x; });
  curve.cut1 = reddest - kept.begin();
  std::vector<char> flags = kinkflags(kept, curve.cut1);
  size_t window = std::min<size_t>(flags.size(), 100);
  auto first = std::find(flags.end() - static_cast<long>(window), flags.end(), 1);
  long limit = first - (flags.end() - static_cast<long>(window));
  curve.cut2 = curve.cut1 - 101 + limit;
  return curve;
}

}  // namespace albimass
