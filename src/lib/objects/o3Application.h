#pragma once
// To3Application: the root object of one filing form's tree. It carries the
// form's header (form type and version, reference number, languages,
// producing software, customer), knows the tree's pages, fee list and subset
// list, remembers the active page and the current context object, resolves
// path expressions that name objects of the tree, and writes and reads the
// application XML in its structure form (root "application", document type
// "eQor3-BO.dtd") and its data form (root named after the object written).
//
// Ownership: the tree below the application is owned through the child
// lists (o3Object.h). ActivePage, CurrentObject, Pages, Fees, Subsets and
// DocumentTemplate are plain references into the tree; an object of the tree
// that is freed clears the references to itself (ObjectFreed), so none of
// them ever points at a freed object. While the application frees its whole
// tree (DestroyTree), the objects neither notify the rules nor free their
// rule properties (the rule engine frees those).
//
// Thread safety: as To3Object (session lock).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DateUtils.h"
#include "o3Object.h"

namespace kuvo {

class IDbRelationSession;
class To3Page;
class To3Pages;
class To3Fees;

// A path expression walks the tree: segments separated by "(", ")", ".",
// "[", "]", "{" and "}". See To3Application::ResolvePath.
// The bounds of a form's size, each a setting of section "General" and its
// default, used when the key is missing or not positive:
// - XmlInstanceLimit: the most entries a data-form load gives one object
//   (a collection, a fee list, a document list);
// - XmlInstanceTotalLimit: the most entries one data-form load makes in
//   all objects together;
// - RulePropertyLimit: the most rule properties of a form, which a rule
//   file or a stored rule state may declare. A data-form load checks it
//   too, before it makes the instances, so a form that loads within the
//   bounds is also stored and read back within them.
// The defaults keep one data-form load within about 100 MB and a second:
// an instance of a collection item of 50 rule properties costs about 80 KB
// and 0.1 ms (Collections_bench, BM_LoadDataForm), so a form reaches the
// rule properties' bound at about 1,200 such instances (about 95 MB). A
// form that needs more gets larger settings.
inline constexpr const char* kXmlInstanceLimitKey = "MaxXmlInstances";
inline constexpr int kDefaultXmlInstanceLimit = 1000;
inline constexpr const char* kXmlInstanceTotalLimitKey = "MaxXmlInstancesTotal";
inline constexpr int kDefaultXmlInstanceTotalLimit = 2000;
inline constexpr const char* kRulePropertyLimitKey = "MaxRuleProperties";
inline constexpr int kDefaultRulePropertyLimit = 60000;

class To3Application : public To3Object {
  KUVO_O3_CLASS(To3Application, To3Object)
  KUVO_O3_PROPERTIES

 public:
  // A bare root: no document template (trees read from streams bring their
  // own; tests build small trees on it).
  To3Application();
  ~To3Application() override;
  // The root of a new filing form: a bare root with a new document template
  // as its child and DocumentTemplate.
  static std::unique_ptr<To3Application> Create();

  // How the tree is being loaded.
  enum class TLoadMode : uint8_t { lmImport, lmNew, lmTemplate, lmDraft };

