// The tree stream: object records and references, and the reader's guards.
#include <algorithm>
#include <utility>

#include "DateUtils.h"
#include "Errors.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Stream.h"

namespace kuvo {

ETreeStreamError::ETreeStreamError(const std::string& message, size_t position)
    : EReadError(message + " (at byte " + std::to_string(position) + ")"),
      message_(message),
      position_(position) {}

// ---- writing ------------------------------------------------------------------

int32_t To3TreeWriter::WrittenId(const To3Object& object) const {
  const int32_t id = object.UniqueTreeID();
  if (id >= 0 && static_cast<size_t>(id) < written_.size() && written_[id] == &object) return id;
  return -1;
}

void To3TreeWriter::WriteRoot(To3Object& root) {
  root.ResetStreamIds();
  written_.assign(1, &root);
  root.SetUniqueTreeID(0);
  depth_ = 1;
  root.WriteToStream(*this);
  depth_ = 0;
}

std::string WriteTreeStream(To3Object& root) {
  TQorWriter out;
  To3TreeWriter writer(out);
  writer.WriteRoot(root);
  return out.TakeData();
}

void To3Object::WriteObjectRef(To3Object* object, To3TreeWriter& writer) {
  TQorWriter& out = writer.Writer();
  if (!object) {
    out.WriteBoolean(false);
    return;
  }
  out.WriteBoolean(true);
  // An id counts only when this stream gave it; a stale one from an earlier
  // stream would point at another record.
  if (const int32_t id = writer.WrittenId(*object); id >= 0) {
    out.WriteInteger(id);
    return;
  }
  if (writer.depth_ >= kMaxTreeDepth)
    throw EWriteError("The object tree nests deeper than " + std::to_string(kMaxTreeDepth) + " levels");
  const auto id = static_cast<int32_t>(writer.written_.size());
  writer.written_.push_back(object);
  object->SetUniqueTreeID(id);
  out.WriteInteger(id);
  WriteFilerString(out, object->ClassName());
  ++writer.depth_;
  object->WriteToStream(writer);
  --writer.depth_;
}

void To3Object::WriteToStream(To3TreeWriter& writer) {
  TQorWriter& out = writer.Writer();
  out.WriteChar('1');
  out.WriteBoolean(read_only_);
  out.WriteBoolean(visible_);
  out.WriteBoolean(enabled_);
  WriteFilerString(out, name_);
  WriteFilerString(out, content_);
  WriteFilerString(out, control_name_);
  WriteFilerString(out, control_type_);
  WriteFilerString(out, GetValue());
  WriteObjectRef(instance_root_, writer);
  out.WriteListBegin();
  for (To3Object* c : children_) WriteObjectRef(c, writer);
  out.WriteListEnd();
  out.WriteListBegin();
  for (const TO3RulePropertyEntry& e : rule_properties_) {
    out.WriteInteger(e.property->Number());
    WriteFilerString(out, e.property->PropertyName());
  }
  out.WriteListEnd();
}

// ---- reading --------------------------------------------------------------------

To3TreeReader::To3TreeReader(TQorReader& reader, const IRulePropertyIndex* properties)
    : reader_(reader), properties_(properties) {}

To3TreeReader::~To3TreeReader() { FreeKept(); }

TDateTime To3TreeReader::ReadDate() {
  const TDateTime date = reader_.ReadDate();
  try {
    DecodeDateTime(date);
  } catch (const EConvertError&) {
    Fail("Date out of range");
  }
  return date;
}

void To3TreeReader::Fail(const std::string& message) const {
  throw ETreeStreamError(message, reader_.Position());
}

// Objects that never reached the tree, with what they hold. Their rule
// properties (and those of their children and templates) stay with the rule
// engine, which owns them.
void To3TreeReader::FreeKept() {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (!*it) continue;
    std::vector<To3Object*> stack{it->get()};
    while (!stack.empty()) {
      To3Object* o = stack.back();
      stack.pop_back();
      o->ClearRulePropertyEntries();
      stack.insert(stack.end(), o->Children().begin(), o->Children().end());
      if (auto* c = dynamic_cast<To3CustomCollection*>(o))
        for (int i = 0; i < c->TemplateCount(); ++i) stack.push_back(c->GetTemplate(i));
    }
    it->reset();
  }
  kept_.clear();
}

void To3TreeReader::ReadRoot(To3Object& root) {
  root_ = dynamic_cast<To3Application*>(&root);
  if (!root_) root_ = root.Root();
  objects_.assign(1, &root);
  kept_.clear();
  kept_.emplace_back();  // the root belongs to the caller
  depth_ = 1;
  try {
    root.ReadFromStream(*this);
    CheckComplete(root);
  } catch (const ETreeStreamError&) {
    FreeKept();
    deferred_.clear();
    throw;
  } catch (const EKuvoError& e) {
    const size_t at = reader_.Position();
    FreeKept();
    deferred_.clear();
    throw ETreeStreamError(e.what(), at);
  } catch (...) {
    FreeKept();
    deferred_.clear();
    throw;
  }
  depth_ = 0;
  if (!hold_deferred_) RunDeferred();
}

void To3TreeReader::RunDeferred() {
  std::vector<std::function<void()>> steps;
  steps.swap(deferred_);
  // The objects named so far may go now: the reader forgets them all.
  if (!steps.empty()) objects_.clear();
  for (auto& step : steps) step();
}

