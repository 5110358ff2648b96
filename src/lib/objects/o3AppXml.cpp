// The application XML of the root: the file frame of both forms and the
// root's own header attributes.
#include <libxml/tree.h>

#include "Settings.h"
#include "StrUtils.h"
#include "XMLSimple.h"
#include "o3Application.h"
#include "o3DbRelation.h"
#include "o3Xml.h"

namespace kuvo {

using namespace o3xml;

namespace {

// Copies s into store so libxml gets a NUL-terminated pointer, which a string_view need not
// provide; the pointer stays valid only until store is next changed, so each name passed in one
// call needs its own store.
const xmlChar* X(std::string_view s, std::string& store) {
  store.assign(s);
  return reinterpret_cast<const xmlChar*>(store.c_str());
}

// Data form: the root element is named after object's Name and there is no document type
// declaration. Structure form: the root is kApplicationXmlRoot, with a declaration that names
// kApplicationXmlDTD as the system identifier.
TXmlDoc ApplicationXmlDoc(To3Object& object, bool dataMode) {
  if (dataMode) return SaveObjectXmlDoc(object, object.Name(), true);
  TXmlDoc doc = SaveObjectXmlDoc(object, kApplicationXmlRoot, false);
  // Two separate stores, because both pointers must stay valid during the same xmlCreateIntSubset
  // call.
  std::string root, system;
  // Added as the document's first child, so it stands before the root.
  if (!xmlCreateIntSubset(doc.get(), X(kApplicationXmlRoot, root), nullptr, X(kApplicationXmlDTD, system)))
    throw std::bad_alloc();
  return doc;
}

}  // namespace

// A missing key gives the default, and each setter also replaces a value that is not positive by
// its default. Resetting the planned count makes every load count its entries from 0.
void To3Application::ReadSizeLimits() {
  const std::string conf = GetAppConfFile();
  SetXmlInstanceLimit(ReadIniInteger(conf, "General", kXmlInstanceLimitKey, kDefaultXmlInstanceLimit));
  SetXmlInstanceTotalLimit(ReadIniInteger(conf, "General", kXmlInstanceTotalLimitKey, kDefaultXmlInstanceTotalLimit));
  SetRulePropertyLimit(ReadIniInteger(conf, "General", kRulePropertyLimitKey, kDefaultRulePropertyLimit));
  xml_instances_planned_ = 0;
}

std::string To3Application::SaveToXMLText(To3Object& object, bool dataMode) {
  return ApplicationXmlDoc(object, dataMode).SaveToString();
}

void To3Application::SaveToXMLFile(To3Object& object, const std::string& fileName, bool dataMode) {
  ApplicationXmlDoc(object, dataMode).SaveToFile(fileName);
}

namespace {

// Reads the parsed document into the application; the message of an error
// becomes the result.
std::string ReadIntoApplication(To3Application& app, const TXMLSimpleDocument& doc, bool dataMode) {
  // Stays empty when the whole read succeeds, so "" means no error.
  std::string error;
  // Runs before the root is checked, so the bounds and the count from 0 hold for this load even
  // when it then fails.
  app.ReadSizeLimits();
  try {
    // A document without a root element becomes the returned message instead of an exception for
    // the caller.
    if (!doc.Root()) throw EReadError("The XML text holds no element");
    // The depth check runs before LoadFromXML reads anything into the tree.
    CheckXmlDepth(*doc.Root());
    app.LoadFromXML(*doc.Root(), dataMode);
  } catch (const std::exception& e) {
    error = e.what();
    // An exception with an empty what() still gives a message, so an error is never reported as
    // "".
    if (error.empty()) error = "Error reading the application XML";
  }
  // Runs after a failed read too, so Pages, Fees and Subsets point at whatever the tree now holds.
  app.FindTreeParts();
  // Relations made or cloned by this load query the session's database.
  if (app.RelationSession()) BindDbRelations(&app, app.RelationSession());
  return error;
}

}  // namespace

std::string To3Application::LoadFromXMLFile(const std::string& fileName, bool dataMode) {
  // Errors raised by the parser reach the caller here, before ReadIntoApplication, so the tree is
  // not touched then.
  std::unique_ptr<TXMLSimpleDocument> doc = LoadSimpleXML(fileName);
  return ReadIntoApplication(*this, *doc, dataMode);
}

std::string To3Application::LoadFromXMLText(std::string_view text, bool dataMode) {
  std::unique_ptr<TXMLSimpleDocument> doc = ParseSimpleXML(text);
  return ReadIntoApplication(*this, *doc, dataMode);
}

void To3Application::SaveToXML(_xmlNode* element, bool dataMode) {
  To3Object::SaveToXML(element, dataMode);
  // Every save stamps the current time into DateProduced, and that is the value written as
  // "dateproduced".
  date_produced_ = Now();
  AddAttribute(element, "referencenumber", reference_number_);
  // Written in lower case; LoadFromXML keeps the text as read.
  AddAttribute(element, "language_of_proceedings", LowerCase(proceedings_language_));
  AddAttribute(element, "country_of_installation", country_of_installation_);
  AddAttribute(element, "demoversion", BooleanText(demo_version_));
  AddAttribute(element, "formtype", form_type_);
  AddAttribute(element, "localize", localize_);
  AddAttribute(element, "formbuild", form_build_);
  AddAttribute(element, "formtypeint", form_type_int_);
  AddAttribute(element, "formcode", form_code_);
  AddAttribute(element, "formversion", form_version_);
  AddAttribute(element, "softwarename", software_name_);
  AddAttribute(element, "softwareversion", software_version_);
  AddAttribute(element, "dateproduced", DateTimeToYMDText(date_produced_));
  AddAttribute(element, "firstapplicant", first_applicant_);
  AddAttribute(element, "dtdfilename", dtd_file_name_);
  AddAttribute(element, "customerid", customer_id_);
}

// "localize", "formbuild", "formtypeint" and "formcode" are written but
// never read: they describe the program that wrote the file.
void To3Application::LoadFromXML(const TXMLTag& tag, bool dataMode) {
  // In data mode only the reference number and the proceedings language are read, and the other
  // header fields keep their values.
  To3Object::LoadFromXML(tag, dataMode);
  reference_number_ = Attribute(tag, "referencenumber");
  proceedings_language_ = Attribute(tag, "language_of_proceedings");
  if (dataMode) return;
  country_of_installation_ = Attribute(tag, "country_of_installation");
  // A missing "demoversion", or one that is not Boolean text, gives false.
  demo_version_ = TextToBooleanDef(Attribute(tag, "demoversion"), false);
  form_type_ = Attribute(tag, "formtype");
  form_version_ = Attribute(tag, "formversion");
  software_name_ = Attribute(tag, "softwarename");
  software_version_ = Attribute(tag, "softwareversion");
  date_produced_ = YMDTextToDateTime(Attribute(tag, "dateproduced"));
  first_applicant_ = Attribute(tag, "firstapplicant");  // without notification
  dtd_file_name_ = Attribute(tag, "dtdfilename");
  std::string customer = Attribute(tag, "customerid");
  // An empty or missing "customerid" keeps the customer id already set.
  if (!customer.empty()) customer_id_ = std::move(customer);
}

}  // namespace kuvo
