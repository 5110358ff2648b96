// Attached documents, file entities, document collections and panels.
#include "o3Documents.h"

#include <libxml/tree.h>

#include <algorithm>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FileUtils.h"
#include "PdfReader.h"
#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Pages.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {

using namespace o3xml;

namespace {

// The file whose pages stand for the application body: CountedFile maps every ".vndx" name and
// "application-body.xml" to it before counting.
constexpr std::string_view kBody = "application-body.pdf";

// Returns the text from the last dot to the end, dot included and lowercased, or "" when there is
// no dot: "Scan.PDF" gives ".pdf", "a.tar.gz" gives ".gz", "README" gives "".
std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : LowerCase(name.substr(dot));
}

// The file whose pages a name stands for.
std::string CountedFile(std::string_view name) {
  // The extension test ignores letter case, but the body name must match exactly: "form.VNDX"
  // counts "application-body.pdf", while "Application-Body.xml" is returned unchanged.
  if (LowerExtension(name) == ".vndx" || name == "application-body.xml") return std::string(kBody);
  return std::string(name);
}

// An empty path counts as missing without asking the file system; WorkFilePath returns "" for
// names it rejects, so those also count as missing.
bool FileThere(const std::string& path) { return !path.empty() && FileExists(path); }

// The page count of a file in the work folder; 0 and a log line when it is
// missing or cannot be counted.
int32_t CountPages(const std::string& path, std::string_view name) {
  // A missing file yields 0 pages and an error line, not an exception, so setting a file name
  // never fails on a missing file.
  if (!FileThere(path)) {
    ApplicationLogger().Log(kLogError, "Attached file \"" + CapClientText(name, 128) +
                                           "\" is missing from the work folder: page count 0");
    return 0;
  }
  // A negative result from GetDocumentPageCount means the file could not be read as a PDF; a
  // readable file with 0 pages returns 0 without any log line.
  const int pages = GetDocumentPageCount(path);
  if (pages < 0) {
    ApplicationLogger().Log(kLogError, "Attached file \"" + CapClientText(name, 128) +
                                           "\" is unreadable or not a PDF file: page count 0");
    return 0;
  }
  return pages;
}

// Decimal text for the integer XML attributes, read back with StrToIntDef.
std::string IntText(int32_t v) { return std::to_string(v); }

}  // namespace

// Maps the extension, in any letter case, to a short type name; any other extension, or none,
// gives "pdf": "scan.TIFF" gives "tif", "notes" and "x.docx" give "pdf".
std::string DocumentFileType(std::string_view fileName) {
  const std::string ext = LowerExtension(fileName);
  if (ext == ".xml" || ext == ".vndx") return "xml";
  if (ext == ".txt" || ext == ".app") return "txt";
  if (ext == ".tif" || ext == ".tiff") return "tif";
  if (ext == ".zip") return "zip";
  if (ext == ".jpg" || ext == ".jpeg") return "jpg";
  return "pdf";
}

// An empty name is accepted, so a file name can be cleared; any other name must pass
// IsBareFileName or EConvertError is thrown before the caller stores anything.
void CheckBareFileName(std::string_view name) {
  if (name.empty() || IsBareFileName(name)) return;
  throw EConvertError("\"" + CapClientText(name, 128) + "\" is not a file name of the work folder");
}

// Accepts only ASCII letters, digits, '.' and '-', then the bare-name check: "scan 1.pdf" fails on
// the space and "a_b.pdf" on the underscore. An empty name passes both checks.
void CheckXmlFileName(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-';
    if (!ok)
      throw EConvertError(
          "Only the following characters are accepted in file names: a b c d e f g h i j k l m n o p q r s t u v "
          "w x y z A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 4 5 6 7 8 9 . -");
  }
  CheckBareFileName(name);  // "." and ".." consist of accepted characters
}

// Writes each code followed by '|', so {"A","B"} gives "A|B|" and an empty list gives "";
// AppendCodeList reads this form back.
std::string CodeListText(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) out += c + "|";
  return out;
}

// Splits on '|' and appends to codes without clearing them first. Fields that are blank after Trim
// are skipped, but kept fields are stored untrimmed. "A| |B|" appends "A" and "B".
void AppendCodeList(std::string_view text, std::vector<std::string>& codes) {
  size_t start = 0;
  // The "<=" reads a last field that has no trailing bar: for "A|B" (size 3) the second pass takes
  // start 2 up to the end and gets "B". For "A|B|" the last pass sees an empty field and skips it.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    const std::string_view field = text.substr(start, bar - start);
    if (!Trim(field).empty()) codes.emplace_back(field);
    start = bar + 1;
  }
}

// ---- To3Document ---------------------------------------------------------------------------

const TO3PropertyTable& To3Document::StaticPropertyTable() {
  using C = To3Document;
  // Built once, on the first call, and chained to To3Object's table. FileType has no setter, so it
  // is read-only; it changes only through SetFileName or loading.
  static const TO3PropertyTable table(
      &To3Object::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::DocumentCode, &C::SetDocumentCode>("DocumentCode"),
          O3TextProperty<C, &C::DocDetail, &C::SetDocDetail>("DocDetail"),
          O3IntegerProperty<C, &C::FromPage, &C::SetFromPage>("FromPage"),
          O3IntegerProperty<C, &C::ToPage, &C::SetToPage>("ToPage"),
          O3BooleanProperty<C, &C::OtherDoc, &C::SetOtherDoc>("OtherDoc"),
          O3TextProperty<C, &C::GetDocumentName, &C::SetDocumentName>("DocumentName"),
          O3TextProperty<C, &C::FileName, &C::SetFileName>("FileName"),
          O3TextProperty<C, &C::SourceFileName, &C::SetSourceFileName>("SourceFileName"),
          O3IntegerProperty<C, &C::PageCount, &C::SetPageCount>("PageCount"),
          O3TextProperty<C, &C::FileType, nullptr>("FileType"),
      });
  return table;
}

// Moves this document's vote in the per-code count from the former application to the new one
// under the current code; the early return keeps a repeated call for the same application from
// counting it twice.
void To3Document::ListedInApplication(To3Application* application) {
  if (counted_in_ == application) return;
  if (counted_in_) counted_in_->CountDocument(document_code_, -1);
  counted_in_ = application;
  if (counted_in_) counted_in_->CountDocument(document_code_, 1);
}

// Keeps the application's per-code count in step with the code: changing "A" to "B" counts "A"
// down by one and "B" up by one. Without an application only the text changes.
void To3Document::StoreDocumentCode(std::string_view code) {
  if (counted_in_) counted_in_->CountDocument(document_code_, -1);
  document_code_.assign(code);
  if (counted_in_) counted_in_->CountDocument(document_code_, 1);
}

