/*
 * Holds the built-in texts of rights, roles, form kinds and captions, and translates them per
 * session through DictionaryWord with the built-in text as the fallback. The constructor sets the
 * untranslated values; Load overwrites the fields with translations and then WarmCache looks up
 * every further key the windows use, discarding the results. RightName searches the rights table
 * and translates the matching entry. The tables are constexpr arrays handed out as spans over
 * static storage.
 */
#include "LibConsts.h"

#include "ServerUser.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

constexpr const char* kDefaultFolderName = "Pasta Padrão";
constexpr const char* kAboutVersionWord = "Versão";
constexpr const char* kTemplatesFolderName = "Templates";
constexpr const char* kAboutNotice = "All rights reserved.";
constexpr const char* kAboutApplicationName = "® Qorvane";
constexpr const char* kAboutCaption = " About Tavlino® Qorvane";

// Translated under RightKey; 20312 is the operation type every form lock uses.
constexpr TNumberedText kRights[] = {
    {20000, "User Management"},
    {20010, "Group"},
    {20011, "Create Group"},
    {20012, "Rename Group"},
    {20013, "Delete Group"},
    {20015, "Edit Group"},
    {20020, "User"},
    {20021, "Create User"},
    {20022, "Rename User"},
    {20023, "Delete User"},
    {20025, "Edit user"},
    {20030, "Profile"},
    {20031, "Create Profile"},
    {20032, "Rename Profile"},
    {20033, "Edit Profile"},
    {20034, "Delete Profile"},
    {20040, "Modifying Mapping"},
    {20100, "Folder/Data Management"},
    {20110, "File Manager"},
    {20111, "Create Folder"},
    {20112, "Rename Folder"},
    {20113, "Delete Folder"},
    {20114, "Move to folder"},
    {20115, "Empty Trash"},
    {20116, "Change Global File Manager Settings"},
    {20117, "Change Personal File Manager Settings"},
    {20118, "See Other Users' Folders"},
    {20120, "Export/Import"},
    {20121, "Export XML (GUI)"},
    {20122, "Import XML (GUI)"},
    {20123, "Export Address Book"},
    {20124, "Import Address Book"},
    {20133, "Edit Maintenance Fees"},
    {20140, "Live Update/Start Application"},
    {20142, "Use Live Update - Download"},
    {20143, "Use Live Update - Apply"},
    {20200, "Address Book Management"},
    {20201, "Create Contact"},
    {20202, "Edit Contact"},
    {20203, "Delete Contact"},
    {20300, "Application Workflow"},
    {20310, "Draft"},
    {20311, "Create Draft"},
    {20312, "Edit Draft"},
    {20313, "Delete Draft"},
    {20314, "View Draft"},
    {20315, "Move Draft To \"Ready to Sign\""},
    {20320, "Application"},
    {20321, "Move Application Back From \"Ready to Sign\" To \"Draft\""},
    {20322, "View Application in \"Ready to Sign\" State"},
    {20323, "Delete Application in \"Ready to Sign\" State"},
    {20324, "Sign Application"},
    {20325, "Remove Signature/Signatures"},
    {20326, "Move Application From \"Ready to Sign\" To \"Ready to Send\""},
    {20327, "Move Application Back From \"Ready to Send\" To \"Ready to Sign\""},
    {20328, "View Application in \"Ready to Send\" State"},
    {20329, "Delete Application in \"Ready to Send\" State"},
    {20330, "Send Application"},
    {20331, "View Application in \"Sent\" State"},
    {20332, "Delete Application in \"Sent\" State"},
    {20340, "Template"},
    {20341, "Create template"},
    {20342, "Edit template"},
    {20343, "Delete template"},
    {20344, "Copy template"},
};

// Translated under RoleKey.
constexpr TNumberedText kRoles[] = {
    {1, "Applicant"},          {2, "Representative"},   {3, "Corresp. Address"}, {4, "Employee"},
    {5, "Inventor"},           {6, "Signatory"},        {7, "Applicant only"},   {8, "Applicant/Inventor"},
    {9, "Inventor only"},      {10, "Agent"},           {11, "Party"},           {12, "Address for service"},
    {13, "Contact person"},
};

