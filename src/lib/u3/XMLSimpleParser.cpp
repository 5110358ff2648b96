#include "XMLSimpleParser.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "XMLSimple_internal.h"

namespace kuvo {

using namespace xml_internal;

namespace {

// State flags of one level of the content parser.
enum : unsigned {
  psOpen = 1,
  psClosed = 2,
  psNamed = 4,
  psEndTag = 8,
  psEmptyTag = 16,
  psTextRead = 32,
};

constexpr size_t kShortText = 32;  // element text converted on the stack

bool IsSymbol(const TWord& w, char c) {
  return w.Kind == TWordKind::wkSymbol && w.Text[0] == c;
}

// Prefix ":" Name of node compared with text, ignoring case, without building
// the qualified name.
bool SameQualifiedName(const TXMLBaseTag& node, std::string_view text) {
  const std::string_view prefix = node.Prefix();
  if (prefix.empty()) return SameName(node.Name(), text);
  if (text.size() != prefix.size() + 1 + node.Name().size()) return false;
  return SameName(prefix, text.substr(0, prefix.size())) && text[prefix.size()] == ':' &&
         SameName(node.Name(), text.substr(prefix.size() + 1));
}

std::string Shorten(std::string_view s) {
  constexpr size_t kMax = 200;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

}  // namespace

// A UTF-8 byte-order mark before the document is not part of it (XML allows
// one; some platforms' encoders write it).
TXMLParser::TXMLParser(std::string_view text)
    : text_(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text) {}

std::unique_ptr<TXMLParser> TXMLParser::CreateFromFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    throw EEnvironmentError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EEnvironmentError("Cannot read file \"" + fileName + "\"");
  size_t first = content.find('<');
  if (first != std::string::npos) content.erase(0, first);
  auto parser = std::make_unique<TXMLParser>(std::string_view());
  parser->owned_ = std::move(content);
  parser->text_ = parser->owned_;
  return parser;
}

// ---- position -------------------------------------------------------------

void TXMLParser::LinePosition(int& line, int& column) const {
  line = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < pos_; ++i) {
    char c = text_[i];
    if (c != '\r' && c != '\n') continue;
    if (c == '\r' && i + 1 < pos_ && text_[i + 1] == '\n') ++i;
    ++line;
    lineStart = i + 1;
  }
  column = static_cast<int>(pos_ - lineStart) + 1;
}

int TXMLParser::LineIndex() const {
  int line, column;
  LinePosition(line, column);
  return line;
}

int TXMLParser::Column() const {
  int line, column;
  LinePosition(line, column);
  return column;
}

EXMLSimpleException TXMLParser::CreateWordError(const TWord& word) const {
  int line, column;
  LinePosition(line, column);
  return EXMLSimpleException("Parser error! Line " + std::to_string(line) + " column " +
                             std::to_string(column) + " word " + Shorten(word.Text));
}

// ---- tokens ---------------------------------------------------------------

bool TXMLParser::GetWord(TWord& word, bool raiseAtEnd) { return ReadWord(word, raiseAtEnd); }

// GetWord's body, inlined into the parser's loops.
inline bool TXMLParser::ReadWord(TWord& word, bool raiseAtEnd) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = begin + pos_;
  while (p < end && kCharClass[static_cast<unsigned char>(*p)] == kBlank) ++p;
  pos_ = static_cast<size_t>(p - begin);
  if (p == end) {
    if (raiseAtEnd) ThrowAtEnd();
    word = TWord{};
    return false;
  }
  switch (kCharClass[static_cast<unsigned char>(*p)]) {
    case kSymbol:
      word = TWord{TWordKind::wkSymbol, std::string_view(p, 1)};
      pos_ += 1;
      return true;
    case kQuote: {
      // A doubled quote stays in the text and does not end the string.
      const char quote = *p;
      const char* start = p + 1;
      const char* q = start;
      for (;;) {
        q = static_cast<const char*>(std::memchr(q, quote, static_cast<size_t>(end - q)));
        if (!q) ThrowOpenQuote();
        if (q + 1 < end && q[1] == quote) {
          q += 2;
          continue;
        }
        break;
      }
      word = TWord{TWordKind::wkString, std::string_view(start, static_cast<size_t>(q - start))};
      pos_ = static_cast<size_t>(q + 1 - begin);
      return true;
    }
    default: {
      const char* q = p + 1;
      // Whole steps of four word bytes first, then byte by byte to the end.
      auto ends = [](const char* c) -> unsigned { return kEndsWord[static_cast<unsigned char>(*c)]; };
      while (end - q >= 4 && !(ends(q) | ends(q + 1) | ends(q + 2) | ends(q + 3))) q += 4;
      while (q < end && !ends(q)) ++q;
      word = TWord{TWordKind::wkWord, std::string_view(p, static_cast<size_t>(q - p))};
      pos_ = static_cast<size_t>(q - begin);
      return true;
    }
  }
}