  // ---- header (published) ------------------------------------------------------------
  // The work folder of the filing, ending with a path separator: attached
  // files are looked up by appending their bare names.
  const std::string& WorkDir() const { return work_dir_; }
  void SetWorkDir(std::string_view dir) { work_dir_.assign(dir); }
  // The session the relation objects query (not owned; the session frees
  // the tree first). Every load of the tree (rule file, rule state,
  // application XML) gives it to the relations of what was loaded.
  IDbRelationSession* RelationSession() const { return relation_session_; }
  void SetRelationSession(IDbRelationSession* session) { relation_session_ = session; }
  // The most children a data-form load lets an object (a collection, a fee
  // list, a document list) have; beyond it the load fails. Every load of the
  // application XML reads it from the setting kXmlInstanceLimitKey.
  int XmlInstanceLimit() const { return xml_instance_limit_; }
  void SetXmlInstanceLimit(int limit) { xml_instance_limit_ = limit > 0 ? limit : kDefaultXmlInstanceLimit; }
  // The most entries one data-form load makes in all objects together
  // (setting kXmlInstanceTotalLimitKey), and the entries the current load
  // has made or is about to make.
  int XmlInstanceTotalLimit() const { return xml_instance_total_limit_; }
  void SetXmlInstanceTotalLimit(int limit) {
    xml_instance_total_limit_ = limit > 0 ? limit : kDefaultXmlInstanceTotalLimit;
  }
  int64_t XmlInstancesPlanned() const { return xml_instances_planned_; }
  void PlanXmlInstances(int64_t count) { xml_instances_planned_ += count; }
  // A new load starts its count (the outermost element of every data-form
  // load, whichever object it is read into).
  void StartXmlInstanceCount() { xml_instances_planned_ = 0; }
  // The most rule properties of the form (setting kRulePropertyLimitKey),
  // and the rule engine's list whose size a data-form load checks against
  // it (not owned; set by the rule engine's factory while it lives, nullptr
  // without rules).
  int RulePropertyLimit() const { return rule_property_limit_; }
  void SetRulePropertyLimit(int limit) { rule_property_limit_ = limit > 0 ? limit : kDefaultRulePropertyLimit; }
  const IRulePropertyIndex* RulePropertyIndex() const { return rule_property_index_; }
  void SetRulePropertyIndex(const IRulePropertyIndex* properties) { rule_property_index_ = properties; }
  // Reads the three bounds from the settings and starts the count of a
  // load's entries.
  void ReadSizeLimits();
  bool DemoVersion() const { return demo_version_; }
  void SetDemoVersion(bool value) { demo_version_ = value; }
  const std::string& FormType() const { return form_type_; }
  void SetFormType(std::string_view v) { form_type_.assign(v); }
  const std::string& Localize() const { return localize_; }
  void SetLocalize(std::string_view v) { localize_.assign(v); }
  const std::string& FormBuild() const { return form_build_; }
  void SetFormBuild(std::string_view v) { form_build_.assign(v); }
  const std::string& FormTypeInt() const { return form_type_int_; }
  void SetFormTypeInt(std::string_view v) { form_type_int_.assign(v); }
  const std::string& FormCode() const { return form_code_; }
  void SetFormCode(std::string_view v) { form_code_.assign(v); }
  const std::string& FormVersion() const { return form_version_; }
  void SetFormVersion(std::string_view v) { form_version_.assign(v); }
  const std::string& SoftwareName() const { return software_name_; }
  void SetSoftwareName(std::string_view v) { software_name_.assign(v); }
  const std::string& SoftwareVersion() const { return software_version_; }
  void SetSoftwareVersion(std::string_view v) { software_version_.assign(v); }
  const std::string& ReferenceNumber() const { return reference_number_; }
  void SetReferenceNumber(std::string_view v) { reference_number_.assign(v); }
  const std::string& Language() const { return language_; }
  void SetLanguage(std::string_view v) { language_.assign(v); }
  const std::string& ProceedingsLanguage() const { return proceedings_language_; }
  void SetProceedingsLanguage(std::string_view v) { proceedings_language_.assign(v); }
  const std::string& CountryOfInstallation() const { return country_of_installation_; }
  void SetCountryOfInstallation(std::string_view v) { country_of_installation_.assign(v); }
  TDateTime DateProduced() const { return date_produced_; }
  void SetDateProduced(TDateTime value) { date_produced_ = value; }
  // Notifies the rule property "first_applicant" when the text changes.
  const std::string& FirstApplicant() const { return first_applicant_; }
  void SetFirstApplicant(std::string_view v);
  const std::string& DTDFileName() const { return dtd_file_name_; }
  void SetDTDFileName(std::string_view v) { dtd_file_name_.assign(v); }
  const std::string& CustomerId() const { return customer_id_; }
  void SetCustomerId(std::string_view v) { customer_id_.assign(v); }
  TLoadMode LoadMode() const { return load_mode_; }
  void SetLoadMode(TLoadMode mode) { load_mode_ = mode; }
  // True while the whole tree is being freed.
  bool DestroyTree() const { return destroy_tree_; }
  // The template attached documents are cloned from (in the tree).
  To3Object* DocumentTemplate() const { return document_template_; }
  void SetDocumentTemplate(To3Object* tmpl) { document_template_ = tmpl; }
  // The documents of that code in the tree (listed in the child lists below
  // this object; templates' lists are not part of the tree). Kept as
  // documents join and leave the tree and change their code, so no search
  // of the tree is needed.
  int32_t DocumentCount(std::string_view code) const;
  // A document of that code joins (+1) or leaves (-1) the tree.
  void CountDocument(const std::string& code, int delta);

  // ---- references into the tree and session flags --------------------------------------
  To3Page* ActivePage() const { return active_page_; }
  virtual void SetActivePage(To3Page* page) { active_page_ = page; }
  To3Object* CurrentObject() const { return current_object_; }
  void SetCurrentObject(To3Object* object) { current_object_ = object; }
  int32_t StreamCounter() const { return stream_counter_; }
  To3Pages* Pages() const { return pages_; }
  To3Fees* Fees() const { return fees_; }
  To3Object* Subsets() const { return subsets_; }
  // While set, rule events that the client sends are skipped.
  bool InitializingEntity() const { return initializing_entity_; }
  void SetInitializingEntity(bool value) { initializing_entity_ = value; }
  // Reading the application XML computes each fee's amount from its schedule.
  bool RecalculateFeesOnLoad() const { return recalculate_fees_on_load_; }
  void SetRecalculateFeesOnLoad(bool value) { recalculate_fees_on_load_ = value; }
  // Set while a package or XML import loads the model.
  bool Importing() const { return importing_; }
  void SetImporting(bool value) { importing_ = value; }
  // While set, a document removed from its parent has its work file deleted.
  bool DeleteDocumentFiles() const { return delete_document_files_; }
  void SetDeleteDocumentFiles(bool value) { delete_document_files_ = value; }
  bool DraftMode() const { return draft_mode_; }
  void SetDraftMode(bool value) { draft_mode_ = value; }

