#pragma once
// The tree stream: an object tree in component-stream values (Filer.h). Each
// object's record stands at its first reference: a reference is False for
// none, or True, the object's stream id and, the first time, its class name
// and its record. The root's record comes first, with id 0; the records nest
// as the tree does (children inside their parent's record).
//
// A record (To3Object::WriteToStream): the character "1"; Booleans ReadOnly,
// Visible, Enabled; texts Name, Content, ControlName, ControlType, Value;
// a reference to InstanceRoot; a list of references to the children; a list
// of (rule-property number, short name) pairs. Subclasses append their own
// fields after the base record.
//
// Reading is defensive: a stream that is truncated, names a class that is
// not a registered document-model class, refers to a rule property or an
// object it does not hold, makes an object the child of two parents or of
// itself, nests deeper than kMaxTreeDepth or leaves an object outside the
// tree raises ETreeStreamError with the byte position. Objects read but not
// yet in the tree are freed then; the tree read so far must be discarded by
// the caller (ReadTreeStream does so).
//
// Neither class is synchronised; a writer or reader serves one tree.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DateUtils.h"
#include "Filer.h"
#include "o3Object.h"

namespace kuvo {

// A tree stream that cannot be read; what() names the position as well.
class ETreeStreamError : public EReadError {
 public:
  ETreeStreamError(const std::string& message, size_t position);
  const std::string& Message() const { return message_; }
  size_t Position() const { return position_; }

 private:
  std::string message_;
  size_t position_;
};

class To3TreeWriter {
 public:
  explicit To3TreeWriter(TQorWriter& writer) : writer_(writer) {}
  To3TreeWriter(const To3TreeWriter&) = delete;
  To3TreeWriter& operator=(const To3TreeWriter&) = delete;

  TQorWriter& Writer() { return writer_; }
  // Writes root's whole tree: every stream id of it reset, root id 0, then
  // its record. EWriteError when the tree nests deeper than kMaxTreeDepth.
  void WriteRoot(To3Object& root);
  // The number of ids given out (the next id).
  int32_t StreamCounter() const { return static_cast<int32_t>(written_.size()); }
  // The id object got in this stream, or -1 when its record is not written.
  int32_t WrittenId(const To3Object& object) const;

 private:
  friend class To3Object;

  TQorWriter& writer_;
  std::vector<const To3Object*> written_;  // by stream id
  int depth_ = 0;
};

class To3TreeReader {
 public:
  // properties: the rule engine's list that rule-property numbers refer to
  // (none: every number is out of bounds). Both outlive the reader.
  To3TreeReader(TQorReader& reader, const IRulePropertyIndex* properties);
  ~To3TreeReader();
  To3TreeReader(const To3TreeReader&) = delete;
  To3TreeReader& operator=(const To3TreeReader&) = delete;

  TQorReader& Reader() { return reader_; }
  // A date value that names a day of the years 1 to 9999; any other fails
  // the read (it could not be shown nor written as text).
  TDateTime ReadDate();
  // Reads root's record into root (id 0) with the whole tree below it.
  // ETreeStreamError on any fault (see the file comment).
  void ReadRoot(To3Object& root);
  // The objects read so far in id order (the root first).
  const std::vector<To3Object*>& Objects() const { return objects_; }
  To3Application* Root() const { return root_; }

  // The rule property of a number read from the stream.
  TertPropertyBase* RuleProperty(int32_t number) const;
  // Reads a child reference of parent and appends the child to it.
  void ReadChild(To3Object& parent);
  // Takes an object read from this stream that no child list holds into the
  // caller's keeping (for owners other than a child list). nullptr when the
  // reader does not keep it.
  std::unique_ptr<To3Object> TakeObject(To3Object* object);
  // Raises ETreeStreamError with message at the current position.
  [[noreturn]] void Fail(const std::string& message) const;

  // A step that may free objects of the stream (the CH/LI merge of a states
  // list) waits until nothing read later can name them: ReadRoot runs the
  // steps after the whole tree, or, while held, the caller runs them once
  // everything that refers to the tree (the rule properties) is read. A
  // failed read drops them.
  void Defer(std::function<void()> step) { deferred_.push_back(std::move(step)); }
  void HoldDeferred() { hold_deferred_ = true; }
  void RunDeferred();

 private:
  friend class To3Object;
  To3Object* ReadRef(To3Object* parent, int32_t* idOut);
  void CheckNewParent(To3Object& object, int32_t id, To3Object& parent) const;
  void CheckComplete(To3Object& root) const;
  void FreeKept();

  TQorReader& reader_;
  const IRulePropertyIndex* properties_;
  To3Application* root_ = nullptr;
  std::vector<To3Object*> objects_;                   // by id
  std::vector<std::unique_ptr<To3Object>> kept_;      // by id; objects in no child list yet
  int depth_ = 0;
  std::vector<std::function<void()>> deferred_;
  bool hold_deferred_ = false;
};

// The stream of root's whole tree.
std::string WriteTreeStream(To3Object& root);

// Frees a tree read from a stream without handing its rule properties back
// to the rule engine (which still owns them).
void DiscardReadTree(std::unique_ptr<To3Object> root);

// Reads a stream whose root record is of class T into a new T; nothing of it
// is kept when reading fails (ETreeStreamError).
template <class T>
std::unique_ptr<T> ReadTreeStream(std::string_view data, const IRulePropertyIndex* properties = nullptr) {
  auto root = std::make_unique<T>();
  try {
    TQorReader in(data);
    To3TreeReader reader(in, properties);
    reader.ReadRoot(*root);
  } catch (...) {
    DiscardReadTree(std::move(root));
    throw;
  }
  return root;
}

}  // namespace kuvo
