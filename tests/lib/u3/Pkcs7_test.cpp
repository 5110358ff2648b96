/*
 * Tests UnpackSignedFile, which reads a DER PKCS7 receipt, checks its signature and, when asked,
 * writes the signed content to an output file. SetUpTestSuite runs the openssl tool once to make
 * keys, certificates and receipts in one temporary folder held in static members, and every test
 * reads those files. Tests compare the written bytes with the signed content, or an exception's
 * message with the expected text, and check that a failing call leaves no output file. The derived
 * fixture runs the base setup first, then adds a small CA chain and trust files for the trust-file
 * tests.
 */
#include "Pkcs7.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Errors.h"
#include "Settings.h"
#include "TempDir.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Signed receipts made once per suite by the openssl command-line tool.
class Pkcs7Test : public ::testing::Test {
 protected:
  // The order matters: the signer files and small.bin must exist before Sign runs, and good.rpt
  // must exist before MakeTamperedCopy.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    // CR LF, a bare LF, an inner NUL and eight-bit bytes let a byte comparison catch newline
    // translation or C-string cutting; MakeTamperedCopy searches for "receipt-marker".
    static constexpr char kSmall[] = "receipt-marker\r\nline two\nthird\0\xff\xfe end\r\n";
    // sizeof counts the closing NUL, hence minus one; assigning with a length keeps the inner NUL,
    // which a plain char pointer would cut off.
    small_.assign(kSmall, sizeof kSmall - 1);
    // The fixed seed makes the big content the same on every run.
    std::mt19937 gen(7);
    big_.resize(400000);  // more than two 163840-byte copies
    for (char& c : big_) c = static_cast<char>(gen());
    MakeSignerFiles();
    dir_->Write("small.bin", small_);
    dir_->Write("big.bin", big_);
    // The -binary flag stops line-ending translation of the content, and -nodetach embeds the
    // content in the receipt; detached.rpt leaves it out.
    Sign("small.bin", "good.rpt", "cert.pem", "key.pem", {"-nodetach", "-outform", "DER"});
    Sign("big.bin", "big.rpt", "cert.pem", "key.pem", {"-nodetach", "-outform", "DER"});
    Sign("small.bin", "expired.rpt", "old.pem", "oldkey.pem", {"-nodetach", "-outform", "DER"});
    Sign("small.bin", "detached.rpt", "cert.pem", "key.pem", {"-outform", "DER"});
    Sign("small.bin", "pem.rpt", "cert.pem", "key.pem", {"-nodetach", "-outform", "PEM"});
    MakeTamperedCopy();
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Restores the library flag so a test that clears it cannot affect the next test.
  void TearDown() override { SetCryptoLibraryLoaded(true); }

  static std::string Path(const std::string& name) { return *dir_ / name; }

  // Takes args by value so the program name can be put in front without changing the caller's
  // vector.
  static void RunOpenssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // Runs in the suite folder, so relative file names in args resolve there; the tool's output
    // goes to openssl.log for the failure message.
    const TProcessResult r = RunProcess(args, dir_->path(), 60s, Path("openssl.log"));
    // A fatal assertion only leaves this helper, so the setup keeps going and later steps fail as
    // well.
    ASSERT_TRUE(r.Succeeded()) << args[1] << ": " << test::ReadFile(Path("openssl.log"));
  }

  // A self-signed certificate valid for one day, and a self-signed one that
  // expired in 2000 (made with "openssl ca", which accepts explicit dates).
  static void MakeSignerFiles() {
    // A one-day validity keeps this certificate valid during the run; -nodes leaves the key
    // unencrypted so signing needs no passphrase.
    RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test", "-days", "1",
                "-keyout", "key.pem", "-out", "cert.pem"});
    dir_->Write("ca.cnf",
                "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
    // "openssl ca" needs its database and serial files to exist before it runs.
    dir_->Write("index.txt", "");
    dir_->Write("serial", "01\n");
    RunOpenssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=old", "-keyout",
                "oldkey.pem", "-out", "old.csr"});
    // -selfsign signs the request with its own key, giving a self-signed certificate with explicit
    // dates that are long past.
    RunOpenssl({"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "oldkey.pem", "-in",
                "old.csr", "-startdate", "20000101000000Z", "-enddate", "20000102000000Z",
                "-out", "old.pem"});
  }

  static void Sign(const std::string& in, const std::string& out, const std::string& cert,
                   const std::string& key, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"smime", "-sign", "-binary", "-in", in, "-signer", cert,
                                     "-inkey", key, "-out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOpenssl(args);
  }

  // good.rpt with one byte of the signed content changed.
  static void MakeTamperedCopy() {
    // With an embedded content the DER holds the content bytes as they are, so the marker can be
    // found.
    std::string der = test::ReadFile(Path("good.rpt"));
    const size_t at = der.find("receipt-marker");
    ASSERT_NE(at, std::string::npos);
    // Only 'r' becomes 'R': the structure still parses, so the failure comes from the signature
    // check.
    der[at] = 'R';
    dir_->Write("tampered.rpt", der);
  }

  static std::unique_ptr<test::TempDir> dir_;
  static std::string small_;
  static std::string big_;
};

