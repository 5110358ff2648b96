// Every key the sources look a text up by has its entry in the sample home's
// dictionary (config/kuvoport.lgf): the test reads the sources under src/ as
// they are now, so a key added anywhere is checked without a list to keep.
//
// A key is collected where a translating call gets it as a string literal or
// as a constant initialised with one (kFooKey = "..."), also each side of a
// "cond ? a : b":
//   DictionaryWord (key), and the helpers that pass their key on to it:
//   InitWord (key), FormatTranslated (session, key), StatusText (session, key)
//                                         -> "SRC.<key>"
//   OBJDictionaryWord (name)              -> "OBJ.<name>"
//   ShowMessage / ShowMessageCheck (id, title, ..., buttons)
//                                         -> "SRC.MSG.<id>", "SRC.MSG.Title.<title>",
//                                            "SRC.MSG.Button.<caption>" each,
//                                            "SRC.MSG.<id>.Check" (ShowMessageCheck)
//   TranslateText (text)                  -> the text's identifier form (free text)
// Keys built at run time (a table's row, a number appended) are not seen here;
// the sample dictionary's own tests list those.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "LanguageTable.h"
#include "MessageBox.h"
#include "StrUtils.h"

namespace kuvo {
namespace {

const std::string kSourceDir = std::string(KUVO_SOURCE_DIR) + "/src";
const std::string kDictionary = std::string(KUVO_SOURCE_DIR) + "/config/kuvoport.lgf";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The text with comments blanked (line breaks kept); string and character
// literals stay.
std::string WithoutComments(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      for (++i; i < out.size() && out[i] != c; ++i)
        if (out[i] == '\\') ++i;
      ++i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      for (; i + 1 < out.size() && !(out[i] == '*' && out[i + 1] == '/'); ++i)
        if (out[i] != '\n') out[i] = ' ';
      if (i + 1 < out.size()) out[i] = out[i + 1] = ' ';
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// One or more adjacent string literals ("a" "b"): their joined value;
// nothing when s is anything else.
std::optional<std::string> LiteralValue(const std::string& s) {
  std::string value;
  size_t i = 0;
  bool any = false;
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) break;
    if (s[i] != '"') return std::nullopt;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        switch (s[i]) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          default: value += s[i];
        }
      } else {
        value += s[i];
      }
    }
    if (i == s.size()) return std::nullopt;
    ++i;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// The arguments of the call whose "(" is at open: split at the top-level
// commas; the end of the call in *end.
std::vector<std::string> CallArguments(const std::string& text, size_t open, size_t* end) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t start = i;
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      current += text.substr(start, i - start + 1);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        args.push_back(Trimmed(current));
        *end = i;
        return args;
      }
    } else if (c == ',' && depth == 1) {
      args.push_back(Trimmed(current));
      current.clear();
      continue;
    }
    current += c;
  }
  *end = text.size();
  return {};
}

struct TSource {
  std::string path;  // relative to src/
  std::string text;  // without comments
};

