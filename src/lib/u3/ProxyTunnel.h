#pragma once
// A client TCP connection that can run through an HTTP CONNECT proxy, logging
// in with Basic or NTLMv1 when the proxy asks for it. Without a tunnel proxy
// it is a plain Asio TCP connection.
//
// Events follow the socket's life: OnTunnelProxyConnected for every TCP
// connection made to the proxy (also the reconnections of a login),
// OnSessionConnected once per Connect (error 0 when the destination is
// reachable), OnSessionClosed once when an open connection ends (Close, a
// failed connect, a tunnel failure). Tunnel failures reach OnTunnelProxyError
// first with kTunnelProxyReplyError (the proxy's reply or a text),
// kTunnelProxyInternalError, or a receive error's own code.
//
// Thread safety: none. Every member must be called from the thread that runs
// the executor given at creation; events run there too, after the socket's
// state has changed, so an event handler may call Close or Connect. Pending
// operations hold a shared_ptr to the socket.
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kuvo {

inline constexpr int kTunnelProxyReplyError = 30002;
inline constexpr int kTunnelProxyInternalError = 30013;

enum class TTunnelProxyAuthentication {
  tunnelproxyNoAuthentication,
  tunnelproxyAuthenticateUsercode
};

// The parts of a CONNECT request; empty replacements keep the standard lines.
struct TTunnelRequestParts {
  std::string host;         // destination host, without port
  int port = 0;             // destination port
  std::string requestLine;  // replaces "CONNECT host:port HTTP/1.0"
  std::string hostLine;     // replaces "Host: host"
  std::string extraHeader;  // one more header line
};

// The CONNECT request lines, each ended by CR LF, without the empty line.
std::string TunnelConnectRequest(const TTunnelRequestParts& parts);

// What the login does with one proxy reply at a login stage (0 none, 1 Basic
// sent, 2 NTLM type 1 sent, 3 NTLM type 3 sent).
enum class TTunnelReplyAction { Connected, Fail, ReconnectBasic, ReconnectNtlm, SendType3 };
struct TTunnelReplyDecision {
  TTunnelReplyAction action = TTunnelReplyAction::Fail;
  std::string challenge;  // the type-2 Base64 text for SendType3
};
TTunnelReplyDecision DecideTunnelReply(std::string_view reply, int loginStage);

// The most bytes of one proxy reply; a login reply is a few hundred bytes.
inline constexpr size_t kMaxTunnelReply = 64 * 1024;

// Takes one complete proxy reply from the front of received: the header
// block up to its empty line, plus the body a Content-Length of at most
// kMaxTunnelReply announces (a success reply has none: what follows it is the
// destination's data). False, with received unchanged, while it is
// incomplete.
bool TakeTunnelReply(std::string& received, std::string& reply);

// The text for the debug display: the values of Authorization and
// Proxy-Authorization lines are replaced by "***" after their scheme.
std::string MaskTunnelCredentials(std::string_view request);

class TTunnelProxySocket : public std::enable_shared_from_this<TTunnelProxySocket> {
 public:
  using TSessionEvent = std::function<void(int error)>;
  using TTunnelProxyErrorEvent = std::function<void(int error, const std::string& msg)>;
  using TDebugDisplayEvent = std::function<void(const std::string& text)>;
  using TIoHandler = std::function<void(std::error_code, std::size_t)>;

  static std::shared_ptr<TTunnelProxySocket> Create(const asio::any_io_executor& executor);
  ~TTunnelProxySocket();  // closes without events

  TTunnelProxySocket(const TTunnelProxySocket&) = delete;
  TTunnelProxySocket& operator=(const TTunnelProxySocket&) = delete;

  const std::string& TunnelUserName() const { return tunnelUserName_; }
  void SetTunnelUserName(std::string v) { tunnelUserName_ = std::move(v); }
  const std::string& TunnelPassWord() const { return tunnelPassWord_; }
  void SetTunnelPassWord(std::string v) { tunnelPassWord_ = std::move(v); }
  const std::string& TunnelProxyServer() const { return tunnelProxyServer_; }
  // Both throw ELogicError unless the socket is closed.
  void SetTunnelProxyServer(const std::string& v);
  const std::string& TunnelProxyPort() const { return tunnelProxyPort_; }
  void SetTunnelProxyPort(const std::string& v);  // a blank value is ignored
  const std::string& TunnelProxyUsercode() const { return tunnelProxyUsercode_; }
  void SetTunnelProxyUsercode(std::string v) { tunnelProxyUsercode_ = std::move(v); }
  const std::string& TunnelProxyPassword() const { return tunnelProxyPassword_; }
  void SetTunnelProxyPassword(std::string v) { tunnelProxyPassword_ = std::move(v); }
  TTunnelProxyAuthentication TunnelProxyAuthentication() const { return authentication_; }
  void SetTunnelProxyAuthentication(TTunnelProxyAuthentication v) { authentication_ = v; }

  // Replacements inside the CONNECT request; empty by default.
  void SetTunnelRequestLine(std::string v) { requestLine_ = std::move(v); }
  void SetTunnelHostLine(std::string v) { hostLine_ = std::move(v); }
  void SetTunnelExtraHeader(std::string v) { extraHeader_ = std::move(v); }
  // Limit for the whole proxy login of one Connect (default 60 s).
  void SetNegotiationTimeout(std::chrono::milliseconds v) { negotiationTimeout_ = v; }

  void SetOnTunnelProxyError(TTunnelProxyErrorEvent e) { onTunnelProxyError_ = std::move(e); }
  void SetOnTunnelProxyConnected(TSessionEvent e) { onTunnelProxyConnected_ = std::move(e); }
  void SetOnSessionConnected(TSessionEvent e) { onSessionConnected_ = std::move(e); }
  void SetOnSessionClosed(TSessionEvent e) { onSessionClosed_ = std::move(e); }
  void SetOnDebugDisplay(TDebugDisplayEvent e) { onDebugDisplay_ = std::move(e); }

  bool IsClosed() const { return closed_; }
  int TunnelState() const { return tunnelState_; }  // 1 while logging in through the proxy
  int LoginStage() const { return loginStage_; }

  // Starts connecting to host:port (port: number or service name), through
  // the proxy when one is set; every Connect starts a fresh login. Names are
  // resolved here: a failure throws EEnvironmentError "connect: <reason>" and
  // nothing connects. Throws ELogicError unless the socket is closed.
  void Connect(const std::string& host, const std::string& port);

  // Destination data, after OnSessionConnected reported 0. Bytes the proxy
  // sent behind its reply come first. The caller keeps the buffer alive until
  // the handler runs; one read and one write may be pending at a time.
  void AsyncReadSome(asio::mutable_buffer buffer, TIoHandler handler);
  void AsyncWrite(asio::const_buffer buffer, TIoHandler handler);

  // Closes the connection; OnSessionClosed(0) fires when it was open.
  void Close();

  struct TPassKey {
   private:
    TPassKey() = default;
    friend class TTunnelProxySocket;
  };
  TTunnelProxySocket(TPassKey, const asio::any_io_executor& executor);

 private:
  void ResolveTargets(const std::string& host, const std::string& port);
  void StartTcpConnect();
  void OnTcpConnected(uint64_t generation, const std::error_code& ec);
  std::string SessionRequest() const;
  std::string NtlmRequest(const std::string& message) const;
  void SendToProxy(const std::string& request, const char* debugTag);
  void ReadReply(uint64_t generation);
  void OnReplyData(uint64_t generation, const std::error_code& ec, std::size_t n);
  void HandleReply(const std::string& reply);
  void SendType3(const std::string& challenge, const std::string& reply);
  void Reconnect();
  void TunnelConnected();
  void TunnelError(int error, const std::string& msg);
  void FailConnection(int error);
  void ShutDown();  // closes without events
  static void Fire(const TSessionEvent& event, int error);
  void DebugDisplay(const std::string& text) const;
  std::pair<std::string, std::string> NtlmDomainAndUser() const;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::tcp::resolver::results_type endpoints_;       // target of the TCP connection
  asio::ip::tcp::resolver::results_type proxyEndpoints_;  // valid while proxyResolved_
  uint64_t generation_ = 0;  // grows with every TCP connection and close; stale handlers compare it
  uint64_t connectSerial_ = 0;  // grows with every Connect; the login timer compares it

  std::string tunnelUserName_, tunnelPassWord_;
  std::string tunnelProxyServer_, tunnelProxyPort_;
  std::string tunnelProxyUsercode_, tunnelProxyPassword_;
  TTunnelProxyAuthentication authentication_ =
      TTunnelProxyAuthentication::tunnelproxyNoAuthentication;
  std::string requestLine_, hostLine_, extraHeader_;
  std::chrono::milliseconds negotiationTimeout_{60000};

  bool closed_ = true;
  bool tunnelServerSet_ = false;
  bool proxyResolved_ = false;
  int tunnelState_ = 0;
  int loginStage_ = 0;
  std::string destHost_;
  int destPort_ = 0;
  std::string received_;  // proxy bytes not yet consumed
  std::string pending_;   // destination bytes that arrived with the proxy's reply
  std::array<char, 4096> readBuffer_{};

  TTunnelProxyErrorEvent onTunnelProxyError_;
  TSessionEvent onTunnelProxyConnected_, onSessionConnected_, onSessionClosed_;
  TDebugDisplayEvent onDebugDisplay_;
};

}  // namespace kuvo
