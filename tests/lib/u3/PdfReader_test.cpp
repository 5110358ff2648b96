/*
 * Tests the PDF reader against files built here and against the pdfinfo and qpdf tools.
 * TPdfBuilder lays out numbered objects, a cross-reference table with the true offsets and a
 * trailer. MakePdf uses it to turn a TDocSpec into a document. Each file is written into a
 * temporary folder and passed to the reader's page count, encryption, attachment, signature and
 * dictionary functions. Other tests edit those files into broken or cyclic structures, or mutate
 * them at random, and require that each call ends in time and raises nothing but the reader's own
 * errors.
 */
#include "PdfReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Errors.h"
#include "StrUtils.h"
#include "TempDir.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// Builds a classic PDF: objects numbered from 1 in order, a cross-reference
// table with the real offsets, a trailer naming the catalog.
class TPdfBuilder {
 public:
  // The returned number is the body's 1-based position, which is exactly the number Build writes
  // for it.
  int Add(const std::string& body) {
    bodies_.push_back(body);
    return static_cast<int>(bodies_.size());
  }
  // Lets a caller reserve a number first (the catalog and page tree) and fill in its body once
  // later numbers are known.
  void Set(int number, const std::string& body) { bodies_[number - 1] = body; }
  std::string Build(const std::string& version = "1.4", const std::string& trailerExtra = "") const {
    // The second line is a comment of non-ASCII bytes, as PDF writers add to mark a file as
    // binary.
    std::string out = "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies_.size(); ++i) {
      // Recorded before the object header is appended, so each offset points at the "N 0 obj"
      // text.
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // One subsection from object 0 with one entry more than there are objects. Entry 0 is the
    // free-list head with generation 65535. Three bodies give "0 4".
    out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
    char entry[32];
    for (size_t off : offsets) {
      // Each entry is exactly 20 bytes: a 10-digit offset, a blank, "00000", a blank, "n", a blank
      // and LF. The buffer of 32 holds it with its terminator.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
      out += entry;
    }
    // /Root is always 1 0 R, so the catalog must be the first object Added. trailerExtra lands
    // just before the closing ">>", and startxref gives the offset of the "xref" keyword.
    out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root 1 0 R" + trailerExtra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> bodies_;
};

std::string Stream(const std::string& dict, const std::string& data) {
  // /Length is the exact byte count of data, which sits between "stream\n" and "\nendstream".
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

struct TDocSpec {
  int pages = 1;
  std::string version = "1.4";
  std::string mediaBox = "[0 0 595 842]";
  std::vector<std::string> fonts = {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::vector<std::string> extra;  // further objects, unreferenced
};

// A document with its pages in one page tree and every font on every page.
std::string MakePdf(const TDocSpec& spec) {
  TPdfBuilder b;
  // The catalog and page tree take numbers 1 and 2 before anything else; the fixed "/Root 1 0 R"
  // and "/Parent 2 0 R" depend on that.
  const int catalog = b.Add("");
  const int pages = b.Add("");
  std::string fontRefs;
  // Fonts are numbered from 3 and named /F1, /F2… in spec order; every content stream uses /F1.
  for (size_t i = 0; i < spec.fonts.size(); ++i)
    fontRefs += " /F" + std::to_string(i + 1) + " " + std::to_string(b.Add(spec.fonts[i])) + " 0 R";
  std::string kids;
  for (int p = 0; p < spec.pages; ++p) {
    // Each page adds its content stream, then its page object. With one font and one page that is
    // 3 font, 4 content, 5 page, so extra objects start at 6.
    const int content = b.Add(Stream("", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(p + 1) + ") Tj ET"));
    const int page = b.Add("<< /Type /Page /Parent 2 0 R /MediaBox " + spec.mediaBox + " /Contents " +
                           std::to_string(content) + " 0 R /Resources << /Font <<" + fontRefs + " >> >> >>");
    kids += std::to_string(page) + " 0 R ";
  }
  for (const auto& body : spec.extra) b.Add(body);
  b.Set(catalog, "<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  b.Set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(spec.pages) + " >>");
  return b.Build(spec.version);
}

class PdfReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) { return dir_.Write(name, content); }

  // Runs a tool; false when it failed.
  bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    // Every run writes over the same output file, so output must be read before the next Run.
    const std::string out = dir_ / "tool.out";
    const TProcessResult r = RunProcess(argv, "", 60s, out);
    if (output) *output = test::ReadFile(out);
    return r.Succeeded();
  }

  int PdfinfoPages(const std::string& file) {
    std::string out;
    // -100 stands for "pdfinfo gave no answer" and can never equal a page count or the reader's
    // -1.
    if (!Run({"pdfinfo", file}, &out)) return -100;
    const size_t p = out.find("Pages:");
    return p == std::string::npos ? -100 : std::stoi(out.substr(p + 6));
  }

  test::TempDir dir_;
};

// ---- page counts against the real peers ---------------------------------------

TEST_F(PdfReaderTest, PageCountMatchesPdfinfoAfterQpdfTransforms) {
  struct Case {
    const char* name;
    std::vector<std::string> qpdfArgs;  // empty: the hand-made file itself
    bool countKnown;                    // false: cross-reference stream, no linearization
    bool encrypted;
  };
  // For qpdf, "" is the user password, "owner" the owner password, 256 the key length, and "--"
  // ends the encryption options.
  const Case cases[] = {
      {"plain", {}, true, false},
      {"linearized", {"--linearize"}, true, false},
      {"encrypted", {"--encrypt", "", "owner", "256", "--"}, true, true},
      {"encrypted-linearized", {"--linearize", "--encrypt", "", "owner", "256", "--"}, true, true},
      {"object-streams", {"--object-streams=generate"}, false, false},
      {"object-streams-linearized", {"--object-streams=generate", "--linearize"}, true, false},
  };
  for (int pages : {1, 3, 12}) {
    TDocSpec spec;
    spec.pages = pages;
    const std::string source = Write("src" + std::to_string(pages) + ".pdf", MakePdf(spec));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(pages) + " pages");
      std::string file = source;
      if (!c.qpdfArgs.empty()) {
        file = dir_ / (std::string(c.name) + std::to_string(pages) + ".pdf");
        std::vector<std::string> argv = {"qpdf"};
        argv.insert(argv.end(), c.qpdfArgs.begin(), c.qpdfArgs.end());
        argv.push_back(source);
        argv.push_back(file);
        // The source is transformed into a new file per case, named after the case and page count,
        // so no case reads another's output.
        ASSERT_TRUE(Run(argv));
      }
      // pdfinfo must agree on the count first, so a failure below is the reader's and not the
      // file's.
      ASSERT_EQ(PdfinfoPages(file), pages);
      // Without a table or linearization there is no count (-1). The linearized object-stream file
      // still gets one, since a linearization dictionary's /N can give the count.
      EXPECT_EQ(GetDocumentPageCount(file), c.countKnown ? pages : -1);
      EXPECT_EQ(PdfIsEncrypted(file), c.encrypted);
      std::string reason;
      EXPECT_EQ(ValidatePdfAttachment(file, reason), c.countKnown);
      if (!c.countKnown) {
        EXPECT_EQ(reason, "Unknown number of pages in PDF file. File is rejected.");
      }
    }
  }
}

