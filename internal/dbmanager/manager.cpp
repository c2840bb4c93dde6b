#include "internal/dbmanager/manager.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/dbmanager/entries.h"
#include "internal/platform/cancel/ticker.h"
#include "internal/platform/fs/file.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/mask.h"
#include "internal/platform/text/quote.h"

namespace zelvora::dbmanager {

void Manager::MDFree::operator()(EVP_MD* md) const { EVP_MD_free(md); }

Manager::Manager(std::string configPath, Factory factory)
    : configPath_(std::move(configPath)), factory_(std::move(factory)), md5_(EVP_MD_fetch(nullptr, "MD5", nullptr)) {}

Manager::~Manager() { Swap({}); }

void Manager::Watch(const cancel::Token& token, std::chrono::steady_clock::duration period) {
  // Made before the reload it serves, so a request arriving during that
  // reload cancels the new token and is served right after.
  auto renew = [&] {
    std::lock_guard lock(wakeMu_);
    wake_ = cancel::Token::Child(token);
    return *wake_;
  };
  cancel::Token wake = renew();
  Reload(token);
  cancel::Ticker ticker(period);
  for (;;) {
    if (ticker.Next(wake)) {
      Reload(token);
    } else if (!token.Cancelled()) {
      wake = renew();
      Reload(token);
    } else {
      break;
    }
  }
  {
    std::lock_guard lock(wakeMu_);
    wake_.reset();
  }
  Swap({});
}

void Manager::ReloadSoon() {
  std::lock_guard lock(wakeMu_);
  if (wake_) wake_->Cancel();
}

void Manager::Discard(std::vector<BuildOutcome>& made) {
  std::vector<CollectorPtr> built;
  for (auto& m : made) {
    if (m.collector) built.push_back(std::move(*m.collector));
  }
  CloseSideBySide(built, chores_);
}

void Manager::Reload(const cancel::Token& token) {
  // A FIFO, a device or a huge file at the path is refused without waiting
  // or filling memory: the watcher must stay free to see the shutdown.
  auto read = fs::ReadRegularFile(configPath_, kMaxListBytes);
  if (!read) {
    if (read.error().kind == fs::ReadFailure::Kind::kMissing) {
      Swap({});
      // Forget the digest too, so a file restored with the very same bytes is
      // loaded again instead of leaving the set empty for good.
      failed_.clear();
      reported_.clear();
      {
        std::unique_lock lock(mu_);
        lastHash_ = Digest{};
      }
      Publish(status::MonitorList::Outcome::kMissing);
      return;
    }
    // Otherwise keep the current set; the file may be mid-rewrite or briefly
    // unreadable. The status says so: the monitors running are not what the
    // file now says.
    Publish(status::MonitorList::Outcome::kUnreadable, read.error().message);
    return;
  }
  const std::string& bytes = *read;

  Digest digest{};
  unsigned int len = 0;
  // Without a fetched method (a provider configuration without MD5), the
  // implicit fetch reports the same failure at every reload.
  const EVP_MD* md = md5_ ? md5_.get() : EVP_md5();
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, md, nullptr) != 1) return;
  {
    std::shared_lock lock(mu_);
    if (digest == lastHash_) {
      lock.unlock();
      // A build that failed for a passing reason (a lookup, a briefly
      // unreadable file) must not leave its monitor off until the next edit.
      RetryFailed(token);
      if (!token.Cancelled()) Publish(status::MonitorList::Outcome::kLoaded);
      return;
    }
  }

  auto entries = ParseEntries(bytes);
  if (!entries) {
    log::Printf("dbmanager: invalid config: {}", entries.error().message);
    Publish(status::MonitorList::Outcome::kInvalid, entries.error().message);
    return;
  }

  std::vector<Wanted> wanted;
  wanted.reserve(entries->list.size());
  for (const auto& e : entries->list) wanted.push_back({&e.driver, &e.url});
  auto made = BuildSideBySide(wanted, factory_, token, chores_);
  if (token.Cancelled()) {
    // Shutting down: the set is about to be emptied anyway.
    Discard(made);
    return;
  }

  std::vector<CollectorPtr> next;
  std::vector<size_t> positions;
  failed_.clear();
  RememberEntries(entries->list);
  for (size_t i = 0; i < entries->list.size(); i++) {
    const auto& e = entries->list[i];
    auto& built = made[i].collector;
    if (!built) {
      std::string why = text::MaskPassword(built.error().message, e.url);
      log::Printf("dbmanager: {}: {}", text::QuoteIfUnsafe(e.driver), text::QuoteIfUnsafe(why));
      // The status has room for the hint the log line's fixed form has not.
      reported_[i].buildError = ShownBuildError(built.error(), e.url);
      failed_.push_back({i, e.driver, e.url, std::move(why)});
      continue;
    }
    next.push_back(std::move(*built));
    positions.push_back(i);
    log::Printf("dbmanager: loaded {}", text::QuoteIfUnsafe(e.driver));
  }
  Install(std::move(next), std::move(positions));
  {
    std::unique_lock lock(mu_);
    lastHash_ = digest;
  }
  Publish(status::MonitorList::Outcome::kLoaded);
}

