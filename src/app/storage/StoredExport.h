#pragma once
// Export of a stored application, as the database holds it, to the client:
// the form's stored files are restored into a server folder, the package
// ZIP is unpacked into a second one with the transfer files kept beside it,
// the state is stamped into internal.xml, and the result goes to a client
// folder (file by file) or, zipped, to a client file.
//
// Transfer files: stored beside the package ZIP under its name with the
// extensions ".rpt" (the filing receipt; for a sent application, state "C",
// a signed PKCS#7 file whose content is a ZIP), ".sg1" and ".zg1"; they are
// exported as "receipt.dat", "header.dat" and "wasp.dat".
//
// Not synchronised: runs on the session's request thread under the session
// lock; uses the session's connection and the two server folders it is
// given, which it empties.
#include <cstdint>
#include <string>

namespace kuvo {

class TUser;

// The client callback answered with "0" after a failed export; true when the
// export was handed to the client. target ending with "\" (or "/") names a
// client folder, otherwise a client file (the ZIP at zipName is sent).
// restoreFolder and exportFolder are server folders. A failure (no stored
// ZIP, an archive that cannot be unpacked, a receipt whose signature does
// not verify) is logged; nothing is sent then. Never throws.
bool ExportStoredApplication(TUser& user, const std::string& target, const std::string& restoreFolder,
                             const std::string& exportFolder, const std::string& zipName, int32_t formId,
                             const std::string& callback);

// The state letter of the form's application as stored; "" without a row
// or on an error (logged).
void ReadApplStatus(TUser& user, int32_t formId, std::string& status);
// The first letter of the stored state and the form's attachment count;
// false without a row or on an error (logged).
bool ReadStatusAndAttachCount(TUser& user, int32_t formId, char& status, int32_t& attachCount);
// Writes the stored state letter and attachment count into the internal.xml
// fileName when the row is found.
void StampPackageStatus(TUser& user, const std::string& fileName, int32_t formId);

// Whether a restored file is exported beside the package: the extensions
// ".PDF", ".XML", ".JPG" and ".TIF", in any letter case.
bool IsExportedStoredFile(const std::string& fileName);

}  // namespace kuvo
