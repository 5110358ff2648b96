#pragma once
// Rule events and client values: values move between the client's controls
// and the document model. A rule event of the rule file names a client
// control event ("<control>.<event>") and the client values that come with
// it; when the client raises it, the values are read from the event's INPUT
// and written into the o3 objects, which starts the recalculation. The
// other way, the values of a subtree are collected as pairs named
// "<control name>.<control property>", managers refresh their panels and
// computed rule values are sent to the client.
//
// Ownership: a TertEvents list owns its events; an event owns its value
// records. Thread safety: used only under the session's lock (REQUIRES:
// session lock held, for every function here).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Filer.h"
#include "ertProperty.h"

namespace kuvo {

class TERTFactory;
class TServerUser;
class TVarList;
class To3Application;

// One client value of a rule event. Value is the text received with the
// last event; Received tells whether the event's INPUT carried it at all
// (a value the client did not send is never applied: applying it as ""
// would clear what the user entered).
struct TGUIValueRecord {
  std::string ControlName;
  std::string PropertyName;
  std::string Value;
  bool Received = false;
};

class TERTEvent {
 public:
  std::vector<TGUIValueRecord> Values;
  // "<control name>.<client event>", as the client reports it.
  std::string EventName;
  // Carried by the rule file and written back; evaluated nowhere.
  std::string EventText2;
  std::string EventText3;

  // Three texts, an Integer count, then count pairs of texts (control name,
  // property name). The count is checked against the bytes left before
  // anything is made; EReadError for a record that cannot be read.
  void ReadFromStream(TQorReader& reader);
  void WriteToStream(TQorWriter& writer) const;
  // The name of the session handler: EventName with every "." as "_".
  std::string CallbackName() const;
};

// The owning list of a rule engine's events.
class TertEvents {
 public:
  TERTEvent* Add(std::unique_ptr<TERTEvent> event);
  // EListError "Index <i> out of bounds" outside 0..Count-1.
  TERTEvent* GetItem(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TERTEvent>> items_;
};

// Writes the received values into the tree: each record's object is found
// by its control name (in the current object's subtree first and, unless
// currentOnly, then in the whole tree; one search for consecutive records of
// one control) and the o3 property mapped to the record's client property
// for the object's control type is set from the text. Records with an empty
// control name, that were not received, whose control is not found or
// whose property is not mapped are skipped; so is a value that does not
// convert to its property (logged at level 1 when log is set), and the
// records after it are still applied. Nothing without a current object.
void ApplyGUIValues(const std::vector<TGUIValueRecord>& values, To3Application& application, bool currentOnly,
                    const TErtLogSink& log = {});

// Appends "<control name>.<client property>" entries with the values of the
// object's subtree: per object the GUI property map's lines for its control
// type (a "Te3_CComboBox" without its "Content" line), then its rule
// properties that the client shows, then its children; a collection is
// represented by its selected item only. Nothing for nullptr.
void CollectGUIValues(To3Object* object, TVarList& values);
// The names CollectGUIValues would give by the map's lines (no rule
// properties; a combo box keeps its "Content" line).
std::vector<std::string> GetGUIValueNames(To3Object* object);
// For each child of object in order: its manager refreshes it, or, without a
// manager, its own children are visited the same way. Nothing for nullptr.
void RefreshObjectManagers(To3Object* object);
// Queues one computed value for the client (OUTPUT "<control>.<property>"),
// unless the client does not show it, it belongs to no object, to a
// template, to another instance of the template the client shows, or is
// Empty (each logged as the rule-engine log says). session may be nullptr
// (nothing is queued).
void SendRulePropertyToGUI(TertProperty& property, TServerUser* session, const To3Application* application);
// The handler of a rule event that the client raised: reads the event's
// values from INPUT and applies them (see ApplyGUIValues). Nothing without
// a factory; only a log line while the application initialises an entity.
void OnRuleEvent(TServerUser& user, TERTFactory* factory, TERTEvent& event);

}  // namespace kuvo
