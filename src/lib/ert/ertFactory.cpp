// The rule factory: lifecycle, the rule file's header, loading and saving,
// dumps, event mapping and sending changed values.
#include "ertFactory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "ServerUser.h"
#include "Settings.h"
#include "ertFunctions.h"
#include "ertLog.h"
#include "ertRuleFile.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3DbRelation.h"
#include "o3Stream.h"

namespace kuvo {

namespace {

constexpr std::string_view kMagic = "VOKU_FM___";
constexpr std::string_view kEngineMagic = "ERT__";
constexpr int32_t kLayoutNumber = 3;
constexpr std::string_view kPlaceholder = "01234567890123456789";
// The fewest bytes a rule-property record takes (every field at its
// shortest): bounds the count read from a file before anything is made.
constexpr size_t kMinPropertyRecordBytes = 46;

// ---- the process-wide version ------------------------------------------------------------

struct TVersionStore {
  std::once_flag once;
  std::atomic<bool> set{false};
  TRuleFileVersion version;  // written once, inside call_once, before set
};

TVersionStore& VersionStore() {
  static TVersionStore store;
  return store;
}

// The header up to the version; the reader stands after it then.
// EReadError when the bytes are no rule-file header.
TRuleFileVersion ReadHeaderVersion(TQorReader& in) {
  if (in.ReadString() != kMagic || in.ReadString() != kEngineMagic) throw EReadError("No rule-file header");
  in.ReadInteger();
  TRuleFileVersion version;
  if (in.NextValue() == TValueType::vaExtended) {
    in.ReadValue();
    const std::string_view bytes = in.Read(version.bytes.size());
    std::memcpy(version.bytes.data(), bytes.data(), version.bytes.size());
    return version;
  }
  return TRuleFileVersion::FromDouble(in.ReadFloat());
}

// The whole file; EEnvironmentError when it cannot be read, nullopt when it
// is larger than maxBytes.
std::optional<std::string> ReadWholeFile(const std::string& fileName, int64_t maxBytes) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EEnvironmentError("Cannot open file \"" + fileName + "\"");
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) throw EEnvironmentError("Cannot read file \"" + fileName + "\"");
  if (size > maxBytes) return std::nullopt;
  file.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  if (!file.read(data.data(), size)) throw EEnvironmentError("Cannot read file \"" + fileName + "\"");
  return data;
}

}  // namespace

TRuleFileVersion TRuleFileVersion::FromDouble(double value) {
  TRuleFileVersion v;
  DoubleToExtended(value, v.bytes.data());
  return v;
}

double TRuleFileVersion::Value() const { return ExtendedToDouble(bytes.data()); }

TRuleFileVersion RuleFileVersion() {
  TVersionStore& s = VersionStore();
  return s.set.load(std::memory_order_acquire) ? s.version : TRuleFileVersion{};
}

bool InitRuleFileVersion(const TRuleFileVersion& version) {
  TVersionStore& s = VersionStore();
  bool setHere = false;
  std::call_once(s.once, [&] {
    s.version = version;
    s.set.store(true, std::memory_order_release);
    setHere = true;
  });
  return setHere;
}

std::optional<TRuleFileVersion> ReadRuleFileVersion(std::string_view data) {
  try {
    TQorReader in(data);
    return ReadHeaderVersion(in);
  } catch (const EKuvoError&) {
    return std::nullopt;
  }
}

TRuleFileVersion InitRuleFileVersionFromFile(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EEnvironmentError("Cannot open file \"" + fileName + "\"");
  std::string head(64, '\0');  // the header up to the version takes 32 bytes
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(file.gcount()));
  const std::optional<TRuleFileVersion> version = ReadRuleFileVersion(head);
  if (!version) throw EReadError("\"" + fileName + "\" is no rule file");
  InitRuleFileVersion(*version);
  return RuleFileVersion();
}

// ---- TERTFactory --------------------------------------------------------------------------

TERTFactory::TERTFactory(TServerUser* session, To3Application* application, IErtSession* functionsSession)
    : session_(session), application_(application) {
  ControlMappingTable();
  engine_.SetLog([](int level, const std::string& text) { ERTLog(level, text); });
  engine_.SetLogLevel([] { return ERTLogLevel(); });
  engine_.SetExtendedLog([](int level, const std::string& text) { ApplicationLogger().Log(level, text); });
  functions_ = std::make_unique<TERTFunctions>(functionsSession, application);
  if (application_) application_->SetRulePropertyIndex(&engine_);
}