void TXMLParser::ThrowAtEnd() { throw EXMLSimpleException("XML - Parser error!"); }

void TXMLParser::ThrowOpenQuote() const {
  throw EXMLSimpleException("Parser error! Line " + std::to_string(LineIndex()) + " column " +
                            std::to_string(Column()) + ": quoted text without its closing quote");
}

TWord TXMLParser::NextWord() {
  TWord w;
  ReadWord(w, true);
  return w;
}

void TXMLParser::ExpectSymbol(char symbol) {
  TWord w = NextWord();
  if (!IsSymbol(w, symbol)) throw CreateWordError(w);
}

// ---- raw text -------------------------------------------------------------

bool TXMLParser::ReadRaw(std::string_view delimiter, bool includeDelimiter,
                         std::string_view& raw) {
  std::string_view rest = text_.substr(pos_);
  size_t at = delimiter.size() == 1 ? rest.find(delimiter[0]) : rest.find(delimiter);
  if (at == std::string_view::npos) {
    raw = rest;
    pos_ = text_.size();
    return false;
  }
  raw = rest.substr(0, at);
  pos_ += at + (includeDelimiter ? delimiter.size() : 0);
  return true;
}

bool TXMLParser::ReadUntil(std::string_view delimiter, bool includeDelimiter, std::string& text) {
  std::string_view raw;
  bool found = ReadRaw(delimiter, includeDelimiter, raw);
  text.clear();
  AppendCRLFLines(text, raw);
  // Unfinished, the last line still counts as a line with its line end.
  if (!found && !raw.empty() && raw.back() != '\r' && raw.back() != '\n') text += "\r\n";
  return found;
}

// ---- content --------------------------------------------------------------

std::unique_ptr<TXMLSimpleDocument> TXMLParser::Parse() {
  auto document = std::make_unique<TXMLSimpleDocument>(text_.size());
  bool done = false;
  bool exhausted = ParseContent(*document, nullptr, done, 0, 0);
  if (exhausted && document->Root()) {
    throw EXMLSimpleException("XML - Parser error! The input ends inside the element " +
                              Shorten(document->Root()->GetQualifiedName()));
  }
  if (TXMLDescriptionTag* decl = document->FirstDescription()) {
    if (TXMLAttribute* enc = decl->FindAttribute("encoding")) {
      document->utf8_ = SameName(enc->Value(), "UTF-8");
    }
  }
  return document;
}

// One level of markup: on the document (owner null) the prolog and the root
// element; on an element, after a "<" in its content, one child element with
// its content, a comment, or the element's end tag. Returns true when the
// input ran out before that construct was complete.
bool TXMLParser::ParseContent(TXMLSimpleDocument& document, TXMLTag* owner, bool& done,
                              unsigned state, int depth) {
  if (depth > kMaxDepth) {
    throw EXMLSimpleException("Parser error! Line " + std::to_string(LineIndex()) +
                              ": elements nested deeper than " + std::to_string(kMaxDepth) +
                              " levels");
  }
  TXMLTag* current = nullptr;
  bool childDone = false;
  TWord w;
  while (ReadWord(w, false)) {
    if (w.Kind == TWordKind::wkWord) {
      ParseName(document, owner, done, state, current, w);
      continue;
    }
    if (w.Kind != TWordKind::wkSymbol) throw CreateWordError(w);
    switch (w.Text[0]) {
      case '<':
        if (!(state & psOpen)) {
          state |= psOpen;
          break;
        }
        if (!(state & psClosed)) throw CreateWordError(w);
        if (!current) throw EXMLSimpleException("Incorrect class of XMLObject!");
        if (ParseContent(document, current, childDone, psOpen, depth + 1)) return true;
        if (childDone) return false;
        ReadText(current, state, w);
        break;
      case '!':
        if (state != psOpen) break;
        state = 0;
        if (ParseMarkup(document, owner)) return false;
        break;
      case '/':
        if ((state & psOpen) && !(state & psNamed)) {
          state |= psEndTag;
          done = true;
        } else if (!(state & (psClosed | psEmptyTag))) {
          state |= psEmptyTag;
        } else {
          throw CreateWordError(w);
        }
        break;
      case '>':
        if (state & psClosed) throw CreateWordError(w);
        state |= psClosed;
        if ((state & psEmptyTag) || done) return false;
        ReadText(current, state, w);
        break;
      case '?':
        if (!owner && state == psOpen) {
          ParseDeclaration(document);
          current = nullptr;
        } else if (!owner) {
          // Inside the root's start tag or before any "<".
          throw CreateWordError(w);
        } else {
          std::string text;
          ReadUntil("?>", true, text);
          owner->AddInstruction(text);
        }
        state = 0;
        break;
      default:  // "="
        throw CreateWordError(w);
    }
  }
  return true;
}