TEST_F(PdfReaderTest, DocumentPageCountOfNamesAndLists) {
  TDocSpec spec;
  spec.pages = 4;
  const std::string pdf = Write("Four.PDF", MakePdf(spec));
  Write("notes.txt", "text");
  struct Case {
    std::string arg;
    int expected;
  } const cases[] = {
      {pdf, 4},
      {"\"" + pdf + "\"", 4},
      {"\"a.pdf\",\"b.txt\",\"c.doc\"", 3},
      {"\"" + (dir_ / "notes.txt") + "\"", 1},
      {"\"missing.txt\"", 1},
      {dir_ / "notes.txt", -1},
      {dir_ / "missing.pdf", -1},
      {"", -1},
  };
  // One PDF name, even quoted, gives its page count. A quoted list counts its entries (three here,
  // none existing), and a single quoted non-PDF name counts 1 even when missing. An unquoted
  // non-PDF, a missing PDF or an empty argument gives -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(GetDocumentPageCount(c.arg), c.expected);
  }
}

TEST_F(PdfReaderTest, LinearizationDictionaryGivesCountWithoutTable) {
  // No cross-reference table at startxref: the count comes from /N.
  const std::string text = "%PDF-1.5\n5 0 obj\n<< /Linearized 1 /L 300 /N 7 /T 200 >>\nendobj\n"
                           "6 0 obj\n<< /Type /XRef /Size 7 >>\nstream\nxx\nendstream\nendobj\n"
                           "startxref\n62\n%%EOF\n";
  EXPECT_EQ(GetDocumentPageCount(Write("lin.pdf", text)), 7);
  // A count below zero is no count: -2 would pass the "pages known" check.
  EXPECT_EQ(GetDocumentPageCount(Write("minus.pdf", ReplaceAll(text, "/N 7", "/N -2"))), -1);
  // With neither startxref nor a linearization dictionary there is nothing to count from.
  EXPECT_EQ(GetDocumentPageCount(Write("none.pdf", "%PDF-1.5\n1 0 obj\n<< >>\nendobj\n")), -1);
  // /N is not used unless the file starts with a PDF header.
  EXPECT_EQ(GetDocumentPageCount(Write("nopdf.pdf", "hello 1 0 obj << /Linearized 1 /N 2 >> endobj")), -1);
}

