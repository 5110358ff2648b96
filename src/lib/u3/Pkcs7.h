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
// Thread-safe: keeps no state of its own between calls.
bool UnpackSignedFile(const std::string& inFile, const std::string& outFile, bool writeContent);

// Whether the crypto library counts as loaded (true unless switched off).
bool CryptoLibraryLoaded();
// Test seam: false makes every call behave as without the library.
void SetCryptoLibraryLoaded(bool loaded);

}  // namespace kuvo
