// The INPUT text of a client event, through a real session: the text is
// parsed into the session's INPUT list, a handler echoes every pair as
// OUTPUT, and the reply, read the way a client reads it, gives back exactly
// the pairs the text held (names upper-cased). Text that does not parse gives
// the empty reply and no OUTPUT.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Errors.h"
#include "FuzzSupport.h"
#include "ServerApplication.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "TextValueStream.h"

namespace {

using kuvo::TMemoryTextStream;
using kuvo::TServerUser;
using kuvo::fuzz::Show;
using TPairs = std::vector<std::pair<std::string, std::string>>;

class TFormEcho : public kuvo::TServerForm {
 public:
  TFormEcho() { RegisterMethod("FormEcho_btnEcho_OnClick", &TFormEcho::OnEcho); }
  void OnEcho(TServerUser& user) {
    const kuvo::TEventInput& input = user.Input();
    for (int i = 0; i < input.Count(); ++i) user.SetOutput(std::string(input.Names(i)), input.Values(i));
  }
};

class TEchoApplication : public kuvo::TServerApplication {
 public:
  TEchoApplication() { AddForm<TFormEcho>("FormEcho_"); }
};

TEchoApplication* g_app = nullptr;
// Never destroyed, like the application: a session ends by removing its
// work folder, which needs the program's folder names, and those may be
// gone at the process's exit.
std::shared_ptr<TServerUser>& g_user = *new std::shared_ptr<TServerUser>;

// The pairs of an event text read as the session reads INPUT; false when the
// text is not one.
bool ReadPairs(std::string_view text, TPairs& pairs, bool upperNames) {
  TMemoryTextStream stream(text);
  try {
    stream.ReadBegin();
    stream.ReadString();
    while (!stream.IsEnd()) {
      std::string name = stream.ReadString();
      if (upperNames)
        for (char& c : name)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      std::string value = stream.ReadString();
      pairs.emplace_back(std::move(name), std::move(value));
      stream.ReadString();
    }
    stream.ReadEnd();
  } catch (const kuvo::EKuvoError&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\nIPAddress=192.0.2.1\n");
  g_app = new TEchoApplication();
  kuvo::SetServerApplication(g_app);
  g_user = g_app->AddUser();
  g_user->SetPeerAddress("127.0.0.1");
  g_user->IExecuteEvent("", "", "", "Client.OnClientInit", "{\r\n;\r\nWinUserName\r\nfuzz\r\n;\r\n}\r\n");
  if (!g_user->LoggedIn()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string reply = g_user->IExecuteEvent("", "", "", "FormEcho_btnEcho_OnClick", text);
  TPairs expected;
  const bool parsed = TMemoryTextStream(text).Lines().empty() || ReadPairs(text, expected, true);
  TPairs echoed;
  FUZZ_CHECK(ReadPairs(reply, echoed, false), "the reply does not read: " + Show(reply));
  if (!parsed) expected.clear();
  FUZZ_CHECK(echoed == expected, "input " + Show(text) + "\nreply " + Show(reply));
  return 0;
}