// ---- the attachment rules ------------------------------------------------------

TEST_F(PdfReaderTest, AttachmentRules) {
  const std::string kVersion =
      "The PDF file you tried to attach does not comply with Annex F standard. It must be Adobe PDF "
      "version 1.1 or higher.";
  const std::string kSize =
      "The PDF file you tried to attach does not comply with Annex F standard. PDF pages format does "
      "not comply with format A4.";
  const std::string kOle =
      "The PDF file you tried to attach does not comply with Annex F standard. It appears to contain "
      "embedded OLE objects.";
  const std::string kFonts =
      "The PDF file you tried to attach does not comply with Annex F standard. Some fonts used in it "
      "have not been embedded.";
  // Starts from the default spec (one A4 page, Helvetica, version 1.4) and applies one change.
  auto with = [](auto change) {
    TDocSpec spec;
    change(spec);
    return spec;
  };
  struct Case {
    const char* name;
    TDocSpec spec;
    std::string reason;  // "" passes
  };
  // The accepted versions here run from 1.1 through 1.7; 2.0 is refused. Both orientations of A4
  // pass, yet 644 by 700, smaller than A4 in area, fails. The file spec case is written in other
  // case and is still found. The standard Helvetica-Bold passes without embedding; Arial does not.
  const Case cases[] = {
      {"A4", TDocSpec{}, ""},
      {"version 1.0", with([](TDocSpec& s) { s.version = "1.0"; }), kVersion},
      {"version 2.0", with([](TDocSpec& s) { s.version = "2.0"; }), kVersion},
      {"version 1.7", with([](TDocSpec& s) { s.version = "1.7"; }), ""},
      {"US Letter", with([](TDocSpec& s) { s.mediaBox = "[0 0 612 792]"; }), ""},
      {"A4 landscape", with([](TDocSpec& s) { s.mediaBox = "[0 0 842 595]"; }), ""},
      {"decimal comma", with([](TDocSpec& s) { s.mediaBox = "[0 0 595,3 841,9]"; }), ""},
      {"A3", with([](TDocSpec& s) { s.mediaBox = "[0 0 842 1191]"; }), kSize},
      {"too wide", with([](TDocSpec& s) { s.mediaBox = "[0 0 644 700]"; }), kSize},
      {"file spec", with([](TDocSpec& s) { s.extra = {"<< /type /FILESPEC /F (a.doc) >>"}; }), kOle},
      {"Arial not embedded",
       with([](TDocSpec& s) { s.fonts = {"<< /Type /Font /Subtype /TrueType /BaseFont /Arial >>"}; }), kFonts},
      {"Helvetica-Bold",
       with([](TDocSpec& s) { s.fonts = {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"}; }), ""},
      {"Arial embedded",
       with([](TDocSpec& s) {
         // Objects: 1 catalog, 2 pages, 3 font, 4 content, 5 page, 6 descriptor.
         s.fonts = {"<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FontDescriptor 6 0 R >>"};
         // Object 9 does not exist, so /FontFile2 counts as embedded by its presence alone.
         s.extra = {"<< /Type /FontDescriptor /FontName /Arial /FontFile2 9 0 R >>"};
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Write(std::string(c.name) + ".pdf", MakePdf(c.spec));
    // Preset so the check can show that a passing file leaves reason untouched.
    std::string reason = "unchanged";
    const bool passed = ValidatePdfAttachment(file, reason);
    EXPECT_EQ(passed, c.reason.empty());
    EXPECT_EQ(reason, c.reason.empty() ? "unchanged" : c.reason);
  }
  std::string reason = "unchanged";
  // Neither a non-PDF nor a missing file gets a reason; they just return false.
  EXPECT_FALSE(ValidatePdfAttachment(Write("text.pdf", "just text"), reason));
  EXPECT_FALSE(ValidatePdfAttachment(dir_ / "missing.pdf", reason));
  EXPECT_EQ(reason, "unchanged");
}

TEST_F(PdfReaderTest, CompositeFontCountsAsEmbeddedWhenItsDescendantsAre) {
  for (bool descendantEmbedded : {true, false}) {
    SCOPED_TRACE(descendantEmbedded);
    TDocSpec spec;
    // Objects: 1 catalog, 2 pages, 3 the Type0 font, 4 content, 5 page, then
    // 6 the descendant and 7 its descriptor.
    spec.fonts = {"<< /Type /Font /Subtype /Type0 /BaseFont /Arial /DescendantFonts [6 0 R] >>"};
    spec.extra = {"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Arial /FontDescriptor 7 0 R >>",
                  descendantEmbedded ? "<< /Type /FontDescriptor /FontFile2 8 0 R >>"
                                     : "<< /Type /FontDescriptor /FontName /Arial >>"};
    const std::string file = Write("type0.pdf", MakePdf(spec));
    TPDFDocument doc(file);
    TStringList fonts;
    // The Type0 font and its descendant are listed, in that order. Both carry the embedded prefix
    // only when the descendant's descriptor has a font file.
    ASSERT_EQ(doc.GetFonts(fonts), 2);
    const std::string prefix = descendantEmbedded ? "Embeded; " : "";
    EXPECT_EQ(fonts.Strings(0), prefix + "Arial; Type0");
    EXPECT_EQ(fonts.Strings(1), prefix + "Arial; CIDFontType2");
    // The object attached to each entry holds the font's object number as a shared int64_t, 3 for
    // the Type0 font.
    EXPECT_EQ(*std::static_pointer_cast<int64_t>(fonts.Objects(0)), 3);
    std::string reason;
    EXPECT_EQ(ValidatePdfAttachment(file, reason), descendantEmbedded);
  }
}

TEST_F(PdfReaderTest, SignatureFieldOnlyInPlainObjectText) {
  TDocSpec plain;
  plain.extra = {"<< /FT /Sig /T (Signature1) /V 9 0 R >>"};
  EXPECT_TRUE(PdfHasSignatureField(Write("sig.pdf", MakePdf(plain))));

  // The same dictionary inside a compressed object stream is not seen.
  const std::string hidden = "<< /FT /Sig /T (Signature1) >>";
  // compressBound is the worst-case size; the buffer is cut down to what compress actually wrote.
  std::string packed(compressBound(hidden.size()), '\0');
  uLongf packedSize = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(hidden.data()), hidden.size()),
            Z_OK);
  packed.resize(packedSize);
  TDocSpec compressed;
  compressed.extra = {Stream("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", packed)};
  EXPECT_FALSE(PdfHasSignatureField(Write("packed.pdf", MakePdf(compressed))));
  EXPECT_FALSE(PdfHasSignatureField(Write("text.pdf", "no pdf 1 0 obj /FT /Sig endobj")));
  // A missing file raises EEnvironmentError here, unlike the page count and attachment check,
  // which answer -1 or false.
  EXPECT_THROW(PdfHasSignatureField(dir_ / "missing.pdf"), EEnvironmentError);
}

// ---- reader details --------------------------------------------------------------

TEST(PdfDictValueTest, KeysAndValues) {
  struct Case {
    const char* text;
    const char* name;
    const char* expected;
    const char* result;
  } const cases[] = {
      {"/Type /Font /Subtype /Type1", "Type", "Font", "Font"},
      {"/Type /Font /Subtype /Type1", "Subtype", "", "Type1"},
      {"/Type /Font /Subtype /Type1", "Type", "", "Font"},
      {"/Type /FontDescriptor", "Type", "Font", ""},
      {"/Pages 3 0 R", "Pages", "", "3 0 R"},
      {"/Kids [4 0 R] /Count 12>>", "Count", "", "12"},
      {"/Type/Font", "Type", "Font", "Font"},
      {"/Type  /Font", "Type", "Font", ""},  // one character after a key is skipped, not two
      {"/Size 9 /Root 1 0 R /Info 2 0 R", "Root", "", "1 0 R"},
      {"/Prev 116", "Prev", "", "116"},
      {"no key here", "Root", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.name);
    // With an expected value, only an exact match is returned, so "FontDescriptor" gives "" for
    // "Font". With none, the value runs up to its delimiter, so "3 0 R" comes back whole and
    // "12>>" stops at ">". A key with no value after it throws (the last check).
    EXPECT_EQ(TPDFDocument::GetDictValue(c.text, c.name, c.expected), c.result);
  }
  EXPECT_THROW(TPDFDocument::GetDictValue("/Root", "Root", ""), EKuvoError);
}

// An object text of about 1 MB with 120,000 keys before the one asked for.
// Every key found is looked at without copying the rest of the text (each
// match used to copy it, which took seconds); the answers stay the same.
TEST(PdfDictScan, ManyKeysBeforeTheValue) {
  std::string keys;
  std::string blanks;
  // Each "/Type /Xn" is a key match that must be examined before the final one; each "/N  " has
  // two blanks, so its value is empty.
  for (int i = 0; i < 120000; ++i) {
    keys += "/Type /X" + std::to_string(i % 10) + " ";
    blanks += "/N  ";
  }
  EXPECT_GT(keys.size(), 1000000u);
  EXPECT_EQ(TPDFDocument::GetDictValue(keys + "/Type /Font", "Type", "Font"), "Font");
  EXPECT_EQ(TPDFDocument::GetDictValue(keys + "/Type /Fonts", "Type", "Font"), "");
  // The first match wins: "X0".
  EXPECT_EQ(TPDFDocument::GetDictValue(keys, "Type", ""), "X0");
  // A key with an empty value does not end the search; the scan moves on to the later "/N 7".
  EXPECT_EQ(TPDFDocument::GetDictValue(blanks + "/N 7", "N", ""), "7");
  EXPECT_EQ(TPDFDocument::GetDictValue(blanks, "N", ""), "");
  // Only ">", "/", CR, LF and a blank end an expected value, not a NUL.
  EXPECT_EQ(TPDFDocument::GetDictValue(std::string("/Type /Font\0/", 13), "Type", "Font"), "");
  EXPECT_EQ(TPDFDocument::GetDictValue("/Type /Font\r", "Type", "Font"), "Font");
}

TEST_F(PdfReaderTest, ObjectTextsAndStructure) {
  TDocSpec spec;
  spec.pages = 2;
  TPDFDocument doc(Write("two.pdf", MakePdf(spec)));
  EXPECT_TRUE(doc.File().IsPDF());
  EXPECT_EQ(doc.File().Version(), "1.4");
  EXPECT_EQ(doc.Root(), "1 0 R");
  EXPECT_EQ(doc.Encrypt(), "");
  // The object text is the dictionary without its << >> delimiters; a reference works with or
  // without its trailing R.
  EXPECT_EQ(doc.GetObjectText("1 0 R"), "/Type /Catalog /Pages 2 0 R");
  EXPECT_EQ(doc.GetObjectText("3 0"), "/Type /Font /Subtype /Type1 /BaseFont /Helvetica");
  // Only the stream's dictionary is returned. The content "BT /F1 12 Tf 72 720 Td (Page 1) Tj ET"
  // is 37 bytes long.
  EXPECT_EQ(doc.GetObjectText("4 0 R"), "/Length 37");  // a stream ends its text
  // A non-numeric object number fails conversion; a number absent from the table (99) raises
  // EKuvoError.
  EXPECT_THROW(doc.GetObjectText("x 0 R"), EConvertError);
  EXPECT_THROW(doc.GetObjectText("99 0 R"), EKuvoError);
  // An entry comes back without its trailing blank and LF.
  EXPECT_EQ(doc.XrefEntry(0), "0000000000 65535 f");
  EXPECT_FALSE(doc.IsEncrypted());
}

// ---- hostile structure -------------------------------------------------------------

// Replaces the trailer's end with a /Prev of our choice.
std::string WithPrev(const std::string& pdf, const std::string& prev) {
  std::string out = pdf;
  // Only the first " >>\nstartxref" is found; MakePdf's files have one trailer, so that is the one
  // edited.
  const size_t at = out.find(" >>\nstartxref");
  out.insert(at, " /Prev " + prev);
  return out;
}

TEST_F(PdfReaderTest, HostileStructureEndsWithAnAnswer) {
  TDocSpec spec;
  spec.pages = 3;
  const std::string good = MakePdf(spec);
  // 10 is the length of "startxref\n", so this is the table's offset followed by the rest of the
  // file.
  const std::string xrefAt = good.substr(good.rfind("startxref\n") + 10);
  const std::string xrefOffset = xrefAt.substr(0, xrefAt.find('\n'));
  std::string hugeCount = good;
  const size_t header = hugeCount.find("xref\n0 ");
  // Replaces "xref\n0 N" up to the end of its line, so the subsection claims 2147483647 entries.
  hugeCount.replace(header, hugeCount.find('\n', header + 5) - header, "xref\n0 2147483647");
  std::string hugeNumbers = good;
  // Only the first 7 bytes change, so the subsection starts at object 2147483000 with its old
  // count.
  hugeNumbers.replace(hugeNumbers.find("xref\n0 "), 7, "xref\n2147483000 ");
  struct Case {
    const char* name;
    std::string text;
    int pages;
  } const cases[] = {
      {"/Prev to itself", WithPrev(good, xrefOffset), 3},
      {"/Prev past the end", WithPrev(good, "999999999"), 3},
      {"/Prev not a number", WithPrev(good, "abc"), 3},
      {"count beyond the file", hugeCount, -1},
      {"numbers beyond the format's limit", hugeNumbers, -1},
      {"startxref not a number", good.substr(0, good.rfind("startxref")) + "startxref\nabc\n%%EOF\n", -1},
      {"no startxref in a large file", "%PDF-1.4\n" + std::string(1 << 20, '\n'), -1},
      {"no startxref, long lines", "%PDF-1.4\n" + std::string(1 << 20, 'x'), -1},
      {"truncated", good.substr(0, good.size() / 2), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(GetDocumentPageCount(Write("hostile.pdf", c.text)), c.pages);
    std::string reason;
    ValidatePdfAttachment(dir_ / "hostile.pdf", reason);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST_F(PdfReaderTest, PrevChainBetweenTwoSectionsEnds) {
  // An incremental update whose trailer points back to the first table, and
  // the first trailer points forward to the update: a cycle.
  TDocSpec spec;
  spec.pages = 2;
  // The placeholder has 10 digits, the same width as the offset that replaces it below. No byte
  // moves, and every offset taken afterwards stays right.
  std::string pdf = WithPrev(MakePdf(spec), "0000000000");  // filled in below
  const size_t firstXref = pdf.rfind("xref\n0 ");
  const size_t update = pdf.size();
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Note (updated) >>\nendobj\n";
  const size_t secondXref = pdf.size();
  char entry[32];
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", update);
  // The update's table has one entry, for object 1, and its /Prev leads back to the first table.
  pdf += "xref\n1 1\n" + std::string(entry) + "trailer\n<< /Size 7 /Root 1 0 R /Prev " +
         std::to_string(firstXref) + " >>\nstartxref\n" + std::to_string(secondXref) + "\n%%EOF\n";
  // The first trailer points forward to the update: a cycle.
  std::snprintf(entry, sizeof entry, "%010zu", secondXref);
  pdf.replace(pdf.find("/Prev 0000000000") + 6, 10, entry);
  const std::string file = Write("cycle.pdf", pdf);
  TPDFDocument doc(file);
  // The cycle is cut, and the update's newer object 1 is the text returned.
  EXPECT_EQ(doc.GetPageCount(), 2);
  EXPECT_EQ(doc.GetObjectText("1 0 R"), "/Type /Catalog /Pages 2 0 R /Note (updated)");
  EXPECT_EQ(PdfinfoPages(file), 2);
}

// ---- mutations ---------------------------------------------------------------------

// The look-up of one offset must agree with the full scan.
void ExpectLookupsMatchScan(const std::string& file, std::mt19937& rng) {
  // The full scan lists every object. A second TPDFFile answers offset by offset, so neither can
  // reuse the other's results.
  TPDFFile scanned(file);
  std::vector<TPDFObject> objects = scanned.Objects();
  TPDFFile lazy(file);
  std::vector<int64_t> offsets;
  for (const auto& o : objects) offsets.push_back(o.Offset);
  // The Size guard keeps an empty file from a modulo by zero. Random offsets mostly hit no object,
  // where ContentAt must give nullopt.
  for (int i = 0; i < 8 && lazy.Size() > 0; ++i) offsets.push_back(static_cast<int64_t>(rng() % lazy.Size()));
  for (int64_t off : offsets) {
    std::optional<std::string> expected;
    for (const auto& o : objects)
      if (o.Offset == off) expected = o.Content;
    ASSERT_EQ(lazy.ContentAt(off), expected) << "offset " << off;
  }
}

std::string Mutate(std::string s, std::mt19937& rng) {
  // Keywords, delimiters and numbers at or past 32-bit limits, chosen to break the structure
  // rather than the text.
  static const char* const kTokens[] = {" obj", "endobj", "stream", "xref\n", "trailer", "startxref\n",
                                        "/Prev 0", "/Root 1 0 R", "2147483647", "-1", "99999999999",
                                        "0 4000000\n", "<<", ">>", "/MediaBox [", "]", "R", "\r", "\n",
                                        "/Linearized", "/N 5", "/Type /Font"};
  // One to four edits: overwrite a byte, insert a token, erase up to 63 bytes, copy up to 199
  // bytes from elsewhere, or cut the rest. The loop stops once the string is empty, so `%
  // s.size()` never divides by zero.
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.insert(at, kTokens[rng() % std::size(kTokens)]); break;
      case 2: s.erase(at, rng() % 64); break;
      case 3: s.insert(at, s.substr(rng() % s.size(), rng() % 200)); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

TEST_F(PdfReaderTest, RandomMutationsNeverCrash) {
  std::vector<std::string> seeds;
  TDocSpec spec;
  spec.pages = 3;
  // The descendant references 3 and 4 point at a font and a content stream, not at CID fonts.
  spec.fonts.push_back("<< /Type /Font /Subtype /Type0 /BaseFont /X /DescendantFonts [3 0 R 4 0 R] >>");
  spec.extra = {"<< /FT /Sig >>", "<< /Type /FileSpec >>"};
  seeds.push_back(MakePdf(spec));
  seeds.push_back(WithPrev(MakePdf(TDocSpec{}), "10"));
  seeds.push_back("%PDF-1.5\n5 0 obj\n<< /Linearized 1 /N 7 >>\nendobj\nstartxref\n9\n%%EOF\n");
  std::mt19937 rng(20240611);  // fixed: a failure can be replayed
  const std::string file = dir_ / "mutant.pdf";
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  int rounds = 0;
  // Runs for at least 3 s and at least 50 rounds, whichever takes longer.
  while (std::chrono::steady_clock::now() < deadline || rounds < 50) {
    const std::string text = Mutate(seeds[rounds % seeds.size()], rng);
    dir_.Write("mutant.pdf", text);
    SCOPED_TRACE("round " + std::to_string(rounds));
    // These four calls sit outside the try, so any exception from them fails the test.
    GetDocumentPageCount(file);
    PdfIsEncrypted(file);
    std::string reason;
    ValidatePdfAttachment(file, reason);
    try {
      PdfHasSignatureField(file);
      CheckPdfPageSizes(file);
      TPDFDocument doc(file);
      TStringList fonts;
      doc.GetFonts(fonts);
    } catch (const EKuvoError&) {
      // bad input may raise our own errors, nothing else
    }
    ExpectLookupsMatchScan(file, rng);
    // An ASSERT failure inside the helper only returns from it; checking here ends the loop at the
    // first failed round.
    if (HasFatalFailure()) break;
    ++rounds;
  }
  EXPECT_GT(rounds, 50);
}

}  // namespace
}  // namespace kuvo
