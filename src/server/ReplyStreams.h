#pragma once
// The replies that transports still write from a session's files after the
// request has ended (whole-file downloads streamed to a slow reader). Each
// registers how it is ended; the session's end ends them all, so that no
// reply keeps a file of the session (its disk space, a descriptor) open
// after the session. Thread-safe; the ends are called outside its lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kuvo {

class TReplyStreams {
 public:
  using TEnd = std::function<void()>;

  // Registers a stream by how it is ended; answers its ticket for Remove,
  // or 0 when the session has ended already (the stream must not begin;
  // end is not called).
  uint64_t Add(TEnd end);
  // The stream has ended by itself (written whole, or its connection gone).
  void Remove(uint64_t ticket) noexcept;
  // The session ends: every stream registered is ended now, and Add refuses
  // from now on. Never throws.
  void EndAll() noexcept;
  bool Ended() const;
  // Streams registered now.
  size_t Count() const;

 private:
  mutable std::mutex lock_;  // leaf: guards the fields below
  bool ended_ = false;
  uint64_t last_ticket_ = 0;
  std::vector<std::pair<uint64_t, TEnd>> streams_;
};

}  // namespace kuvo
