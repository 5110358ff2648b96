#pragma once
// The untranslated-words log "MLDebug.log": every key that a dictionary with
// its debug switch on fails to find is written once per program run, as one
// line per column ("<tag>><key>") followed by the origin lines and an empty
// line. The file lies in the program folder, or in the log folder when the
// program folder cannot be written.
//
// Thread-safe: one process-wide lock covers the check of the written lines,
// the file write and the update of the list, so concurrent reports of the
// same key write it once and reports of different keys never interleave.
// Nothing else is locked inside it except the extended log.
#include <string>
#include <string_view>

namespace kuvo {

class TItemSession;
struct TLookupOrigin;

// Never throws: a failure to write is noted once in the extended log, and the
// key is tried again at its next miss.
void ReportUntranslatedWord(const TItemSession& dictionary, int sourceColumn, std::string_view key,
                            const TLookupOrigin* origin) noexcept;

// Forgets the lines written so far (a new run starts with an empty list).
void ResetUntranslatedWordsLog();

}  // namespace kuvo
