#pragma once
// Where the DTDs and external entities of the XML files the editor validates
// come from: only local files of the configured DTD folders, found by the
// bare name of their system identifier; never a URL or another path.
//
// libxml2 finds external entities through one process-wide loader. It is
// replaced once by a loader that serves the TXmlEntityScope alive on the
// calling thread and hands every other load to the loader it replaced, so
// other users of libxml2 see no change.
//
// Thread safety: any number of threads may hold scopes at once; a scope
// serves only the loads made on its own thread while it lives.
#include <functional>
#include <string>
#include <vector>

namespace kuvo {

// The path of the file named like systemId's last part in the first of
// dtdDirs that holds it (inside that folder, links resolved); "" for a URL,
// a name that is not a bare file name, or when no folder holds it.
std::string FindInDtdDirs(const std::string& systemId, const std::vector<std::string>& dtdDirs);

class TXmlEntityScope {
 public:
  // resolve gives the local file to read for a system id, or "" to give the
  // parser no input for it.
  using TResolve = std::function<std::string(const std::string& systemId)>;
  explicit TXmlEntityScope(TResolve resolve);
  ~TXmlEntityScope();
  TXmlEntityScope(const TXmlEntityScope&) = delete;
  TXmlEntityScope& operator=(const TXmlEntityScope&) = delete;

 private:
  TResolve resolve_;
  const TXmlEntityScope* outer_;
  friend struct TXmlEntityLoader;
};

}  // namespace kuvo
