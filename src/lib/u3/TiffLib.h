#pragma once
// The binding of the TIFF library (libtiff, linked) through a process-wide
// table of its functions, filled by LoadTiffLibrary and emptied by
// FreeTiffLibrary. The table stays the seam by which tests simulate a machine
// without the library or with an incomplete one: a missing library makes the
// TIFF check fail, never the program.
//
// Thread safety: loading counts its users under a lock. Every successful
// LoadTiffLibrary must be matched by one FreeTiffLibrary; the library is
// released when the last user frees it, so checks on several threads never
// lose the table under each other. TiffFunctions() may be read without the
// lock between a successful Load and its Free.
#include <cstdint>
#include <optional>
#include <string>

// libtiff's own opaque handle type, declared as libtiff declares it.
typedef struct tiff TIFF;

namespace kuvo {

// The bound functions, in lookup order. TIFFSetField is variadic here too, so
// one entry serves every argument type.
struct TTiffFunctions {
  TIFF* (*TIFFOpen)(const char* name, const char* mode) = nullptr;
  void (*TIFFClose)(TIFF* tif) = nullptr;
  void* (*_TIFFmalloc)(int64_t size) = nullptr;
  void* (*_TIFFrealloc)(void* p, int64_t size) = nullptr;
  void (*_TIFFfree)(void* p) = nullptr;
  int (*TIFFFlushData)(TIFF* tif) = nullptr;
  int (*TIFFReadDirectory)(TIFF* tif) = nullptr;
  int (*TIFFSetDirectory)(TIFF* tif, uint32_t dir) = nullptr;
  int (*TIFFGetField)(TIFF* tif, uint32_t tag, ...) = nullptr;
  int (*TIFFSetField)(TIFF* tif, uint32_t tag, ...) = nullptr;
  int (*TIFFReadRGBAImage)(TIFF* tif, uint32_t width, uint32_t height, uint32_t* raster,
                           int stop) = nullptr;
  int (*TIFFWriteScanline)(TIFF* tif, void* buf, uint32_t row, uint16_t sample) = nullptr;
};

// The names looked up, in order; the lookup stops at the first missing one.
inline constexpr const char* kTiffFunctionNames[] = {
    "TIFFOpen",     "TIFFClose",     "_TIFFmalloc",       "_TIFFrealloc",
    "_TIFFfree",    "TIFFFlushData", "TIFFReadDirectory", "TIFFSetDirectory",
    "TIFFGetField", "TIFFSetField",  "TIFFReadRGBAImage", "TIFFWriteScanline"};

// Where the functions come from. The default source is the linked libtiff.
class TTiffLibrarySource {
 public:
  virtual ~TTiffLibrarySource() = default;
  virtual bool Load() = 0;                     // false: no library
  virtual void* Symbol(const char* name) = 0;  // nullptr: name missing
  virtual void Release() = 0;                  // after a successful Load
};

// Replaces the source (nullptr: the linked libtiff). The source is not owned.
// REQUIRES: no library loaded (else ELogicError).
void SetTiffLibrarySourceForTesting(TTiffLibrarySource* source);

// True when the library is loaded and every function is bound (one more user
// is counted); false when the library is missing or lacks a function, in
// which case nothing stays loaded and the next call tries again.
bool LoadTiffLibrary();
// Counts one user less; the last one releases the library. Without a loaded
// library nothing happens.
void FreeTiffLibrary();
bool TiffLibraryLoaded();
// REQUIRES: between a successful LoadTiffLibrary and its FreeTiffLibrary.
const TTiffFunctions& TiffFunctions();

// The fields of the first image that the attachment check reads; a tag that
// the file does not hold stays empty.
struct TTiffInfo {
  std::optional<uint16_t> compression;     // tag 259
  std::optional<uint16_t> resolutionUnit;  // tag 296
  std::optional<float> xResolution;        // tag 282
  std::optional<float> yResolution;        // tag 283
  std::optional<uint32_t> width;           // tag 256
  std::optional<uint32_t> length;          // tag 257
};

// Loads the library around the read. False when the library is missing or the
// file cannot be opened as TIFF.
bool ReadTiffInfo(const std::string& fileName, TTiffInfo* info);

}  // namespace kuvo
