// A small Redis client: one connection to one server (TCP, TCP in TLS, or
// a Unix-domain socket), set up with HELLO and the optional AUTH, SELECT and
// CLIENT SETNAME before its first command, kept between commands while it is
// healthy and within its idle and age limits, replaced when broken, and
// commands repeated after transient failures with a randomised, growing pause.
//
// Time: a command runs under the caller's token. Each step of it (opening a
// connection with its lookup and TLS handshake, each write and each read,
// set-up commands included, the pause before another attempt) ends at its own
// limit counted from its start or at the token's deadline, whichever comes
// first, and at once when the token is cancelled; once the token has ended no
// new attempt begins. So a server that answers every step slowly holds a
// command no longer than the token allows.
//
// Threads: a collector makes one call at a time, so the client keeps at most
// one connection between commands. Do may still run on several threads at
// once: a command that finds the kept connection taken opens one of its own,
// closed when it is done. Close may be called from any thread, once the
// caller no longer needs results; it does not wait for commands in progress,
// which then fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/collectors/redis/resp/reply.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::resp {

using Duration = std::chrono::steady_clock::duration;

struct Options {
  // Where: a TCP host and port (the host without brackets), or a socket path.
  bool unixSocket = false;
  std::string host = "localhost";
  std::string port = "6379";
  std::string path;
  // TCP only: wrap the stream in TLS and check the server's certificate for
  // `serverName` against the system's trusted authorities.
  bool tls = false;
  std::string serverName;

  // Credentials are sent only when `password` is not empty; an empty user
  // name then stands for the default user.
  std::string username;
  std::string password;
  int64_t db = 0;  // SELECTed when above 0
  int64_t protocol = 3;
  std::string clientName;  // CLIENT SETNAME when not empty

  int maxRetries = 3;  // repeats after the first attempt; 0 for none
  Duration minRetryBackoff = std::chrono::milliseconds(8);  // zero: no pause
  Duration maxRetryBackoff = std::chrono::milliseconds(512);  // zero: no pause

  // Limits of single steps; zero means none.
  Duration dialTimeout = std::chrono::seconds(3);
  Duration readTimeout = std::chrono::seconds(3);
  Duration writeTimeout = std::chrono::seconds(3);

  int maxIdleConns = 0;  // below 0: the connection is closed after each command
  Duration connMaxIdleTime = std::chrono::minutes(30);  // zero: never closed for idleness
  Duration connMaxLifetime = Duration::zero();          // zero: never closed for age

  // Receives each diagnostic line ("redis: " and a timestamp first, newline
  // last); standard error when empty.
  std::function<void(std::string_view line)> diagnostics;
};

struct ConnStats {
  int open = 0;         // connections open now, kept or in use
  int idle = 0;         // of which kept between commands (0 or 1)
  uint64_t opened = 0;  // connections opened and set up so far
};

class Client {
 public:
  // Contacts nobody: the connection is opened by the first command.
  explicit Client(Options options);
  // Closes the client if Close was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and returns its reply. An error reply, a failed
  // connection or set-up, a reply other than `expect` asks for, and the end
  // of the token (its deadline or its cancellation) are errors. An error's
  // text opens with the step that failed: the dial or TLS handshake with its
  // address, the command being exchanged ("HELLO", "SELECT 2", "INFO"), or
  // "authentication refused" for a refused login; then the server's words or
  // the transport's reason ("unreadable answer: …" for bytes that are no reply).
  [[nodiscard]] Result<Reply> Do(const cancel::Token& token, std::span<const std::string_view> args,
                                 Expect expect = Expect::kAny);

  // Closes the kept connection at once, without sending anything, and ends
  // commands in progress. Later commands fail. Calling it again does nothing.
  void Close();

  [[nodiscard]] ConnStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvora::resp
