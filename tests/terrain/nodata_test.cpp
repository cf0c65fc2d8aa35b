// DEM cells without data: outside the study area, filled flat from the data, nodata in the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/error.h"
#include "raster/readers.h"
#include "temp_dir.h"
#include "terrain/nodata.h"
#include "terrain/routing.h"
#include "terrain/run.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

using test::MakeState;
using test::RecordingStatus;
using testing::TempDir;

constexpr float kNo = -9999.0f;

// A state as the GDAL reader leaves it: the cells equal to -9999 are flagged as nodata.
ProjectState WithNoData(std::int32_t rows, std::int32_t cols, const std::vector<float>& z,
                        const std::vector<std::int16_t>& parcels = {}) {
  ProjectState s = MakeState(rows, cols, 10.0, z, parcels);
  s.NoDataValue = kNo;
  s.DemNoData.assign(z.size(), 0);
  for (std::size_t i = 0; i < z.size(); ++i) s.DemNoData[i] = z[i] == kNo;
  return s;
}

std::vector<float> DemCells(const ProjectState& s) {
  std::vector<float> v;
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c) v.push_back(s.Dem[r][c]);
  return v;
}

TEST(NoDataRule, FillsFromTheLowestNeighbourWithDataAndLeavesParcelZero) {
  // Falling to the south; a hole inside and one on the eastern edge.
  ProjectState s = WithNoData(4, 4,
                              {50, 49, 48, 47,  //
                               40, 39, kNo, kNo,  //
                               30, 29, 28, 27,  //
                               20, 19, 18, 17});
  ApplyNoDataRule(s);
  EXPECT_EQ(DemCells(s), (std::vector<float>{50, 49, 48, 47,  //
                                             40, 39, 27, 27,  //
                                             30, 29, 28, 27,  //
                                             20, 19, 18, 17}));
  for (std::int32_t r = 1; r <= 4; ++r)
    for (std::int32_t c = 1; c <= 4; ++c) EXPECT_EQ(s.Parcels[r][c], (r == 2 && c >= 3) ? 0 : 1) << r << "," << c;
  // The border ring continues the filled cells, not the -9999 that was read.
  EXPECT_EQ(s.Dem[2][5], 27.0f);
  EXPECT_EQ(s.Dem[1][5], 47.0f);
}

TEST(NoDataRule, CellsAwayFromTheDataTakeTheLowestOfTheRingBefore) {
  // Two islands of data in a sea of nodata: each ring takes the lowest of the ring before it.
  ProjectState s = WithNoData(3, 6,
                              {kNo, kNo, kNo, kNo, kNo, kNo,  //
                               10, kNo, kNo, kNo, kNo, 4,  //
                               kNo, kNo, kNo, kNo, kNo, kNo});
  ApplyNoDataRule(s);
  // Column 3 is in the second ring of the western island only; column 4 in that of the eastern one.
  EXPECT_EQ(DemCells(s), (std::vector<float>{10, 10, 10, 4, 4, 4,  //
                                             10, 10, 10, 4, 4, 4,  //
                                             10, 10, 10, 4, 4, 4}));
}

