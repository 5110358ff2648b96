/*
 * Formats only the date part as day, month and four-digit year with a fixed pattern, never the
 * locale's.
 */
#include "ShortDate.h"

#include <cmath>
#include <cstdio>

namespace kuvo {

std::string DateToStr(TDateTime value) {
  // NaN and infinities are turned away before they reach the decoder.
  if (!std::isfinite(value)) return "";
  TDateParts parts;
  try {
    parts = DecodeDateTime(value);
  } catch (...) {
    return "";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d", parts.day, parts.month, parts.year);
  return text;
}

}  // namespace kuvo
