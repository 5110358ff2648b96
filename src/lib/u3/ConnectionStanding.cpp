// How a connection stands at a cap, and who gives way for a newcomer.
#include "ConnectionStanding.h"

#include <algorithm>
#include <tuple>

namespace kuvo::standing {
namespace {

bool Unbusy(TKind kind) {
  return kind == TKind::kYoung || kind == TKind::kBetween || kind == TKind::kIdle || kind == TKind::kSlow;
}

// A request or reply of record.bytes since record.since, weighed against
// its minimum.
TStanding Moving(const TRecord& record, TClock::duration age, int64_t paceSteps) {
  TStanding standing;
  const double seconds = std::chrono::duration<double>(age).count();
  const double credit = std::chrono::duration<double>(record.credit).count();
  const double bytes = static_cast<double>(record.bytes);
  // Weighed without credit, one trickled a byte at a time is the slowest
  // from its first byte on; with it, as if the credit had gone before at the
  // minimum pace (at least a byte).
  standing.bytesPerSecond =
      credit <= 0 ? static_cast<int64_t>(bytes / std::max(0.001, seconds))
                  : static_cast<int64_t>((bytes + static_cast<double>(std::max<int64_t>(record.minimum, 1)) * credit) /
                                         (seconds + credit));
  const double due = static_cast<double>(record.minimum) * (seconds - credit);
  if (record.minimum > 0 && bytes < due) {
    standing.kind = TKind::kSlow;
    standing.key = paceSteps > 0 ? standing.bytesPerSecond * paceSteps / record.minimum : standing.bytesPerSecond;
  } else {
    standing.kind = TKind::kPaced;
  }
  return standing;
}

TStanding Waiting(TKind within, TClock::duration age, TClock::duration grace, TClock::time_point since) {
  TStanding standing;
  standing.kind = age < grace ? within : TKind::kIdle;
  standing.key = since.time_since_epoch().count();
  return standing;
}

}  // namespace

const char* KindName(TKind kind) {
  switch (kind) {
    case TKind::kYoung:
      return "just accepted and silent";
    case TKind::kBetween:
      return "between requests";
    case TKind::kIdle:
      return "idle";
    case TKind::kSlow:
      return "below the minimum pace";
    case TKind::kPaced:
      return "at the pace";
    case TKind::kWorking:
      return "at work";
    case TKind::kSession:
      return "holding a logged-in session";
  }
  return "";
}

TStanding StandingOf(const TRecord& record, TClock::time_point now, const TGraces& graces) {
  if (record.loggedIn) return {TKind::kSession};
  const TClock::duration age = std::max(TClock::duration::zero(), now - record.since);
  switch (record.doing) {
    case TDoing::kOpened:
      return Waiting(TKind::kYoung, age, record.reconnecting ? TClock::duration::zero() : graces.firstBytesDue,
                     record.since);
    case TDoing::kWaiting:
      return Waiting(TKind::kBetween, age, graces.betweenGrace, record.since);
    case TDoing::kReceiving:
    case TDoing::kSending:
      return Moving(record, age, graces.paceSteps);
    case TDoing::kWorking:
      break;
  }
  return {TKind::kWorking};
}

bool GivesWay(TKind now, TGround ground) {
  if (now == TKind::kIdle || now == TKind::kSlow) return true;
  return ground == TGround::kBeyondShare && (now == TKind::kYoung || now == TKind::kBetween);
}

void TRoomScratch::Reset(size_t n) {
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  if (slots.size() < size) {
    slots.assign(size, TSlot());
    generation = 0;
  }
  ++generation;
  used.clear();
}

TRoomScratch::TAddress& TRoomScratch::Of(uintptr_t key) {
  const size_t mask = slots.size() - 1;
  size_t i = static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  while (slots[i].generation == generation && slots[i].address.key != key) i = (i + 1) & mask;
  TSlot& slot = slots[i];
  if (slot.generation != generation) {
    slot.generation = generation;
    slot.address = TAddress{key, 0};
    used.push_back(&slot.address);
  }
  return slot.address;
}

namespace {

// The places held without work, shared among the addresses that hold any
// and the newcomer's: whether the newcomer's address, with the newcomer,
// stays within its share, and the least an address must hold to be beyond.
struct TShare {
  bool newcomerWithin = false;
  int newcomerHolds = 0;
  int64_t total = 0;      // places held without work, the newcomer's counted
  int64_t addresses = 0;  // addresses sharing them
  bool Beyond(int unbusy) const { return static_cast<int64_t>(unbusy) * addresses > total; }
};

TShare ShareOf(const TRoomScratch& scratch, uintptr_t newcomerAddress) {
  TShare share;
  int& newcomerHolds = share.newcomerHolds;
  for (const TRoomScratch::TAddress* held : scratch.used) {
    if (held->unbusy == 0) continue;
    share.total += held->unbusy;
    ++share.addresses;
    if (held->key == newcomerAddress) newcomerHolds = held->unbusy;
  }
  ++share.total;
  if (newcomerHolds == 0) ++share.addresses;
  share.newcomerWithin = static_cast<int64_t>(newcomerHolds + 1) * share.addresses <= share.total;
  return share;
}

}  // namespace

namespace {

bool Before(const TRoomScratch::TRanked& a, const TRoomScratch::TRanked& b) {
  return std::tie(a.ground, a.first, a.second, a.key, a.serial) < std::tie(b.ground, b.first, b.second, b.key, b.serial);
}

// Keeps the `most` first of the candidates offered, as a heap whose top is
// the last of them: no more than that is written whatever the connections.
void Offer(std::vector<TRoomScratch::TRanked>& kept, size_t most, const TRoomScratch::TRanked& candidate) {
  if (kept.size() < most) {
    kept.push_back(candidate);
    std::push_heap(kept.begin(), kept.end(), Before);
  } else if (most > 0 && Before(candidate, kept.front())) {
    std::pop_heap(kept.begin(), kept.end(), Before);
    kept.back() = candidate;
    std::push_heap(kept.begin(), kept.end(), Before);
  }
}

// Counts each address's places held without work.
void CountAddresses(const std::vector<TEntry>& entries, TRoomScratch& scratch) {
  scratch.Reset(entries.size());
  scratch.owners.resize(entries.size());
  // Connections of one address often come together: looked up once for a run.
  uintptr_t lastAddress = 0;
  TRoomScratch::TAddress* last = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEntry& entry = entries[i];
    if (!last || entry.address != lastAddress) {
      last = &scratch.Of(entry.address);
      lastAddress = entry.address;
    }
    scratch.owners[i] = last;
    if (Unbusy(entry.standing.kind)) ++last->unbusy;
  }
}

// Fairness between the addresses: a newcomer within its share takes the
// place of one between requests or just accepted of the address beyond its
// share by the most; of its connections those between requests (their
// clients reconnect at their next request), then those just accepted, each
// the one waiting longest.
void OfferBeyondShare(const std::vector<TEntry>& entries, uintptr_t newcomerAddress, size_t most,
                      TRoomScratch& scratch, TRoomFound* found) {
  CountAddresses(entries, scratch);
  const TShare share = ShareOf(scratch, newcomerAddress);
  if (found) {
    found->sharedPlaces = share.total;
    found->sharingAddresses = share.addresses;
    found->newcomerHolds = share.newcomerHolds;
    found->newcomerWithin = share.newcomerWithin;
  }
  if (!share.newcomerWithin) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEntry& entry = entries[i];
    const TKind kind = entry.standing.kind;
    const int unbusy = scratch.owners[i]->unbusy;
    if ((kind != TKind::kBetween && kind != TKind::kYoung) || entry.address == newcomerAddress ||
        !share.Beyond(unbusy))
      continue;
    Offer(scratch.ranked, most,
          {static_cast<uint8_t>(TGround::kBeyondShare), -unbusy, kind == TKind::kBetween ? 0 : 1, entry.standing.key,
           entry.serial, i});
  }
}

}  // namespace

