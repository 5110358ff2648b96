// Rule events and the exchange of values between client controls and the
// document model.
#include "ertEvents.h"

#include <utility>

#include "ServerUser.h"
#include "StrUtils.h"
#include "VarList.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Collection.h"

namespace kuvo {

// ---- TERTEvent -----------------------------------------------------------------------

void TERTEvent::ReadFromStream(TQorReader& reader) {
  EventName = reader.ReadString();
  EventText2 = reader.ReadString();
  EventText3 = reader.ReadString();
  // The read order must mirror WriteToStream. Example of the count check: count 10 with 30 bytes
  // left fails, because 30/4 = 7 < 10.
  const int32_t count = reader.ReadInteger();
  // A pair takes four bytes at least (two empty texts).
  if (count < 0 || static_cast<size_t>(count) > reader.BytesLeft() / 4)
    throw EReadError("Stream read error: " + std::to_string(count) + " client values in a rule event");
  // Values are cleared only after the count passes its check; a read error inside the loop leaves
  // them partly filled.
  Values.clear();
  Values.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    // Value and Received are not part of the stream, so every record read starts as not received.
    TGUIValueRecord record;
    record.ControlName = reader.ReadString();
    record.PropertyName = reader.ReadString();
    Values.push_back(std::move(record));
  }
}

void TERTEvent::WriteToStream(TQorWriter& writer) const {
  WriteFilerString(writer, EventName);
  WriteFilerString(writer, EventText2);
  WriteFilerString(writer, EventText3);
  // The count is written as an Integer, which ReadInteger reads back.
  writer.WriteInteger(static_cast<int64_t>(Values.size()));
  for (const TGUIValueRecord& v : Values) {
    WriteFilerString(writer, v.ControlName);
    WriteFilerString(writer, v.PropertyName);
  }
}