To3Document::~To3Document() {
  // Raises the before-remove event while the document is still whole, before its count and the
  // "Exists" values are withdrawn.
  DoChange(this, kO3BeforeRemoveChild);
  // Counted no more (it is still listed; the list forgets it only when this
  // class is gone).
  ListedInApplication(nullptr);
  // The last document of a code takes the template's "Exists" of that code
  // with it. The document fed the "Exists" of its current code and those
  // whose clones it lists: a document whose code was cleared (a detach
  // clears it before freeing the document) or changed still lists the clone
  // of its former code.
  if (!root_ || root_->DestroyTree()) return;
  // Only a To3DocumentTemplate holds code rule properties; with any other template, or none, there
  // is no "Exists" value to withdraw.
  auto* tmpl = dynamic_cast<To3DocumentTemplate*>(root_->DocumentTemplate());
  if (!tmpl) return;
  // Matches properties mapped to the O3 property "Exists", in any letter case; a null property
  // never matches.
  auto isExists = [](const TertPropertyBase* p) { return p && SameText(p->MappedO3Property(), "Exists"); };
  // The template properties whose clones this document holds (the origins of its own "Exists"
  // clones). This catches a code that was cleared or changed after binding.
  std::vector<const TertPropertyBase*> fed;
  for (const TO3RulePropertyEntry& entry : RuleProperties())
    if (isExists(entry.property))
      if (const TertPropertyBase* origin = entry.property->GetOrigin()) fed.push_back(origin);
  // Sets "Exists" to false only when this document fed it and no document of that code remains.
  // With two documents of code "X", freeing the first leaves a count of 1 and "Exists" stays true;
  // freeing the second makes the count 0, so it becomes false.
  for (const auto& [code, property] : tmpl->CodeRuleProperties()) {
    if (!isExists(property)) continue;
    const bool listened = (!document_code_.empty() && code == document_code_) ||
                          std::find(fed.begin(), fed.end(), property) != fed.end();
    if (listened && root_->DocumentCount(code) == 0) property->ObjectValueChanged(Variant(false));
  }
}

// Joins only a non-empty bare name to the application's work folder. Without an application, or
// for any other name, it returns "", which FileThere treats as missing.
std::string To3Document::WorkFilePath(const std::string& name) const {
  if (!root_ || name.empty() || !IsBareFileName(name)) return "";
  return root_->WorkDir() + name;
}

// An unchanged name returns at once, with no notifications. CheckBareFileName throws before any
// state changes. A new name clears the cached PDF answers, sets the type from the extension and
// counts pages only when the counted file is a PDF: "body.vndx" counts "application-body.pdf" with
// type "xml", while "scan.tif" gets 0 pages.
void To3Document::SetFileName(std::string_view name) {
  if (name == file_name_) return;
  CheckBareFileName(name);
  file_name_.assign(name);
  encrypted_ = signed_ = TTriState::tsUnknown;
  file_type_ = DocumentFileType(name);
  page_count_ = 0;
  if (root_ && !name.empty()) {
    const std::string counted = CountedFile(name);
    if (LowerExtension(counted) == ".pdf") page_count_ = CountPages(WorkFilePath(counted), counted);
  }
  // Rule properties learn the new name, page count and PDF flags together; each is sent even when
  // its value did not change.
  NotifyRuleProperty("file_name", name);
  NotifyRuleProperty("page_count", page_count_);
  // These two calls run PdfTest now, which opens a PDF file and fills the signed_ and encrypted_
  // caches right away.
  NotifyRuleProperty("is_doc_signed", GetIsPDFDigitallySigned());
  NotifyRuleProperty("is_doc_encrypted", GetIsPDFEncrypted());
}

// Answers from the cached tri-state when it is known; otherwise tests the file once and stores the
// answer. A type other than "pdf", an empty or missing file, or an EKuvoError from the PDF library
// all give "no", and that is cached too: a "tif" document stores tsNo without opening anything.
bool To3Document::PdfTest(TTriState& state, bool signature) {
  if (state != TTriState::tsUnknown) return state == TTriState::tsYes;
  bool answer = false;
  if (SameText(file_type_, "pdf") && !file_name_.empty()) {
    const std::string path = WorkFilePath(file_name_);
    if (FileThere(path)) {
      try {
        answer = signature ? PdfHasSignatureField(path) : PdfIsEncrypted(path);
      } catch (const EKuvoError&) {
        answer = false;
      }
    }
  }
  state = answer ? TTriState::tsYes : TTriState::tsNo;
  return answer;
}

// Both flags share PdfTest, each with its own cache; SetFileName resets both caches to unknown.
bool To3Document::GetIsPDFDigitallySigned() { return PdfTest(signed_, true); }
bool To3Document::GetIsPDFEncrypted() { return PdfTest(encrypted_, false); }

// An equal code is a no-op. StoreDocumentCode moves the count before the rule properties are told.
// A non-empty code with a document template binds that template's properties for the code;
// clearing the code binds nothing and leaves earlier clones in place.
void To3Document::SetDocumentCode(std::string_view code) {
  if (code == document_code_) return;
  StoreDocumentCode(code);
  NotifyRuleProperty("code", code);
  if (!code.empty() && root_)
    if (auto* tmpl = dynamic_cast<To3DocumentTemplate*>(root_->DocumentTemplate()))
      tmpl->BindDocumentRuleProperties(*this);
}

// Stores and notifies only on a change, so setting the same text again raises no rule event.
void To3Document::SetDocDetail(std::string_view text) {
  if (text == doc_detail_) return;
  doc_detail_.assign(text);
  NotifyRuleProperty("details", text);
}

