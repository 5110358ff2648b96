#pragma once
// A TCP relay on 127.0.0.1 to a port of this machine (the private Firebird
// server), for tests of a link that loses bytes: while a direction is held,
// its bytes stay unread in the relay (a request that never reaches the
// server, an answer that never reaches the client); a side that closes
// meanwhile ends the pair, and whatever was held is lost with it.
//
// Ownership: the relay owns its listener, every connection pair and their
// threads; the destructor closes them all and joins the threads.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kuvo::test {

class TTcpRelay {
 public:
  explicit TTcpRelay(int targetPort);
  ~TTcpRelay();
  TTcpRelay(const TTcpRelay&) = delete;
  TTcpRelay& operator=(const TTcpRelay&) = delete;

  // The port clients connect to; 0 when the relay could not listen.
  int Port() const { return port_; }
  void HoldToServer(bool hold) { hold_to_server_ = hold; }
  void HoldFromServer(bool hold) { hold_from_server_ = hold; }
  // The next connection passes the server's first answer, then nothing
  // more either way (a server that stalls in the middle of a handshake);
  // the connections after it pass as before.
  void StallNextAfterFirstAnswer() { stall_next_ = true; }
  // Ends every pair made so far: the client's side with a reset (its next
  // send fails at once), the server's side closed (the server drops the
  // attachment). New connections pass as before. Returns once the pairs
  // have ended.
  void ResetAll();

 private:
  void Accept();
  void Pump(int client, int server, bool stall);

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_to_server_{false};
  std::atomic<bool> hold_from_server_{false};
  std::atomic<bool> stall_next_{false};
  std::atomic<int> resets_{0};  // ResetAll() calls so far
  std::atomic<int> live_{0};    // pairs whose pump runs
  std::mutex lock_;                   // guards pumps_
  std::vector<std::thread> pumps_;    // one per connection pair
  std::thread acceptor_;
};

}  // namespace kuvo::test