// Form kinds share the "LibConst.Const." key space with captions; 35 to 39 lie outside every
// caption range and the numbers 8, 20 and 24.
constexpr TNumberedText kFormKinds[] = {
    {35, "Patent application"},
    {36, "Utility model application"},
    {37, "Industrial design application"},
    {38, "Trademark application"},
    {39, "Supplementary protection certificate"},
};

// Language codes whose names the windows show.
constexpr const char* kLanguageCodes[] = {"en", "de", "ru", "fr", "es", "by", "iz", "it", "zh", "fi",
                                          "ja", "sv", "cs", "bg", "da", "et", "el", "hu", "ga", "is",
                                          "lt", "lu", "nl", "pl", "pt", "ro", "sl", "sk", "tr"};

// Numbers of the folder, column, state and language captions.
constexpr int kCaptionRanges[][2] = {{7, 10}, {16, 19}, {26, 28}, {30, 34}, {40, 51}, {56, 60}};

// ConstKey(8) gives "LibConst.Const.8".
std::string ConstKey(int number) { return "LibConst.Const." + std::to_string(number); }

std::string Caption(TServerUser& session, int number, const char* text) {
  // A translation "A|B" becomes "A/B", so only the joining "|" separates the columns.
  return ReplaceAll(session.DictionaryWord(ConstKey(number), text), "|", "/");
}

}  // namespace

// The built-in PersonColumns equals what Load gives when the dictionary has neither caption.
TLibConsts::TLibConsts()
    : PersonColumns("Full name|Company"),
      DefaultFolderName(kDefaultFolderName),
      TemplatesFolderName(kTemplatesFolderName),
      AboutNotice(kAboutNotice),
      AboutVersionWord(kAboutVersionWord),
      AboutApplicationName(kAboutApplicationName),
      AboutCaption(kAboutCaption) {}

std::span<const TNumberedText> TLibConsts::Rights() { return kRights; }
std::span<const TNumberedText> TLibConsts::Roles() { return kRoles; }
std::span<const TNumberedText> TLibConsts::FormKinds() { return kFormKinds; }

// Linear search; an unknown number returns "" without a dictionary lookup.
std::string TLibConsts::RightName(TServerUser& session, int number) {
  for (const TNumberedText& right : kRights)
    if (right.number == number) return session.DictionaryWord(RightKey(number), right.text);
  return "";
}

void TLibConsts::Load(TServerUser& session) {
  PersonColumns = Caption(session, 20, "Full name") + "|" + Caption(session, 24, "Company");
  // DefaultFolderName and AboutVersionWord are reset to their built-in texts rather than
  // translated, so a repeated Load leaves them the same.
  DefaultFolderName = kDefaultFolderName;
  // Caption 8 also lies in the warmed range 7 to 10.
  TemplatesFolderName = session.DictionaryWord(ConstKey(8), kTemplatesFolderName);
  AboutNotice = session.DictionaryWord("FrmAbout.lblCopyright.Caption", kAboutNotice);
  AboutVersionWord = kAboutVersionWord;
  AboutApplicationName = session.DictionaryWord("FrmAbout.lblApplication.Caption.2", kAboutApplicationName);
  AboutCaption = session.DictionaryWord("FrmAbout.FormAbout.Caption.2", kAboutCaption);
  WarmCache(session);
}

void TLibConsts::WarmCache(TServerUser& session) {
  // The returned texts are discarded; only the lookups matter.
  for (const TNumberedText& right : kRights) session.DictionaryWord(RightKey(right.number), right.text);
  for (const TNumberedText& role : kRoles) session.DictionaryWord(RoleKey(role.number), role.text);
  for (const TNumberedText& kind : kFormKinds) session.DictionaryWord(ConstKey(kind.number), kind.text);
  // Language codes form keys such as "LibConst.Const.de", with "" as the fallback.
  for (const char* code : kLanguageCodes) session.DictionaryWord("LibConst.Const." + std::string(code), "");
  // Ranges are inclusive: 4 + 4 + 3 + 5 + 12 + 5 gives 33 caption keys.
  for (const auto& range : kCaptionRanges)
    for (int number = range[0]; number <= range[1]; ++number) session.DictionaryWord(ConstKey(number), "");
}

}  // namespace kuvo
