/*
 * Runs XSLT 1.0 transformations with libxslt under confinement, or hands a package document to the
 * external processor. InitXslt installs process-wide hooks once: a document loader, an error
 * collector and security preferences, each of which finds the calling thread's run through t_run.
 * RunBuiltinXslt sets that per-thread state and libxml2's error handler for one call, then
 * Transform parses the style sheet and input, applies the sheet and writes outFile last. A refused
 * access or a libxslt error state makes the run fail, carrying the collected messages.
 */
#include "XsltRunner.h"

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "FileUtils.h"
#include "Renderer.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// What the run on this thread may read, and the messages it collected.
struct TRunState {
  // Every path a loader or read check meets must pass IsPathInside against this folder.
  std::string baseFolder;
  std::string errors;
  // Set by Refuse and checked after parsing and after applying, because libxslt may otherwise
  // carry on past a denied access.
  bool refused = false;  // a read, write or network access was refused
};
// The hooks are installed once for the whole process, so this thread-local pointer is how they
// reach the current thread's run. When it is null (outside a run), messages are dropped and every
// read is refused.
thread_local TRunState* t_run = nullptr;

// The cap is checked before appending, and each message is cut to 1023 characters by the buffer.
// The collected text can therefore exceed 4096 by at most one message.
constexpr size_t kMaxCollectedErrors = 4096;

// Matches libxml2's generic error signature; the context argument is ignored.
void CollectError(void*, const char* format, ...) {
  if (!t_run || t_run->errors.size() >= kMaxCollectedErrors) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  t_run->errors += buffer;
}

// Documents the processor reads: no network, no DTD, no entity expansion;
// CDATA sections become text as the command-line processor reads them.
constexpr int kReadOptions =
    XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Returning null gives external entities no input, so nothing outside the document is read through
// them.
xmlParserInputPtr DenyExternalEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
// A no-op here means a document's external DTD subset is never loaded.
void IgnoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// The local path a URI names; "" for a URI with another scheme than "file".
std::string LocalPathOf(const char* uriText) {
  if (!uriText) return "";
  std::unique_ptr<xmlURI, decltype(&xmlFreeURI)> uri(xmlParseURI(uriText), xmlFreeURI);
  if (!uri) return "";
  if (uri->scheme && !SameText(uri->scheme, "file")) return "";
  if (uri->server && *uri->server && !SameText(uri->server, "localhost")) return "";
  return uri->path ? std::string(uri->path) : std::string();
}

bool MayRead(const std::string& path) {
  return t_run && !path.empty() && IsPathInside(path, t_run->baseFolder);
}

// Refuses an access and marks the run failed (libxslt itself would go on
// with an empty node set where a document was refused).
int Refuse(const char* what, const char* value) {
  // Returning 0 is libxslt's denial for a security callback; the loader likewise returns null
  // after calling this.
  if (t_run) t_run->refused = true;
  CollectError(nullptr, "%s \"%s\" is not allowed\n", what, value ? value : "");
  return 0;
}

// Reads and parses one file; dict (may be null) is shared with the style
// sheet as libxslt requires. Collects the reason on failure.
xmlDocPtr ReadDocument(const std::string& path, xmlDictPtr dict) {
  // The size is checked before reading, so an oversized file is never loaded; a negative size
  // means the file could not be examined.
  const int64_t size = FileSizeOf(path);
  if (size < 0) {
    CollectError(nullptr, "Cannot read file \"%s\"\n", path.c_str());
    return nullptr;
  }
  if (size > kMaxXsltInputBytes) {
    CollectError(nullptr, "File \"%s\" is too large\n", path.c_str());
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // xmlCtxtReadMemory takes an int length, so text longer than INT_MAX is refused.
  if (in.bad() || text.size() > static_cast<size_t>(INT_MAX)) {
    CollectError(nullptr, "Cannot read file \"%s\"\n", path.c_str());
    return nullptr;
  }
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                     xmlFreeParserCtxt);
  if (!ctxt || !ctxt->sax) return nullptr;
  ctxt->sax->resolveEntity = DenyExternalEntity;
  ctxt->sax->externalSubset = IgnoreExternalSubset;
  // libxslt needs loaded documents to use the style sheet's dictionary. The context's own
  // dictionary is freed and replaced, and a reference is taken so that freeing the context drops
  // only that reference.
  if (dict) {
    if (ctxt->dict) xmlDictFree(ctxt->dict);
    ctxt->dict = dict;
    xmlDictReference(dict);
  }
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()),
                                    path.c_str(), nullptr, kReadOptions);
  // Both a null document and one that is not well-formed count as failure, and the partial
  // document is freed.
  if (!doc || !ctxt->wellFormed) {
    if (doc) xmlFreeDoc(doc);
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    CollectError(nullptr, "XML error in \"%s\", line %d: %s", path.c_str(), err ? err->line : 0,
                 err && err->message ? err->message : "not well-formed\n");
    return nullptr;
  }
  return doc;
}

