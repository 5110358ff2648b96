/*
 * Parses the whole file from memory with a fresh libxml2 context that asks for DTD validation and
 * no network access, and sums up the outcome in three flags. Parser and validator reports reach
 * the caller's hooks through a thread-local slot that Report reads, and every external entity load
 * of the parse goes to hooks.resolve through TXmlEntityScope. The slot and the entity scope are
 * both put back when the call returns or unwinds.
 */
#include "XmlValidator.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <memory>

#include "Errors.h"
#include "FileTransfer.h"
#include "StrUtils.h"
#include "XmlEntities.h"

namespace kuvo {

namespace {

// Report ignores its user data and reads the hooks from here, so each thread reaches only the
// hooks of its own running call.
thread_local const TXmlValidationHooks* t_hooks = nullptr;

void Report(void* /*userData*/, xmlErrorPtr error) {
  const TXmlValidationHooks* hooks = t_hooks;
  if (!hooks || !hooks->report || !error) return;
  std::string message = error->message ? error->message : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  hooks->report(error->level == XML_ERR_WARNING, message);
}

}  // namespace

TXmlValidationResult ValidateXmlFile(const std::string& fileName, const TXmlValidationHooks& hooks) {
  const std::string text = ReadWholeFile(fileName);
  // The parser takes an int length, so a larger file is refused before the cast could cut its
  // size.
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw EEnvironmentError("File too large: " + fileName);
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (!ctxt || !ctxt->sax) throw EEnvironmentError("Cannot create an XML parser");
  ctxt->sax->serror = Report;
  struct TScope {
    const TXmlValidationHooks* outer;
    explicit TScope(const TXmlValidationHooks* h) : outer(t_hooks) { t_hooks = h; }
    ~TScope() { t_hooks = outer; }
  } scope(&hooks);
  const TXmlEntityScope entities(hooks.resolve);
  // The file's path as base: relative system ids resolve beside it, and the
  // resolver takes only their bare names anyway.
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), fileName.c_str(),
                                    nullptr, XML_PARSE_DTDVALID | XML_PARSE_NONET);
  TXmlValidationResult result;
  // With no document at all, for example after a fatal parse error, all three flags stay false.
  if (!doc) return result;
  result.document = ctxt->wellFormed != 0;
  result.hasDtd = doc->intSubset != nullptr || doc->extSubset != nullptr;
  result.valid = ctxt->valid != 0;
  xmlFreeDoc(doc);
  return result;
}

}  // namespace kuvo