// A stored name is returned as is. Otherwise the name is looked up once and cached: inside a file
// entity with an item template, the first panel whose DocumentCode contains this code as a
// substring decides it. For example, a panel with "AB|CD|" matches both "CD" and "C".
std::string To3Document::GetDocumentName() const {
  if (!document_name_.empty()) return document_name_;
  auto* entity = dynamic_cast<To3FileEntity*>(parent_);
  if (!entity || !entity->ItemTemplate() || document_code_.empty()) return document_name_;
  for (To3Object* c : entity->ItemTemplate()->Children()) {
    auto* panel = dynamic_cast<To3DocumentCollectionPanel*>(c);
    if (!panel || panel->DocumentCode().find(document_code_) == std::string::npos) continue;
    // Other documents take their name from the value of the field whose ControlName is the panel's
    // NameControl; combo panels use the combo item with this code; plain panels use their own
    // DocumentName.
    if (other_doc_) {
      if (!panel->NameControl().empty()) {
        const std::string_view names[] = {"ControlName"};
        const Variant values[] = {Variant(panel->NameControl())};
        if (To3Object* f = entity->FindByProperties(To3Field::StaticClassInfo(), names, values))
          document_name_ = f->GetValue();
      }
    } else if (auto* combo = dynamic_cast<To3DocumentCollectionCombo*>(panel)) {
      if (const auto* item = combo->FindComboItem(document_code_)) document_name_ = item->DocumentName;
    } else {
      document_name_ = panel->DocumentName();
    }
    // Only the first matching panel is consulted, even when it gave no name, so the later panels
    // never decide.
    break;
  }
  return document_name_;
}

// A "document" tag always makes a new child cloned from the application's document template;
// source is null when the parent has no application. For other tags source is left untouched.
bool DocumentTagMakesChild(const To3Object& parent, const TXMLTag& tag, const To3Object*& source) {
  if (tag.Name() != "document") return false;
  source = parent.Root() ? parent.Root()->DocumentTemplate() : nullptr;
  return true;
}

// The new document is a clone of the template placed under parent. Without an application or
// template the read fails with EReadError instead of making a bare document.
To3Object* NewDocumentForTag(To3Object& parent) {
  To3Application* root = parent.Root();
  To3Object* tmpl = root ? root->DocumentTemplate() : nullptr;
  if (!tmpl) throw EReadError("A \"document\" element needs the application's document template");
  return tmpl->Clone(&parent, nullptr);
}

// Documents can nest; this shares the same tag handling as file entities and document panels.
bool To3Document::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  return DocumentTagMakesChild(*this, tag, source);
}

To3Object* To3Document::FindChildForXMLTag(const TXMLTag& tag) {
  if (tag.Name() == "document") return NewDocumentForTag(*this);
  return To3Object::FindChildForXMLTag(tag);
}

// The reader reads these values positionally, so the order here (to_page before from_page, the two
// tri-states, then six strings) must stay the same as in ReadFromStream.
void To3Document::WriteToStream(To3TreeWriter& writer) {
  To3Object::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  out.WriteBoolean(other_doc_);
  out.WriteInteger(page_count_);
  out.WriteInteger(to_page_);
  out.WriteInteger(from_page_);
  out.WriteInteger(static_cast<int>(encrypted_));
  out.WriteInteger(static_cast<int>(signed_));
  // Code, file name, type, source name, detail, name: ReadFromStream reads them back in exactly
  // this order.
  for (const std::string* s : {&document_code_, &file_name_, &file_type_, &source_file_name_, &doc_detail_,
                               &document_name_})
    WriteFilerString(out, *s);
}

namespace {
// Maps -1, 0 and 1 to unknown, no and yes; any other value keeps `keep`, so 7 read with keep
// tsUnknown gives tsUnknown.
TTriState TriStateFrom(int32_t v, TTriState keep) {
  if (v == -1) return TTriState::tsUnknown;
  if (v == 0) return TTriState::tsNo;
  if (v == 1) return TTriState::tsYes;
  return keep;
}
}  // namespace

// Assigns the fields directly instead of using the setters, so reading sends no rule
// notifications, counts no pages, binds no properties and trusts the stored page count and PDF
// flags.
void To3Document::ReadFromStream(To3TreeReader& reader) {
  To3Object::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  other_doc_ = in.ReadBoolean();
  page_count_ = in.ReadInteger();
  to_page_ = in.ReadInteger();
  from_page_ = in.ReadInteger();
  encrypted_ = TriStateFrom(in.ReadInteger(), TTriState::tsUnknown);
  signed_ = TriStateFrom(in.ReadInteger(), TTriState::tsUnknown);
  // StoreDocumentCode instead of a plain assignment, so an application already counting this
  // document follows the new code.
  StoreDocumentCode(in.ReadString());
  std::string fileName = in.ReadString();
  // A stored name that is not bare is reported through reader.Fail, with the same message
  // SetFileName uses.
  if (!fileName.empty() && !IsBareFileName(fileName))
    reader.Fail("\"" + CapClientText(fileName, 128) + "\" is not a file name of the work folder");
  file_name_ = std::move(fileName);
  file_type_ = in.ReadString();
  source_file_name_ = in.ReadString();
  doc_detail_ = in.ReadString();
  document_name_ = in.ReadString();
}

// The tri-states are written as their integer values; LoadFromXML reads them back through
// TriStateFrom.
void To3Document::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  AddAttribute(element, "documentcode", document_code_);
  AddAttribute(element, "filename", file_name_);
  AddAttribute(element, "filetype", file_type_);
  AddAttribute(element, "sourcefilename", source_file_name_);
  AddAttribute(element, "pagecount", IntText(page_count_));
  AddAttribute(element, "docdetail", doc_detail_);
  AddAttribute(element, "documentname", document_name_);
  AddAttribute(element, "frompage", IntText(from_page_));
  AddAttribute(element, "topage", IntText(to_page_));
  AddAttribute(element, "otherdoc", BooleanText(other_doc_));
  AddAttribute(element, "encrypted", IntText(static_cast<int>(encrypted_)));
  AddAttribute(element, "signed", IntText(static_cast<int>(signed_)));
}

void To3Document::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  const std::string fileName = Attribute(tag, "filename");
  CheckXmlFileName(fileName);  // before anything is stored or any file is looked at
  // Setters are used for the code, detail and pages, so rule properties are notified and bound
  // just as if a user had set them.
  To3Object::LoadFromXML(tag, dataMode);
  SetDocumentCode(Attribute(tag, "documentcode"));
  file_type_ = Attribute(tag, "filetype");
  source_file_name_ = Attribute(tag, "sourcefilename");
  SetDocDetail(Attribute(tag, "docdetail"));
  document_name_ = Attribute(tag, "documentname");
  SetFromPage(StrToIntDef(Attribute(tag, "frompage"), 0));
  SetToPage(StrToIntDef(Attribute(tag, "topage"), 0));
  other_doc_ = TextToBooleanDef(Attribute(tag, "otherdoc"), false);
  // The stored page count is taken only in draft load mode. SetFileName below recounts whenever
  // the name differs from the stored one, so the draft value stays only when the name is
  // unchanged.
  if (root_ && root_->LoadMode() == To3Application::TLoadMode::lmDraft)
    page_count_ = StrToIntDef(Attribute(tag, "pagecount"), 0);
  // Runs after the page count so it can recount, and before the tri-states so the stored flags
  // override the answers it has just computed.
  SetFileName(fileName);
  // A stored 0 or 1 replaces the computed answer; -1 or a missing attribute sets unknown, so the
  // next query tests the file again; any other number keeps what SetFileName left.
  encrypted_ = TriStateFrom(StrToIntDef(Attribute(tag, "encrypted"), -1), encrypted_);
  signed_ = TriStateFrom(StrToIntDef(Attribute(tag, "signed"), -1), signed_);
}

