/*
 * Connects a TCP socket to a host either directly or through an HTTP proxy's CONNECT method, then
 * gives its caller plain asynchronous reads and writes. Through a proxy, tunnelState_ is 1 while
 * the exchange runs, and loginStage_ moves from 0 (no login) to 1 (Basic), 2 (NTLM type 1) and 3
 * (NTLM type 3); a 407 answer either reconnects with the next stage or sends the type 3 message on
 * the same connection. Each new socket and each shutdown bumps generation_, so handlers of an
 * older socket return without acting, and the negotiation timer checks connectSerial_ the same
 * way. Events are fired only through copies of the handlers, so a handler may close the socket or
 * replace an event; the code re-checks closed_ and the state after each one. Proxy server and port
 * may be set only while closed; Connect starts a session, and reads and writes work once
 * onSessionConnected_ has fired with 0.
 */
#include "ProxyTunnel.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Errors.h"
#include "Md4Des.h"
#include "Ntlm.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr const char* kUserAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)";
// Message passed to onTunnelProxyError_ when the proxy connection or a write to it fails, or the
// proxy ends the connection without sending anything.
constexpr const char* kConnectError = "TunnelProxy connect error";
constexpr const char* kInternalError = "internal TunnelProxy error";

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// Any byte below space counts, CR and LF included, so ResolveTargets refuses a host that would add
// header lines to the request.
bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < ' '; });
}

// The value of a Content-Length header inside the header block, if any.
std::optional<size_t> ContentLength(std::string_view headers) {
  // Only the first Content-Length line decides: a negative or non-numeric value gives nullopt even
  // when a later line holds a good one. substr(15) skips "Content-Length:" itself, so
  // "Content-Length: 42" gives Trim(" 42") = 42.
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(pos, end - pos);
    if (StartsWithNoCase(line, "Content-Length:")) {
      auto value = TryStrToInt64(Trim(line.substr(15)));
      if (value && *value >= 0) return static_cast<size_t>(*value);
      return std::nullopt;
    }
    // When the last line has no CRLF, end is headers.size() and pos passes it, which ends the
    // loop.
    pos = end + 2;
  }
  return std::nullopt;
}

