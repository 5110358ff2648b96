#pragma once
// To3StatesPanelManager: drives one designated-states panel of a filing form
// for one session. It reads the selectable states through the process-wide
// states cache (Switzerland and Liechtenstein joined into one "CH/LI"
// entry), keeps the state lists of the model in step with them and with the
// entities of the related collection (one list per entity while the
// distribution is on), answers the panel's client events and keeps the rule
// flags of the summary list current.
//
// Ownership: the session's manager list owns the manager. The panel, the
// model's To3States, the related collection and the summary and current
// lists are plain references, watched, so an object freed first leaves its
// reference empty. While it lives the manager is the change event of
// To3States and of the related collection, its templates and entities, and
// owns four session handlers; its destructor removes what is still its own
// and gives the related collection back the change event it had before.
// Thread safety: REQUIRES the session lock for every member.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ManagerHooks.h"
#include "o3Object.h"

namespace kuvo {

class TServerUser;
class TUser;
class To3Collection;
class To3States;
class To3StatesList;
class To3StatesPanel;

// Registers the states panel row of the manager table.
void RegisterStatesManagers();

// The codes of codes (parts separated by two blanks) that are not whole
// codes of known (codes separated by blanks), each as a blank and the code.
// "CH" and "LI" count as known while "CH/LI" is.
std::string MissingCodes(std::string_view codes, std::string_view known);

class To3StatesPanelManager : public TCustomManager, public IO3ObjectWatcher {
 public:
  // One selectable state: its code and its name.
  struct TCode {
    std::string code;
    std::string name;
  };
  // One entity of the related collection.
  struct TEntity {
    int32_t id;
    std::string content;
    bool hasList = false;  // while the distribution is on
  };

  // Finds or makes the model's To3States and the summary list, loads the
  // selectable states and shows them.
  To3StatesPanelManager(TUser& user, To3StatesPanel& panel);
  ~To3StatesPanelManager() override;
  To3StatesPanelManager(const To3StatesPanelManager&) = delete;
  To3StatesPanelManager& operator=(const To3StatesPanelManager&) = delete;

  // First start pass: binds the panel's events and follows the related
  // collection.
  void Activate();
  // After an import: the entity lists rebuilt (when rebuild) and the
  // selection shown again.
  void ShowSelection(bool rebuild);
  void SetControlsEnabled();
  void UpdateSummaryFlags();

  // The client's events (nothing in a read-only session; the last three
  // nothing while the application is imported).
  void States_OnClickCheck(TServerUser& user);
  void AllStates_OnClick(TServerUser& user);
  void Distribution_OnClick(TServerUser& user);
  void List_OnChange(TServerUser& user);
  // Change events: of To3States (operation 5 reloads every states panel of
  // the session) and of the related collection and its entities.
  void StatesChanged(To3Object* sender, uint8_t operation);
  void RelatedChanged(To3Object* sender, uint8_t operation);

  To3StatesPanel* Panel() const { return panel_; }
  To3States* States() const { return states_; }
  To3StatesList* SummaryList() const { return summary_list_; }
  To3StatesList* CurrentList() const { return current_list_; }
  int32_t CurrentID() const { return current_id_; }
  const std::vector<TCode>& Codes() const { return codes_; }
  const std::string& CodesText() const { return codes_text_; }
  const std::vector<TEntity>& Entities() const { return entities_; }
  const std::string& SummaryFormat() const { return summary_format_; }

  void WatchedObjectGone(To3Object& object) override;

 private:
  void Init();
  To3StatesList* FindList(int32_t id) const;
  std::vector<To3StatesList*> ListsOfType() const;
  To3StatesList* FindOrCreateList();
  void LoadStatesList();
  void SyncStates(To3StatesList& list);
  void ShowStatesList();
  void SendCheckedItems(To3StatesList* list);
  void CheckList(To3StatesList* list, bool checked);
  // The entities of the related collection (false when there is none);
  // firstId: the current one's ID when listed, else the first ID.
  bool CollectEntities(std::vector<TEntity>& entities, int32_t& firstId) const;
  void BuildEntityList(int mode);
  void ReloadStates();
  void HookRelated();
  void UnhookRelated();
  bool ReadOnlySession() const;
  bool Importing() const;
  // The object of the panel (else of the application) shown by control.
  To3Object* BoundObject(const std::string& control) const;
  void SetBoundValue(const std::string& control, const std::string& value);
  // Registers the handler and binds the control's event to it.
  void Bind(const std::string& control, const std::string& event, void (To3StatesPanelManager::*method)(TServerUser&),
            const char* where, const std::vector<std::string>& values);
  template <class T>
  void Watch(T*& slot, T* value);

  TUser& user_;
  To3StatesPanel* panel_;                  // watched
  To3States* states_ = nullptr;            // watched
  To3StatesList* current_list_ = nullptr;  // watched
  To3StatesList* summary_list_ = nullptr;  // watched
  To3Collection* related_ = nullptr;       // watched
  int32_t current_id_ = 0;
  To3ChangeEvent saved_change_;  // the related collection's event before ours
  std::vector<TEntity> entities_;
  std::string summary_format_;
  std::vector<TCode> codes_;
  std::string codes_text_;
  TManagerHandlers hooks_;  // Bind's handlers, the change events
};

}  // namespace kuvo
