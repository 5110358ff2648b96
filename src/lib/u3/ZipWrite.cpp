// Writing archives: one file streamed into its entry, or several files
// compressed by worker threads and written in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "ProcessUtils.h"
#include "ThreadBody.h"
#include "Zip_internal.h"

namespace kuvo {
namespace {

constexpr int kLevel = 9;
constexpr int kMemLevel = 8;  // minizip's and zlib's default
constexpr uint64_t kZip64From = 0xFF000000u;  // leaves room for stored-block overhead
// Files up to this size are compressed whole in memory by a worker; larger
// ones are streamed by the writing thread.
constexpr uint64_t kMaxBufferedFile = uint64_t{8} << 20;
constexpr size_t kReadPiece = 64 * 1024;

// text: the "probably text" attribute, which minizip sets itself when it
// compresses and which raw entries bring along.
int OpenEntry(zipFile handle, const std::string& name, time_t mtime, bool raw, bool zip64,
              bool text = false) {
  zip_fileinfo info{};
  info.tmz_date = zip_internal::ZipDateOf(mtime);
  info.internal_fa = text ? 1 : 0;
  const uLong flags = zip_internal::IsAscii(name) ? 0 : (1u << 11);  // UTF-8 name
  return zipOpenNewFileInZip4_64(handle, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 Z_DEFLATED, kLevel, raw ? 1 : 0, -MAX_WBITS, kMemLevel,
                                 Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, zip64 ? 1 : 0);
}

// Reads until buf is full or the file ends; -1 on a read error.
ssize_t ReadFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One file compressed ahead by a worker.
struct TPrepared {
  enum class State { kPending, kReady, kStreamed, kFailed };
  State state = State::kPending;
  std::string data;  // raw deflate stream
  uint32_t crc = 0;
  uint64_t size = 0;
  bool text = false;  // zlib's guess at the data
  time_t mtime = 0;
  std::string error;
  bool no_memory = false;  // kFailed for want of memory: the file is not tried again
};

void Deflate(const std::string& input, TPrepared& out) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    out.state = TPrepared::State::kFailed;
    out.error = "cannot start compression";
    return;
  }
  out.data.resize(deflateBound(&z, input.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  z.avail_out = static_cast<uInt>(out.data.size());
  const int rc = deflate(&z, Z_FINISH);
  out.data.resize(z.total_out);
  out.text = z.data_type == Z_TEXT;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    out.state = TPrepared::State::kFailed;
    out.error = "compression failed";
    return;
  }
  out.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
  out.size = input.size();
  out.state = TPrepared::State::kReady;
}

void Prepare(const std::string& path, TPrepared& out) {
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.mtime = fd.get() >= 0 ? st.st_mtime : std::time(nullptr);
    out.state = TPrepared::State::kFailed;
    out.error = "cannot read " + path;
    return;
  }
  out.mtime = st.st_mtime;
  if (static_cast<uint64_t>(st.st_size) > kMaxBufferedFile) {
    out.state = TPrepared::State::kStreamed;
    return;
  }
  std::string input(static_cast<size_t>(st.st_size) + 1, '\0');  // one more byte sees growth
  const ssize_t n = ReadFull(fd.get(), input.data(), input.size());
  if (n < 0 || static_cast<size_t>(n) == input.size()) {  // error, or the file grew meanwhile
    out.state = n < 0 ? TPrepared::State::kFailed : TPrepared::State::kStreamed;
    out.error = "cannot read " + path;
    return;
  }
  input.resize(static_cast<size_t>(n));
  Deflate(input, out);
}

std::atomic<void (*)()> g_thread_start_hook{nullptr};
std::atomic<void (*)(const std::string&)> g_compress_hook{nullptr};

// Address space one compressor thread may take beyond a thread's own: a
// file read whole and its compressed copy, zlib's state.
constexpr uint64_t kCompressorAddressSpace = kThreadAddressSpace + 2 * kMaxBufferedFile + (uint64_t{1} << 20);

