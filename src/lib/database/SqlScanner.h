#pragma once
// The section scanner of SQL texts (Firebird, dialect 1), and the rewritings
// built on it: adding a condition to the WHERE clause of a statement's main
// select, finding the select-list expression of a column, and turning a select
// into a count of its rows.
//
// Tokens are separated by blanks and line breaks; "(", ")" and "," are tokens
// of their own; texts in single quotes, double quotes (string literals in
// dialect 1) or back quotes are one token each; numbers and runs of "<", "="
// and ">" are tokens of their own. Comments ("/* */", "--" and "//" to the end
// of the line) are skipped like blanks, so that the position before a token is
// always right after the previous token: text inserted there can never land
// inside a comment. An unquoted ";" ends the statement.
//
// Section keywords are recognised without letter case, and only outside
// parentheses, so that sub-selects (in the select list, in derived tables or in
// conditions) never move the sections of the main select.
//
// Pure functions of their texts; thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kuvo {

enum class TSqlSection : uint8_t {
  None, Select, From, Where, GroupBy, Having, Union, Plan, OrderBy, ForUpdate, Rows, Distinct
};

enum class TSqlTokenKind : uint8_t { Word, Quoted, Number, Operator, Open, Close, Comma, End };

struct TSqlToken {
  TSqlTokenKind kind = TSqlTokenKind::End;
  // The section keyword the token is (GROUP BY, ORDER BY and FOR UPDATE are
  // one token each); None for every other token. DISTINCT only counts inside
  // the SELECT section.
  TSqlSection keyword = TSqlSection::None;
  size_t begin = 0;  // offsets into the text; begin == end for End
  size_t end = 0;
  int depth = 0;     // parentheses open around the token
  // A keyword outside parentheses: one that opens a section of the main
  // statement.
  bool IsMain() const { return keyword != TSqlSection::None && depth == 0; }
};

class TSqlScanner {
 public:
  explicit TSqlScanner(std::string_view sql) : sql_(sql) {}

  // Right after the last token read (0 before the first): the position
  // before the next token.
  size_t Pos() const { return pos_; }
  // Reads the next token; section is the one the caller is in. After the end
  // every call gives End again.
  const TSqlToken& Next(TSqlSection section);
  const TSqlToken& Last() const { return token_; }
  std::string_view Text(const TSqlToken& t) const { return sql_.substr(t.begin, t.end - t.begin); }

 private:
  size_t SkipBlanks(size_t i) const;
  size_t WordEnd(size_t i) const;
  bool NextWordIs(size_t from, std::string_view word, size_t& end) const;
  void Classify(TSqlSection section);

  std::string_view sql_;
  size_t pos_ = 0;
  int depth_ = 0;
  TSqlToken token_;
};

// sql with condition added to the WHERE clause of its main select: " AND " +
// condition after the old conditions, or " WHERE " + condition right after
// the last word of the FROM section when there is none; a blank follows the
// condition. Throws ELogicError for a UNION of selects (a condition added to
// the first select would drop the others).
std::string InsertSqlCondition(std::string_view sql, std::string_view condition);

// The select-list expression that gives the column name (without letter
// case): a column reference with its table prefix, or the expression before an
// alias; name itself when no item gives it.
std::string SelectListExpression(std::string_view sql, std::string_view name);

// The statement that counts the rows of sql: its select list replaced by
// " COUNT (*) " (rewritten = true); sql unchanged (rewritten = false) when the
// main select has DISTINCT, FIRST, SKIP, GROUP BY, HAVING, UNION, ORDER BY or
// ROWS, or is no select.
std::string CountStatement(std::string_view sql, bool& rewritten);

// The text with its comments replaced by one blank each (quoted texts kept).
std::string StripSqlComments(std::string_view sql);

}  // namespace kuvo
