// Fingerprints of curves, as the build's cmake/curvestamp.cmake makes them.
#include "model/fingerprint.hpp"

#include "base/files.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace albimass {

namespace fs = std::filesystem;

namespace {

// Lets the unique_ptr in sha256hex free the context on every way out, including the throws and an
// exception from the feeder.
struct digestdeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

/// The SHA-256 of a digest context fed by `feed`, as 64 lowercase hex digits.
template <typename feeder>
std::string sha256hex(feeder feed) {
  std::unique_ptr<EVP_MD_CTX, digestdeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot start a SHA-256 digest");
  // The feeder gets this as its argument and may call it repeatedly: the digest depends on the
  // joined bytes, not on how they were cut up.
  auto update = [&](const char* data, size_t size) {
    if (EVP_DigestUpdate(context.get(), data, size) != 1)
      throw std::runtime_error("cannot feed a SHA-256 digest");
  };
  feed(update);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
    throw std::runtime_error("cannot end a SHA-256 digest");
  static const char hex[] = "0123456789abcdef";
  std::string text;
  // High half of the byte first: 0x3a gives "3", then "a". The 32 bytes of a SHA-256 so make 64
  // digits, the length ishex64 asks for.
  for (unsigned int k = 0; k < size; ++k) {
    text += hex[digest[k] >> 4];
    text += hex[digest[k] & 15];
  }
  return text;
}

std::string filesha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the curve file " + file.string());
  return sha256hex([&](auto update) {
    std::vector<char> buffer(1 << 16);
    // A last block shorter than the buffer makes read() fail yet leaves its bytes counted in
    // gcount(), so both tests are needed or the tail would go unhashed. A file of 70000 bytes
    // gives 65536, then 4464, then 0, which ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
      update(buffer.data(), static_cast<size_t>(in.gcount()));
    // The loop ends alike at the end of the file and on a read error; without this test a partly
    // read file would get a digest.
    if (in.bad()) throw std::runtime_error("cannot read the curve file " + file.string());
  });
}


/// The curve files of topdir/data, by their name below it, in byte order.
std::vector<std::string> curvenames(const fs::path& data) {
  std::vector<std::string> names;
  for (const char* cls : {"DA", "DB"}) {
    std::error_code ec;
    // A class folder that does not exist adds no names and is no error.
    if (!fs::is_directory(data / cls, ec)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data / cls)) {
      if (!entry.path().filename().string().ends_with(".dat") || !entry.is_regular_file())
        continue;
      names.push_back(entry.path().lexically_relative(data).generic_string());
    }
  }
  // Directory iteration has no set order; unsorted, the same files could hash differently from one
  // run to the next.
  std::sort(names.begin(), names.end());
  return names;
}

std::string texthash(const std::string& text) {
  return sha256hex([&](auto update) { update(text.data(), text.size()); });
}

bool ishex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string curvesfingerprint(const fs::path& topdir) {
  const fs::path data = topdir / "data";
  std::string lines;
  for (const std::string& name : curvenames(data))
    lines += filesha256(data / name) + " " + name + "\n";
  return texthash(lines);
}

std::string curvessignature(const fs::path& topdir) {
  const fs::path data = topdir / "data";
  std::string lines;
  for (const std::string& name : curvenames(data)) {
    struct stat info {};
    // A file that vanishes between the listing and this call still leaves a line, so the signature
    // differs from the one with the file in place.
    if (::stat((data / name).c_str(), &info) != 0) {
      lines += name + " gone\n";
      continue;
    }
    // The nanoseconds are not padded: 5 ns past second 100 reads "100.5". That is enough here, as
    // the text is only hashed and compared.
    lines += name + " " + std::to_string(info.st_size) + " " +
             std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
             "\n";
  }
  return texthash(lines);
}

curvesrecord recordedcurves(const fs::path& datadir) {
  std::ifstream in(datadir / curvesrecordname);
  curvesrecord record;
  // A missing file fails the extraction just as a malformed one fails the checks, so callers get
  // both fields valid or both empty.
  if (!(in >> record.fingerprint >> record.signature) || !ishex64(record.fingerprint) ||
      !ishex64(record.signature))
    return {};
  return record;
}

void recordcurves(const fs::path& datadir, const curvesrecord& record) {
  const fs::path file = datadir / curvesrecordname;
  if (record.fingerprint.empty()) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return;
  }
  // A std::system_error and a commit that returns false both end at the throw below, so callers
  // see one kind of failure for either.
  try {
    atomicfile written(file, atomicfile::marked);
    written.write(record.fingerprint + " " + record.signature + "\n");
    if (written.commit()) return;
  } catch (const std::system_error&) {
  }
  throw std::runtime_error("cannot write " + file.string());
}

std::string knowncurves(const fs::path& topdir, const curvesrecord& record,
                        const std::string& signature) {
  // The signature is compared only when there is a fingerprint to return; otherwise every curve
  // file is read and hashed.
  if (!record.fingerprint.empty() && record.signature == signature) return record.fingerprint;
  return curvesfingerprint(topdir);
}

std::string shortfingerprint(const std::string& fingerprint) { return fingerprint.substr(0, 12); }

std::string curvesfamily(const fs::path& datadir) {
  std::ifstream in(datadir / "family.txt");
  std::string line;
  // The first matching line wins, and 7 is the length of "family ": "family thick" gives "thick".
  // A missing file ends the loop at once.
  while (std::getline(in, line))
    if (line.starts_with("family ")) return line.substr(7);
  return "";
}

}  // namespace albimass
