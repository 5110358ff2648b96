// The section scanner of SQL texts and the rewritings built on it. Tokens
// move forward through the text; stripping the comments leaves the same
// tokens; a condition added to the WHERE clause lands as tokens of the main
// select's WHERE section, never inside a comment, a quote or parentheses.
#include <string>
#include <vector>

#include "Errors.h"
#include "FuzzSupport.h"
#include "SqlScanner.h"

namespace {

using kuvo::TSqlScanner;
using kuvo::TSqlSection;
using kuvo::TSqlToken;
using kuvo::TSqlTokenKind;
using kuvo::fuzz::Show;

constexpr std::string_view kMarker = "ZQXCOND";

struct TTok {
  TSqlTokenKind kind;
  TSqlSection keyword;
  int depth;
  std::string text;
  TSqlSection section;  // the main section the token stands in
  bool operator==(const TTok&) const = default;
};

std::vector<TTok> Tokens(std::string_view sql) {
  std::vector<TTok> out;
  TSqlScanner s(sql);
  TSqlSection section = TSqlSection::None;
  for (size_t n = 0;; ++n) {
    const size_t pos = s.Pos();
    const TSqlToken& t = s.Next(section);
    FUZZ_CHECK(n <= sql.size() + 1, "the scanner does not end");
    if (t.kind == TSqlTokenKind::End) {
      FUZZ_CHECK(s.Pos() == pos, "the end moved");
      break;
    }
    FUZZ_CHECK(t.begin >= pos && t.end > t.begin && t.end <= sql.size() && s.Pos() == t.end,
               std::to_string(pos) + " " + std::to_string(t.begin) + ".." + std::to_string(t.end));
    FUZZ_CHECK(t.depth >= 0, std::to_string(t.depth));
    if (t.IsMain()) section = t.keyword;
    out.push_back({t.kind, t.keyword, t.depth, std::string(s.Text(t)), section});
  }
  return out;
}

// A quoted token that ends with its closing quote (a doubled quote stays
// inside the text).
bool Terminated(std::string_view q) {
  for (size_t j = 1; j < q.size(); ++j) {
    if (q[j] != q[0]) continue;
    if (j + 1 < q.size() && q[j + 1] == q[0]) {
      ++j;
      continue;
    }
    return j + 1 == q.size();
  }
  return false;
}

// True when every quote, block comment and parenthesis the scanner opens is
// closed: only then is the statement one a server would run.
bool Closed(std::string_view sql) {
  const std::vector<TTok> tokens = Tokens(sql);
  int depth = 0;
  for (const TTok& t : tokens) {
    if (t.kind == TSqlTokenKind::Quoted && !Terminated(t.text)) return false;
    if (t.kind == TSqlTokenKind::Open) ++depth;
    if (t.kind == TSqlTokenKind::Close && --depth < 0) return false;
  }
  if (depth != 0) return false;
  const std::string stripped = kuvo::StripSqlComments(sql);
  return stripped.find("/*") == std::string::npos;
}

void CheckCondition(std::string_view sql) {
  if (sql.find(kMarker) != std::string_view::npos) return;
  std::string result;
  try {
    result = kuvo::InsertSqlCondition(sql, std::string(kMarker) + "=1");
  } catch (const kuvo::ELogicError&) {
    return;  // a UNION
  }
  if (!Closed(sql)) return;
  const std::vector<TTok> before = Tokens(sql);
  const std::vector<TTok> after = Tokens(result);
  FUZZ_CHECK(after.size() == before.size() + 4 || after.size() == before.size() + 3,
             Show(sql) + " -> " + Show(result));
  bool found = false;
  for (const TTok& t : after) {
    if (t.text != kMarker) continue;
    found = true;
    FUZZ_CHECK(t.kind == TSqlTokenKind::Word && t.depth == 0 && t.section == TSqlSection::Where,
               "condition outside the main WHERE: " + Show(sql) + " -> " + Show(result));
  }
  FUZZ_CHECK(found, "condition lost: " + Show(sql) + " -> " + Show(result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const std::vector<TTok> tokens = Tokens(sql);
  const std::string stripped = kuvo::StripSqlComments(sql);
  FUZZ_CHECK(stripped.size() <= sql.size(), Show(stripped));
  // A pair keyword ("GROUP BY") is one token whose text holds what stands
  // between its words, a comment too.
  std::vector<TTok> uncommented = tokens;
  for (TTok& t : uncommented) t.text = kuvo::StripSqlComments(t.text);
  const std::vector<TTok> strippedTokens = Tokens(stripped);
  FUZZ_CHECK(strippedTokens == uncommented,
             "comments changed the tokens of " + Show(sql) + "\nstripped " + Show(stripped));
  CheckCondition(sql);
  bool rewritten = false;
  const std::string count = kuvo::CountStatement(sql, rewritten);
  FUZZ_CHECK(rewritten || count == sql, Show(sql));
  if (rewritten) FUZZ_CHECK(count.find(" COUNT (*) ") != std::string::npos, Show(count));
  const std::string expr = kuvo::SelectListExpression(sql, "NAME");
  FUZZ_CHECK(!expr.empty(), Show(sql));
  return 0;
}
