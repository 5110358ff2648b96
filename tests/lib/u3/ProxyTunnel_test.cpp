/*
 * Tests the proxy tunnel code at three levels: the MD4, DES and Base64 primitives with NTLM
 * message building, the pure helpers that build CONNECT requests, judge proxy replies and cut
 * replies from a receive buffer, and the asynchronous TTunnelProxySocket against real sockets.
 * Independent expected values come from TPeer, which runs openssl and python3 as child processes
 * and exchanges data through files in a temp dir. TEchoServer and TScriptedProxy play the
 * destination and the proxy on loopback, all driven by the test's io_context, while TClientRun
 * drives one client socket and records its events in order. A fixture starts tinyproxy with Basic
 * authentication and ends it with StopChild.
 */
#include "ProxyTunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Errors.h"
#include "Md4Des.h"
#include "Ntlm.h"
#include "StrUtils.h"
#include "TempDir.h"
#include "TestPorts.h"

extern char** environ;

namespace kuvo {
namespace {

using std::chrono::milliseconds;
using test::ReadFile;
using test::TempDir;
using tcp = asio::ip::tcp;

// Lower-case hex, two digits per byte with the high nibble first, so byte 0xA5 gives "a5".
// Iterating as unsigned char keeps bytes above 0x7F from shifting as negative values.
std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads pairs of hex digits into bytes. An odd trailing digit is dropped because the loop needs i
// + 1 < size, and std::stoi throws on a pair that is not hex.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// ---------------------------------------------------------------------------
// Independent computations with the openssl and python3 programs.

class TPeer {
 public:
  // Each call uses a fresh numbered pair of files, so earlier outputs are never overwritten. The
  // "@in" and "@out" placeholders in argv are swapped for those paths. A failed run, or one that
  // exceeds 20 s, records a failure naming the program, but its output file is still read.
  std::string Run(const std::vector<std::string>& argv, const std::string& input) {
    const std::string in = dir_.Write("in" + std::to_string(++n_), input);
    const std::string out = dir_ / ("out" + std::to_string(n_));
    std::vector<std::string> args = argv;
    for (auto& a : args) {
      if (a == "@in") a = in;
      if (a == "@out") a = out;
    }
    EXPECT_TRUE(RunProcess(args, "", milliseconds(20000)).Succeeded()) << args[0];
    return ReadFile(out);
  }
  std::string Md4(const std::string& data) {
    // MD4 sits in openssl's legacy provider, so the legacy and default providers are both loaded,
    // and -binary writes the raw 16-byte digest.
    return Run({"openssl", "dgst", "-provider", "legacy", "-provider", "default", "-md4", "-binary",
                "-out", "@out", "@in"},
               data);
  }
  std::string Des(const std::string& key8, const std::string& block) {
    // ECB without padding, so an 8-byte block gives exactly 8 bytes back. The key goes in as hex
    // on the command line.
    return Run({"openssl", "enc", "-provider", "legacy", "-provider", "default", "-des-ecb",
                "-nopad", "-K", Hex(key8), "-in", "@in", "-out", "@out"},
               block);
  }
  std::string Utf16(const std::string& utf8) {
    // python reads the input as UTF-8 and writes the same text as UTF-16LE bytes, the form the NT
    // response test feeds to MD4.
    return Run({"python3", "-c",
                "import sys; open(sys.argv[2],'wb').write(open(sys.argv[1],encoding='utf-8')"
                ".read().encode('utf-16-le'))",
                "@in", "@out"},
               utf8);
  }
  // 56 key bits spread 7 to a byte, the low bit of each byte clear.
  static std::string SpreadKey(const std::string& key7) {
    // Packs the 7 bytes big-endian into a 56-bit value, then takes 7-bit groups from the top and
    // shifts each into bits 7..1 of an output byte. Example: a first byte of 0xFF gives a top
    // group of 0x7F, which becomes 0xFE.
    uint64_t bits = 0;
    for (unsigned char c : key7) bits = (bits << 8) | c;
    std::string key8;
    for (int i = 7; i >= 0; --i) key8 += static_cast<char>(((bits >> (7 * i)) & 0x7F) << 1);
    return key8;
  }
  // Pads the 16-byte hash with five zero bytes to 21, cuts that into three 7-byte DES keys, and
  // encrypts the same 8-byte challenge under each. The three results join into a 24-byte response.
  std::string Response(std::string key16, const std::string& challenge) {
    key16.append(5, '\0');
    std::string out;
    for (int i = 0; i < 3; ++i) out += Des(SpreadKey(key16.substr(7 * i, 7)), challenge);
    return out;
  }

