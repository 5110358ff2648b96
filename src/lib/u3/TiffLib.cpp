/*
 * Keeps one reference-counted table of libtiff entry points, bound by name from a source: the
 * linked libtiff unless a test has set another. LoadTiffLibrary binds the table for the first user
 * and only counts later ones; FreeTiffLibrary clears it and releases the source when the count
 * returns to zero, so each successful load needs one free. One mutex in a function-local static
 * guards count, source and table, and ReadTiffInfo holds a load while it reads a file's header
 * fields.
 */
#include "TiffLib.h"

#include <tiffio.h>

#include <mutex>
#include <utility>

#include "Errors.h"

namespace kuvo {

namespace {

// The linked libtiff. The table is filled by plain assignments, so the
// compiler checks every signature of TTiffFunctions against tiffio.h.
class TLinkedTiffLibrary : public TTiffLibrarySource {
 public:
  TLinkedTiffLibrary() {
    f_.TIFFOpen = &::TIFFOpen;
    f_.TIFFClose = &::TIFFClose;
    f_._TIFFmalloc = &::_TIFFmalloc;
    f_._TIFFrealloc = &::_TIFFrealloc;
    f_._TIFFfree = &::_TIFFfree;
    f_.TIFFFlushData = &::TIFFFlushData;
    f_.TIFFReadDirectory = &::TIFFReadDirectory;
    f_.TIFFSetDirectory = &::TIFFSetDirectory;
    f_.TIFFGetField = &::TIFFGetField;
    f_.TIFFSetField = &::TIFFSetField;
    f_.TIFFReadRGBAImage = &::TIFFReadRGBAImage;
    f_.TIFFWriteScanline = &::TIFFWriteScanline;
  }
  bool Load() override { return true; }
  void* Symbol(const char* name) override {
    // The order must match kTiffFunctionNames and the indices in BindAll; the static_assert checks
    // only the count. An unknown name gives nullptr.
    const void* table[] = {reinterpret_cast<void*>(f_.TIFFOpen),
                           reinterpret_cast<void*>(f_.TIFFClose),
                           reinterpret_cast<void*>(f_._TIFFmalloc),
                           reinterpret_cast<void*>(f_._TIFFrealloc),
                           reinterpret_cast<void*>(f_._TIFFfree),
                           reinterpret_cast<void*>(f_.TIFFFlushData),
                           reinterpret_cast<void*>(f_.TIFFReadDirectory),
                           reinterpret_cast<void*>(f_.TIFFSetDirectory),
                           reinterpret_cast<void*>(f_.TIFFGetField),
                           reinterpret_cast<void*>(f_.TIFFSetField),
                           reinterpret_cast<void*>(f_.TIFFReadRGBAImage),
                           reinterpret_cast<void*>(f_.TIFFWriteScanline)};
    static_assert(std::size(table) == std::size(kTiffFunctionNames));
    for (size_t i = 0; i < std::size(table); ++i)
      if (std::string_view(kTiffFunctionNames[i]) == name) return const_cast<void*>(table[i]);
    return nullptr;
  }
  void Release() override {}

 private:
  TTiffFunctions f_;
};

struct TTiffState {
  std::mutex lock;  // guards everything below
  TLinkedTiffLibrary linked;
  TTiffLibrarySource* source = nullptr;      // nullptr: linked
  TTiffLibrarySource* loadedFrom = nullptr;  // the source to release
  // Successful loads not yet freed; while above zero, SetTiffLibrarySourceForTesting refuses to
  // change the source.
  int users = 0;
  TTiffFunctions functions;
};

TTiffState& State() {
  static TTiffState state;
  return state;
}

template <class F>
bool Bind(TTiffLibrarySource& source, F& slot, size_t index) {
  // On a missing name the slot keeps its old value and false is returned.
  void* p = source.Symbol(kTiffFunctionNames[index]);
  if (!p) return false;
  slot = reinterpret_cast<F>(p);
  return true;
}

bool BindAll(TTiffLibrarySource& s, TTiffFunctions& f) {
  // In lookup order; && stops at the first missing name.
  return Bind(s, f.TIFFOpen, 0) && Bind(s, f.TIFFClose, 1) && Bind(s, f._TIFFmalloc, 2) &&
         Bind(s, f._TIFFrealloc, 3) && Bind(s, f._TIFFfree, 4) && Bind(s, f.TIFFFlushData, 5) &&
         Bind(s, f.TIFFReadDirectory, 6) && Bind(s, f.TIFFSetDirectory, 7) &&
         Bind(s, f.TIFFGetField, 8) && Bind(s, f.TIFFSetField, 9) &&
         Bind(s, f.TIFFReadRGBAImage, 10) && Bind(s, f.TIFFWriteScanline, 11);
}

}  // namespace

void SetTiffLibrarySourceForTesting(TTiffLibrarySource* source) {
  TTiffState& st = State();
  std::scoped_lock guard(st.lock);
  if (st.users > 0) throw ELogicError("TIFF library source changed while loaded");
  st.source = source;
}

bool LoadTiffLibrary() {
  TTiffState& st = State();
  std::scoped_lock guard(st.lock);
  if (st.users > 0) {
    ++st.users;
    return true;
  }
  TTiffLibrarySource& source = st.source ? *st.source : st.linked;
  if (!source.Load()) return false;
  // Binding into a local table keeps st.functions unchanged when a later name is missing; the
  // source, already loaded, is then released and users stays 0.
  TTiffFunctions bound;
  if (!BindAll(source, bound)) {
    source.Release();
    return false;
  }
  st.functions = bound;
  st.loadedFrom = &source;
  st.users = 1;
  return true;
}

void FreeTiffLibrary() {
  TTiffState& st = State();
  std::scoped_lock guard(st.lock);
  // A free without a load is ignored; the last user's free empties the table before releasing the
  // source it was bound from.
  if (st.users == 0 || --st.users > 0) return;
  st.functions = TTiffFunctions{};
  std::exchange(st.loadedFrom, nullptr)->Release();
}

bool TiffLibraryLoaded() {
  TTiffState& st = State();
  std::scoped_lock guard(st.lock);
  return st.users > 0;
}

// Read without the lock, so callers use it only between their own successful load and its free, as
// the last free resets the table.
const TTiffFunctions& TiffFunctions() { return State().functions; }

bool ReadTiffInfo(const std::string& fileName, TTiffInfo* info) {
  if (!LoadTiffLibrary()) return false;
  // The guard frees the load on every return after a successful load, the failed open included.
  struct TRelease {
    ~TRelease() { FreeTiffLibrary(); }
  } release;
  const TTiffFunctions& t = TiffFunctions();
  TIFF* tif = t.TIFFOpen(fileName.c_str(), "r");
  if (!tif) return false;
  TTiffInfo r;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  float fl = 0;
  // Tags the file lacks keep the TTiffInfo defaults; info is written only after the file is
  // closed, so a failed open leaves it untouched.
  if (t.TIFFGetField(tif, TIFFTAG_COMPRESSION, &u16)) r.compression = u16;
  if (t.TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &u16)) r.resolutionUnit = u16;
  if (t.TIFFGetField(tif, TIFFTAG_XRESOLUTION, &fl)) r.xResolution = fl;
  if (t.TIFFGetField(tif, TIFFTAG_YRESOLUTION, &fl)) r.yResolution = fl;
  if (t.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &u32)) r.width = u32;
  if (t.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &u32)) r.length = u32;
  t.TIFFClose(tif);
  *info = r;
  return true;
}

}  // namespace kuvo