void RankForRoom(const std::vector<TEntry>& entries, uintptr_t newcomerAddress, size_t most,
                 TRoomScratch& scratch, std::vector<TPick>& picks, TRoomFound* found) {
  picks.clear();
  scratch.ranked.clear();
  // Those doing nothing, then those below their pace, of any address; the
  // address that holds the most breaks exact ties, then the earlier.
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEntry& entry = entries[i];
    const TKind kind = entry.standing.kind;
    if (found) ++found->counts[static_cast<size_t>(kind)];
    if (kind != TKind::kIdle && kind != TKind::kSlow) continue;
    const auto ground = static_cast<uint8_t>(kind == TKind::kIdle ? TGround::kNothingDoing : TGround::kBelowPace);
    Offer(scratch.ranked, most, {ground, entry.standing.key, -static_cast<int64_t>(entry.held), 0, entry.serial, i});
  }
  // Only when they leave room among the first few: weighing the addresses
  // costs a look-up a connection.
  if (scratch.ranked.size() < most) OfferBeyondShare(entries, newcomerAddress, most, scratch, found);
  std::sort_heap(scratch.ranked.begin(), scratch.ranked.end(), Before);
  picks.reserve(scratch.ranked.size());
  for (const TRoomScratch::TRanked& r : scratch.ranked) picks.push_back({r.index, static_cast<TGround>(r.ground)});
}

}  // namespace kuvo::standing
