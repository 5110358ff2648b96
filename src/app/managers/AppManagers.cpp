#include "AppManagers.h"

#include "CollectionManager.h"
#include "CountryPanelManager.h"
#include "DocumentCollectionManager.h"
#include "DocumentPanelManager.h"
#include "FeesManager.h"
#include "StatesPanelManager.h"

namespace kuvo {

void RegisterAppManagers() {
  // One call per manager family, in the order of the manager table.
  RegisterCollectionManagers();
  RegisterDocumentCollectionManagers();
  RegisterDocumentPanelManagers();
  RegisterCountryManagers();
  RegisterFeesManagers();
  RegisterStatesManagers();
}

}  // namespace kuvo
