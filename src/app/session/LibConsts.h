#pragma once
// A session's fixed texts in the session's language: captions of the about
// box, the address book and the folder trees, and the names of the rights,
// roles and form kinds. Load translates each text through the session's
// dictionary (the built-in text when there is no entry) and also looks up
// the keys of the other captions the session's windows use, so that the
// process-wide translation cache holds them before they are needed.
//
// Ownership: one table per session (TUser), created and freed with it. Not
// synchronised: filled and read inside the session's requests.
#include <span>
#include <string>

namespace kuvo {

class TServerUser;

// A numbered text: its translation key ends with the number.
struct TNumberedText {
  int number;
  const char* text;
};

class TLibConsts {
 public:
  // The built-in texts (untranslated).
  TLibConsts();

  // Fills the fields in the session's language; may be called again.
  void Load(TServerUser& session);

  // The rights (key "LibConst.Const.Right." + number), the roles of persons
  // ("LibConst.Const.Role." + number) and the form kinds ("LibConst.Const." +
  // number), with their built-in names.
  static std::span<const TNumberedText> Rights();
  static std::span<const TNumberedText> Roles();
  static std::span<const TNumberedText> FormKinds();
  static std::string RightKey(int number) { return "LibConst.Const.Right." + std::to_string(number); }
  static std::string RoleKey(int number) { return "LibConst.Const.Role." + std::to_string(number); }
  // A right's name in the session's language; "" for an unknown number.
  static std::string RightName(TServerUser& session, int number);

  // The two column captions of the persons grid joined by "|" (the only one:
  // a "|" inside a caption becomes "/").
  std::string PersonColumns;
  std::string DefaultFolderName;
  std::string TemplatesFolderName;
  std::string AboutNotice;
  std::string AboutVersionWord;
  std::string AboutApplicationName;
  std::string AboutCaption;

 private:
  static void WarmCache(TServerUser& session);
};

}  // namespace kuvo
