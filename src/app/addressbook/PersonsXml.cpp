// The exchange file "persons.xml" of TAddrDataList: one person between the
// address book and a form party. Writer and reader are deliberately not
// mirrors (the registrations are written in reverse order of the grid's
// lines, and each "registration" element read replaces the earlier ones).
//
// Files are parsed by TXmlDoc: no network, no DTD, no entity substitution.
#include <libxml/tree.h>

#include "AddrDataList.h"
#include "RoleDataList.h"
#include "StrUtils.h"
#include "User.h"
#include "XMLFileManager.h"
#include "XmlDoc.h"

namespace kuvo {

namespace {

// libxml2 takes its strings as unsigned xmlChar; these only cast and copy nothing.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const xmlChar* X(const std::string& s) { return X(s.c_str()); }

// xmlNewTextChild escapes the text. An empty text still makes an empty element, so fields written
// through AddText always appear, while AddTextIfAny drops empty ones.
xmlNode* AddText(xmlNode* parent, const char* name, const std::string& text) {
  xmlNode* node = xmlNewTextChild(parent, nullptr, X(name), X(text));
  if (!node) throw EXmlError(std::string("Cannot create the element ") + name);
  return node;
}

void AddTextIfAny(xmlNode* parent, const char* name, const std::string& text) {
  if (!text.empty()) AddText(parent, name, text);
}

// XML's end-of-line handling: CR LF and a lone CR become LF.
std::string XmlLineBreaks(const std::string& text) { return ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n"); }

// xmlNodeGetContent joins the text of all descendants; the result is copied before the libxml
// buffer is freed.
std::string Content(const xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string result = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return result;
}

std::string NodeName(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// A missing attribute reads as "".
std::string Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, X(name));
  std::string result = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return result;
}

template <class F>
void ForEachElement(const xmlNode* parent, F&& f) {
  // Only element children are visited; whitespace text and comments between elements are skipped.
  for (const xmlNode* child = parent->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) f(child);
}

// The name of the first entry of list whose value is value, with "<|>";
// "" when there is none.
std::string CodeOfValue(const TStringList* list, const std::string& value) {
  // Does a reverse lookup in a name=value list: with an entry "3=Land", the value "Land" gives
  // "3<|>". When nothing matches, neither code nor separator is added, so the line read has fewer
  // fields.
  if (!list) return "";
  for (int i = 0; i < list->Count(); ++i)
    if (list->ValueFromIndex(i) == value) return list->Names(i) + kRegistrationSeparator;
  return "";
}

// The element serialised as UTF-8 text.
std::string Serialise(xmlDoc* doc, xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  if (!buffer) throw EXmlError("Cannot serialise the element");
  // Level 0 and format 0: the element is written without added indentation or line breaks.
  xmlNodeDump(buffer, doc, node, 0, 0);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
  xmlBufferFree(buffer);
  return text;
}

// One element per line the grid shows, the last line first; without a
// grid, one per registration of the person.
void AddRegistrations(xmlNode* person, const TPerson& p, const TRoleDataList* roles) {
  const std::vector<std::string> own = p.RegistrationLines();
  // With a grid, the element count follows its rows, not the person's lines: 3 rows and 2 lines
  // give elements for index 2 (empty number), then 1, then 0. Without a grid, route and role are
  // written empty.
  const int lines = roles ? roles->Rows.Count() : static_cast<int>(own.size());
  for (int i = lines - 1; i >= 0; --i) {
    // The person's registration of that index; empty fields when it has none.
    const std::string line = static_cast<size_t>(i) < own.size() ? own[static_cast<size_t>(i)] : "";
    auto field = [&](int n) { return ExtractField(line, n, kRegistrationSeparator); };
    xmlNode* registration = xmlNewChild(person, nullptr, X("registration"), nullptr);
    xmlNode* number = AddText(registration, "registered-number", field(2));
    // Routes and Roles map a code to the value written here; the reader maps that value back to
    // the code through CodeOfValue.
    xmlNewProp(number, X("route"), X(roles ? roles->Routes.Values(field(0)) : ""));
    xmlNewProp(number, X("role"), X(roles ? roles->Roles.Values(field(1)) : ""));
  }
}

}  // namespace

void TAddrDataList::WritePersonsXml(const std::string& fileName) {
  const TPerson& p = Current;
  // Only PersonType 2 is written as natural; any other, -2 included, is written as legal, with no
  // name element and with Name as company.
  const bool natural = p.PersonType == kNaturalPerson;
  TXmlDoc doc = TXMLManager().NewDocument("persons", "");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  xmlNode* person = xmlNewChild(root, nullptr, X("person"), nullptr);
  if (!person) throw EXmlError("Cannot create the element person");
  xmlNewProp(person, X("person-type"), X(natural ? "natural" : "legal"));
  if (natural) {
    xmlNode* name = xmlNewChild(person, nullptr, X("name"), nullptr);
    AddText(name, "last-name", p.Name);
    AddText(name, "first-name", p.FirstName);
    AddText(name, "middle-name", p.MiddleName);
    AddTextIfAny(name, "prefix", p.Title);
  }
  AddText(person, "company", natural ? p.OtherName : p.Name);
  AddTextIfAny(person, "department", p.Department);
  xmlNode* address = xmlNewChild(person, nullptr, X("address"), nullptr);
  AddTextIfAny(address, "street", XmlLineBreaks(p.Street));
  AddTextIfAny(address, "po_box", XmlLineBreaks(p.POBox));
  AddTextIfAny(address, "building", XmlLineBreaks(p.Building));
  AddTextIfAny(address, "district", XmlLineBreaks(p.District));
  AddText(address, "city", p.City);
  AddTextIfAny(address, "postcode", p.PostCode);
  AddText(address, "country", p.Country);
  AddTextIfAny(address, "region", p.County);
  const std::pair<const char*, const std::string*> contact[] = {
      {"phone", &p.Phone},           {"fax", &p.Fax},           {"email", &p.EMail},
      {"nationality", &p.Nationality}, {"residence", &p.Residence}, {"country_inc", &p.CountryInc},
      {"state_inc", &p.StateInc}};
  for (const auto& [name, value] : contact) AddTextIfAny(person, name, *value);
  // The test counts the person's own lines, so a person without registrations writes none even
  // when the grid shows rows.
  if (p.RegistrationCount() > 0) AddRegistrations(person, p, user_.RoleDataList);
  if (!p.NationalData.empty()) {
    // NationalData is parsed (errors reach the caller) and deep-copied into this document, under
    // the root after person.
    TXmlDoc national = TXmlDoc::ParseMemory(p.NationalData, "national data");
    xmlNode* copy = xmlDocCopyNode(xmlDocGetRootElement(national.get()), doc.get(), 1);
    if (!copy) throw EXmlError("Cannot copy the national data");
    xmlAddChild(root, copy);
  }
  // The file is written only here, after the whole tree is built, so a throw above leaves the file
  // unwritten.
  doc.SaveToFile(fileName);
}

bool TAddrDataList::ReadPersonsXml(const std::string& fileName) {
  TXmlDoc doc;
  try {
    doc = TXmlDoc::ParseFile(fileName);
  } catch (const std::exception&) {
    return false;  // missing or malformed: Current stays as it is
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* person = nullptr;
  if (root) {
    ForEachElement(root, [&](const xmlNode* child) {
      // Only the first element named exactly "person" is read; later ones are ignored.
      if (!person && NodeName(child) == "person") person = child;
    });
  }
  if (!person) return false;
  // Current is not cleared first: fields whose element is missing from the file keep their earlier
  // values, and Id becomes -1 whatever it was.
  TPerson& p = Current;
  p.Id = kImportedPersonId;
  // A missing or any other person-type gives a legal person.
  p.PersonType = SameText(Attribute(person, "person-type"), "natural") ? kNaturalPerson : kLegalPerson;
  const bool natural = p.PersonType == kNaturalPerson;
  const TRoleDataList* roles = user_.RoleDataList;
  // Children not in map are ignored; when a name repeats, the last element wins.
  auto readChildren = [](const xmlNode* parent, std::initializer_list<std::pair<const char*, std::string*>> map) {
    ForEachElement(parent, [&](const xmlNode* child) {
      for (const auto& [name, field] : map)
        if (SameText(NodeName(child), name)) *field = Content(child);
    });
  };
  ForEachElement(person, [&](const xmlNode* child) {
    const std::string name = NodeName(child);
    if (SameText(name, "name")) {
      readChildren(child, {{"last-name", &p.Name}, {"first-name", &p.FirstName},
                           {"middle-name", &p.MiddleName}, {"prefix", &p.Title}});
    } else if (SameText(name, "company")) {
      (natural ? p.OtherName : p.Name) = Content(child);
    } else if (SameText(name, "address")) {
      readChildren(child, {{"street", &p.Street}, {"city", &p.City}, {"postcode", &p.PostCode},
                           {"country", &p.Country}, {"region", &p.County}, {"building", &p.Building},
                           {"district", &p.District}, {"po_box", &p.POBox}});
    } else if (SameText(name, "registration")) {
      // Builds one line per registered-number child, in document order; other children of
      // registration are skipped.
      std::string text;
      ForEachElement(child, [&](const xmlNode* number) {
        if (NodeName(number) != "registered-number") return;
        text += CodeOfValue(roles ? &roles->Routes : nullptr, Attribute(number, "route"));
        text += CodeOfValue(roles ? &roles->Roles : nullptr, Attribute(number, "role"));
        text += Content(number) + "\r\n";
      });
      p.Registrations = text;
    } else if (SameText(name, "controls")) {
      // The element is stored as its own text in NationalData; PendingNationalData is left as it
      // was.
      p.NationalData = Serialise(doc.get(), const_cast<xmlNode*>(child));
    } else {
      // Any element not named above is matched against these; unknown names are ignored.
      const std::pair<const char*, std::string*> simple[] = {
          {"department", &p.Department}, {"phone", &p.Phone},           {"fax", &p.Fax},
          {"email", &p.EMail},           {"nationality", &p.Nationality}, {"residence", &p.Residence},
          {"country_inc", &p.CountryInc}, {"state_inc", &p.StateInc}};
      for (const auto& [simpleName, field] : simple)
        if (SameText(name, simpleName)) *field = Content(child);
    }
  });
  return true;
}

}  // namespace kuvo
