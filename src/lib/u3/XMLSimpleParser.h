#pragma once
// The lenient reader behind ParseSimpleXML: it accepts the XML that the server
// and its clients write (declaration, document type, comments, processing
// instructions, elements, attributes, text) and rejects other markup, such as
// CDATA sections and internal DTD subsets, with an EXMLSimpleException.
//
// The parser scans the input in place: tokens are views into it, and only the
// tree's names and values are copied out. A parser is used for one parse, by
// one thread; the text given to the constructor must outlive it.
#include <memory>
#include <string>
#include <string_view>

#include "XMLSimple.h"

namespace kuvo {

enum class TWordKind { wkSymbol = 0, wkWord = 1, wkString = 2, wkNone = 3 };

// One token. Text views the parser's input (for a quoted string: the text
// between the quotes, doubled quotes left as they are).
struct TWord {
  TWordKind Kind = TWordKind::wkNone;
  std::string_view Text;
};

class TXMLParser {
 public:
  // Nesting deeper than this is refused, so that hostile input cannot
  // exhaust the stack of the (recursive) parser, writer or destructor.
  static constexpr int kMaxDepth = 1000;

  explicit TXMLParser(std::string_view text);
  // Reads the file; every byte before the first "<" (a byte-order mark,
  // blanks, anything) is dropped. Throws EEnvironmentError when the file
  // cannot be read.
  static std::unique_ptr<TXMLParser> CreateFromFile(const std::string& fileName);

  // A new document. Throws EXMLSimpleException for malformed input, for
  // input that ends inside an element, and for nesting beyond kMaxDepth.
  std::unique_ptr<TXMLSimpleDocument> Parse();

  // The next token; false when the input is exhausted, or
  // EXMLSimpleException "XML - Parser error!" when raiseAtEnd is set.
  bool GetWord(TWord& word, bool raiseAtEnd);
  // Text from the position to the first occurrence of delimiter, with every
  // line end turned into CR LF; the position moves to the delimiter (past it
  // when includeDelimiter). At the end of the input: false, text holds the
  // rest.
  bool ReadUntil(std::string_view delimiter, bool includeDelimiter, std::string& text);

  // The position: 0-based line (lines end at CR, LF or CR LF) and 1-based
  // column. Computed on demand (linear in the position).
  int LineIndex() const;
  int Column() const;

  // "Parser error! Line %d column %d word %s" at the current position.
  EXMLSimpleException CreateWordError(const TWord& word) const;

 private:
  bool ParseContent(TXMLSimpleDocument& document, TXMLTag* owner, bool& done, unsigned state,
                    int depth);
  void ParseName(TXMLSimpleDocument& document, TXMLTag* owner, bool done, unsigned& state,
                 TXMLTag*& current, const TWord& w);
  bool ParseMarkup(TXMLSimpleDocument& document, TXMLTag* owner);
  bool ReadRaw(std::string_view delimiter, bool includeDelimiter, std::string_view& raw);
  void ReadText(TXMLTag* current, unsigned& state, const TWord& word);
  void ParseAttribute(TXMLBaseAttrTag* target, const TWord& name);
  bool QuickAttributeValue(std::string_view& value);
  void ParseDoctype(TXMLSimpleDocument& document, TXMLTag* owner, const TWord& word);
  void ParseComment(TXMLSimpleDocument& document, TXMLTag* owner, const TWord& word);
  void ParseDeclaration(TXMLSimpleDocument& document);
  void ExpectSymbol(char symbol);
  TWord NextWord();  // raising at the end
  bool ReadWord(TWord& word, bool raiseAtEnd);
  // Error paths, kept out of the tokenizer's hot code.
  [[noreturn, gnu::cold, gnu::noinline]] static void ThrowAtEnd();
  [[noreturn, gnu::cold, gnu::noinline]] void ThrowOpenQuote() const;
  void LinePosition(int& line, int& column) const;

  std::string owned_;  // the file's text for CreateFromFile
  std::string_view text_;
  size_t pos_ = 0;
  std::string scratch_;  // line-end conversion of element text, reused
};

}  // namespace kuvo
