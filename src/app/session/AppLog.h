#pragma once
// The filing application's error line in the extended log:
// "An error occured in <where>. Message: <message>", at level 1. Outside text
// in the message is capped; line breaks are escaped by the logger.
#include <string>
#include <string_view>

namespace kuvo {

// Never throws.
void LogAppError(std::string_view where, std::string_view message) noexcept;
// The same for the exception being handled. REQUIRES: inside a catch block.
void LogCurrentAppError(std::string_view where) noexcept;

}  // namespace kuvo
