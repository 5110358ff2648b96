#pragma once
// A small text-level PDF reader and the checks on attached PDF files: page
// count, signature fields, encryption and the attachment rules (version, page
// count, page size, no embedded files, embedded fonts).
//
// The reader works on the raw 8-bit text of the file: it finds objects by
// scanning for " obj", reads classic cross-reference tables and trailers
// backwards through "/Prev", and reads dictionary values by searching their
// keys. It does not decompress streams nor read cross-reference streams.
//
// Files come from outside: every count and number read from a file is bounded
// by what the file holds, a "/Prev" chain that returns to a section already
// read ends there, and all searches run in time linear in the file size. The
// file is read in pieces; the whole text is never held at once.
//
// None of the classes is thread-safe; each call of the free functions opens
// its own reader.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StringList.h"

namespace kuvo {

class TPdfSource;  // random access to the file's bytes (Pdf_internal.h)

struct TPDFObject {
  int Number = -1;     // -1 when unreadable
  int64_t Offset = 0;  // file offset of the first digit of the number
  std::string Content;  // text after "obj" up to "endobj" or "stream", see TPDFFile
};

// An open PDF file and the objects found by scanning it.
class TPDFFile {
 public:
  // Throws EEnvironmentError when the file cannot be opened.
  explicit TPDFFile(const std::string& fileName);
  ~TPDFFile();
  TPDFFile(const TPDFFile&) = delete;
  TPDFFile& operator=(const TPDFFile&) = delete;

  bool IsPDF() const { return is_pdf_; }                  // begins with "%PDF"
  const std::string& Version() const { return version_; }  // such as "1.4"
  int64_t Size() const;

  // The scanned objects in file order. The scan runs on first use, reading the
  // file once; ScannedObject scans only as far as needed.
  std::vector<TPDFObject>& Objects();
  const TPDFObject* ScannedObject(size_t index);
  // The Content of the scanned object whose Offset is `offset`, or nullopt;
  // answers from the scanned list when it is complete, otherwise by looking
  // at the file around that offset only (with the same result).
  std::optional<std::string> ContentAt(int64_t offset);

  TPdfSource& Source() { return *source_; }

 private:
  bool ScanNext();

  std::unique_ptr<TPdfSource> source_;
  bool is_pdf_ = false;
  std::string version_;
  std::vector<TPDFObject> objects_;
  // Scan state: the scan goes on from scan_pos_; the next_* positions are the
  // first occurrences at or after the position they were searched from.
  int64_t scan_pos_ = 0;
  bool scan_done_ = false;
  int64_t next_obj_ = -2, next_endobj_ = -2, next_stream_ = -2;
};

// The structure of a PDF file: cross-reference entries, trailer values and
// the objects' texts.
class TPDFDocument {
 public:
  // Opens the file and reads its structure. Throws EEnvironmentError when the
  // file cannot be opened, EConvertError when a number of the structure is
  // not a number, EListError for a negative object number in a table,
  // EKuvoError for a dictionary key at the very end of a trailer line.
  explicit TPDFDocument(const std::string& fileName);
  ~TPDFDocument();

  // The page count from the page tree, or from the linearization dictionary
  // when there is no cross-reference table; -1 when unknown. Never throws.
  int GetPageCount();
  // The Content of the object a reference ("12 0 R" or "12 0") names, "" when
  // no scanned object stands at its offset. Throws when the number is not a
  // number, has no entry or its entry has no offset.
  std::string GetObjectText(std::string_view ref);
  // The value of key "/"+name in text: with `expected`, expected itself when
  // the value begins with it, else ""; without, the text up to the next "/"
  // or ">", trimmed. Throws EKuvoError when a key ends the text.
  static std::string GetDictValue(std::string_view text, std::string_view name,
                                  std::string_view expected);
  bool IsEncrypted();
  // One line per font object ("Embeded; " when its font file is in the PDF,
  // then base font, "; ", subtype) with its object number; returns the count.
  int GetFonts(TStringList& list);

  TPDFFile& File() { return *file_; }
  // The scanned objects; when there are cross-reference entries, only those at
  // the offset of an entry.
  std::vector<TPDFObject>& ScannedObjects();
  int StartXref() const { return start_xref_; }
  const std::string& Root() const { return root_; }
  const std::string& Encrypt() const { return encrypt_; }
  const std::string& FileName() const { return file_name_; }
  // The entry line of the newest table listing number, "" when none does.
  std::string XrefEntry(int64_t number) const;
  size_t XrefEntryCount() const { return xref_.size(); }

 private:
  struct TEntry {
    int64_t number;
    uint8_t length;
    char text[20];  // an entry line keeps at most 20 characters
    std::string_view Text() const { return std::string_view(text, length); }
  };
  struct TRange {
    int64_t begin, end;
  };
  void ReadStructure();
  bool FindStartXref(int64_t& after);
  bool ReadSection(int64_t offset, int64_t& prev);
  void ReadTrailer(int64_t pos, const std::string& firstLine, int64_t& prev, bool& hasPrev);
  void StoreEntry(int64_t number, const std::string& text);
  void FinishEntries();
  void CollectObjectTexts();
  int LinearizedPageCount();

  std::string file_name_;
  std::unique_ptr<TPDFFile> file_;
  int start_xref_ = 0;
  // The entries that tables list, sorted by number once the structure is read;
  // while reading, in reading order (newest table first).
  std::vector<TEntry> xref_;
  std::string root_;
  std::string encrypt_;
  bool filtered_ = false;
  bool texts_collected_ = false;
  std::map<int64_t, TRange> object_texts_;  // by the number their text begins with
};

// True when the file begins with "%PDF" and a scanned object holds both "/FT"
// and "/Sig". Throws EEnvironmentError when the file cannot be opened.
bool PdfHasSignatureField(const std::string& fileName);
// False on any error.
bool PdfIsEncrypted(const std::string& fileName);
// The page count of a ".pdf" file; for a list of double-quoted names joined
// by commas, the number of names (one name: its page count when it is a PDF,
// else 1); -1 on any error or for another single file.
int GetDocumentPageCount(const std::string& fileOrList);
// The attachment rules; false with reason set to the first rule failed (left
// as it was for a file that is no PDF or raises on the way).
bool ValidatePdfAttachment(const std::string& fileName, std::string& reason);
// False at the first "/MediaBox" wider than 227.0 mm or higher than 312.0 mm
// (after turning it upright). Throws EEnvironmentError when the file cannot
// be opened.
bool CheckPdfPageSizes(const std::string& fileName);

}  // namespace kuvo