std::unique_ptr<test::TempDir> Pkcs7Test::dir_;
std::string Pkcs7Test::small_;
std::string Pkcs7Test::big_;

// Content comes out byte for byte (CR LF, NUL and eight-bit bytes kept),
// also from a self-signed signer that expired long ago, and an existing
// output file is replaced completely.
TEST_F(Pkcs7Test, WritesSignedContentByteForByte) {
  const struct {
    const char* receipt;
    const std::string* content;
  } cases[] = {{"good.rpt", &small_}, {"big.rpt", &big_}, {"expired.rpt", &small_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    const std::string out = Path(std::string(c.receipt) + ".rcp");
    // 500000 bytes is longer than any content, so a leftover tail would show if the old file were
    // not fully replaced.
    dir_->Write(fs::path(out).filename().string(), std::string(500000, 'o'));
    EXPECT_TRUE(UnpackSignedFile(Path(c.receipt), out, true));
    EXPECT_EQ(test::ReadFile(out), *c.content);
  }
}

TEST_F(Pkcs7Test, WithoutWriteContentOnlyVerifies) {
  const std::string out = Path("nothing.rcp");
  EXPECT_TRUE(UnpackSignedFile(Path("good.rpt"), out, false));
  EXPECT_FALSE(fs::exists(out));
  // The signature is checked even when no content is written.
  EXPECT_THROW(UnpackSignedFile(Path("tampered.rpt"), out, false), EEnvironmentError);
}

TEST_F(Pkcs7Test, BadReceiptsFailWithTheirMessageAndWriteNothing) {
  dir_->Write("empty.rpt", "");
  dir_->Write("garbage.rpt", "this is not DER at all");
  const std::string load = "Error loading the PKCS7 object from a file ";
  const std::string sig = "Error signature in the PKCS7 file ";
  const struct {
    const char* receipt;
    const std::string& message;
  } cases[] = {
      {"missing.rpt", load}, {"empty.rpt", load},         {"garbage.rpt", load},
      {"pem.rpt", load},     {"tampered.rpt", sig},       {"detached.rpt", sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    const std::string out = Path(std::string(c.receipt) + ".rcp");
    try {
      UnpackSignedFile(Path(c.receipt), out, true);
      ADD_FAILURE() << "no exception";
    } catch (const EEnvironmentError& e) {
      EXPECT_EQ(e.what(), c.message + Path(c.receipt));
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Pkcs7Test, OutputThatCannotBeWrittenIsAnError) {
  try {
    UnpackSignedFile(Path("good.rpt"), Path("no/such/folder/out.rcp"), true);
    ADD_FAILURE() << "no exception";
  } catch (const EEnvironmentError& e) {
    // rfind with position 0 checks only for a prefix, because the message goes on after it.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"", 0), 0u) << e.what();
  }
  // Every write to /dev/full fails, even though opening it succeeds.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  try {  // every write fails: never reported as written
    UnpackSignedFile(Path("good.rpt"), "/dev/full", true);
    ADD_FAILURE() << "no exception";
  } catch (const EEnvironmentError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot write file \"/dev/full\"", 0), 0u) << e.what();
  }
  // The failing call must not have removed or replaced the device.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(Pkcs7Test, MissingLibraryFailsAndDoesNothing) {
  SetCryptoLibraryLoaded(false);
  EXPECT_FALSE(CryptoLibraryLoaded());
  const std::string out = Path("nolib.rcp");
  EXPECT_THROW(UnpackSignedFile(Path("good.rpt"), out, true), EEnvironmentError);
  EXPECT_FALSE(fs::exists(out));
  SetCryptoLibraryLoaded(true);
  // The same call succeeds once the flag is back, so the failure came from the flag alone.
  EXPECT_TRUE(UnpackSignedFile(Path("good.rpt"), out, true));
}

// Receipts signed by a certificate of a small CA, a second unrelated CA, and
// trust files made of them (besides the self-signed signers above).
class Pkcs7ReceiptTrustTest : public Pkcs7Test {
 protected:
  static void SetUpTestSuite() {
    // Needs small.bin and the folder made by the base setup.
    Pkcs7Test::SetUpTestSuite();
    for (const char* ca : {"ca", "otherca"})
      RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", std::string("/CN=") + ca,
                  "-days", "2", "-keyout", std::string(ca) + ".key", "-out", std::string(ca) + ".pem"});
    RunOpenssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=leaf", "-keyout",
                "leaf.key", "-out", "leaf.csr"});
    // The leaf is signed only by "ca", so only a trust file holding ca.pem can accept leaf.rpt.
    RunOpenssl({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "1", "-out", "leaf.pem"});
    Sign("small.bin", "leaf.rpt", "leaf.pem", "leaf.key", {"-nodetach", "-outform", "DER"});
    // otherca comes first, so acceptance needs a match beyond the bundle's first certificate.
    dir_->Write("bundle.pem", test::ReadFile(Path("otherca.pem")) + test::ReadFile(Path("ca.pem")));
    dir_->Write("notpem.pem", "no certificates here\n");
  }
  void TearDown() override {
    Pkcs7Test::TearDown();
    // Clears the program name set by the settings test so later tests do not read that
    // configuration.
    SetExeNameForTesting("");
  }
};

