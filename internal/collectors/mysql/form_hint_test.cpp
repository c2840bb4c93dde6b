#include "internal/collectors/mysql/form_hint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/collectors/mysql/mysql.h"

namespace zelvora::collectors::mysql {
namespace {

constexpr std::string_view kPassword = "s3cret-pw";

// Which strings get which hint, and which get none: the MySQL form itself,
// valid or not, never does.
TEST(MySQLFormHintTest, NamesTheFormAStringIsWrittenIn) {
  struct Case {
    std::string dsn;
    std::string want;  // a piece of the hint; empty: no hint
  };
  const std::vector<Case> cases = {
      {"mysql://app:s3cret-pw@db.example:3306/", "not a URL"},
      {"mysql://db.example:3306/app", "not a URL"},
      {"mariadb://app@db.example/app?tls=true", "not a URL"},
      {"postgres://app:s3cret-pw@db.example:5432/app", "not a URL"},
      {"mongodb+srv://app:s3cret-pw@cluster.example/", "not a URL"},
      {"host=db.example port=5432 user=app password=s3cret-pw", "not a list of settings"},
      {"user=app", "not a list of settings"},
      {"app:s3cret-pw@db.example:3306/app", "go inside tcp()"},
      {"app@127.0.0.1/app", "go inside tcp()"},
      {"localhost:3306/", "go inside tcp()"},
      // The MySQL form, valid or not.
      {"", ""},
      {"/", ""},
      {"app:s3cret-pw@tcp(db.example:3306)/app?tls=true", ""},
      {"app:s3cret-pw@unix(/run/mysqld/mysqld.sock)/app", ""},
      {"app:s3cret-pw@tcp(db.example:3306/app", ""},
      {"app:s3cret-pw@tcp(db.example)/app?parseTime=maybe", ""},
      {"app:s3cret-pw@foo/app", ""},
      {"tcp6/", ""},
      // A password holding "=", "://" or "." is no sign of another form.
      {"app:a=b@tcp(h)/", ""},
      {"app:x://y@tcp(h)/", ""},
      {"app:p.w@tcp(h)/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const std::string hint = FormHint(c.dsn);
    if (c.want.empty()) {
      EXPECT_EQ(hint, "");
      continue;
    }
    EXPECT_NE(hint.find(c.want), std::string::npos) << hint;
    EXPECT_NE(hint.find(kExpectedForm), std::string::npos) << hint;
    EXPECT_EQ(hint.find(kPassword), std::string::npos) << hint;
  }
}

// New keeps the parser's error text as it is (the log line shows it) and
// carries the hint beside it.
TEST(MySQLFormHintTest, NewKeepsTheParsersTextAndAddsTheHint) {
  struct Case {
    std::string dsn;
    std::string message;
    bool hinted;
  };
  const std::vector<Case> cases = {
      {"mysql://app:s3cret-pw@db.example:3306/", "default addr for network 'db.example:3306' unknown", true},
      {"host=db.example user=app password=s3cret-pw", "invalid DSN: missing the slash separating the database name",
       true},
      {"app@tcp(h)/?parseTime=maybe", "invalid bool value: maybe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto made = New(c.dsn);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.message);
    EXPECT_EQ(made.error().hint, FormHint(c.dsn));
    EXPECT_EQ(made.error().hint.empty(), !c.hinted);
    EXPECT_EQ(WithHint(made.error()), c.hinted ? c.message + "; " + made.error().hint : c.message);
  }
}

}  // namespace
}  // namespace zelvora::collectors::mysql
