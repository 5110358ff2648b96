#include "XmlDoc.h"

#include "FileUtils.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/threads.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace kuvo {

namespace {

void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

bool PrepareXmlThreadState() {
  InitLibxml();
  // The state is one block of this size, made on first use: a block that
  // was just freed in this thread's heap is there for it.
  void* room = std::malloc(sizeof(xmlGlobalState));
  if (room == nullptr) return false;
  std::free(room);
  return xmlGetGlobalState() != nullptr;
}

namespace {

// Every external entity and external DTD subset resolves to nothing, whatever
// the process-wide entity loader would do.
xmlParserInputPtr DenyExternalEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void IgnoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// No XML_PARSE_NOENT (entities stay references), no DTDLOAD/DTDATTR/DTDVALID
// (no DTD is read), no network; errors are collected, not printed.
constexpr int kSafeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::string LastErrorText(xmlParserCtxtPtr ctxt) {
  const xmlError* err = xmlCtxtGetLastError(ctxt);
  if (!err || !err->message) return "not well-formed";
  std::string message(err->message);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return "line " + std::to_string(err->line) + ": " + message;
}

}  // namespace

TXmlDoc::~TXmlDoc() { reset(); }

TXmlDoc& TXmlDoc::operator=(TXmlDoc&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void TXmlDoc::reset(_xmlDoc* doc) {
  if (doc_ && doc_ != doc) xmlFreeDoc(doc_);
  doc_ = doc;
}

TXmlDoc TXmlDoc::ParseMemory(std::string_view text, const std::string& baseUrl) {
  InitLibxml();
  const std::string name = baseUrl.empty() ? std::string("XML text") : baseUrl;
  if (text.size() > static_cast<size_t>(INT_MAX)) throw EXmlError(name + " is too large");
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                     xmlFreeParserCtxt);
  if (!ctxt || !ctxt->sax) throw EXmlError("Cannot create an XML parser");
  ctxt->sax->resolveEntity = DenyExternalEntity;
  ctxt->sax->externalSubset = IgnoreExternalSubset;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()),
                                    baseUrl.empty() ? nullptr : baseUrl.c_str(), nullptr,
                                    kSafeOptions);
  if (!doc || !ctxt->wellFormed) {
    if (doc) xmlFreeDoc(doc);
    throw EXmlError("XML error in " + name + ", " + LastErrorText(ctxt.get()));
  }
  return TXmlDoc(doc);
}

TXmlDoc TXmlDoc::ParseFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    throw EEnvironmentError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EEnvironmentError("Cannot read file \"" + fileName + "\"");
  return ParseMemory(content, fileName);
}

std::string TXmlDoc::SaveToString() const {
  if (!doc_) throw EXmlError("No XML document to save");
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc_, &buffer, &size, "UTF-8");
  if (!buffer || size < 0) {
    if (buffer) xmlFree(buffer);
    throw EXmlError("The XML document cannot be written as UTF-8");
  }
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
  xmlFree(buffer);
  return text;
}

void TXmlDoc::SaveToFile(const std::string& fileName) const {
  SaveTextToFile(fileName, SaveToString());  // the text is complete before the file is touched
}

}  // namespace kuvo