// Without a trust file any signer passes; with one, only a signer whose
// chain ends at a certificate of the bundle (and is valid today).
TEST_F(Pkcs7ReceiptTrustTest, SignerChainIsCheckedOnlyAgainstATrustFile) {
  const std::string sig = "Error signature in the PKCS7 file ";
  const struct {
    const char* receipt;
    const char* trust;  // "" for none
    bool accepted;
  } cases[] = {
      {"leaf.rpt", "", true},             {"good.rpt", "", true},
      {"expired.rpt", "", true},          {"leaf.rpt", "ca.pem", true},
      {"leaf.rpt", "bundle.pem", true},   {"leaf.rpt", "otherca.pem", false},
      {"good.rpt", "ca.pem", false},      {"good.rpt", "cert.pem", true},
      {"expired.rpt", "old.pem", false},  {"tampered.rpt", "cert.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.receipt) + " trusting " + c.trust);
    const std::string out = Path("trust.rcp");
    // Removing the file first makes the exists check reflect only this case.
    fs::remove(out);
    // An empty c.trust gives an empty path, which means no trust file.
    const std::string trust = *c.trust ? Path(c.trust) : std::string();
    if (c.accepted) {
      EXPECT_TRUE(UnpackSignedFile(Path(c.receipt), out, true, trust));
      EXPECT_EQ(test::ReadFile(out), small_);
      continue;
    }
    try {
      UnpackSignedFile(Path(c.receipt), out, true, trust);
      ADD_FAILURE() << "accepted";
    } catch (const EEnvironmentError& e) {
      EXPECT_EQ(e.what(), sig + Path(c.receipt));
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

// A trust file that cannot be loaded accepts nothing.
TEST_F(Pkcs7ReceiptTrustTest, UnusableTrustFileAcceptsNothing) {
  // Both a missing file and a file without certificates give the load message rather than the
  // signature message.
  for (const char* trust : {"missing.pem", "notpem.pem"}) {
    SCOPED_TRACE(trust);
    const std::string out = Path("unusable.rcp");
    try {
      UnpackSignedFile(Path("leaf.rpt"), out, true, Path(trust));
      ADD_FAILURE() << "accepted";
    } catch (const EEnvironmentError& e) {
      EXPECT_EQ(e.what(), "Cannot load the receipt trust file " + Path(trust));
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

// The settings key, a relative path taken from the home folder.
TEST_F(Pkcs7ReceiptTrustTest, TrustFileComesFromTheSettings) {
  // With the program in home/bin, the home folder is home and the configuration is read from
  // home/config.
  SetExeNameForTesting(Path("home/bin/kuvoport"));
  dir_->Write("home/config/kuvoport.conf", "[Location]\nReceiptTrustFile=trust\\otherca.pem\n");
  fs::create_directories(Path("home/trust"));
  fs::copy_file(Path("otherca.pem"), Path("home/trust/otherca.pem"), fs::copy_options::overwrite_existing);
  // The backslash in the relative value resolves to a path under the home folder.
  EXPECT_EQ(ReceiptTrustFile(GetAppConfFile()), Path("home/trust/otherca.pem"));
  // Without a trust argument the setting is used; otherca did not sign the leaf, so the call
  // throws.
  EXPECT_THROW(UnpackSignedFile(Path("leaf.rpt"), Path("set.rcp"), true), EEnvironmentError);
  // An absolute value is used as it stands.
  dir_->Write("home/config/kuvoport.conf", "[Location]\nReceiptTrustFile=" + Path("ca.pem") + "\n");
  EXPECT_TRUE(UnpackSignedFile(Path("leaf.rpt"), Path("set.rcp"), true));
  dir_->Write("home/config/kuvoport.conf", "[Location]\nReceiptTrustFile=\n");
  // An empty value gives no trust file, so the self-signed good.rpt is accepted.
  EXPECT_EQ(ReceiptTrustFile(GetAppConfFile()), "");
  EXPECT_TRUE(UnpackSignedFile(Path("good.rpt"), Path("set.rcp"), true));
}

}  // namespace
}  // namespace kuvo
