// The component-stream codec reading outside streams (rule files, tree
// streams, dictionaries, field records). Every value read is written and read
// again: the second reading equals the first and writing it again gives the
// same bytes; skipping a value moves exactly as far as reading it. The 8-bit
// and UTF-16 conversions and the extended floats keep their round trips.
#include <cmath>
#include <cstring>
#include <string>

#include "Filer.h"
#include "FuzzSupport.h"

namespace {

using kuvo::TQorReader;
using kuvo::TQorWriter;
using kuvo::Variant;
using kuvo::fuzz::Show;

// The same value, whatever integer width holds it (the writer picks the
// smallest tag, so an int16 of 5 comes back as an int8).
bool SameValue(const Variant& a, const Variant& b) {
  if (a.IsInteger() && b.IsInteger()) return a.IntegerValue() == b.IntegerValue();
  if (a.IsArray() && b.IsArray()) {
    const auto& x = a.ArrayElements();
    const auto& y = b.ArrayElements();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!SameValue(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

std::string Written(const Variant& v) {
  TQorWriter writer;
  writer.WriteVariant(v);
  return writer.TakeData();
}

void CheckVariants(std::string_view input) {
  TQorReader reader(input);
  while (!reader.AtEnd()) {
    const size_t start = reader.Position();
    Variant v;
    try {
      v = reader.ReadVariant();
    } catch (const kuvo::EReadError&) {
      return;
    }
    const size_t end = reader.Position();
    FUZZ_CHECK(end > start && end <= input.size(), std::to_string(start) + ".." + std::to_string(end));
    // Skipping the same value ends where reading ended.
    TQorReader skipper(input);
    skipper.SetPosition(start);
    skipper.SkipValue();
    FUZZ_CHECK(skipper.Position() == end, "skip ended at " + std::to_string(skipper.Position()) +
                                              ", read at " + std::to_string(end));
    // Read, write, read: the same value; writing it again: the same bytes.
    const std::string bytes = Written(v);
    TQorReader again(bytes);
    const Variant v2 = again.ReadVariant();
    FUZZ_CHECK(again.AtEnd(), Show(bytes));
    FUZZ_CHECK(SameValue(v, v2), Show(input.substr(start, end - start)) + " -> " + Show(bytes));
    FUZZ_CHECK(Written(v2) == bytes, Show(bytes) + " -> " + Show(Written(v2)));
  }
}

// The typed reads in an order the input chooses; they may fail, never crash.
void CheckTypedReads(FuzzedDataProvider& provider, std::string_view stream) {
  TQorReader reader(stream);
  for (int step = 0; step < 64 && !reader.AtEnd(); ++step) {
    const size_t before = reader.Position();
    try {
      switch (provider.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: reader.ReadInteger(); break;
        case 1: reader.ReadInt64(); break;
        case 2: reader.ReadBoolean(); break;
        case 3: reader.ReadChar(); break;
        case 4: reader.ReadFloat(); break;
        case 5: reader.ReadSingle(); break;
        case 6: reader.ReadCurrency(); break;
        case 7: reader.ReadString(); break;
        case 8: reader.ReadStringRaw(); break;
        case 9: reader.ReadIdent(); break;
        case 10: reader.ReadBinary(); break;
        case 11: reader.ReadSet(); break;
        case 12: reader.ReadListBegin(); break;
        case 13: reader.ReadListEnd(); break;
        case 14: reader.ReadPropName(); break;
        default: reader.SkipValue(); break;
      }
    } catch (const kuvo::EReadError& e) {
      const std::string what = e.what();
      FUZZ_CHECK(what == "Stream read error" || what == "Invalid property value", what);
      FUZZ_CHECK(reader.Position() <= stream.size(), std::to_string(reader.Position()));
      if (reader.Position() == before) return;  // it would fail the same way again
    }
    FUZZ_CHECK(reader.Position() <= stream.size(), std::to_string(reader.Position()));
  }
}

void CheckConversions(std::string_view bytes) {
  // Every Windows-1252 byte survives the way to UTF-8 and back.
  const std::string utf8 = kuvo::Win1252ToUtf8(bytes);
  std::string back;
  FUZZ_CHECK(kuvo::TryUtf8ToWin1252(utf8, back), Show(utf8));
  FUZZ_CHECK(back == bytes, Show(bytes) + " -> " + Show(back));
  // UTF-8 -> UTF-16 -> UTF-8 is stable (invalid bytes become U+FFFD once).
  const std::string once = kuvo::Utf16ToUtf8(kuvo::Utf8ToUtf16(bytes));
  FUZZ_CHECK(kuvo::Utf16ToUtf8(kuvo::Utf8ToUtf16(once)) == once, Show(bytes));
  // Any 10 bytes as an extended value: the double it gives survives exactly.
  if (bytes.size() >= 10) {
    uint8_t ext[10];
    std::memcpy(ext, bytes.data(), 10);
    const double d = kuvo::ExtendedToDouble(ext);
    uint8_t out[10];
    kuvo::DoubleToExtended(d, out);
    const double d2 = kuvo::ExtendedToDouble(out);
    FUZZ_CHECK(d2 == d || (std::isnan(d) && std::isnan(d2)), Show(bytes.substr(0, 10)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckVariants(input);
  CheckConversions(input);
  // The last bytes choose the typed reads over the input.
  FuzzedDataProvider provider(data, size);
  CheckTypedReads(provider, input);
  return 0;
}
