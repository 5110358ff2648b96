/*
 * Implements TStringList as a vector of items, each a text with a shared object pointer, whose
 * look-ups and insertions follow four settings: sorting, case rule, duplicates policy and
 * name-value separator. In a sorted list AddObject asks Find, a binary search, for the insertion
 * point, and Sort, SetSorted and SetCaseSensitive restore the order when it could change.
 * TGlobalStringList wraps each base operation in its recursive lock, which the base code's inner
 * virtual calls take again on the same thread.
 */
#include "StringList.h"

#include <algorithm>

#include "Errors.h"
#include "StrUtils.h"

namespace kuvo {

TStringList::TStringList(const TStringList& other) { Assign(other); }

TStringList& TStringList::operator=(const TStringList& other) {
  if (this != &other) Assign(other);
  return *this;
}

// Builds the items in a local vector through other's virtual Count, Strings and Objects, then
// moves them in, so a throw during the copy leaves this list unchanged; both lists then share each
// object pointer.
void TStringList::Assign(const TStringList& other) {
  std::vector<Item> copy;
  int n = other.Count();
  copy.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) copy.push_back({other.Strings(i), other.Objects(i)});
  items_ = std::move(copy);
  sorted_ = other.sorted_;
  case_sensitive_ = other.case_sensitive_;
  duplicates_ = other.duplicates_;
  separator_ = other.separator_;
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= static_cast<int>(items_.size()))
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

int TStringList::Compare(std::string_view a, std::string_view b) const {
  // The case-sensitive order is byte-wise, folded to -1, 0 or 1; otherwise CompareText, which
  // folds ASCII letters only, decides.
  if (case_sensitive_) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return CompareText(a, b);
}

std::string TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].text;
}

TStringList::Object TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].object;
}

void TStringList::SetStrings(int index, const std::string& s) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].text = s;
}

void TStringList::SetObjects(int index, Object obj) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].object = std::move(obj);
}

int TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const std::string& s, Object obj) {
  // An unsorted list appends at Count(); a sorted one takes Find's position instead. On an equal
  // entry dupIgnore returns that entry's index and adds nothing, dupError throws, and dupAccept
  // inserts in front of the equal entries.
  int index = Count();
  if (sorted_) {
    if (Find(s, index)) {
      if (duplicates_ == TDuplicates::dupIgnore) return index;
      if (duplicates_ == TDuplicates::dupError)
        throw EListError("String list does not allow duplicates");
    }
  }
  InsertObject(index, s, std::move(obj));
  return index;
}

