/*
 * Checks the monitor list from bytes to entries, back to bytes, and through real files. The
 * parsing and encoding tests work in memory on tables of cases; the file tests run in a scratch
 * directory and cover which paths are read, which modes a write leaves and which files remain
 * afterwards. Two concerns run through them all: the two kinds of empty list must stay apart, and
 * error messages must explain a failure without repeating text that may hold a password.
 */
#include "internal/dbmanager/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir_test.h"

namespace zelvora::dbmanager {
namespace {

namespace fs = std::filesystem;

TEST(ParseEntriesTest, ReadsListsByTheFileRules) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Entry> want;
    bool wantNull;
  };
  // Each want list holds the fields as the handler last stored them. With "driver": "a" followed
  // by "Driver": "b", both keys point at the same field, so "b" overwrites "a". A key inside an
  // ignored value is met at a deeper nesting level and never points at a field, which is why
  // "extra" may hold its own "url" without changing the entry.
  const Case cases[] = {
      {"null is no list", "null", {}, true},
      {"null with blanks around", " \n null \n", {}, true},
      {"empty array is an empty list, not null", "[]", {}, false},
      {"one entry", R"([{"driver": "redis", "url": "redis://h:6379"}])", {{"redis", "redis://h:6379"}}, false},
      {"keys match without regard to case, extra keys ignored",
       R"([{"DRIVER": "redis", "Url": "x", "extra": 1}])",
       {{"redis", "x"}},
       false},
      {"later duplicate key wins, across spellings",
       R"([{"driver": "a", "url": "u1", "Driver": "b", "URL": "u2"}])",
       {{"b", "u2"}},
       false},
      {"missing key leaves the field empty", R"([{"driver": "sqlite"}, {}])", {{"sqlite", ""}, {"", ""}}, false},
      {"keys inside an ignored value are not fields",
       R"([{"driver": "a", "extra": {"url": "no", "driver": "no", "x": [{"url": "no"}, [1, {"driver": "no"}]]},
           "url": "yes"}])",
       {{"a", "yes"}},
       false},
      {"ignored value before the fields",
       R"([{"x": [{"driver": "no"}], "y": null, "z": true, "driver": "yes", "url": "u"}])",
       {{"yes", "u"}},
       false},
      {"entries keep file order, duplicates drivers allowed",
       R"([{"driver": "mysql", "url": "1"}, {"driver": "redis", "url": "2"}, {"driver": "mysql", "url": "3"}])",
       {{"mysql", "1"}, {"redis", "2"}, {"mysql", "3"}},
       false},
      {"escapes are decoded", R"([{"driver": "a", "url": "\u0026\u003c\n\"\\é"}])", {{"a", "&<\n\"\\\xc3\xa9"}}, false},
      {"a key that only looks like a field", R"([{"driver ": "no", "urls": "no", "driver": "d"}])", {{"d", ""}}, false},
      // Editors on some systems put a byte order mark first; it is not data.
      {"byte order mark skipped", "\xef\xbb\xbf[]", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEntries(c.in);
    // Stops the whole test, not just this case, because got holds no list to compare after a
    // failure.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->list, c.want);
    EXPECT_EQ(got->wasNull, c.wantNull);
  }
}

