/*
 * Gathers events from several threads under one mutex and turns them into the words a report at
 * the deadline needs. A failed open or an unreadable answer waits under the id of the thread that
 * met it, until CheckFailed on that same thread turns it into the server's entry in failures_. Now
 * and RefusedByAll read that list, while CommandOpenFailure and CommandUnreadable look up the
 * command thread's own entries. Until CommandBegins records which thread that is, Opening, Opened
 * and CommandSent leave the step alone.
 */
#include "internal/collectors/mongodb/trail.h"

#include <algorithm>

#include "internal/collectors/mongodb/reason.h"

namespace zelvora::collectors::mongodb {

void Trail::CommandBegins() {
  std::lock_guard lock(mu_);
  commandThread_ = std::this_thread::get_id();
  // What an earlier command left under this thread would otherwise be reported as this one's by
  // CommandOpenFailure and CommandUnreadable.
  openFailures_.erase(commandThread_);
  unreadable_.erase(commandThread_);
  step_ = "selecting a server";
  selecting_ = true;
}

void Trail::CommandSent(std::string_view command) {
  std::lock_guard lock(mu_);
  if (std::this_thread::get_id() != commandThread_) return;
  step_ = std::string(command);
  selecting_ = false;
}

void Trail::Opening(std::string_view hostAndPort) {
  std::lock_guard lock(mu_);
  if (std::this_thread::get_id() != commandThread_) return;
  openingHost_ = std::string(hostAndPort);
  step_ = "connecting to " + openingHost_;
  selecting_ = false;
}

void Trail::LookingUp(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = lookups_.find(host);
  if (it == lookups_.end()) it = lookups_.emplace(std::string(host), 0).first;
  // A count and not a flag, since two threads can look up one name at once: after two starts and
  // one end it stands at 1, and the name still counts as unanswered.
  it->second++;
}

void Trail::LookedUp(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = lookups_.find(host);
  if (it != lookups_.end() && --it->second <= 0) lookups_.erase(it);
}

void Trail::Opened() {
  std::lock_guard lock(mu_);
  // Without this, a check that fails after connecting would be worded with an older failed open of
  // the same thread.
  openFailures_.erase(std::this_thread::get_id());
  unreadable_.erase(std::this_thread::get_id());
  if (std::this_thread::get_id() != commandThread_) return;
  // The library's handshake, and the log-in when the string has credentials.
  step_ = "handshake and authentication with " + openingHost_;
}

void Trail::OpenFailed(Error reason, bool refused) {
  std::lock_guard lock(mu_);
  openFailures_[std::this_thread::get_id()] = FailedOpen{std::move(reason), refused};
}

void Trail::ServerSeen(std::string_view hostAndPort, std::string type, std::string setName) {
  std::lock_guard lock(mu_);
  seen_[std::string(hostAndPort)] = Seen{std::move(type), std::move(setName)};
}

void Trail::ExpectReplicaSet(std::string name) {
  std::lock_guard lock(mu_);
  wantedSet_ = std::move(name);
}

void Trail::ServerWatched(std::string_view hostAndPort) {
  std::lock_guard lock(mu_);
  watched_.emplace(hostAndPort);
}

void Trail::ServerLeftOut(std::string_view hostAndPort) {
  std::lock_guard lock(mu_);
  // Done before the early return below, so that a server never heard from also stops holding back
  // RefusedByAll.
  if (auto w = watched_.find(hostAndPort); w != watched_.end()) watched_.erase(w);
  auto seen = seen_.find(hostAndPort);
  // A server that never answered is explained by its failures.
  if (seen == seen_.end() || seen->second.type == "Unknown") return;
  Record(hostAndPort, LeftOut(hostAndPort, seen->second.type, seen->second.setName, wantedSet_).message);
}

void Trail::CheckFailed(std::string_view hostAndPort, const bson_error_t& error, std::optional<Error> explained) {
  std::lock_guard lock(mu_);
  std::string reason;
  if (auto open = openFailures_.find(std::this_thread::get_id()); open != openFailures_.end()) {
    // Copied out first, as erasing the entry ends the life of what it refers to. The erase makes
    // one failed open explain one check and no more.
    const bool refused = open->second.refused;
    reason = std::move(open->second.reason.message);
    openFailures_.erase(open);
    Record(hostAndPort, std::move(reason), refused);
    return;
  }
  if (auto refused = unreadable_.find(std::this_thread::get_id()); refused != unreadable_.end()) {
    reason = UnreadableAnswer(fmt::format("hello to {}", hostAndPort), refused->second, error).message;
    unreadable_.erase(refused);
  } else if (explained) {
    reason = std::move(explained->message);
  } else {
    reason = CheckFailure(hostAndPort, error).message;
  }
  Record(hostAndPort, std::move(reason));
}

// Overwrites the server's entry in place and gives it a new seq, which makes it the latest of all.
// The default for refused matters: a timeout recorded after a refusal clears the flag, and
// RefusedByAll then returns none.
void Trail::Record(std::string_view hostAndPort, std::string reason, bool refused) {
  const auto now = std::chrono::steady_clock::now();
  auto known = std::find_if(failures_.begin(), failures_.end(),
                            [&](const Failure& f) { return f.hostAndPort == hostAndPort; });
  if (known == failures_.end()) {
    failures_.push_back({std::string(hostAndPort), std::move(reason), ++seq_, refused, now});
  } else {
    known->reason = std::move(reason);
    known->seq = ++seq_;
    known->refused = refused;
    known->at = now;
  }
}

std::optional<Error> Trail::RefusedByAll(std::chrono::steady_clock::time_point since) const {
  std::lock_guard lock(mu_);
  // With nothing watched the loop would find no objection and report a refusal by nobody.
  if (watched_.empty()) return std::nullopt;
  std::vector<std::string> reasons;
  for (const auto& host : watched_) {
    auto f = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& x) { return x.hostAndPort == host; });
    if (f == failures_.end() || !f->refused || f->at < since) return std::nullopt;
    // The set is walked in sorted order, so a refusal by b:2 followed by one by a:1 still lists
    // a:1 first.
    reasons.push_back(f->reason);
  }
  return mongodb::RefusedByAll(reasons);
}

