#pragma once
// String lists in the manner of the class library's TStringList: texts with an
// optional object each, optional sorting, duplicates handling, "name=value"
// look-ups. TStringListExt fixes "=" as the separator; TGlobalStringList adds
// a lock of its own for process-wide caches.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
 public:
  using Object = std::shared_ptr<void>;

  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList& other);
  TStringList& operator=(const TStringList& other);

  virtual int Count() const { return static_cast<int>(items_.size()); }
  virtual std::string Strings(int index) const;
  virtual Object Objects(int index) const;
  virtual void SetStrings(int index, const std::string& s);
  virtual void SetObjects(int index, Object obj);

  virtual int Add(const std::string& s);
  virtual int AddObject(const std::string& s, Object obj);
  virtual void Insert(int index, const std::string& s);
  virtual void InsertObject(int index, const std::string& s, Object obj);
  virtual void Delete(int index);
  virtual void Clear();
  virtual void Exchange(int a, int b);
  virtual int IndexOf(const std::string& s) const;
  // Binary search on a sorted list: true when found; index is the position
  // found or the position where s would be inserted.
  virtual bool Find(const std::string& s, int& index) const;
  virtual void Sort();

  virtual bool Sorted() const { return sorted_; }
  virtual void SetSorted(bool sorted);
  virtual bool CaseSensitive() const { return case_sensitive_; }
  virtual void SetCaseSensitive(bool cs);
  virtual TDuplicates Duplicates() const { return duplicates_; }
  virtual void SetDuplicates(TDuplicates d) { duplicates_ = d; }
  virtual char NameValueSeparator() const { return separator_; }
  virtual void SetNameValueSeparator(char c) { separator_ = c; }

  // Name-value access ("name=value" entries).
  virtual std::string Names(int index) const;
  virtual std::string ValueFromIndex(int index) const;
  virtual int IndexOfName(std::string_view name) const;
  virtual std::string Values(std::string_view name) const;
  virtual void SetValues(std::string_view name, const std::string& value);

  // Lines joined with CR LF after each; setting splits at CR LF, CR or LF.
  virtual std::string Text() const;
  virtual void SetText(std::string_view text);
  virtual void Assign(const TStringList& other);

 protected:
  struct Item {
    std::string text;
    Object object;
  };
  int Compare(std::string_view a, std::string_view b) const;
  void CheckIndex(int index) const;
  std::vector<Item> items_;

 private:
  bool sorted_ = false;
  bool case_sensitive_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
  char separator_ = '=';
};

// "=" as name-value separator; nothing else changes.
class TStringListExt : public TStringList {};

// A string list whose every operation takes the list's own lock, so threads
// may share it. Callers that need a compound step (look up, then add) run it
// inside WithLock; the lock is recursive because such a step calls the list's
// own locking operations again.
class TGlobalStringList : public TStringList {
 public:
  TGlobalStringList() = default;

  int Count() const override;
  std::string Strings(int index) const override;
  Object Objects(int index) const override;
  void SetStrings(int index, const std::string& s) override;
  void SetObjects(int index, Object obj) override;
  int Add(const std::string& s) override;
  int AddObject(const std::string& s, Object obj) override;
  void Insert(int index, const std::string& s) override;
  void InsertObject(int index, const std::string& s, Object obj) override;
  void Delete(int index) override;
  void Clear() override;
  void Exchange(int a, int b) override;
  int IndexOf(const std::string& s) const override;
  bool Find(const std::string& s, int& index) const override;
  void Sort() override;
  std::string Names(int index) const override;
  std::string ValueFromIndex(int index) const override;
  int IndexOfName(std::string_view name) const override;
  std::string Values(std::string_view name) const override;
  void SetValues(std::string_view name, const std::string& value) override;
  std::string Text() const override;
  void SetText(std::string_view text) override;
  void Assign(const TStringList& other) override;
  bool Sorted() const override;
  void SetSorted(bool sorted) override;
  bool CaseSensitive() const override;
  void SetCaseSensitive(bool cs) override;
  TDuplicates Duplicates() const override;
  void SetDuplicates(TDuplicates d) override;
  char NameValueSeparator() const override;
  void SetNameValueSeparator(char c) override;

  template <typename F>
  auto WithLock(F&& f) const {
    std::scoped_lock guard(lock_);
    return f();
  }

 private:
  mutable std::recursive_mutex lock_;  // guards items_ and the list settings
};

}  // namespace kuvo