 private:
  TempDir dir_;
  int n_ = 0;
};

// ---------------------------------------------------------------------------

TEST(ProxyTunnelCryptoTest, Md4MatchesPublishedAndOpensslDigests) {
  const std::pair<std::string, const char*> vectors[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  // One TEncryption serves every vector, so each MD4Finish must leave it ready to start a new
  // digest.
  TEncryption e;
  for (const auto& [input, digest] : vectors) {
    SCOPED_TRACE(input);
    e.MD4Update(input);
    EXPECT_EQ(Hex(e.MD4Finish()), digest);
  }
  // Lengths around the 56- and 64-byte padding borders, fed in pieces.
  TPeer peer;
  // 55 bytes is the longest input that still fits one padded 64-byte block, and 56 forces a second
  // block. 63, 64 and 65 straddle the block edge. Splitting at len / 3 makes the buffering carry
  // across updates: 65 is fed as 21 bytes, then 44.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(len);
    std::string data;
    // A fixed byte pattern that covers many values: i = 0 gives 7, and i = 1 gives 138.
    for (size_t i = 0; i < len; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
    e.MD4Update(data.substr(0, len / 3));
    e.MD4Update(data.substr(len / 3));
    EXPECT_EQ(Hex(e.MD4Finish()), Hex(peer.Md4(data)));
  }
}

TEST(ProxyTunnelCryptoTest, DesMatchesFipsAndOpenssl) {
  TEncryption e;
  // A published FIPS worked example, checked before the comparison with openssl.
  EXPECT_EQ(Hex(e.DesEncrypt8(FromHex("133457799bbcdff1"), FromHex("0123456789abcdef"))),
            "85e813540f0ab405");
  TPeer peer;
  const char* keys[] = {"0000000000000000", "ffffffffffffffff", "0123456789abcdef",
                        "fedcba9876543210", "8001010101010101"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const std::string block = FromHex("4e6f772069732074");
    EXPECT_EQ(Hex(e.DesEncrypt8(FromHex(key), block)), Hex(peer.Des(FromHex(key), block)));
  }
  const std::string key7 = FromHex("a1b2c3d4e5f607");
  // ExpandDesKey must place the 56 key bits exactly as SpreadKey does.
  EXPECT_EQ(Hex(TEncryption::ExpandDesKey(key7)), Hex(TPeer::SpreadKey(key7)));
  // DesEncrypt refuses a 5-byte first argument with ELogicError.
  EXPECT_THROW(e.DesEncrypt("short", "12345678"), ELogicError);
}

TEST(ProxyTunnelCryptoTest, Base64RoundTripsAndRejectsGarbage) {
  // Inputs of 1, 2, 3 and 4 bytes cover each padding case (two '=', one '=', none, then two
  // again), and the last entry adds the bytes 0x00, 0xFF and 0xFE.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"user:pass", "dXNlcjpwYXNz"},
                                                         {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, coded] : vectors) {
    SCOPED_TRACE(coded);
    EXPECT_EQ(TEncryption::Base64Encode(plain), coded);
    EXPECT_EQ(TEncryption::Base64Decode(coded), plain);
  }
  // Spaces and CR/LF are skipped during decoding.
  EXPECT_EQ(TEncryption::Base64Decode(" Zm9v\r\nYg== "), "foob");
  // A character outside the Base64 alphabet throws EConvertError, and so does data that follows
  // padding.
  EXPECT_THROW(TEncryption::Base64Decode("Zm9v*"), EConvertError);
  EXPECT_THROW(TEncryption::Base64Decode("Zg==Zg"), EConvertError);
}

// ---------------------------------------------------------------------------

TEST(ProxyTunnelNtlmTest, ResponsesMatchPublishedAndIndependentValues) {
  const std::string challenge = FromHex("0123456789abcdef");
  // The published NTLMv1 example: password "SecREt01".
  EXPECT_EQ(Hex(TNTLM::LmResponse("SecREt01", challenge)),
            "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
  EXPECT_EQ(Hex(TNTLM::NtResponse("SecREt01", challenge)),
            "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");

  TPeer peer;
  // lmPassword is the form the LM hash is expected to use. Only a-z are upper-cased, ä stays the
  // single 8-bit byte 0xE4, the euro sign becomes '?', and long passwords are cut to 14
  // characters.
  struct Case {
    const char* password;
    const char* lmPassword;  // upper-cased a-z, 8-bit
  } cases[] = {{"Pässwort mit €", "P\xe4SSWORT MIT ?"},
               {"averyveryverylongpassword", "AVERYVERYVERYL"}};
  const std::string other = FromHex("f1e2d3c4b5a69788");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // The NT response rebuilt from scratch: UTF-16LE password, MD4, then the three-key DES
    // response over the other challenge.
    EXPECT_EQ(Hex(TNTLM::NtResponse(c.password, other)),
              Hex(peer.Response(peer.Md4(peer.Utf16(c.password)), other)));
    std::string lm = c.lmPassword;
    // The LM password is zero-padded to 14 bytes. Each 7-byte half becomes a DES key that encrypts
    // the constant "KGS!@#$%", and the two 8-byte results form the 16-byte LM hash.
    lm.resize(14, '\0');
    const std::string hash = peer.Des(TPeer::SpreadKey(lm.substr(0, 7)), "KGS!@#$%") +
                             peer.Des(TPeer::SpreadKey(lm.substr(7, 7)), "KGS!@#$%");
    EXPECT_EQ(Hex(TNTLM::LmResponse(c.password, other)), Hex(peer.Response(hash, other)));
  }
}

TEST(ProxyTunnelNtlmTest, Type1LayoutIsByteExact) {
  // BuildType1 returns Base64, so it is decoded before its bytes are compared with the expected
  // layout.
  const std::string msg = TEncryption::Base64Decode(TNTLM().BuildType1("", ""));
  EXPECT_EQ(Hex(msg),
            "4e544c4d53535000"
            "01000000"
            "07820000"
            "0000000020000000"
            "0000000020000000");
  // Named fields: the workstation text first, both upper-cased.
  EXPECT_EQ(Hex(TNTLM::Type1Message("dom", "ws")),
            "4e544c4d53535000"
            "01000000"
            "07820000"
            "0300030022000000"
            "0200020020000000" +
                Hex("WSDOM"));
}

TEST(ProxyTunnelNtlmTest, Type3LayoutFollowsTheFields) {
  const std::string challenge = FromHex("0123456789abcdef");
  // Arguments are user, password, domain, workstation and challenge; the result is raw bytes, not
  // Base64.
  const std::string msg = TNTLM::Type3Message("Alice", "SecREt01", "dom", "ws-1", challenge);
  // Little-endian reads: u16 joins two bytes, and u32 joins two u16 halves.
  auto u16 = [&](size_t at) {
    return static_cast<uint8_t>(msg[at]) | static_cast<uint8_t>(msg[at + 1]) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  // Each security buffer stores its length twice (at and at + 2) and then a 32-bit offset (at +
  // 4). The payload is packed after a 64-byte header: 64 + 6 = 70 for the user, 70 + 10 = 80 for
  // the workstation, 80 + 8 = 88 for lm, 88 + 24 = 112 for nt, and 112 + 24 = 136 for the empty
  // session key, which is also the message size. The domain and workstation are upper-cased, but
  // the user name keeps its case.
  struct Field {
    const char* name;
    size_t at, length, offset;
    std::string data;
  } fields[] = {
      {"lm", 12, 24, 88, TNTLM::LmResponse("SecREt01", challenge)},
      {"nt", 20, 24, 112, TNTLM::NtResponse("SecREt01", challenge)},
      {"domain", 28, 6, 64, std::string("D\0O\0M\0", 6)},
      {"user", 36, 10, 70, std::string("A\0l\0i\0c\0e\0", 10)},
      {"workstation", 44, 8, 80,
       std::string("W\0S\0-\0"
                   "1\0",
                   8)},
      {"session key", 52, 0, 136, ""},
  };
  ASSERT_EQ(msg.size(), 136u);
  EXPECT_EQ(msg.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(u32(8), 3u);
  // The flags word sits at byte 60, just before the payload.
  EXPECT_EQ(u32(60), 0x8201u);
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(u16(f.at), f.length);
    EXPECT_EQ(u16(f.at + 2), f.length);
    EXPECT_EQ(u32(f.at + 4), f.offset);
    EXPECT_EQ(Hex(msg.substr(f.offset, f.length)), Hex(f.data));
  }
}

// Builds a minimal Base64 type-2 message: the signature, type 2 at byte 8, and the 8-byte
// challenge at bytes 24..31. A size of 31 cuts into the challenge, which ReadType2 must reject.
std::string Type2(const std::string& challenge, size_t size = 48) {
  std::string msg(48, '\0');
  msg.replace(0, 8, std::string("NTLMSSP\0", 8));
  msg[8] = 2;
  msg.replace(24, 8, challenge);
  msg.resize(size);
  return TEncryption::Base64Encode(msg);
}

TEST(ProxyTunnelNtlmTest, Type2GivesTheChallenge) {
  TNTLM ntlm;
  // Before ReadType2 there is no challenge, so BuildType3 throws ELogicError.
  EXPECT_THROW(ntlm.BuildType3("u", "p", "", ""), ELogicError);
  ntlm.ReadType2(Type2("ABCDEFGH"));
  EXPECT_EQ(ntlm.Challenge(), "ABCDEFGH");
  // 64 header bytes, plus 2 bytes for "u" in UTF-16LE, plus two 24-byte responses, gives 114. The
  // empty domain and workstation add nothing.
  EXPECT_EQ(TEncryption::Base64Decode(ntlm.BuildType3("u", "p", "", "")).size(), 64u + 2 + 48);

  // A truncated message, text that is not Base64, and 48 bytes without the signature must each
  // throw EConvertError.
  const std::string bad[] = {Type2("ABCDEFGH", 31), "@@@",
                             TEncryption::Base64Encode(std::string(48, 'x'))};
  for (const auto& text : bad) EXPECT_THROW(TNTLM().ReadType2(text), EConvertError) << text;
}

// ---------------------------------------------------------------------------

TEST(ProxyTunnelTest, ConnectRequestLines) {
  // Empty override fields fall back to the default CONNECT line and Host header. The result has no
  // closing blank line, because callers append the final CRLF themselves.
  TTunnelRequestParts parts{"dest.example", 443, "", "", ""};
  EXPECT_EQ(TunnelConnectRequest(parts),
            "CONNECT dest.example:443 HTTP/1.0\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)\r\n"
            "Host: dest.example\r\n"
            "Content-Length: 0\r\n"
            "Pragma: no-cache\r\n");
  parts = {"d", 1, "CONNECT other:1 HTTP/1.1", "Host: other:1", "X-Extra: yes"};
  EXPECT_EQ(TunnelConnectRequest(parts),
            "CONNECT other:1 HTTP/1.1\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)\r\n"
            "Host: other:1\r\n"
            "Content-Length: 0\r\n"
            "X-Extra: yes\r\n"
            "Pragma: no-cache\r\n");
  // The value after the scheme word is replaced by *** for both header names, matched without
  // regard to case. Other headers pass unchanged.
  EXPECT_EQ(MaskTunnelCredentials("A: 1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                                  "authorization: NTLM TlRMTVNT\r\n\r\n"),
            "A: 1\r\nProxy-Authorization: Basic ***\r\nauthorization: NTLM ***\r\n\r\n");
}

TEST(ProxyTunnelTest, ReplyDecisions) {
  using A = TTunnelReplyAction;
  const std::string both =
      "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=x\r\n"
      "Proxy-Authenticate: NTLM\r\n\r\n";
  // The extra spaces around the token must be trimmed from the challenge the decision returns.
  const std::string challenge = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM  TlRM=  \r\n\r\n";
  // stage is the login step the reply answers: 0 when nothing was sent, 1 after Basic, 2 after
  // NTLM type 1, 3 after type 3. From the cases, a 200 wins at any stage, a 407 counts only when
  // it starts within the first 39 characters, and Basic is tried before NTLM.
  struct Case {
    const char* name;
    std::string reply;
    int stage;
    A action;
    std::string challenge;
  } cases[] = {
      {"200", "HTTP/1.0 200 Connection established\r\n\r\n", 0, A::Connected, ""},
      {"200 beats 407", "HTTP/1.0 200 407\r\n\r\n", 3, A::Connected, ""},
      {"other status", "HTTP/1.0 403 Forbidden\r\n\r\n", 0, A::Fail, ""},
      {"407 after the 39th character", std::string(39, 'x') + "407 Authenticate: Basic", 0, A::Fail,
       ""},
      {"both offered: Basic first", both, 0, A::ReconnectBasic, ""},
      {"both offered after Basic: NTLM", both, 1, A::ReconnectNtlm, ""},
      {"Basic refused", "HTTP/1.0 407 x\r\nProxy-Authenticate: Basic\r\n\r\n", 1, A::Fail, ""},
      {"no scheme", "HTTP/1.0 407 x\r\n\r\n", 0, A::Fail, ""},
      {"NTLM only", "HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", 0, A::ReconnectNtlm, ""},
      {"challenge", challenge, 2, A::SendType3, "TlRM="},
      {"empty challenge", "HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", 2, A::Fail, ""},
      {"challenge at the end", "HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM abc", 2, A::SendType3,
       "abc"},
      {"still 407 after type 3", challenge, 3, A::Fail, ""},
  };
  // The challenge is expected only for SendType3 and is empty in every other case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTunnelReplyDecision d = DecideTunnelReply(c.reply, c.stage);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.challenge, c.challenge);
  }
}

TEST(ProxyTunnelTest, RepliesAreCutTheSameHoweverTheBytesArrive) {
  // A short 407 header block whose body (announced by Content-Length) holds
  // "200" within the first 39 bytes of what arrived.
  const std::string reply = "HTTP/1.0 407\r\nContent-Length: 5\r\n\r\n";
  const std::string body = "2001\n";
  const std::string next = "HTTP/1.0 200 OK\r\n\r\ndata";
  const std::string all = reply + body + next;
  // Split points: right after the headers (the body has not come), two bytes into the body, and
  // all bytes at once. Each must yield the same two replies. The "200" in the body must not be
  // taken as a new reply, because Content-Length counts it as part of the 407.
  for (size_t first : {reply.size(), reply.size() + 2, all.size()}) {
    SCOPED_TRACE(first);
    std::string received = all.substr(0, first);
    std::vector<std::string> replies;
    std::string one;
    while (TakeTunnelReply(received, one)) replies.push_back(one);
    received += all.substr(first);
    while (TakeTunnelReply(received, one)) replies.push_back(one);
    EXPECT_EQ(replies, (std::vector<std::string>{reply + body, "HTTP/1.0 200 OK\r\n\r\n"}));
    EXPECT_EQ(received, "data");
  }
  // An incomplete body makes TakeTunnelReply return false and leaves the buffer untouched.
  std::string incomplete = "HTTP/1.0 407 x\r\nContent-Length: 10\r\n\r\nabc";
  std::string out;
  EXPECT_FALSE(TakeTunnelReply(incomplete, out));
  EXPECT_EQ(incomplete, "HTTP/1.0 407 x\r\nContent-Length: 10\r\n\r\nabc");
}

// ---------------------------------------------------------------------------
// Servers on loopback, run by the test's io_context.

struct TConn {
  explicit TConn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Bytes past the blank line stay here for the next request on a kept connection.
  std::string data;  // read but not yet answered
  std::array<char, 1024> buffer{};
};

// Reads once, writes back exactly n bytes, then reads again. Each handler holds the shared_ptr, so
// the connection lives while an operation is pending. On any error the chain stops, and the last
// reference is released.
void EchoLoop(std::shared_ptr<TConn> c) {
  c->socket.async_read_some(asio::buffer(c->buffer), [c](std::error_code ec, size_t n) {
    if (ec) return;
    asio::async_write(c->socket, asio::buffer(c->buffer.data(), n),
                      [c](std::error_code ec2, size_t) {
                        if (!ec2) EchoLoop(c);
                      });
  });
}

class TEchoServer {
 public:
  // Port 0 lets the OS pick a free loopback port, which Port() then reports.
  explicit TEchoServer(asio::io_context& io)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    // Each accept arms the next one, so any number of clients can connect. An accept error ends
    // accepting.
    acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) return;
      EchoLoop(std::make_shared<TConn>(std::move(s)));
      Accept();
    });
  }
  tcp::acceptor acceptor_;
};