void TStringList::Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(int index, const std::string& s, Object obj) {
  // Index may equal the count, to append; the item goes exactly there, with no sort order or
  // duplicates rule applied.
  if (index < 0 || index > static_cast<int>(items_.size()))
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  items_.insert(items_.begin() + index, Item{s, std::move(obj)});
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TStringList::Clear() { items_.clear(); }

void TStringList::Exchange(int a, int b) {
  CheckIndex(a);
  CheckIndex(b);
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
}

int TStringList::IndexOf(const std::string& s) const {
  if (sorted_) {
    int index = 0;
    // A sorted list is searched by Find; an unsorted one is scanned from the front, so the first
    // entry equal under the case rule wins.
    return Find(s, index) ? index : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (Compare(items_[i].text, s) == 0) return static_cast<int>(i);
  return -1;
}

bool TStringList::Find(const std::string& s, int& index) const {
  // Assumes items_ is in Compare order. On an equal hit, without dupAccept lo is set to the hit
  // and the loop ends there; with dupAccept the search continues to the leftmost equal entry. For
  // "b" in ["a","c"]: mid 0 gives lo 1, mid 1 gives hi 0, so index 1.
  int lo = 0, hi = static_cast<int>(items_.size()) - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = Compare(items_[static_cast<size_t>(mid)].text, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        if (duplicates_ != TDuplicates::dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.text, b.text) < 0; });
}

void TStringList::SetSorted(bool sorted) {
  // Only turning sorting on reorders the items; turning it off keeps the present order.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool cs) {
  if (cs == case_sensitive_) return;
  // The order depends on the case rule, so a sorted list is sorted again under the new one.
  case_sensitive_ = cs;
  if (sorted_) Sort();
}

std::string TStringList::Names(int index) const {
  // The text before the first separator; "a=b=c" gives "a", and an entry without a separator gives
  // "".
  std::string s = Strings(index);
  size_t p = s.find(separator_);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  // Everything after the first separator, so "a=b=c" gives "b=c"; no separator gives "".
  std::string s = Strings(index);
  size_t p = s.find(separator_);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  // A linear scan even on a sorted list; entries without a separator never match, and the name
  // part is compared under the case rule.
  int n = Count();
  for (int i = 0; i < n; ++i) {
    std::string s = Strings(i);
    size_t p = s.find(separator_);
    if (p != std::string::npos && Compare(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(std::string_view name, const std::string& value) {
  int i = IndexOfName(name);
  // An empty value deletes the named entry, if there is one; otherwise "name<sep>value" is added,
  // which in a sorted list goes through the sort and duplicates rules, or replaces the first
  // matching entry in place.
  std::string line = std::string(name) + separator_ + value;
  if (value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i < 0) {
    Add(line);
  } else {
    SetStrings(i, line);
  }
}

std::string TStringList::Text() const {
  std::string out;
  int n = Count();
  for (int i = 0; i < n; ++i) out += Strings(i) + "\r\n";
  return out;
}

void TStringList::SetText(std::string_view text) {
  // Each line goes through Add, so a sorted list orders the lines and applies its duplicates rule.
  // "a\n\nb" gives "a", "" and "b"; LF followed by CR counts as two breaks, and a final break adds
  // no empty line.
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t b = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    Add(std::string(text.substr(b, i - b)));
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

// ---- TGlobalStringList -------------------------------------------------------

int TGlobalStringList::Count() const {
  // Each override below holds lock_ for the whole base call; base methods call virtual members
  // such as Count, Strings, Find and Add, which lock again here, and the recursive mutex lets the
  // same thread re-enter.
  std::scoped_lock guard(lock_);
  return TStringList::Count();
}
std::string TGlobalStringList::Strings(int index) const {
  std::scoped_lock guard(lock_);
  return TStringList::Strings(index);
}
TStringList::Object TGlobalStringList::Objects(int index) const {
  std::scoped_lock guard(lock_);
  return TStringList::Objects(index);
}
void TGlobalStringList::SetStrings(int index, const std::string& s) {
  std::scoped_lock guard(lock_);
  TStringList::SetStrings(index, s);
}
void TGlobalStringList::SetObjects(int index, Object obj) {
  std::scoped_lock guard(lock_);
  TStringList::SetObjects(index, std::move(obj));
}
int TGlobalStringList::Add(const std::string& s) {
  std::scoped_lock guard(lock_);
  return TStringList::Add(s);
}
int TGlobalStringList::AddObject(const std::string& s, Object obj) {
  // The search for the place and the insertion form one step, so that two
  // threads adding at once cannot insert at the same stale index.
  std::scoped_lock guard(lock_);
  return TStringList::AddObject(s, std::move(obj));
}
void TGlobalStringList::Insert(int index, const std::string& s) {
  std::scoped_lock guard(lock_);
  TStringList::Insert(index, s);
}
void TGlobalStringList::InsertObject(int index, const std::string& s, Object obj) {
  std::scoped_lock guard(lock_);
  TStringList::InsertObject(index, s, std::move(obj));
}
void TGlobalStringList::Delete(int index) {
  std::scoped_lock guard(lock_);
  TStringList::Delete(index);
}
void TGlobalStringList::Clear() {
  std::scoped_lock guard(lock_);
  TStringList::Clear();
}
void TGlobalStringList::Exchange(int a, int b) {
  std::scoped_lock guard(lock_);
  TStringList::Exchange(a, b);
}
int TGlobalStringList::IndexOf(const std::string& s) const {
  std::scoped_lock guard(lock_);
  return TStringList::IndexOf(s);
}
bool TGlobalStringList::Find(const std::string& s, int& index) const {
  std::scoped_lock guard(lock_);
  return TStringList::Find(s, index);
}
void TGlobalStringList::Sort() {
  std::scoped_lock guard(lock_);
  TStringList::Sort();
}
std::string TGlobalStringList::Names(int index) const {
  std::scoped_lock guard(lock_);
  return TStringList::Names(index);
}
std::string TGlobalStringList::ValueFromIndex(int index) const {
  std::scoped_lock guard(lock_);
  return TStringList::ValueFromIndex(index);
}
int TGlobalStringList::IndexOfName(std::string_view name) const {
  std::scoped_lock guard(lock_);
  return TStringList::IndexOfName(name);
}
std::string TGlobalStringList::Values(std::string_view name) const {
  std::scoped_lock guard(lock_);
  return TStringList::Values(name);
}
void TGlobalStringList::SetValues(std::string_view name, const std::string& value) {
  std::scoped_lock guard(lock_);
  TStringList::SetValues(name, value);
}
std::string TGlobalStringList::Text() const {
  std::scoped_lock guard(lock_);
  return TStringList::Text();
}
void TGlobalStringList::SetText(std::string_view text) {
  std::scoped_lock guard(lock_);
  TStringList::SetText(text);
}
void TGlobalStringList::Assign(const TStringList& other) {
  // Copy the other list first (under its own lock when it has one), then
  // replace this one's content under this lock: no nesting of two list locks.
  TStringList copy;
  // Holding other's lock for the whole copy makes Count and every later read see one state; with a
  // lock per call, another thread could shrink other in between and make a read throw.
  if (auto* global = dynamic_cast<const TGlobalStringList*>(&other))
    global->WithLock([&] { copy.TStringList::Assign(other); });
  else
    copy.TStringList::Assign(other);
  std::scoped_lock guard(lock_);
  TStringList::Assign(copy);
}

// The settings steer every look-up and insertion, so they change only under
// the lock (turning sorting on also sorts the entries in the same step).
bool TGlobalStringList::Sorted() const {
  std::scoped_lock guard(lock_);
  return TStringList::Sorted();
}
void TGlobalStringList::SetSorted(bool sorted) {
  std::scoped_lock guard(lock_);
  TStringList::SetSorted(sorted);
}
bool TGlobalStringList::CaseSensitive() const {
  std::scoped_lock guard(lock_);
  return TStringList::CaseSensitive();
}
void TGlobalStringList::SetCaseSensitive(bool cs) {
  std::scoped_lock guard(lock_);
  TStringList::SetCaseSensitive(cs);
}
TDuplicates TGlobalStringList::Duplicates() const {
  std::scoped_lock guard(lock_);
  return TStringList::Duplicates();
}
void TGlobalStringList::SetDuplicates(TDuplicates d) {
  std::scoped_lock guard(lock_);
  TStringList::SetDuplicates(d);
}
char TGlobalStringList::NameValueSeparator() const {
  std::scoped_lock guard(lock_);
  return TStringList::NameValueSeparator();
}
void TGlobalStringList::SetNameValueSeparator(char c) {
  std::scoped_lock guard(lock_);
  TStringList::SetNameValueSeparator(c);
}

}  // namespace kuvo
