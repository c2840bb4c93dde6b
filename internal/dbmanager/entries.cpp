#include "internal/dbmanager/entries.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/platform/fs/atomic_write.h"
#include "internal/platform/fs/file.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace zelvora::dbmanager {
namespace {

using Json = nlohmann::json;

// What the reader may say after "; expected ": its own token names, never
// text from the file.
constexpr std::string_view kTokenNames[] = {
    "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
    "number literal", "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input",
    "'[', '{', or a literal", "unknown token",
};

std::string SyntaxErrorText(std::string_view what) {
  // what() starts with "[json.exception.parse_error.101] ", then the line,
  // the column and the reason; a lexer failure adds "; last read: '<the
  // text read>'", which may be half a password, and may end with
  // "; expected <token>".
  if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
  auto excerpt = what.find("; last read: '");
  if (excerpt == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, excerpt));
  for (std::string_view name : kTokenNames) {
    std::string tail = "'; expected " + std::string(name);
    if (what.size() >= excerpt + tail.size() && what.substr(what.size() - tail.size()) == tail) {
      out += tail.substr(1);
      break;
    }
  }
  return out;
}

// Builds the entry list from parser events. nlohmann's DOM cannot be used:
// it would either sort keys or keep a repeated key at its first position, and
// the later of two equal keys has to win.
class EntriesHandler {
 public:
  // The list, valid once parsing succeeded.
  EntryList Take() { return std::move(result_); }
  // The keys skipped, valid once parsing succeeded.
  std::vector<SkippedKey> TakeSkipped() { return std::move(skipped_); }
  // Set when parsing stopped on an error.
  const std::string& Error() const { return error_; }

  bool null() { return Scalar("null"); }
  bool boolean(bool) { return Scalar("a boolean"); }
  bool number_integer(Json::number_integer_t) { return Scalar("a number"); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar("a number"); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar("a number"); }
  bool binary(Json::binary_t&) { return Scalar("a binary value"); }

  bool string(Json::string_t& s) {
    if (depth_ == kInEntry && field_ != nullptr) {
      *field_ = std::move(s);
      field_ = nullptr;
      return true;
    }
    return Scalar("a string");
  }

  bool start_object(std::size_t) {
    if (depth_ == kTop) return Fail("the top level must be an array or null, not an object");
    if (depth_ == kInList) result_.list.emplace_back();
    if (depth_ == kInEntry && field_ != nullptr) return WrongField("an object");
    ++depth_;
    return true;
  }

  bool key(Json::string_t& k) {
    if (depth_ != kInEntry) return true;  // inside a value that is being skipped
    keyName_ = k;
    field_ = nullptr;
    if (text::EqualFoldASCII(k, "driver")) field_ = &result_.list.back().driver;
    if (text::EqualFoldASCII(k, "url")) field_ = &result_.list.back().url;
    if (field_ == nullptr) Skipped(k);
    return true;
  }

  bool end_object() {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == kInList) return WrongElement("an array");
    if (depth_ == kInEntry && field_ != nullptr) return WrongField("an array");
    ++depth_;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return Fail(SyntaxErrorText(ex.what()));
  }

 private:
  // Nesting levels that matter; anything deeper belongs to an ignored key.
  static constexpr int kTop = 0;
  static constexpr int kInList = 1;
  static constexpr int kInEntry = 2;

  void Skipped(const std::string& k) {
    const size_t entry = result_.list.size();
    auto& skipped = skipped_;
    for (auto it = skipped.rbegin(); it != skipped.rend() && it->entry == entry; ++it) {
      if (it->key == k) return;
    }
    skipped.push_back({entry, k});
  }

  // `kind` names the value with its article: "null", "a number".
  bool Scalar(std::string_view kind) {
    if (depth_ == kTop) {
      if (kind == "null") {
        result_.wasNull = true;
        return true;
      }
      return Fail(fmt::format("the top level must be an array or null, not {}", kind));
    }
    if (depth_ == kInList) return WrongElement(kind);
    if (depth_ == kInEntry && field_ != nullptr) return WrongField(kind);
    return true;  // the value of an ignored key
  }

  bool WrongElement(std::string_view what) {
    return Fail(fmt::format("entry {} must be an object, not {}", result_.list.size() + 1, what));
  }

  bool WrongField(std::string_view what) {
    return Fail(
        fmt::format("entry {}: {} must be a string, not {}", result_.list.size(), text::Quote(keyName_), what));
  }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  EntryList result_;
  std::vector<SkippedKey> skipped_;
  int depth_ = kTop;
  std::string* field_ = nullptr;  // where the value after the current key goes, if anywhere
  std::string keyName_;           // the current key as written, for errors
  std::string error_;
};

}  // namespace

Result<EntryList> ParseEntries(std::string_view bytes, std::vector<SkippedKey>* skipped) {
  if (skipped != nullptr) skipped->clear();
  EntriesHandler handler;
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &handler);
  } catch (const Json::exception& ex) {
    return Err(SyntaxErrorText(ex.what()));
  }
  if (!ok) return Err(handler.Error().empty() ? "invalid JSON" : handler.Error());
  if (skipped != nullptr) *skipped = handler.TakeSkipped();
  return handler.Take();
}

Result<EntryList> ReadEntries(const std::string& path, std::vector<SkippedKey>* skipped) {
  if (skipped != nullptr) skipped->clear();
  // The list holds passwords: a link another user planted is not read
  // through, whether or not the kernel protects links on this machine.
  ZELVORA_TRY(fs::CheckLinksFollowable(path));
  auto bytes = fs::ReadRegularFile(path, kMaxListBytes);
  if (!bytes) {
    if (bytes.error().kind == fs::ReadFailure::Kind::kMissing) return EntryList{{}, true};
    return Err(std::move(bytes.error().message));
  }
  return ParseEntries(*bytes, skipped);
}

std::string EncodeEntries(const EntryList& entries) {
  if (entries.list.empty()) return entries.wasNull ? "null" : "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < entries.list.size(); ++i) {
    out += "  {\n    \"driver\": ";
    zelvora::json::AppendQuoted(out, entries.list[i].driver);
    out += ",\n    \"url\": ";
    zelvora::json::AppendQuoted(out, entries.list[i].url);
    out += i + 1 < entries.list.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

Status WriteEntries(const std::string& path, const EntryList& entries) {
  // Only the db command writes the list, which holds passwords: a new file is
  // for its owner alone.
  return fs::WriteFileAtomically(path, EncodeEntries(entries), 0600);
}

}  // namespace zelvora::dbmanager
