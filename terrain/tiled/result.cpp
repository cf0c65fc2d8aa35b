#include "terrain/tiled/process_run.h"

#include <array>
#include <charconv>
#include <cmath>

namespace hilvan::tiled {

// The results of the tiles: areas from the scratch file, late amounts and pit averages added, LS
// computed, checked and written.

// The result of every tile, each made by the process that owns it and written by process 0.
void Run::Output(RunCommand command, const LsChoice& ls, OutputRaster* out, float noDataValue) {
  const std::size_t rounds = [&] {
    std::size_t most = owned_.size();
    std::vector<std::vector<std::byte>> counts(static_cast<std::size_t>(size_));
    for (auto& c : counts) {
      Writer w;
      w.Put(static_cast<std::uint64_t>(owned_.size()));
      c = std::move(w.bytes);
    }
    for (const auto& bytes : ex_.AllToAll(std::move(counts))) {
      Reader r(bytes);
      most = std::max<std::size_t>(most, r.Get<std::uint64_t>());
    }
    return most;
  }();
  // Each round: every process makes up to one tile per worker and sends it to process 0.
  const std::size_t batch = static_cast<std::size_t>(workers_);
  std::size_t made = 0;
  for (std::size_t first = 0; first < rounds; first += batch) {
    std::string failure;
    std::vector<std::pair<Window, std::vector<float>>> results;
    try {
      const std::size_t last = std::min(owned_.size(), first + batch);
      if (first < last) {
        results.resize(last - first);
        const auto tiles = static_cast<unsigned>(last - first);
        detail::OnWorkers(tiles, [&](unsigned k) {
          const detail::ThreadsHere share(static_cast<unsigned>(threads_) / tiles);
          results[k] = MakeResult(owned_[first + k], command, ls, noDataValue);
        });
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ex_.Agree(failure);
    std::vector<std::vector<std::byte>> msgs(static_cast<std::size_t>(size_));
    Writer w;
    for (const auto& [win, values] : results) {
      w.Put(win);
      w.PutVector(values);
    }
    msgs[0] = std::move(w.bytes);
    const auto in = ex_.AllToAll(std::move(msgs));
    failure.clear();
    if (rank_ == 0) {
      try {
        for (const auto& bytes : in) {
          Reader r(bytes);
          while (r.More()) {
            const auto win = r.Get<Window>();
            const auto values = r.GetVector<float>();
            out->Write(win, values.data());
            ++made;
          }
        }
        status_.Report({Stage::WritingOutput, static_cast<std::int32_t>(100 * made / static_cast<std::size_t>(L_.Count()))});
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    ex_.Agree(failure);
    status_.cancel().ThrowIfRequested();
  }
}

std::pair<Window, std::vector<float>> Run::MakeResult(std::int64_t t, RunCommand command, const LsChoice& ls,
                                                 float noDataValue) {
  TileData data = ReadTile(in_, L_.Of(t));
  ProjectState& s = data.s;
  const std::ptrdiff_t stride = s.Dem.stride();
  std::vector<float> area(static_cast<std::size_t>(s.Rows) * static_cast<std::size_t>(s.Cols));
  scratch_->Read(tiles_.at(t).slot * TileCells() * sizeof(float), area);
  Rraster areaGrid;
  areaGrid.Resize(s.Rows, s.Cols);
  std::size_t i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c) areaGrid[r][c] = area[i++];
  // Amounts that reached cells after they were routed, added in the order of their givers.
  std::vector<EdgeTransfer> late = tiles_.at(t).late;
  std::sort(late.begin(), late.end(), [](const EdgeTransfer& a, const EdgeTransfer& b) {
    if (a.receiver != b.receiver) return a.receiver < b.receiver;
    return GiverBefore(a, b);
  });
  for (const EdgeTransfer& e : late) {
    routing::Accumulate(areaGrid[e.receiver / L_.cols - data.w.row + 1][e.receiver % L_.cols - data.w.col + 1],
                        e.amount);
  }
  if (setup_.pit) {
    std::vector<std::int64_t> ids(s.Dem.size(), -1);
    setup_.pits->Label(ViewOf(data, L_.rows, L_.cols, t), ids.data());
    for (std::int32_t r = 1; r <= s.Rows; ++r) {
      for (std::int32_t c = 1; c <= s.Cols; ++c) {
        const std::int64_t id = ids[static_cast<std::size_t>(r * stride + c)];
        if (id < 0) continue;
        areaGrid[r][c] = AverageOf(id);
      }
    }
  }
  Rraster lsGrid;
  const Rraster* result = &areaGrid;
  if (command == RunCommand::LS) {
    lsGrid.Resize(s.Rows, s.Cols);
    NullStatusSink quiet;
    CalcLS(s, ls, areaGrid, lsGrid, quiet);
    result = &lsGrid;
  }
  std::vector<float> values(area.size());
  i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c, ++i) {
      const bool noData = data.state[static_cast<std::size_t>(r * stride + c)] == kCellNoData;
      const float v = (*result)[r][c];
      if (!noData && !std::isfinite(v)) {
        std::array<char, 32> text{};
        const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
        throw Error("The result is " + std::string(text.data(), end) + " in row " +
                    std::to_string(data.w.row + r) + ", column " + std::to_string(data.w.col + c) +
                    ", where the DEM holds an elevation; the output was not written");
      }
      values[i] = noData ? noDataValue : v;
    }
  }
  return {data.w, std::move(values)};
}

}  // namespace hilvan::tiled
