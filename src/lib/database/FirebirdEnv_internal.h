#pragma once
// Internals shared by the units of the embedded engine's environment
// (FirebirdEnv.cpp: the variables and the lock folder; FirebirdReserve.cpp:
// the memory of the engine's mapped files). Not part of the layer's
// interface.
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace kuvo::fbenv {

// Guards the lock folder's state, the reserve's bookkeeping and the setenv
// calls. A leaf lock: nothing is called with it held that takes another.
std::mutex& EnvLock();

// The process's lock folder, made on first use: "" and why not in *why.
// REQUIRES: EnvLock() held.
std::string LockFolder(std::string* why);

// A setting of the engine's configuration ($FIREBIRD/firebird.conf,
// "Name = value", the last one counts): "" when it is not set.
std::string ConfSetting(const std::string& setting);

// The engine's name for a database file in its lock files: the bytes of the
// file's device and inode numbers, as hex.
std::string UniqueFileId(const struct stat& st);

std::string ErrnoText(int error);
std::string Megabytes(int64_t bytes);

}  // namespace kuvo::fbenv
