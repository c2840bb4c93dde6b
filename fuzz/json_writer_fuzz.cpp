// The JSON writer, read back by nlohmann::json. The first byte picks a mode:
//   0: one string through AppendQuoted; it must read back as the input with
//      every byte that starts no well-formed UTF-8 sequence replaced by
//      U+FFFD, and carry no raw control character, "<", ">" or "&";
//   1: one double (eight bytes) through FormatFloat; a finite value must read
//      back to the same bits (zero's sign aside) in the notation promised;
//   2: a whole document built through Writer from the remaining bytes, which
//      must read back to the values that went in.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/platform/json/writer.h"

namespace {

using Json = nlohmann::json;
using zelvora::fuzz::Check;
using zelvora::fuzz::Fail;

constexpr int kMaxDepth = 8;
constexpr size_t kMaxItems = 8;

// Decodes the sequence at s[i] by its code point, independently of the
// writer's byte ranges: 0 when it is not well-formed UTF-8.
size_t WellFormedLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string Repaired(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = WellFormedLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

Json ReadBack(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) Fail("the writer's output is not JSON: " + text);
  return j;
}

bool SameDouble(double want, double got) {
  if (want == 0 && got == 0) return true;  // "-0" reads back as the integer 0
  return std::bit_cast<uint64_t>(want) == std::bit_cast<uint64_t>(got);
}

// Compares what went in with what came back. Integers may change their
// reader type (a non-negative Int reads back as unsigned), doubles must keep
// their bits, and whole doubles may come back as integers.
bool Same(const Json& want, const Json& got) {
  switch (want.type()) {
    case Json::value_t::string: return got.is_string() && got.get_ref<const std::string&>() == want.get_ref<const std::string&>();
    case Json::value_t::boolean: return got.is_boolean() && got.get<bool>() == want.get<bool>();
    case Json::value_t::number_unsigned:
      return got.is_number_unsigned() && got.get<uint64_t>() == want.get<uint64_t>();
    case Json::value_t::number_integer: {
      int64_t w = want.get<int64_t>();
      if (w >= 0) return got.is_number_unsigned() && got.get<uint64_t>() == static_cast<uint64_t>(w);
      return got.is_number_integer() && !got.is_number_unsigned() && got.get<int64_t>() == w;
    }
    case Json::value_t::number_float: return got.is_number() && SameDouble(want.get<double>(), got.get<double>());
    case Json::value_t::array: {
      if (!got.is_array() || got.size() != want.size()) return false;
      for (size_t i = 0; i < want.size(); i++) {
        if (!Same(want[i], got[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (!got.is_object() || got.size() != want.size()) return false;
      for (const auto& [k, v] : want.items()) {
        auto it = got.find(k);
        if (it == got.end() || !Same(v, *it)) return false;
      }
      return true;
    }
    default: return false;
  }
}

void CheckQuoted(std::string_view s) {
  std::string out;
  zelvora::json::AppendQuoted(out, s);
  Check(out.size() >= 2 && out.front() == '"' && out.back() == '"', "a quoted string is in quotes");
  for (char c : out) {
    Check(static_cast<unsigned char>(c) >= 0x20, "no raw control character");
    Check(c != '<' && c != '>' && c != '&', "no raw <, > or &");
  }
  Json j = ReadBack(out);
  Check(j.is_string() && j.get_ref<const std::string&>() == Repaired(s), "the string reads back as written");
}

void CheckFloat(double v) {
  auto text = zelvora::json::FormatFloat(v);
  if (!std::isfinite(v)) {
    Check(!text.has_value(), "non-finite values are refused");
    return;
  }
  Check(text.has_value(), "finite values are written");
  Check(text->size() < 32, "the text is short");
  Json j = ReadBack(*text);
  Check(j.is_number() && SameDouble(v, j.get<double>()), "the text reads back to the same bits: " + *text);
  double mag = std::fabs(v);
  bool plain = v == 0 || (mag >= 1e-6 && mag < 1e21);
  Check(plain == (text->find('e') == std::string::npos), "plain notation exactly in its range: " + *text);
  size_t point = text->find('.');
  if (point != std::string::npos) {
    size_t end = std::min(text->find('e'), text->size());
    Check(end > point + 1 && (*text)[end - 1] != '0', "no empty or trailing-zero fraction: " + *text);
  }
}

double ConsumeFiniteOrZero(FuzzedDataProvider& p) {
  double v = std::bit_cast<double>(p.ConsumeIntegral<uint64_t>());
  return std::isfinite(v) ? v : 0.0;
}

// Writes one value chosen by the fuzzer and returns what it should read back as.
Json WriteValue(zelvora::json::Writer& w, FuzzedDataProvider& p, int depth) {
  int kinds = depth < kMaxDepth ? 6 : 4;
  switch (p.ConsumeIntegralInRange<int>(0, kinds)) {
    case 0: {
      std::string s = p.ConsumeRandomLengthString(64);
      w.String(s);
      return Repaired(s);
    }
    case 1: {
      auto v = p.ConsumeIntegral<uint64_t>();
      w.Uint(v);
      return v;
    }
    case 2: {
      auto v = p.ConsumeIntegral<int64_t>();
      w.Int(v);
      return v;
    }
    case 3: {
      double v = ConsumeFiniteOrZero(p);
      Check(w.Float(v).has_value(), "a finite double is written");
      return v;
    }
    case 4: {
      bool v = p.ConsumeBool();
      w.Bool(v);
      return v;
    }
    case 5: {
      Json arr = Json::array();
      w.BeginArray();
      size_t n = p.ConsumeIntegralInRange<size_t>(0, kMaxItems);
      for (size_t i = 0; i < n; i++) arr.push_back(WriteValue(w, p, depth + 1));
      w.EndArray();
      return arr;
    }
    default: {
      Json obj = Json::object();
      w.BeginObject();
      size_t n = p.ConsumeIntegralInRange<size_t>(0, kMaxItems);
      for (size_t i = 0; i < n; i++) {
        std::string key = p.ConsumeRandomLengthString(16);
        w.Key(key);
        // The reader keeps the later of two equal keys.
        obj[Repaired(key)] = WriteValue(w, p, depth + 1);
      }
      w.EndObject();
      return obj;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = zelvora::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: CheckQuoted(rest); break;
    case 1: {
      uint64_t bits = 0;
      std::memcpy(&bits, rest.data(), std::min(rest.size(), sizeof bits));
      CheckFloat(std::bit_cast<double>(bits));
      break;
    }
    default: {
      FuzzedDataProvider p(data + 1, size - 1);
      zelvora::json::Writer w;
      Json want = WriteValue(w, p, 0);
      Json got = ReadBack(w.View());
      Check(Same(want, got), "the document reads back as written: " + w.View());
    }
  }
  return 0;
}
