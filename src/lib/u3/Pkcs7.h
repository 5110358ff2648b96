#pragma once
// Unpacking of DER-encoded PKCS#7 signed-data files (signed receipts) through
// libcrypto. The library is linked into the program; the availability switch
// below is the seam through which tests run the code as if it could not be
// loaded, which callers must survive.
#include <string>

namespace kuvo {

// Reads InFile as one DER PKCS#7 signed-data structure and verifies its
// signature with the signer certificate it carries (the certificate itself is
// not checked against any trust chain, so self-signed and expired signers
// pass); the content is taken as binary. With writeContent the signed content
// is written byte for byte to outFile (replacing it); without, nothing is
// written. Returns true; every failure throws EEnvironmentError:
//   "Error loading the PKCS7 object from a file <inFile>"  unreadable or not PKCS#7
//   "Error signature in the PKCS7 file <inFile>"           outFile is not created
//   "Cannot create file \"<outFile>\". <reason>"           outFile not writable
//   "Cannot write file \"<outFile>\". <reason>"            outFile is removed
//   the crypto library is not loaded                       nothing else is done
// The signer's chain is checked only when the settings name a trust file
// (see ReceiptTrustFile); a chain that does not verify against it fails with
// "Error signature in the PKCS7 file <inFile>" like a bad signature, and a
// trust file that cannot be loaded fails with "Cannot load the receipt trust
// file <file>" (nothing is accepted then).
// Thread-safe: keeps no state of its own between calls.
bool UnpackSignedFile(const std::string& inFile, const std::string& outFile, bool writeContent);
// The same with the trust file given: empty accepts any signer, otherwise a
// PEM bundle of trusted certificates (usual X.509 checks: chain to one of
// them, validity dates, key usage for signing).
bool UnpackSignedFile(const std::string& inFile, const std::string& outFile, bool writeContent,
                      const std::string& trustFile);

// Settings key (section Location): a PEM bundle of certificates that signers
// of receipts must chain to. Empty or absent: any signer is accepted.
inline constexpr const char* kReceiptTrustFileKey = "ReceiptTrustFile";
// The trust file of the settings file, a relative path taken from the home
// folder; empty when none is set.
std::string ReceiptTrustFile(const std::string& confFile);

// Whether the crypto library counts as loaded (true unless switched off).
bool CryptoLibraryLoaded();
// Test seam: false makes every call behave as without the library.
void SetCryptoLibraryLoaded(bool loaded);

}  // namespace kuvo
