/*
 * Builds the program's two front ends from the settings file. Start reads the host address, the
 * web port and the two derived ports, then starts the SOAP endpoint on the given io_context. Only
 * when DisableCORBA is "0" does it start the ORB, through a starter registered for the whole
 * process. A SOAP start failure is kept as text for SoapStartError, while an ORB failure is thrown
 * to the caller. Stop ends the ORB first and then the SOAP endpoint; the destructor ends them in
 * the same order.
 */
#include "CustomGUIServer.h"

#include <netdb.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "Errors.h"
#include "ServerApplication.h"
#include "Settings.h"
#include "SoapHttpServer.h"
#include "SoapLimits.h"
#include "SoapLog.h"
#include "SoapServerUser.h"
#include "SoapUserList.h"
#include "StrUtils.h"
#include "TempSpace.h"

namespace kuvo {
namespace {

// Process-wide, so the CORBA front end can register its starter before any host exists, and every
// host started later reads the same one.
std::mutex g_orb_lock;  // guards g_orb_starter
TORBStarter g_orb_starter;

}  // namespace

TCustomGUIServer::TCustomGUIServer(asio::io_context& io) : io_(io) {}

TCustomGUIServer::~TCustomGUIServer() {
  orb_.reset();
  if (soap_) soap_->Stop();
}

void TCustomGUIServer::SetORBStarter(TORBStarter starter) {
  std::scoped_lock guard(g_orb_lock);
  g_orb_starter = std::move(starter);
}

// Example: with Localize 1 and FormType 2, base 11000 gives the CORBA port 11102 and base 21000
// gives the SOAP port 21102, unless the key itself is set.
int TCustomGUIServer::PortSetting(const std::string& confFile, const char* key, int base) {
  int localize = ReadIniInteger(confFile, ini::kGeneral, ini::kLocalize, 0);
  int formType = ReadIniInteger(confFile, ini::kGeneral, ini::kFormType, 0);
  return ReadIniInteger(confFile, ini::kGeneral, key, base + 100 * localize + formType);
}

std::string TCustomGUIServer::LocalHostNameAddress() {
  char name[256] = {};
  // One byte is held back so the zero-filled buffer stays terminated even when the name is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return "127.0.0.1";
  char text[NI_MAXHOST] = {};
  // Only the first IPv4 address in the result is used; any failure along the way falls back to the
  // loopback address.
  int rc = ::getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0,
                         NI_NUMERICHOST);
  ::freeaddrinfo(result);
  return rc == 0 ? std::string(text) : std::string("127.0.0.1");
}

void TCustomGUIServer::Start() {
  const std::string conf = GetAppConfFile();
  host_address_ = ReadIniString(conf, ini::kGeneral, ini::kIPAddress, "");
  if (host_address_.empty()) host_address_ = LocalHostNameAddress();
  web_port_ = ReadIniString(conf, ini::kGeneral, ini::kWebPort, "80");
  if (TServerApplication* app = ServerApplication()) {
    app->SetHostAddress(host_address_);
    app->SetWebPort(web_port_);
  }
  corba_port_ = PortSetting(conf, ini::kCorbaPort, 11000);
  soap_port_ = PortSetting(conf, ini::kSOAPPort, 21000);
  StartSoap(conf);
  // SOAP is already running at this point, so it keeps serving whether CORBA stays disabled (the
  // default "1") or the ORB start throws.
  if (ReadIniString(conf, ini::kGeneral, "DisableCORBA", "1") != "0") return;
  TORBStarter starter;
  {
    std::scoped_lock guard(g_orb_lock);
    // The starter is copied under the lock and called outside it, so a slow ORB start never holds
    // g_orb_lock.
    starter = g_orb_starter;
  }
  if (!starter) throw EEnvironmentError("CORBA is not available in this program");
  orb_ = starter(corba_port_);
}

void TCustomGUIServer::StartSoap(const std::string& confFile) {
  try {
    soap_ = std::make_unique<TSOAPHttpServer>(io_);
    soap_->SetPort(std::to_string(soap_port_));
    soap_->SetListenAddress(ReadIniString(confFile, ini::kGeneral, "SOAPListenAddress", "0.0.0.0"));
    TSoapLimits limits = TSoapLimits::FromSettings(confFile);
    soap_->SetLimits(limits);
    SOAPUserList().SetMaxSessions(limits.maxSessions);
    SOAPUserList().SetMaxSessionsPerAddress(limits.maxSessionsPerAddress);
    SOAPUserList().SetMaxWaitingSessionsPerAddress(limits.maxWaitingSessionsPerAddress);
    SOAPUserList().SetLoginTimeout(std::chrono::seconds(limits.loginTimeoutSeconds));
    SOAPUserList().SetIdleTimeout(std::chrono::seconds(limits.sessionIdleSeconds));
    SetStoredReplyLimits(limits.maxStoredReplyBytes, limits.maxStoredReplyBytesTotal,
                         limits.maxStoredReplyBytesPerAddress);
    SetTempSpaceLimits(limits.maxTempBytes, limits.TempShare());
    soap_->Start();
  } catch (const std::exception& e) {
    static constexpr std::string_view kPrefix = "HTTP server start failed: ";
    // soap_ is kept even when its Start throws, so callers check Listening() rather than testing
    // for a null pointer.
    soap_error_ = e.what();
    // Cutting the prefix leaves only the system's words in SoapStartError.
    if (soap_error_.rfind(kPrefix, 0) == 0) soap_error_.erase(0, kPrefix.size());
    SoapLog(1, "HTTP server not started:   port " + std::to_string(soap_port_) + " already in used");
  }
}

void TCustomGUIServer::Stop() {
  if (orb_) orb_->Shutdown();
  if (soap_) {
    soap_->Stop();
    soap_.reset();
  }
}

}  // namespace kuvo