std::string TERTEvent::CallbackName() const {
  // Example: "btnOk.Click" becomes "btnOk_Click".
  std::string name = EventName;
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

TERTEvent* TertEvents::Add(std::unique_ptr<TERTEvent> event) {
  items_.push_back(std::move(event));
  return items_.back().get();
}

TERTEvent* TertEvents::GetItem(int index) const {
  if (index < 0 || index >= Count()) throw EListError("Index " + std::to_string(index) + " out of bounds");
  return items_[static_cast<size_t>(index)].get();
}

// ---- client values into the tree ------------------------------------------------------

void ApplyGUIValues(const std::vector<TGUIValueRecord>& values, To3Application& application, bool currentOnly,
                    const TErtLogSink& log) {
  To3Object* current = application.CurrentObject();
  if (!current) return;
  To3Object* found = nullptr;
  for (const TGUIValueRecord& record : values) {
    if (record.ControlName.empty() || !record.Received) continue;
    // Consecutive records naming one control (compared with SameText) reuse the object found for
    // the previous record instead of searching again.
    if (!found || !SameText(found->ControlName(), record.ControlName)) {
      found = current->FindByControlName(record.ControlName);
      // The whole tree is searched only when the current object's subtree has no match and
      // currentOnly is false.
      if (!found && !currentOnly) found = application.FindByControlName(record.ControlName);
    }
    if (!found) continue;
    const std::string o3Property = GetO3PropertyForGUIProperty(found->ControlType(), record.PropertyName);
    if (o3Property.empty()) continue;
    try {
      // Only EConvertError is caught; any other exception from the setter stops the loop and
      // leaves this function.
      To3Application::SetPropertyByName(found, o3Property, record.Value);
    } catch (const EConvertError& e) {
      if (log) log(1, "GUI value " + record.ControlName + "." + record.PropertyName + " not applied: " + e.what());
    }
  }
}

// ---- values and names of a subtree -----------------------------------------------------

namespace {

// Visits the subtree in order (each object before its children), a
// collection by its selected item only; iterative, so the depth of the tree
// does not reach the stack.
template <class Visit>
void WalkGUIObjects(To3Object* object, Visit visit) {
  // A null start object is popped and skipped, so nothing is visited.
  std::vector<To3Object*> stack{object};
  while (!stack.empty()) {
    To3Object* o = stack.back();
    stack.pop_back();
    if (!o) continue;
    // The collection itself is never visited; its selected item takes its place, and a null
    // selection is skipped on the next pop.
    if (auto* collection = dynamic_cast<To3Collection*>(o)) {
      stack.push_back(collection->SelectedItem());
      continue;
    }
    visit(*o);
    // Children are pushed in reverse, so the first child is popped first and the visiting order
    // stays the children's order.
    for (auto it = o->Children().rbegin(); it != o->Children().rend(); ++it) stack.push_back(*it);
  }
}

// "ClientProperty=O3Property" split at the first "=".
std::pair<std::string_view, std::string_view> SplitLine(std::string_view line) {
  // Example: "Text=Caption" gives {"Text", "Caption"}; a line without "=" gives the whole line and
  // an empty second part.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {line, {}};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

}  // namespace

void CollectGUIValues(To3Object* object, TVarList& values) {
  WalkGUIObjects(object, [&values](To3Object& o) {
    const bool combo = SameText(o.ControlType(), "Te3_CComboBox");
    for (const std::string& line : GetGUIPropertyMapLines(o.ControlType())) {
      auto [client, o3] = SplitLine(line);
      if (combo && SameText(o3, "Content")) continue;
      // The value is read as a string property, with "" when the object has none.
      values.Add(o.ControlName() + "." + std::string(client), Variant(GetStringPropertyDef(&o, o3, "")));
    }
    for (const TO3RulePropertyEntry& e : o.RuleProperties()) {
      auto* p = dynamic_cast<TertProperty*>(e.property);
      // Only TertProperty entries whose mapping row is shown in the client are added.
      if (!p || !p->MappingRow || !p->MappingRow->IsShownInClient()) continue;
      values.Add(p->GetObjectPropertyPath(), Variant(p->GetValueText()));
    }
  });
}

std::vector<std::string> GetGUIValueNames(To3Object* object) {
  std::vector<std::string> names;
  WalkGUIObjects(object, [&names](To3Object& o) {
    for (const std::string& line : GetGUIPropertyMapLines(o.ControlType()))
      names.push_back(o.ControlName() + "." + std::string(SplitLine(line).first));
  });
  return names;
}

// Children are counted afresh at each step: a manager's refresh may change
// the list it is part of.
void RefreshObjectManagers(To3Object* object) {
  if (!object) return;
  // Each entry holds a parent and the index of the next child of it to handle.
  std::vector<std::pair<To3Object*, int>> stack{{object, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    // ChildCount is read anew each step, so children added or removed by a refresh are taken into
    // account.
    if (next >= parent->ChildCount()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before emplace_back, which may move the stack's elements; parent and next
    // are not used after it in this step.
    To3Object* child = parent->GetChild(next++);
    // A child with a manager is refreshed, and its own children are not descended into.
    if (TCustomManager* manager = child->Manager())
      manager->Refresh(child);
    else
      stack.emplace_back(child, 0);
  }
}

// ---- one computed value to the client ---------------------------------------------------

void SendRulePropertyToGUI(TertProperty& property, TServerUser* session, const To3Application* application) {
  if (!property.MappingRow || !property.MappingRow->IsShownInClient()) return;
  if (To3Object* owner = property.OwnerObject()) {
    // Values of collections and collection items are never sent.
    if (owner->InheritsFrom(To3Collection::StaticClassInfo()) ||
        owner->InheritsFrom(To3CollectionItem::StaticClassInfo()))
      return;
  }
  const TertEngine& engine = property.Engine();
  const std::string path = property.GetObjectPropertyPath();
  To3Object* bound = property.BoundObject();
  if (!bound) {
    if (engine.LogsAt(4))
      engine.Log(4, "Saving Break in GUI: " + property.Name + "(" + path + "), doesn't exist in BO tree");
    return;
  }
  if (!GetTemplateName(bound).empty()) {
    if (engine.LogsAt(4))
      engine.Log(4, "Saving Break in GUI: " + property.Name + "(" + path + ") this is child of template");
    return;
  }
  const To3Object* current = application ? application->CurrentObject() : nullptr;
  // Example: the bound object and the current object have different instance roots that share one
  // name; this is treated as another instance of the same template, and the value is dropped.
  if (current && bound->InstanceRoot() && current->InstanceRoot() &&
      bound->InstanceRoot() != current->InstanceRoot() &&
      bound->InstanceRoot()->Name() == current->InstanceRoot()->Name())
    return;  // a value of another instance than the one the client shows
  if (property.Value.IsEmpty()) {
    if (engine.LogsAt(2)) engine.Log(2, "Trying to save Empty Value in GUI pr: " + path);
    return;
  }
  std::string text = property.GetValueText();
  if (engine.LogsAt(4))
    engine.Log(4, "Save GUI value: " + ERTValueToLogText(Variant(text)) + " GUIID: " + path + " Element: " +
                      property.Name);
  // Without a session or a control name, the value is only logged, not queued.
  if (session && !property.ControlName.empty()) session->SetOutputStr(path, std::move(text));
}

// ---- the handler of a rule event ----------------------------------------------------------

void OnRuleEvent(TServerUser& user, TERTFactory* factory, TERTEvent& event) {
  if (!factory || !factory->Application()) return;
  To3Application& app = *factory->Application();
  const TertEngine& engine = factory->Engine();
  if (app.InitializingEntity()) {
    if (engine.LogsAt(4)) engine.Log(4, "GUI Event: " + event.EventName + " is skipped bacause initializing new Entity");
    return;
  }
  for (TGUIValueRecord& record : event.Values) {
    const std::string name = record.ControlName + "." + record.PropertyName;
    // GetInput is called for every record, including those then found missing from the input.
    const Variant value = user.GetInput(name);  // logs a missing value
    // Received tells apart a value sent as "" from one not sent at all; ApplyGUIValues skips the
    // latter.
    record.Received = user.Input().IndexOf(name) >= 0;
    record.Value = record.Received ? VarToStr(value) : std::string();
  }
  // currentOnly is false, so controls outside the current object's subtree can also be set; the
  // lambda forwards ApplyGUIValues' log lines to the engine log.
  if (app.CurrentObject())
    ApplyGUIValues(event.Values, app, false,
                   [&engine](int level, const std::string& text) { engine.Log(level, text); });
}

}  // namespace kuvo