// A proxy that answers each request (read up to its empty line) with the next
// scripted reply, then closes, keeps the connection for the next request,
// turns it into an echo, or stays silent.
class TScriptedProxy {
 public:
  enum class TThen { Close, Keep, Echo, Silent };
  struct TStep {
    std::string reply;
    TThen then;
  };
  // Steps form one queue consumed front-first across all connections, so a reply goes to whichever
  // request arrives next, even on a new connection.
  TScriptedProxy(asio::io_context& io, std::vector<TStep> steps)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        steps_(steps.begin(), steps.end()) {
    Accept();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // Each request's header block up to and including the blank line, in arrival order.
  std::vector<std::string> requests;
  int connections = 0;

 private:
  void Accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) return;
      ++connections;
      Serve(std::make_shared<TConn>(std::move(s)));
      Accept();
    });
  }
  void Serve(std::shared_ptr<TConn> c) {
    // Once the steps run out, the request is neither recorded nor answered. The handler then holds
    // the last reference, so the connection is dropped.
    asio::async_read_until(c->socket, asio::dynamic_buffer(c->data), "\r\n\r\n",
                           [this, c](std::error_code ec, size_t n) {
                             if (ec || steps_.empty()) return;
                             requests.push_back(c->data.substr(0, n));
                             c->data.erase(0, n);
                             Answer(c, steps_.front());
                             steps_.pop_front();
                           });
  }
  // step refers to the deque front, which Serve pops as soon as this returns. The reply is
  // therefore copied into a shared string that lives until the write completes, and then is
  // captured by value.
  void Answer(std::shared_ptr<TConn> c, const TStep& step) {
    if (step.then == TThen::Silent) {
      // Parked connections stay open with no reply, which lets the client's negotiation timeout
      // fire.
      silent_.push_back(c);
      return;
    }
    auto reply = std::make_shared<std::string>(step.reply);
    asio::async_write(c->socket, asio::buffer(*reply),
                      [this, c, reply, then = step.then](std::error_code ec, size_t) {
                        if (ec) return;
                        if (then == TThen::Close) c->socket.close();
                        if (then == TThen::Keep) Serve(c);
                        if (then == TThen::Echo) EchoLoop(c);
                      });
  }
  tcp::acceptor acceptor_;
  std::deque<TStep> steps_;
  std::vector<std::shared_ptr<TConn>> silent_;
};

