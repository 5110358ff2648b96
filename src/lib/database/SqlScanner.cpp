/*
 * Splits a SQL text into tokens one at a time and marks section keywords, then uses that scanner
 * to find cut positions in the main select for the rewritings. TSqlScanner keeps a read position,
 * the current parenthesis depth and the last token. Each Next skips blanks and comments from the
 * position, reads one token and moves the position to that token's end, so Pos always marks the
 * gap before the next token. The rewriting helpers drive a scanner section by section, copy it to
 * peek ahead without moving the original, and cut the text at recorded positions.
 */
#include "SqlScanner.h"

#include <vector>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOperator(char c) { return c == '<' || c == '=' || c == '>'; }

// The end of the comment starting at i, or i when none starts there.
size_t CommentEnd(std::string_view s, size_t i) {
  // Two characters are needed to open a comment, so a lone last character never starts one.
  if (i + 1 >= s.size()) return i;
  char c = s[i], n = s[i + 1];
  if (c == '/' && n == '*') {
    size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  if ((c == '-' && n == '-') || (c == '/' && n == '/')) {
    size_t end = s.find('\n', i + 2);
    // A line comment ends before its line break, which is then skipped as a blank.
    return end == std::string_view::npos ? s.size() : end;
  }
  return i;
}

// The end of the quoted run starting at i; a doubled quote stays inside.
size_t QuotedEnd(std::string_view s, size_t i) {
  // Example: for 'a''b' at offset 0, the quote at 2 is followed by one at 3, so the scan resumes
  // at 4 and stops after the quote at 5, returning 6. An unclosed run returns the text's size.
  char q = s[i++];
  while (i < s.size()) {
    if (s[i++] != q) continue;
    if (i < s.size() && s[i] == q) {
      ++i;
      continue;
    }
    break;
  }
  return i;
}

bool IsBreak(std::string_view s, size_t i) {
  char c = s[i];
  // The start of a comment also ends a word, so "a--x" gives the word "a" and then a comment.
  return static_cast<unsigned char>(c) <= ' ' || c == '(' || c == ')' || c == ',' || c == ';' ||
         IsQuote(c) || IsOperator(c) || CommentEnd(s, i) != i;
}

struct TKeyword {
  std::string_view word;
  TSqlSection section;
};

constexpr TKeyword kPlainKeywords[] = {
    {"SELECT", TSqlSection::Select}, {"FROM", TSqlSection::From},   {"WHERE", TSqlSection::Where},
    {"HAVING", TSqlSection::Having}, {"UNION", TSqlSection::Union}, {"PLAN", TSqlSection::Plan},
    {"ROWS", TSqlSection::Rows},
};

// A pair keyword counts only when it is followed by the second word at the same index in kSecond
// inside Classify.
constexpr TKeyword kPairKeywords[] = {
    {"GROUP", TSqlSection::GroupBy}, {"ORDER", TSqlSection::OrderBy}, {"FOR", TSqlSection::ForUpdate}};

bool IsSkipWord(std::string_view w) { return SameText(w, "FIRST") || SameText(w, "SKIP"); }

}  // namespace

size_t TSqlScanner::SkipBlanks(size_t i) const {
  while (i < sql_.size()) {
    // Control characters are skipped like spaces.
    if (static_cast<unsigned char>(sql_[i]) <= ' ') {
      ++i;
      continue;
    }
    size_t end = CommentEnd(sql_, i);
    if (end == i) break;
    i = end;
  }
  return i;
}

size_t TSqlScanner::WordEnd(size_t i) const {
  while (i < sql_.size() && !IsBreak(sql_, i)) ++i;
  return i;
}

bool TSqlScanner::NextWordIs(size_t from, std::string_view word, size_t& end) const {
  size_t i = SkipBlanks(from);
  // A break character here means no word follows, so "GROUP (" is not a GROUP BY.
  if (i >= sql_.size() || IsBreak(sql_, i)) return false;
  size_t e = WordEnd(i);
  if (!SameText(sql_.substr(i, e - i), word)) return false;
  end = e;
  return true;
}

