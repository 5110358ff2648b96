// The session's part after every event (the rule re-run) and the two-step
// transfer of the client's control values into the document model.
#include <stdexcept>
#include <utility>
#include <vector>

#include "AppLog.h"
#include "DataBaseClass.h"
#include "SessionGuard.h"
#include "User.h"
#include "ValidationsManager.h"
#include "ertEvents.h"
#include "ertFactory.h"
#include "o3Application.h"

namespace kuvo {

namespace {

constexpr const char* kGUIValuesEvent = "GUIDataToBO_OnDone";

// "<control>.<property>" split at the first "."; a name without "." gives a
// record with empty texts (which applies nothing).
TGUIValueRecord ValueRecord(const std::string& name, const Variant& value) {
  TGUIValueRecord record;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return record;
  record.ControlName = name.substr(0, dot);
  record.PropertyName = name.substr(dot + 1);
  record.Value = VarToStr(value);
  record.Received = true;
  return record;
}

}  // namespace

void TUser::DispatchEvent(const std::string& name) {
  // A connection opened again since the last event, or during this one,
  // takes its locks again at once: one another session took meanwhile
  // leaves this session read-only with the lock box.
  RetakeFormLocks();
  try {
    TServerUser::DispatchEvent(name);
  } catch (...) {
    RetakeFormLocks();
    throw;
  }
  RetakeFormLocks();
  // A save whose commit got no answer is told once the connection is open
  // again (the event's own database work opened it).
  if (DataBaseClass) DataBaseClass->TellUnknownSave(*this, false);
  // The event may have logged out (freeing the model) or replaced the model.
  if (!Factory || !Factory->RulesActive() || !Application || !Application->GetModified()) return;
  Factory->Engine().RecalculateAfterEvent(name);
  Factory->PushChangedValues();
  if (ValidationsManager) ValidationsManager->SetRefreshEnabled(true);
  if (To3Object* validations = Factory->ValidationObject()) validations->DoChange(validations, kO3PropertyChanged);
  Application->SetModified(false);
  RulesChanged = true;
}

void TUser::RequestGUIValues(To3Object* collection, const std::string& doneEvent) {
  GUIValuesDoneEvent = doneEvent;
  if (!collection) {
    SetOutput("Client._Callback", Variant::Array({Variant(std::string(kGUIValuesEvent))}));
    return;
  }
  std::string names;
  for (const std::string& n : GetGUIValueNames(collection)) names += n + "\r\n";
  SetOutput("Client._GetValues",
            Variant::Array({Variant(std::string(kGUIValuesEvent)), Variant(std::move(names))}));
}

void TUser::GUIDataToBO(TServerUser& /*user*/) {
  std::vector<TGUIValueRecord> values;
  try {
    const TEventInput& input = Input();
    values.reserve(static_cast<size_t>(input.Count()));
    for (int i = 0; i < input.Count(); ++i) values.push_back(ValueRecord(std::string(input.Names(i)), input.Values(i)));
  } catch (...) {
    const std::string message = CurrentExceptionMessage();
    LogAppError("GUIDataToBO", message);
    throw std::runtime_error(message);
  }
  // A read-only session shows the application; client values change nothing.
  if (Application && !SessionReadOnly()) {
    ApplyGUIValues(values, *Application, false);
  } else if (Application) {
    LogAppError("GUIDataToBO", "The values of a read-only session were not applied.");
  }
  SetOutput("Client._Callback", Variant::Array({Variant(GUIValuesDoneEvent)}));
}

}  // namespace kuvo
