#pragma once
// The rule engine's small text and date functions. Texts are UTF-8; where a
// function counts characters (lengths, positions, shortening) it counts
// Unicode characters, not bytes. Pure functions, thread-safe.
//
// Dates are day numbers from 30 December 1899 (TDateTime). The date
// formatter is our own and independent of the machine's locale; its
// settings are those of the server's own locale:
//   date separator ".", time separator ":", short date "dd.mm.yyyy", long
//   date "dddd, d mmmm yyyy", short time "hh:nn", long time "hh:nn:ss",
//   English month and day names, "AM"/"PM".
// Its format letters (any letter case; runs of a letter as in the class
// library's FormatDateTime): c, d, dd, ddd, dddd, ddddd, dddddd, e/ee
// (the year), m, mm (months, or minutes right after an hour), mmm, mmmm,
// yy, yyyy, h, hh, n, nn, s, ss, z, zzz, t, tt, am/pm, a/p, ampm, "/" and
// ":" (the separators), text in double or single quotes as it is; any
// other character is copied.
#include <cstdint>
#include <string>
#include <string_view>

#include "DateUtils.h"
#include "Variant.h"

namespace kuvo {

// The text when at most 30 characters, else its first 27 followed by "...".
std::string ERTShortenText(std::string_view text);
// Day from characters 1-2, month from 4-5, year from 7-10 (each 0 when not
// a number), so any separators are accepted; 0 for a blank text or an
// invalid date.
TDateTime ERTTextToDate(std::string_view text);
// The index-th field (1-based) of text split at "|"; "" when there are
// fewer fields.
std::string ERTPipeField(std::string_view text, int index);

// The text in upper or lower case by the locale of a language code ("EN",
// "FR", "DE", "NL", "ES", ignoring case; any other code the C.UTF-8
// mapping). A locale the machine lacks falls back to C.UTF-8. Bytes that
// are not valid UTF-8 stay as they are; the whole text is mapped.
std::string LocaleUpperCase(std::string_view text, std::string_view languageCode);
std::string LocaleLowerCase(std::string_view text, std::string_view languageCode);

// Unicode characters of text (an invalid byte counts as one).
int64_t ERTTextLength(std::string_view text);
// Up to count characters from the index-th (1-based; an index below 1
// counts from 1); "" for a count below 1 or an index beyond the text.
std::string ERTSubText(std::string_view text, int64_t index, int64_t count);
// Every L, l, C, c, A, a, 0, 9, !, <, > and _ preceded by a backslash.
std::string ERTEscapeMask(std::string_view text);

// A value as a date: a number or date as it is, a text holding a number or
// a "dd.mm.yyyy" date. EConvertError for anything else.
TDateTime ERTDateOf(const Variant& value);
// The date formatted by format (see the file comment). EConvertError for a
// date outside the years 1 to 9999.
std::string ERTFormatDateTime(std::string_view format, TDateTime date);
// The date in the short date format.
std::string ERTShortDateText(TDateTime date);
// The date plus count years (unit 0), months (unit 1) or days (unit 2); a
// day beyond the end of the new month becomes its last day; the time of
// day is kept. EConvertError when the result leaves the years 1 to 9999 or
// for another unit.
TDateTime ERTAddToDate(TDateTime date, int64_t count, int unit);

}  // namespace kuvo