TEST(NoDataRule, ADemWithoutAnyDataIsAnError) {
  ProjectState s = WithNoData(2, 2, {kNo, kNo, kNo, kNo});
  try {
    ApplyNoDataRule(s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The DEM holds no data");
  }
}

TEST(NoDataRule, NothingChangesWithoutNodataCells) {
  ProjectState s = MakeState(2, 3, 10.0, {5, kNo, 3, 2, 1, 0}, {});
  s.NoDataValue = kNo;  // a nodata value that no cell is flagged with
  ApplyNoDataRule(s);
  EXPECT_EQ(DemCells(s), (std::vector<float>{5, kNo, 3, 2, 1, 0}));
  EXPECT_EQ(s.Parcels[1][2], 1);
}

// A run with nodata cells is the run on the filled DEM with those cells in parcel 0, except that the
// result holds nodata there.
TEST(NoDataRule, ARunEqualsTheRunOnTheFilledDemWithNodataInTheResult) {
  const std::vector<float> z = {60, 59, 58, 57, 56,  //
                                50, 49, 48, 47, 46,  //
                                40, 39, kNo, 37, 36,  //
                                30, 29, 28, 27, 26,  //
                                20, 19, 18, 17, kNo};
  std::vector<float> filled = z;
  filled[12] = 27;  // lowest neighbour of row 3, column 3
  filled[24] = 17;
  std::vector<std::int16_t> parcels(z.size(), 1);
  parcels[12] = parcels[24] = 0;

  TempDir dir;
  const auto run = [&](ProjectState& s, RunCommand command, const std::string& name) {
    RecordingStatus status;
    const auto options = [] {
      ModelOptions o;
      o.SD = true;
      o.WS78 = true;
      o.TFCA = 100;  // so that the hole receives all that flows into it
      return o;
    };
    EXPECT_EQ(RunModel(s, {command, dir / name, RasterFormat::Idrisi32}, [&] { return ChoiceOf(options()); }, status), RunOutcome::Done);
    ProjectState read;
    LoadDemFile(dir / name, read, read.Dem);
    return DemCells(read);
  };

  for (const RunCommand command : {RunCommand::LS, RunCommand::UpslopeArea}) {
    SCOPED_TRACE(command == RunCommand::LS ? "LS" : "upslope area");
    ProjectState withNoData = WithNoData(5, 5, z);
    ProjectState reference = MakeState(5, 5, 10.0, filled, parcels);
    const std::vector<float> got = run(withNoData, command, "nodata.rst");
    const std::vector<float> expected = run(reference, command, "filled.rst");
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], z[i] == kNo ? kNo : expected[i]) << "cell " << i;
    if (command == RunCommand::UpslopeArea) {
      // The hole receives the flow of the two cells above it but passes none on: the cell below it
      // gets no more than a cell of the top row.
      EXPECT_GT(expected[12], expected[2]);
      EXPECT_EQ(got[17], got[2]);
    }
  }
}

// A catchment clipped from a larger DEM: its outlet, the lowest cell with data, lies at the edge of
// the data, so the fill makes it level with its nodata neighbours. With pit correction the run must
// still go through: flow into nodata leaves the study area, so nodata is the outlet of such a flat,
// and nodata cells are never pits themselves.
TEST(NoDataRule, PitCorrectionTakesNodataAsTheWayOutOfTheStudyArea) {
  const std::vector<float> z = {kNo, kNo, kNo, kNo, kNo, kNo,  //
                                kNo, 30, 28, 29, 31, kNo,  //
                                kNo, 25, 20, 20, 26, kNo,  //
                                kNo, 22, 15, 18, 24, kNo,  //
                                kNo, kNo, 10, kNo, kNo, kNo,  //
                                kNo, kNo, kNo, kNo, kNo, kNo};
  const auto options = [] {
    ModelOptions o;
    o.SD = true;
    o.PIT = true;
    o.WS78 = true;
    return o;
  };
  for (const RunCommand command : {RunCommand::LS, RunCommand::UpslopeArea}) {
    SCOPED_TRACE(command == RunCommand::LS ? "LS" : "upslope area");
    TempDir dir;
    ProjectState s = WithNoData(6, 6, z);
    RecordingStatus status;
    ASSERT_EQ(RunModel(s, {command, dir / "pit.rst", RasterFormat::Idrisi32}, [&] { return ChoiceOf(options()); }, status), RunOutcome::Done);
    ProjectState read;
    LoadDemFile(dir / "pit.rst", read, read.Dem);
    const std::vector<float> got = DemCells(read);
    for (std::size_t i = 0; i < z.size(); ++i) {
      if (z[i] == kNo) {
        EXPECT_EQ(got[i], kNo) << "cell " << i;
      } else {
        EXPECT_GT(got[i], 0.0f) << "cell " << i;
      }
    }
    if (command == RunCommand::UpslopeArea) {
      // The level pair at 20 is a pit: both cells hold its average inflow, and all it gathers
      // goes on to its outlet at 15.
      EXPECT_EQ(got[14], got[15]);
      EXPECT_GT(got[20], got[14] + got[15]);
    }
  }
}

}  // namespace
}  // namespace hilvan
