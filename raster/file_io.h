#pragma once
// Large-buffer file input and output for the raster formats. Input reads lines, separated items
// or raw bytes; output goes to a temporary file beside the target that is renamed into place only
// when complete, so a failed write never damages an earlier file.
#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hilvan {

// The binary formats are little-endian and are moved straight between files and grid rows.
static_assert(std::endian::native == std::endian::little, "the raster formats need a little-endian host");

class InputFile {
 public:
  // Throws Error naming the file ("File not found: <path>", ...) when it cannot be opened.
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t Size() const { return size_; }

  // One line, ended by CR LF, LF or a lone CR (the end is not part of it). False at the end of the
  // file when nothing is left.
  bool ReadLine(std::string& line);
  // The next item separated by blank, tab, CR or LF; false at the end of the file. The view
  // stays valid until the next call.
  bool NextItem(std::string_view& item);
  // Exactly n bytes into dst; false when the file ends first.
  bool ReadExact(void* dst, std::size_t n);

 private:
  bool Fill();  // reads more after end_, keeping [pos_, end_); false when nothing more came

  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

class OutputFile {
 public:
  // Creates the temporary file in the target's folder. Throws Error naming the target.
  explicit OutputFile(std::filesystem::path target);
  // Removes the temporary file unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, std::size_t n);
  void Write(std::string_view text) { Write(text.data(), text.size()); }
  // Room for n bytes (n at most the buffer size); fill them, then call Advance(n).
  char* Reserve(std::size_t n);
  void Advance(std::size_t n) { used_ += n; }
  // Writes out the buffer, syncs and closes the temporary file; throws Error on failure.
  void Finish();
  // Renames the finished temporary file to the target, with the mode of the file it replaces,
  // and makes the rename durable unless told that the caller does so.
  void Commit();
  void LeaveFolderSyncToCaller() { syncFolder_ = false; }

 private:
  void Flush();
  [[noreturn]] void Fail(int err);

  std::filesystem::path target_;
  std::string temp_;      // the temporary's name; empty while it has none
  bool unnamed_ = false;  // an unnamed file (O_TMPFILE), named only when committed
  int fd_ = -1;
  bool committed_ = false;
  bool syncFolder_ = true;
  std::optional<mode_t> earlierMode_;  // of the file the commit replaces, taken when finished
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

// A file a library writes by name (GDAL), placed at the target only when it is complete.
// Preferably an unnamed file in the target's folder reached through /proc, so that a killed
// process leaves nothing behind; else a hidden name beside the target. Destroyed without Commit(),
// it leaves nothing behind and any earlier file at the target as it was.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The name to hand to the library.
  const std::string& LibraryName() const { return libraryName_; }
  // Syncs the file and renames it to the target, keeping the mode of the file it replaces.
  void Commit();

 private:
  std::filesystem::path target_;
  std::string libraryName_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// An advisory lock on an output for as long as it lives, so that two runs never write one output
// at once: a hidden lock file beside the output, removed when the lock is let go. Within one process
// the locks of one output nest (the command holds it, the writer it calls takes it again).
class OutputLock {
 public:
  // Throws Error naming the output when another process holds its lock.
  explicit OutputLock(const std::filesystem::path& output);
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  std::string name_;
};

// The user-facing text of a file error: "Invalid filename", "File access denied", "Disk full",
// or the system's text, followed by ": <path>".
std::string FileErrorText(int err, const std::filesystem::path& path);

// A hidden name in the target's folder: "." + the target's name + suffix, the name shortened so
// that the whole stays within the file system's longest name.
std::string HiddenNameBeside(const std::filesystem::path& target, std::string_view suffix);
// The permissions of an existing file, none for anything else: a replaced output keeps them, so
// that a read-only result stays read-only.
std::optional<mode_t> ModeOf(const std::filesystem::path& target);
// Makes the creation, removal and renaming of names in the target's folder durable.
void SyncFolderOf(const std::filesystem::path& target);
// The text of a failure to create a file beside `target`: a missing folder is said as such.
std::string CreateErrorText(int err, const std::filesystem::path& target);
// Test hook: the process kills itself at the numbered step of a pair's replacement when the
// environment variable HILVAN_TEST_KILL_AT holds that number.
void StopHereWhenAsked(int point);

// Gives an unnamed file, reached through `source` (its /proc/self/fd path), a hidden name beside
// `target` (a link cannot replace a file; the rename that follows can). Returns that name, or an
// empty string with errno set.
std::string LinkBeside(const std::string& source, const std::filesystem::path& target);

}  // namespace hilvan
