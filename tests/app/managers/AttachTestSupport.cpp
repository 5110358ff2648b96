/*
 * Builds fixture files for the attachment tests by running command-line tools (cjpeg, ppm2tiff,
 * tiffcp, tiffset, qpdf) on hand-made image and PDF bytes, and implements the AttachTest fixture.
 * SetUp prepares the work folder, document template and DTD folder, creates the attachment manager
 * and registers the done handler. Open, Choose and Upload then drive the manager one dialog step
 * at a time, and AttachBytes chains them. MessageText and Upload both cut the field between the
 * first and second "<|>" out of a client entry.
 */
#include "AttachTestSupport.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "Base64.h"
#include "FileTransfer.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"
#include "o3Documents.h"

namespace kuvo::test {

// std::system returns the raw wait status, so a zero check works but an exit code must be read
// with WEXITSTATUS, as MakePdf does.
int RunTool(const std::string& command) { return std::system(command.c_str()); }

std::string GreyPgm(int width, int height) {
  std::string data = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // One byte per pixel, for example 4 x 3 gives 12 bytes; the size_t cast makes the product use
  // size_t arithmetic.
  data.append(static_cast<size_t>(width) * height, '\xff');
  return data;
}

std::string PpmOf(int width, int height) {
  std::string data = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // Three bytes per pixel, so the 16 x 16 image in MakeJpeg has 768 data bytes.
  data.append(static_cast<size_t>(width) * height * 3, '\x80');
  return data;
}

std::string MakeJpeg(const std::string& dir) {
  SaveTextToFile(dir + "/img.ppm", PpmOf(16, 16));
  const std::string out = dir + "/img.jpg";
  EXPECT_EQ(RunTool("cjpeg -quality 80 -outfile '" + out + "' '" + dir + "/img.ppm'"), 0);
  return out;
}

std::string MakeTiff(const std::string& dir, const std::string& name, int width, int height,
                     const std::string& compression, int unit, double x, double y) {
  // A bi-level PBM (P4) image: ppm2tiff writes it as a 1-bit TIFF.
  std::string pbm = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  // P4 packs eight pixels per byte and pads each row to a whole byte, so a width of 10 takes 2
  // bytes per row.
  pbm.append(static_cast<size_t>((width + 7) / 8) * height, '\0');
  SaveTextToFile(dir + "/" + name + ".pbm", pbm);
  const std::string raw = dir + "/" + name + ".raw.tif";
  const std::string out = dir + "/" + name;
  EXPECT_EQ(RunTool("ppm2tiff '" + dir + "/" + name + ".pbm' '" + raw + "'"), 0);
  EXPECT_EQ(RunTool("tiffcp -c " + compression + " '" + raw + "' '" + out + "'"), 0);
  // Tag 296 is ResolutionUnit, and 282 and 283 are XResolution and YResolution; a unit of 0 keeps
  // whatever tiffcp wrote.
  if (unit < 0) {
    EXPECT_EQ(RunTool("tiffset -u 296 '" + out + "' >/dev/null"), 0);
  }
  if (unit > 0) {
    EXPECT_EQ(RunTool("tiffset -s 296 " + std::to_string(unit) + " '" + out + "'"), 0);
  }
  if (x > 0) {
    // std::to_string prints six decimals, so 300 becomes "300.000000".
    EXPECT_EQ(RunTool("tiffset -s 282 " + std::to_string(x) + " '" + out + "'"), 0);
  }
  if (y > 0) {
    EXPECT_EQ(RunTool("tiffset -s 283 " + std::to_string(y) + " '" + out + "'"), 0);
  }
  return out;
}

std::string MakePdf(const std::string& dir) {
  // A hand-written page without a cross-reference table; qpdf rebuilds the
  // file (exit status 3: repaired with warnings).
  SaveTextToFile(dir + "/raw.pdf",
                 "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                 "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                 "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj\n"
                 "trailer << /Root 1 0 R >>\n%%EOF\n");
  const std::string out = dir + "/doc.pdf";
  const int status = RunTool("qpdf '" + dir + "/raw.pdf' '" + out + "' 2>/dev/null");
  // The exit code 3 counts as success because the hand-written file always needs repair.
  EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 3) << status;
  return out;
}

