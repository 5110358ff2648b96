#pragma once
// The XML check of attached files: well-formedness, validation against the
// document type, and the facts the attachment dialog needs (image names,
// claim and figure counts, the abstract's figure references).
#include <string>
#include <vector>

namespace kuvo {

// What an XML check found in a file.
struct TXmlFileFacts {
  // Bare names of the images the file names, in document order (repeats kept).
  std::vector<std::string> imageFiles;
  int claims = 0;
  int figures = 0;
  // The abstract's figure numbers, sorted as texts, joined by ", ".
  std::string abstractFigures;
  // Whether a counted error report came (parse, validity, a missing DTD).
  bool error = false;
};

// Parses an XML file (a Vendra file, vndx, gets the document type
// "application-body-v1-1.dtd" in place of its own) and validates it against
// its DTD. DTDs and external entities come only from dtdDirs, by the bare
// name of their system identifier; nothing is fetched from the network and
// no entity is substituted. Every error report counts except the warning
// kinds (redefined attributes and entities, unused entities), a content
// model that is not deterministic, and "no DTD" for a file without a
// document type. True when the file parsed, every figure reference is a
// number and no error counted. Never throws.
// Thread safety: any thread; libxml2's entity loader is set once per process
// and serves a check only on the thread that runs it.
bool CheckXmlFile(const std::string& fileName, bool vndx, const std::vector<std::string>& dtdDirs,
                  TXmlFileFacts& facts);

}  // namespace kuvo
