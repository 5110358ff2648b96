#pragma once
// The ":name" parameters of a statement text.
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

struct TParsedSQL {
  std::string sql;                 // the text with every parameter replaced by "?"
  std::vector<std::string> names;  // the parameter name of each "?", in text order
};

// Finds ":name" (letters, digits, "_" and "$") and ':"quoted name"' outside
// string literals, quoted identifiers and comments. A name may occur several
// times; each occurrence becomes its own "?".
TParsedSQL ParseSQLParams(std::string_view sql);

// True when s is a non-empty run of [A-Za-z0-9_$]: the only identifiers the
// layer pastes into statement texts from data.
bool IsSafeIdentifier(std::string_view s);

}  // namespace kuvo