// A word in markup: the name of a new element or of the end tag, or an
// attribute of the current element.
void TXMLParser::ParseName(TXMLSimpleDocument& document, TXMLTag* owner, bool done,
                           unsigned& state, TXMLTag*& current, const TWord& w) {
  if (!(state & psOpen)) throw CreateWordError(w);
  if (state & psNamed) {
    if (!current) throw CreateWordError(w);
    ParseAttribute(current, w);
    return;
  }
  state |= psNamed;
  if (done) {
    if (!owner || !SameQualifiedName(*owner, w.Text)) throw CreateWordError(w);
  } else {
    current = owner ? owner->AddTag(w.Text) : document.CreateRoot(w.Text);
  }
}

// After "<!": a document type or a comment. True when a comment became a
// child of owner, which ends the caller's level.
bool TXMLParser::ParseMarkup(TXMLSimpleDocument& document, TXMLTag* owner) {
  TWord next = NextWord();
  if (next.Kind != TWordKind::wkSymbol && next.Kind != TWordKind::wkWord) {
    throw CreateWordError(next);
  }
  if (SameName(next.Text, "DOCTYPE")) {
    ParseDoctype(document, owner, next);
    return false;
  }
  if (!next.Text.starts_with("--")) throw CreateWordError(next);
  ParseComment(document, owner, next);
  return owner != nullptr;
}

// The first non-empty run of text in an element's content becomes its stored
// value, blanks and line ends included.
void TXMLParser::ReadText(TXMLTag* current, unsigned& state, const TWord& word) {
  if (state & psTextRead) return;
  std::string_view raw;
  if (!ReadRaw("<", false, raw) || raw.empty()) return;
  if (!current) throw CreateWordError(word);
  if (raw.size() <= kShortText) {
    // Mostly the indentation between elements: one byte loop instead of
    // several library calls per line.
    char buffer[2 * kShortText];
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\r' || c == '\n') {
        if (!EndsWithCRReference(std::string_view(buffer, n))) buffer[n++] = '\r';
        buffer[n++] = '\n';
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        buffer[n++] = c;
      }
    }
    current->SetStoredValue(std::string_view(buffer, n));
  } else if (FindLineBreak(raw) == std::string_view::npos) {
    current->SetStoredValue(raw);
  } else {
    scratch_.clear();
    AppendCRLFLines(scratch_, raw, true);
    current->SetStoredValue(scratch_);
  }
  state |= psTextRead;
}

// The usual shape 'name="value"' (blanks allowed around "=") read directly;
// false, with the position unchanged, for anything else, which the token
// path then reads and reports.
bool TXMLParser::QuickAttributeValue(std::string_view& value) {
  const char* const end = text_.data() + text_.size();
  const char* p = text_.data() + pos_;
  while (p < end && kCharClass[static_cast<unsigned char>(*p)] == kBlank) ++p;
  if (p == end || *p != '=') return false;
  ++p;
  while (p < end && kCharClass[static_cast<unsigned char>(*p)] == kBlank) ++p;
  if (p == end || kCharClass[static_cast<unsigned char>(*p)] != kQuote) return false;
  const char quote = *p;
  const char* start = p + 1;
  const char* q = static_cast<const char*>(std::memchr(start, quote, static_cast<size_t>(end - start)));
  // A doubled quote, or no closing quote: left to the token path.
  if (!q || (q + 1 < end && q[1] == quote)) return false;
  value = std::string_view(start, static_cast<size_t>(q - start));
  pos_ = static_cast<size_t>(q + 1 - text_.data());
  return true;
}

