#pragma once
// Which per-control manager a document-model object gets, and the table of
// manager kinds that the session's walk (TUser::CreateManagers) consults.
//
// The rows of the table are fixed here; a row's manager class lives with
// that manager and joins the table by registering its creator and its start
// step (RegisterManagerKind), once, at start-up. Until then the row creates
// nothing, so a model whose managers are not built yet still loads.
//
// Thread safety: the registry is process-wide; registration and look-ups
// lock it (a look-up returns a copy of the row's functions).
#include <functional>
#include <memory>
#include <vector>

#include "ClassInfo.h"

namespace kuvo {

class TCustomManager;
class TUser;
class To3Object;

// The rows of the manager table, one per manager class.
enum class TManagerKind : int {
  kCollection,          // To3Collection, control type "TE3_COLLECTION"
  kDocumentCollection,  // To3DocumentCollection, control type "TE3_COLLECTION"
  kDocumentPanel,       // To3DocumentPanel
  kCountryPanel,        // To3CountryPanel
  kComboBox,            // To3Field shown by a (c)combo box
  kFees,                // To3FeesCollection on a page
  kGridCollection,      // To3GridCollection, control type "TE3_COLLECTION"
  kStatesPanel,         // To3StatesPanel
};
inline constexpr int kManagerKindCount = 8;

// Makes the manager of object for session; nullptr makes none.
using TManagerCreator = std::function<std::shared_ptr<TCustomManager>(TUser& session, To3Object& object)>;
// Starts manager when it belongs to the row (its class or a subclass of it);
// false, touching nothing, when it does not.
using TManagerStarter = std::function<bool(TCustomManager& manager)>;

// When the initialisation starts a kind: the three passes over the session's
// manager list (document panels, states panels and collection managers
// first; then combo boxes; then fee managers).
enum class TManagerStartPass : int { kFirst = 0, kSecond = 1, kThird = 2 };
inline constexpr int kManagerStartPasses = 3;

// Registers (or replaces) a row's creator and start step; a starter may be
// empty (a kind started as its base class, or never).
void RegisterManagerKind(TManagerKind kind, TManagerCreator create, TManagerStartPass pass = TManagerStartPass::kFirst,
                         TManagerStarter start = {});
// Forgets a row's registration (tests).
void UnregisterManagerKind(TManagerKind kind);

// The model class that decides an object's manager: of To3Collection,
// To3DocumentCollection, To3DocumentPanel, To3CountryPanel, To3Field,
// To3FeesCollection, To3GridCollection, To3StatesPanel and To3Validations,
// tested in this order, the last one the object belongs to that derives
// from the class found before it; To3Object for none.
const TClassInfo& ManagerClassOf(const To3Object& object);

// Starts every manager of the list whose kind starts in pass, in list order;
// each manager by the first starter that claims it. What a starter raises
// reaches the caller.
void StartManagersPass(const std::vector<std::shared_ptr<TCustomManager>>& managers, TManagerStartPass pass);

}  // namespace kuvo
