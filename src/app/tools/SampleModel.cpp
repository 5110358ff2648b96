/*
 * Builds the sample rule file's document model and rules in code. BuildSampleModel first sets the
 * process-wide rule-file version, then creates the application tree: two pages, a field on each,
 * the validations container with one validation, and the notes container. After that it creates a
 * factory over the finished tree and binds engine properties to the title field and to the
 * validation. The validation's definition is an expression testing whether the title's property
 * equals an empty string. SampleRuleFileBytes builds a fresh model and returns its factory's
 * compiled form.
 */
#include "SampleModel.h"

#include "ERTHelperList.h"
#include "Errors.h"
#include "ertExpression.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// Every page gets the same control type, and its resource name is the frame name plus ".tfm":
// "FrmPageApplicant" gives "FrmPageApplicant.tfm".
To3Page* AddPage(To3Pages& pages, const char* name, const char* content, const char* control, const char* frame) {
  auto* page = To3Object::CreateNamed<To3Page>(pages, name);
  page->SetContent(content);
  page->SetControlName(control);
  page->SetControlType("Te3_ClientFrame");
  page->SetResourceName(std::string(frame) + ".tfm");
  return page;
}

To3Field* AddField(To3Object& parent, const char* name, const char* content, const char* control,
                   const char* type) {
  auto* field = To3Object::CreateNamed<To3Field>(parent, name);
  field->SetContent(content);
  field->SetControlName(control);
  field->SetControlType(type);
  return field;
}

// A rule property bound to object under ruleName, with the mapping row of
// the object's control type.
TertProperty* Bind(TertEngine& engine, To3Object& object, const std::string& path, const char* ruleName,
                   const char* guiProperty, const char* o3Property) {
  // The property's name is the path joined to the rule name: "pages.applicant.title" and "value"
  // give "pages.applicant.title.value".
  TertProperty* p = engine.NewProperty(path + "." + ruleName);
  p->PropertyName_ = ruleName;
  p->ControlName = object.ControlName();
  p->ControlProperty = guiProperty;
  p->MappingRow = ControlMappingTable().FindBest(ruleName, guiProperty, &object, o3Property);
  p->BindTo(&object);
  return p;
}

}  // namespace

TSampleModel::TSampleModel() = default;

TSampleModel::~TSampleModel() { factory.reset(); }

std::unique_ptr<TSampleModel> BuildSampleModel() {
  const TRuleFileVersion version = TRuleFileVersion::FromDouble(kSampleRuleFileVersion);
  // Building a second time in one process still works: initialization may fail, but the same
  // version being in effect already is accepted. Only a different version throws.
  if (!InitRuleFileVersion(version) && !(RuleFileVersion() == version))
    throw ELogicError("another rule-file version is in effect");
  auto model = std::make_unique<TSampleModel>();
  model->application = std::make_unique<To3Application>();
  To3Application& app = *model->application;
  // Saves write the data form, whose root element is the application's name.
  app.SetName("application");
  // A fixed production date (1 January 2026), so the file is the same on
  // every run.
  app.SetDateProduced(46023.0);
  auto* pages = To3Object::CreateNamed<To3Pages>(app, "pages");
  To3Page* first = AddPage(*pages, "applicant", "Application", sample::kFirstPageControl, sample::kFirstPageFrame);
  To3Page* second = AddPage(*pages, "dates", "Dates", sample::kSecondPageControl, sample::kSecondPageFrame);
  To3Field* title = AddField(*first, "title", "Title of the invention", sample::kTitleControl, "Te3_Edit");
  AddField(*second, "filing_date", "Date of filing", sample::kDateControl, "Te3_DateEdit");
  auto* validations = To3Object::CreateNamed<To3Validations>(app, "Validations");
  auto* missing = To3Object::CreateNamed<To3Validation>(*validations, sample::kTitleValidation);
  missing->SetPageName(first->Name());
  missing->SetLevel(TValidationLevel::vlRed);
  missing->SetMessage("The title of the invention is missing.");
  missing->SetValue("true");  // the title starts empty
  To3Object::CreateNamed<To3Notes>(app, "Notes");
  app.FindTreeParts();

  model->factory = std::make_unique<TERTFactory>(nullptr, &app);
  TertEngine& engine = model->factory->Engine();
  TertProperty* text = Bind(engine, *title, "pages.applicant.title", "value", "Text", "Value");
  // The title starts as an empty string, so the validation's stored value of true, set on the
  // object and on its property, already matches the expression.
  text->Value = Variant(std::string());
  TertProperty* active = Bind(engine, *missing, "Validations.title_missing", "definition", "", "Value");
  // definition := (title = "")
  auto equal = std::make_unique<TErtExpression>(kOpEqual);
  equal->Set(kErtA, TErtSWExpression::MakeReference(text))
      .Set(kErtB, TErtSWExpression::MakeConstant(Variant(std::string())));
  active->Operand = TErtSWExpression::MakeNode(std::move(equal));
  active->Value = Variant(true);
  // The dependency is recorded on both sides: the validation lists the title as an input, and the
  // title lists the validation as a dependent.
  active->Inputs.Add(text);
  text->Dependents.Add(active);
  return model;
}

// Each call builds a whole new model and repeats the version check, then drops the model once its
// bytes are taken.
std::string SampleRuleFileBytes() { return BuildSampleModel()->factory->SaveCompiledFormToBytes(); }

}  // namespace kuvo
