#pragma once
// "/INSTALL" and "/UNINSTALL": the service is a foreground process that
// systemd runs (Type=simple, SIGTERM stops it); installing writes its unit
// file, uninstalling removes it. Nothing else changes (no reload, no enable:
// the service starts by hand, as before; "/INSTALL" says what is left to do).
#include <string>
#include <vector>

namespace kuvo {

// KUVO_SYSTEMD_UNIT_DIR when set (tests), else /etc/systemd/system.
std::string ServiceUnitDir();
// The unit file of a service name; characters outside [A-Za-z0-9_.@-]
// become "_", so a name from the settings cannot leave the folder.
std::string ServiceUnitFile(const std::string& serviceName);
// The system's Firebird server (Debian's unit) and the port it listens on.
inline constexpr const char* kFirebirdServiceUnit = "firebird3.0.service";
inline constexpr const char* kFirebirdServicePort = "3050";
// Whether a database name (as the settings give it) is reached through the
// system's Firebird server: a server name ("host:path", "host/port:path",
// "inet://host:port/path") whose host is this machine (localhost, a loopback
// address, the host name) and whose port is the system server's or none.
bool IsOnLocalFirebirdServer(const std::string& database);

// The unit restarts the service when it ends with an error and gives it
// kServiceNoFileLimit descriptors. It has no User= line: the service runs as
// root, its instance lock in /run/kuvoport. When one of the databases is on
// the system's Firebird server, the unit starts after that server and pulls
// it in (the program's logins fail while it is not there).
inline constexpr int kServiceNoFileLimit = 65536;
std::string ServiceUnitText(const std::string& displayName, const std::string& exePath,
                            const std::vector<std::string>& databases = {});

// Both print one line unless silent; they return the process exit code.
int InstallService(const std::string& serviceName, const std::string& displayName,
                   const std::string& exePath, const std::vector<std::string>& databases, bool silent);
int UninstallService(const std::string& serviceName, bool silent);

}  // namespace kuvo