  // ---- operations ------------------------------------------------------------------------
  // The number of visible pages of Pages; 0 without Pages.
  int GetVisiblePageCount() const;
  // False and Empty when object is nullptr or has no published property
  // propName; else true and the property as text (Booleans "true"/"false").
  static bool GetPropertyAsVariant(const To3Object* object, std::string_view propName, Variant& value);
  // False when object is nullptr or has no writable published property
  // propName; else sets it through its write accessor (so the rules hear of
  // it). A value that does not convert raises EConvertError.
  static bool SetPropertyByName(To3Object* object, std::string_view propName, std::string_view value);
  // Every validation message of the tree whose page name is pageName (with
  // letter case), each object before its children.
  std::vector<To3Object*> GetPageValidations(std::string_view pageName);
  // The object a path expression names, starting at start; nullptr when the
  // path names none (or start is nullptr, or the path is empty).
  To3Object* ResolvePath(To3Object* start, std::string_view path, bool recursive);
  // ResolvePath from start, else from CurrentObject, else from the
  // application itself.
  To3Object* FindByPath(To3Object* start, std::string_view path, bool recursive);
  // Pages, Fees, Subsets found anew, CurrentObject := the application and
  // the first page activated when none is active (after a whole tree was
  // read).
  void FindTreeParts();

  // ---- application XML -----------------------------------------------------------------
  // Writes object (usually the application) as UTF-8 XML. Structure form:
  // root "application" after the document type declaration; data form: root
  // named after object's Name. Raises EXmlError when the data-form root name
  // is not an XML name, EEnvironmentError when the file cannot be written.
  void SaveToXMLFile(To3Object& object, const std::string& fileName, bool dataMode);
  // The text SaveToXMLFile writes.
  std::string SaveToXMLText(To3Object& object, bool dataMode);
  // Reads a file of either form into the tree; returns the message of an
  // error met while reading the tree ("" when none). Raises what the file
  // system and the XML parser raise (the tree is unchanged then).
  std::string LoadFromXMLFile(const std::string& fileName, bool dataMode);
  // The same from the file's text.
  std::string LoadFromXMLText(std::string_view text, bool dataMode);

  // ---- To3Object -------------------------------------------------------------------------
  void DoChange(To3Object* object, uint8_t operation) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;

  // An object whose root is this application is being freed: every
  // reference to it is cleared. Called by ~To3Object.
  void ObjectFreed(const To3Object* object);

 protected:
  bool destroy_tree_ = false;
  std::string work_dir_;
  IDbRelationSession* relation_session_ = nullptr;
  int xml_instance_limit_ = kDefaultXmlInstanceLimit;
  int xml_instance_total_limit_ = kDefaultXmlInstanceTotalLimit;
  int64_t xml_instances_planned_ = 0;
  int rule_property_limit_ = kDefaultRulePropertyLimit;
  const IRulePropertyIndex* rule_property_index_ = nullptr;
  bool demo_version_ = false;
  std::string form_type_;
  std::string localize_;
  std::string form_build_;
  std::string form_type_int_;
  std::string form_code_;
  std::string form_version_;
  std::string software_name_;
  std::string software_version_;
  std::string reference_number_;
  std::string language_;
  std::string proceedings_language_;
  std::string country_of_installation_;
  TDateTime date_produced_;
  std::string first_applicant_;
  std::string dtd_file_name_;
  std::string customer_id_;
  TLoadMode load_mode_ = TLoadMode::lmNew;  // Create() gives lmImport
  To3Object* document_template_ = nullptr;
  std::map<std::string, int32_t, std::less<>> document_counts_;  // no entry: none

  To3Page* active_page_ = nullptr;
  To3Object* current_object_ = nullptr;
  int32_t stream_counter_ = 0;
  To3Pages* pages_ = nullptr;
  To3Fees* fees_ = nullptr;
  To3Object* subsets_ = nullptr;
  bool initializing_entity_ = false;
  bool recalculate_fees_on_load_ = false;
  bool importing_ = false;
  bool delete_document_files_ = true;
  bool draft_mode_ = true;
};

// The root element name and document type of the structure form.
inline constexpr std::string_view kApplicationXmlRoot = "application";
inline constexpr std::string_view kApplicationXmlDTD = "eQor3-BO.dtd";

}  // namespace kuvo
