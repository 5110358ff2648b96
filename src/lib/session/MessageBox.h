#pragma once
// Helpers of the session's message boxes: the button list split at ",", and
// the formatting of box texts with arguments.
//
// Box texts come from dictionaries, so a format text is data: it is never
// handed to printf. FormatWithArgs reads the class library's format
// specifiers itself, "%" [index ":"] ["-"] [width] ["." precision] type, with
// the types d u x e f g n m s (any letter case), "*" for a number taken from
// the arguments, and "%%". A specifier whose argument is missing or of
// another kind, an unknown type, or a width or precision beyond 4096 raises
// EConvertError; nothing is ever read beyond the arguments given.
#include <string>
#include <string_view>
#include <vector>

#include "Variant.h"

namespace kuvo {

// The number of fields: occurrences of the separator plus one (1 for "").
int CountFields(std::string_view text, std::string_view separator);
// The field at a 0-based index; "" beyond the last field.
std::string GetField(std::string_view text, int index, std::string_view separator);

// Integers for d, u, x and "*"; numbers (integers, floats, currency, dates)
// for e, f, g, n, m; texts for s. Numbers are written with "." and no
// thousand separator.
std::string FormatWithArgs(std::string_view format, const std::vector<Variant>& args);

}  // namespace kuvo
