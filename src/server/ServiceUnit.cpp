#include "ServiceUnit.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "FileUtils.h"

namespace kuvo {
namespace {

// systemd's quoting for one argument of ExecStart.
std::string QuoteArg(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  return q + "\"";
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace

std::string ServiceUnitDir() {
  const char* dir = std::getenv("KUVO_SYSTEMD_UNIT_DIR");
  return dir && *dir ? std::string(dir) : std::string("/etc/systemd/system");
}

std::string ServiceUnitFile(const std::string& serviceName) {
  std::string name = serviceName;
  for (char& c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '@' || c == '-';
    if (!ok) c = '_';
  }
  if (name.empty() || name[0] == '.') name = "_" + name;
  return AddTrailingDelimiter(ServiceUnitDir()) + name + ".service";
}

std::string ServiceUnitText(const std::string& displayName, const std::string& exePath) {
  std::string description = OneLine(displayName);
  std::string escaped;
  for (char c : description) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return "[Unit]\n"
         "Description=" + escaped + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + QuoteArg(exePath) + "\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=90\n"
         // A start that fails (the SOAP port taken) or a crash is retried.
         "Restart=on-failure\n"
         "RestartSec=5\n"
         // Another instance of the display name holds the lock (exit code 2):
         // retrying would not help, the unit fails at once and says why.
         "RestartPreventExitStatus=2\n"
         // Room for every connection the endpoint accepts, far above the
         // usual soft limit of 1024.
         "LimitNOFILE=" + std::to_string(kServiceNoFileLimit) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int InstallService(const std::string& serviceName, const std::string& displayName,
                   const std::string& exePath, bool silent) {
  std::string file = ServiceUnitFile(serviceName);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << ServiceUnitText(displayName, exePath);
  out.close();
  if (!out) {
    std::fprintf(stderr, "Service %s not installed: cannot write %s\n", serviceName.c_str(),
                 file.c_str());
    return 1;
  }
  if (!silent)
    std::printf("Service %s installed: %s (next: systemctl daemon-reload; systemctl enable --now %s)\n",
                serviceName.c_str(), file.c_str(), ExtractFileName(file).c_str());
  return 0;
}

int UninstallService(const std::string& serviceName, bool silent) {
  std::string file = ServiceUnitFile(serviceName);
  if (std::remove(file.c_str()) != 0) {
    std::fprintf(stderr, "Service %s not uninstalled: %s not removed\n", serviceName.c_str(),
                 file.c_str());
    return 1;
  }
  if (!silent) std::printf("Service %s uninstalled\n", serviceName.c_str());
  return 0;
}

}  // namespace kuvo