// A port number or a TCP service name; 0 when neither.
int PortNumber(const std::string& port) {
  const std::string p = Trim(port);
  if (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto v = TryStrToInt(p);
    return v && *v > 0 && *v <= 65535 ? *v : 0;
  }
  if (p.empty()) return 0;
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(p.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string HostName() {
  char name[256] = {};
  // One byte is kept back so that a truncated name still ends in the zero the array starts with.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// Builds the header block without its closing blank line: callers add headers and the final
// "\r\n". A non-empty requestLine or hostLine replaces the CONNECT line or the Host line; host "h"
// and port 443 give "CONNECT h:443 HTTP/1.0".
std::string TunnelConnectRequest(const TTunnelRequestParts& parts) {
  std::string r;
  if (parts.requestLine.empty())
    r += "CONNECT " + parts.host + ":" + std::to_string(parts.port) + " HTTP/1.0\r\n";
  else
    r += parts.requestLine + "\r\n";
  r += std::string(kUserAgent) + "\r\n";
  r += (parts.hostLine.empty() ? "Host: " + parts.host : parts.hostLine) + "\r\n";
  r += "Content-Length: 0\r\n";
  if (!parts.extraHeader.empty()) r += parts.extraHeader + "\r\n";
  r += "Pragma: no-cache\r\n";
  return r;
}

TTunnelReplyDecision DecideTunnelReply(std::string_view reply, int loginStage) {
  // The status is sought only in the first 39 bytes, so a "200" or "407" in later headers or the
  // body decides nothing.
  const std::string_view head = reply.substr(0, 39);
  TTunnelReplyDecision d;
  if (head.find("200") != std::string_view::npos) {
    d.action = TTunnelReplyAction::Connected;
  } else if (head.find("407") == std::string_view::npos) {
    d.action = TTunnelReplyAction::Fail;
  } else if (reply.find("Authenticate: Basic") != std::string_view::npos && loginStage == 0) {
    d.action = TTunnelReplyAction::ReconnectBasic;
  } else if (reply.find("Authenticate: NTLM") == std::string_view::npos) {
    d.action = TTunnelReplyAction::Fail;
  } else if (loginStage == 0 || loginStage == 1) {
    d.action = TTunnelReplyAction::ReconnectNtlm;
  } else if (loginStage == 2) {
    // At stage 2 the challenge is the text after "Proxy-Authenticate: NTLM" up to the end of its
    // line (or of the reply); an empty one fails.
    constexpr std::string_view kKey = "Proxy-Authenticate: NTLM";
    size_t pos = reply.find(kKey);
    if (pos != std::string_view::npos) {
      pos += kKey.size();
      size_t end = reply.find("\r\n", pos);
      d.challenge = Trim(reply.substr(pos, end == std::string_view::npos ? end : end - pos));
    }
    d.action = d.challenge.empty() ? TTunnelReplyAction::Fail : TTunnelReplyAction::SendType3;
  } else {
    d.action = TTunnelReplyAction::Fail;
  }
  return d;
}

// Keeps each Authorization or Proxy-Authorization header's name and scheme word and puts " ***"
// for the rest, so "Proxy-Authorization: Basic abc\r\n" becomes "Proxy-Authorization: Basic
// ***\r\n"; other lines pass unchanged.
std::string MaskTunnelCredentials(std::string_view request) {
  std::string out;
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    end = end == std::string_view::npos ? request.size() : end + 2;
    std::string_view line = request.substr(pos, end - pos);
    if (StartsWithNoCase(line, "Authorization:") ||
        StartsWithNoCase(line, "Proxy-Authorization:")) {
      size_t scheme = line.find_first_not_of(' ', line.find(':') + 1);
      size_t schemeEnd = scheme == std::string_view::npos ? line.size() : line.find(' ', scheme);
      // With no space after the scheme word, it ends at the line's CR, leaving the CRLF to be
      // added back below.
      if (schemeEnd == std::string_view::npos) schemeEnd = line.find('\r', scheme);
      if (schemeEnd == std::string_view::npos) schemeEnd = line.size();
      out += std::string(line.substr(0, schemeEnd)) + " ***";
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") out += "\r\n";
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

// Objects exist only through shared_ptr, because every asynchronous handler captures
// shared_from_this() to keep the socket alive until it runs; TPassKey keeps the constructor for
// this function.
std::shared_ptr<TTunnelProxySocket> TTunnelProxySocket::Create(
    const asio::any_io_executor& executor) {
  return std::make_shared<TTunnelProxySocket>(TPassKey{}, executor);
}

TTunnelProxySocket::TTunnelProxySocket(TPassKey, const asio::any_io_executor& executor)
    : executor_(executor), socket_(executor), timer_(executor) {}

TTunnelProxySocket::~TTunnelProxySocket() {
  std::error_code ec;
  socket_.close(ec);
}

// An empty server means direct connections; any change drops the cached proxy endpoints.
void TTunnelProxySocket::SetTunnelProxyServer(const std::string& v) {
  if (!closed_) throw ELogicError("Can't change socks server if not closed");
  tunnelProxyServer_ = Trim(v);
  tunnelServerSet_ = !tunnelProxyServer_.empty();
  proxyResolved_ = false;
}

void TTunnelProxySocket::SetTunnelProxyPort(const std::string& v) {
  // A blank port is ignored before the closed test, so it keeps the previous port and never
  // throws.
  if (Trim(v).empty()) return;
  if (!closed_) throw ELogicError("Can't change socks port if not closed");
  tunnelProxyPort_ = Trim(v);
  proxyResolved_ = false;
}

// Resolution blocks the calling thread. Host and port are checked even through a proxy, since they
// go into the CONNECT line; proxy endpoints are resolved once and reused until server or port
// change. destHost_ and destPort_ change only when every step succeeded.
void TTunnelProxySocket::ResolveTargets(const std::string& host, const std::string& port) {
  if (host.empty() || HasControlCharacter(host) || host.find(' ') != std::string::npos)
    throw EEnvironmentError("connect: invalid host name");
  const int destPort = PortNumber(port);
  if (destPort == 0) throw EEnvironmentError("connect: invalid port \"" + port + "\"");
  auto resolve = [this](const std::string& h, const std::string& service) {
    asio::ip::tcp::resolver resolver(executor_);
    std::error_code ec;
    auto results = resolver.resolve(h, service, ec);
    if (ec || results.empty())
      throw EEnvironmentError("connect: " + (ec ? ec.message() : "no address"));
    return results;
  };
  if (tunnelServerSet_) {
    if (!proxyResolved_) {
      const int proxyPort = PortNumber(tunnelProxyPort_);
      if (proxyPort == 0)
        throw EEnvironmentError("connect: invalid tunnel proxy port \"" + tunnelProxyPort_ + "\"");
      proxyEndpoints_ = resolve(tunnelProxyServer_, std::to_string(proxyPort));
      proxyResolved_ = true;
    }
    endpoints_ = proxyEndpoints_;
  } else {
    endpoints_ = resolve(host, std::to_string(destPort));
  }
  destHost_ = host;
  destPort_ = destPort;
}

void TTunnelProxySocket::Connect(const std::string& host, const std::string& port) {
  if (!closed_) throw ELogicError("connect: socket is not closed");
  // May throw before any state changes, leaving the socket closed.
  ResolveTargets(host, port);
  closed_ = false;
  loginStage_ = 0;
  received_.clear();
  pending_.clear();
  tunnelState_ = tunnelServerSet_ ? 1 : 0;
  if (tunnelState_ == 1) {
    const uint64_t serial = ++connectSerial_;
    timer_.expires_after(negotiationTimeout_);
    // The timer covers the whole negotiation, reconnects included; the serial makes an earlier
    // Connect's timer do nothing, and it fires only while negotiation still runs.
    timer_.async_wait([self = shared_from_this(), serial](const std::error_code& ec) {
      if (ec || serial != self->connectSerial_ || self->closed_ || self->tunnelState_ != 1) return;
      self->TunnelError(kTunnelProxyReplyError, "TunnelProxy timeout");
    });
  }
  StartTcpConnect();
}

// A fresh socket for each attempt; the new generation makes the old socket's handlers, such as an
// aborted connect, return.
void TTunnelProxySocket::StartTcpConnect() {
  std::error_code ignored;
  socket_.close(ignored);
  socket_ = asio::ip::tcp::socket(executor_);
  const uint64_t generation = ++generation_;
  asio::async_connect(socket_, endpoints_,
                      [self = shared_from_this(), generation](const std::error_code& ec,
                                                              const asio::ip::tcp::endpoint&) {
                        self->OnTcpConnected(generation, ec);
                      });
}

void TTunnelProxySocket::OnTcpConnected(uint64_t generation, const std::error_code& ec) {
  if (generation != generation_ || closed_) return;
  const int error = ec ? ec.value() : 0;
  if (tunnelState_ == 1) {
    // onTunnelProxyConnected_ fires only through a proxy, with the connect error or 0.
    Fire(onTunnelProxyConnected_, error);
    if (generation != generation_ || closed_) return;  // the event closed the socket
  }
  if (error != 0) {
    FailConnection(error);
  } else if (tunnelState_ == 1) {
    SendToProxy(SessionRequest(), "Send to ProxyServer:");
  } else {
    Fire(onSessionConnected_, 0);
  }
}

// Stage 2 sends an NTLM type 1 message with empty domain and workstation. Stage 1 adds Basic
// headers, base64 of "user:password", one for the proxy and one for the target, each only when its
// user is set. The type 3 request is built by SendType3.
std::string TTunnelProxySocket::SessionRequest() const {
  if (loginStage_ == 2) return NtlmRequest(TNTLM().BuildType1("", "")) + "\r\n";
  std::string r =
      TunnelConnectRequest({destHost_, destPort_, requestLine_, hostLine_, extraHeader_});
  if (loginStage_ == 1) {
    if (!tunnelProxyUsercode_.empty())
      r += "Proxy-Authorization: Basic " +
           TEncryption::Base64Encode(tunnelProxyUsercode_ + ":" + tunnelProxyPassword_) + "\r\n";
    if (!tunnelUserName_.empty())
      r += "Authorization: Basic " +
           TEncryption::Base64Encode(tunnelUserName_ + ":" + tunnelPassWord_) + "\r\n";
  }
  return r + "\r\n";
}

std::string TTunnelProxySocket::NtlmRequest(const std::string& message) const {
  return TunnelConnectRequest({destHost_, destPort_, requestLine_, hostLine_, extraHeader_}) +
         "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM " + message + "\r\n";
}

void TTunnelProxySocket::SendToProxy(const std::string& request, const char* debugTag) {
  DebugDisplay(std::string("<") + debugTag + ">\r\n" + MaskTunnelCredentials(request) + "\r\n</" +
               debugTag + ">\r\n");
  if (closed_ || tunnelState_ != 1) return;  // the debug handler closed the socket
  // The request is held by the handler, since the buffer must outlive the write.
  auto data = std::make_shared<std::string>(request);
  const uint64_t generation = generation_;
  asio::async_write(
      socket_, asio::buffer(*data),
      [self = shared_from_this(), generation, data](const std::error_code& ec, size_t) {
        // Close and ShutDown bump generation_, so a write that completes after them does nothing.
        if (generation != self->generation_ || self->tunnelState_ != 1) return;
        if (ec)
          self->TunnelError(kTunnelProxyReplyError, kConnectError);
        else
          self->ReadReply(generation);
      });
}

void TTunnelProxySocket::ReadReply(uint64_t generation) {
  socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this(), generation](
                                                         const std::error_code& ec, size_t n) {
    self->OnReplyData(generation, ec, n);
  });
}

void TTunnelProxySocket::OnReplyData(uint64_t generation, const std::error_code& ec,
                                     std::size_t n) {
  if (generation != generation_ || closed_ || tunnelState_ != 1) return;
  if (!ec) {
    received_.append(readBuffer_.data(), n);
    std::string reply;
    // A reply still without its end is read further until it passes kMaxTunnelReply, which fails
    // with its first kMaxTunnelReply bytes as the message.
    if (TakeTunnelReply(received_, reply))
      HandleReply(reply);
    else if (received_.size() > kMaxTunnelReply)
      TunnelError(kTunnelProxyReplyError, received_.substr(0, kMaxTunnelReply));
    else
      ReadReply(generation);
  } else if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    // The proxy ended the connection: judge what it sent before.
    if (received_.empty()) {
      TunnelError(kTunnelProxyReplyError, kConnectError);
    } else {
      std::string reply;
      reply.swap(received_);
      HandleReply(reply);
    }
  } else {
    TunnelError(ec.value(), "data receive error");
  }
}

// A 200 reply is cut just after its blank line, so the tunnel's first bytes stay in received.
// Other replies also take a body of Content-Length bytes when that is at most kMaxTunnelReply:
// with headerEnd 100 and length 20 the reply is 124 bytes, and false comes back until that many
// arrived.
bool TakeTunnelReply(std::string& received, std::string& reply) {
  const size_t headerEnd = received.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  size_t total = headerEnd + 4;
  // Only the header block decides: bytes behind it may or may not have
  // arrived yet, and the cut must not depend on that.
  if (std::string_view(received).substr(0, std::min<size_t>(39, total)).find("200") == std::string_view::npos) {
    auto length = ContentLength(std::string_view(received).substr(0, headerEnd));
    if (length && *length <= kMaxTunnelReply) {
      if (received.size() < total + *length) return false;
      total += *length;
    }
  }
  reply = received.substr(0, total);
  received.erase(0, total);
  return true;
}

void TTunnelProxySocket::HandleReply(const std::string& reply) {
  DebugDisplay("<Response from ProxyServer:>\r\n" + reply + "</Response from ProxyServer:>\r\n");
  if (closed_ || tunnelState_ != 1) return;  // the debug handler closed the socket
  const TTunnelReplyDecision d = DecideTunnelReply(reply, loginStage_);
  switch (d.action) {
    case TTunnelReplyAction::Connected:
      TunnelConnected();
      break;
    case TTunnelReplyAction::Fail:
      TunnelError(kTunnelProxyReplyError, reply);
      break;
    case TTunnelReplyAction::ReconnectBasic:
      // A new TCP connection, since the stage changes what SessionRequest sends.
      loginStage_ = 1;
      Reconnect();
      break;
    case TTunnelReplyAction::ReconnectNtlm:
      loginStage_ = 2;
      Reconnect();
      break;
    case TTunnelReplyAction::SendType3:
      SendType3(d.challenge, reply);
      break;
  }
}

std::pair<std::string, std::string> TTunnelProxySocket::NtlmDomainAndUser() const {
  // There is no machine logon domain here: a domain comes only from the user
  // code "domain\user".
  const size_t slash = tunnelProxyUsercode_.find('\\');
  if (slash == std::string::npos) return {"", tunnelProxyUsercode_};
  return {tunnelProxyUsercode_.substr(0, slash), tunnelProxyUsercode_.substr(slash + 1)};
}

void TTunnelProxySocket::SendType3(const std::string& challenge, const std::string& reply) {
  DebugDisplay("<Get from ProxyServer (NTLM2):>\r\n" + reply +
               "\r\n</Get from ProxyServer (NTLM2):>\r\n");
  if (closed_ || tunnelState_ != 1) return;
  std::string request;
  // Any exception from TNTLM, such as a challenge it cannot read, ends the session with an
  // internal error.
  try {
    TNTLM ntlm;
    ntlm.ReadType2(challenge);
    const auto [domain, user] = NtlmDomainAndUser();
    request = NtlmRequest(ntlm.BuildType3(user, tunnelProxyPassword_, domain, HostName())) + "\r\n";
  } catch (const std::exception&) {
    TunnelError(kTunnelProxyInternalError, kInternalError);
    return;
  }
  // The type 3 message goes on the same connection as the challenge, with no reconnect.
  loginStage_ = 3;
  received_.clear();  // the rest of a reply whose end we could not tell
  SendToProxy(request, "Send to ProxyServer (NTLM3):");
}

void TTunnelProxySocket::Reconnect() {
  received_.clear();
  // The negotiation timer is not restarted: reconnects share one deadline.
  StartTcpConnect();  // keeps the tunnel state and the login stage
}

void TTunnelProxySocket::TunnelConnected() {
  // Ending negotiation makes the timer's handler return and lets AsyncReadSome and AsyncWrite use
  // the socket.
  tunnelState_ = 0;
  timer_.cancel();
  // Bytes behind the 200 reply's headers belong to the tunnel; AsyncReadSome hands them out first.
  // clear() leaves received_ in a known empty state after the move.
  pending_ = std::move(received_);
  received_.clear();
  Fire(onSessionConnected_, 0);
}

// Fires no event and keeps loginStage_ and pending_; Close resets those, and Connect does again.
void TTunnelProxySocket::ShutDown() {
  std::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  ++generation_;
  closed_ = true;
  tunnelState_ = 0;
  received_.clear();
}

void TTunnelProxySocket::FailConnection(int error) {
  ShutDown();
  // Both events fire with the error, onSessionConnected_ first.
  Fire(onSessionConnected_, error);
  Fire(onSessionClosed_, error);
}

void TTunnelProxySocket::TunnelError(int error, const std::string& msg) {
  ShutDown();
  // A copy, as in Fire, so the handler may replace or clear the event.
  if (auto handler = onTunnelProxyError_) handler(error, msg);
  Fire(onSessionConnected_, error);
  Fire(onSessionClosed_, error);
}

void TTunnelProxySocket::Close() {
  // Already closed, for example after TunnelError, so onSessionClosed_ does not fire twice.
  if (closed_) return;
  ShutDown();
  loginStage_ = 0;
  pending_.clear();
  Fire(onSessionClosed_, 0);
}

void TTunnelProxySocket::Fire(const TSessionEvent& event, int error) {
  // A copy, so that the handler may replace the event while it runs.
  if (auto handler = event) handler(error);
}

void TTunnelProxySocket::DebugDisplay(const std::string& text) const {
  if (auto handler = onDebugDisplay_) handler(text);
}

// Pending bytes are copied first; their handler, like the not_connected one, is posted rather than
// called, so it never runs inside this call. While negotiating, reads fail with not_connected.
void TTunnelProxySocket::AsyncReadSome(asio::mutable_buffer buffer, TIoHandler handler) {
  if (!pending_.empty()) {
    const size_t n = std::min(pending_.size(), buffer.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    asio::post(executor_, [handler = std::move(handler), n] { handler({}, n); });
    return;
  }
  if (closed_ || tunnelState_ == 1) {
    asio::post(executor_,
               [handler = std::move(handler)] { handler(asio::error::not_connected, 0); });
    return;
  }
  socket_.async_read_some(buffer, [self = shared_from_this(), handler = std::move(handler)](
                                      const std::error_code& ec, size_t n) { handler(ec, n); });
}

// Writes the whole buffer, which must stay valid until the handler runs; while negotiating or
// closed the handler gets not_connected.
void TTunnelProxySocket::AsyncWrite(asio::const_buffer buffer, TIoHandler handler) {
  if (closed_ || tunnelState_ == 1) {
    asio::post(executor_,
               [handler = std::move(handler)] { handler(asio::error::not_connected, 0); });
    return;
  }
  asio::async_write(socket_, buffer,
                    [self = shared_from_this(), handler = std::move(handler)](
                        const std::error_code& ec, size_t n) { handler(ec, n); });
}

}  // namespace kuvo
