/*
 * Looks up named resources, first among those registered at run time, then in an embedded table
 * returned by kuvo_embedded_resources, either this program's or that of a shared library loaded
 * just for the look-up. Registered entries are searched newest first under a mutex. Table entries
 * are matched by file name, preferring the "stem_ext" form over the bare stem. Results are views
 * into the registry or the table. GetResourceText turns them into CRLF-ended lines, while the
 * stream variants copy the raw bytes.
 */
#include "Resources.h"

#include <dlfcn.h>

#include <deque>
#include <mutex>

#include "StrUtils.h"

namespace kuvo {

namespace {

struct TRegistered {
  std::string name;
  std::string data;
};

// A function-local static is built on first use, so registration from other static initialisers
// finds it ready.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by RegistryLock(). Entries are never removed, so their data outlives
// every view handed out; a later entry of the same name shadows an earlier.
std::deque<TRegistered>& Registered() {
  // A deque never moves existing elements on push_back, which keeps earlier views into data valid.
  static std::deque<TRegistered> registered;
  return registered;
}

// 2: the name with "_" for the extension's "."; 1: the name without
// extension; 0: no match.
int MatchScore(std::string_view fileName, std::string_view resName) {
  // A name whose only dot is first, like ".cfg", counts as having no extension and is compared
  // whole. Example: "logo.png" scores 2 against "logo_png" and 1 against "logo".
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return SameText(fileName, resName) ? 1 : 0;
  std::string_view stem = fileName.substr(0, dot);
  // The equal-size test keeps resName[dot] in range.
  if (resName.size() == fileName.size() && resName[dot] == '_' &&
      SameText(resName.substr(0, dot), stem) &&
      SameText(resName.substr(dot + 1), fileName.substr(dot + 1)))
    return 2;
  return SameText(stem, resName) ? 1 : 0;
}

}  // namespace

std::optional<std::string_view> FindResourceIn(const TEmbeddedResource* table, size_t count,
                                               std::string_view resName) {
  const TEmbeddedResource* best = nullptr;
  int bestScore = 0;
  for (size_t i = 0; i < count; ++i) {
    int score = MatchScore(table[i].fileName, resName);
    // Only a strictly higher score replaces the best, so among equal scores the earliest table
    // entry wins.
    if (score > bestScore) {
      best = &table[i];
      bestScore = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(best->data), best->size);
}

namespace {

std::string ResourceBytesAsText(std::string_view bytes) {
  // The text ends at the first NUL. CR, LF and CRLF each become CRLF, and a final line gets one
  // too: "a\nb" gives "a\r\nb\r\n", and empty input gives "".
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16 + 2);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    text.append(bytes.substr(pos, end - pos)).append("\r\n");
    pos = end;
    if (pos < bytes.size()) {
      bool crlf = bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n';
      pos += crlf ? 2 : 1;
    }
  }
  return text;
}

// Closes a loaded library when the look-up ends, also after an exception.
class TLibraryHandle {
 public:
  // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps the library's symbols out of
  // later look-ups. A failed load leaves a null handle, which the caller tests.
  explicit TLibraryHandle(const std::string& name)
      : handle_(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~TLibraryHandle() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  TLibraryHandle(const TLibraryHandle&) = delete;
  TLibraryHandle& operator=(const TLibraryHandle&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

}  // namespace

std::optional<std::string_view> FindResource(std::string_view resName) {
  {
    // The lock covers only the registry. Returning a view after it is released is fine because
    // entries are never removed.
    std::scoped_lock guard(RegistryLock());
    auto& reg = Registered();
    for (auto it = reg.rbegin(); it != reg.rend(); ++it)
      if (SameText(it->name, resName)) return std::string_view(it->data);
  }
  size_t count = 0;
  const TEmbeddedResource* table = kuvo_embedded_resources(&count);
  return FindResourceIn(table, count, resName);
}

bool GetResourceText(std::string_view resName, std::string& text) {
  auto bytes = FindResource(resName);
  if (!bytes) return false;
  text = ResourceBytesAsText(*bytes);
  return true;
}

bool GetResourceStream(std::string_view resName, std::string& stream) {
  auto bytes = FindResource(resName);
  if (!bytes) return false;
  stream.append(*bytes);
  return true;
}

bool GetResourceStream(std::string_view resName, std::ostream& stream) {
  auto bytes = FindResource(resName);
  if (!bytes) return false;
  stream.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  return true;
}

bool GetLibraryResourceStream(const std::string& dllName, std::string_view resName,
                              std::string& stream) {
  // An empty library name searches this program, registered resources included.
  if (dllName.empty()) return GetResourceStream(resName, stream);
  TLibraryHandle lib(dllName);
  if (lib.get() == nullptr) return false;
  using TableFn = const TEmbeddedResource* (*)(size_t*);
  auto fn = reinterpret_cast<TableFn>(dlsym(lib.get(), "kuvo_embedded_resources"));
  if (fn == nullptr) return false;
  size_t count = 0;
  const TEmbeddedResource* table = fn(&count);
  auto bytes = FindResourceIn(table, count, resName);
  if (!bytes) return false;
  stream.append(*bytes);  // copied before the library is unloaded
  return true;
}

void RegisterResource(std::string_view resName, std::string data) {
  std::scoped_lock guard(RegistryLock());
  // The reverse search in FindResource makes this entry shadow any earlier one of the same name.
  Registered().push_back({std::string(resName), std::move(data)});
}

}  // namespace kuvo