void TSqlScanner::Classify(TSqlSection section) {
  std::string_view w = Text(token_);
  for (const TKeyword& k : kPlainKeywords)
    if (SameText(w, k.word)) token_.keyword = k.section;
  static constexpr std::string_view kSecond[] = {"BY", "BY", "UPDATE"};
  for (size_t k = 0; k < std::size(kPairKeywords); ++k) {
    size_t end = 0;
    // The token is widened to end after the second word. GROUP ... BY, even with blanks or
    // comments between, becomes one token, and Pos then lies after BY.
    if (SameText(w, kPairKeywords[k].word) && NextWordIs(token_.end, kSecond[k], end)) {
      token_.keyword = kPairKeywords[k].section;
      token_.end = end;
    }
  }
  // DISTINCT becomes a keyword only when the caller reports the Select section.
  if (section == TSqlSection::Select && SameText(w, "DISTINCT")) token_.keyword = TSqlSection::Distinct;
}

const TSqlToken& TSqlScanner::Next(TSqlSection section) {
  size_t i = SkipBlanks(pos_);
  token_ = TSqlToken{};
  // An End token has begin == end at the old position, and pos_ does not move, so every later call
  // gives End again.
  token_.begin = token_.end = pos_;
  token_.depth = depth_;
  if (i >= sql_.size() || sql_[i] == ';') return token_;  // End; the position stays
  char c = sql_[i];
  size_t end = i + 1;
  TSqlTokenKind kind = TSqlTokenKind::Word;
  if (c == '(') {
    kind = TSqlTokenKind::Open;
    ++depth_;
  } else if (c == ')') {
    kind = TSqlTokenKind::Close;
    // An unmatched ")" leaves the depth at 0 instead of going negative. A Close token carries the
    // depth after closing, so it equals the depth recorded for its Open.
    if (depth_ > 0) --depth_;
    token_.depth = depth_;
  } else if (c == ',') {
    kind = TSqlTokenKind::Comma;
  } else if (IsQuote(c)) {
    kind = TSqlTokenKind::Quoted;
    end = QuotedEnd(sql_, i);
  } else if (IsOperator(c)) {
    kind = TSqlTokenKind::Operator;
    while (end < sql_.size() && IsOperator(sql_[end])) ++end;
  } else if (IsDigit(c)) {
    kind = TSqlTokenKind::Number;
    while (end < sql_.size() && (IsDigit(sql_[end]) || sql_[end] == '.')) ++end;
  } else {
    end = WordEnd(i);
  }
  token_.kind = kind;
  token_.begin = i;
  token_.end = end;
  if (kind == TSqlTokenKind::Word) Classify(section);
  pos_ = token_.end;
  return token_;
}

// ---- rewritings ---------------------------------------------------------------------------

