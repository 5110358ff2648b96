#pragma once
// Helpers shared by the servants of the CORBA front end: the peer of the call
// being served, object ids as text, the comma text of the administration
// replies, and the error line of a servant operation.
#include <string>
#include <string_view>
#include <vector>

#include "GUIServer.hh"
#include <omniORB4/callHandle.h>

namespace kuvo::corba {

// The peer of the request the calling thread serves, as the ORB names it
// ("giop:tcp:127.0.0.1:40112"); empty outside a request and for in-process
// calls. Set by the servants' dispatch for the length of one request; the
// text belongs to the ORB's connection and lives as long as the request.
std::string_view CurrentCallPeer();

class TCallPeerScope {
 public:
  explicit TCallPeerScope(const char* peer);
  ~TCallPeerScope();
  TCallPeerScope(const TCallPeerScope&) = delete;
  TCallPeerScope& operator=(const TCallPeerScope&) = delete;

 private:
  const char* saved_;
};

// The host part of an ORB peer address: "giop:tcp:10.0.0.5:4000" gives
// "10.0.0.5", "giop:tcp:[::1]:4000" gives "::1"; "" for anything else.
std::string PeerHost(std::string_view peer);

// True for a caller on this host: an in-process call (no peer), or a TCP peer
// whose address is a loopback address or one of the host's own.
bool IsLocalPeer(std::string_view peer);

// Object ids travel as upper-case hexadecimal text of their octets.
std::string ObjectIdToText(const PortableServer::ObjectId& id);
// Throws EConvertError for a text that is no even run of hexadecimal digits.
PortableServer::ObjectId* TextToObjectId(std::string_view text);
// A new object id of 16 random octets.
PortableServer::ObjectId* RandomObjectId();

// The items joined by ","; an item holding a character up to the blank, a
// comma or a double quote is enclosed in double quotes with inner quotes
// doubled.
std::string CommaText(const std::vector<std::string>& items);

// A CORBA string result; the ORB frees it after the reply.
inline char* ToCorba(const std::string& s) { return CORBA::string_dup(s.c_str()); }

// Writes a preformatted error line of a servant operation to the extended
// log at level 1. Never throws.
void LogServantError(const std::string& line) noexcept;

// The message of the exception being handled. REQUIRES: inside a catch block.
std::string CurrentErrorMessage();

}  // namespace kuvo::corba
