/*
 * Implements the SOAP message object and its helpers: a case-insensitive name index that moves
 * from a linear scan to a hash map once a list passes eight entries, the parameter list built on
 * that index, a MIME boundary check, and the parser itself. ParseMessage reads a request envelope,
 * either directly or from the XML part that Te3SOAPMimeDecoder collects when DecodeStream runs
 * over a multipart body. When an attachment gate is set, DecodeStream first makes a run that reads
 * only the envelope, then asks the gate, and only after that makes a run that writes files. The
 * reply is built through TXMLSimpleDocument, and a large Base64 result is spliced into the
 * finished text in place of a marker instead of passing through the document.
 */
#include "SoapParser.h"

#include <algorithm>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FileUtils.h"
#include "Settings.h"
#include "SoapMimeDecoder.h"
#include "StrUtils.h"
#include "WorkFolder.h"
#include "XMLSimple.h"

namespace kuvo {

// ---- TNameIndex ----------------------------------------------------------------

namespace {

// Only ASCII letters are folded, so hashing and comparison agree on which names are the same.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

size_t TNameIndex::THash::operator()(std::string_view s) const noexcept {
  // Each byte is lowered before hashing, so "Name" and "NAME" hash alike, matching TEqual, which
  // treats them as equal.
  uint64_t h = 14695981039346656037ull;  // FNV-1a over the lower-case bytes
  for (char c : s) {
    h ^= static_cast<unsigned char>(LowerAscii(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// The lengths must match first; then each byte is compared after ASCII lowering.
bool TNameIndex::SameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// ---- Te3SOAPParamList ---------------------------------------------------------

int Te3SOAPParamList::IndexOf(std::string_view name) const {
  // The lambda gives the index the name of entry i without copying the list.
  return index_.Find(name, items_.size(), [this](size_t i) -> std::string_view { return items_[i].name; });
}

const std::string& Te3SOAPParamList::ValueRef(std::string_view name) const {
  // A missing name yields a reference to one shared empty string, so the returned reference stays
  // valid.
  static const std::string kNone;
  int i = IndexOf(name);
  return i < 0 ? kNone : items_[i].value;
}

int Te3SOAPParamList::Append(std::string_view name, std::string&& value) {
  items_.push_back(TItem{std::string(name), std::move(value), {}, {}});
  // Called after the push with the new count: at the ninth item the whole list is indexed, and
  // later items are added one at a time.
  index_.Added(items_.size(), [this](size_t i) -> std::string_view { return items_[i].name; });
  return static_cast<int>(items_.size()) - 1;
}

// Names match without regard to case: setting "id" while "ID" exists replaces the value of ID and
// keeps its spelling.
void Te3SOAPParamList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOf(name);
  if (i >= 0) {
    items_[i].value.assign(value);
  } else {
    Append(name, std::string(value));
  }
}

void Te3SOAPParamList::TakeValue(std::string_view name, std::string&& value) {
  int i = IndexOf(name);
  if (i >= 0) {
    items_[i].value = std::move(value);
  } else {
    Append(name, std::move(value));
  }
}

void Te3SOAPParamList::SetAttribute(std::string_view param, std::string_view attr,
                                    std::string_view value) {
  int i = IndexOf(param);
  // A missing parameter is created with an empty value so that the attribute has an item to belong
  // to.
  if (i < 0) i = Append(param, std::string());
  TItem& item = items_[i];
  auto nameAt = [&item](size_t k) -> std::string_view { return item.attributes[k].first; };
  // Attribute names have their own index in each item, with the same case rules as parameter
  // names.
  int a = item.attribute_index.Find(attr, item.attributes.size(), nameAt);
  if (a >= 0) {
    item.attributes[a].second.assign(value);
    return;
  }
  // A new attribute is appended first and the index told afterwards, as Append does for items.
  item.attributes.emplace_back(std::string(attr), std::string(value));
  item.attribute_index.Added(item.attributes.size(), nameAt);
}

std::string Te3SOAPParamList::Attribute(std::string_view param, std::string_view attr) const {
  int i = IndexOf(param);
  if (i < 0) return "";
  const TItem& item = items_[i];
  int a = item.attribute_index.Find(attr, item.attributes.size(), [&item](size_t k) -> std::string_view {
    return item.attributes[k].first;
  });
  return a < 0 ? std::string() : item.attributes[a].second;
}

int Te3SOAPParamList::AttributeCount(std::string_view param) const {
  int i = IndexOf(param);
  return i < 0 ? 0 : static_cast<int>(items_[i].attributes.size());
}

std::string Te3SOAPParamList::AttributeName(std::string_view param, int index) const {
  int i = IndexOf(param);
  // An unknown parameter and an out-of-range index both give an empty string.
  if (i < 0 || index < 0 || index >= static_cast<int>(items_[i].attributes.size())) return "";
  return items_[i].attributes[index].first;
}

std::string Te3SOAPParamList::AttributeValue(std::string_view param, int index) const {
  int i = IndexOf(param);
  if (i < 0 || index < 0 || index >= static_cast<int>(items_[i].attributes.size())) return "";
  return items_[i].attributes[index].second;
}

// ---- MIME boundaries ---------------------------------------------------------------

bool IsValidMimeBoundary(std::string_view b) {
  // Accepted as is; the length and characters are checked only for a non-empty boundary.
  if (b.empty()) return true;
  // A trailing blank is refused: "ab " fails while "a b" passes.
  if (b.size() > 70 || b.back() == ' ') return false;
  static constexpr std::string_view kMarks = "'()+_,-./:=? ";
  for (char c : b) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kMarks.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// ---- Te3SOAPParser ------------------------------------------------------------

Te3SOAPParser::~Te3SOAPParser() {
  // Through descriptors from the temp folder down, as a session's folder.
  if (!temp_folder_.empty()) RemoveWorkFolder(temp_folder_, "Te3SOAPParser.Destroy");
}

// "SOAP-ENV:Body" gives Body; only the first colon splits, so "a:b:c" gives b:c.
std::string_view Te3SOAPParser::LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A text result and a file result exclude each other: setting one clears the other, and either
// marks the parser as a response.
void Te3SOAPParser::SetResult(std::string value) {
  result_ = std::move(value);
  result_file_.reset();
  result_file_owner_.reset();
  is_response_ = true;
}

void Te3SOAPParser::SetResultFile(std::shared_ptr<TFileReplySource> file, std::shared_ptr<TReplyStreams> owner) {
  result_.clear();
  result_file_ = std::move(file);
  result_file_owner_ = std::move(owner);
  is_response_ = true;
}

// The namespace, RequestID, host, stream, temp folder and limits survive a reset.
void Te3SOAPParser::Reset(bool withId) {
  method_name_.clear();
  params_.Clear();
  fault_string_.clear();
  result_.clear();
  result_file_.reset();
  result_file_owner_.reset();
  is_response_ = false;
  multipart_ = false;
  boundary_.clear();
  if (withId) server_user_id_.clear();
}

// The temporary folder stays with its creator: a copy that deleted it too
// would remove attachments the source still refers to.
void Te3SOAPParser::Assign(const Te3SOAPParser* source) {
  // A null source leaves everything unchanged; the stream, host, limits, gate and space charge are
  // not copied.
  if (!source) return;
  method_name_ = source->method_name_;
  params_ = source->params_;
  fault_string_ = source->fault_string_;
  result_ = source->result_;
  result_file_ = source->result_file_;
  result_file_owner_ = source->result_file_owner_;
  server_user_id_ = source->server_user_id_;
  is_response_ = source->is_response_;
  namespace_ = source->namespace_;
  request_id_ = source->request_id_;
  multipart_ = source->multipart_;
  boundary_ = source->boundary_;
}

namespace {

// The fault that answers the body quotes it: a short beginning is enough.
constexpr size_t kQuotedBodyMax = 256;

}  // namespace

EKuvoError Te3SOAPParser::WrongFormat(std::string_view what, std::string_view text) {
  // Only the first 256 bytes of the client's text go into the message.
  return EKuvoError(std::string(what) + " (\"" + CapClientText(text, kQuotedBodyMax) + "\")");
}

std::unique_ptr<TXMLSimpleDocument> Te3SOAPParser::ParseRequestXML(std::string_view text) {
  try {
    return ParseSimpleXML(text);
  } catch (const EXMLSimpleException& e) {
    // The parser's message may quote a word of any length.
    throw EXMLSimpleException(CapClientText(e.what(), kQuotedBodyMax));
  }
}

void Te3SOAPParser::ParseMessage(std::string_view text) {
  std::unique_ptr<TXMLSimpleDocument> doc = ParseRequestXML(text);
  const TXMLTag* root = doc->Root();
  if (!root || root->Name() != "Envelope")
    throw WrongFormat("SOAP error: Wrong XML format in the SOAP request", text);
  const TXMLTag* body = root->FindTag("Body");
  // An envelope without a Body is accepted and leaves the message empty.
  if (!body) return;
  // Every element child of Body is read in turn; other kinds of node are skipped.
  for (int i = 0; i < body->GetChildCount(); ++i) {
    TXMLBaseTag* child = body->GetChild(i);
    if (child->Kind() == TXMLNodeKind::Tag) ParseBodyChild(static_cast<const TXMLTag&>(*child));
  }
}

void Te3SOAPParser::ParseBodyChild(const TXMLTag& element) {
  // Read from each body child, so a later child replaces these values, with "" when it lacks the
  // tag.
  server_user_id_ = element.GetTagValue("ServerUserID", "");
  request_id_ = element.GetTagValue("RequestID", "");
  const std::string_view name = element.Name();
  if (name == "Fault") {
    fault_string_ = element.GetTagValue("faultstring", "");
    return;
  }
  // A name ending in Response, in any letter case, marks a reply: GetFileResponse stores its
  // return text as the result.
  if (name.size() >= 8 && SameText(name.substr(name.size() - 8), "Response")) {
    SetResult(element.GetTagValue("return", ""));
    return;
  }
  // Any other element is a call: its name becomes the method and its children the parameters.
  method_name_ = std::string(name);
  AddParamsOf(element, true);
}

void Te3SOAPParser::AddParamsOf(const TXMLTag& element, bool skipServerUserID) {
  // The reservation is capped at maxParameters, so a child count far over the limit reserves no
  // more room than the limit allows before it throws.
  params_.Reserve(params_.Count() + static_cast<size_t>(std::min(element.GetChildCount(),
                                                                 limits_.maxParameters)));
  int count = 0;
  for (int i = 0; i < element.GetChildCount(); ++i) {
    TXMLBaseTag* node = element.GetChild(i);
    if (node->Kind() != TXMLNodeKind::Tag) continue;
    const auto& child = static_cast<const TXMLTag&>(*node);
    if (skipServerUserID && SameText(child.Name(), "ServerUserID")) continue;
    // Only element children other than ServerUserID are counted, and the check comes before
    // storing, so at most maxParameters are stored.
    if (++count > limits_.maxParameters)
      throw ESoapLimitError("Too many parameters in the request (more than " +
                            std::to_string(limits_.maxParameters) + ")");
    if (child.GetAttributeCount() > limits_.maxAttributes)
      throw ESoapLimitError("Too many attributes on a parameter (more than " +
                            std::to_string(limits_.maxAttributes) + ")");
    // A repeated name replaces the earlier value, and its attributes are merged into the same
    // item.
    params_.TakeValue(child.Name(), child.GetValue());
    for (int a = 0; a < child.GetAttributeCount(); ++a) {
      const TXMLAttribute* attr = child.GetAttributeItem(a);
      SetParamAttribute(child.Name(), attr->Name(), attr->GetValue());
    }
  }
}

namespace {

// A result of this size or more made of Base64 characters only (a file's
// content) goes into the reply text as it is: through the document it would
// be copied twice more, and it needs no escaping.
constexpr size_t kSplicedResult = 64 * 1024;
// Stands for such a result in the document; the last one in the text is it
// (the result's element is the last one with text).
const std::string kResultMark = "kuvo-spliced-result";

// Only the alphabet is checked, not the layout; padding characters are accepted anywhere.
bool IsBase64Text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

}  // namespace

std::string Te3SOAPParser::BuildMessage() const {
  // Splicing needs a response with no fault and a result of at least 65536 bytes made only of
  // Base64 characters; a 100 KB Base64 result is spliced, while a 100 KB text with one space is
  // not.
  const bool splice =
      fault_string_.empty() && is_response_ && result_.size() >= kSplicedResult && IsBase64Text(result_);
  if (!splice) return BuildEnvelope(false);
  std::string text = BuildEnvelope(true);
  // The result's element is written last, so the last mark in the text is the result's own.
  const size_t at = text.rfind(kResultMark);
  std::string spliced;
  // This is the exact final size: the mark is removed and the result added.
  spliced.reserve(text.size() - kResultMark.size() + result_.size());
  spliced.append(text, 0, at).append(result_).append(text, at + kResultMark.size());
  return spliced;
}

std::pair<std::string, std::string> Te3SOAPParser::BuildMessageAround() const {
  // The mark always stands in for the result here, and the text on either side of it is returned
  // without the result.
  std::string text = BuildEnvelope(true);
  const size_t at = text.rfind(kResultMark);
  return {text.substr(0, at), text.substr(at + kResultMark.size())};
}

// splice: the result is written as kResultMark, to be replaced.
std::string Te3SOAPParser::BuildEnvelope(bool splice) const {
  TXMLSimpleDocument doc;
  doc.SetUTF8(true);
  TXMLTag* root = doc.CreateRoot("SOAP-ENV:Envelope");
  root->AddAttribute("xmlns:SOAP-ENV", kSoapEnvelopeNs);
  root->AddAttribute("xmlns:xsd", kXsdNs);
  root->AddAttribute("xmlns:xsi", kXsiNs);
  root->AddAttribute("xmlns:SOAP-ENC", kSoapEncodingNs);
  TXMLTag* body = root->AddTag("SOAP-ENV:Body");
  // The texts may come from the client: the writer escapes them and replaces
  // what no XML may hold, so the reply stays well-formed.
  if (!fault_string_.empty()) {
    TXMLTag* fault = body->AddTag("SOAP-ENV:Fault");
    // The method name comes from the client and is cut short before it goes into the fault code.
    fault->AddTag("faultcode", "SOAP-ENV:Server." + CapClientText(method_name_));
    fault->AddTag("faultstring", fault_string_);
    fault->AddTag("faultactor", server_user_id_);
  } else if (is_response_) {
    // For method GetFile, the reply element is m:GetFileResponse in the parser's namespace.
    TXMLTag* response = body->AddTag("m:" + method_name_ + "Response");
    response->AddAttribute("xmlns:m", namespace_);
    const std::pair<const char*, const std::string*> fields[] = {
        {"ServerUserID", &server_user_id_}, {"RequestID", &request_id_}, {"return", splice ? &kResultMark : &result_}};
    for (const auto& [name, value] : fields)
      response->AddTag(name, *value)->AddAttribute("xsi:type", "xsd:string");
  }
  return doc.GetXMLText();
}

// ---- multipart --------------------------------------------------------------

void Te3SOAPParser::SetMultipart(bool on) {
  multipart_ = on;
  // Turning multipart off drops the boundary; turning it on keeps a boundary that is already set.
  if (!on) {
    boundary_.clear();
  } else if (boundary_.empty()) {
    boundary_ = "Mime_boundary__";
  }
}

void Te3SOAPParser::SetBoundary(std::string boundary) {
  // Validated before it is stored, so an invalid boundary leaves the old one in place.
  if (!IsValidMimeBoundary(boundary)) throw EKuvoError("Invalid MIME boundary");
  boundary_ = std::move(boundary);
}

void Te3SOAPParser::LoadMultipart(std::string_view data) {
  stream_.clear();
  // For a multipart message, a header line with the boundary and a blank line go in front so the
  // decoder sees a multipart/related body; otherwise the data is decoded as given.
  if (multipart_) stream_ = "Content-Type: multipart/related; boundary=" + boundary_ + "\r\n\r\n";
  stream_.append(data);
  DecodeStream();
}

void Te3SOAPParser::LoadMultipartStream(std::string stream) {
  stream_ = std::move(stream);
  DecodeStream();
}

void Te3SOAPParser::DecodeStream() {
  // Without a gate, one run reads the envelope and writes the files together.
  if (!attachment_gate_) {
    Te3SOAPMimeDecoder(*this).Decode(stream_);
    return;
  }
  // The envelope names the session, which decides whether files are stored:
  // they are written by a second run over the body, when at all.
  Te3SOAPMimeDecoder envelope(*this, Te3SOAPMimeDecoder::TPass::kEnvelope);
  envelope.Decode(stream_);
  // When there is nothing to store, the gate is not asked.
  if (envelope.StorableAttachments() == 0) return;
  // The gate sees the parser with the envelope already read, so it can judge by what the envelope
  // holds.
  std::string refusal = attachment_gate_(*this);
  if (!refusal.empty()) throw EKuvoError(refusal);
  // The second run writes the files and does not parse the envelope again.
  Te3SOAPMimeDecoder(*this, Te3SOAPMimeDecoder::TPass::kFiles).Decode(stream_);
}

std::string Te3SOAPParser::WriteMultipartMessage() const {
  std::string envelope = BuildMessage();
  std::string out;
  out.reserve(envelope.size() + 512);
  out += "--" + boundary_ + "\r\n";
  out += "Content-Type: text/xml\r\n";
  out += std::string("Content-ID: <http://") + kGatewayNamespaceHost + "/hox/response.xml>\r\n";
  // The length covers only the envelope, not the CR LF pairs that follow it before the next
  // boundary.
  out += "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n";
  out += envelope;
  out += "\r\n\r\n--" + boundary_ + "\r\n";
  out += "Content-Type: application/binary\r\n";
  out += "Content-transfer-encoding: binary\r\n";
  // The attachment part is empty, with an empty Content-ID and a length of 0.
  out += "Content-ID: <>\r\n";
  out += "Content-Length: 0\r\n\r\n";
  out += "\r\n--" + boundary_ + "--\r\n";
  return out;
}

const std::string& Te3SOAPParser::GetTempFolder() {
  // Created on the first call; when creation fails, the folder stays "" and the next call tries
  // again.
  if (temp_folder_.empty()) {
    std::string dir = CreateUniqueDir(GetAppTempDir());
    // The trailing slash lets callers append a file name directly.
    if (!dir.empty()) temp_folder_ = dir + "/";
  }
  return temp_folder_;
}

}  // namespace kuvo