void Manager::RememberEntries(const std::vector<Entry>& entries) {
  reported_.clear();
  reported_.reserve(entries.size());
  for (const auto& e : entries) reported_.push_back({e.driver, text::MaskConnection(e.url), e.url, std::nullopt});
}

void Manager::Publish(status::MonitorList::Outcome outcome, std::string error) {
  status::ListReload r;
  {
    std::shared_lock lock(mu_);
    r.generation = generation_;
  }
  r.at = std::chrono::system_clock::now();
  r.outcome = outcome;
  r.error = std::move(error);
  if (outcome == status::MonitorList::Outcome::kLoaded) r.entries = reported_;
  std::lock_guard lock(reportMu_);
  report_ = std::move(r);
  reportReady_.store(true, std::memory_order_release);
}

std::optional<status::ListReload> Manager::TakeListReport() {
  if (!reportReady_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(reportMu_);
  reportReady_.store(false, std::memory_order_relaxed);
  return std::exchange(report_, std::nullopt);
}

void Manager::RetryFailed(const cancel::Token& token) {
  if (failed_.empty()) return;
  std::vector<Wanted> wanted;
  wanted.reserve(failed_.size());
  for (const auto& f : failed_) wanted.push_back({&f.driver, &f.url});
  auto made = BuildSideBySide(wanted, factory_, token, chores_);
  if (token.Cancelled()) {
    Discard(made);
    return;
  }

  std::vector<std::pair<size_t, CollectorPtr>> built;
  std::vector<Failed> still;
  for (size_t k = 0; k < failed_.size(); k++) {
    Failed& f = failed_[k];
    auto& collector = made[k].collector;
    if (!collector) {
      std::string why = text::MaskPassword(collector.error().message, f.url);
      if (why != f.lastError) {
        log::Printf("dbmanager: {}: {}", text::QuoteIfUnsafe(f.driver), text::QuoteIfUnsafe(why));
        if (f.position < reported_.size()) reported_[f.position].buildError = ShownBuildError(collector.error(), f.url);
        f.lastError = std::move(why);
      }
      still.push_back(std::move(f));
      continue;
    }
    log::Printf("dbmanager: loaded {}", text::QuoteIfUnsafe(f.driver));
    if (f.position < reported_.size()) reported_[f.position].buildError.reset();
    built.emplace_back(f.position, std::move(*collector));
  }
  failed_ = std::move(still);
  if (built.empty()) return;
  // Merged in file order; the collectors already active stay as they are.
  std::unique_lock lock(mu_);
  generation_++;
  for (auto& [position, collector] : built) {
    size_t at = std::upper_bound(positions_.begin(), positions_.end(), position) - positions_.begin();
    positions_.insert(positions_.begin() + static_cast<std::ptrdiff_t>(at), position);
    active_.insert(active_.begin() + static_cast<std::ptrdiff_t>(at), std::move(collector));
  }
}

void Manager::Swap(std::vector<CollectorPtr> list) {
  std::vector<size_t> positions(list.size());
  for (size_t i = 0; i < positions.size(); i++) positions[i] = i;
  Install(std::move(list), std::move(positions));
}

void Manager::Install(std::vector<CollectorPtr> list, std::vector<size_t> positions) {
  {
    std::unique_lock lock(mu_);
    active_.swap(list);
    positions_ = std::move(positions);
    generation_++;
  }
  // `list` now holds the old set; it is closed outside the lock.
  CloseSideBySide(list, chores_);
  const bool closedAny = !list.empty();
  list.clear();
  // A closed set leaves its clients' memory free in holes between what the
  // new set holds, which the allocator keeps: under a list rewritten again
  // and again RSS crept by a few per cent an hour. Handing those pages back
  // after each change keeps it flat, for a fraction of a millisecond on a
  // heap the size of the agent's.
  if (closedAny) ::malloc_trim(0);
  // A reload comes every 30 s, so the watcher's workers are not kept for the
  // next one; the passes keep one worker per collector beyond the first (the
  // caller runs one), and a set that shrank gives the rest back now.
  chores_.Shrink(0);
  passes_.Shrink(ActiveCount() > 0 ? ActiveCount() - 1 : 0);
}

std::vector<BuildOutcome> BuildSideBySide(const std::vector<Wanted>& wanted, const Factory& factory,
                                          const cancel::Token& token, workers::Pool& workers) {
  std::vector<BuildOutcome> made(wanted.size());
  auto build = [&](size_t i) {
    const auto start = std::chrono::steady_clock::now();
    made[i].collector = factory(*wanted[i].driver, *wanted[i].url, token);
    made[i].took = std::chrono::steady_clock::now() - start;
  };
  auto ran = workers.Run(wanted.size(), build, token);
  for (size_t i = 0; i < ran.size(); i++) {
    if (!ran[i]) made[i].collector = tl::unexpected(std::move(ran[i].error()));
  }
  return made;
}

std::string ShownBuildError(const Error& error, const std::string& url) {
  return text::MaskPassword(WithHint(error), url);
}

void CloseSideBySide(std::vector<CollectorPtr>& list, workers::Pool& workers) {
  // Under a token that never ends: every collector is closed, on a worker or
  // else on this thread once it is free.
  (void)workers.Run(list.size(), [&](size_t i) { list[i]->Close(); }, cancel::Token::Root());
}

std::vector<Manager::PassOutcome> RunPassesSideBySide(const std::vector<CollectorPtr>& list, const cancel::Token& token,
                                                      workers::Pool& workers) {
  std::vector<Manager::PassOutcome> out(list.size());
  if (list.empty() || token.Cancelled()) return out;
  // Every pass gets the same deadline, so a tick costs one pass limit however
  // many servers are silent.
  auto pass = cancel::Token::WithTimeout(token, collectors::kPassLimit);
  auto run = [&](size_t i) {
    const auto start = std::chrono::steady_clock::now();
    out[i].driver = list[i]->Name();
    out[i].status = list[i]->Collect(pass, out[i].readings);
    out[i].took = std::chrono::steady_clock::now() - start;
  };
  // The first pass runs on this thread; with a single monitor no thread is started.
  auto ran = workers.Run(list.size(), run, pass);
  for (size_t i = 0; i < ran.size(); i++) {
    if (ran[i]) continue;
    out[i].driver = list[i]->Name();
    out[i].status = Errf(ran[i].error().kind, "no thread to run the pass: {}", ran[i].error().message);
  }
  return out;
}

std::vector<Manager::PassOutcome> RunPassesInto(const std::vector<CollectorPtr>& list, const cancel::Token& token,
                                                workers::Pool& workers, aggregate::Window& window) {
  if (list.empty()) return {};
  window.SetDBDriver(DriverID(list.front()->Name()));
  auto outcomes = RunPassesSideBySide(list, token, workers);
  for (const auto& o : outcomes) window.AddDB(o.readings);
  return outcomes;
}

Manager::Passes Manager::Collect(const cancel::Token& token, aggregate::Window& window,
                                 const PassObserver& observe) {
  std::shared_lock lock(mu_);
  Passes passes;
  passes.generation = generation_;
  if (active_.empty()) return passes;
  passes.outcomes = RunPassesInto(active_, token, passes_, window);
  for (size_t i = 0; i < passes.outcomes.size(); i++) {
    auto& o = passes.outcomes[i];
    o.position = positions_[i];
    if (observe) observe(o.driver, o.took);
  }
  return passes;
}

size_t Manager::ActiveCount() const {
  std::shared_lock lock(mu_);
  return active_.size();
}

}  // namespace zelvora::dbmanager