// ---- To3DocumentTemplate ----------------------------------------------------------------------

To3DocumentTemplate::To3DocumentTemplate() { name_ = "document"; }

// Clears the application's template pointer only when it still names this template, so a template
// that was replaced does not clear its successor.
To3DocumentTemplate::~To3DocumentTemplate() {
  if (root_ && root_->DocumentTemplate() == this) root_->SetDocumentTemplate(nullptr);
}

// Unregisters while root_ still names the old application; after the base SetParent, root_ may
// already belong to the new tree.
void To3DocumentTemplate::SetParent(To3Object* parent) {
  if (root_ && root_->DocumentTemplate() == this) root_->SetDocumentTemplate(nullptr);
  To3CustomTemplate::SetParent(parent);
}

void To3DocumentTemplate::BindDocumentRuleProperties(To3Document& document) {
  // A value passed on may free properties of the list: work on a copy and
  // skip the ones gone meanwhile.
  const TCodeRuleProperties entries = CodeRuleProperties();
  // The code comparison is case-sensitive. HoldsCodeRuleProperty skips entries of the copy that an
  // earlier iteration freed.
  for (auto& [code, property] : entries) {
    if (code != document.DocumentCode() || !HoldsCodeRuleProperty(property)) continue;
    // A property that gives no clone for this document is skipped without any error.
    TertPropertyBase* clone = property->CloneForObject(document);
    if (!clone) continue;
    clone->SetBoundObject(&document);
    document.AddRuleProperty(clone->PropertyName(), clone);
    clone->JoinEngineList();
    // A clone shares its origin's mapping row.
    if (SameText(property->MappedO3Property(), "Exists")) {
      clone->ObjectValueChanged(Variant(true));
      property->ObjectValueChanged(Variant(true));
    } else {
      // The other clones start at their mapped empty value until the document supplies real data.
      clone->ObjectValueChanged(property->MappedEmptyValue());
    }
  }
  // Runs on the live list, not the copy, after every clone is bound, so no later clone is linked
  // to a clone made here.
  for (auto& entry : CodeRuleProperties()) entry.second->ResetCloneLink();
}

// Document clones that sit in a page, or are one, give each direct validation child that page's
// name. Rule properties are then bound to the copy and the clone links reset.
To3Object* To3DocumentTemplate::Clone(To3Object* parent, To3Object*) {
  To3Object* copy = To3CustomTemplate::Clone(parent, nullptr);
  if (copy && copy->InheritsFrom(To3Document::StaticClassInfo())) {
    To3Object* page = FindSelfOrParentOfClass(copy, To3Page::StaticClassInfo());
    if (page)
      for (To3Object* c : copy->Children())
        if (auto* v = dynamic_cast<To3Validation*>(c)) v->SetPageName(page->Name());
  }
  // Binding must come before the reset, because the reset drops the links the binding uses.
  BindRulePropertiesAfterClone(copy);
  ResetRulePropertyCloneLinks();
  return copy;
}

// The code rule properties follow the base data; ReadFromStream reads them in the same order.
void To3DocumentTemplate::WriteToStream(To3TreeWriter& writer) {
  To3CustomTemplate::WriteToStream(writer);
  WriteCodeRuleProperties(writer);
}

void To3DocumentTemplate::ReadFromStream(To3TreeReader& reader) {
  To3CustomTemplate::ReadFromStream(reader);
  ReadCodeRuleProperties(reader);
}

// ---- To3FileEntity -----------------------------------------------------------------------------

const TO3PropertyTable& To3FileEntity::StaticPropertyTable() {
  using C = To3FileEntity;
  // The item template is not a property; DocumentCount is read-only and is computed from the
  // children.
  static const TO3PropertyTable table(
      &To3Entity::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::FileName, &C::SetFileName>("FileName"),
          O3TextProperty<C, &C::SourceFileName, &C::SetSourceFileName>("SourceFileName"),
          O3IntegerProperty<C, &C::PageCount, &C::SetPageCount>("PageCount"),
          O3TextProperty<C, &C::DocumentName, &C::SetDocumentName>("DocumentName"),
          O3IntegerProperty<C, &C::DocumentCount, nullptr>("DocumentCount"),
      });
  return table;
}

// Computed on each call from the children of class To3Document; no count is stored.
int32_t To3FileEntity::DocumentCount() const { return CountChildrenOfClass(To3Document::StaticClassInfo()); }

// Rejects a non-bare name with EConvertError before anything changes. The page count is reset and
// recounted only for a new non-empty name while the entity has an application.
void To3FileEntity::SetFileName(std::string_view name) {
  if (name != file_name_) {
    CheckBareFileName(name);
    file_name_.assign(name);
    page_count_ = 0;
    if (root_ && !name.empty()) {
      // Same mapping as for documents, so a ".vndx" entity counts "application-body.pdf".
      const std::string counted = CountedFile(name);
      // A name GetDocumentPageCount would take for a list is no file of ours.
      if (counted.find_first_of("\",") == std::string::npos && IsBareFileName(counted))
        page_count_ = CountPages(root_->WorkDir() + counted, counted);
    }
    // Raises this entity's change event naming the parent, so listeners on the parent see the new
    // file.
    if (parent_) DoChange(parent_, kO3PropertyChanged);
    NotifyRuleProperty("file_name", name);
    NotifyRuleProperty("page_count", page_count_);
  }
  // Outside the name check, so every call, including LoadFromXML with an unchanged name, refreshes
  // document_count.
  NotifyRuleProperty("document_count", DocumentCount());
}

// Stops watching the item template, so the template keeps no pointer to a freed entity.
To3FileEntity::~To3FileEntity() { SetItemTemplate(nullptr); }

// Moves the watcher registration from the old template to the new one; nullptr only detaches.
// Passing the current template removes and then adds it again.
void To3FileEntity::SetItemTemplate(To3FileCollectionItem* item) {
  if (item_template_) item_template_->RemoveWatcher(this);
  item_template_ = item;
  if (item) item->AddWatcher(this);
}

