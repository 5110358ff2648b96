/*
 * Gives the editor's session class a test login and a replaceable dictionary, lets the fixture
 * rewrite the settings file and open sessions on the test database, and reads back the OUTPUT list
 * a session queued for its client. Login puts the Windows user and domain in the input, then runs
 * the framework's client init and marks the session initialised. DictionaryWord records each
 * lookup before answering.
 */
#include "AppTestSupport.h"

#include "Settings.h"
#include "StrUtils.h"

namespace kuvo::test {

void TTestUser::Login(const std::string& winUser, const std::string& winDomain) {
  // Both inputs are in place before the framework's client init runs.
  SetInput("WinUserName", Variant(winUser));
  SetInput("WinDomainName", Variant(winDomain));
  TServerUser::OnClientInit();
  // These sessions build their storage by hand: that is their initialisation.
  MarkInitialised();
}

std::string TTestUser::DictionaryWord(const std::string& word, const std::string& defaultText) {
  // Each call is recorded, including the ones the real translation then answers.
  lookedUp.emplace_back(word, defaultText);
  // An empty map leaves the lookup to TUser. A filled map answers alone: with words {"a": "b"},
  // the word "c" gives defaultText.
  if (words.empty()) return TUser::DictionaryWord(word, defaultText);
  auto it = words.find(word);
  return it == words.end() ? defaultText : it->second;
}

void AppDbTest::WriteConf(const std::string& text) { dir_.Write("config/kuvoport.conf", text); }

std::unique_ptr<TTestUser> AppDbTest::NewSession(int32_t uid, const std::string& databasePath) {
  auto user = std::make_unique<TTestUser>();
  user->Options().UserParam = uid;
  // An empty databasePath means the fixture's own database, path_.
  user->OpenConnection(databasePath.empty() ? path_ : databasePath);
  user->LoadUser(uid);
  return user;
}

std::vector<std::pair<std::string, std::string>> OutputEntries(TServerUser& user) {
  std::vector<std::pair<std::string, std::string>> entries;
  TVarList& output = user.Output();
  // Entries keep OUTPUT's order, and each value is turned into text by OutputValueText.
  for (int i = 0; i < output.Count(); ++i)
    entries.emplace_back(output.Names(i), OutputValueText(output.Objects(i).Value()));
  return entries;
}

std::string OutputOf(TServerUser& user, const std::string& name) {
  // Names are compared with SameText, and the first match wins, so a name queued twice gives its
  // first value.
  for (const auto& [entry, text] : OutputEntries(user))
    if (SameText(entry, name)) return text;
  return "<none>";
}

std::string ShowBreaks(const std::string& column) {
  // The column text is pasted in as given. For example, "X" becomes REPLACE(REPLACE(X,
  // ASCII_CHAR(13), '<CR>'), ASCII_CHAR(10), '<LF>').
  return "REPLACE(REPLACE(" + column + ", ASCII_CHAR(13), '<CR>'), ASCII_CHAR(10), '<LF>')";
}

}  // namespace kuvo::test
