#include "terrain/tiled/first_pass.h"

namespace hilvan::tiled {

std::int64_t TilesAcrossALevel(const Layout& L, const Blocks& blocks) {
  struct Event {
    Key at;
    int step;  // +1 where a tile's sweep starts, -1 where it ends
  };
  std::vector<Event> events;
  for (std::int64_t t = 0; t < L.Count(); ++t) {
    const BlockStat span = blocks.Span(L.Of(t));
    if (span.top.position == Key::kFinished) continue;  // no data
    events.push_back({span.top, +1});
    events.push_back({{span.bottom, span.bottomEnd}, -1});
  }
  // In the order of the sweep: on a flat, tiles follow each other by position rather than all
  // being under way at once. A tile that starts at a cell counts there before one that ends.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.at.z != b.at.z || a.at.position != b.at.position)
      return RoutedBefore(a.at.z, a.at.position, b.at.z, b.at.position);
    return a.step > b.step;
  });
  std::int64_t now = 0, most = 0;
  for (const Event& e : events) {
    now += e.step;
    most = std::max(most, now);
  }
  return most;
}

}  // namespace hilvan::tiled
