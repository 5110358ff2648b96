#pragma once
// TERTFactory: a session's rule engine. It owns the rule properties (through
// its TertEngine), the rule events and the rule functions; loads a compiled
// rule file into the session's (empty) application tree and its own lists;
// writes the same state back in the same layout (a stored application keeps
// its rule state so); maps the rule events to client events and sends
// changed rule values to the client.
//
// The rule file is one stream of filer values: the texts "VOKU_FM___" and
// "ERT__", the Integer 3, the rule-file version (a floating-point value), a
// placeholder text and three empty texts, the number n of rule properties,
// the application's tree record, n property records and a list of rule-event
// records (ertRuleFile.h has the records). Reading checks every count,
// length and nesting depth against the bytes left, so a corrupt or crafted
// file cannot exhaust memory or the stack.
//
// The rule-file version is process-wide: set once (the first rule file a
// session opens gives it) and compared bit for bit with every file loaded
// afterwards.
//
// Ownership: Session and Application are not owned; the application must
// outlive the factory. The factory frees its properties, events and rule
// functions with itself; handlers it registered on the session are
// unregistered then.
//
// Thread safety: a factory belongs to one session and is used only under
// that session's lock (REQUIRES: session lock held, for every member). The
// process-wide version is safe to read and set from any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ertEvents.h"
#include "ertProperty.h"
#include "o3Application.h"

namespace kuvo {

class TServerUser;
class To3Application;
class TERTFunctions;
class IErtSession;

// A rule-file version as the file carries it: the 10 bytes of an x87
// extended value. Two versions are the same only when every bit is.
struct TRuleFileVersion {
  std::array<uint8_t, 10> bytes{};

  static TRuleFileVersion FromDouble(double value);
  double Value() const;
  bool operator==(const TRuleFileVersion&) const = default;
};

// The process-wide version: all zero bits (0.0) until it is set.
TRuleFileVersion RuleFileVersion();
// Sets the process-wide version unless it is set already; true when this
// call set it.
bool InitRuleFileVersion(const TRuleFileVersion& version);
// The version in a rule file's header; nullopt when the bytes do not begin
// with a rule-file header.
std::optional<TRuleFileVersion> ReadRuleFileVersion(std::string_view data);
// Sets the process-wide version from the header of the file, unless it is
// set already; the version in effect. EEnvironmentError when the file cannot
// be read, EReadError when it has no rule-file header.
TRuleFileVersion InitRuleFileVersionFromFile(const std::string& fileName);

// The most bytes a rule file or rule state may have.
inline constexpr int64_t kMaxRuleFileBytes = int64_t{64} << 20;
// The most rule properties a rule file or rule state may declare: the
// setting kRulePropertyLimitKey (o3Application.h), which a data-form load
// checks too. A form of 2,000 collection instances of 50 properties has
// about 100,000.

class TERTFactory {
 public:
  // Loads the process-wide control mapping table when it is not loaded yet
  // (what that raises reaches the caller). session may be nullptr (no
  // client: nothing is sent, no handler is registered); functionsSession
  // gives the rule functions their lookup lists (none: empty lists).
  TERTFactory(TServerUser* session, To3Application* application, IErtSession* functionsSession = nullptr);
  ~TERTFactory();
  TERTFactory(const TERTFactory&) = delete;
  TERTFactory& operator=(const TERTFactory&) = delete;

  TServerUser* Session() const { return session_; }
  To3Application* Application() const { return application_; }
  TertEngine& Engine() { return engine_; }
  const TertEngine& Engine() const { return engine_; }
  // Every rule property, in rule-file order.
  TertProperties& Properties() { return engine_.All(); }
  TertEvents& Events() { return events_; }
  TERTFunctions* Functions() const { return functions_.get(); }
  To3Object* ValidationObject() const { return validation_object_; }
  void SetValidationObject(To3Object* object) { validation_object_ = object; }
  // The recalculation runs only while set.
  bool RulesActive() const { return rules_active_; }
  void SetRulesActive(bool value) { rules_active_ = value; }

  // Reads a rule file (or a stored rule state) into the empty application
  // and the lists. False for a wrong header, another version than the
  // process-wide one, or anything that cannot be read (the reason goes to
  // the rule-engine log at level 1); what was read so far stays and the
  // caller discards the form. One file per factory: a second load is
  // refused. A file that cannot be read at all raises EEnvironmentError.
  bool LoadCompiledForm(const std::string& fileName);
  bool LoadCompiledFormFromBytes(std::string_view data);
  // Writes the current state with the process-wide version (properties
  // renumbered in list order). Write errors reach the caller. With the
  // session's log level above 4 the dumps follow.
  void SaveCompiledForm(const std::string& fileName);
  std::string SaveCompiledFormToBytes();
  // Beside the session log, named like it with the extensions ".ert" (per
  // property its name padded to 120 characters and the size of its input
  // closure) and ".ert_ext" (the names of that closure, each followed by
  // ";"). Errors are ignored.
  void WriteDumps();
  // Sends every changed rule value of kind 0 to the client.
  void PushChangedValues();
  // Binds each rule event to the client: OUTPUT "<event name>" = callback
  // name, a session handler of that name and "Client._EventFunction" with
  // [callback name, the client values one per line].
  void MapGuiEvents();

 private:
  void CheckLoadedReferences(const std::vector<To3Object*>& objects);

  TServerUser* session_;
  To3Application* application_;
  TertEngine engine_;
  TertEvents events_;
  std::unique_ptr<TERTFunctions> functions_;
  To3Object* validation_object_ = nullptr;
  bool rules_active_ = false;
  bool load_tried_ = false;  // a factory reads one rule file at most
  size_t last_size_ = 0;     // bytes of the last state written
  std::vector<std::string> handlers_;  // names registered on the session
};

}  // namespace kuvo
