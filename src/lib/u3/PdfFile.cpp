// Reading a PDF file's bytes, and the object scan.
//
// The scan keeps a working text and repeatedly finds the first " obj", the
// first "endobj" and the first "stream" in it; an object is recorded when
// " obj" comes before the earlier marker, and the text is cut after that
// marker either way. Since the two markers never overlap each other, the cuts
// fall after every marker of the file in turn, and an object is the first
// " obj" between two consecutive markers. Both the scan and the look-up of a
// single offset (ContentAt) work on that description.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Errors.h"
#include "PdfReader.h"
#include "Pdf_internal.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kBackOverlap = 4 * 1024;
constexpr std::string_view kObj = " obj";
constexpr std::string_view kEndobj = "endobj";
constexpr std::string_view kStream = "stream";
constexpr int64_t kMarkerLength = 6;  // both "endobj" and "stream"

bool IsRunChar(char c) { return c == ' ' || (c >= '0' && c <= '9'); }

}  // namespace

// ---- TPdfSource ---------------------------------------------------------------

TPdfSource::TPdfSource(const std::string& fileName) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw EEnvironmentError("Cannot open file \"" + fileName + "\". " +
                            (S_ISDIR(st.st_mode) ? "It is a folder" : std::strerror(error)));
  }
  size_ = st.st_size;
}

TPdfSource::~TPdfSource() { ::close(fd_); }

std::string_view TPdfSource::View(int64_t pos, size_t minLen) {
  if (pos < 0 || pos >= size_) return {};
  const int64_t cacheEnd = cache_pos_ + static_cast<int64_t>(cache_.size());
  const bool atEnd = cacheEnd >= size_;
  if (pos >= cache_pos_ && (pos + static_cast<int64_t>(minLen) <= cacheEnd || (atEnd && pos < cacheEnd)))
    return std::string_view(cache_).substr(static_cast<size_t>(pos - cache_pos_));
  const size_t block = std::max(kBlock, minLen);
  int64_t start = pos;
  if (pos < cache_pos_ && cache_pos_ - pos < static_cast<int64_t>(kBlock)) {
    // Reading backwards: the new block overlaps the old one a little, as
    // short forward reads often follow.
    const auto size = static_cast<int64_t>(block);
    start = std::min(pos, cache_pos_ + static_cast<int64_t>(kBackOverlap) - size);
    start = std::max<int64_t>({start, pos + static_cast<int64_t>(minLen) - size, 0});
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), size_ - start));
  cache_.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, cache_.data() + got, want - got, start + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  cache_.resize(got);
  cache_pos_ = start;
  if (got < want) size_ = start + static_cast<int64_t>(got);  // the file shrank: it ends here
  if (pos >= cache_pos_ + static_cast<int64_t>(cache_.size())) return {};
  return std::string_view(cache_).substr(static_cast<size_t>(pos - start));
}

std::string TPdfSource::Read(int64_t pos, int64_t len) {
  std::string out;
  if (pos < 0 || len <= 0) return out;
  while (len > 0) {
    const std::string_view v = View(pos, static_cast<size_t>(std::min<int64_t>(len, kBlock)));
    if (v.empty()) break;
    const size_t take = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(v.size())));
    out.append(v.data(), take);
    pos += static_cast<int64_t>(take);
    len -= static_cast<int64_t>(take);
  }
  return out;
}

int TPdfSource::ByteAt(int64_t pos) {
  const std::string_view v = View(pos, 1);
  return v.empty() ? -1 : static_cast<unsigned char>(v[0]);
}

int64_t TPdfSource::Find(std::string_view pattern, int64_t from, int64_t end) {
  if (end < 0 || end > size_) end = size_;
  int64_t pos = std::max<int64_t>(from, 0);
  const auto m = static_cast<int64_t>(pattern.size());
  while (pos + m <= end) {
    // Whatever the cache holds from pos on is searched first; most patterns
    // are found close by.
    std::string_view v = View(pos, static_cast<size_t>(m));
    if (static_cast<int64_t>(v.size()) > end - pos) v = v.substr(0, static_cast<size_t>(end - pos));
    if (static_cast<int64_t>(v.size()) < m) return -1;
    if (const void* hit = ::memmem(v.data(), v.size(), pattern.data(), pattern.size()))
      return pos + (static_cast<const char*>(hit) - v.data());
    pos += static_cast<int64_t>(v.size()) - m + 1;
  }
  return -1;
}