namespace {

// Reads tokens, taking main keywords as the section, until the section is
// `until` or the end; returns the section reached. before receives the
// position before the last token read.
TSqlSection ScanTo(TSqlScanner& s, TSqlSection section, TSqlSection until, size_t& before) {
  // ScanTo and ScanWhile differ only in their stop test. Both record before each token's read, so
  // after a section change before is the position just ahead of the keyword that changed it.
  while (section != until) {
    before = s.Pos();
    const TSqlToken& t = s.Next(section);
    if (t.kind == TSqlTokenKind::End) break;
    if (t.IsMain()) section = t.keyword;
  }
  return section;
}

// Reads tokens while the section stays `within`; before receives the
// position before the token that left it (or before the end).
TSqlSection ScanWhile(TSqlScanner& s, TSqlSection within, size_t& before) {
  TSqlSection section = within;
  while (section == within) {
    before = s.Pos();
    const TSqlToken& t = s.Next(section);
    if (t.kind == TSqlTokenKind::End) break;
    if (t.IsMain()) section = t.keyword;
  }
  return section;
}

// Skips DISTINCT, ALL, FIRST n and SKIP n at the start of a select list.
void SkipListPrefix(TSqlScanner& s) {
  for (;;) {
    // The copy reads ahead. The real scanner takes its position only when a prefix word was found,
    // so any other token stays unread for the caller.
    TSqlScanner peek = s;
    const TSqlToken& t = peek.Next(TSqlSection::Select);
    std::string_view w = peek.Text(t);
    if (t.keyword == TSqlSection::Distinct || (t.kind == TSqlTokenKind::Word && SameText(w, "ALL"))) {
      s = peek;
      continue;
    }
    if (t.kind != TSqlTokenKind::Word || !IsSkipWord(w)) return;
    const TSqlToken& arg = peek.Next(TSqlSection::Select);
    // A parenthesised argument, as in FIRST (n + 1), is skipped up to its Close, whose depth
    // equals the Open's. A plain argument is a single token.
    if (arg.kind == TSqlTokenKind::Open) {
      int depth = arg.depth;
      while (peek.Next(TSqlSection::Select).kind != TSqlTokenKind::End && peek.Last().depth > depth) {
      }
    }
    s = peek;
  }
}

// Splits at the character sep outside quotes and parentheses.
std::vector<std::string> SplitOutside(std::string_view s, bool atBlanks) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsQuote(c)) {
      size_t end = QuotedEnd(s, i);
      cur.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (!atBlanks && c == '(') ++depth;
    if (!atBlanks && c == ')' && depth > 0) --depth;
    bool split = atBlanks ? static_cast<unsigned char>(c) <= ' ' : (c == ',' && depth == 0);
    if (split) {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
    ++i;
  }
  parts.push_back(std::move(cur));
  return parts;
}

// The expression of one select-list item when it gives the column name.
std::string ItemExpression(std::string_view item, std::string_view name) {
  std::vector<std::string> words;
  for (std::string& w : SplitOutside(item, true))
    if (!w.empty()) words.push_back(std::move(w));
  if (words.empty()) return "";
  // Example: for "T.NAME" and name NAME, the part after the dot matches, so "T.NAME" is returned.
  // For "UPPER(X) AS NAME" the words are UPPER(X), AS and NAME, and "UPPER(X)" is returned.
  if (words.size() == 1) {
    const std::string& w = words[0];
    size_t dot = w.find('.');
    std::string_view column = dot == std::string::npos ? std::string_view(w) : std::string_view(w).substr(dot + 1);
    return SameText(column, name) ? w : "";
  }
  if (!SameText(words.back(), name)) return "";
  words.pop_back();
  // AS is dropped only when an expression precedes it, so the item "AS NAME" returns "AS".
  if (words.size() > 1 && SameText(words.back(), "AS")) words.pop_back();
  std::string expr;
  for (const std::string& w : words) expr += (expr.empty() ? "" : " ") + w;
  return Trim(expr);
}

}  // namespace

std::string InsertSqlCondition(std::string_view sql, std::string_view condition) {
  TSqlScanner s(sql);
  size_t before = 0;
  TSqlSection section = ScanTo(s, TSqlSection::None, TSqlSection::From, before);
  if (section == TSqlSection::From) section = ScanWhile(s, TSqlSection::From, before);
  // insertAt is the position before the token that ended FROM, right after the last word of the
  // FROM list. If that token is WHERE, whereEnd is the position after the old conditions, and the
  // span between them holds " WHERE ...".
  const size_t insertAt = before;
  size_t whereEnd = insertAt;
  if (section == TSqlSection::Where) section = ScanWhile(s, TSqlSection::Where, whereEnd);
  // The rest is scanned only to find a UNION further on.
  if (section != TSqlSection::Union) section = ScanTo(s, section, TSqlSection::Union, before);
  if (section == TSqlSection::Union)
    throw ELogicError("A search condition cannot be added to a UNION of selects: " + std::string(sql));
  std::string_view where = sql.substr(insertAt, whereEnd - insertAt);
  std::string result(sql.substr(0, insertAt));
  // Example: "SELECT * FROM T WHERE A=1 ORDER BY B" with "B>0" becomes "SELECT * FROM T WHERE A=1
  // AND B>0  ORDER BY B".
  if (!Trim(where).empty()) {
    result.append(where).append(" AND ").append(condition).append(" ");
  } else {
    result.append(" WHERE ").append(condition).append(" ");
  }
  result.append(sql.substr(whereEnd));
  return result;
}