TERTFactory::~TERTFactory() {
  if (session_)
    for (const std::string& name : handlers_) session_->UnregisterHandler(name);
  if (!application_) return;
  if (application_->RulePropertyIndex() == &engine_) application_->SetRulePropertyIndex(nullptr);
  // The tree lives on: no object may keep a property freed now.
  engine_.DetachFromTree();
  std::vector<To3Object*> stack{application_};
  while (!stack.empty()) {
    To3Object* o = stack.back();
    stack.pop_back();
    o->ClearRulePropertyEntries();
    stack.insert(stack.end(), o->Children().begin(), o->Children().end());
    if (auto* c = dynamic_cast<To3CustomCollection*>(o))
      for (int i = 0; i < c->TemplateCount(); ++i) stack.push_back(c->GetTemplate(i));
  }
}

// ---- loading ------------------------------------------------------------------------------

bool TERTFactory::LoadCompiledForm(const std::string& fileName) {
  const std::optional<std::string> data = ReadWholeFile(fileName, kMaxRuleFileBytes);
  if (!data) {
    engine_.Log(1, "Rule file " + fileName + " refused: larger than " + std::to_string(kMaxRuleFileBytes) + " bytes");
    return false;
  }
  return LoadCompiledFormFromBytes(*data);
}

bool TERTFactory::LoadCompiledFormFromBytes(std::string_view data) {
  try {
    if (!application_) throw ELogicError("The rule engine has no application");
    if (load_tried_ || engine_.Count() > 0) throw ELogicError("The rule engine has read a rule file already");
    load_tried_ = true;
    TQorReader in(data);
    if (ReadHeaderVersion(in) != RuleFileVersion()) throw EReadError("The rule file is of another version");
    in.ReadString();
    for (int i = 0; i < 3; ++i) in.ReadString();
    const int32_t n = in.ReadInteger();
    if (n < 0 || static_cast<size_t>(n) > in.BytesLeft() / kMinPropertyRecordBytes)
      throw EReadError("Stream read error: " + std::to_string(n) + " rule properties");
    // Every property is made before its record is read (the tree refers to
    // them by number): a count beyond the limit is refused before anything
    // is made.
    int limit = ReadIniInteger(GetAppConfFile(), "General", kRulePropertyLimitKey, kDefaultRulePropertyLimit);
    if (limit <= 0) limit = kDefaultRulePropertyLimit;
    if (n > limit)
      throw EReadError(std::to_string(n) + " rule properties are more than the limit of " + std::to_string(limit) +
                       " (setting " + kRulePropertyLimitKey + ")");
    for (int32_t i = 0; i < n; ++i) engine_.NewProperty("");
    To3TreeReader tree(in, &engine_);
    tree.HoldDeferred();  // nothing read may go before the property records are read
    tree.ReadRoot(*application_);
    TErtRuleFileReader records(in, engine_, tree, &ControlMappingTable());
    for (int32_t i = 0; i < n; ++i) {
      TertProperty* p = engine_.All().GetItem(i);
      records.ReadProperty(*p, i);
      if (auto* e = dynamic_cast<TErtSWExpression*>(p->Operand.get())) e->SetFunctions(functions_.get());
    }
    in.ReadListBegin();
    while (!in.EndOfList()) {
      auto event = std::make_unique<TERTEvent>();
      event->ReadFromStream(in);
      events_.Add(std::move(event));
    }
    in.ReadListEnd();
    CheckLoadedReferences(tree.Objects());
    tree.RunDeferred();
    // The relations read with the tree query the session's database.
    if (application_->RelationSession()) BindDbRelations(application_, application_->RelationSession());
    return true;
  } catch (const std::exception& e) {
    engine_.Log(1, std::string("Rule file refused: ") + e.what());
    return false;
  }
}

