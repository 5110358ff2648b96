#include "ServiceUnit.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host and the port of a server's database name: "host[/port]:path" or
// "inet[4|6]://host[:port]/path", an IPv6 host in brackets in either.
struct THostPort {
  std::string host;
  std::string port;
};
THostPort ServerOf(const std::string& name) {
  const size_t scheme = name.find("://");
  const bool url = scheme != std::string::npos;
  const std::string rest = url ? name.substr(scheme + 3) : name;
  size_t end = 0;
  if (!rest.empty() && rest.front() == '[') {
    end = rest.find(']');
    end = end == std::string::npos ? rest.size() : end + 1;
  } else {
    end = std::min(rest.find_first_of(url ? ":/" : "/:"), rest.size());
  }
  THostPort out{rest.substr(0, end), ""};
  // The port follows ":" in a URL, "/" in the classic form; the path comes after it.
  if (end < rest.size() && rest[end] == (url ? ':' : '/')) {
    const size_t stop = std::min(rest.find(url ? '/' : ':', end + 1), rest.size());
    out.port = rest.substr(end + 1, stop - end - 1);
  }
  return out;
}

bool IsThisMachine(std::string host) {
  host = Lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0) return true;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !*name) return false;
  // The name as far as its end within the buffer, and without its domain.
  const std::string own = Lower(std::string(name, ::strnlen(name, sizeof name)));
  const std::string bare(own.begin(), std::find(own.begin(), own.end(), '.'));
  return host == own || host == bare;
}

}  // namespace

bool IsOnLocalFirebirdServer(const std::string& database) {
  // As the program tells them apart: a file name begins with "/" or holds no ":".
  if (database.empty() || database.front() == '/' || database.find(':') == std::string::npos) return false;
  const THostPort server = ServerOf(database);
  return IsThisMachine(server.host) &&
         (server.port.empty() || server.port == kFirebirdServicePort || server.port == "gds_db");
}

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

std::string ServiceUnitText(const std::string& displayName, const std::string& exePath,
                            const std::vector<std::string>& databases) {
  std::string description = OneLine(displayName);
  std::string escaped;
  for (char c : description) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  bool localServer = false;
  for (const std::string& database : databases) localServer = localServer || IsOnLocalFirebirdServer(database);
  const std::string server = kFirebirdServiceUnit;
  return "[Unit]\n"
         "Description=" + escaped + "\n"
         "After=network.target" + (localServer ? " " + server : "") + "\n" +
         (localServer ? "Wants=" + server + "\n" : "") +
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
                   const std::string& exePath, const std::vector<std::string>& databases, bool silent) {
  std::string file = ServiceUnitFile(serviceName);
  // Written beside and renamed: a unit that was there stays whole until the
  // new one is.
  const std::string temp = file + ".new";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << ServiceUnitText(displayName, exePath, databases);
  out.close();
  if (!out || std::rename(temp.c_str(), file.c_str()) != 0) {
    std::remove(temp.c_str());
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
