#pragma once
// Plugs the CORBA front end into the host. The program registers it once,
// before the host starts:
//
//   TCustomGUIServer::SetORBStarter(CorbaOrbStarter());
//
// The host then starts the ORB when DisableCORBA reads "0" and shuts it down
// at its stop. TerminateUser on a SOAP session removes that session from the
// SOAP session list.
//
// Header-only: for programs that link both the corba and the soap library
// (the corba library itself does not depend on the SOAP front end).
#include <memory>
#include <string>

#include "CorbaServer.h"
#include "CustomGUIServer.h"
#include "SoapUserList.h"

namespace kuvo {

class TCorbaOrbHost : public IORBHost {
 public:
  // Starts the ORB on the port; throws as TCorbaServer::Start does.
  explicit TCorbaOrbHost(int port) {
    server_.SetSoapSessionTerminator([](const std::string& id) { SOAPUserList().Remove(id); });
    server_.Start(port);
  }
  void Shutdown() override { server_.Stop(); }
  const TCorbaServer& Server() const { return server_; }

 private:
  TCorbaServer server_;
};

inline TORBStarter CorbaOrbStarter() {
  return [](int port) -> std::unique_ptr<IORBHost> { return std::make_unique<TCorbaOrbHost>(port); };
}

}  // namespace kuvo
