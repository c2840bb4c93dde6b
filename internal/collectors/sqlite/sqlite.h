// Reports the size of an SQLite database file from its metadata only: the
// database is never opened, so there is no client and nothing to connect.
#pragma once

#include <memory>
#include <string>

#include "internal/collectors/collector.h"

namespace zelvora::collectors::sqlite {

class Collector : public DBCollector {
 public:
  // `path` is used verbatim (relative to the working directory when relative).
  explicit Collector(std::string path) : path_(std::move(path)) {}
  void Close() override {}
  Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) override;
  [[nodiscard]] std::string_view Name() const override { return "sqlite"; }

 private:
  std::string path_;
};

// Never fails and touches nothing on disk.
std::unique_ptr<Collector> New(std::string path);

}  // namespace zelvora::collectors::sqlite
