/*
 * Checks the wording and the verdict of the TLS file checks against real files in a temporary
 * directory. SetUp makes one acceptable file and several that must be refused; one test passes
 * them straight to CheckTLSFile, the other puts them in a connection string and goes through
 * CheckConnectionString. Both walk a table in which an empty wanted text means the file is
 * accepted.
 */
#include "internal/collectors/mongodb/tls_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "internal/collectors/mongodb/uri.h"

namespace zelvora::collectors::mongodb {
namespace {

class TLSFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/zelvora-tls-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0700), 0);
    // Sparse: one byte past the bound costs no disk.
    std::ofstream(dir_ + "/big.pem").close();
    // The bound itself is accepted, so the smallest size to refuse is 1,048,576 + 1 = 1,048,577
    // bytes.
    ASSERT_EQ(::truncate((dir_ + "/big.pem").c_str(), kMaxTLSFileBytes + 1), 0);
  }
  void TearDown() override {
    // With an error code passed in, a failed clean-up is reported there instead of being thrown
    // out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
};

// A FIFO would hold the thread that opens it for as long as no writer comes;
// each check must return at once with the option named.
TEST_F(TLSFilesTest, RefusesAnythingButABoundedRegularFileWithoutWaiting) {
  struct Case {
    const char* name;
    const char* option;
    std::string path;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"a regular file", "tlsCAFile", dir_ + "/ca.pem", ""},
      {"missing keeps its text", "tlsCAFile", dir_ + "/none.pem",
       "cannot read tlsCAFile \"" + dir_ + "/none.pem\": No such file or directory"},
      {"a FIFO", "tlsCAFile", dir_ + "/fifo", "tlsCAFile: not a regular file"},
      {"a FIFO as the client certificate", "tlsCertificateKeyFile", dir_ + "/fifo",
       "tlsCertificateKeyFile: not a regular file"},
      {"a device that never ends", "tlsCAFile", "/dev/zero", "tlsCAFile: not a regular file"},
      {"a directory", "tlsCertificateKeyFile", dir_ + "/dir", "tlsCertificateKeyFile: is a directory"},
      {"past the bound", "tlsCAFile", dir_ + "/big.pem", "tlsCAFile: larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckTLSFile(c.option, c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      // A fatal assertion, because error() on the next line may be read only when there is no
      // value; it also ends the test, so later cases do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

// Building the monitor runs the same check on every file option the library
// takes, in any case and in either spelling, every time it is given.
TEST_F(TLSFilesTest, TheConnectionStringCheckNamesEachFileOption) {
  struct Case {
    const char* name;
    std::string query;
    std::string want;
  };
  // The same file can stand for both the CA and the client certificate: it holds a single BEGIN
  // line, and the check looks at the kind and size of a file, not at its contents.
  const std::string fifo = dir_ + "/fifo", ca = dir_ + "/ca.pem";
  const Case cases[] = {
      {"CA file", "tls=true&tlsCAFile=" + fifo, "tlsCAFile: not a regular file"},
      {"CA file in another case", "TLSCAFILE=" + fifo, "tlsCAFile: not a regular file"},
      {"client certificate", "tlsCertificateKeyFile=" + fifo, "tlsCertificateKeyFile: not a regular file"},
      {"deprecated CA spelling", "sslCertificateAuthorityFile=" + fifo, "sslCertificateAuthorityFile: not a regular file"},
      {"deprecated certificate spelling", "sslClientCertificateKeyFile=" + fifo,
       "sslClientCertificateKeyFile: not a regular file"},
      {"a good file given first does not hide a later one", "tlsCAFile=" + ca + "&tlsCAFile=" + fifo,
       "tlsCAFile: not a regular file"},
      {"device", "tlsCAFile=/dev/zero", "tlsCAFile: not a regular file"},
      {"both good", "tlsCAFile=" + ca + "&tlsCertificateKeyFile=" + ca, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckConnectionString("mongodb://127.0.0.1/?" + c.query);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
