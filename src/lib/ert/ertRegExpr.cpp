/*
 * Compiles a pattern with PCRE2 (8-bit code units) and answers whether it matches anywhere in a
 * subject. The constructor checks the pattern's length and nesting, then creates one match data
 * block and one match context carrying the work, depth and heap limits; Exec reuses both on every
 * call. TCode owns the three PCRE2 objects and frees them when the expression is destroyed. This
 * also happens when the constructor throws after partial setup, because code_ is already
 * constructed by then.
 */
#include "ertRegExpr.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kuvo {

namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means PCRE2 has no message for the code, so the bare number is reported
  // instead.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct TErtRegExpr::TCode {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* match = nullptr;
  ~TCode() {
    pcre2_match_context_free(match);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
};

TErtRegExpr::TErtRegExpr(std::string_view pattern) : pattern_(pattern), code_(std::make_unique<TCode>()) {
  if (pattern.size() > kErtRegExprMaxPattern)
    throw EErtRegExprError("Regular expression longer than " + std::to_string(kErtRegExprMaxPattern) + " bytes");
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  if (!compile) throw EErtRegExprError("Regular expression: out of memory");
  pcre2_set_max_pattern_length(compile, kErtRegExprMaxPattern);
  pcre2_set_parens_nest_limit(compile, kErtRegExprMaxNesting);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOTALL | PCRE2_NEVER_BACKSLASH_C, &error,
                              &offset, compile);
  // The compile context is needed only during compilation, so it is freed before the failure check
  // can throw.
  pcre2_compile_context_free(compile);
  if (!code_->code)
    throw EErtRegExprError("Regular expression \"" + pattern_ + "\" does not compile at offset " +
                           std::to_string(offset) + ": " + ErrorText(error));
  // Sized from the pattern so that it holds every capture group; it is created once and shared by
  // all calls to Exec, which is why one expression must not be matched from two threads.
  code_->data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  code_->match = pcre2_match_context_create(nullptr);
  if (!code_->data || !code_->match) throw EErtRegExprError("Regular expression: out of memory");
  pcre2_set_match_limit(code_->match, kErtRegExprMatchLimit);
  pcre2_set_depth_limit(code_->match, kErtRegExprDepthLimit);
  pcre2_set_heap_limit(code_->match, kErtRegExprHeapLimit);
}

TErtRegExpr::~TErtRegExpr() = default;

bool TErtRegExpr::Exec(std::string_view subject) {
  // An empty string_view may carry a null data pointer; a real empty buffer keeps the subject
  // pointer non-null.
  static const char kEmpty[] = "";
  const char* text = subject.empty() ? kEmpty : subject.data();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, 0,
                             code_->data, code_->match);
  // Any non-negative count is a match; the captured offsets are never read.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // Reaching the match, depth or heap limit lands here, so it surfaces as an exception rather than
  // as no match.
  throw EErtRegExprError("Regular expression \"" + pattern_ + "\" failed: " + ErrorText(rc));
}

}  // namespace kuvo
