#include "Pkcs7.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Errors.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

std::atomic<bool> gCryptoLoaded{true};

struct TPkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct TFileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using TPkcs7Ptr = std::unique_ptr<PKCS7, TPkcs7Free>;
using TBioPtr = std::unique_ptr<BIO, TBioFree>;

// Errors left in libcrypto's per-thread queue would be seen by the next
// unrelated OpenSSL user on this thread; our failures carry their own text.
[[noreturn]] void Fail(const std::string& message) {
  ERR_clear_error();
  throw EEnvironmentError(message);
}

TPkcs7Ptr LoadPkcs7(const std::string& inFile) {
  std::unique_ptr<FILE, TFileClose> file(std::fopen(inFile.c_str(), "rbe"));
  TPkcs7Ptr p7;
  if (file) p7.reset(d2i_PKCS7_fp(file.get(), nullptr));
  if (!p7) Fail("Error loading the PKCS7 object from a file " + inFile);
  return p7;
}

// Writes everything or returns the errno of the failure.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Copies what the memory BIO holds to outFile. A regular file that could not
// be written completely is removed, so a short copy never passes for the
// content (a device such as /dev/full is left alone).
void WriteContentFile(BIO* content, const std::string& outFile) {
  const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Fail("Cannot create file \"" + outFile + "\". " + std::strerror(errno));
  constexpr int kChunk = 163840;
  std::vector<char> buffer(kChunk);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int err = 0;
  int n = 0;
  while (err == 0 && (n = BIO_read(content, buffer.data(), kChunk)) > 0)
    err = WriteAll(fd, buffer.data(), static_cast<size_t>(n));
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    if (regular) ::unlink(outFile.c_str());
    Fail("Cannot write file \"" + outFile + "\". " + std::strerror(err));
  }
}

struct TStoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using TStorePtr = std::unique_ptr<X509_STORE, TStoreFree>;

TStorePtr LoadTrustStore(const std::string& trustFile) {
  TStorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), trustFile.c_str()) != 1)
    Fail("Cannot load the receipt trust file " + trustFile);
  return store;
}

}  // namespace

std::string ReceiptTrustFile(const std::string& confFile) {
  std::string file = Trim(ToNativePath(ReadIniString(confFile, ini::kLocation, kReceiptTrustFileKey, "")));
  if (!file.empty() && file[0] != '/') file = GetAppHomeDir() + "/" + file;
  return file;
}

bool CryptoLibraryLoaded() { return gCryptoLoaded.load(); }

void SetCryptoLibraryLoaded(bool loaded) { gCryptoLoaded.store(loaded); }

bool UnpackSignedFile(const std::string& inFile, const std::string& outFile, bool writeContent) {
  if (!CryptoLibraryLoaded())
    throw EEnvironmentError("The OpenSSL crypto library is not loaded");
  return UnpackSignedFile(inFile, outFile, writeContent, ReceiptTrustFile(GetAppConfFile()));
}

bool UnpackSignedFile(const std::string& inFile, const std::string& outFile, bool writeContent,
                      const std::string& trustFile) {
  if (!CryptoLibraryLoaded())
    throw EEnvironmentError("The OpenSSL crypto library is not loaded");
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

  TPkcs7Ptr p7 = LoadPkcs7(inFile);
  TBioPtr content;
  if (writeContent) {
    content.reset(BIO_new(BIO_s_mem()));
    if (!content) Fail("Out of memory for the content of the PKCS7 file " + inFile);
  }
  // No extra certificates, no detached data: the signer certificate inside
  // the structure checks the signature; it is itself verified only against
  // a configured trust store.
  TStorePtr store;
  if (!trustFile.empty()) store = LoadTrustStore(trustFile);
  const int flags = store ? PKCS7_BINARY : PKCS7_NOVERIFY | PKCS7_BINARY;
  if (PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, content.get(), flags) != 1)
    Fail("Error signature in the PKCS7 file " + inFile);
  if (writeContent) WriteContentFile(content.get(), outFile);
  return true;
}

}  // namespace kuvo
