// The line-based text value stream (INPUT texts, replies, text form
// descriptions). Loading a text and writing it out again keeps its lines;
// the reads in an order the input chooses never go wrong; and every value
// written comes back from the text a client receives.
#include <string>
#include <vector>

#include "Errors.h"
#include "FuzzSupport.h"
#include "StringList.h"
#include "TextValueStream.h"

namespace {

using kuvo::TMemoryTextStream;
using kuvo::fuzz::Show;

// What a value is after its way through a stream: line breaks of any kind
// travel as "||" and come back as CR LF; an empty value travels as "snil".
std::string AfterTravel(std::string_view value) {
  return kuvo::DecodeLineBreaks(kuvo::EncodeLineBreaks(value) == "snil" ? std::string_view()
                                                                         : kuvo::EncodeLineBreaks(value));
}

void CheckLines(std::string_view text) {
  const TMemoryTextStream stream(text);
  for (const std::string& line : stream.Lines())
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, Show(line));
  const TMemoryTextStream again(stream.Text());
  FUZZ_CHECK(again.Lines() == stream.Lines(), Show(text));
  FUZZ_CHECK(kuvo::SplitLines(text) == stream.Lines(), Show(text));
}

void Reads(FuzzedDataProvider& provider, std::string_view text) {
  TMemoryTextStream stream(text);
  for (int step = 0; step < 64 && provider.remaining_bytes() > 0; ++step) {
    const int32_t before = stream.Position();
    const int op = provider.ConsumeIntegralInRange<int>(0, 9);
    try {
      switch (op) {
        case 0: stream.ReadBegin(); break;
        case 1: stream.ReadEnd(); break;
        case 2: stream.IsEnd(); break;
        case 3: stream.ReadBoolean(); break;
        case 4: stream.ReadInteger(); break;
        case 5: stream.ReadString(); break;
        case 6: {
          kuvo::TStringList list;
          stream.ReadStrings(list);
          break;
        }
        case 7:
          stream.Seek(provider.ConsumeIntegral<int32_t>(), provider.ConsumeIntegralInRange<uint16_t>(0, 3));
          break;
        case 8: {
          TMemoryTextStream copy;
          copy.CopyFrom(stream, provider.ConsumeIntegralInRange<int32_t>(0, 4));
          break;
        }
        default:
          stream.WriteString(provider.ConsumeRandomLengthString(16));
          break;
      }
    } catch (const kuvo::EListError&) {
      // A single read or write outside the lines leaves the cursor.
      if (op != 8) FUZZ_CHECK(stream.Position() == before, std::to_string(before) + " -> " +
                                                               std::to_string(stream.Position()));
    } catch (const kuvo::EConvertError&) {
      FUZZ_CHECK(op == 4 && stream.Position() == before, std::to_string(op));
    }
  }
}

void RoundTrip(FuzzedDataProvider& provider) {
  std::vector<std::string> values;
  TMemoryTextStream out;
  out.WriteBegin();
  while (provider.remaining_bytes() > 0 && values.size() < 64) {
    values.push_back(provider.ConsumeRandomLengthString(64));
    out.WriteString(values.back());
  }
  out.WriteEnd();
  TMemoryTextStream in(out.Text());
  in.ReadBegin();
  for (const std::string& value : values) {
    const std::string got = in.ReadString();
    FUZZ_CHECK(got == AfterTravel(value), Show(value) + " came back as " + Show(got));
  }
  FUZZ_CHECK(in.IsEnd(), Show(out.Text()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckLines(text);
  FuzzedDataProvider reads(data, size);
  Reads(reads, text);
  FuzzedDataProvider values(data, size);
  RoundTrip(values);
  return 0;
}