// Runs one client connection: records the events, and once connected sends
// `payload` and reads as many bytes back.
class TClientRun {
 public:
  // The callbacks capture this, so the object must outlive the io_context run. A closed session
  // stops io_, which ends Run early, and a successful session connect starts the exchange.
  explicit TClientRun(asio::io_context& io)
      : io_(io), socket(TTunnelProxySocket::Create(io.get_executor())) {
    socket->SetOnTunnelProxyConnected(
        [this](int e) { events.push_back("proxy-connected " + std::to_string(e)); });
    socket->SetOnTunnelProxyError([this](int e, const std::string& m) {
      events.push_back("error " + std::to_string(e));
      errorMessage = m;
    });
    socket->SetOnSessionClosed([this](int e) {
      events.push_back("closed " + std::to_string(e));
      io_.stop();
    });
    socket->SetOnDebugDisplay([this](const std::string& t) { debug += t; });
    socket->SetOnSessionConnected([this](int e) {
      events.push_back("connected " + std::to_string(e));
      if (e == 0) Exchange();
    });
  }
  // Reads until `expected` (default: the payload) may have come back.
  void Run(const std::string& host, const std::string& port, std::string payload = "ping through",
           std::string expected = "") {
    // An empty expected defaults to the payload.
    payload_ = std::move(payload);
    expected_ = expected.empty() ? payload_ : std::move(expected);
    socket->Connect(host, port);
    // restart is needed because an earlier stop or run_for leaves the shared io_context stopped.
    // run_for caps each run at 10 s.
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
  }