std::string MessageText(const TEntries& entries) {
  const std::string value = ValueOf(entries, "Client._ShowMessage");
  if (value == "<none>") return "";
  const size_t first = value.find("<|>");
  const size_t second = value.find("<|>", first + 3);
  // For "A<|>B<|>C" this returns "B".
  return value.substr(first + 3, second - first - 3);
}

void AttachTest::SetUp() {
  PaneTest::SetUp();
  ASSERT_FALSE(user_->WorkFolder().empty());
  // The trailing delimiter lets Work() + name in InWork form a path.
  user_->WorkDir = AddTrailingDelimiter(user_->WorkFolder());
  ForceDirectories(user_->WorkDir);
  App().SetWorkDir(user_->WorkDir);
  auto* tmpl = To3Object::CreateNamed<To3DocumentTemplate>(App(), "DocumentTemplate");
  App().SetDocumentTemplate(tmpl);
  dtd_dir_ = dir_ / "dtd";
  ForceDirectories(dtd_dir_);
  user_->Options().DTDDirs.Add(dtd_dir_);
  user_->Options().ShowRenameMessage = false;
  user_->AttachManager = std::make_unique<TAttachManager>(*user_);
  Attach().DoneEvent = kDone;
  // Each done event is counted, and its ContinueAttach result is kept for the test to check.
  user_->RegisterHandler(kDone, [this](TServerUser&) {
    ++done_calls_;
    done_result_ = Attach().ContinueAttach(kDone);
    if (done_result_) ++accepted_;
  });
}

bool AttachTest::InWork(const std::string& name) const { return FileExists(Work() + name); }

void AttachTest::WriteDtd(const std::string& name, const std::string& text) {
  SaveTextToFile(dtd_dir_ + "/" + name, text);
}

TEntries AttachTest::Open(const std::string& filter) {
  // The reset keeps an earlier step's result from being read as this run's.
  done_result_ = false;
  Attach().AttachFile(1, filter);
  return TakeOutput();
}

TEntries AttachTest::Choose(const std::string& clientPath, int64_t reportedSize, bool ok) {
  return Event(kDone, {{"ModalResult", ok ? "True" : "False"},
                       {"Files", clientPath},
                       {"FileSize", std::to_string(reportedSize)}});
}

TEntries AttachTest::Upload(const TEntries& reply, const std::string& bytes, bool ok) {
  const std::string send = ValueOf(reply, "Client._SendFile");
  if (send == "<none>") {
    ADD_FAILURE() << "no upload asked for:\n" << Show(reply);
    return {};
  }
  const size_t first = send.find("<|>");
  const size_t second = send.find("<|>", first + 3);
  // The second field is the server path, and everything after the second separator is the event to
  // answer with.
  const std::string serverPath = send.substr(first + 3, second - first - 3);
  if (ok) {
    // The bytes reach the server only on ok; a cancelled upload just answers ModalResult False.
    EXPECT_EQ(user_->ISetFile(StringToBase64(bytes), "FILE", serverPath), "Ok");
  }
  return Event(send.substr(second + 3), {{"ModalResult", ok ? "True" : "False"}});
}

TEntries AttachTest::AttachBytes(const std::string& clientPath, const std::string& bytes, int64_t reportedSize) {
  Open();
  const TEntries chosen =
      Choose(clientPath, reportedSize < 0 ? static_cast<int64_t>(bytes.size()) : reportedSize);
  // When no upload is asked for, the Choose replies are the last step.
  if (ValueOf(chosen, "Client._SendFile") == "<none>") return chosen;
  return Upload(chosen, bytes);
}

}  // namespace kuvo::test