// The references of a stored state that later code relies on: a property
// that no template or collection keys is listed by one object only, the
// object it is bound to (that object frees it; a property without a bound
// object may be listed by one object). EReadError otherwise. (The tree
// reader has refused instance roots outside an object's ancestors.)
// The properties' referrers are not needed here: they are rebuilt before the
// first free of a property (a form that frees none never pays for them).
void TERTFactory::CheckLoadedReferences(const std::vector<To3Object*>& objects) {
  for (To3Object* o : objects) {
    for (const TO3RulePropertyEntry& e : o->RuleProperties()) {
      auto* p = dynamic_cast<TertProperty*>(e.property);
      if (!p || p->Shared()) continue;
      const bool others = std::any_of(p->Listers().begin(), p->Listers().end(), [o](To3Object* l) { return l != o; });
      if (others || (p->BoundObject() && p->BoundObject() != o))
        throw EReadError("Rule property " + std::to_string(p->Number()) + " is listed by an object it is not bound to");
    }
  }
}

// ---- saving -------------------------------------------------------------------------------

std::string TERTFactory::SaveCompiledFormToBytes() {
  if (!application_) throw ELogicError("The rule engine has no application");
  // Room for the whole file at once: a growing buffer would copy it over
  // and over.
  std::string buffer;
  buffer.reserve(last_size_ ? last_size_ + last_size_ / 8 : 4096 + static_cast<size_t>(engine_.Count()) * 160);
  TQorWriter out(buffer);
  WriteFilerString(out, kMagic);
  WriteFilerString(out, kEngineMagic);
  out.WriteInteger(kLayoutNumber);
  const TRuleFileVersion version = RuleFileVersion();
  out.WriteValue(TValueType::vaExtended);
  out.Write(std::string_view(reinterpret_cast<const char*>(version.bytes.data()), version.bytes.size()));
  WriteFilerString(out, kPlaceholder);
  for (int i = 0; i < 3; ++i) WriteFilerString(out, "");
  engine_.Renumber();
  out.WriteInteger(engine_.Count());
  To3TreeWriter tree(out);
  tree.WriteRoot(*application_);
  TErtRuleFileWriter records(out, engine_, tree);
  for (const TertProperty* p : engine_.All().Items()) records.WriteProperty(*p);
  out.WriteListBegin();
  for (int i = 0; i < events_.Count(); ++i) events_.GetItem(i)->WriteToStream(out);
  out.WriteListEnd();
  last_size_ = buffer.size();
  return buffer;
}

void TERTFactory::SaveCompiledForm(const std::string& fileName) {
  SaveTextToFile(fileName, SaveCompiledFormToBytes());
  if (session_ && session_->GetLogLevel() > 4) WriteDumps();
}

void TERTFactory::WriteDumps() {
  try {
    const std::string logFile = session_ ? session_->GetLogFileName() : std::string();
    if (logFile.empty()) return;
    std::string ert;
    std::string ext;
    for (const TertProperty* p : engine_.All().Items()) {
      std::string padded = p->Name;
      if (padded.size() < 120) padded.resize(120, ' ');
      const std::vector<TertProperty*> closure = p->GetClosure(0);
      ert += padded + std::to_string(closure.size()) + "\r\n";
      ext += padded;
      for (const TertProperty* q : closure) ext += q->Name + ";";
      ext += "\r\n";
    }
    ForceDirectories(ExtractFilePath(logFile));
    SaveTextToFile(ChangeFileExt(logFile, ".ert"), ert);
    SaveTextToFile(ChangeFileExt(logFile, ".ert_ext"), ext);
  } catch (...) {
    // A debugging aid only: the state itself is written.
  }
}

// ---- the client ---------------------------------------------------------------------------

void TERTFactory::PushChangedValues() {
  engine_.PushChangedValues([this](TertProperty& p) { SendRulePropertyToGUI(p, session_, application_); });
}

void TERTFactory::MapGuiEvents() {
  engine_.Log(4, "Mapping GUI Events ...");
  if (!session_) return;
  for (int i = 0; i < events_.Count(); ++i) {
    TERTEvent* event = events_.GetItem(i);
    const std::string callback = event->CallbackName();
    session_->SetOutputStr(event->EventName, callback);
    session_->RegisterHandler(callback, [this, event](TServerUser& user) { OnRuleEvent(user, this, *event); });
    handlers_.push_back(callback);
    std::string list;
    for (const TGUIValueRecord& v : event->Values) list += v.ControlName + "." + v.PropertyName + "\r\n";
    session_->SetOutput("Client._EventFunction", Variant::Array({Variant(callback), Variant(std::move(list))}));
  }
}

}  // namespace kuvo