// libxslt's loader for xsl:import, xsl:include and document(): only local
// files inside the run's base folder, parsed the safe way.
xmlDocPtr ConfinedLoader(const xmlChar* uri, xmlDictPtr dict, int, void*, xsltLoadType) {
  const char* text = reinterpret_cast<const char*>(uri);
  const std::string path = LocalPathOf(text);
  if (!MayRead(path)) {
    Refuse("Loading", text);
    return nullptr;
  }
  return ReadDocument(path, dict);
}

int CheckRead(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
  return MayRead(LocalPathOf(value)) ? 1 : Refuse("Reading", value);
}
int ForbidWrite(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
  return Refuse("Writing", value);
}
int ForbidDirectory(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
  return Refuse("Creating the folder", value);
}
int ForbidNetwork(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
  return Refuse("Network access to", value);
}

// Created once per process, shared by all runs and threads, and never freed.
xsltSecurityPrefsPtr SecurityPrefs() {
  static xsltSecurityPrefsPtr prefs = [] {
    xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_FILE, CheckRead);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, ForbidWrite);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, ForbidDirectory);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, ForbidNetwork);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, ForbidNetwork);
    return p;
  }();
  return prefs;
}

void InitXslt() {
  static std::once_flag once;
  // The hooks are global and installed once. CollectError and the loader resolve the current
  // thread through t_run, so concurrent runs keep their messages and base folders apart.
  std::call_once(once, [] {
    xmlInitParser();
    exsltRegisterAll();
    xsltSetLoaderFunc(ConfinedLoader);
    xsltSetGenericErrorFunc(nullptr, CollectError);
    xsltSetDefaultSecurityPrefs(SecurityPrefs());
  });
}

struct TStyleFree {
  void operator()(xsltStylesheetPtr s) const { xsltFreeStylesheet(s); }
};
struct TDocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
struct TContextFree {
  void operator()(xsltTransformContextPtr c) const { xsltFreeTransformContext(c); }
};

// Trailing CR/LF are trimmed, so "XML error in ...: bad\n" loses its newline; an empty reason
// becomes the default message.
TXsltResult Failed(std::string why) {
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return TXsltResult{false, why.empty() ? std::string("XSLT transformation failed") : why};
}

