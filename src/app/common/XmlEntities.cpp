/*
 * Installs one process-wide external entity loader, once, that serves the TXmlEntityScope current
 * on the calling thread. On threads without a scope it hands loads to the loader it replaced.
 * Scopes form a per-thread chain: each constructor makes itself current and remembers the outer
 * scope, and each destructor makes that outer one current again.
 */
#include "XmlEntities.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <mutex>

#include "FileTransfer.h"
#include "FileUtils.h"
#include "Settings.h"

namespace kuvo {

namespace {
thread_local const TXmlEntityScope* t_scope = nullptr;
// It is written only inside call_once, before any scope becomes current, and is only read after
// that.
xmlExternalEntityLoader g_previous_loader = nullptr;  // set once, before the first scope
std::once_flag g_loader_once;
}  // namespace

struct TXmlEntityLoader {
  static xmlParserInputPtr Load(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    const TXmlEntityScope* scope = t_scope;
    if (!scope) return g_previous_loader ? g_previous_loader(url, id, ctxt) : nullptr;
    // Inside a scope, a load with no URL or no resolver gets no input and never falls back to the
    // previous loader.
    if (!url || !scope->resolve_) return nullptr;
    const std::string path = scope->resolve_(url);
    if (path.empty()) return nullptr;
    return xmlNewInputFromFile(ctxt, path.c_str());
  }
};

std::string FindInDtdDirs(const std::string& systemId, const std::vector<std::string>& dtdDirs) {
  if (systemId.find("://") != std::string::npos) return "";
  const std::string name = ClientFileName(systemId);
  if (!IsBareFileName(name)) return "";
  for (const std::string& dir : dtdDirs) {
    if (dir.empty()) continue;
    const std::string folder = AddTrailingDelimiter(ToNativePath(dir));
    const std::string path = folder + name;
    // A file found by name but lying outside the folder once links are resolved is skipped, and
    // the next folder is tried.
    if (FileExists(path) && IsPathInside(path, folder)) return path;
  }
  return "";
}

TXmlEntityScope::TXmlEntityScope(TResolve resolve) : resolve_(std::move(resolve)), outer_(t_scope) {
  std::call_once(g_loader_once, [] {
    xmlInitParser();
    g_previous_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(TXmlEntityLoader::Load);
  });
  t_scope = this;
}

TXmlEntityScope::~TXmlEntityScope() { t_scope = outer_; }

}  // namespace kuvo
