/*
 * Binds the validation pane's client events to static handlers. Each handler finds the calling
 * session's validations manager and forwards the event to it. A session that is not a TUser, or
 * that has no manager, makes the handler return with no effect.
 */
#include "FormValidBase.h"

#include "InputValues.h"
#include "ServerUser.h"
#include "User.h"
#include "ValidationsManager.h"

namespace kuvo {

namespace {

To3ValidationsManager* ManagerOf(TServerUser& user) {
  auto* session = dynamic_cast<TUser*>(&user);
  return session ? session->ValidationsManager.get() : nullptr;
}

}  // namespace

TFormValidBase::TFormValidBase() {
  RegisterHandler("FormValid_OnShow", &TFormValidBase::OnShow);
  RegisterHandler("FormValid_OnClose", &TFormValidBase::OnClose);
  RegisterHandler("FormValid_sgdValid_OnMouseDown", &TFormValidBase::OnGridMouseDown);
}

void TFormValidBase::OnShow(TServerUser& user) {
  TFormValidManager* manager = ManagerOf(user);
  if (!manager) return;
  manager->MarkVisible(true);
  manager->Update();
}

void TFormValidBase::OnClose(TServerUser& user) {
  if (TFormValidManager* manager = ManagerOf(user)) manager->MarkVisible(false);
}

void TFormValidBase::OnGridMouseDown(TServerUser& user) {
  TFormValidManager* manager = ManagerOf(user);
  if (!manager || !InputHasAll(user, {"Sender"})) return;
  std::string grid = user.GetInputStr("Sender");
  // The grid's name from Sender prefixes the row and column keys, so the position is read from
  // whichever grid sent the click.
  std::optional<int32_t> row = InputInteger(user, grid + "._Row");
  std::optional<int32_t> col = InputInteger(user, grid + ".MouseCol");
  // Only a click in column 0, where the disclosure icon sits, folds or opens a group.
  if (row && col && *col == 0) manager->ToggleRow(*row);
}

}  // namespace kuvo
