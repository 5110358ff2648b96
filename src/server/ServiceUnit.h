#pragma once
// "/INSTALL" and "/UNINSTALL": the service is a foreground process that
// systemd runs (Type=simple, SIGTERM stops it); installing writes its unit
// file, uninstalling removes it. Nothing else changes (no reload, no enable:
// the service starts by hand, as before; "/INSTALL" says what is left to do).
#include <string>

namespace kuvo {

// KUVO_SYSTEMD_UNIT_DIR when set (tests), else /etc/systemd/system.
std::string ServiceUnitDir();
// The unit file of a service name; characters outside [A-Za-z0-9_.@-]
// become "_", so a name from the settings cannot leave the folder.
std::string ServiceUnitFile(const std::string& serviceName);
// The unit restarts the service when it ends with an error and gives it
// kServiceNoFileLimit descriptors. It has no User= line: the service runs as
// root, its instance lock in /run/kuvoport.
inline constexpr int kServiceNoFileLimit = 65536;
std::string ServiceUnitText(const std::string& displayName, const std::string& exePath);

// Both print one line unless silent; they return the process exit code.
int InstallService(const std::string& serviceName, const std::string& displayName,
                   const std::string& exePath, bool silent);
int UninstallService(const std::string& serviceName, bool silent);

}  // namespace kuvo