// The transformation proper. REQUIRES: t_run set.
TXsltResult Transform(const std::string& inFile, const std::string& xslFile,
                      const std::string& outFile) {
  // On failure the code frees styleDoc itself; on success the style sheet owns it and releases it
  // through TStyleFree.
  xmlDocPtr styleDoc = ReadDocument(xslFile, nullptr);
  if (!styleDoc) return Failed(t_run->errors);
  std::unique_ptr<xsltStylesheet, TStyleFree> style(xsltParseStylesheetDoc(styleDoc));
  if (!style) {
    xmlFreeDoc(styleDoc);
    return Failed("Style sheet \"" + xslFile + "\" is not valid. " + t_run->errors);
  }
  // A style sheet object can exist despite compile errors or a refused xsl:import/xsl:include, so
  // both are checked here.
  if (style->errors > 0 || t_run->refused) return Failed("Style sheet \"" + xslFile + "\": " + t_run->errors);
  // The input is read directly rather than through the loader, so inFile is not tested against the
  // base folder, and neither is xslFile.
  std::unique_ptr<xmlDoc, TDocFree> input(ReadDocument(inFile, nullptr));
  if (!input) return Failed(t_run->errors);
  std::unique_ptr<xsltTransformContext, TContextFree> ctxt(
      xsltNewTransformContext(style.get(), input.get()));
  if (!ctxt) return Failed("Cannot create the XSLT context");
  xsltSetCtxtSecurityPrefs(SecurityPrefs(), ctxt.get());
  xsltSetTransformErrorFunc(ctxt.get(), nullptr, CollectError);
  std::unique_ptr<xmlDoc, TDocFree> result(
      xsltApplyStylesheetUser(style.get(), input.get(), nullptr, nullptr, nullptr, ctxt.get()));
  // Besides a null result, an error or stopped state in the context and any refused access all
  // fail the run.
  if (!result || ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED ||
      t_run->refused)
    return Failed("Transformation of \"" + inFile + "\" with \"" + xslFile + "\" failed. " +
                  t_run->errors);
  xmlChar* buffer = nullptr;
  int size = 0;
  // Serialisation follows the style sheet's xsl:output. If no buffer is returned, an empty file is
  // written.
  if (xsltSaveResultToString(&buffer, &size, result.get(), style.get()) != 0) {
    if (buffer) xmlFree(buffer);
    return Failed("Cannot serialise the result of \"" + xslFile + "\"");
  }
  std::string text;
  if (buffer) {
    text.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
    xmlFree(buffer);
  }
  // outFile is touched only here, after every earlier step succeeded; a failed run returns before
  // this and leaves it as it was.
  try {
    SaveTextToFile(outFile, text);
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
  return TXsltResult{true, ""};
}

}  // namespace

TXsltResult RunBuiltinXslt(const std::string& inFile, const std::string& xslFile,
                           const std::string& outFile, const std::string& baseFolder) {
  try {
    InitXslt();
    TRunState state;
    // For example, xslFile "work/a.xslt" confines reads to its folder part, and a bare "a.xslt"
    // gives "", which becomes ".".
    state.baseFolder = baseFolder.empty() ? ExtractFilePath(xslFile) : baseFolder;
    if (state.baseFolder.empty()) state.baseFolder.push_back('.');
    // libxml2's own messages (XPath compilation) go to this thread's
    // handler: collected into the run's error instead of stderr.
    struct TRunScope {
      TRunState* outer;
      xmlGenericErrorFunc handler = xmlGenericError;
      void* context = xmlGenericErrorContext;
      explicit TRunScope(TRunState* s) : outer(t_run) {
        t_run = s;
        xmlSetGenericErrorFunc(nullptr, CollectError);
      }
      ~TRunScope() {
        xmlSetGenericErrorFunc(context, handler);
        t_run = outer;
      }
    } scope(&state);
    return Transform(inFile, xslFile, outFile);
  } catch (const std::exception& e) {
    return Failed(e.what());
  } catch (...) {
    return Failed("");
  }
}

TXsltResult RunXsltDocument(const std::string& parser, const std::string& inFile,
                            const std::string& xslFile, const std::string& outFile,
                            const TExternalCommand& xalanCommand, const std::string& baseFolder) {
  // The external processor reports only success or failure, so its failure message is generic. Any
  // other parser value, including "", selects the built-in processor.
  if (SameText(parser, "xalan")) {
    if (RunXsltProcessor(inFile, xslFile, outFile, xalanCommand)) return TXsltResult{true, ""};
    return Failed("The XSLT processor did not transform \"" + inFile + "\" with \"" + xslFile + "\"");
  }
  return RunBuiltinXslt(inFile, xslFile, outFile, baseFolder);
}

}  // namespace kuvo
