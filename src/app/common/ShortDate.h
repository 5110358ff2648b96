#pragma once
// The program's short date text: "dd.mm.yyyy" with a four-digit year,
// whatever the machine's locale says. Every date the editor shows as a plain
// date (note dates, captions) uses it.
#include <string>

#include "DateUtils.h"

namespace kuvo {

// The date part of a date-time value; "" for a value that names no day of
// the years 1 to 9999 (never throws).
std::string DateToStr(TDateTime value);

}  // namespace kuvo
