#pragma once
// The session side of a grid collection: an editable client grid whose
// columns are the collection's column templates and whose rows are its
// To3Row children, one cell (a To3Field named like its column) per column.
// It serves the cells, puts a cell's value into the client's editor, writes
// the edited text back and adds and deletes rows. It binds itself in its
// constructor, and only when the grid lies on a page.
//
// Ownership: the session's manager list owns the manager; the grid
// collection (not owned) refers to it as its manager. Freeing the manager
// removes its data list and the handlers still bound to it; when the grid
// collection is freed first, the manager lets go of the client binding and
// leaves the session's list.
//
// REQUIRES for everything: the session lock held.
#include <cstdint>
#include <string>

#include "CollectionManager.h"
#include "DataListServer.h"
#include "o3Object.h"

namespace kuvo {

class TUser;
class To3GridCollection;

class To3GridCollectionManager : public TDGDataListServer, public TCustomManager, public IO3ObjectWatcher {
  KUVO_CLASS_INFO(To3GridCollectionManager, TDGDataListServer)

 public:
  To3GridCollectionManager(TUser& session, To3GridCollection* grid);
  ~To3GridCollectionManager() override;

  void InitGrid() override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;
  void RefreshRows();

  // Event handlers (INPUT as the client sends it). Row and column numbers
  // that are missing, not numbers or outside the grid change nothing.
  void OnBeginEditorClick();
  void OnEndEditorClick();
  void OnNewClick();
  void OnDeleteClick();

  void WatchedObjectGone(To3Object& object) override;

  // The cell of (row, col): the row's child named like the column template,
  // letter case ignored; nullptr when there is none.
  To3Object* Cell(int32_t row, int32_t col) const;

  To3GridCollection* Grid() const { return grid_; }
  const std::string& PageName() const { return page_name_; }
  const std::string& ControlName() const { return control_name_; }
  const std::string& GridName() const { return grid_name_; }
  const std::string& DataListName() const { return data_list_name_; }
  const std::vector<std::string>& HandlerNames() const { return handlers_.Names(); }

 private:
  // Binds event on control with body; values, when given, travel with it.
  void Bind(const std::string& control, const std::string& event, std::function<void()> body,
            const std::string& values = "");
  void Unbind();
  int32_t RowCount() const;

  To3GridCollection* grid_;  // not owned; nullptr once freed
  std::string page_name_;
  std::string control_name_;
  std::string grid_name_;
  std::string data_list_name_;
  TUser& user_;
  TManagerHandlers handlers_;
};

}  // namespace kuvo