// The template is already being freed, so the pointer is only cleared, without calling
// RemoveWatcher on it.
void To3FileEntity::WatchedObjectGone(To3Object& object) {
  if (&object == item_template_) item_template_ = nullptr;
}

// Matches the template whose name plus "_entity" equals this entity's name, which is the name
// To3FileCollectionItem::Clone gives: template "annex" matches entity "annex_entity". Outside a
// collection, or when nothing matches, the current template stays.
void To3FileEntity::FindItemTemplate() {
  if (!parent_ || !parent_->InheritsFrom(To3Collection::StaticClassInfo())) return;
  const auto* collection = static_cast<const To3CustomCollection*>(parent_);
  for (int i = 0; i < collection->TemplateCount(); ++i) {
    auto* item = dynamic_cast<To3FileCollectionItem*>(collection->GetTemplate(i));
    if (item && item->Name() + "_entity" == name_) {
      SetItemTemplate(item);
      return;
    }
  }
}

// The template is looked up again in the new parent after every move.
void To3FileEntity::SetParent(To3Object* parent) {
  To3Entity::SetParent(parent);
  FindItemTemplate();
}

bool To3FileEntity::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  return DocumentTagMakesChild(*this, tag, source);
}

To3Object* To3FileEntity::FindChildForXMLTag(const TXMLTag& tag) {
  if (tag.Name() == "document") return NewDocumentForTag(*this);
  return To3Entity::FindChildForXMLTag(tag);
}

// The item template is written as an object reference after the page count; ReadFromStream reads
// in the same order.
void To3FileEntity::WriteToStream(To3TreeWriter& writer) {
  To3Entity::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  WriteFilerString(out, file_name_);
  WriteFilerString(out, document_name_);
  WriteFilerString(out, source_file_name_);
  out.WriteInteger(page_count_);
  WriteObjectRef(item_template_, writer);
}

void To3FileEntity::ReadFromStream(To3TreeReader& reader) {
  To3Entity::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  std::string fileName = in.ReadString();
  if (!fileName.empty() && !IsBareFileName(fileName))
    reader.Fail("\"" + CapClientText(fileName, 128) + "\" is not a file name of the work folder");
  file_name_ = std::move(fileName);
  document_name_ = in.ReadString();
  source_file_name_ = in.ReadString();
  page_count_ = in.ReadInteger();
  // A reference to an object of any other class is reported through reader.Fail before
  // SetItemTemplate.
  To3Object* item = ReadObjectRef(reader, nullptr);
  if (item && !item->InheritsFrom(To3FileCollectionItem::StaticClassInfo()))
    reader.Fail("The item template of a file entity is not a file collection item");
  SetItemTemplate(static_cast<To3FileCollectionItem*>(item));
}

void To3FileEntity::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Entity::SaveToXML(element, dataMode);
  AddAttribute(element, "filename", file_name_);
  AddAttribute(element, "documentname", document_name_);
  AddAttribute(element, "sourcefilename", source_file_name_);
  AddAttribute(element, "pagecount", IntText(page_count_));
}

void To3FileEntity::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  // Checked before the base load, so a rejected name stops loading before anything is stored.
  const std::string fileName = Attribute(tag, "filename");
  CheckXmlFileName(fileName);
  To3Entity::LoadFromXML(tag, dataMode);
  document_name_ = Attribute(tag, "documentname");
  source_file_name_ = Attribute(tag, "sourcefilename");
  // As for documents: the stored page count is used only in draft mode and stays only if
  // SetFileName keeps the name.
  if (root_ && root_->LoadMode() == To3Application::TLoadMode::lmDraft)
    page_count_ = StrToIntDef(Attribute(tag, "pagecount"), 0);
  SetFileName(fileName);
  // Runs after the base load, so the lookup uses the name that was just loaded.
  FindItemTemplate();
}

// ---- To3FileCollectionItem ------------------------------------------------------------------------

const TO3PropertyTable& To3FileCollectionItem::StaticPropertyTable() {
  using C = To3FileCollectionItem;
  // Of the four properties only FilesFilter can be set through this table; the three control names
  // are read-only.
  static const TO3PropertyTable table(
      &To3CollectionItem::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::FilesFilter, &C::SetFilesFilter>("FilesFilter"),
          O3TextProperty<C, &C::OriginalFileNameControl, nullptr>("OriginalFileNameControl"),
          O3TextProperty<C, &C::PageNumberControl, nullptr>("PageNumberControl"),
          O3TextProperty<C, &C::FileExtensionControl, nullptr>("FileExtensionControl"),
      });
  return table;
}

// When the copy is a file entity, it is renamed with the "_entity" suffix and watches this item,
// the pairing FindItemTemplate looks for: a copy named "annex" becomes "annex_entity".
To3Object* To3FileCollectionItem::Clone(To3Object* parent, To3Object* instanceRoot) {
  To3Object* copy = To3CollectionItem::Clone(parent, instanceRoot);
  if (auto* entity = dynamic_cast<To3FileEntity*>(copy)) {
    entity->SetName(entity->Name() + "_entity");
    entity->SetItemTemplate(this);
  }
  return copy;
}

void To3FileCollectionItem::WriteToStream(To3TreeWriter& writer) {
  To3CollectionItem::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  WriteFilerString(out, files_filter_);
  // The disable list is stored as bar-joined text, "A|B|", and split again by AppendCodeList.
  WriteFilerString(out, CodeListText(disable_list_));
  WriteFilerString(out, original_file_name_control_);
  WriteFilerString(out, page_number_control_);
  WriteFilerString(out, file_extension_control_);
}

void To3FileCollectionItem::ReadFromStream(To3TreeReader& reader) {
  To3CollectionItem::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  files_filter_ = in.ReadString();
  // Appends to disable_list_; entries already there stay.
  AppendCodeList(in.ReadString(), disable_list_);
  original_file_name_control_ = in.ReadString();
  page_number_control_ = in.ReadString();
  file_extension_control_ = in.ReadString();
}

void To3FileCollectionItem::SaveToXML(_xmlNode* element, bool dataMode) {
  To3CollectionItem::SaveToXML(element, dataMode);
  AddAttribute(element, "filesfilter", files_filter_);
  AddAttribute(element, "disablefilecollectionitemlist", CodeListText(disable_list_));
  AddAttribute(element, "originalfilenamecontrol", original_file_name_control_);
  AddAttribute(element, "pagenumbercontrol", page_number_control_);
  AddAttribute(element, "fileextensioncontrol", file_extension_control_);
}