int64_t TPdfSource::FindBreak(int64_t from, int64_t end) {
  if (end > size_) end = size_;
  for (int64_t pos = std::max<int64_t>(from, 0); pos < end;) {
    std::string_view v = View(pos, 1);
    if (v.empty()) return -1;
    if (static_cast<int64_t>(v.size()) > end - pos) v = v.substr(0, static_cast<size_t>(end - pos));
    const size_t hit = v.find_first_of("\r\n");
    if (hit != std::string_view::npos) return pos + static_cast<int64_t>(hit);
    pos += static_cast<int64_t>(v.size());
  }
  return -1;
}

int64_t TPdfSource::FindLastMarker(int64_t end) {
  end = std::min(end, size_);
  while (end >= kMarkerLength) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(kBlock));
    std::string_view v = View(start, static_cast<size_t>(end - start));
    if (static_cast<int64_t>(v.size()) < end - start) return -1;
    v = v.substr(0, static_cast<size_t>(end - start));
    int64_t last = -1;
    for (std::string_view marker : {kEndobj, kStream}) {
      for (const char* from = v.data();;) {
        const void* hit = ::memmem(from, static_cast<size_t>(v.data() + v.size() - from), marker.data(),
                                   marker.size());
        if (!hit) break;
        last = std::max<int64_t>(last, static_cast<const char*>(hit) - v.data());
        from = static_cast<const char*>(hit) + 1;
      }
    }
    if (last >= 0) return start + last;
    if (start == 0) break;
    end = start + kMarkerLength - 1;  // a marker across the block border
  }
  return -1;
}

int64_t TPdfSource::RunStart(int64_t end, int64_t floor) {
  int64_t pos = end;
  while (pos > floor) {
    const int64_t start = std::max<int64_t>(floor, pos - static_cast<int64_t>(kBlock));
    std::string_view v = View(start, static_cast<size_t>(pos - start));
    if (static_cast<int64_t>(v.size()) < pos - start) return pos;
    for (int64_t i = pos - start; i > 0; --i)
      if (!IsRunChar(v[static_cast<size_t>(i - 1)])) return start + i;
    pos = start;
  }
  return pos;
}

TPdfSource::TLine TPdfSource::ReadLine(int64_t pos, size_t maxLen) {
  TLine line;
  line.next = pos;
  if (pos < 0 || pos >= size_) return line;
  line.read = true;
  if (ByteAt(pos) == '\r') ++pos;
  if (ByteAt(pos) == '\n') ++pos;
  int64_t brk = FindBreak(pos, size_);
  line.broken = brk >= 0;
  if (brk < 0) brk = size_;
  line.text = Read(pos, std::min<int64_t>(brk - pos, static_cast<int64_t>(maxLen)));
  if (line.broken) line.text = TrimRight(line.text);
  line.next = brk;
  return line;
}

std::string MakeObjectContent(std::string raw) {
  std::string content = Trim(raw);
  if (content.size() >= 4 && content.compare(0, 2, "<<") == 0 &&
      content.compare(content.size() - 2, 2, ">>") == 0)
    content = Trim(std::string_view(content).substr(2, content.size() - 4));
  std::replace(content.begin(), content.end(), '\r', ' ');
  std::replace(content.begin(), content.end(), '\n', ' ');
  return content;
}

// ---- TPDFFile -----------------------------------------------------------------

