#pragma once
// The built-in XSLT 1.0 processor (libxslt, with the EXSLT extensions) and the
// choice between it and the external processor.
//
// Safety. The input and every document or style sheet that a transformation
// loads are parsed without network, without loading DTDs and without
// expanding entities (external entities resolve to nothing). A run may read
// only files inside its base folder (the folder of the style sheet unless the
// caller names one): xsl:import, xsl:include and document() of anything else,
// and every network URI, fail the transformation. The security preferences
// forbid writing files, creating folders and network access (exsl:document
// and the like fail). Relative URIs resolve against the documents' own paths
// (their base URIs); the process's current folder is never changed. The
// result is written by this code to outFile only after the whole
// transformation succeeded; a failed run leaves outFile as it was.
//
// Limits: input and style-sheet files larger than kMaxXsltInputBytes are
// refused; template recursion is limited by libxslt's depth limit.
//
// Thread safety: runs may go on in several threads at once; each run has its
// own documents and context.
#include <cstdint>
#include <string>

namespace kuvo {

struct TExternalCommand;

inline constexpr int64_t kMaxXsltInputBytes = int64_t{256} << 20;

struct TXsltResult {
  bool ok = false;
  // Why the run failed ("" on success): the parser's or processor's message.
  std::string error;
  explicit operator bool() const { return ok; }
};

// Transforms inFile with xslFile into outFile with libxslt. baseFolder
// confines what the run may read besides inFile and xslFile ("" = the folder
// of xslFile). Never throws.
TXsltResult RunBuiltinXslt(const std::string& inFile, const std::string& xslFile,
                           const std::string& outFile, const std::string& baseFolder = "");

// Runs one XML document of a package: parser "xalan" (any letter case) runs
// the external processor on inFile, xslFile and outFile; any other parser the
// built-in one. Never throws.
TXsltResult RunXsltDocument(const std::string& parser, const std::string& inFile,
                            const std::string& xslFile, const std::string& outFile,
                            const TExternalCommand& xalanCommand, const std::string& baseFolder = "");

}  // namespace kuvo