TEST(ParseEntriesTest, ListsTheKeysItSkipped) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<SkippedKey> want;
  };
  // Repeats are dropped per entry, not per file: the two "x" keys of entry 1 give one record,
  // while the "x" of entry 3 gives another. Entry 2 has only a known key and leaves no record, yet
  // it still counts towards the position.
  const Case cases[] = {
      {"a typo of driver", R"([{"drvier": "redis", "url": "u"}])", {{1, "drvier"}}},
      {"the fields in any case are not skipped", R"([{"DRIVER": "redis", "Url": "u"}])", {}},
      {"as written, blanks kept", R"([{"driver ": "no", "URLs": "no"}])", {{1, "driver "}, {1, "URLs"}}},
      {"keys inside a skipped value are not the entry's",
       R"([{"driver": "a", "extra": {"url": "no", "x": [{"driver": "no"}]}, "url": "yes"}])", {{1, "extra"}}},
      {"once per entry, each entry its own",
       R"([{"x": 1, "x": 2}, {"driver": "a"}, {"x": 3, "y": null}])", {{1, "x"}, {3, "x"}, {3, "y"}}},
      {"none in an empty list", "[]", {}},
      {"none in null", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a stale record so that the cases expecting nothing prove the list was cleared,
    // not merely left alone.
    std::vector<SkippedKey> skipped = {{9, "left from before"}};
    auto got = ParseEntries(c.in, &skipped);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(skipped, c.want);
  }
  // What is accepted stays the same: the typo leaves the driver empty, as before.
  auto typo = ParseEntries(R"([{"drvier": "redis", "url": "u"}])");
  ASSERT_TRUE(typo.has_value());
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(typo->list, (std::vector<Entry>{{"", "u"}}));
}

