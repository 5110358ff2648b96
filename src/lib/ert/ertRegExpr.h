#pragma once
// The regular expressions of the rule engine, on PCRE2. Patterns come from
// a rule file, so everything is bounded: the pattern's length and nesting,
// and the work, recursion depth and memory of one match. A pattern that
// does not compile and a match that reaches a limit raise EErtRegExprError.
//
// Syntax: Perl-compatible (PCRE2) over UTF-8, with "." matching line breaks
// too; a subject that is not valid UTF-8 is matched in its valid parts.
//
// Not thread-safe: one compiled expression belongs to one node of one
// session's rules.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Errors.h"

namespace kuvo {

class EErtRegExprError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

inline constexpr size_t kErtRegExprMaxPattern = 4096;      // bytes
inline constexpr uint32_t kErtRegExprMaxNesting = 64;      // parentheses
inline constexpr uint32_t kErtRegExprMatchLimit = 1000000;  // backtracking steps of one match
inline constexpr uint32_t kErtRegExprDepthLimit = 5000;     // backtracking depth of one match
inline constexpr uint32_t kErtRegExprHeapLimit = 16384;     // KiB of one match

class TErtRegExpr {
 public:
  explicit TErtRegExpr(std::string_view pattern);
  ~TErtRegExpr();
  TErtRegExpr(const TErtRegExpr&) = delete;
  TErtRegExpr& operator=(const TErtRegExpr&) = delete;

  const std::string& Pattern() const { return pattern_; }
  // True when the expression matches anywhere in subject.
  bool Exec(std::string_view subject);

 private:
  struct TCode;
  std::string pattern_;
  std::unique_ptr<TCode> code_;
};

}  // namespace kuvo
