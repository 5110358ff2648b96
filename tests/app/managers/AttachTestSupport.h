#pragma once
// Fixture of the attachment tests: the pane tests' in-process session (no
// database) with a work folder, the session's attachment manager, a DTD
// folder, a test handler that drives the upload dialog step by step, and
// helpers that make fixture files with the real tools (cjpeg, ppm2tiff,
// tiffcp, tiffset, qpdf, zip).
#include <cstdint>
#include <string>
#include <vector>

#include "AttachManager.h"
#include "PaneTestSupport.h"

namespace kuvo::test {

// Runs a command line through the shell; its exit status.
int RunTool(const std::string& command);
// A P5 (binary grey) PPM-family image of width x height pixels, as bytes.
std::string GreyPgm(int width, int height);
std::string PpmOf(int width, int height);
// A JPEG made by cjpeg from a small image.
std::string MakeJpeg(const std::string& dir);
// A TIFF made by ppm2tiff of a bi-level image, recompressed by tiffcp with
// compression ("g4", "lzw"); tiffset then sets the resolution unit (unit > 0)
// or removes it (unit < 0), and sets XResolution and YResolution (> 0).
std::string MakeTiff(const std::string& dir, const std::string& name, int width, int height,
                     const std::string& compression, int unit, double x, double y);
// A one-page PDF made by qpdf.
std::string MakePdf(const std::string& dir);

class AttachTest : public PaneTest {
 protected:
  void SetUp() override;

  TAttachManager& Attach() { return *user_->AttachManager; }
  std::string Work() const { return user_->WorkDir; }
  // Whether the file exists in the work folder.
  bool InWork(const std::string& name) const;
  // Writes a file into the DTD folder.
  void WriteDtd(const std::string& name, const std::string& text);

  // The dialog: step 1 with the filter, then the open dialog's answer.
  TEntries Open(const std::string& filter = "PDF|*.pdf");
  TEntries Choose(const std::string& clientPath, int64_t reportedSize, bool ok = true);
  // The client's part of "Client._SendFile" in reply: uploads bytes through
  // ISetFile to the server path it names, then sends the done event.
  TEntries Upload(const TEntries& reply, const std::string& bytes, bool ok = true);
  // Open, choose and upload in one go; the replies of the last step.
  TEntries AttachBytes(const std::string& clientPath, const std::string& bytes, int64_t reportedSize = -1);

  // The done event of the dialog and the last AttachFile result.
  static constexpr const char* kDone = "Test_AttachDone";
  bool done_result_ = false;
  int done_calls_ = 0;
  int accepted_ = 0;  // answers that ended in an accepted file
  std::string dtd_dir_;
};

// The text of the first message box ("Client._ShowMessage"), "" for none.
std::string MessageText(const TEntries& entries);

}  // namespace kuvo::test