void To3FileCollectionItem::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3CollectionItem::LoadFromXML(tag, dataMode);
  files_filter_ = Attribute(tag, "filesfilter");
  // The XML attribute uses the same bar-joined form as the stream.
  AppendCodeList(Attribute(tag, "disablefilecollectionitemlist"), disable_list_);
  original_file_name_control_ = Attribute(tag, "originalfilenamecontrol");
  page_number_control_ = Attribute(tag, "pagenumbercontrol");
  file_extension_control_ = Attribute(tag, "fileextensioncontrol");
}

// ---- To3DocumentCollection --------------------------------------------------------------------------

const TO3PropertyTable& To3DocumentCollection::StaticPropertyTable() {
  using C = To3DocumentCollection;
  // Both properties are computed or stored here; DocumentCount counts documents in the whole
  // subtree.
  static const TO3PropertyTable table(
      &To3Collection::StaticPropertyTable(),
      {
          O3IntegerProperty<C, &C::DocumentCountValue, nullptr>("DocumentCount"),
          O3BooleanProperty<C, &C::ShowOriginalFileName, &C::SetShowOriginalFileName>("ShowOriginalFileName"),
      });
  return table;
}

namespace {
// Walks the subtree depth first and counts every To3Document below object, not object itself,
// including documents nested in documents: a collection with one entity holding two documents
// gives 2. Levels beyond kMaxTreeDepth count as 0.
int32_t CountDocuments(const To3Object* object, int depth) {
  if (depth > kMaxTreeDepth) return 0;
  int32_t n = 0;
  for (const To3Object* c : object->Children()) {
    n += CountDocuments(c, depth + 1);
    if (c->InheritsFrom(To3Document::StaticClassInfo())) ++n;
  }
  return n;
}
}  // namespace

// Computes without side effects; GetDocumentCount also notifies rule properties.
int32_t To3DocumentCollection::DocumentCountValue() const { return CountDocuments(this, 0); }

int32_t To3DocumentCollection::GetDocumentCount() {
  const int32_t n = DocumentCountValue();
  NotifyRuleProperty("document_count", n);
  return n;
}

void To3DocumentCollection::WriteToStream(To3TreeWriter& writer) {
  To3Collection::WriteToStream(writer);
  writer.Writer().WriteBoolean(show_original_file_name_);
}

void To3DocumentCollection::ReadFromStream(To3TreeReader& reader) {
  To3Collection::ReadFromStream(reader);
  show_original_file_name_ = reader.Reader().ReadBoolean();
}

void To3DocumentCollection::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Collection::SaveToXML(element, dataMode);
  AddAttribute(element, "show_original_filename", BooleanText(show_original_file_name_));
}

// The flag belongs to the structure: a data load keeps the current value.
void To3DocumentCollection::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3Collection::LoadFromXML(tag, dataMode);
  if (!dataMode) show_original_file_name_ = TextToBooleanDef(Attribute(tag, "show_original_filename"), false);
}

// ---- To3DocumentPanel ---------------------------------------------------------------------------------

namespace {
// Indexed in step with texts_ by the loops below, so the order here decides which text goes into
// which attribute.
constexpr const char* kPanelAttributes[] = {"filecheckcontrol", "documentcode", "filenamecontrol",
                                            "attachcontrol",    "fileextension", "renamefilename"};
}  // namespace

const TO3PropertyTable& To3DocumentPanel::StaticPropertyTable() {
  using C = To3DocumentPanel;
  // Every property here is read-only through the table; they are set only by loading.
  static const TO3PropertyTable table(
      &To3ControlPanel::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::FileCheckControl, nullptr>("FileCheckControl"),
          O3TextProperty<C, &C::DocumentCode, nullptr>("DocumentCode"),
          O3TextProperty<C, &C::FileNameControl, nullptr>("FileNameControl"),
          O3TextProperty<C, &C::RenameFileName, nullptr>("RenameFileName"),
          O3TextProperty<C, &C::AttachControl, nullptr>("AttachControl"),
          O3TextProperty<C, &C::FileExtension, nullptr>("FileExtension"),
          O3BooleanProperty<C, &C::Multiple, nullptr>("Multiple"),
          O3IntegerProperty<C, &C::DocumentCountValue, nullptr>("DocumentCount"),
      });
  return table;
}

// Handlers get a last property-changed event from the panel before it is gone.
To3DocumentPanel::~To3DocumentPanel() {
  if (change_event_) change_event_(this, kO3PropertyChanged);
}

// A yes/no flag rather than a count: 1 when any document lies in the subtree, so three documents
// still give 1.
int32_t To3DocumentPanel::DocumentCountValue() const { return CountDocuments(this, 0) > 0 ? 1 : 0; }

int32_t To3DocumentPanel::GetDocumentCount() {
  const int32_t n = DocumentCountValue();
  NotifyRuleProperty("document_count", n);
  return n;
}

bool To3DocumentPanel::MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) {
  return DocumentTagMakesChild(*this, tag, source);
}

To3Object* To3DocumentPanel::FindChildForXMLTag(const TXMLTag& tag) {
  if (tag.Name() == "document") return NewDocumentForTag(*this);
  return To3ControlPanel::FindChildForXMLTag(tag);
}

void To3DocumentPanel::WriteToStream(To3TreeWriter& writer) {
  To3ControlPanel::WriteToStream(writer);
  // Texts first, then multiple_; ReadFromStream reads them in the same order.
  for (const std::string& t : texts_) WriteFilerString(writer.Writer(), t);
  writer.Writer().WriteBoolean(multiple_);
}

void To3DocumentPanel::ReadFromStream(To3TreeReader& reader) {
  To3ControlPanel::ReadFromStream(reader);
  for (std::string& t : texts_) t = reader.Reader().ReadString();
  multiple_ = reader.Reader().ReadBoolean();
}

void To3DocumentPanel::SaveToXML(_xmlNode* element, bool dataMode) {
  To3ControlPanel::SaveToXML(element, dataMode);
  // Data mode writes only the base data; the panel's settings belong to the structure.
  if (dataMode) return;
  for (int i = 0; i < kTextCount; ++i) AddAttribute(element, kPanelAttributes[i], texts_[i]);
  AddAttribute(element, "multiple", BooleanText(multiple_));
}

void To3DocumentPanel::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3ControlPanel::LoadFromXML(tag, dataMode);
  // A data load keeps the structure settings and only tells rule properties the current document
  // flag.
  if (dataMode) {
    GetDocumentCount();
    return;
  }
  for (int i = 0; i < kTextCount; ++i) texts_[i] = Attribute(tag, kPanelAttributes[i]);
  multiple_ = TextToBooleanDef(Attribute(tag, "multiple"), false);
}

