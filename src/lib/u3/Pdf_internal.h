#pragma once
// Random access to the bytes of a PDF file for the reader's searches. Not
// part of the library's interface.
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo {

// The file opened for reading (others may keep reading and writing it) with
// one cached block. A file that shrinks while it is read ends early: every
// read past the real end gives fewer bytes, and callers treat that as the end.
class TPdfSource {
 public:
  // Throws EEnvironmentError when the file cannot be opened.
  explicit TPdfSource(const std::string& fileName);
  ~TPdfSource();
  TPdfSource(const TPdfSource&) = delete;
  TPdfSource& operator=(const TPdfSource&) = delete;

  int64_t Size() const { return size_; }
  // Bytes [pos, pos + len) as far as the file has them.
  std::string Read(int64_t pos, int64_t len);
  // -1 outside the file.
  int ByteAt(int64_t pos);
  // The bytes from pos on, at least len of them unless the file ends first;
  // valid until the next call.
  std::string_view Peek(int64_t pos, size_t len) { return View(pos, len); }
  // Start of the first occurrence of pattern at or after `from` that ends at
  // or before `end` (-1: the end of the file); -1 when there is none.
  int64_t Find(std::string_view pattern, int64_t from, int64_t end = -1);
  // Start of the first CR or LF in [from, end); -1 when there is none.
  int64_t FindBreak(int64_t from, int64_t end);
  // Start of the last "endobj" or "stream" that ends at or before `end`.
  int64_t FindLastMarker(int64_t end);
  // Start of the run of digits and spaces that ends just before `end`, not
  // going below `floor`.
  int64_t RunStart(int64_t end, int64_t floor);

  // A line as the structure reading takes it: at `pos` one CR and then one LF
  // are skipped, then characters up to the next CR or LF are taken, at most
  // maxLen of them kept; trailing blanks are removed when a line break ended
  // it. `next` is the position of that break (or the end of the file); `read`
  // is false when pos was at or past the end.
  struct TLine {
    std::string text;
    int64_t next = 0;
    bool read = false;
    bool broken = false;
  };
  TLine ReadLine(int64_t pos, size_t maxLen);

 private:
  // The cached bytes from pos on, at least minLen of them unless the file ends
  // first; valid until the next call. A block loaded for a position just
  // before the cached one ends there, so that reading backwards loads each
  // block once.
  std::string_view View(int64_t pos, size_t minLen);

  int fd_ = -1;
  int64_t size_ = 0;
  std::string cache_;
  int64_t cache_pos_ = 0;
};

// The Content of a scanned object from the text between " obj" and its end
// marker.
std::string MakeObjectContent(std::string raw);

}  // namespace kuvo
