#pragma once
// Internals shared by the ZIP sources: the minizip handles, entry names and
// the extraction of one entry. Not part of the library's interface.
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "Zip.h"

namespace kuvo {

struct TMiniZip::TWriter {
  zipFile handle = nullptr;
};

struct TMiniZip::TReader {
  unzFile handle = nullptr;
  int64_t extracted_entries = 0;  // counted against TZipLimits
  int64_t extracted_bytes = 0;
};

namespace zip_internal {

inline constexpr size_t kWorkBufferSize = 8192;
inline constexpr size_t kMaxStoredNameLength = 256;

// The stored name as UTF-8: flagged names and valid UTF-8 as they are,
// anything else read as Windows-1252.
std::string DecodeEntryName(std::string_view stored, bool utf8Flag);
bool IsAscii(std::string_view s);

// What an entry's name means for extraction into a folder.
struct TTargetName {
  enum class Kind { kFile, kFolder, kRefused } kind = Kind::kRefused;
  std::string relative;  // "/"-separated, no leading "/", no trailing "/"
  std::string error;     // why it was refused
};
// withoutPath cuts the name after its last "\" or ":"; then "\" becomes "/".
// Absolute names, drive prefixes, ".." parts and passing-file names are
// refused; an empty name or one ending in "/" is a folder entry.
TTargetName ResolveTargetName(std::string_view name, bool withoutPath);

// Information on the current entry of an archive being read.
struct TEntryInfo {
  std::string name;  // decoded, from at most 256 stored bytes
  bool has_nul = false;  // the stored name holds a NUL byte
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  tm_unz date{};
};
// minizip's result (UNZ_OK on success).
int ReadEntryInfo(unzFile uf, TEntryInfo& info);
// True for an archive without entries, which minizip cannot open: its end
// record stands at offset 0, where minizip's search does not look.
bool IsEmptyArchive(const std::string& zipFile);

struct TExtractTarget {
  std::string dir;       // with trailing "/"
  bool without_path = false;
  bool overwrite = true;
};
// Extracts the current entry of uf; the result as TMiniZip::ExtractCurrent.
// bytesWritten receives the uncompressed bytes written. Thread-safe for
// different handles.
int ExtractEntryTo(unzFile uf, const TEntryInfo& info, const TExtractTarget& target,
                   int64_t& bytesWritten, std::string& error);

// The local time of a file's modification as minizip's date fields.
tm_zip ZipDateOf(time_t mtime);

// Writes the failure to the extended log; refusals of unsafe archives are
// worth an administrator's attention.
void LogRefusal(const std::string& zipFile, const std::string& why);

unsigned EffectiveThreads(unsigned requested);

// Called before each compressor thread starts; a hook that throws stands for
// a thread that cannot start. nullptr (the default) calls nothing.
void SetThreadStartHookForTesting(void (*hook)());
// Called on a compressor thread before it packs a file (its path); a hook
// that throws std::bad_alloc stands for a thread that cannot get the memory.
void SetCompressHookForTesting(void (*hook)(const std::string& path));

}  // namespace zip_internal
}  // namespace kuvo