 private:
  // Declared before socket, in the same order as the constructor's initializer list.
  asio::io_context& io_;

 public:
  std::shared_ptr<TTunnelProxySocket> socket;
  std::vector<std::string> events;
  std::string errorMessage, debug, echoed;

 private:
  void Exchange() {
    // The write result is ignored, and the read decides when to close.
    socket->AsyncWrite(asio::buffer(payload_), [](std::error_code, size_t) {});
    Read();
  }
  void Read() {
    socket->AsyncReadSome(asio::buffer(buffer_), [this](std::error_code ec, size_t n) {
      if (!ec) echoed.append(buffer_.data(), n);
      // Keeps reading until at least expected_.size() bytes are in, or an error occurs. Either way
      // it closes the socket, which leads to the "closed" event and stops io_.
      if (!ec && echoed.size() < expected_.size()) return Read();
      socket->Close();
    });
  }
  std::string payload_, expected_;
  std::array<char, 64> buffer_{};
};

TEST(ProxyTunnelTest, WithoutProxyDataPassesStraightThrough) {
  // With no proxy server set, Connect goes straight to the destination, and nothing is written to
  // the debug display.
  asio::io_context io;
  TEchoServer echo(io);
  TClientRun client(io);
  client.Run("127.0.0.1", std::to_string(echo.Port()));
  EXPECT_EQ(client.echoed, "ping through");
  EXPECT_EQ(client.events, (std::vector<std::string>{"connected 0", "closed 0"}));
  EXPECT_TRUE(client.debug.empty());
  EXPECT_TRUE(client.socket->IsClosed());
}