// ---- To3DocumentCollectionPanel and its kinds -------------------------------------------------------

const TO3PropertyTable& To3DocumentCollectionPanel::StaticPropertyTable() {
  using C = To3DocumentCollectionPanel;
  static const TO3PropertyTable table(
      &To3ControlPanel::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::DocumentCode, &C::SetDocumentCode>("DocumentCode"),
          O3TextProperty<C, &C::SelectControl, nullptr>("SelectControl"),
          O3TextProperty<C, &C::DetailControl, nullptr>("DetailControl"),
          O3TextProperty<C, &C::FromControl, nullptr>("FromControl"),
          O3TextProperty<C, &C::ToControl, nullptr>("ToControl"),
          O3TextProperty<C, &C::NameControl, &C::SetNameControl>("NameControl"),
          O3TextProperty<C, &C::RenameFileName, nullptr>("RenameFileName"),
          O3TextProperty<C, &C::AdmissibleFileExtension, nullptr>("AdmissibleFileExtension"),
          O3TextProperty<C, &C::DocumentName, &C::SetDocumentName>("DocumentName"),
          O3BooleanProperty<C, &C::Multiple, nullptr>("Multiple"),
          O3IntegerProperty<C, &C::GroupIndex, nullptr>("GroupIndex"),
      });
  return table;
}

// The stream order (flags, group, code, the five controls, codes, name, extension, rename) differs
// from the XML order; ReadFromStream must follow this order.
void To3DocumentCollectionPanel::WriteToStream(To3TreeWriter& writer) {
  To3ControlPanel::WriteToStream(writer);
  TQorWriter& out = writer.Writer();
  out.WriteBoolean(multiple_);
  out.WriteInteger(group_index_);
  WriteFilerString(out, document_code_);
  WriteFilerString(out, controls_[kDetail]);
  WriteFilerString(out, controls_[kFrom]);
  WriteFilerString(out, controls_[kTo]);
  WriteFilerString(out, controls_[kSelect]);
  WriteFilerString(out, controls_[kName]);
  WriteFilerString(out, CodeListText(disable_codes_));
  WriteFilerString(out, document_name_);
  WriteFilerString(out, admissible_file_extension_);
  WriteFilerString(out, rename_file_name_);
}

void To3DocumentCollectionPanel::ReadFromStream(To3TreeReader& reader) {
  To3ControlPanel::ReadFromStream(reader);
  TQorReader& in = reader.Reader();
  multiple_ = in.ReadBoolean();
  group_index_ = in.ReadInteger();
  document_code_ = in.ReadString();
  controls_[kDetail] = in.ReadString();
  controls_[kFrom] = in.ReadString();
  controls_[kTo] = in.ReadString();
  controls_[kSelect] = in.ReadString();
  controls_[kName] = in.ReadString();
  // Appends to disable_codes_; entries already there stay.
  AppendCodeList(in.ReadString(), disable_codes_);
  document_name_ = in.ReadString();
  admissible_file_extension_ = in.ReadString();
  rename_file_name_ = in.ReadString();
}

void To3DocumentCollectionPanel::SaveToXML(_xmlNode* element, bool dataMode) {
  To3ControlPanel::SaveToXML(element, dataMode);
  AddAttribute(element, "documentcode", document_code_);
  AddAttribute(element, "detailcontrol", controls_[kDetail]);
  AddAttribute(element, "fromcontrol", controls_[kFrom]);
  AddAttribute(element, "tocontrol", controls_[kTo]);
  AddAttribute(element, "selectcontrol", controls_[kSelect]);
  AddAttribute(element, "namecontrol", controls_[kName]);
  AddAttribute(element, "disabledcodes", CodeListText(disable_codes_));
  AddAttribute(element, "documentname", document_name_);
  AddAttribute(element, "multiple", BooleanText(multiple_));
  AddAttribute(element, "groupindex", IntText(group_index_));
  AddAttribute(element, "admissiblefileextension", admissible_file_extension_);
  AddAttribute(element, "renamefilename", rename_file_name_);
}

// Unlike To3DocumentPanel, every attribute is read in both load modes.
void To3DocumentCollectionPanel::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3ControlPanel::LoadFromXML(tag, dataMode);
  document_code_ = Attribute(tag, "documentcode");
  controls_[kDetail] = Attribute(tag, "detailcontrol");
  controls_[kFrom] = Attribute(tag, "fromcontrol");
  controls_[kTo] = Attribute(tag, "tocontrol");
  controls_[kSelect] = Attribute(tag, "selectcontrol");
  controls_[kName] = Attribute(tag, "namecontrol");
  AppendCodeList(Attribute(tag, "disabledcodes"), disable_codes_);
  document_name_ = Attribute(tag, "documentname");
  multiple_ = TextToBooleanDef(Attribute(tag, "multiple"), false);
  group_index_ = StrToIntDef(Attribute(tag, "groupindex"), 0);
  admissible_file_extension_ = Attribute(tag, "admissiblefileextension");
  rename_file_name_ = Attribute(tag, "renamefilename");
}

namespace {
// Indexed in step with details_ by the loops below.
constexpr const char* kVendraAttributes[] = {"claimsdetailcontrol", "abstractdetailcontrol",
                                             "drawingsdetailcontrol"};
}  // namespace

const TO3PropertyTable& To3DocumentCollectionVendra::StaticPropertyTable() {
  using C = To3DocumentCollectionVendra;
  static const TO3PropertyTable table(
      &To3DocumentCollectionPanel::StaticPropertyTable(),
      {
          O3TextProperty<C, &C::ClaimsDetailControl, nullptr>("ClaimsDetailControl"),
          O3TextProperty<C, &C::AbstractDetailControl, nullptr>("AbstractDetailControl"),
          O3TextProperty<C, &C::DrawingsDetailControl, nullptr>("DrawingsDetailControl"),
      });
  return table;
}

void To3DocumentCollectionVendra::WriteToStream(To3TreeWriter& writer) {
  To3DocumentCollectionPanel::WriteToStream(writer);
  // The three detail controls follow the base panel data, in array order.
  for (const std::string& d : details_) WriteFilerString(writer.Writer(), d);
}

void To3DocumentCollectionVendra::ReadFromStream(To3TreeReader& reader) {
  To3DocumentCollectionPanel::ReadFromStream(reader);
  for (std::string& d : details_) d = reader.Reader().ReadString();
}

void To3DocumentCollectionVendra::SaveToXML(_xmlNode* element, bool dataMode) {
  To3DocumentCollectionPanel::SaveToXML(element, dataMode);
  for (int i = 0; i < kDetailCount; ++i) AddAttribute(element, kVendraAttributes[i], details_[i]);
}

