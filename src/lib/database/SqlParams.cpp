/*
 * Rewrites a statement text with named parameters into one with positional "?" markers, copying it
 * character by character into result.sql and collecting each parameter name in the order it
 * appears. Quoted runs and comments are copied whole by helpers that return the index just after
 * them, so a colon inside them is never taken for a parameter. IsSafeIdentifier uses the same
 * character class as unquoted parameter names.
 */
#include "SqlParams.h"

namespace kuvo {

namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$';
}

// Copies a quoted run (string literal or quoted identifier) starting at i and
// returns the index after it; a doubled quote stays inside the run.
size_t CopyQuoted(std::string_view sql, size_t i, std::string& out) {
  char quote = sql[i];
  out += sql[i++];
  while (i < sql.size()) {
    out += sql[i];
    // Example: in 'it''s' the quote after "it" is followed by another, so both are copied and the
    // run goes on to the closing quote. A run with no closing quote ends at the end of the text.
    if (sql[i++] == quote) {
      if (i < sql.size() && sql[i] == quote) {
        out += sql[i++];
        continue;
      }
      break;
    }
  }
  return i;
}

size_t CopyComment(std::string_view sql, size_t i, std::string& out) {
  size_t end;
  if (sql[i] == '-') {
    end = sql.find('\n', i);
    end = end == std::string_view::npos ? sql.size() : end + 1;
  } else {
    end = sql.find("*/", i + 2);
    end = end == std::string_view::npos ? sql.size() : end + 2;
  }
  out.append(sql.substr(i, end - i));
  return end;
}

}  // namespace

TParsedSQL ParseSQLParams(std::string_view sql) {
  TParsedSQL result;
  result.sql.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      i = CopyQuoted(sql, i, result.sql);
    } else if ((c == '-' && next == '-') || (c == '/' && next == '*')) {
      i = CopyComment(sql, i, result.sql);
    } else if (c == ':' && next == '"') {
      // A quoted name runs to the next double quote, or to the end when there is none. The ':' and
      // the quotes are dropped and only the name is stored.
      size_t end = sql.find('"', i + 2);
      if (end == std::string_view::npos) end = sql.size();
      result.names.emplace_back(sql.substr(i + 2, end - i - 2));
      result.sql += '?';
      i = end < sql.size() ? end + 1 : end;
    } else if (c == ':' && IsNameChar(next)) {
      size_t end = i + 1;
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      result.names.emplace_back(sql.substr(i + 1, end - i - 1));
      result.sql += '?';
      i = end;
    } else {
      result.sql += c;
      ++i;
    }
  }
  return result;
}

bool IsSafeIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsNameChar(c)) return false;
  return true;
}

}  // namespace kuvo
