// The proxy tunnel's reply reader: proxy replies arriving in pieces are cut
// into whole replies (header block plus announced body) the same way however
// the bytes were split, each reply is a prefix of what arrived, and the login
// decision with its NTLM challenge is taken from it without going wrong.
#include <string>
#include <vector>

#include "Errors.h"
#include "FuzzSupport.h"
#include "Ntlm.h"
#include "ProxyTunnel.h"

namespace {

using kuvo::fuzz::Show;

struct TReplies {
  std::vector<std::string> replies;
  std::string rest;
  bool tooLarge = false;
};

// Feeds the bytes in the pieces given, taking replies as the socket does.
TReplies Cut(std::string_view bytes, const std::vector<size_t>& pieces) {
  TReplies r;
  size_t at = 0;
  for (size_t k = 0; at < bytes.size(); ++k) {
    const size_t n = k < pieces.size() ? std::min(pieces[k], bytes.size() - at) : bytes.size() - at;
    r.rest.append(bytes.substr(at, n));
    at += n;
    std::string reply;
    const std::string before = r.rest;
    while (kuvo::TakeTunnelReply(r.rest, reply)) {
      FUZZ_CHECK(before.size() >= reply.size(), "");
      FUZZ_CHECK(reply.find("\r\n\r\n") != std::string::npos, Show(reply));
      FUZZ_CHECK(reply.size() <= reply.find("\r\n\r\n") + 4 + kuvo::kMaxTunnelReply, std::to_string(reply.size()));
      r.replies.push_back(reply);
      if (r.replies.size() > bytes.size()) FUZZ_CHECK(false, "replies without bytes");
    }
    if (r.rest.size() > kuvo::kMaxTunnelReply) {
      r.tooLarge = true;
      break;
    }
  }
  return r;
}

void Decide(const std::string& reply, int stage) {
  const kuvo::TTunnelReplyDecision d = kuvo::DecideTunnelReply(reply, stage);
  if (d.action != kuvo::TTunnelReplyAction::SendType3) return;
  FUZZ_CHECK(stage == 2 && !d.challenge.empty(), Show(reply));
  kuvo::TNTLM ntlm;
  try {
    ntlm.ReadType2(d.challenge);
  } catch (const kuvo::EConvertError&) {
    return;
  }
  FUZZ_CHECK(ntlm.Challenge().size() == 8, Show(d.challenge));
  const std::string type3 = ntlm.BuildType3("user", "secret", "DOMAIN", "HOST");
  FUZZ_CHECK(!type3.empty(), Show(d.challenge));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<size_t> pieces;
  const int count = provider.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < count; ++i) pieces.push_back(provider.ConsumeIntegralInRange<size_t>(1, 48));
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  const TReplies whole = Cut(bytes, {});
  const TReplies split = Cut(bytes, pieces);
  if (!whole.tooLarge && !split.tooLarge) {
    FUZZ_CHECK(split.replies == whole.replies, Show(bytes));
    FUZZ_CHECK(split.rest == whole.rest, Show(bytes));
    std::string joined;
    for (const std::string& r : whole.replies) joined += r;
    FUZZ_CHECK(joined + whole.rest == bytes, Show(bytes));
  }
  for (const std::string& reply : whole.replies)
    for (int stage = 0; stage <= 3; ++stage) Decide(reply, stage);
  // What the proxy sent before it closed the connection is judged as a reply too.
  if (!whole.rest.empty())
    for (int stage = 0; stage <= 3; ++stage) Decide(whole.rest, stage);
  kuvo::MaskTunnelCredentials(bytes);
  return 0;
}
