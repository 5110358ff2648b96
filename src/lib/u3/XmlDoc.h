#pragma once
// An owned libxml2 document, parsed and saved the safe way: no network, no
// entity substitution, no DTD loading, and no external entity or DTD is ever
// opened by the parser (they resolve to nothing). Serialised as UTF-8.
//
// The libxml2 types are only declared here; code that walks the tree includes
// <libxml/tree.h> itself. Move-only; one thread at a time per document.
#include <string>
#include <string_view>

#include "Errors.h"

struct _xmlDoc;

namespace kuvo {

// A document that libxml2 could not parse or write.
class EXmlError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// Sets up libxml2's state of the calling thread, which libxml2 makes at the
// thread's first use of it: a thread that will parse or write XML calls this
// when it starts, so that want of memory fails its start rather than a later
// call (libxml2 cannot report that failure and recurses until the stack is
// gone). False when the memory was not there; thread-safe.
bool PrepareXmlThreadState();

class TXmlDoc {
 public:
  TXmlDoc() = default;
  explicit TXmlDoc(_xmlDoc* doc) : doc_(doc) {}  // takes ownership
  ~TXmlDoc();
  TXmlDoc(TXmlDoc&& other) noexcept : doc_(other.release()) {}
  TXmlDoc& operator=(TXmlDoc&& other) noexcept;
  TXmlDoc(const TXmlDoc&) = delete;
  TXmlDoc& operator=(const TXmlDoc&) = delete;

  // Reads the file itself (libxml2 opens nothing). EEnvironmentError when the
  // file cannot be read, EXmlError when it is not well-formed.
  static TXmlDoc ParseFile(const std::string& fileName);
  // baseUrl names the text in error messages.
  static TXmlDoc ParseMemory(std::string_view text, const std::string& baseUrl = "");

  _xmlDoc* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }
  _xmlDoc* release() {
    _xmlDoc* d = doc_;
    doc_ = nullptr;
    return d;
  }
  void reset(_xmlDoc* doc = nullptr);

  // The whole document as UTF-8 (the declaration says so). EXmlError when
  // there is no document or it cannot be serialised.
  std::string SaveToString() const;
  // Creates or replaces the file with SaveToString(); EEnvironmentError when
  // the file cannot be written.
  void SaveToFile(const std::string& fileName) const;

 private:
  _xmlDoc* doc_ = nullptr;
};

}  // namespace kuvo