void To3DocumentCollectionVendra::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3DocumentCollectionPanel::LoadFromXML(tag, dataMode);
  for (int i = 0; i < kDetailCount; ++i) details_[i] = Attribute(tag, kVendraAttributes[i]);
}

// Makes an item keyed by code without checking for duplicates; a second item with the same code is
// added alongside the first, and FindComboItem returns the first.
To3DocumentCollectionComboItem& To3DocumentCollectionCombo::AddComboItem(std::string_view code) {
  auto item = std::make_unique<To3DocumentCollectionComboItem>();
  item->DocumentCode.assign(code);
  items_.emplace_back(std::string(code), std::move(item));
  return *items_.back().second;
}

// Compares codes without regard to letter case and returns the first match, or nullptr.
const To3DocumentCollectionComboItem* To3DocumentCollectionCombo::FindComboItem(std::string_view code) const {
  for (const auto& [c, item] : items_)
    if (SameText(c, code)) return item.get();
  return nullptr;
}

// Only combos whose direct parent is a file collection item carry items in the stream and in saved
// XML.
bool To3DocumentCollectionCombo::InFileCollectionItem() const {
  return parent_ && parent_->InheritsFrom(To3FileCollectionItem::StaticClassInfo());
}

void To3DocumentCollectionCombo::WriteToStream(To3TreeWriter& writer) {
  To3DocumentCollectionPanel::WriteToStream(writer);
  // ReadFromStream makes the same test, so the combo must already have that parent when the stream
  // is read back, or the list is left unread.
  if (!InFileCollectionItem()) return;
  TQorWriter& out = writer.Writer();
  out.WriteListBegin();
  for (const auto& [code, item] : items_) {
    WriteFilerString(out, item->DocumentCode);
    WriteFilerString(out, CodeListText(item->DisableCodesList));
    WriteFilerString(out, item->DocumentName);
    out.WriteBoolean(item->Multiple);
    out.WriteBoolean(item->OtherDoc);
    WriteFilerString(out, item->AdmissibleFileExtension);
    WriteFilerString(out, item->RenameFileName);
  }
  out.WriteListEnd();
}

void To3DocumentCollectionCombo::ReadFromStream(To3TreeReader& reader) {
  To3DocumentCollectionPanel::ReadFromStream(reader);
  if (!InFileCollectionItem()) return;
  TQorReader& in = reader.Reader();
  in.ReadListBegin();
  // Items are read until the end-of-list marker; each starts with its code, then the fields in the
  // order WriteToStream uses.
  while (!in.EndOfList()) {
    std::string code = in.ReadString();
    To3DocumentCollectionComboItem& item = AddComboItem(code);
    AppendCodeList(in.ReadString(), item.DisableCodesList);
    item.DocumentName = in.ReadString();
    item.Multiple = in.ReadBoolean();
    item.OtherDoc = in.ReadBoolean();
    item.AdmissibleFileExtension = in.ReadString();
    item.RenameFileName = in.ReadString();
  }
  in.ReadListEnd();
}

void To3DocumentCollectionCombo::SaveToXML(_xmlNode* element, bool dataMode) {
  To3DocumentCollectionPanel::SaveToXML(element, dataMode);
  // Combos elsewhere save no items, just as in the stream.
  if (!InFileCollectionItem()) return;
  for (const auto& [code, item] : items_) {
    _xmlNode* e = AddElement(element, "documentcollectioncomboitem");
    AddAttribute(e, "documentcode", item->DocumentCode);
    AddAttribute(e, "disabledcodes", CodeListText(item->DisableCodesList));
    AddAttribute(e, "documentname", item->DocumentName);
    AddAttribute(e, "multiple", BooleanText(item->Multiple));
    AddAttribute(e, "otherdoc", BooleanText(item->OtherDoc));
    AddAttribute(e, "admissiblefileextension", item->AdmissibleFileExtension);
    AddAttribute(e, "renamefilename", item->RenameFileName);
  }
}

void To3DocumentCollectionCombo::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3DocumentCollectionPanel::LoadFromXML(tag, dataMode);
  // Loading makes no parent test: every "documentcollectioncomboitem" child tag is appended to the
  // items. Text and other nodes are skipped.
  for (int i = 0; i < tag.GetChildCount(); ++i) {
    const TXMLBaseTag* node = tag.GetChild(i);
    if (node->Kind() != TXMLNodeKind::Tag) continue;
    const auto& child = static_cast<const TXMLTag&>(*node);
    if (child.Name() != "documentcollectioncomboitem") continue;
    To3DocumentCollectionComboItem& item = AddComboItem(Attribute(child, "documentcode"));
    AppendCodeList(Attribute(child, "disabledcodes"), item.DisableCodesList);
    item.DocumentName = Attribute(child, "documentname");
    item.Multiple = TextToBooleanDef(Attribute(child, "multiple"), false);
    item.OtherDoc = TextToBooleanDef(Attribute(child, "otherdoc"), false);
    item.AdmissibleFileExtension = Attribute(child, "admissiblefileextension");
    item.RenameFileName = Attribute(child, "renamefilename");
  }
}

const TO3PropertyTable& To3DocumentPreviewButton::StaticPropertyTable() {
  using C = To3DocumentPreviewButton;
  // FromPageControl is the only property this button adds to the control panel's table.
  static const TO3PropertyTable table(
      &To3ControlPanel::StaticPropertyTable(),
      {O3TextProperty<C, &C::FromPageControl, &C::SetFromPageControl>("FromPageControl")});
  return table;
}

// The control name follows the base panel data; ReadFromStream reads it in the same place.
void To3DocumentPreviewButton::WriteToStream(To3TreeWriter& writer) {
  To3ControlPanel::WriteToStream(writer);
  WriteFilerString(writer.Writer(), from_page_control_);
}

void To3DocumentPreviewButton::ReadFromStream(To3TreeReader& reader) {
  To3ControlPanel::ReadFromStream(reader);
  from_page_control_ = reader.Reader().ReadString();
}

void To3DocumentPreviewButton::SaveToXML(_xmlNode* element, bool dataMode) {
  To3ControlPanel::SaveToXML(element, dataMode);
  AddAttribute(element, "frompagecontrol", from_page_control_);
}

void To3DocumentPreviewButton::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  To3ControlPanel::LoadFromXML(tag, dataMode);
  from_page_control_ = Attribute(tag, "frompagecontrol");
}

}  // namespace kuvo