std::string SelectListExpression(std::string_view sql, std::string_view name) {
  TSqlScanner s(sql);
  size_t before = 0;
  std::string list;
  if (ScanTo(s, TSqlSection::None, TSqlSection::Select, before) == TSqlSection::Select) {
    SkipListPrefix(s);
    size_t start = s.Pos();
    // The list runs from after the prefix words to the position before FROM. Without a FROM the
    // list stays empty and name itself is returned.
    if (ScanTo(s, TSqlSection::Select, TSqlSection::From, before) == TSqlSection::From)
      list = Trim(sql.substr(start, before - start));
  }
  // Comments become blanks before splitting, so their words do not reach the blank split in
  // ItemExpression.
  for (const std::string& item : SplitOutside(StripSqlComments(list), false)) {
    std::string expr = ItemExpression(item, name);
    if (!expr.empty()) return expr;
  }
  return std::string(name);
}

std::string CountStatement(std::string_view sql, bool& rewritten) {
  rewritten = false;
  TSqlScanner s(sql);
  size_t before = 0;
  if (ScanTo(s, TSqlSection::None, TSqlSection::Select, before) != TSqlSection::Select)
    return std::string(sql);
  const size_t listStart = s.Pos();
  TSqlScanner peek = s;
  const TSqlToken& first = peek.Next(TSqlSection::Select);
  // Only the first list token is checked for FIRST or SKIP. DISTINCT is caught by the loop below,
  // because the Select section makes it a section keyword of its own.
  if (first.kind == TSqlTokenKind::Word && IsSkipWord(peek.Text(first))) return std::string(sql);
  TSqlSection section = TSqlSection::Select;
  size_t fromPos = listStart;
  while (section != TSqlSection::From && section != TSqlSection::Distinct) {
    fromPos = s.Pos();
    const TSqlToken& t = s.Next(section);
    if (t.kind == TSqlTokenKind::End) return std::string(sql);
    if (t.IsMain()) section = t.keyword;
  }
  if (section != TSqlSection::From) return std::string(sql);
  // Every remaining main keyword is checked up to the end. Any listed here returns sql unchanged,
  // while WHERE, PLAN and FOR UPDATE stay in the count.
  for (;;) {
    const TSqlToken& t = s.Next(section);
    if (t.kind == TSqlTokenKind::End) break;
    if (!t.IsMain()) continue;
    switch (t.keyword) {
      case TSqlSection::GroupBy:
      case TSqlSection::Having:
      case TSqlSection::Union:
      case TSqlSection::OrderBy:
      case TSqlSection::Rows: return std::string(sql);
      default: section = t.keyword;
    }
  }
  rewritten = true;
  std::string result(sql.substr(0, listStart));
  // Example: "SELECT A, B FROM T WHERE C=1" becomes "SELECT COUNT (*)  FROM T WHERE C=1", with
  // listStart after SELECT and fromPos after B.
  result.append(" COUNT (*) ").append(sql.substr(fromPos));
  return result;
}

std::string StripSqlComments(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    if (IsQuote(sql[i])) {
      size_t end = QuotedEnd(sql, i);
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    // Quoted runs are copied first, so "--" inside a literal is not a comment. A line comment
    // keeps its line break, because CommentEnd stops before it.
    size_t end = CommentEnd(sql, i);
    if (end != i) {
      out += ' ';
      i = end;
      continue;
    }
    out += sql[i++];
  }
  return out;
}

}  // namespace kuvo