void TXMLParser::ParseAttribute(TXMLBaseAttrTag* target, const TWord& name) {
  std::string_view quick;
  if (QuickAttributeValue(quick)) {
    target->AddAttribute(name.Text, "")->SetStoredValue(quick);
    return;
  }
  ExpectSymbol('=');
  TXMLAttribute* attr = target->AddAttribute(name.Text, "");
  TWord value = NextWord();
  if (value.Kind != TWordKind::wkString) throw CreateWordError(value);
  attr->SetStoredValue(value.Text);
}

void TXMLParser::ParseDoctype(TXMLSimpleDocument& document, TXMLTag* owner, const TWord& word) {
  if (owner) throw CreateWordError(word);
  TWord name = NextWord();
  if (name.Kind != TWordKind::wkWord) throw CreateWordError(name);
  TXMLDoctypeTag* doctype = document.AddDoctype(name.Text);
  TWord kind = NextWord();
  bool isPublic = kind.Kind == TWordKind::wkWord && SameName(kind.Text, "PUBLIC");
  if (!isPublic && !(kind.Kind == TWordKind::wkWord && SameName(kind.Text, "SYSTEM"))) {
    throw CreateWordError(kind);
  }
  if (isPublic) {
    doctype->SetIdKind(TXMLDoctypeIdKind::Public);
    TWord publicId = NextWord();
    if (publicId.Kind != TWordKind::wkString) throw CreateWordError(publicId);
    doctype->SetPublicId(publicId.Text);
  }
  TWord systemId = NextWord();
  if (systemId.Kind != TWordKind::wkString) throw CreateWordError(systemId);
  doctype->SetSystemId(systemId.Text);
  ExpectSymbol('>');
}

// The token after "<!" began with "--": the comment's text is everything
// from there to the next "-->", as it stands (line ends as CR LF). Taking the
// token and the rest apart would put a blank between them on every read, and
// a token like "---" would be taken for a whole comment.
void TXMLParser::ParseComment(TXMLSimpleDocument& document, TXMLTag* owner, const TWord& word) {
  pos_ = static_cast<size_t>(word.Text.data() - text_.data()) + 2;
  std::string text;
  if (!ReadUntil("-->", true, text)) {
    throw EXMLSimpleException("There is't end of the comment!");
  }
  if (owner) {
    owner->AddComment(text);
  } else {
    document.AddComment(text);
  }
}

// "<?" on the document. Only the first declaration is kept; other processing
// instructions before the root are skipped.
void TXMLParser::ParseDeclaration(TXMLSimpleDocument& document) {
  if (document.FirstDescription()) {
    std::string skipped;
    ReadUntil(">", true, skipped);
    return;
  }
  TWord w = NextWord();
  if (w.Kind == TWordKind::wkWord && SameName(w.Text, "XML")) {
    TXMLDescriptionTag* decl = document.AddDescription();
    for (;;) {
      TWord t = NextWord();
      if (t.Kind == TWordKind::wkWord) {
        ParseAttribute(decl, t);
      } else if (IsSymbol(t, '?')) {
        ExpectSymbol('>');
        return;
      } else {
        throw CreateWordError(t);
      }
    }
  }
  for (;; w = NextWord()) {
    if (w.Kind != TWordKind::wkSymbol) continue;
    if (w.Text[0] != '?') throw CreateWordError(w);
    ExpectSymbol('>');
    return;
  }
}

// ---- entry points ---------------------------------------------------------

std::unique_ptr<TXMLSimpleDocument> ParseSimpleXML(std::string_view text) {
  TXMLParser parser(text);
  return parser.Parse();
}

std::unique_ptr<TXMLSimpleDocument> LoadSimpleXML(const std::string& fileName) {
  return TXMLParser::CreateFromFile(fileName)->Parse();
}

}  // namespace kuvo