// How many of `wanted` compressor threads the address-space limit leaves
// room for (all without a limit); the writer packs the files the threads
// cannot take itself, a piece at a time.
unsigned ThreadsThatFit(unsigned wanted) {
  return static_cast<unsigned>(std::min<uint64_t>(wanted, AddressSpaceLeft() / kCompressorAddressSpace));
}

// Worker threads that compress the files ahead of the writer. At most
// `window` files past the one being written are held in memory.
class TCompressor {
 public:
  TCompressor(const std::vector<std::pair<std::string, std::string>>& files, unsigned threads)
      : files_(files), slots_(files.size()), window_(threads + 2) {
    // Threads that cannot start (want of memory or of threads) leave their
    // work to the others, or, with none, to the writer.
    try {
      workers_.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) {
        if (auto hook = g_thread_start_hook.load()) hook();
        workers_.emplace_back([this] { RunThreadBody("TCompressor.Run", [this] { Run(); }); });
      }
    } catch (const std::exception&) {
    }
  }
  ~TCompressor() {
    {
      std::scoped_lock guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : workers_) t.join();
  }
  TCompressor(const TCompressor&) = delete;
  TCompressor& operator=(const TCompressor&) = delete;

  // Blocks until file i is prepared; the caller owns the result.
  TPrepared Take(size_t i) {
    if (workers_.empty()) {  // no thread started: the writer streams the file itself
      TPrepared streamed;
      streamed.state = TPrepared::State::kStreamed;
      return streamed;
    }
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return slots_[i].state != TPrepared::State::kPending; });
    TPrepared out = std::move(slots_[i]);
    taken_ = i + 1;
    guard.unlock();
    changed_.notify_all();
    return out;
  }

 private:
  void Run() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stop_ || next_ >= files_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= files_.size()) return;
        i = next_++;
      }
      // A file this thread cannot get the memory for fails, and so does the
      // archive (the writer would need as much); nothing else does.
      TPrepared prepared;
      try {
        if (auto hook = g_compress_hook.load()) hook(files_[i].first);
        Prepare(files_[i].first, prepared);
      } catch (const std::bad_alloc&) {
        prepared = TPrepared();
        prepared.state = TPrepared::State::kFailed;
        prepared.no_memory = true;
      } catch (...) {
        prepared = TPrepared();
        prepared.state = TPrepared::State::kFailed;  // the writer tries it again
      }
      {
        std::scoped_lock guard(lock_);
        slots_[i] = std::move(prepared);
      }
      changed_.notify_all();
    }
  }

  const std::vector<std::pair<std::string, std::string>>& files_;
  std::mutex lock_;  // guards slots_, next_, taken_, stop_
  std::condition_variable changed_;
  std::vector<TPrepared> slots_;
  size_t next_ = 0;
  size_t taken_ = 0;
  const size_t window_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

namespace {

// The message of a file that could not be packed for want of memory.
std::string NoMemoryToPack(const std::string& name) { return "not enough memory to pack " + name; }

}  // namespace

int TMiniZip::AddFile(const std::string& fileName, const std::string& entryName) {
  try {
    return AddFileOnce(fileName, entryName);
  } catch (const std::bad_alloc&) {
    return Fail(-1, NoMemoryToPack(entryName), fileName, ENOMEM);
  }
}