namespace {

// The first occurrence at or after pos, kept in memo across calls whose pos
// only grows (-2: not searched yet, -1: none left).
int64_t NextOccurrence(TPdfSource& source, int64_t& memo, std::string_view pattern, int64_t pos) {
  if (memo == -1 || memo >= pos) return memo;
  memo = source.Find(pattern, pos);
  return memo;
}

// The object whose " obj" stands at o, in the gap that begins at floor and
// ends at the marker m.
TPDFObject MakeObject(TPdfSource& source, int64_t o, int64_t m, int64_t floor) {
  TPDFObject object;
  const int64_t runStart = source.RunStart(o, floor);
  const std::string run = source.Read(runStart, o - runStart);
  const size_t firstDigit = run.find_first_not_of(' ');
  object.Offset = firstDigit == std::string::npos ? o : runStart + static_cast<int64_t>(firstDigit);
  if (!run.empty()) object.Number = TryStrToInt(Trim(run.substr(0, run.size() - 1))).value_or(-1);
  object.Content = MakeObjectContent(source.Read(o + 4, m - o - 4));
  return object;
}

}  // namespace

TPDFFile::TPDFFile(const std::string& fileName) : source_(std::make_unique<TPdfSource>(fileName)) {
  const std::string head = source_->Read(0, 10);
  is_pdf_ = head.compare(0, 4, "%PDF") == 0;
  if (head.size() > 5) version_ = Trim(std::string_view(head).substr(5, 4));
}

TPDFFile::~TPDFFile() = default;

int64_t TPDFFile::Size() const { return source_->Size(); }

bool TPDFFile::ScanNext() {
  while (!scan_done_) {
    const int64_t p = scan_pos_;
    const int64_t o = NextOccurrence(*source_, next_obj_, kObj, p);
    const int64_t e = o < 0 ? -1 : NextOccurrence(*source_, next_endobj_, kEndobj, p);
    const int64_t s = o < 0 ? -1 : NextOccurrence(*source_, next_stream_, kStream, p);
    if (o < 0 || (e < 0 && s < 0)) {
      scan_done_ = true;
      break;
    }
    const int64_t m = e < 0 ? s : s < 0 ? e : std::min(e, s);
    scan_pos_ = m + kMarkerLength;
    if (o < m) {
      objects_.push_back(MakeObject(*source_, o, m, p));
      return true;
    }
  }
  return false;
}

std::vector<TPDFObject>& TPDFFile::Objects() {
  while (ScanNext()) {
  }
  return objects_;
}

const TPDFObject* TPDFFile::ScannedObject(size_t index) {
  while (objects_.size() <= index && ScanNext()) {
  }
  return index < objects_.size() ? &objects_[index] : nullptr;
}

std::optional<std::string> TPDFFile::ContentAt(int64_t offset) {
  if (scan_done_) {
    auto it = std::lower_bound(objects_.begin(), objects_.end(), offset,
                               [](const TPDFObject& a, int64_t off) { return a.Offset < off; });
    if (it == objects_.end() || it->Offset != offset) return std::nullopt;
    return it->Content;
  }
  TPdfSource& src = *source_;
  if (offset < 0 || offset >= src.Size()) return std::nullopt;
  // The object at `offset` is the first " obj" from there; it counts when it
  // is the first of its gap and its number's run begins at `offset`.
  const int64_t o = src.Find(kObj, offset);
  if (o < 0) return std::nullopt;
  const int64_t before = src.FindLastMarker(o);
  const int64_t floor = before < 0 ? 0 : before + kMarkerLength;
  if (offset < floor || src.Find(kObj, floor, offset + static_cast<int64_t>(kObj.size()) - 1) >= 0)
    return std::nullopt;
  const int64_t s = src.Find(kStream, o);
  const int64_t e = src.Find(kEndobj, o, s < 0 ? -1 : s + kMarkerLength - 1);
  if (e < 0 && s < 0) return std::nullopt;
  const int64_t m = e < 0 ? s : s < 0 ? e : std::min(e, s);
  TPDFObject object = MakeObject(src, o, m, floor);
  if (object.Offset != offset) return std::nullopt;
  return std::move(object.Content);
}

}  // namespace kuvo
