#include "ImageChecks.h"

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

#include "TiffLib.h"

namespace kuvo {

namespace {

// libjpeg's error manager with a jump target: error_exit must not return
// (libjpeg would end the process), so it jumps back into ReadJpegHeader.
struct TJpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOnJpegError(j_common_ptr info) {
  auto* error = reinterpret_cast<TJpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

// Warnings and traces stay silent: a bad file is an ordinary outcome here.
void SilentJpegMessage(j_common_ptr, int) {}
void SilentJpegOutput(j_common_ptr) {}

// Only trivially destructible objects live in this frame, so the longjmp out
// of libjpeg skips no destructor.
bool ReadJpegHeader(const unsigned char* data, unsigned long size) {
  jpeg_decompress_struct info;
  TJpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = JumpOnJpegError;
  error.mgr.emit_message = SilentJpegMessage;
  error.mgr.output_message = SilentJpegOutput;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  const int status = jpeg_read_header(&info, TRUE);
  jpeg_destroy_decompress(&info);
  return status == JPEG_HEADER_OK;
}

// Page size in millimetres for a resolution in pixels per unit.
long double PageMillimetres(uint32_t pixels, float resolution, long double millimetresPerUnit) {
  return static_cast<long double>(pixels) / static_cast<long double>(resolution) * millimetresPerUnit;
}

bool IsAllowedDpi(float resolution) { return resolution == 200.0f || resolution == 300.0f || resolution == 400.0f; }

}  // namespace

bool IsJpegFileValid(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty() || in.bad()) return false;
  return ReadJpegHeader(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<unsigned long>(bytes.size()));
}

bool TiffInfoMeetsRules(const TTiffInfo& info) {
  if (info.compression.value_or(0) != 4) return false;
  const uint16_t unit = info.resolutionUnit.value_or(2);
  if (unit == 1) return false;
  if (unit != 2 && unit != 3) return true;
  const float x = info.xResolution.value_or(0.0f);
  const float y = info.yResolution.value_or(0.0f);
  if (!(x > 0.0f) || !(y > 0.0f)) return false;
  if (unit == 2 && (!IsAllowedDpi(x) || !IsAllowedDpi(y))) return false;
  const long double factor = unit == 2 ? 25.4L : 10.0L;
  const long double w = PageMillimetres(info.width.value_or(0), x, factor);
  const long double h = PageMillimetres(info.length.value_or(0), y, factor);
  return (w < 170 && h < 255) || (w < 255 && h < 170);
}

bool IsTiffFileValid(const std::string& fileName) {
  TTiffInfo info;
  if (!ReadTiffInfo(fileName, &info)) return false;
  return TiffInfoMeetsRules(info);
}

}  // namespace kuvo
