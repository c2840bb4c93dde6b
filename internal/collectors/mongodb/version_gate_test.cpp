// Builds MongoDB monitors on a libmongoc that reports another release. This
// binary defines the library's three version calls itself; the collector's
// references to them bind here instead of to the library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dbmanager/manager.h"
#include "internal/dbmanager/manager_test_peer.h"
#include "tests/support/captured_output.h"
#include "tests/support/scratch_dir.h"

namespace {
// Set by the test before each reload and read by the three functions below. Zero until then.
std::atomic<int> reportedMajor{0}, reportedMinor{0}, reportedMicro{0};
}  // namespace

// C linkage keeps the plain symbol name that the collector's reference asks for; a C++ name would
// not match it.
extern "C" int mongoc_get_major_version(void) { return reportedMajor; }
extern "C" int mongoc_get_minor_version(void) { return reportedMinor; }
extern "C" int mongoc_get_micro_version(void) { return reportedMicro; }

namespace zelvora::dbmanager {
namespace {

namespace fs = std::filesystem;

// Configures one MongoDB and one SQLite monitor and reloads under three reported versions. With
// 1.24.0 and 1.23.0 only SQLite loads and one monitor is active; with 1.23.7 both load.
TEST(MongoDBVersionGateTest, AnotherSeriesFailsOnlyItsMonitorWithOneReadableLine) {
  const testsupport::ScratchDir scratch;
  const fs::path dir = scratch.Dir();
  std::ofstream(dir / "databases.json") << R"([{"driver":"mongodb","url":"mongodb://127.0.0.1:1/"},)"
                                        << R"({"driver":"sqlite","url":")" << (dir / "x.db").string() << R"("}])";
  struct Case {
    const char* name;
    int major, minor, micro;
    std::vector<std::string> wantLines;
    size_t wantActive;
  };
  const Case cases[] = {
      {"next minor release",
       1,
       24,
       0,
       {"dbmanager: mongodb: unsupported client library libmongoc 1.24.0 (this agent needs 1.23.1 or a later 1.23 "
        "release)",
        "dbmanager: loaded sqlite"},
       1},
      {"earlier fix of the series",
       1,
       23,
       0,
       {"dbmanager: mongodb: unsupported client library libmongoc 1.23.0 (this agent needs 1.23.1 or a later 1.23 "
        "release)",
        "dbmanager: loaded sqlite"},
       1},
      {"later fix of the series", 1, 23, 7, {"dbmanager: loaded mongodb", "dbmanager: loaded sqlite"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the reload, which is when the version is compared and the monitors are
    // built.
    reportedMajor = c.major;
    reportedMinor = c.minor;
    reportedMicro = c.micro;
    testsupport::CapturedOutput out;
    {
      // The manager is destroyed before the capture stops, so a line written during teardown would
      // be caught too.
      Manager m((dir / "databases.json").string());
      dbmanager::ManagerTestPeer(m).Reload();
      EXPECT_EQ(m.ActiveCount(), c.wantActive);
      dbmanager::ManagerTestPeer(m).Swap({});
    }
    out.Stop();
    // Compares the full list in order, so an extra, missing or reordered line fails.
    EXPECT_EQ(out.Messages(), c.wantLines);
  }
}

}  // namespace
}  // namespace zelvora::dbmanager
