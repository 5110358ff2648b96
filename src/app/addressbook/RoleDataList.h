#pragma once
// TRoleDataList: the server half of the address book's registrations grid
// (three columns: route, role, registration number) and the two lookups
// that turn route and role codes into names, read from the dictionary table
// "fmPType". Without a name prefix the list only serves the lookups.
//
// Handlers: a list with a prefix registers session handlers for its grid.
// They never refer to the list itself: each acts through the session's
// current RoleDataList and AddrDataList and does nothing when either is
// gone, so a handler that outlives its list is harmless; the list removes
// them when freed all the same.
//
// Ownership: made by the address book window (or an exchange with a form
// party), which puts it into the session's RoleDataList field; it clears
// that field itself when freed if it still points at it. REQUIRES for every
// operation: the session lock held.
#include <cstdint>
#include <string>
#include <vector>

#include "DataListServer.h"
#include "StringList.h"

namespace kuvo {

class TPerson;
class TTransaction;
class TUser;

// The window colour that every cell carries as its third attribute.
inline constexpr int32_t kClWindow = -16777211;
// The confirmation of the registration delete answers with this event.
inline constexpr const char* kRoleDeleteConfirmEvent = "FMFrmAddrBook_colRoleDrawGrid_OnDeleteClick";

class TRoleDataList : public TDGDataListServer {
  KUVO_CLASS_INFO(TRoleDataList, TDGDataListServer)

 public:
  // Loads the lookups; with a prefix, registers the grid and its handlers.
  TRoleDataList(TUser& session, const std::string& prefix);
  ~TRoleDataList() override;

  void InitGrid() override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;

  // Shows the registrations of the session's current person.
  static void RefreshRoleGrid(TRoleDataList& list, TUser& session);
  // Replaces the CRegInfo rows of personId with person's registrations, in
  // transaction (every value bound; a route or role that is not a number is
  // stored as 0). Errors reach the caller.
  static void StoreRegistrations(TTransaction& transaction, int32_t personId, const TPerson& person);
  // Fills routes ("route=group", sorted by route as a number, a route that
  // is no number last, equal keys in their order; a repeated route keeps its
  // last group; an empty group adds nothing) and roles ("code=name", the
  // route's number as object) from the four columns of "fmPType", row by row.
  static void FillLookups(const TStringList& codes, const TStringList& routes, const TStringList& groups,
                          const TStringList& names, TStringList& routesOut, TStringList& rolesOut);
  // The route number a role carries; 0 for an index without one.
  int32_t RoleRoute(int index) const;

  int32_t SelectedRow = -1;
  TStringList Rows;
  std::string GridName;
  std::string Prefix;
  std::string DataListName;
  TStringList Roles;
  TStringList Routes;

 private:
  void LoadLookups();
  void RegisterOnSession();
  // The names of the handlers registered on the session.
  std::vector<std::string> HandlerNames() const;
  // The grid the output goes to: GridName once the client grid initialised,
  // "colRoleDrawGrid" when refreshed before.
  std::string shown_grid_;
  TUser& user_;
};

}  // namespace kuvo
