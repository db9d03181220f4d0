// POSIX files: an owned descriptor, a write that goes on until everything
// is out, a file that appears under its name only when complete, and the
// inputs read from start to end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace albimass {

/// An owned file descriptor, closed when the record ends; movable, not
/// copyable. -1 holds nothing.
struct filehandle {
  int fd = -1;
  filehandle() = default;
  explicit filehandle(int fd) : fd(fd) {}
  filehandle(filehandle&& other) noexcept;
  filehandle& operator=(filehandle&& other) noexcept;
  filehandle(const filehandle&) = delete;
  filehandle& operator=(const filehandle&) = delete;
  ~filehandle();
  /// Closes the descriptor now (nothing when none is held).
  void close();
};

/// Opens `file` with `flags` (O_CLOEXEC is added) and `mode`. Throws
/// std::system_error naming the file when it cannot.
filehandle openfile(const std::filesystem::path& file, int flags, int mode = 0644);

/// Opens the user's own file `file` (a log, an exchange file) with `flags`
/// (O_CLOEXEC and O_NOFOLLOW added), created 0600 whatever the umask. Never
/// through a symbolic link, and refused (EPERM) when what it opens is not a
/// regular file, belongs to another account or has another name (a hard
/// link); only then is an existing file readable by others made 0600. Throws
/// std::system_error naming the file and why.
filehandle openownfile(const std::filesystem::path& file, int flags);

/// How a write of a whole buffer ended.
enum class writeresult { ok, brokenpipe, failed };

/// Writes all of `data` to `fd`, resuming after interrupted and partial
/// writes. brokenpipe when the reader of a pipe or socket has gone (EPIPE),
/// failed for any other error, with errno left as the failing write set it.
/// `sent`, when given, receives the count of bytes that went out.
writeresult writeall(int fd, std::string_view data, size_t* sent = nullptr);

/// A file written under a temporary name in its final folder and renamed
/// onto `target` by commit(); destroyed without a commit, it removes the
/// temporary file. Writes are buffered; the first failure is kept in
/// `error` and later writes are dropped.
///
///   atomicfile grid(dir / "DA.grid", atomicfile::suffix);  // "DA.grid.tmp"
///   grid.write(text);
///   if (!grid.commit()) throw ...;
struct atomicfile {
  /// The temporary name: "<target>.tmp"; ".<name>.XXXXXX" beside the
  /// target, unique among concurrent writers of the same target; or
  /// ".<name>.albimass.<pid>.XXXXXX", unique too and marked as this
  /// program's, with the writer's process id (see istemporary).
  enum naming { suffix, unique, marked };

  std::filesystem::path target;
  std::filesystem::path temp;
  filehandle file;
  std::string pending;  // written out in large pieces
  int error = 0;        // errno of the first failure, 0 while none
  bool committed = false;
  /// Whether finish() and commit() sync the file to the disk before it gets
  /// its name, so that it survives a crash whole. Files that are rewritten on
  /// every use and only need to be whole when read back while the program
  /// runs (the web tool's exchange files) set it false: the rename alone
  /// already shows them whole to every reader.
  bool sync = true;

  /// Creates the temporary file with mode 0644 whatever the umask (the mode
  /// of the files it replaces), a suffix name never through a symbolic
  /// link. Throws std::system_error naming the temporary file.
  atomicfile(std::filesystem::path target, naming name);
  /// Takes over the temporary file; `other` then removes nothing.
  atomicfile(atomicfile&& other) noexcept;
  atomicfile& operator=(atomicfile&&) = delete;
  atomicfile(const atomicfile&) = delete;
  atomicfile& operator=(const atomicfile&) = delete;
  ~atomicfile();

  /// Appends `text`; false once any write has failed.
  bool write(std::string_view text);
  /// Writes out what is pending, syncs (see `sync`) and closes the temporary file, which
  /// others may then write by name; false (and `error`) on failure.
  bool finish();
  /// finish() when still open, then renames the temporary file onto the
  /// target (an unsynced file onto an existing one by exchanging the names
  /// and removing the old file, which ext4 does faster); false (and
  /// `error`) when either fails.
  bool commit();
};

/// Whether `name` is a temporary name that an atomic file for `target` with
/// `naming` gives: "DA.grid.tmp" (suffix), ".DA.grid.a1B2c3" (unique),
/// ".DA.grid.albimass.4711.a1B2c3" (marked; `pid` receives 4711 when given).
bool istemporary(const std::string& name, const std::string& target, atomicfile::naming naming,
                 long* pid = nullptr);

/// Whether the open descriptor `fd` is a regular file and `name` names that
/// same file (same device and inode: also through another path, a symbolic
/// link or a hard link). False when `name` does not exist.
bool samefile(int fd, const std::filesystem::path& name);

/// Whether the open descriptors `fd` and `other` are both regular files and
/// the same file (same device and inode). False when either is not open.
bool samefile(int fd, int other);

/// Removes from `dir` the temporary files that atomic files for the given
/// targets (a file name and its naming) leave behind when the program is
/// stopped: "<name>.tmp" or ".<name>.XXXXXX", regular files only, last
/// changed more than `age` seconds ago, so a running writer keeps its own.
/// Returns the names removed; failures to remove are skipped.
std::vector<std::string> removestale(
    const std::filesystem::path& dir,
    const std::vector<std::pair<std::string, atomicfile::naming>>& targets, double age);

/// An input read from start to end: standard input, or a file it owns.
/// What stands between a file and its reader when the file is not plain
/// text (compressed, or a table of another format): gives the file's text
/// a piece at a time. Throws std::runtime_error when the file does not decode.
struct inputdecoder {
  virtual ~inputdecoder() = default;
  /// Up to `size` bytes of text into `into`; 0 at the end.
  virtual size_t read(char* into, size_t size) = 0;
};

struct inputstream {
  int fd = 0;             // the descriptor read: 0, or that of `file`
  filehandle file;        // the named file, when one was opened
  std::string name;       // as written on the command line ("-" for standard
                          // input given by name); "" when no input was named
  bool isstdin = true;
  bool stripbom = false;  // a named file in command-line mode drops a leading BOM
  /// For a file still being written: called when a read finds its end,
  /// waits for it to grow; false once it is whole and has been read again.
  std::function<bool()> waitmore;
  /// The text of a file that is not plain text, read instead of `fd`.
  std::shared_ptr<inputdecoder> decoder;
};

/// One read(2) of `in`, resumed after interrupts and, for a file still being
/// written, after waits for more; 0 at the end. Throws std::system_error.
size_t readsome(const inputstream& in, char* into, size_t size);

/// Opens `name` for reading ("-" is standard input); throws
/// std::system_error when it cannot, or when `name` is a folder.
inputstream openinput(const std::string& name, bool stripbom);

/// Opens the user's own file `file` for reading, as openownfile does: never
/// through a symbolic link put in its place. Throws std::system_error
/// naming the file and why.
inputstream openowninput(const std::filesystem::path& file, bool stripbom);

/// The whole file as bytes. Throws std::system_error naming the file.
std::string readtext(const std::filesystem::path& file);

}  // namespace albimass
