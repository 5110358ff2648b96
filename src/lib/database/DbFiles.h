#pragma once
// Files of a stored form kept in the database: one row of Directory per file
// (its bare name, time, size and cluster count) and its content in rows of
// FAT, one blob of at most one cluster each, numbered from 0 in file order.
//
// The functions run their statements on new queries of the session's
// connection, so writes must run inside the caller's edit
// (TLocalDataSet::StartEdit ... CommitEdit, or RollbackEdit after a failure,
// which also removes a half-stored file). Database errors reach the caller.
// At most one cluster of a file is held in memory at a time, both ways.
//
// Thread safety: no state of their own but the process-wide cluster size
// (atomic); a connection is used by one session at a time.
#include <cstdint>
#include <string>

#include "DateUtils.h"

namespace kuvo {

class TLocalDataSet;

inline constexpr int32_t kDefaultDBChunkSize = 262144;

// The cluster size used for storing, in bytes (262144 at start).
int32_t DBChunkSize();
// Sets the cluster size; a value below 1 is refused (logged) and changes
// nothing. Restoring never depends on it.
void SetDBChunkSize(int32_t bytes);
// Sets the cluster size from key DBChunkSize of section General of the
// settings file, the current value serving as default.
void LoadDBChunkSize(const std::string& confFile);

// False when the file does not exist; else its modification time (local),
// size in bytes and cluster count (the size divided by the cluster size,
// rounded up).
bool GetFileClusterInfo(const std::string& fileName, TDateTime& fileDate, int64_t& fileSize,
                        int32_t& clusterCount);
// 0 for a form without files, else the largest FileID + 1.
int32_t NextDatabaseFileID(TLocalDataSet& connection, int32_t formId);
// Inserts the file's clusters into FAT. False (logged) when the file cannot
// be opened or a read fails: a failed read is never taken for the end of the
// file.
bool StoreFileClusters(TLocalDataSet& connection, int32_t formId, int32_t fileId,
                       const std::string& fileName);
// Inserts the directory row (the bare file name) and the clusters. False
// before anything is written when the file does not exist or is too large for
// the directory (2 GB); false (logged) after a failed read or when the bytes
// stored differ from the size recorded (the file changed meanwhile): the
// caller rolls its edit back.
bool StoreFileInDatabase(TLocalDataSet& connection, const std::string& fileName, int32_t formId,
                         int32_t fileType);
// Why a stored file could not be written back: the disk had no room, the
// process no free descriptor, the stored rows do not make the file (no
// directory row, a name that is no bare file name, clusters that do not add
// up to the stored size), or another failure of the disk.
enum class TRestoreFault { kNone, kNoSpace, kNoDescriptors, kDamaged, kOther };
// The fault a failed file operation's errno stands for (kOther for any
// other than no space or no descriptor).
TRestoreFault RestoreFaultOfErrno(int error);

// Writes one stored file: to target + the stored name when targetIsFolder,
// else to target. False (logged) when the file has no directory row, its
// stored name is not a bare file name, the file cannot be written, or the
// clusters do not add up to the stored size; the target is then left as it
// was (the content goes to a temporary file in the same folder that replaces
// the target only when complete). fault, when given, receives why.
bool RestoreFileFromDatabase(TLocalDataSet& connection, const std::string& target, int32_t formId,
                             int32_t fileId, bool targetIsFolder, TRestoreFault* fault = nullptr);
// Writes every stored file of the form into folder; a file that fails is
// logged and the next one tried. The number of directory rows of the form;
// fault, when given, receives the fault of the first file that failed
// (kNone when every one was written).
int32_t RestoreFilesFromDatabase(TLocalDataSet& connection, const std::string& folder, int32_t formId,
                                 TRestoreFault* fault = nullptr);
// Deletes one file's clusters, then its directory row (a failure there is
// ignored). False (logged) when deleting the clusters fails.
bool DeleteFileFromDatabase(TLocalDataSet& connection, int32_t formId, int32_t fileId);
// Deletes every stored file of the form (each one tried); false when the
// clusters of one could not be deleted.
bool DeleteFilesFromDatabase(TLocalDataSet& connection, int32_t formId);

}  // namespace kuvo