TEST(ProxyTunnelTest, RefusedConnectionReportsTheError) {
  asio::io_context io;
  // A port nobody listens on, which no outgoing connection can take either.
  const std::string port = std::to_string(test::PortOutsideTheOutgoingRange());
  struct Case {
    const char* name;
    bool viaProxy;
    std::vector<std::string> events;
  } cases[] = {
      {"direct", false, {"connected @", "closed @"}},
      {"proxy down", true, {"proxy-connected @", "connected @", "closed @"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case on the same io_context, which Run restarts.
    TClientRun client(io);
    if (c.viaProxy) {
      client.socket->SetTunnelProxyServer("127.0.0.1");
      client.socket->SetTunnelProxyPort(port);
    }
    client.Run("127.0.0.1", port);
    std::vector<std::string> expected;
    for (const auto& e : c.events)
      expected.push_back(ReplaceAll(e, "@", std::to_string(ECONNREFUSED)));
    EXPECT_EQ(client.events, expected);
  }
}

TEST(ProxyTunnelTest, PropertiesAndBadTargets) {
  asio::io_context io;
  TEchoServer echo(io);
  auto s = TTunnelProxySocket::Create(io.get_executor());
  // Setters trim whitespace, and a blank port leaves the previous value in place.
  s->SetTunnelProxyServer("  127.0.0.1 ");
  EXPECT_EQ(s->TunnelProxyServer(), "127.0.0.1");
  s->SetTunnelProxyPort("8080");
  s->SetTunnelProxyPort("   ");
  EXPECT_EQ(s->TunnelProxyPort(), "8080");
  // A port above 65535 is refused, and so is a host with CR/LF, which would otherwise end up
  // inside the CONNECT request lines.
  EXPECT_THROW(s->Connect("127.0.0.1", "99999"), EEnvironmentError);
  EXPECT_THROW(s->Connect("bad\r\nHost: x", "80"), EEnvironmentError);
  // A proxy port that names no service makes Connect throw an error starting "connect: ", and the
  // socket stays closed.
  s->SetTunnelProxyPort("no-such-service-name");
  try {
    s->Connect("127.0.0.1", "80");
    ADD_FAILURE() << "no error";
  } catch (const EEnvironmentError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("connect: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(s->IsClosed());

  s->SetTunnelProxyServer("");
  // Once the socket is open, the proxy server and port are locked until Close.
  s->Connect("127.0.0.1", std::to_string(echo.Port()));
  EXPECT_FALSE(s->IsClosed());
  try {
    s->SetTunnelProxyServer("127.0.0.1");
    ADD_FAILURE() << "no error";
  } catch (const ELogicError& e) {
    EXPECT_STREQ(e.what(), "Can't change socks server if not closed");
  }
  try {
    s->SetTunnelProxyPort("3128");
    ADD_FAILURE() << "no error";
  } catch (const ELogicError& e) {
    EXPECT_STREQ(e.what(), "Can't change socks port if not closed");
  }
  s->Close();
  EXPECT_TRUE(s->IsClosed());
}

// Basic is answered first, a second 407 starts NTLM on a new connection, and
// the type-3 message goes out on the connection that brought the challenge.
TEST(ProxyTunnelTest, BasicThenNtlmLoginAgainstAScriptedProxy) {
  using T = TScriptedProxy::TThen;
  // The same challenge as the published example, so the NT response in type 3 can be checked
  // against the known value.
  const std::string challenge = FromHex("0123456789abcdef");
  asio::io_context io;
  TScriptedProxy proxy(
      io,
      {
          {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
           "Proxy-Authenticate: NTLM\r\n\r\n",
           T::Close},
          {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n",
           T::Close},
          {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
               Type2(challenge) + "\r\nContent-Length: 5\r\n\r\nabcde",
           T::Keep},
          {"HTTP/1.0 200 Connection established\r\n\r\nearly bytes|", T::Echo},
      });
  // The first request has no credentials and gets a 407 offering both schemes, then Close. The
  // Basic retry gets NTLM only, then Close. Type 1 on a third connection gets the challenge with a
  // 5-byte body, and the connection is kept, so type 3 goes out on it. Then comes the 200,
  // followed by early bytes and an echo. That makes 3 connections and 4 requests.
  TClientRun client(io);
  client.socket->SetTunnelProxyServer("127.0.0.1");
  client.socket->SetTunnelProxyPort(proxy.Port());
  client.socket->SetTunnelProxyUsercode("CORP\\Alice");
  client.socket->SetTunnelProxyPassword("SecREt01");
  client.socket->SetTunnelUserName("dest");
  client.socket->SetTunnelPassWord("pw");
  // Bytes that follow the 200 headers must reach the reader before the echoed payload.
  client.Run("dest.example", "8443", "ping", "early bytes|ping");

  EXPECT_EQ(client.echoed, "early bytes|ping");
  EXPECT_EQ(proxy.connections, 3);
  EXPECT_EQ(client.socket->LoginStage(), 0);  // Close resets it
  EXPECT_EQ(client.events,
            (std::vector<std::string>{"proxy-connected 0", "proxy-connected 0", "proxy-connected 0",
                                      "connected 0", "closed 0"}));
  ASSERT_EQ(proxy.requests.size(), 4u);
  const std::string base = TunnelConnectRequest({"dest.example", 8443, "", "", ""});
  EXPECT_EQ(proxy.requests[0], base + "\r\n");
  // Basic carries the proxy credentials in Proxy-Authorization and the destination credentials in
  // Authorization.
  EXPECT_EQ(proxy.requests[1], base + "Proxy-Authorization: Basic " +
                                   TEncryption::Base64Encode("CORP\\Alice:SecREt01") +
                                   "\r\nAuthorization: Basic " +
                                   TEncryption::Base64Encode("dest:pw") + "\r\n\r\n");
  // NTLM requests add Proxy-Connection: Keep-Alive so the challenge and the type-3 message share
  // one connection. Type 1 uses an empty domain and workstation.
  EXPECT_EQ(proxy.requests[2], base + "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM " +
                                   TNTLM().BuildType1("", "") + "\r\n\r\n");
  const std::string prefix = base + "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM ";
  ASSERT_EQ(proxy.requests[3].rfind(prefix, 0), 0u);
  // Cuts off the trailing CRLF CRLF (4 characters) before decoding.
  const std::string type3 = TEncryption::Base64Decode(
      proxy.requests[3].substr(prefix.size(), proxy.requests[3].size() - prefix.size() - 4));
  // The usercode is split at the backslash. Domain and user sit next to each other in UTF-16LE
  // because the user field directly follows the domain field.
  EXPECT_NE(type3.find(std::string("C\0O\0R\0P\0A\0l\0i\0c\0e\0", 18)), std::string::npos);
  EXPECT_NE(type3.find(FromHex("25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6")),
            std::string::npos);

  // Secrets stay out of the debug display.
  EXPECT_NE(client.debug.find("Proxy-Authorization: Basic ***"), std::string::npos);
  EXPECT_EQ(client.debug.find(TEncryption::Base64Encode("CORP\\Alice:SecREt01")),
            std::string::npos);
  // The debug display marks both NTLM steps.
  EXPECT_NE(client.debug.find("<Get from ProxyServer (NTLM2):>"), std::string::npos);
  EXPECT_NE(client.debug.find("<Send to ProxyServer (NTLM3):>"), std::string::npos);
}

TEST(ProxyTunnelTest, TunnelFailuresReachTheErrorEvent) {
  using T = TScriptedProxy::TThen;
  const std::string type2Garbage = "HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM Zm9v\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<TScriptedProxy::TStep> steps;
    int error;
    // An empty message means the whole last scripted reply is expected as the error text.
    std::string message;  // empty: the last reply
  } cases[] = {
      {"407 without a scheme", {{"HTTP/1.0 407 Go away\r\n\r\n", T::Close}}, 30002, ""},
      {"407 after the 39th character",
       {{"HTTP/1.0 403 Forbidden, really forbidden 407\r\n\r\n", T::Close}},
       30002,
       ""},
      {"closed without reply", {{"", T::Close}}, 30002, "TunnelProxy connect error"},
      {"silent proxy", {{"", T::Silent}}, 30002, "TunnelProxy timeout"},
      {"type 2 that is no type 2",
       {{"HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", T::Close}, {type2Garbage, T::Keep}},
       30013,
       "internal TunnelProxy error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TScriptedProxy proxy(io, c.steps);
    TClientRun client(io);
    client.socket->SetTunnelProxyServer("127.0.0.1");
    client.socket->SetTunnelProxyPort(proxy.Port());
    // A short timeout makes the silent case end in about 300 ms.
    client.socket->SetNegotiationTimeout(milliseconds(300));
    // No case returns a 200, so the destination port is never reached.
    client.Run("127.0.0.1", "9");
    const std::string e = std::to_string(c.error);
    // Whatever came earlier, the last three events must be error, connected and closed, all with
    // the same code.
    ASSERT_GE(client.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(client.events.end() - 3, client.events.end()),
              (std::vector<std::string>{"error " + e, "connected " + e, "closed " + e}));
    EXPECT_EQ(client.errorMessage, c.message.empty() ? c.steps.back().reply : c.message);
    EXPECT_TRUE(client.socket->IsClosed());
  }
}

// ---------------------------------------------------------------------------
// Debian's tinyproxy with Basic authentication on loopback.

// Ends a child program and reaps it: SIGTERM first, SIGKILL when it still
// runs after `grace` (tinyproxy can miss a SIGTERM that reaches one of its
// connection threads). True when SIGTERM was enough.
bool StopChild(pid_t pid, milliseconds grace) {
  ::kill(pid, SIGTERM);
  // Polls with WNOHANG every 10 ms until the grace period ends.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any nonzero result counts as finished: the pid once it has been reaped, or -1 when it is no
    // longer a waitable child.
    if (::waitpid(pid, &status, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);  // SIGKILL cannot be ignored
  return false;
}

TEST(ProxyTunnelFixtureTest, StopChildEndsAProgramThatIgnoresTerm) {
  // The trap is set before the exec, and the ignored SIGTERM survives it.
  const char* argv[] = {"sh", "-c", "trap '' TERM; exec sleep 30", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // /proc/<pid>/comm reads "sleep" only after the exec. Waiting for it ensures SIGTERM arrives
  // after the trap is in place.
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(comm) != "sleep\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ReadFile(comm), "sleep\n");
  // SIGTERM is ignored, so StopChild has to escalate and returns false.
  EXPECT_FALSE(StopChild(pid, milliseconds(200)));
  // -1 shows the child is gone because StopChild already reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped
}

class ProxyTunnelTinyproxyTest : public ::testing::Test {
 protected:
  // tinyproxy is told its port: one no outgoing connection can take.
  void SetUp() override { proxyPort_ = test::PortOutsideTheOutgoingRange(); }
  void TearDown() override {
    // A long grace gives tinyproxy time to exit on SIGTERM before SIGKILL.
    if (pid_ > 0) StopChild(pid_, milliseconds(5000));
  }
  void StartTinyproxy(int connectPort) {
    // tinyproxy listens on and allows loopback only, demands user/pass via BasicAuth, allows
    // CONNECT only to the given port, and logs to the temp dir so a failed start can be reported.
    const std::string conf =
        dir_.Write("tinyproxy.conf", "Port " + std::to_string(proxyPort_) +
                                         "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                         "MaxClients 10\nBasicAuth user pass\nConnectPort " +
                                         std::to_string(connectPort) + "\nLogFile \"" +
                                         (dir_ / "tinyproxy.log") + "\"\nLogLevel Info\n");
    // -d keeps tinyproxy in the foreground, so pid_ is the process that TearDown must stop.
    std::vector<std::string> argv = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> args;
    // The pointers come from argv's strings and stay valid while argv lives, which covers the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, args.data(), environ), 0);
    // Wait until it listens (a refused connect on loopback returns at once).
    asio::io_context io;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Probes with plain connects until one succeeds. Each refused attempt returns at once, so the
    // loop is paced by the 50 ms sleep.
    while (std::chrono::steady_clock::now() < deadline) {
      tcp::socket s(io);
      std::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(proxyPort_)}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "tinyproxy did not start: " << ReadFile(dir_ / "tinyproxy.log");
  }

  TempDir dir_;
  int proxyPort_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ProxyTunnelTinyproxyTest, BasicLoginTunnelsToTheDestination) {
  asio::io_context io;
  TEchoServer echo(io);
  StartTinyproxy(echo.Port());
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool connects;
  } cases[] = {{"right password", "user", "pass", true}, {"wrong password", "user", "nope", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TClientRun client(io);
    client.socket->SetTunnelProxyServer("127.0.0.1");
    client.socket->SetTunnelProxyPort(std::to_string(proxyPort_));
    client.socket->SetTunnelProxyUsercode(c.user);
    client.socket->SetTunnelProxyPassword(c.password);
    client.Run("127.0.0.1", std::to_string(echo.Port()));
    // Two proxy-connected events: the first CONNECT without credentials gets a 407, and the Basic
    // retry opens a second connection.
    if (c.connects) {
      EXPECT_EQ(client.echoed, "ping through");
      EXPECT_EQ(client.events, (std::vector<std::string>{"proxy-connected 0", "proxy-connected 0",
                                                         "connected 0", "closed 0"}));
    } else {
      EXPECT_EQ(client.echoed, "");
      EXPECT_EQ(client.events.back(), "closed 30002");
      // tinyproxy refuses a wrong password with 401, which ends the login.
      EXPECT_EQ(client.errorMessage.rfind("HTTP/1.0 401", 0), 0u) << client.errorMessage;
    }
  }
}

}  // namespace
}  // namespace kuvo
