// Text form descriptions and the form caches.
#include "FormDescription.h"

#include <unordered_map>
#include <vector>

#include "ControlClass.h"
#include "Filer.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "StrUtils.h"
#include "TextValueStream.h"
#include "TranslationService.h"

namespace kuvo {

namespace {

// Holds the override set by SetFormKeyTranslator; while it is an empty function, TranslateFormKey
// falls back to TranslateByKey. Initialised on first use.
TFormKeyTranslator& KeyTranslator() {
  static TFormKeyTranslator translator;
  return translator;
}

// One pass over a text description: lines are copied from `in` to `out`,
// translatable property values are replaced on the way.
class TTextFormTranslation {
 public:
  // The session is held by reference, so the object must not outlive it;
  // TranslateTextFormDescription uses it for a single Run.
  TTextFormTranslation(TServerUser& user, std::string_view text) : user_(user), in_(text) {}
  std::string Run();

 private:
  // The prefix is the dotted chain of ancestors, ending in "."; for example, children of a root
  // form "Form1" get "Form1.".
  struct Component {
    std::string prefix;  // the key prefix of the component's own key
  };
  // Each step moves one whole line from in_ to out_ unchanged.
  void Copy(int count = 1) {
    for (int i = 0; i < count; ++i) out_.WriteString(in_.ReadString());
  }
  // Stops with the matching line still unread, so the caller's next Copy writes it.
  void CopyUpTo(std::string_view line) {
    while (!in_.IsLine(line)) Copy();
  }
  std::string Pass() {  // reads a value and writes it unchanged
    std::string value = in_.ReadString();
    out_.WriteString(value);
    return value;
  }
  void TranslateComponent();
  void TranslateProperties(const std::string& className, const std::string& key);

