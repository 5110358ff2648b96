#pragma once
// Translation of the form descriptions that the client builds its forms from:
// text descriptions (".tfm", in the text value stream) and XML descriptions
// for the Java client. Only the values of translatable properties (see
// ControlClass.h) change; every other line or attribute goes out as it came.
//
// Translated descriptions are kept in two process-wide caches, one per kind,
// keyed by "<language id>$<source language id>$<cache name>". The caches only
// grow and are never refreshed: a changed form file is sent in its old
// translation until the program restarts.
//
// Thread safety: sessions translate on their own threads at the same time.
// Each cache operation holds the cache's own leaf lock (taken inside a
// session's lock); two sessions may translate the same description and both
// store it, and the first stored text wins. The control-class table of the XML
// forms is loaded once (std::call_once) and only read afterwards.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kuvo {

class TServerUser;
class TXMLTag;
class TXMLAttribute;

// Translates one text by its dictionary key from sourceId into targetId; the
// default text comes back when nothing translates it.
using TFormKeyTranslator = std::function<std::string(const std::string& key, const std::string& defaultText,
                                                     uint8_t sourceId, uint8_t targetId)>;
// Replaces the key translation that form descriptions use (an empty function
// restores the translation service). REQUIRES: no translation runs meanwhile
// (set at start-up or in tests).
void SetFormKeyTranslator(TFormKeyTranslator translator);
// The key translation of the session: from its source language into its language.
std::string TranslateFormKey(const TServerUser& user, const std::string& key, const std::string& defaultText);

// A process-wide cache of translated descriptions.
class TFormCache {
 public:
  // True and the cached text when the key is there.
  bool Find(const std::string& key, std::string& text) const;
  // Stores the text unless the key is there already (the first text wins).
  void Add(const std::string& key, std::string text);
  int Count() const;
  void Clear();  // at the end of the process, and for tests

 private:
  mutable std::mutex lock_;  // leaf lock: guards entries_
  std::unordered_map<std::string, std::string> entries_;
};

TFormCache& TextFormCache();
TFormCache& XmlFormCache();
// "<language id>$<source language id>$<cache name>".
std::string FormCacheKey(const TServerUser& user, const std::string& cacheName);

// A text form description translated for the session, without the cache;
// every line followed by CR LF. Throws EListError when the text ends before
// its sections do, EClassNotFound for a control class that is unknown.
std::string TranslateTextFormDescription(TServerUser& user, const std::string& text);
// True for the item list property ("ItemsString", any letter case) of a
// combo-box class: its lines are translated one by one.
bool IsComboItemsProperty(const std::string& className, std::string_view property);
// The item list text (lines joined by CR LF) with the text of each line after
// its last "<|>" translated under the key "<key>.<line number>_".
std::string TranslateItemsString(TServerUser& user, const std::string& key, const std::string& text);

// ---- XML forms ---------------------------------------------------------------------------
// Fills the process-wide table from element names to client control classes
// from "ui-classes.xml" in the config folder, once per process. Failures are
// swallowed; the table stays as far as it was filled.
void LoadUiClasses();
// The client class for an XML element name (any letter case); "" when none.
// Loads the table first when it is not loaded yet.
std::string UiClassOf(std::string_view elementName);
// Forgets the table so that the next XML form loads it again.
// REQUIRES: no translation runs meanwhile (tests only).
void ResetUiClassesForTesting();

// An XML form description translated for the session, without the cache; the
// text as it came when it does not parse.
std::string TranslateXmlFormDescription(TServerUser& user, const std::string& text);
void TranslateXmlElement(TServerUser& user, TXMLTag& element, const std::string& path);
void TranslateXmlAttribute(TServerUser& user, TXMLAttribute& attribute, const std::string& className,
                           const std::string& path);

// Decodes a form description file's bytes (Windows-1252; UTF-8 after a byte
// order mark) into UTF-8 lines, each followed by CR LF.
std::string FormFileText(std::string_view bytes);

}  // namespace kuvo
