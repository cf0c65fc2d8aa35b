// A write that fails part-way (no permission, disk full, file size limit, the process killed) must
// leave the earlier file of that name as it was and no half-written file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "raster/project_state.h"
#include "raster/writers.h"
#include "robustness_support.h"
#include "terrain/model_options.h"

namespace hilvan::robustness {
namespace {

// One writer of a user's file: `write` writes an n x n raster (or, for the settings file, values
// that depend on n) into the folder.
struct Target {
  const char* name;
  std::string file;  // the file named in a failure message
  std::function<void(const fs::path&, int)> write;
  const char* deniedText;
  const char* fullText;
};

Rraster Filled(int n) {
  Rraster g;
  g.Resize(n, n);
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) g[r][c] = static_cast<float>(r * 1000 + c) / 7.0f;
  return g;
}

const Georeference kGeo{10, 0, 100, 0, 100};

using RasterWriter = void (*)(std::int32_t, std::int32_t, const std::string&, const Rraster&, const Georeference&);

Target RasterTarget(const char* name, RasterWriter writer, const std::string& file) {
  return {name, file,
          [writer, file](const fs::path& folder, int n) { writer(n, n, (folder / file).string(), Filled(n), kGeo); },
          "File access denied", "Disk full"};
}

std::vector<Target> Targets() {
  return {
      RasterTarget("Idrisi16", WriteIdrisi16, "out.img"),
      RasterTarget("Idrisi32", WriteIdrisi32, "out.rst"),
      RasterTarget("Idrisi32 text", WriteIdrisi32Ascii, "out.rst"),
      RasterTarget("Surfer", WriteSurferGrid, "out.grd"),
      {"settings", "HILVAN.ini",
       [](const fs::path& folder, int n) {
         OptionsToSave v;
         v.TFCA = std::to_string(n);
         v.PIT = n % 2 == 1;
         SaveOptions(folder / "HILVAN.ini", v);
       },
       "Unable to write to", "Unable to write to"},
  };
}

bool IdrisiPair(const Target& t) { return t.file != "out.grd" && t.file != "HILVAN.ini"; }

void ExpectNamedFailure(const ChildOutcome& o, const char* text, const fs::path& folder, const Target& t) {
  EXPECT_TRUE(o.finished) << "the writer did not return";
  EXPECT_EQ(o.message.rfind(text, 0), 0u) << o.message;
  // The message names the file (an Idrisi pair's header may be the one that failed).
  const std::string stem = (folder / t.file).replace_extension().string();
  EXPECT_NE(o.message.find(stem), std::string::npos) << o.message;
}

// Fills the file system of `folder` to the last byte, then gives back `slack` bytes (whole pages).
void FillUp(const fs::path& folder, std::size_t slack) {
  const fs::path filler = folder / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    size += n;
  }
  const off_t page = 4096;
  const off_t giveBack = static_cast<off_t>((slack + page - 1) / page) * page;
  ASSERT_GE(size, giveBack) << "the earlier files took the whole file system";
  ASSERT_EQ(::ftruncate(fd, size - giveBack), 0);
  ::close(fd);
}

std::function<std::string()> NoSetup() {
  return [] { return std::string(); };
}

TEST(FailedWrite, ReadOnlyFolderKeepsEarlierFile) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    TempFolder dir;
    t.write(dir.path(), 3);
    const auto before = Snapshot(dir.path());
    fs::permissions(dir.path(), fs::perms(0555));
    // Root ignores folder permissions, so the attempt runs as the user nobody.
    const ChildOutcome o = RunInChild(BecomeNobody, [&] { t.write(dir.path(), 4); });
    fs::permissions(dir.path(), fs::perms(0755));
    if (!o.ran) GTEST_SKIP() << "cannot run a writer without write permission: " << o.setupFailure;
    ExpectNamedFailure(o, t.deniedText, dir.path(), t);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST(FailedWrite, FullFileSystemKeepsEarlierFile) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    TempFolder dir;
    if (!dir.MountSmallFileSystem(64 * 1024)) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
    t.write(dir.path(), 3);
    // A few pages stay free, so a raster fails part-way through its data rather than at once.
    FillUp(dir.path(), t.file == "HILVAN.ini" ? 0 : 8192);
    const auto before = Snapshot(dir.path());
    const ChildOutcome o = RunInChild(NoSetup(), [&] { t.write(dir.path(), 200); });
    ExpectNamedFailure(o, t.fullText, dir.path(), t);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// The data file of a pair fits, its header does not: neither file of the earlier pair may change.
TEST(FailedWrite, PairIsReplacedOnlyWhenBothFilesAreWritten) {
  for (const Target& t : Targets()) {
    if (!IdrisiPair(t)) continue;
    SCOPED_TRACE(t.name);
    TempFolder dir;
    if (!dir.MountSmallFileSystem(64 * 1024)) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
    t.write(dir.path(), 3);
    const std::size_t dataBytes = t.file == "out.img" || t.name == std::string("Idrisi32") ? 20 * 20 * 4 : 20 * 20 * 25;
    FillUp(dir.path(), dataBytes);
    const auto before = Snapshot(dir.path());
    const ChildOutcome o = RunInChild(NoSetup(), [&] { t.write(dir.path(), 20); });
    ExpectNamedFailure(o, t.fullText, dir.path(), t);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// A file size limit fails the write the way a full disk does, and needs no mount.
TEST(FailedWrite, FileSizeLimitKeepsEarlierFile) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    TempFolder dir;
    t.write(dir.path(), 3);
    const auto before = Snapshot(dir.path());
    const ChildOutcome o = RunInChild(LimitFileSize(t.file == "HILVAN.ini" ? 16 : 4096, true),
                                      [&] { t.write(dir.path(), 200); });
    ASSERT_TRUE(o.ran) << o.setupFailure;
    ExpectNamedFailure(o, t.fullText, dir.path(), t);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// The process is killed in the middle of the write (the file size limit's signal): nothing of the
// new file may be left, and the earlier one is whole.
TEST(FailedWrite, KilledWriterLeavesNothingBehind) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    TempFolder dir;
    t.write(dir.path(), 3);
    const auto before = Snapshot(dir.path());
    const ChildOutcome o = RunInChild(LimitFileSize(t.file == "HILVAN.ini" ? 16 : 4096, false),
                                      [&] { t.write(dir.path(), 200); });
    ASSERT_TRUE(o.ran) << o.setupFailure;
    EXPECT_TRUE(o.killed) << "the writer was not stopped by the limit: " << o.message;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// A successful write after failed ones still replaces the file; the folder holds only the new files.
TEST(FailedWrite, LaterWriteSucceeds) {
  for (const Target& t : Targets()) {
    SCOPED_TRACE(t.name);
    TempFolder dir;
    t.write(dir.path(), 3);
    const auto first = Snapshot(dir.path());
    RunInChild(LimitFileSize(4096, true), [&] { t.write(dir.path(), 200); });
    t.write(dir.path(), 5);
    const auto second = Snapshot(dir.path());
    EXPECT_EQ(second.size(), first.size());
    EXPECT_NE(second, first);
  }
}

}  // namespace
}  // namespace hilvan::robustness