  TServerUser& user_;
  TMemoryTextStream in_;
  TMemoryTextStream out_;
  // Parentless components are keyed under this name; it is "" until a form or frame has been read.
  std::string form_;  // the form or frame read last
  // emplace keeps the first prefix, so a later component with a repeated name does not change how
  // its children are keyed.
  std::unordered_map<std::string, Component> components_;  // upper-case name; first entry wins
};

// The sections are walked in a fixed order: the optional version section, the components, event
// bindings, then values to send. After each CopyUpTo, Copy(3) writes the closing "}" and the two
// lines after it.
std::string TTextFormTranslation::Run() {
  Copy();  // "{"
  // A "[" straight after "{" means there is no version section.
  if (!in_.IsLine("[")) {
    CopyUpTo("}");  // the version section
    Copy(3);
  }
  while (!in_.IsLine("}")) TranslateComponent();
  Copy(3);
  CopyUpTo("}");  // event bindings
  Copy(3);
  CopyUpTo("}");  // values to send
  Copy();
  return out_.Text();
}

// Trace: a parentless "Form1" first gets prefix "" (form_ is "" and nothing matches), is stored as
// FORM1 -> "", and becomes form_; its Caption key is "Form1.Caption". A button with Parent "Form1"
// then finds FORM1, gets prefix "Form1.", and its Caption key is "Form1.Button1.Caption".
void TTextFormTranslation::TranslateComponent() {
  Copy(2);  // "[" and "ClassName"
  const std::string className = in_.ReadString();
  // Only the output is upper-cased; the original spelling is kept for the class lookups below.
  out_.WriteString(UpperCase(className));
  std::string prefix = form_ + ".";
  const std::string label = Pass();
  std::string name = Pass();
  if (UpperCase(label) == "PARENT") {
    std::string parent = name;
    if (parent.empty() || SameText(parent, "NIL")) {
      // Components without parent belong to the form or frame read last.
      parent = form_;
      prefix.clear();
    }
    auto it = components_.find(UpperCase(parent));
    // For an unknown parent the prefix stays as form_ plus ".", or "" when the parent was nil.
    if (it != components_.end()) prefix = it->second.prefix + parent + ".";
    Copy();  // "Name"
    name = Pass();
  }
  components_.emplace(UpperCase(name), Component{prefix});
  // Only a known class that descends from a form or frame becomes form_ for the parentless
  // components that follow.
  if (FindControlClass(className) && (ControlClassInheritsFrom(className, "TCustomForm") ||
                                      ControlClassInheritsFrom(className, "TCustomFrame")))
    form_ = name;
  TranslateProperties(className, prefix + name + ".");
  Copy();  // "]"
}

// Lines come in pairs of property and value until "]". Values that are not translated are written
// back as they were read.
void TTextFormTranslation::TranslateProperties(const std::string& className, const std::string& keyPrefix) {
  while (!in_.IsLine("]")) {
    const std::string property = Pass();
    std::string value = in_.ReadString();
    if (IsPropertyTranslated(className, property)) {
      const std::string key = keyPrefix + property;
      value = IsComboItemsProperty(className, property) ? TranslateItemsString(user_, key, value)
                                                : TranslateFormKey(user_, key, value);
    }
    out_.WriteString(value);
  }
}

// The lines of an item list: split at CR LF; a final CR LF adds no line.
std::vector<std::string_view> ItemLines(std::string_view text) {
  // "a\r\nb\r\n" gives {"a","b"}; "a\r\n\r\nb" gives {"a","","b"}; a lone LF stays inside its
  // line; an empty text gives no lines.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

// ---- key translation -----------------------------------------------------------------------------

void SetFormKeyTranslator(TFormKeyTranslator translator) { KeyTranslator() = std::move(translator); }

std::string TranslateFormKey(const TServerUser& user, const std::string& key, const std::string& defaultText) {
  const TFormKeyTranslator& translator = KeyTranslator();
  // The source language comes first, then the target.
  if (translator) return translator(key, defaultText, user.SourceLanguageId(), user.LanguageId());
  return TranslateByKey(key, defaultText, user.SourceLanguageId(), user.LanguageId());
}

// ---- caches --------------------------------------------------------------------------------------

bool TFormCache::Find(const std::string& key, std::string& text) const {
  std::scoped_lock guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // The text is copied under the lock, so the caller keeps its own copy once the lock is released.
  text = it->second;
  return true;
}

void TFormCache::Add(const std::string& key, std::string text) {
  std::scoped_lock guard(lock_);
  // emplace leaves an existing entry alone, so when two sessions race the first stored text wins.
  entries_.emplace(key, std::move(text));
}

int TFormCache::Count() const {
  std::scoped_lock guard(lock_);
  return static_cast<int>(entries_.size());
}

void TFormCache::Clear() {
  std::scoped_lock guard(lock_);
  entries_.clear();
}

TFormCache& TextFormCache() {
  static TFormCache cache;
  return cache;
}

TFormCache& XmlFormCache() {
  static TFormCache cache;
  return cache;
}

std::string FormCacheKey(const TServerUser& user, const std::string& cacheName) {
  // Language 7, source language 1 and cache name "Main" give "7$1$Main".
  return std::to_string(user.LanguageId()) + "$" + std::to_string(user.SourceLanguageId()) + "$" + cacheName;
}

// ---- text descriptions ---------------------------------------------------------------------------

std::string TranslateTextFormDescription(TServerUser& user, const std::string& text) {
  return TTextFormTranslation(user, text).Run();
}

bool IsComboItemsProperty(const std::string& className, std::string_view property) {
  return SameText(property, "ItemsString") && (ControlClassInheritsFrom(className, "Te3CustomComboBox") ||
                                               ControlClassInheritsFrom(className, "Te3CustomCComboBox"));
}

// Trace: text "x<|>Red\r\nBlue" under key K keeps "x<|>" and translates "Red" as "K.1_". "Blue"
// has no joiner and is translated whole as "K.2_". The lines are joined by CR LF with no final CR
// LF, even when the input had one.
std::string TranslateItemsString(TServerUser& user, const std::string& key, const std::string& text) {
  if (text.empty()) return "";
  std::string result;
  int number = 0;
  for (std::string_view line : ItemLines(text)) {
    if (number > 0) result += "\r\n";
    ++number;
    // Only the text after the last joiner is translated; everything before it is copied as it is.
    size_t joiner = line.rfind("<|>");
    size_t keep = joiner == std::string_view::npos ? 0 : joiner + 3;
    result.append(line.substr(0, keep));
    result += TranslateFormKey(user, key + "." + std::to_string(number) + "_", std::string(line.substr(keep)));
  }
  return result;
}

namespace {

// True when every line break of the text is CR LF (the files' usual form).
bool OnlyCrLf(std::string_view text) {
  // A lone LF, a lone CR, or a CR at the very end all return false.
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') return false;
    if (text[i] == '\r') {
      if (i + 1 == n || text[i + 1] != '\n') return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

std::string FormFileText(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string text = bytes.substr(0, 3) == kBom ? std::string(bytes.substr(3)) : Win1252ToUtf8(bytes);
  // Checked before normalising: a text already ending in CR or LF gets no extra break. An empty
  // text stays "".
  const bool ended = text.empty() || text.back() == '\r' || text.back() == '\n';
  if (OnlyCrLf(text)) {
    if (!ended) text += "\r\n";
    return text;
  }
  // Every line break (CR LF, CR or LF) becomes CR LF, and the last line gets one.
  std::string lines;
  lines.reserve(text.size() + text.size() / 16 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines += "\r\n";
      // CR followed by LF counts as one break; for example "a\nb\rc" becomes "a\r\nb\r\nc\r\n".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += c;
    }
  }
  if (!ended) lines += "\r\n";
  return lines;
}

// An empty cache name skips the cache. Two sessions may both translate the same form; Add keeps
// the first result.
std::string TServerApplication::TranslateForm(TServerUser& user, const std::string& text,
                                              const std::string& cacheName) {
  std::string key;
  if (!cacheName.empty()) {
    key = FormCacheKey(user, cacheName);
    std::string cached;
    if (TextFormCache().Find(key, cached)) return cached;
  }
  std::string result = TranslateTextFormDescription(user, text);
  if (!cacheName.empty()) TextFormCache().Add(key, result);
  return result;
}

}  // namespace kuvo
