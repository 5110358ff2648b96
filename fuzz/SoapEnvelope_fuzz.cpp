// The SOAP envelope reader. A request that reads is answered the way the
// server answers (its texts echoed as the result, then as a fault); the
// reply is well-formed XML and a client reading it gets the texts back.
#include <string>

#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "SoapLimits.h"
#include "SoapParser.h"
#include "XMLSimple.h"

namespace {

using kuvo::Te3SOAPParser;
using kuvo::fuzz::AllXmlCharacters;
using kuvo::fuzz::Show;

// What a client reads of a text the reply carries: the writer drops the
// leading blanks of an element's text that has no children (the model keeps
// line ends as character references, so those stay).
std::string AsWritten(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20 && text[i] != '\r' && text[i] != '\n') ++i;
  return text.substr(i);
}

void CheckReply(const Te3SOAPParser& reply, const std::string& expectResult, const std::string& expectFault) {
  std::string text;
  try {
    text = reply.BuildMessage();
  } catch (const kuvo::EXMLSimpleException&) {
    // A response is named after its method; the server answers only the
    // methods it knows, and the writer refuses a name it cannot write
    // rather than write it malformed. A fault carries the name as text.
    FUZZ_CHECK(expectFault.empty(), "a fault that does not write: " + Show(expectFault));
    return;
  }
  std::string error;
  FUZZ_CHECK(kuvo::fuzz::WellFormed(text, error), error + "\n" + Show(text));
  Te3SOAPParser client;
  try {
    client.ParseMessage(text);
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("reply does not read: ") + e.what() + "\n" + Show(text));
  }
  if (!expectFault.empty()) {
    if (AllXmlCharacters(expectFault))
      FUZZ_CHECK(client.FaultString() == AsWritten(expectFault),
                 Show(client.FaultString()) + " / " + Show(expectFault));
    return;
  }
  FUZZ_CHECK(client.IsResponse(), Show(text));
  if (AllXmlCharacters(expectResult))
    FUZZ_CHECK(client.Result() == AsWritten(expectResult), Show(client.Result()) + " / " + Show(expectResult));
  if (AllXmlCharacters(reply.ServerUserID()))
    FUZZ_CHECK(client.ServerUserID() == AsWritten(reply.ServerUserID()), Show(client.ServerUserID()));
  if (AllXmlCharacters(reply.RequestID()))
    FUZZ_CHECK(client.RequestID() == AsWritten(reply.RequestID()), Show(client.RequestID()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Te3SOAPParser request;
  try {
    request.ParseMessage(input);
  } catch (const kuvo::EKuvoError&) {
    return 0;
  }
  for (int i = 0; i < request.ParamCount(); ++i) {
    const std::string& name = request.Params().Name(i);
    FUZZ_CHECK(request.Params().IndexOf(name) <= i, Show(name));
    for (int a = 0; a < request.Params().AttributeCount(name); ++a)
      request.Params().AttributeValue(name, a);
  }
  // The first parameter's value (or the text a response carried) goes back
  // as the result, then as a fault.
  const std::string echo = request.ParamCount() > 0 ? request.Params().ValueAt(0) : request.Result();
  Te3SOAPParser reply;
  reply.Assign(&request);
  reply.SetFaultString("");
  reply.SetNamespace("urn:" + request.MethodName());
  reply.SetResult(echo);
  CheckReply(reply, echo, "");
  reply.SetFaultString(echo.empty() ? std::string("fault") : echo);
  CheckReply(reply, "", reply.FaultString());
  return 0;
}