// Every object read is in the tree, and the tree is no deeper than allowed
// (objects met first as another object's InstanceRoot join it later, which
// the nesting of the records alone does not bound). An object's
// InstanceRoot is the object itself or one of its ancestors: nothing keeps
// any other object from going first and leaving it pointing at freed memory.
void To3TreeReader::CheckComplete(To3Object& root) const {
  for (size_t id = 0; id < kept_.size(); ++id)
    if (kept_[id]) Fail("Object " + std::to_string(id) + " is not part of the tree");
  std::vector<std::pair<const To3Object*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [object, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxTreeDepth)
      Fail("The object tree nests deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    for (const To3Object* c : object->Children()) stack.emplace_back(c, depth + 1);
  }
  for (size_t id = 0; id < objects_.size(); ++id) {
    const To3Object* o = objects_[id];
    const To3Object* instanceRoot = o->instance_root_;
    if (!instanceRoot || instanceRoot == o) continue;
    const To3Object* a = o->parent_;
    for (int depth = 0; a && a != instanceRoot && depth <= kMaxTreeDepth; ++depth) a = a->parent_;
    if (a != instanceRoot) Fail("Object " + std::to_string(id) + " has an instance root outside its ancestors");
  }
}

TertPropertyBase* To3TreeReader::RuleProperty(int32_t number) const {
  const int count = properties_ ? properties_->Count() : 0;
  if (number < 0 || number >= count) Fail("Index " + std::to_string(number) + " out of bounds");
  return properties_->Item(number);
}

std::unique_ptr<To3Object> To3TreeReader::TakeObject(To3Object* object) {
  for (auto& k : kept_)
    if (k && k.get() == object) return std::move(k);
  return nullptr;
}

// The root belongs to the caller and may stand nowhere below another object;
// any other object joins one child list or template list at most and never
// below itself.
// (Parent links always form a forest: each new link is checked here.)
void To3TreeReader::CheckNewParent(To3Object& object, int32_t id, To3Object& parent) const {
  if (&object == objects_[0]) Fail("Object 0 is the root of the tree");
  // The reader keeps every object read that no child list or template list
  // has taken yet.
  if (object.listed_in_ || !kept_[static_cast<size_t>(id)])
    Fail("Object " + std::to_string(id) + " is the child of another object already");
  for (const To3Object* p = &parent; p; p = p->parent_)
    if (p == &object) Fail("Object " + std::to_string(id) + " would become its own descendant");
}

To3Object* To3TreeReader::ReadRef(To3Object* parent, int32_t* idOut) {
  if (!reader_.ReadBoolean()) return nullptr;
  const int32_t id = reader_.ReadInteger();
  if (id >= 0 && static_cast<size_t>(id) < objects_.size()) {
    To3Object* object = objects_[id];
    if (parent) {
      CheckNewParent(*object, id, *parent);
      object->parent_ = parent;
    }
    if (idOut) *idOut = id;
    return object;
  }
  const std::string className = reader_.ReadString();
  const TO3ClassRef* cls = FindO3Class(className);
  if (!cls) Fail("Class " + className + " not found");
  if (!cls->create) Fail("Class " + className + " is not a document-model class");
  if (depth_ >= kMaxTreeDepth)
    Fail("Objects nested deeper than " + std::to_string(kMaxTreeDepth) + " levels");
  std::unique_ptr<To3Object> made = cls->create();
  To3Object* object = made.get();
  object->root_ = root_;
  const auto newId = static_cast<int32_t>(objects_.size());
  objects_.push_back(object);
  kept_.push_back(std::move(made));
  if (parent) object->parent_ = parent;
  ++depth_;
  object->ReadFromStream(*this);
  --depth_;
  if (idOut) *idOut = newId;
  return object;
}

void To3TreeReader::ReadChild(To3Object& parent) {
  int32_t id = -1;
  To3Object* child = ReadRef(&parent, &id);
  if (!child) return;
  parent.AddChild(child);
  child->root_ = parent.root_;
  if (kept_[id].get() == child) kept_[id].release();  // the parent owns it now
}

To3Object* To3Object::ReadObjectRef(To3TreeReader& reader, To3Object* parent) {
  return reader.ReadRef(parent, nullptr);
}

void To3Object::ReadFromStream(To3TreeReader& reader) {
  TQorReader& in = reader.Reader();
  if (in.ReadChar() != '1') reader.Fail("Stream read error");
  read_only_ = in.ReadBoolean();
  visible_ = in.ReadBoolean();
  enabled_ = in.ReadBoolean();
  name_ = in.ReadString();
  content_ = in.ReadString();
  control_name_ = in.ReadString();
  SetControlType(in.ReadString());
  SetValue(in.ReadString());
  instance_root_ = ReadObjectRef(reader, nullptr);
  in.ReadListBegin();
  while (!in.EndOfList()) reader.ReadChild(*this);
  in.ReadListEnd();
  in.ReadListBegin();
  while (!in.EndOfList()) {
    const int32_t number = in.ReadInteger();
    const std::string name = in.ReadString();
    AddRuleProperty(name, reader.RuleProperty(number));
  }
  in.ReadListEnd();
}

void DiscardReadTree(std::unique_ptr<To3Object> root) {
  if (!root) return;
  std::vector<To3Object*> stack{root.get()};
  while (!stack.empty()) {
    To3Object* o = stack.back();
    stack.pop_back();
    o->ClearRulePropertyEntries();
    for (To3Object* c : o->Children()) stack.push_back(c);
  }
  root.reset();
}

}  // namespace kuvo
