// Test table for a host collector that reads one figure from one file into
// the window: each case writes the file (or removes it), sets a figure
// beforehand so that "nothing set" shows, collects once and compares.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "internal/aggregate/window.h"
#include "tests/support/fixture_file.h"

namespace zelvora::collectors {

template <typename V>
struct OneFigureCase {
  const char* name;
  std::optional<std::string> content;  // no value: file missing
  V want;
};

// `set(window, before)` stores the figure beforehand; `get(snapshot)` reads
// it back. `Collector` is made from the file's path.
template <typename Collector, typename V, typename Set, typename Get>
void ExpectOneFigure(const std::string& fileName, std::span<const OneFigureCase<V>> cases, V before, Set set,
                     Get get) {
  testsupport::FixtureFile file(fileName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file.Set(c.content);
    aggregate::Window window(aggregate::Instant::Now());
    set(window, before);
    Collector(file.Path()).Collect(window);
    EXPECT_EQ(get(window.Snapshot()), c.want);
  }
}

}  // namespace zelvora::collectors