int TMiniZip::AddFileOnce(const std::string& fileName, const std::string& entryName) {
  last_error_.clear();
  if (entryName.empty()) return Fail(-1, "empty entry name");
  if (!OpenZip()) return Fail(-1, "cannot create archive " + zip_file_name_, zip_file_name_, errno);
  struct stat st {};
  const bool known = ::stat(fileName.c_str(), &st) == 0;
  const time_t mtime = known ? st.st_mtime : std::time(nullptr);
  const bool zip64 = known && static_cast<uint64_t>(st.st_size) >= kZip64From;
  int err = OpenEntry(writer_->handle, entryName, mtime, false, zip64);
  if (err == Z_MEM_ERROR) return Fail(err, NoMemoryToPack(entryName), fileName, ENOMEM);
  if (err != ZIP_OK) return Fail(err, "cannot add entry " + entryName);
  TFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(-1, "cannot open " + fileName, fileName, errno);
  std::vector<char> buffer(kReadPiece);
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return Fail(-1, "cannot read " + fileName, fileName, errno);
    if (n == 0) break;
    errno = 0;
    if (zipWriteInFileInZip(writer_->handle, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK)
      return Fail(-1, "cannot write archive " + zip_file_name_, zip_file_name_, errno);
  }
  errno = 0;
  err = zipCloseFileInZip(writer_->handle);
  return err == ZIP_OK ? 0 : Fail(err, "cannot complete entry " + entryName, zip_file_name_, errno);
}

namespace {

int WriteRaw(zipFile handle, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    const size_t piece = std::min<size_t>(data.size() - done, 1u << 30);
    if (zipWriteInFileInZip(handle, data.data() + done, static_cast<unsigned>(piece)) != ZIP_OK)
      return -1;
    done += piece;
  }
  return 0;
}

}  // namespace

namespace zip_internal {
void SetThreadStartHookForTesting(void (*hook)()) { g_thread_start_hook = hook; }
void SetCompressHookForTesting(void (*hook)(const std::string& path)) { g_compress_hook = hook; }
}  // namespace zip_internal

int TMiniZip::AddFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  size_t at = 0;  // the file being added
  try {
    return AddFilesFrom(files, at);
  } catch (const std::bad_alloc&) {
    const bool known = at < files.size();
    return Fail(-1, NoMemoryToPack(known ? files[at].second : zip_file_name_), known ? files[at].first : zip_file_name_,
                ENOMEM);
  }
}

int TMiniZip::AddFilesFrom(const std::vector<std::pair<std::string, std::string>>& files, size_t& at) {
  const unsigned threads = ThreadsThatFit(zip_internal::EffectiveThreads(threads_));
  int result = 0;
  if (threads <= 1 || files.size() < 2) {
    for (at = 0; at < files.size(); ++at)
      if ((result = AddFile(files[at].first, files[at].second)) != 0) break;
    return result;
  }
  TCompressor compressor(files, std::min<unsigned>(threads, static_cast<unsigned>(files.size())));
  for (size_t i = 0; i < files.size(); ++i) {
    at = i;
    TPrepared prepared = compressor.Take(i);
    const std::string& name = files[i].second;
    if (prepared.no_memory) return Fail(-1, NoMemoryToPack(name), files[i].first, ENOMEM);
    // A file the worker could not open or read (say, while the other
    // workers held the last descriptors) gets a second try here: it is
    // added whole or the call fails, never as an empty entry of a
    // "complete" archive.
    if (prepared.state != TPrepared::State::kReady || name.empty()) {
      result = AddFile(files[i].first, name);
    } else {
      last_error_.clear();
      if (!OpenZip()) return Fail(-1, "cannot create archive " + zip_file_name_, zip_file_name_, errno);
      int err = OpenEntry(writer_->handle, name, prepared.mtime, true, false, prepared.text);
      if (err == Z_MEM_ERROR) return Fail(err, NoMemoryToPack(name), files[i].first, ENOMEM);
      if (err != ZIP_OK) return Fail(err, "cannot add entry " + name, zip_file_name_, errno);
      errno = 0;
      if (WriteRaw(writer_->handle, prepared.data) != 0)
        return Fail(-1, "cannot write archive " + zip_file_name_, zip_file_name_, errno);
      errno = 0;
      err = zipCloseFileInZipRaw64(writer_->handle, prepared.size, prepared.crc);
      result = err == ZIP_OK ? 0 : Fail(err, "cannot complete entry " + name, zip_file_name_, errno);
    }
    if (result != 0) break;
  }
  return result;
}

}  // namespace kuvo
