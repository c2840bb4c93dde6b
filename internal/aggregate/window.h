// The open sampling window and the snapshot taken from it. A window belongs to
// the run loop's thread: every collector adds to it from there, so it has no
// lock. It is never reset; the run loop replaces it by a new one.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace zelvora::aggregate {

// When a window opened: the wall clock for reports, the monotonic clock for
// measuring its age.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  static Instant Now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

struct Snapshot {
  std::chrono::system_clock::time_point timestamp;
  double cpuAvg = 0;
  double memAvg = 0;
  double diskAvg = 0;
  uint64_t uptime = 0;
  double load = 0;
  // Present together, or absent together.
  std::optional<uint8_t> dbDriver;
  std::optional<double> dbConnPct;
  std::optional<double> dbThreadsRunning;
  std::optional<uint64_t> dbSlowQueries;
  std::optional<uint64_t> dbSizeBytes;
};

// The figures of one database pass. Passes run side by side, off the run
// loop's thread, so each fills one of these and the run loop adds them to the
// window afterwards, in monitor-list order. An empty field adds nothing.
struct DBReadings {
  std::optional<double> connPct;
  std::optional<double> threadsRunning;
  std::optional<uint64_t> slowQueriesDelta;
  std::optional<uint64_t> sizeBytes;
};

class Window {
 public:
  static constexpr std::chrono::seconds kDefaultLength{60};

  explicit Window(Instant start, std::chrono::steady_clock::duration length = kDefaultLength)
      : start_(start), length_(length) {}

  // True once the window has been open for its full length (monotonic clock).
  [[nodiscard]] bool Ready() const { return ReadyAt(std::chrono::steady_clock::now()); }
  [[nodiscard]] bool ReadyAt(std::chrono::steady_clock::time_point now) const { return now - start_.mono >= length_; }

  // A figure that is not a finite number (a peer's "Infinity", 0/0), or one
  // that would make its sum overflow, is left out: one such reading would
  // make the whole window unsendable.
  void AddCPU(double pct) { cpu_.Add(pct); }
  void AddMemory(double pct) { memory_.Add(pct); }
  void AddDisk(double pct) { disk_.Add(pct); }
  void SetUptime(uint64_t seconds) { uptime_ = seconds; }
  void SetLoad(double load) {
    if (std::isfinite(load)) load_ = load;
  }

  // Only the connection share and the size mark the window as carrying
  // database fields; threads and slow queries alone do not.
  void SetDBDriver(uint8_t code) { dbDriver_ = code; }
  void AddDBConnPct(double pct) {
    if (dbConnPct_.Add(pct)) hasDB_ = true;
  }
  void AddDBThreadsRunning(double n) { dbThreads_.Add(n); }
  void AddDBSlowQueriesDelta(uint64_t n) { dbSlowQueriesDelta_ += n; }
  void SetDBSizeBytes(uint64_t n) { dbSizeBytes_ = n; hasDB_ = true; }
  // Adds one pass's figures, each as its own call above would.
  void AddDB(const DBReadings& r) {
    if (r.connPct) AddDBConnPct(*r.connPct);
    if (r.threadsRunning) AddDBThreadsRunning(*r.threadsRunning);
    if (r.slowQueriesDelta) AddDBSlowQueriesDelta(*r.slowQueriesDelta);
    if (r.sizeBytes) SetDBSizeBytes(*r.sizeBytes);
  }

  // The averages so far, stamped with the current wall-clock time. Leaves the
  // window unchanged.
  [[nodiscard]] aggregate::Snapshot Snapshot() const;

  [[nodiscard]] Instant Start() const { return start_; }

 private:
  // The running mean of one figure.
  struct Mean {
    double sum = 0;
    uint64_t count = 0;
    // Adds `v` unless it, or the sum it would make, is not finite.
    bool Add(double v) {
      if (!std::isfinite(v) || !std::isfinite(sum + v)) return false;
      sum += v;
      count++;
      return true;
    }
    // 0 with nothing added.
    [[nodiscard]] double Value() const { return count == 0 ? 0 : sum / static_cast<double>(count); }
  };

  Instant start_;
  std::chrono::steady_clock::duration length_;
  Mean cpu_;
  Mean memory_;
  Mean disk_;
  uint64_t uptime_ = 0;
  double load_ = 0;
  bool hasDB_ = false;
  uint8_t dbDriver_ = 0;
  Mean dbConnPct_;
  Mean dbThreads_;
  uint64_t dbSlowQueriesDelta_ = 0;
  uint64_t dbSizeBytes_ = 0;
};

}  // namespace zelvora::aggregate