void Trail::AnswerUnreadable(std::string why) {
  std::lock_guard lock(mu_);
  unreadable_[std::this_thread::get_id()] = std::move(why);
}

void Trail::CheckSucceeded(std::string_view hostAndPort) {
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.hostAndPort == hostAndPort; });
}

Trail::Standing Trail::Now() const {
  std::lock_guard lock(mu_);
  // Before the first command step_ is empty, which is reported as selecting a server.
  Standing s{step_.empty() ? "selecting a server" : step_, selecting_ || step_.empty(), ""};
  // Failures only explain a pass still waiting for a usable server.
  if (!s.selecting) return s;
  auto latest = std::max_element(failures_.begin(), failures_.end(),
                                 [](const Failure& a, const Failure& b) { return a.seq < b.seq; });
  if (latest != failures_.end()) {
    s.lastFailure = latest->reason;
  } else if (!openFailures_.empty()) {
    // An opener failed and the library has yet to report its check as failed.
    s.lastFailure = openFailures_.begin()->second.reason.message;
  } else if (!lookups_.empty()) {
    // A name server that does not answer leaves no failure before the
    // deadline; the lookup it holds up is the step the selection is in.
    s.step += ": lookup " + lookups_.begin()->first;
  }
  return s;
}

std::optional<Error> Trail::CommandOpenFailure() const {
  std::lock_guard lock(mu_);
  auto open = openFailures_.find(commandThread_);
  if (open == openFailures_.end()) return std::nullopt;
  // A copy is returned and the entry stays, so asking twice gives the same answer until an open
  // succeeds or a new command begins.
  return open->second.reason;
}

std::optional<std::string> Trail::CommandUnreadable() const {
  std::lock_guard lock(mu_);
  auto refused = unreadable_.find(commandThread_);
  if (refused == unreadable_.end()) return std::nullopt;
  return refused->second;
}

}  // namespace zelvora::collectors::mongodb
