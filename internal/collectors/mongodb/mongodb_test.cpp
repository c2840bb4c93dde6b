#include "internal/collectors/mongodb/mongodb.h"

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "internal/dbmanager/manager.h"
#include "internal/platform/log/log.h"

namespace zelvora::collectors::mongodb {
namespace {

// A document {"v": <value>} built by `append`.
class Doc {
 public:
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
         BSON_APPEND_INT32(d, "v", 1);
         BSON_APPEND_DOUBLE(d, "v", 2.5);
       },
       2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(c.append);
    EXPECT_EQ(toFloat64(doc.get(), "v"), c.want);
  }
}

TEST(FactoryTest, BuildsTheCollectorAndRefusesMalformedStrings) {
  auto built = dbmanager::newCollector("mongodb", "mongodb://127.0.0.1:1/");
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ((*built)->Name(), "mongodb");
  EXPECT_EQ(dbmanager::driverID((*built)->Name()), 4);
  (*built)->Close();

  auto refused = dbmanager::newCollector("mongodb", "mongodb://u:pw@h?tls=true");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error parsing uri: must have a / before the query ?");
}

TEST(FactoryTest, ConstructorErrorsAreLoggedWithThePasswordMasked) {
  char tmpl[] = "/tmp/zelvora-mongo-list-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string list = (dir / "databases.json").string();
  // The host item repeats the password, so the error text carries it.
  std::ofstream(list) << R"([{"driver":"mongodb","url":"mongodb://admin:hunter2@db:hunter2/"},)"
                      << R"({"driver":"mongodb","url":"mongodb://127.0.0.1:1/"}])";
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  {
    dbmanager::Manager manager(list);
    manager.reload();
    EXPECT_EQ(manager.ActiveCount(), 1u);
  }
  log::SetSinkForTest({});
  std::filesystem::remove_all(dir);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(dbmanager: mongodb: error parsing uri: invalid host "db:xxxxx": )"
                          R"(port must be an integer: parsing "xxxxx": invalid syntax)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("dbmanager: loaded mongodb"), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
