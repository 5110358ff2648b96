#pragma once
// How a client connection stands at a connection cap, and which one gives way
// for a newcomer: one rule for every front end (the SOAP endpoint and the
// CORBA one), over one record per connection that the front end keeps.
//
// A connection stands as one of (TKind):
// - kYoung: accepted less than firstBytesDue ago and silent: its request is
//   on its way, or it is one of a reconnecting flood;
// - kBetween: between two requests for less than betweenGrace (a kept-alive
//   client between two of its requests);
// - kIdle: doing nothing: silent past firstBytesDue since it was accepted
//   (at once when its address is a reconnect loop of silent sockets), or
//   past betweenGrace since its last request;
// - kSlow: receiving a request, or having its reply taken, below its
//   minimum pace;
// - kPaced: the same at its pace or faster;
// - kWorking: a request is run for it;
// - kSession: it holds a session whose user logged in (its client would
//   lose it with the connection).
//
// Who gives way for a newcomer (RankForRoom), in this order:
// 1. connections doing nothing (kIdle, the one idle longest first), then
//    those below their pace (kSlow, the slowest first), of any address and
//    whatever else is open;
// 2. fairness between the addresses: the places held without work (kYoung,
//    kBetween, kIdle, kSlow) are shared among the addresses that hold any
//    (the newcomer's counted, with the newcomer). A newcomer whose address
//    stays within that share takes the place of a kBetween or kYoung
//    connection of an address beyond it, the address that holds the most
//    first, of its connections those between requests before those just
//    accepted, each the one waiting longest first (weighed only when fewer
//    than the connections asked are idle or slow). A reconnect loop that keeps
//    its sockets silent, or a holder of kept-alive connections, cannot keep
//    an office out; an office's connections at work never count against it.
// Otherwise (kPaced, kWorking, kSession) none gives way: the newcomer is
// refused.
//
// Pure: no clock, no lock, no system call. Thread safety: the functions are
// reentrant; a TRoomScratch belongs to one caller at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kuvo::standing {

using TClock = std::chrono::steady_clock;

// What a connection does, as its front end records it.
enum class TDoing : uint8_t {
  kOpened,     // accepted, nothing received since (since: the accept)
  kWaiting,    // between requests (since: the end of the last one)
  kReceiving,  // a request being received (since: its start; bytes so far)
  kSending,    // a reply being taken (since: its start; bytes taken so far)
  kWorking,    // a request being run
};

struct TRecord {
  TDoing doing = TDoing::kWorking;
  TClock::time_point since{};
  uint64_t bytes = 0;
  // Bytes a second a request or reply keeps (0: no minimum), and the time at
  // its start that is not weighed (a request that has just begun is not
  // taken for a stalled one; zero: weighed from its first byte).
  int64_t minimum = 0;
  TClock::duration credit{};
  // It holds a session whose user logged in.
  bool loggedIn = false;
  // Its address lately closed connections it had opened without sending a
  // byte (a reconnect loop): opened and silent, it is doing nothing at once.
  bool reconnecting = false;
};

// An address's silent closes: a second close of a connection that it
// opened without sending a byte, within kReconnectMemory of the one before,
// marks it a reconnect loop for kReconnectMemory (TRecord::reconnecting).
// Its owner guards it.
struct TSilentCloses {
  static constexpr std::chrono::seconds kReconnectMemory{10};
  TClock::time_point last{};
  TClock::time_point until{};
  void Note(TClock::time_point now) {
    if (last != TClock::time_point() && now - last < kReconnectMemory) until = now + kReconnectMemory;
    last = now;
  }
  bool Reconnecting(TClock::time_point now) const { return now < until; }
};

// The front end's times.
struct TGraces {
  TClock::duration firstBytesDue{std::chrono::seconds(1)};
  TClock::duration betweenGrace{};
  // The steps of a slow one's key in its minimum pace (16: sixteenths, so
  // that like paces fall to the tie-breaks); 0: the pace itself.
  int64_t paceSteps = 16;
};

enum class TKind : uint8_t { kYoung, kBetween, kIdle, kSlow, kPaced, kWorking, kSession };
constexpr size_t kKinds = 7;
const char* KindName(TKind kind);

struct TStanding {
  TKind kind = TKind::kWorking;
  // The order within its kind, the least first: kYoung, kBetween, kIdle:
  // since when (clock ticks); kSlow: its pace in sixteenths of its minimum
  // (like paces fall to the tie-breaks).
  int64_t key = 0;
  int64_t bytesPerSecond = 0;  // kSlow, kPaced
};

TStanding StandingOf(const TRecord& record, TClock::time_point now, const TGraces& graces);

// Why a connection was picked to give way.
enum class TGround : uint8_t {
  kNothingDoing,  // kIdle
  kBelowPace,     // kSlow
  kBeyondShare,   // kBetween or kYoung of an address beyond its share
};

// Whether a connection picked on that ground goes, standing as it does now
// (its front end looks again before it closes it).
bool GivesWay(TKind now, TGround ground);

// One open connection, as the ranking sees it. address: any value that is
// the same for the connections of one client address and for no other.
struct TEntry {
  TStanding standing;
  uintptr_t address = 0;
  uint64_t serial = 0;  // order of acceptance: the earlier first on a tie
  int held = 0;         // connections its address holds: the most first on a tie
};

struct TPick {
  size_t index = 0;  // into the entries
  TGround ground = TGround::kNothingDoing;
};

// Reused between calls, so that a ranking allocates nothing once warm.
struct TRoomScratch {
  struct TAddress {
    uintptr_t key = 0;
    int unbusy = 0;  // places held without work
  };
  // The addresses of one ranking: an open-addressing table (a power of two
  // of slots, at least twice the entries; a slot is in use when its
  // generation is the ranking's), and the slots in use.
  struct TSlot {
    uint64_t generation = 0;
    TAddress address;
  };
  std::vector<TSlot> slots;
  std::vector<TAddress*> used;
  uint64_t generation = 0;
  // Makes the table ready for n addresses at most.
  void Reset(size_t n);
  // The address's counts, zero when first asked in this ranking.
  TAddress& Of(uintptr_t key);
  std::vector<TAddress*> owners;  // each entry's address, by index
  struct TRanked {
    uint8_t ground;
    int64_t first;   // the order within the ground
    int64_t second;
    int64_t key;
    uint64_t serial;
    size_t index;
  };
  std::vector<TRanked> ranked;
};

// What a ranking found, for the line that tells it.
struct TRoomFound {
  int counts[kKinds] = {};  // connections per TKind
  // The places held without work, the newcomer's counted, the addresses
  // that share them, those the newcomer's address holds (without it), and
  // whether, with the newcomer, it stays within its share: weighed only
  // when fewer than `most` connections do nothing or are below their pace
  // (else zero).
  int64_t sharedPlaces = 0;
  int64_t sharingAddresses = 0;
  int newcomerHolds = 0;
  bool newcomerWithin = false;
  int Count(TKind kind) const { return counts[static_cast<size_t>(kind)]; }
};

// The connections that may give way for a newcomer of the address
// newcomerAddress, in the order they are asked (at most `most` of them);
// empty when none may. found (when given): what the ranking saw.
void RankForRoom(const std::vector<TEntry>& entries, uintptr_t newcomerAddress, size_t most,
                 TRoomScratch& scratch, std::vector<TPick>& picks, TRoomFound* found = nullptr);

}  // namespace kuvo::standing
