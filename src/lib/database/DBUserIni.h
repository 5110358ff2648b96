#pragma once
// A user's own settings, kept in the database as the uprofile entry
// "DBUser.ini" of type 102 and presented as an INI file in memory: loaded
// when the object is made, written back only by Flush (freeing the object
// writes nothing).
//
// Ownership: the connection is the session's and outlives the object. Not
// synchronised: an object belongs to one session.
#include <cstdint>
#include <functional>
#include <string>

#include "MemIniFile.h"

namespace kuvo {

class TLocalDataSet;

inline constexpr int32_t kUserIniProfileType = 102;

class TDBUserIni : public TMemIniFile {
 public:
  // Loaded from the user's entry (unless load is false); empty when there is
  // none or reading fails.
  TDBUserIni(TLocalDataSet* database, int32_t userId, bool load = true);

  int32_t UserID() const { return user_id_; }
  const std::string& Name() const { return name_; }
  TLocalDataSet* Connection() const { return connection_; }

  void LoadFromDatabase();
  // The last load read the stored entry, or found none; false when the
  // read failed (the content is then empty and must not be written back).
  bool Loaded() const { return loaded_; }
  // Reads the stored entry anew under its row lock, applies change to it
  // and stores the result (UpdateUserProfile): the entry's other keys stay
  // as another session stored them. change may run on the thread of another
  // store of the user's entry while this call waits. The content in memory
  // becomes what was stored. False (logged) when nothing was stored.
  bool Update(const std::function<void(TMemIniFile&)>& change);
  // content, an INI text, with change applied to it: the change of Update
  // for a store in the caller's transaction (UpdateUserProfileIn).
  static void ChangeText(std::string& content, const std::function<void(TMemIniFile&)>& change);
  // Stores the content as the user's entry (in the caller's edit when one
  // runs). A failure is logged and the content stays in memory.
  void UpdateFile() override;
  void Flush() { UpdateFile(); }
  // The result of the last UpdateFile.
  bool LastFlushSucceeded() const { return last_flush_ok_; }

 private:
  int32_t user_id_;
  std::string name_ = "DBUser.ini";
  TLocalDataSet* connection_;  // not owned
  bool last_flush_ok_ = true;
  bool loaded_ = false;
};

}  // namespace kuvo
