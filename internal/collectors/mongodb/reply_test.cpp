/*
 * Feeds hand-built BSON documents to the reply readers and compares the numbers that come out,
 * with no server or collector involved. Table entries carry a function that appends elements, and
 * Doc runs it on an empty document and frees the result. The truncation test works on bare doubles
 * around the limits of a 64-bit integer.
 */
#include "internal/collectors/mongodb/reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelvora::collectors::mongodb {
namespace {

// A document {"v": <value>} built by `append`.
class Doc {
 public:
  // A plain function pointer is enough because the lambdas in the tables capture nothing.
  explicit Doc(void (*append)(bson_t*)) {
    bson_init(&doc_);
    append(&doc_);
  }
  ~Doc() { bson_destroy(&doc_); }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

TEST(ToFloat64Test, ConvertsByWireTypeOnly) {
  struct Case {
    std::string name;
    void (*append)(bson_t*);
    double want;
  };
  // An int64 of 2^53 + 1 = 9007199254740993 has no exact double and rounds to 9007199254740992.
  // The absent and wrong-case keys give the same 0 as a value of the wrong type, so callers cannot
  // tell these apart.
  const std::vector<Case> cases = {
      {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "v", -25); }, -25},
      {"int32 extreme", [](bson_t* d) { BSON_APPEND_INT32(d, "v", INT32_MIN); }, -2147483648.0},
      {"int64", [](bson_t* d) { BSON_APPEND_INT64(d, "v", 25); }, 25},
      {"int64 rounded to nearest", [](bson_t* d) { BSON_APPEND_INT64(d, "v", (int64_t{1} << 53) + 1); },
       9007199254740992.0},
      {"int64 negative", [](bson_t* d) { BSON_APPEND_INT64(d, "v", INT64_MIN); }, -9223372036854775808.0},
      {"double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1234.9); }, 1234.9},
      {"text is not parsed", [](bson_t* d) { BSON_APPEND_UTF8(d, "v", "25"); }, 0},
      {"decimal",
       [](bson_t* d) {
         bson_decimal128_t dec;
         bson_decimal128_from_string("25", &dec);
         BSON_APPEND_DECIMAL128(d, "v", &dec);
       },
       0},
      {"boolean", [](bson_t* d) { BSON_APPEND_BOOL(d, "v", true); }, 0},
      {"date", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 1000); }, 0},
      {"null", [](bson_t* d) { BSON_APPEND_NULL(d, "v"); }, 0},
      {"timestamp", [](bson_t* d) { BSON_APPEND_TIMESTAMP(d, "v", 7, 1); }, 0},
      {"document",
       [](bson_t* d) {
         // The child must be closed with the matching end call before the parent is used again.
         // Its inner "v" of 5 must not be found, since the search stays on the top level.
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "v", &child);
         BSON_APPEND_INT32(&child, "v", 5);
         bson_append_document_end(d, &child);
       },
       0},
      {"absent", [](bson_t* d) { BSON_APPEND_INT32(d, "w", 5); }, 0},
      {"key matched by case", [](bson_t* d) { BSON_APPEND_INT32(d, "V", 5); }, 0},
      {"a repeated key counts last",
       [](bson_t* d) {
         // The two copies differ in type as well as value, so 2.5 shows that the last one decides
         // both.
         BSON_APPEND_INT32(d, "v", 1);
         BSON_APPEND_DOUBLE(d, "v", 2.5);
       },
       2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(c.append);
    // Compared exactly, without a tolerance, because each expected value is the very double the
    // conversion must give.
    EXPECT_EQ(ToFloat64(doc.get(), "v"), c.want);
  }
}

TEST(ReadConnectionsTest, OnlyANestedDocumentCountsAndItsLastCopyWins) {
  struct Case {
    std::string name;
    void (*append)(bson_t*);
    std::optional<Connections> want;
  };
  const std::vector<Case> cases = {
      {"both counters",
       [](bson_t* d) {
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "connections", &child);
         BSON_APPEND_INT32(&child, "current", 5);
         BSON_APPEND_DOUBLE(&child, "available", 15.5);
         bson_append_document_end(d, &child);
       },
       Connections{5, 15.5}},
      {"a counter missing or of another type reads 0",
       [](bson_t* d) {
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "connections", &child);
         BSON_APPEND_UTF8(&child, "current", "7");
         bson_append_document_end(d, &child);
       },
       Connections{0, 0}},
      {"not a document", [](bson_t* d) { BSON_APPEND_INT32(d, "connections", 5); }, std::nullopt},
      {"absent", [](bson_t* d) { BSON_APPEND_INT32(d, "current", 5); }, std::nullopt},
      {"a later copy that is not a document",
       [](bson_t* d) {
         // The good document comes first and the null last. The null wins, so the result is empty
         // and does not fall back to the earlier copy.
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "connections", &child);
         BSON_APPEND_INT32(&child, "current", 5);
         bson_append_document_end(d, &child);
         BSON_APPEND_NULL(d, "connections");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(c.append);
    auto got = ReadConnections(doc.get());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // An expected empty result ends here, as there are no counters to compare.
    if (!got) continue;
    EXPECT_EQ(got->current, c.want->current);
    EXPECT_EQ(got->available, c.want->available);
  }
}

TEST(TruncateToUint64Test, DropsTheFractionAndHoldsAtTheLargestValue) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(TruncateToUint64(0.9), 0u);
  EXPECT_EQ(TruncateToUint64(1000.5), 1000u);
  EXPECT_EQ(TruncateToUint64(9223372036854775808.0), uint64_t{1} << 63);
  // This is 2^64 - 2048, the largest double below 2^64, since doubles in that range lie 2048
  // apart. It must still convert exactly, while the next one, 2^64 itself, is held at the maximum.
  EXPECT_EQ(TruncateToUint64(18446744073709549568.0), uint64_t{18446744073709549568u});
  EXPECT_EQ(TruncateToUint64(18446744073709551616.0), kMax);
  EXPECT_EQ(TruncateToUint64(1e30), kMax);
  EXPECT_EQ(TruncateToUint64(std::numeric_limits<double>::infinity()), kMax);
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
