#pragma once
// One client connection of the SOAP endpoint: reads request heads and bodies
// and writes replies.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "HttpRequest.h"

namespace kuvo {

class TSOAPHttpServer;

// Threads: the network thread reads, parses heads, fills the body buffers and
// closes the connection. While a worker answers a request the connection
// reads nothing (kBusy), so the worker reads Request(), Body() and the
// document stream without a lock. The reply writers may be called from any
// thread: write_lock_ serialises them with Close, and everything after the
// write goes back to the network thread through asio::post.
// Ownership: shared by the server's client set, pending handlers and the
// worker answering it. server_ is a plain back reference that the server
// clears (DetachServer) before it goes away.
class TSoapHttpConnection : public std::enable_shared_from_this<TSoapHttpConnection> {
 public:
  TSoapHttpConnection(asio::ip::tcp::socket socket, TSOAPHttpServer* server);
  ~TSoapHttpConnection();
  TSoapHttpConnection(const TSoapHttpConnection&) = delete;
  TSoapHttpConnection& operator=(const TSoapHttpConnection&) = delete;

  // Network thread.
  void Start();
  void Close();
  void DetachServer() { server_ = nullptr; }

  // The client's address (IP text), fixed when the connection was accepted.
  const std::string& PeerAddress() const { return peer_address_; }
  // The request being answered.
  const THttpRequest& Request() const { return request_; }
  // A Content-Length body (empty for a chunked one).
  const std::string& Body() const { return body_; }
  // A chunked body, as a MIME entity ("Content-Type: ..." CR LF CR LF, data).
  bool HasDocStream() const { return has_doc_stream_; }
  std::string TakeDocStream();
  // The content type that SendXml announces ("text/xml" unless changed).
  const std::string& AnswerContentType() const { return answer_content_type_; }
  void SetAnswerContentType(std::string type) { answer_content_type_ = std::move(type); }

  // Reply writers (any thread). A fault is sent with status 500 (SOAP 1.1 over
  // HTTP), everything else with 200.
  void SendXml(std::string_view data, bool fault = false);
  // data carries its own header lines and blank line.
  void SendRaw(std::string_view data, bool closeAfter);
  // A fault envelope with the message, no method and no ServerUserID.
  void SendFault(const std::string& message);

  // A worker defers the network thread's follow-up of a reply that went out
  // at once, so that it travels with the worker-done message: one wake-up of
  // the network thread per request instead of two. The worker calls Defer
  // before it replies and hands the connection to RunReplyNotice through the
  // worker-done message; PostReplyNotice sends the follow-up at once (before
  // long work after the reply).
  void DeferReplyNotice();
  void PostReplyNotice();
  void RunReplyNotice();  // network thread

 private:
  enum class TState { kHead, kBody, kChunked, kBusy, kClosing, kClosed };

  void ReadHead();
  void ReadBody();
  void OnHeadData(size_t n);
  void ProcessInput();
  void StartRequest(bool parsed);
  void StartContentLengthBody(int64_t length);
  void StartChunkedBody();
  void FeedChunks(std::string_view data);
  void HandOver();
  void SendStatus(std::string_view status, bool closeAfter);
  void Write(std::string data, bool closeAfter);
  void WriteRest(std::shared_ptr<std::string> rest, bool closeAfter);
  void OnReplySent(bool closeAfter);
  void CloseGracefully();
  std::string StatusLine(bool fault) const;

  static constexpr size_t kReadSize = 8192;

  TSOAPHttpServer* server_;
  std::string peer_address_;
  asio::any_io_executor executor_;
  std::mutex write_lock_;  // guards socket_, defer_notice_ and notice_
  bool defer_notice_ = false;
  std::optional<bool> notice_;  // a deferred follow-up: the reply went out; close after it?
  std::optional<asio::ip::tcp::socket> socket_;
  std::optional<asio::steady_timer> close_timer_;
  TState state_ = TState::kHead;  // network thread
  std::array<char, kReadSize> read_buffer_;
  std::string input_;  // bytes of the next request head (and pipelined data)

  THttpRequest request_;
  bool keep_alive_ = true;
  std::string body_;
  size_t received_ = 0;
  std::string doc_stream_;
  bool has_doc_stream_ = false;
  std::optional<TChunkedBodyReader> chunks_;
  std::string answer_content_type_ = "text/xml";
};

}  // namespace kuvo
