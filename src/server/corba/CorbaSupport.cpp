
/*
 * Helpers the CORBA servants share. A per-thread peer address is set while a call runs;
 * TCallPeerScope saves the previous value and restores it, so scopes nest. PeerHost and
 * IsLocalPeer read the host from that peer. Object ids are turned into hex text and back, or made
 * from random bytes. Lists are joined with commas and quoted where needed, and errors are logged
 * without letting anything escape.
 */
#include <cerrno>

#include "ApplicationLogger.h"
#include "Corba_internal.h"
#include "Errors.h"
#include "LocalAddress.h"
#include "ProcessUtils.h"
#include "SessionGuard.h"

namespace kuvo::corba {

namespace {

// Null outside any TCallPeerScope, so CurrentCallPeer gives "", which IsLocalPeer treats as an
// in-process call.
thread_local const char* t_call_peer = nullptr;

// -1 marks a non-hex character, which TextToObjectId turns into EConvertError.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An item holding a space, a control character, a comma or a double quote must be quoted by
// CommaText.
bool NeedsQuotes(std::string_view item) {
  for (char c : item) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string_view CurrentCallPeer() { return t_call_peer ? std::string_view(t_call_peer) : std::string_view(); }

TCallPeerScope::TCallPeerScope(const char* peer) : saved_(t_call_peer) { t_call_peer = peer; }

TCallPeerScope::~TCallPeerScope() { t_call_peer = saved_; }

std::string PeerHost(std::string_view peer) {
  static constexpr std::string_view kTcp = "giop:tcp:";
  if (peer.substr(0, kTcp.size()) != kTcp) return "";
  std::string_view rest = peer.substr(kTcp.size());
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  size_t colon = rest.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(rest.substr(0, colon));
}

bool IsLocalPeer(std::string_view peer) {
  // An empty peer is an in-process call and counts as local; a peer whose host cannot be read
  // never does.
  if (peer.empty()) return true;
  std::string host = PeerHost(peer);
  return !host.empty() && IsLocalAddress(host);
}

std::string ObjectIdToText(const PortableServer::ObjectId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(id.length() * 2);
  for (CORBA::ULong i = 0; i < id.length(); ++i) {
    auto octet = static_cast<unsigned char>(id[i]);
    // Two uppercase hex digits per octet, high nibble first: octet 0xA7 gives "A7".
    text += kHex[octet >> 4];
    text += kHex[octet & 15];
  }
  return text;
}

PortableServer::ObjectId* TextToObjectId(std::string_view text) {
  // Empty or odd-length text cannot be octet pairs.
  if (text.empty() || text.size() % 2 != 0) throw EConvertError("'" + std::string(text) + "' is no object id");
  PortableServer::ObjectId_var id = new PortableServer::ObjectId;
  id->length(static_cast<CORBA::ULong>(text.size() / 2));
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) throw EConvertError("'" + std::string(text) + "' is no object id");
    id[static_cast<CORBA::ULong>(i / 2)] = static_cast<CORBA::Octet>(high * 16 + low);
  }
  return id._retn();
}

PortableServer::ObjectId* RandomObjectId() {
  unsigned char bytes[16];
  FillRandomBytes(bytes, sizeof bytes, "an object id");
  PortableServer::ObjectId_var id = new PortableServer::ObjectId;
  id->length(sizeof bytes);
  for (CORBA::ULong i = 0; i < sizeof bytes; ++i) id[i] = bytes[i];
  return id._retn();
}

std::string CommaText(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    const std::string& item = items[i];
    if (!NeedsQuotes(item)) {
      text += item;
      continue;
    }
    text += '"';
    for (char c : item) {
      // A quote inside a quoted item is doubled: a"b becomes "a""b".
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

// The lines quote client texts, each cut short already; the cap here holds
// for any other line too.
void LogServantError(const std::string& line) noexcept {
  // Swallows anything the logger throws, so the noexcept holds.
  try {
    LogExtendedError(line);  // which cuts a long line, noting its length
  } catch (...) {
  }
}

std::string CurrentErrorMessage() {
  try {
    // Rethrows the exception being handled, so this must only be called inside a catch block.
    throw;
  } catch (const CORBA::Exception& e) {
    return std::string("CORBA exception ") + e._name();
  } catch (...) {
    return CurrentExceptionMessage();
  }
}

}  // namespace kuvo::corba
