#pragma once
// The format checks of attached images against the filing office's image
// rules (JPEG: a readable JPEG header; TIFF: CCITT Group 4, 200/300/400 dpi,
// a page within 170 x 255 mm upright or turned). Both take a full path in a
// session's work folder and never throw: every failure is false.
//
// Thread safety: both may run on several sessions' threads at once; the
// JPEG check keeps no shared state, the TIFF check reads through the
// locked, reference-counted TIFF binding (TiffLib.h).
#include <string>

namespace kuvo {

struct TTiffInfo;

// True when the file's whole content is a JPEG stream whose header libjpeg
// reads without an error. The image data is not decoded.
bool IsJpegFileValid(const std::string& fileName);
// True when the first image of the TIFF file meets the rules; false when the
// TIFF library is missing, the file cannot be opened, or a rule fails.
bool IsTiffFileValid(const std::string& fileName);
// The rule part of IsTiffFileValid on fields already read. A missing or zero
// resolution fails (the page size could not be computed).
bool TiffInfoMeetsRules(const TTiffInfo& info);

}  // namespace kuvo