int LineOf(const std::string& text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

class TKeyCollector {
 public:
  explicit TKeyCollector(const std::vector<TSource>& sources) : sources_(sources) {
    // Constants initialised with literals: kName = "...", kName[] = "...".
    for (const TSource& s : sources_) {
      const std::string& t = s.text;
      for (size_t i = 0; (i = t.find('=', i)) != std::string::npos; ++i) {
        if (i + 1 < t.size() && t[i + 1] == '=') {
          ++i;
          continue;
        }
        size_t e = i;
        while (e > 0 && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
        if (e >= 2 && t[e - 1] == ']' && t[e - 2] == '[') e -= 2;
        size_t b = e;
        while (b > 0 && (std::isalnum(static_cast<unsigned char>(t[b - 1])) || t[b - 1] == '_')) --b;
        const std::string name = t.substr(b, e - b);
        if (name.size() < 2 || name[0] != 'k' || !std::isupper(static_cast<unsigned char>(name[1]))) continue;
        const size_t stop = t.find_first_of(";,}", i);
        if (stop == std::string::npos) continue;
        if (auto value = LiteralValue(t.substr(i + 1, stop - i - 1))) constants_[name][s.path] = *value;
      }
    }
  }

  // The values an argument stands for: literals, constants (the file's own
  // first), each side of a conditional; none for anything computed.
  std::vector<std::string> Values(const std::string& arg, const std::string& file) const {
    if (auto literal = LiteralValue(arg)) return {*literal};
    std::string a = arg;
    if (a.rfind("std::string(", 0) == 0 && a.back() == ')') a = Trimmed(a.substr(12, a.size() - 13));
    if (auto literal = LiteralValue(a)) return {*literal};
    if (IsIdentifier(a)) {
      auto it = constants_.find(a);
      if (it == constants_.end()) return {};
      if (auto own = it->second.find(file); own != it->second.end()) return {own->second};
      std::vector<std::string> all;
      for (const auto& [where, value] : it->second) all.push_back(value);
      return all;
    }
    const size_t q = a.find('?');
    const size_t colon = q == std::string::npos ? q : a.find(':', q);
    if (colon != std::string::npos && a.find("::") == std::string::npos) {
      std::vector<std::string> values = Values(Trimmed(a.substr(q + 1, colon - q - 1)), file);
      for (std::string& v : Values(Trimmed(a.substr(colon + 1)), file)) values.push_back(std::move(v));
      return values;
    }
    return {};
  }

  struct TUse {
    std::string key;     // in the Unilang column; "" for a free text
    std::string text;    // the free text
    std::string where;   // file:line
  };

  std::vector<TUse> Uses() const {
    std::vector<TUse> uses;
    for (const TSource& s : sources_) {
      const std::string& t = s.text;
      for (size_t i = 0; i < t.size(); ++i) {
        if (!(std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_')) continue;
        if (i > 0 && (std::isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_')) continue;
        size_t e = i;
        while (e < t.size() && (std::isalnum(static_cast<unsigned char>(t[e])) || t[e] == '_')) ++e;
        const std::string name = t.substr(i, e - i);
        size_t open = e;
        while (open < t.size() && std::isspace(static_cast<unsigned char>(t[open]))) ++open;
        if (open >= t.size() || t[open] != '(' || !IsCall(name)) {
          i = e - 1;
          continue;
        }
        size_t end = open;
        const std::vector<std::string> args = CallArguments(t, open, &end);
        const std::string where = s.path + ":" + std::to_string(LineOf(t, i));
        Collect(name, args, s.path, where, uses);
        i = e - 1;
      }
    }
    return uses;
  }

 private:
  static bool IsCall(const std::string& name) {
    static const std::set<std::string> calls = {"OBJDictionaryWord", "ShowMessage", "ShowMessageCheck",
                                                 "TranslateText"};
    return calls.count(name) > 0 || ProgramKeyArgument(name) >= 0;
  }

  // The argument that holds a program text's key ("SRC." + key); -1 for
  // other calls.
  static int ProgramKeyArgument(const std::string& name) {
    static const std::map<std::string, int> calls = {
        {"DictionaryWord", 0}, {"InitWord", 0}, {"FormatTranslated", 1}, {"StatusText", 1}};
    auto it = calls.find(name);
    return it == calls.end() ? -1 : it->second;
  }

  void Collect(const std::string& call, const std::vector<std::string>& args, const std::string& file,
               const std::string& where, std::vector<TUse>& uses) const {
    if (args.empty() || (args.size() == 1 && args[0].empty())) return;  // a declaration without arguments
    const auto add = [&](const std::string& key) { uses.push_back({key, "", where}); };
    // A declaration or definition: typed parameters, no values.
    for (const std::string& arg : args)
      if (arg.find("std::string&") != std::string::npos || arg.find("char*") != std::string::npos) return;
    if (const int k = ProgramKeyArgument(call); k >= 0) {
      if (static_cast<int>(args.size()) > k)
        for (const std::string& v : Values(args[static_cast<size_t>(k)], file)) add("SRC." + v);
    } else if (call == "OBJDictionaryWord") {
      for (const std::string& v : Values(args[0], file)) add("OBJ." + v);
    } else if (call == "TranslateText") {
      for (const std::string& v : Values(args[0], file)) uses.push_back({"", v, where});
    } else if (args.size() >= 5) {  // ShowMessage, ShowMessageCheck
      const bool check = call == "ShowMessageCheck";
      for (const std::string& id : Values(args[0], file)) {
        if (id.empty()) continue;
        add("SRC.MSG." + id);
        if (check) add("SRC.MSG." + id + ".Check");
      }
      for (const std::string& v : Values(args[1], file)) add("SRC.MSG.Title." + v);
      for (const std::string& buttons : Values(args[check ? 5 : 4], file))
        for (int f = 0; f < CountFields(buttons, ","); ++f) add("SRC.MSG.Button." + GetField(buttons, f, ","));
    }
  }

  const std::vector<TSource>& sources_;
  std::map<std::string, std::map<std::string, std::string>> constants_;  // name -> file -> value
};

std::vector<TSource> ReadSources() {
  std::vector<TSource> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // The translation layer's own definitions and the tool that writes the
    // dictionary are not users of keys.
    const std::string path = std::filesystem::relative(entry.path(), kSourceDir).string();
    if (path.rfind("app/tools/", 0) == 0) continue;
    sources.push_back({path, WithoutComments(ReadText(entry.path()))});
  }
  return sources;
}

TEST(DictionaryKeys, EveryKeyTheSourcesLookUpHasAnEntryInTheSampleDictionary) {
  const std::vector<TSource> sources = ReadSources();
  ASSERT_GT(sources.size(), 100u) << "no sources under " << kSourceDir;
  const TKeyCollector collector(sources);
  const std::vector<TKeyCollector::TUse> uses = collector.Uses();

  TItemSession dictionary;
  ASSERT_TRUE(dictionary.LoadFromFileAll(kDictionary));
  const TLanguageList& columns = dictionary.Languages();
  ASSERT_EQ(columns.Count(), 3);
  const TLanguage& unilang = columns.Item(0);
  const TLanguage& unitext = columns.Item(1);
  const TLanguage& english = columns.Item(2);

  // The collector itself: keys known to be used, through each kind of call.
  std::set<std::string> seen;
  for (const auto& use : uses) seen.insert(use.key.empty() ? "text:" + use.text : use.key);
  for (const char* known : {"SRC.GUIUser.OnClientInit_1.Cannot_connect_to_database", "SRC.MSG.Title.Warning",
                            "SRC.MSG.Button.&OK", "SRC.MSG.FM3AddressBook.ShowMessage.1",
                            "SRC.LibFees.FeesCollection.Label.AmountTotal", "SRC.FrmMain.FormMain.lblStatus.Caption_1",
                            "SRC.LibDB.DataBaseClass.SaveForm.Refused", "SRC.GUIUser.StoreRefused.ReadOnly"})
    EXPECT_TRUE(seen.count(known)) << known << " was not collected from the sources";
  EXPECT_GT(uses.size(), 100u);

  std::set<std::string> missing;
  for (const auto& use : uses) {
    TStatusTranslate status = TStatusTranslate::stNo;
    if (!use.key.empty()) {
      dictionary.LookupWord(nullptr, use.key, status, unilang, english);
      if (status != TStatusTranslate::stOk) missing.insert(use.key + "   (" + use.where + ")");
    } else {
      dictionary.LookupWord(nullptr, MakeWordKey(use.text), status, unitext, english);
      if (status != TStatusTranslate::stOk) missing.insert("free text \"" + use.text + "\"   (" + use.where + ")");
    }
  }
  std::string list;
  for (const std::string& m : missing) list += "  " + m + "\n";
  EXPECT_TRUE(missing.empty()) << missing.size()
                               << " keys have no entry in config/kuvoport.lgf (add them to "
                                  "src/app/tools/SampleDictionary.cpp and run make_sample_dictionary "
                                  "config/kuvoport.lgf):\n"
                               << list;
}

}  // namespace
}  // namespace kuvo
