#include "cmd/agent/db_command.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include <unistd.h>

#include <cerrno>

#include "cmd/agent/input_reader.h"
#include "internal/config/config.h"
#include "internal/dbmanager/entries.h"
#include "internal/dbmanager/registry.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/mask.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/utf8.h"

namespace zelvora {
namespace {

constexpr std::string_view kUsage = "usage: zelvora db <add|remove|list> [args]\n";

// One line of standard input without its newline; a longer line than any
// connection string could be, or none at all, is refused.
Result<std::string> ReadURLLine() {
  constexpr size_t kMaxLine = 64 * 1024;
  auto in = input::ReadInput(STDIN_FILENO, kMaxLine, input::Until::kNewline);
  if (!in && in.error().kind == input::ReadFailure::Kind::kTooLong) {
    return Err("standard input: line longer than 64 KiB");
  }
  if (!in) return Errf("standard input: {}", text::SystemReason(in.error().err));
  std::string line = std::move(*in);
  // A line from a file written on another system ends in CR LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return Err("standard input: no URL given");
  return line;
}

// The list is handed verbatim to the engines, and a JSON writer would have
// to change what it cannot encode: a URL is stored exactly as given or not at
// all. Refuses text that is not UTF-8, a NUL and every control character but
// TAB (C0, DEL, C1). The reason names the position, never the text, which may
// hold a password.
Status CheckURL(std::string_view url) {
  for (size_t at = 0; at < url.size();) {
    text::UTF8Char c = text::DecodeUTF8(url.substr(at));
    if (c.width == 0) return Errf("not valid UTF-8 at byte {}", at + 1);
    if (c.rune == 0) return Errf("a NUL byte at byte {}", at + 1);
    if ((c.rune < 0x20 && c.rune != '\t') || (c.rune >= 0x7f && c.rune <= 0x9f)) {
      return Errf("control character {} at byte {}", text::Quote(url.substr(at, c.width)), at + 1);
    }
    at += c.width;
  }
  return {};
}

int Usage(std::string_view text) {
  fmt::print(stderr, "{}", text);
  return 1;
}

}  // namespace

int RunDBCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Usage(kUsage);

  std::string path = config::DBConfigPath();

  // Only "--db-config PATH" ahead of the sub-command is an option; anywhere
  // else the words are left to the sub-command, which ignores extras. Not a
  // flags::FlagSet: its grammar would also take "-db-config", "--db-config=PATH",
  // "-h" and "--", and answer a lone "--db-config" with its own complaint and
  // status 2, where this command has always named each of them as an unknown
  // sub-command and ended with status 1.
  size_t next = 0;
  if (args.size() >= 2 && args[0] == "--db-config") {
    path = args[1];
    next = 2;
  }
  if (next == args.size()) return Usage(kUsage);

  const std::string& command = args[next];
  size_t given = args.size() - next - 1;  // words after the sub-command
  int status = 0;
  if (command == "list") {
    status = DBList(path);
  } else if (command == "remove") {
    if (given < 1) return Usage("usage: zelvora db remove <driver>\n");
    status = DBRemove(path, args[next + 1]);
  } else if (command == "add") {
    if (given < 2) {
      return Usage(fmt::format(
          "usage: zelvora db add <driver> -      (the URL read from standard input)\n"
          "       zelvora db add <driver> <url>\n"
          "drivers: {}\n",
          dbmanager::SupportedNames()));
    }
    std::string url = args[next + 2];
    // "-" keeps the password out of the shell's history and out of the
    // process's command line, where any local user can read it.
    if (url == "-") {
      auto line = ReadURLLine();
      if (!line) {
        log::Printf("read URL: {}", line.error().message);
        return 1;
      }
      url = std::move(*line);
    }
    if (auto ok = CheckURL(url); !ok) {
      log::Printf("invalid URL: {}", ok.error().message);
      return 1;
    }
    status = DBAdd(path, args[next + 1], url);
  } else {
    fmt::print(stderr, "unknown db command {}\n", text::Quote(command));
    return 1;
  }
  return status;
}

int DBAdd(const std::string& path, const std::string& driver, const std::string& url) {
  auto entries = dbmanager::ReadEntries(path);
  if (!entries) {
    log::Printf("read config: {}", entries.error().message);
    return 1;
  }
  bool replaced = false;
  for (auto& e : entries->list) {
    if (e.driver == driver) {
      e.url = url;
      replaced = true;
      break;  // later monitors of the same driver are other servers
    }
  }
  if (!replaced) entries->list.push_back({driver, url});
  if (auto written = dbmanager::WriteEntries(path, *entries); !written) {
    log::Printf("write config: {}", written.error().message);
    return 1;
  }
  // The URL may carry a password, so only the driver is echoed.
  // Names and paths as given may hold a newline or an escape sequence.
  fmt::print("added {} \u2192 {}\n", text::QuoteIfUnsafe(driver), text::QuoteIfUnsafe(path));
  return 0;
}

int DBRemove(const std::string& path, const std::string& driver) {
  auto entries = dbmanager::ReadEntries(path);
  if (!entries) {
    log::Printf("read config: {}", entries.error().message);
    return 1;
  }
  // The kept list inherits wasNull, so removing from a missing file writes
  // "null" and emptying a real list writes "[]".
  dbmanager::EntryList kept{{}, entries->wasNull};
  for (auto& e : entries->list) {
    if (e.driver != driver) kept.list.push_back(std::move(e));
  }
  if (auto written = dbmanager::WriteEntries(path, kept); !written) {
    log::Printf("write config: {}", written.error().message);
    return 1;
  }
  fmt::print("removed {} from {}\n", text::QuoteIfUnsafe(driver), text::QuoteIfUnsafe(path));
  return 0;
}

int DBList(const std::string& path) {
  auto entries = dbmanager::ReadEntries(path);
  if (!entries) {
    log::Printf("read config: {}", entries.error().message);
    return 1;
  }
  if (entries->list.empty()) {
    fmt::print("no database monitors configured\n");
    return 0;
  }
  // The listing is for showing and pasting: passwords are masked as the log
  // masks them. The file itself is only read; its stored strings are seen by
  // reading the file.
  for (auto& e : entries->list) e.url = text::MaskConnection(e.url);
  fmt::print("{}\n", dbmanager::EncodeEntries(*entries));
  return 0;
}

}  // namespace zelvora
