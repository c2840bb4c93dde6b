#include "internal/dbmanager/manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <thread>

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
  Reload();
  cancel::Ticker ticker(period);
  for (;;) {
    if (ticker.Next(wake)) {
      Reload();
    } else if (!token.Cancelled()) {
      wake = renew();
      Reload();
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

void Manager::Reload() {
  // A FIFO, a device or a huge file at the path is refused without waiting
  // or filling memory: the watcher must stay free to see the shutdown.
  auto read = fs::ReadRegularFile(configPath_, kMaxListBytes);
  if (!read) {
    if (read.error().kind == fs::ReadFailure::Kind::kMissing) {
      Swap({});
      // Forget the digest too, so a file restored with the very same bytes is
      // loaded again instead of leaving the set empty for good.
      failed_.clear();
      std::unique_lock lock(mu_);
      lastHash_ = Digest{};
    }
    // Otherwise keep the current set; the file may be mid-rewrite or briefly unreadable.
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
      RetryFailed();
      return;
    }
  }

  auto entries = ParseEntries(bytes);
  if (!entries) {
    log::Printf("dbmanager: invalid config: {}", entries.error().message);
    return;
  }

  std::vector<CollectorPtr> next;
  std::vector<size_t> positions;
  failed_.clear();
  for (size_t i = 0; i < entries->list.size(); i++) {
    const auto& e = entries->list[i];
    auto made = factory_(e.driver, e.url);
    if (!made) {
      std::string why = text::MaskPassword(made.error().message, e.url);
      log::Printf("dbmanager: {}: {}", text::QuoteIfUnsafe(e.driver), text::QuoteIfUnsafe(why));
      failed_.push_back({i, e.driver, e.url, std::move(why)});
      continue;
    }
    next.push_back(std::move(*made));
    positions.push_back(i);
    log::Printf("dbmanager: loaded {}", text::QuoteIfUnsafe(e.driver));
  }
  Install(std::move(next), std::move(positions));
  std::unique_lock lock(mu_);
  lastHash_ = digest;
}

void Manager::RetryFailed() {
  std::vector<std::pair<size_t, CollectorPtr>> built;
  for (auto it = failed_.begin(); it != failed_.end();) {
    auto made = factory_(it->driver, it->url);
    if (!made) {
      std::string why = text::MaskPassword(made.error().message, it->url);
      if (why != it->lastError) {
        log::Printf("dbmanager: {}: {}", text::QuoteIfUnsafe(it->driver), text::QuoteIfUnsafe(why));
        it->lastError = std::move(why);
      }
      ++it;
      continue;
    }
    log::Printf("dbmanager: loaded {}", text::QuoteIfUnsafe(it->driver));
    built.emplace_back(it->position, std::move(*made));
    it = failed_.erase(it);
  }
  if (built.empty()) return;
  // Merged in file order; the collectors already active stay as they are.
  std::unique_lock lock(mu_);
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
  }
  // `list` now holds the old set; it is closed outside the lock.
  CloseSideBySide(list);
}

void CloseSideBySide(std::vector<CollectorPtr>& list) {
  if (list.size() <= 1) {
    for (auto& c : list) c->Close();
    return;
  }
  std::vector<std::thread> closers;
  closers.reserve(list.size() - 1);
  for (size_t i = 1; i < list.size(); i++) closers.emplace_back([&c = list[i]] { c->Close(); });
  list[0]->Close();
  for (auto& t : closers) t.join();
}

std::vector<Manager::PassOutcome> RunPassesSideBySide(const std::vector<CollectorPtr>& list, const cancel::Token& token) {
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
  // The first pass runs here; with a single monitor no thread is started.
  std::vector<std::thread> helpers;
  helpers.reserve(list.size() - 1);
  for (size_t i = 1; i < list.size(); i++) helpers.emplace_back(run, i);
  run(0);
  for (auto& t : helpers) t.join();
  return out;
}

std::vector<Manager::PassOutcome> Manager::RunPasses(const cancel::Token& token) {
  std::shared_lock lock(mu_);
  return RunPassesSideBySide(active_, token);
}

void Manager::Collect(const cancel::Token& token, aggregate::Window& window, const PassObserver& observe) {
  std::shared_lock lock(mu_);
  if (active_.empty()) return;
  window.SetDBDriver(DriverID(active_.front()->Name()));
  for (const auto& o : RunPassesSideBySide(active_, token)) {
    window.AddDB(o.readings);
    if (observe) observe(o.driver, o.took);
  }
}

size_t Manager::ActiveCount() const {
  std::shared_lock lock(mu_);
  return active_.size();
}

}  // namespace zelvora::dbmanager
