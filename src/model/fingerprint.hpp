// The fingerprint of a set of curves, and the record a data folder keeps of
// the curves its grids were built from, so that grids are only ever used
// with the curves that made them.
#pragma once

#include <filesystem>
#include <string>

namespace albimass {

/// The fingerprint of the curve files of the installation in `topdir`: the
/// SHA-256 (64 hex digits) of one line "SHA256 NAME\n" a curve file, NAME
/// its path below topdir/data ("DA/06DA.dat"), every "*.dat" in or below
/// data/DA and data/DB in byte order of NAME; the SHA256 the hex digest of
/// the file. The same as the build's data/curves.sha256. Throws
/// std::runtime_error naming a curve file that cannot be read.
std::string curvesfingerprint(const std::filesystem::path& topdir);

/// What the files of those curves look like to stat(2) alone: the SHA-256
/// of one line "NAME SIZE MTIME_NS" a curve file, as curvesfingerprint
/// orders them. Reads no curve file; changes whenever one is written,
/// added, removed or renamed (and when a copy does not keep the times).
std::string curvessignature(const std::filesystem::path& topdir);

/// The name of the record, in a data folder, of the curves its grids were
/// built from: "FINGERPRINT SIGNATURE\n".
inline constexpr const char* curvesrecordname = "grids.curves";

/// The curves a data folder's grids were built from, as it records them.
struct curvesrecord {
  std::string fingerprint;  // "" when the folder records none
  std::string signature;    // of the files the fingerprint was taken from
};

/// The record of the data folder `datadir`; empty when it has none or it
/// is not one.
curvesrecord recordedcurves(const std::filesystem::path& datadir);

/// Records `record` for the grids in `datadir` (written whole under a
/// temporary name); an empty fingerprint removes the record. Throws
/// std::runtime_error naming the file when it cannot be written.
void recordcurves(const std::filesystem::path& datadir, const curvesrecord& record);

/// The fingerprint of the curves of `topdir`: the one `record` holds when
/// its signature is that of the files now (no curve file is read), else
/// curvesfingerprint.
std::string knowncurves(const std::filesystem::path& topdir, const curvesrecord& record,
                        const std::string& signature);

/// The first 12 hex digits of a fingerprint, as the log and the file
/// headers name the curves.
std::string shortfingerprint(const std::string& fingerprint);

/// The family that the "family" line of `datadir`/family.txt names (the
/// record beside a family's curves); "" when there is none.
std::string curvesfamily(const std::filesystem::path& datadir);

}  // namespace albimass
