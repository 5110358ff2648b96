#pragma once
// Validation of an XML file against the document type it declares, with
// libxml2: no network, no entity substitution, and every external entity
// (the DTD, parameter entities, external general entities) opened only
// through the caller's resolver, which names the one local file to read or
// refuses. Reports go to the caller's handler with their class (a warning
// or an error).
//
// The entities are served through TXmlEntityScope (XmlEntities.h).
//
// Thread safety: any number of threads may validate at once (the hooks are
// per thread); a hook must not start another validation on its thread.
#include <functional>
#include <string>

namespace kuvo {

struct TXmlValidationHooks {
  // The path of the local file that stands for a system id, or "" to give
  // the parser no input for it.
  std::function<std::string(const std::string& systemId)> resolve;
  // Every report of the parser and the validator.
  std::function<void(bool warning, const std::string& message)> report;
};

struct TXmlValidationResult {
  bool document = false;  // the file was read and is well-formed
  bool hasDtd = false;    // it declares a document type
  bool valid = false;     // the validator found no error
};

// Parses and validates fileName. EEnvironmentError when the file cannot be
// read.
TXmlValidationResult ValidateXmlFile(const std::string& fileName, const TXmlValidationHooks& hooks);

}  // namespace kuvo
