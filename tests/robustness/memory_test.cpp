// A header that asks for more cells than can be had ends the read with a clear message, never a
// crash, and the program reads and runs normally afterwards.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "raster/readers.h"
#include "raster/status.h"
#include "robustness_support.h"
#include "terrain/model_options.h"
#include "terrain/run.h"
#include "terrain/synthetic_terrain.h"

#if defined(__SANITIZE_ADDRESS__)
#define HILVAN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HILVAN_UNDER_ASAN 1
#endif
#endif

namespace hilvan::robustness {
namespace {

void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string Doc(const std::string& type, const std::string& file, const std::string& cols, const std::string& rows) {
  return "file title  :\r\ndata type   : " + type + "\r\nfile type   : " + file + "\r\ncolumns     : " + cols +
         "\r\nrows        : " + rows +
         "\r\nref. system : plane\r\nref. units  : m\r\nunit dist.  : 1\r\nmin. X      : 0\r\nmax. X      : 30\r\n"
         "min. Y      : 0\r\nmax. Y      : 20\r\nposnn error : unknown\r\nresolution  : 10\r\n";
}

// A small valid DEM and parcel map, to show the state is usable after a failed read.
void PutSmallPair(const fs::path& dir) {
  Put(dir / "ok.doc", Doc("real", "ascii", "3", "2"));
  Put(dir / "ok.img", "1 2 3 4 5 6");
  Put(dir / "okp.doc", Doc("integer", "ascii", "3", "2"));
  Put(dir / "okp.img", "1 1 2 2 2 0");
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

constexpr const char* kMax = "2147483647";

TEST(Memory, OversizedHeaderGivesClearMessageAndStateStaysUsable) {
  struct Case {
    const char* name;
    std::string header;  // written as big.doc; empty for the Surfer case
    std::string data;    // big.img, or the whole Surfer file
    bool parcels;
    std::string message;  // the start of the message
  };
  // A run's DEM is held to the routing's limit, its parcel map to the DEM's size.
  const std::string tooLarge = std::string(" has ") + kMax + " rows and " + kMax + " columns; a run takes at most";
  const std::string notTheDems = "The DEM has 2 rows and 3 columns but the parcel map ";
  const std::vector<Case> cases = {
      {"real text", Doc("real", "ascii", kMax, kMax), "1 2 3", false, "The DEM"},
      {"integer text", Doc("integer", "ascii", kMax, kMax), "1 2 3", true, notTheDems},
      // Binary data is measured before anything is allocated.
      {"real binary", Doc("real", "binary", "32767", "32767"), std::string(16, '\0'), false, "Read beyond end of file"},
      {"byte binary", Doc("byte", "binary", "32767", "32767"), std::string(16, '\0'), true, notTheDems},
      {"integer binary", Doc("integer", "binary", kMax, kMax), std::string(16, '\0'), true, notTheDems},
      {"Surfer", "", std::string("DSAA\r\n") + kMax + " " + kMax + "\r\n0 21474836460\r\n0 21474836460\r\n0 1\r\n1 2 3\r\n", false,
       "The DEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    PutSmallPair(dir.path());
    ProjectState s;
    LoadDemFile(dir.path() / "ok.img", s, s.Dem);
    LoadParcelsFile(dir.path() / "okp.img", s, s.Parcels);

    std::string message;
    if (c.header.empty()) {
      Put(dir.path() / "big.grd", c.data);
      message = MessageOf([&] { LoadSurferGridFile(dir.path() / "big.grd", s, s.Dem); });
    } else {
      Put(dir.path() / "big.doc", c.header);
      Put(dir.path() / "big.img", c.data);
      message = c.parcels ? MessageOf([&] { LoadParcelsFile(dir.path() / "big.img", s, s.Parcels); })
                          : MessageOf([&] { LoadDemFile(dir.path() / "big.img", s, s.Dem); });
    }
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    if (c.message == "The DEM") {
      EXPECT_NE(message.find(tooLarge), std::string::npos) << message;
    }
    EXPECT_EQ(s.Rows, 2);
    EXPECT_EQ(s.Cols, 3);

    // Reading again works, and a run on it writes its result.
    LoadDemFile(dir.path() / "ok.img", s, s.Dem);
    LoadParcelsFile(dir.path() / "okp.img", s, s.Parcels);
    EXPECT_EQ(s.Dem[2][3], 6.0f);
    NullStatusSink quiet;
    RunRequest request;
    request.outputFile = (dir.path() / "ls.rst").string();
    EXPECT_EQ(RunModel(s, request, [] { return ModelChoice{}; }, quiet), RunOutcome::Done);
    EXPECT_TRUE(fs::exists(dir.path() / "ls.rst"));
  }
}

// The same with a real shortage: the process may only map so much memory. Address space limits do
// not mix with the sanitizers' shadow memory, so these run in the normal build only.
std::function<std::string()> LimitAddressSpace(rlim_t extraBytes) {
  return [extraBytes]() -> std::string {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + extraBytes;
    const rlimit r{limit, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &r) != 0) return "cannot limit the address space";
    return "";
  };
}

void LiftAddressSpaceLimit() {
  const rlimit r{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &r);
}

TEST(Memory, ReadThatCannotBeAllocatedEndsWithMessage) {
#ifdef HILVAN_UNDER_ASAN
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  TempFolder dir;
  PutSmallPair(dir.path());
  Put(dir.path() / "big.doc", Doc("real", "ascii", "32767", "32767"));
  Put(dir.path() / "big.img", "1 2 3");
  const ChildOutcome o = RunInChild(LimitAddressSpace(std::size_t{512} << 20), [&] {
    ProjectState s;
    LoadDemFile(dir.path() / "ok.img", s, s.Dem);
    std::string message;
    try {
      LoadDemFile(dir.path() / "big.img", s, s.Dem);
    } catch (const Error& e) {
      message = e.what();
    }
    LoadDemFile(dir.path() / "ok.img", s, s.Dem);  // usable afterwards
    throw Error(message + (s.Dem[2][3] == 6.0f ? "|read again" : "|not read again"));
  });
  ASSERT_TRUE(o.ran) << o.setupFailure;
  EXPECT_FALSE(o.killed) << "signal " << o.signal;
  // Refused from the header by the run's estimate, before the grid is allocated.
  const std::string start = "Not enough memory for a run on " + (dir.path() / "big.img").string() +
                            ", 32767 rows and 32767 columns: it needs about 30.0 GB; this machine has ";
  EXPECT_EQ(o.message.rfind(start, 0), 0u) << o.message;
  EXPECT_TRUE(o.message.ends_with(" MB available|read again")) << o.message;
}

TEST(Memory, RunThatCannotAllocateItsGridsEndsWithMessage) {
#ifdef HILVAN_UNDER_ASAN
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
  TempFolder dir;
  const ChildOutcome o = RunInChild([] { return std::string(); }, [&] {
    ProjectState s;
    MakeSyntheticTerrain(s, SyntheticTerrainSize{1000, 1000, 10.0, 1});
    NullStatusSink quiet;
    RunRequest request;
    request.outputFile = (dir.path() / "ls.rst").string();
    // Room for about one more grid of this size, where a run needs several.
    const std::string failed = LimitAddressSpace(std::size_t{6} << 20)();
    if (!failed.empty()) throw Error(failed);
    std::string message;
    try {
      RunModel(s, request, [] { return ModelChoice{}; }, quiet);
    } catch (const Error& e) {
      message = e.what();
    }
    LiftAddressSpaceLimit();
    const RunOutcome again = RunModel(s, request, [] { return ModelChoice{}; }, quiet);
    throw Error(message + (again == RunOutcome::Done && fs::exists(request.outputFile) ? "|ran again" : "|failed again"));
  });
  ASSERT_TRUE(o.ran) << o.setupFailure;
  EXPECT_FALSE(o.killed) << "signal " << o.signal;
  EXPECT_EQ(o.message.rfind("Not enough memory", 0), 0u) << o.message;
  EXPECT_NE(o.message.find("|ran again"), std::string::npos) << o.message;
}

}  // namespace
}  // namespace hilvan::robustness