TEST(ParseEntriesTest, RejectsWhatIsNotAListOfObjects) {
  struct Case {
    const char* name;
    std::string in;
    std::string wantError;
  };
  // Entry numbers are 1-based and come about in two ways. In "[{}, null]" the null never joined
  // the list, so its number is the size 1 plus 1; in the "DRIVER" case the second object was
  // already added, so the size 2 is the number itself. Columns point at the offending character:
  // in "[] x" the x is column 4. The password cases contain the word "Secret", which the loop
  // searches for.
  const Case cases[] = {
      {"empty file", "", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"blank file", "  \n", "unexpected end of input"},
      {"object at top level", "{}", "the top level must be an array or null, not an object"},
      {"number at top level", "42", "the top level must be an array or null, not a number"},
      {"string at top level", R"("x")", "the top level must be an array or null, not a string"},
      {"boolean at top level", "true", "the top level must be an array or null, not a boolean"},
      {"number in the list", "[1]", "entry 1 must be an object, not a number"},
      {"null in the list", "[{}, null]", "entry 2 must be an object, not null"},
      {"array in the list", "[[]]", "entry 1 must be an object, not an array"},
      {"number as url", R"([{"url": 5}])", R"(entry 1: "url" must be a string, not a number)"},
      {"object as driver, named as written", R"([{}, {"DRIVER": {}}])", R"(entry 2: "DRIVER" must be a string, not an object)"},
      {"array as url", R"([{"url": []}])", R"(entry 1: "url" must be a string, not an array)"},
      {"null as url", R"([{"url": null}])", R"(entry 1: "url" must be a string, not null)"},
      {"trailing comma", R"([{"driver": "a",}])", "parse error at line 1, column 17"},
      {"unterminated", R"([{"driver": "a")", "unexpected end of input"},
      {"text after the value", "[] x", "parse error at line 1, column 4"},
      {"position on a later line", "[\n  {\n    \"driver\" \"a\"\n  }\n]", "parse error at line 3, column"},
      {"bare word", "nul", "parse error at line 1"},
      {"what was read is left out", "[{\"url\": \"postgres://u:Sup3rSecret\t\"}]",
       "parse error at line 1, column 35: syntax error while parsing value - invalid string: control "
       "character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"a file cut short inside a password", "[{\"url\": \"redis://:Sup3rSecret",
       "parse error at line 1, column 31: syntax error while parsing value - invalid string: missing closing quote"},
      {"a backslash in a password", "[{\"url\": \"redis://:Sup3r\\Secret@h\"}]",
       "syntax error while parsing value - invalid string: forbidden character after backslash"},
      {"the expected token is kept", "[{\"url\" 1}]",
       "parse error at line 1, column 9: syntax error while parsing object separator - unexpected "
       "number literal; expected ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEntries(c.in);
    ASSERT_FALSE(got.has_value());
    // Looks for a part of the message, as some cases give only its beginning or its end.
    EXPECT_NE(got.error().message.find(c.wantError), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("[json.exception"), std::string::npos) << got.error().message;
    // Needed beside the search for "Secret": the backslash case fails at the S, before that word
    // has been read in full, so an excerpt there would show only by its "last read" label.
    EXPECT_EQ(got.error().message.find("last read"), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("Secret"), std::string::npos) << got.error().message;
  }
}

TEST(EncodeEntriesTest, WritesTheExactLayout) {
  struct Case {
    const char* name;
    EntryList in;
    std::string want;
  };
  const Case cases[] = {
      {"no list", {{}, true}, "null"},
      {"emptied list", {{}, false}, "[]"},
      {"one entry",
       {{{"redis", "redis://localhost:6379"}}, false},
       "[\n  {\n    \"driver\": \"redis\",\n    \"url\": \"redis://localhost:6379\"\n  }\n]"},
      {"two entries",
       {{{"mysql", "u:p@tcp(h:3306)/"}, {"sqlite", "/var/db.sqlite"}}, true},
       "[\n  {\n    \"driver\": \"mysql\",\n    \"url\": \"u:p@tcp(h:3306)/\"\n  },\n"
       "  {\n    \"driver\": \"sqlite\",\n    \"url\": \"/var/db.sqlite\"\n  }\n]"},
      {"html characters and controls escaped",
       {{{"a<b>", "x?a=1&b=\"2\"\\\n"}}, false},
       "[\n  {\n    \"driver\": \"a\\u003cb\\u003e\",\n    \"url\": \"x?a=1\\u0026b=\\\"2\\\"\\\\\\n\"\n  }\n]"},
      {"non-ASCII kept as UTF-8", {{{"d", "caf\xc3\xa9"}}, false}, "[\n  {\n    \"driver\": \"d\",\n    \"url\": \"caf\xc3\xa9\"\n  }\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeEntries(c.in), c.want);
  }
}

TEST(EncodeEntriesTest, ReadsBackWhatItWrote) {
  // A list with entries must have wasNull false here. The flag is not written for such a list, so
  // a true value would come back as false and fail the comparison.
  const EntryList lists[] = {
      {{}, true},
      {{}, false},
      {{{"redis", "redis://:p&w@h/0"}, {"", ""}, {"mongodb", "mongodb://h/?a=<1>\t\x01"}}, false},
  };
  for (const EntryList& in : lists) {
    std::string bytes = EncodeEntries(in);
    SCOPED_TRACE(bytes);
    auto back = ParseEntries(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->list, in.list);
    EXPECT_EQ(back->wasNull, in.wasNull);
  }
}

using EntriesFileTest = testsupport::ScratchDirTest;

TEST_F(EntriesFileTest, ReadsFilesAndReportsWhyNot) {
  WriteFile(Path("null.json"), "null");
  WriteFile(Path("empty.json"), "");
  WriteFile(Path("one.json"), R"([{"driver": "redis", "url": "x"}])");
  WriteFile(Path("plain"), "");
  fs::create_directory(Path("dir.json"));
  // Nothing ever writes to this FIFO, so a reader that waited for a writer would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0600), 0);
  std::string oversized = "[]";
  // Padding with blanks keeps the text valid JSON, so the size, one byte over the cap, is the only
  // ground for refusing it.
  oversized.resize(kMaxListBytes + 1, ' ');
  WriteFile(Path("big.json"), oversized);

  struct Case {
    const char* name;
    std::string file;
    bool wantOK;
    size_t wantCount;
    bool wantNull;
    std::string wantError;
  };
  // A missing file counts as no list, but a path that runs through a regular file is an error,
  // although nothing exists there either. The count and the null flag are compared only for cases
  // that succeed, the error text only for those that fail.
  const Case cases[] = {
      {"missing file is no list", Path("missing.json"), true, 0, true, ""},
      {"null file is no list", Path("null.json"), true, 0, true, ""},
      {"one entry", Path("one.json"), true, 1, false, ""},
      {"empty file is a parse error", Path("empty.json"), false, 0, false, "unexpected end of input"},
      {"directory", Path("dir.json"), false, 0, false, "read " + Path("dir.json") + ": is a directory"},
      {"parent is a regular file", Path("plain/x.json"), false, 0, false,
       "open " + Path("plain/x.json") + ": not a directory"},
      {"FIFO", Path("fifo.json"), false, 0, false, "read " + Path("fifo.json") + ": not a regular file"},
      {"endless device", "/dev/zero", false, 0, false, "read /dev/zero: not a regular file"},
      {"over the size cap", Path("big.json"), false, 0, false, "read " + Path("big.json") + ": larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadEntries(c.file);
    // The message is picked by a condition because the mismatch may be an unexpected success,
    // which has no error to print.
    ASSERT_EQ(got.has_value(), c.wantOK) << (got ? "" : got.error().message);
    if (c.wantOK) {
      EXPECT_EQ(got->list.size(), c.wantCount);
      EXPECT_EQ(got->wasNull, c.wantNull);
    } else {
      EXPECT_NE(got.error().message.find(c.wantError), std::string::npos) << got.error().message;
    }
  }
}

TEST_F(EntriesFileTest, UnreadableFileIsAnError) {
  // Root can open a file of mode 0000, so the read below would succeed and the test would fail for
  // no fault of the reader.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  WriteFile(Path("secret.json"), "[]", 0000);
  auto got = ReadEntries(Path("secret.json"));
  ASSERT_FALSE(got.has_value());
  // The whole message is compared: "open" shows that the failure came before any byte was read.
  EXPECT_EQ(got.error().message, "open " + Path("secret.json") + ": permission denied");
}

TEST_F(EntriesFileTest, WritesBytesAndModes) {
  const EntryList one{{{"redis", "r://h?a=1&b=2"}}, false};
  const std::string oneBytes =
      "[\n  {\n    \"driver\": \"redis\",\n    \"url\": \"r://h?a=1\\u0026b=2\"\n  }\n]";
  // The umask limits the mode a new directory gets, so the chmod that follows sets the exact 0700
  // checked after the loop.
  fs::create_directory(Path("private"));
  ::chmod(Path("private").c_str(), 0700);
  WriteFile(Path("kept644.json"), "old", 0644);
  // The old text is 31 bytes and the new one, "[]", only 2, so any remainder of the old content
  // would show in the byte comparison.
  WriteFile(Path("kept640.json"), "old old old old old old old old", 0640);

  struct Case {
    const char* name;
    std::string file;
    EntryList list;
    std::string wantBytes;
    mode_t wantMode;
  };
  // Each case writes to a path of its own. A new case must also add its file to the directory
  // listings at the end of the test.
  const Case cases[] = {
      {"new file is 0600", Path("new.json"), one, oneBytes, 0600},
      {"existing 0644 kept", Path("kept644.json"), one, oneBytes, 0644},
      {"existing 0640 kept, longer old content gone", Path("kept640.json"), {{}, false}, "[]", 0640},
      {"no list written as null", Path("null.json"), {{}, true}, "null", 0600},
      {"inside an existing directory", Path("private/db.json"), one, oneBytes, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = WriteEntries(c.file, c.list);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(ReadFile(c.file), c.wantBytes);
    EXPECT_EQ(ModeOf(c.file), c.wantMode);
    auto back = ReadEntries(c.file);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Only the entries are compared here; which kind of empty list was written is already settled
    // by the bytes, "null" or "[]".
    EXPECT_EQ(back->list, c.list.list);
  }
  EXPECT_EQ(ModeOf(Path("private")), 0700u) << "an existing directory keeps its mode";
  // The full listing shows that the writes left no temporary file beside the targets.
  EXPECT_EQ(Names(Dir()),
            (std::vector<std::string>{"kept640.json", "kept644.json", "new.json", "null.json", "private"}));
  EXPECT_EQ(Names(Path("private")), std::vector<std::string>{"db.json"});
}

}  // namespace
}  // namespace zelvora::dbmanager
