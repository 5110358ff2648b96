#pragma once
// The SOAP 1.1 message object: reads a request envelope into a method name,
// named string parameters, ServerUserID and RequestID; carries the result or
// fault of the session; writes the reply envelope. Requests may also arrive
// as MIME multipart/related bodies with attachments, which are saved into a
// temporary folder of the parser.
//
// One parser is made per HTTP request and used by one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SoapLimits.h"
#include "TempSpace.h"

namespace kuvo {

class TFileReplySource;
class TReplyStreams;
class TXMLSimpleDocument;
class TXMLTag;

// Positions of the entries of a list by name, found without regard to
// letter case (ASCII). Lists of up to kPlainSize entries are searched in
// order; longer ones keep a hash index, so that a look-up stays constant-time
// however many names a client sends.
class TNameIndex {
 public:
  static constexpr size_t kPlainSize = 8;

  TNameIndex() = default;
  TNameIndex(const TNameIndex& other) { *this = other; }
  TNameIndex& operator=(const TNameIndex& other) {
    if (this != &other) map_ = other.map_ ? std::make_unique<TMap>(*other.map_) : nullptr;
    return *this;
  }
  TNameIndex(TNameIndex&&) noexcept = default;
  TNameIndex& operator=(TNameIndex&&) noexcept = default;

  // The position of the first of count entries named name, or -1; nameAt(i)
  // gives the name of entry i.
  template <class NameAt>
  int Find(std::string_view name, size_t count, NameAt nameAt) const {
    if (!map_) {
      for (size_t i = 0; i < count; ++i)
        if (SameName(nameAt(i), name)) return static_cast<int>(i);
      return -1;
    }
    auto it = map_->find(name);
    return it == map_->end() ? -1 : it->second;
  }
  // Entry count - 1 was appended under a name no earlier entry has.
  template <class NameAt>
  void Added(size_t count, NameAt nameAt) {
    if (count <= kPlainSize) return;
    size_t first = count - 1;
    if (!map_) {
      map_ = std::make_unique<TMap>();
      first = 0;
    }
    for (size_t i = first; i < count; ++i)
      map_->try_emplace(std::string(nameAt(i)), static_cast<int>(i));
  }
  void Clear() { map_.reset(); }

 private:
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  struct TEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return SameName(a, b); }
  };
  static bool SameName(std::string_view a, std::string_view b) noexcept;
  using TMap = std::unordered_map<std::string, int, THash, TEqual>;

  std::unique_ptr<TMap> map_;  // none while the list is short
};

// Parameters by name (names match without regard to letter case), each with
// an optional list of attributes.
class Te3SOAPParamList {
 public:
  using TAttributes = std::vector<std::pair<std::string, std::string>>;

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Name(int index) const { return items_.at(index).name; }
  const std::string& ValueAt(int index) const { return items_.at(index).value; }
  int IndexOf(std::string_view name) const;  // -1 when absent
  std::string Value(std::string_view name) const { return ValueRef(name); }
  // The same without a copy; valid until the list changes.
  const std::string& ValueRef(std::string_view name) const;
  // Replaces the value in place, or appends a new item.
  void SetValue(std::string_view name, std::string_view value);
  // The same, taking the value's text over (a request's large parameter is
  // then held once, not copied).
  void TakeValue(std::string_view name, std::string&& value);
  // Creates the parameter (with an empty value) and its attributes when
  // missing; replaces an existing attribute's value.
  void SetAttribute(std::string_view param, std::string_view attr, std::string_view value);
  std::string Attribute(std::string_view param, std::string_view attr) const;
  int AttributeCount(std::string_view param) const;
  // "" outside the range.
  std::string AttributeName(std::string_view param, int index) const;
  std::string AttributeValue(std::string_view param, int index) const;
  void Clear() {
    items_.clear();
    index_.Clear();
  }
  // Room for count items (a hint).
  void Reserve(size_t count) { items_.reserve(count); }

 private:
  struct TItem {
    std::string name;
    std::string value;
    TAttributes attributes;
    TNameIndex attribute_index;
  };
  // Appends an item under a name no item has yet; returns its position.
  int Append(std::string_view name, std::string&& value);
  std::vector<TItem> items_;
  TNameIndex index_;
};

// Whether a MIME boundary has 1 to 70 of the characters RFC 2046 allows
// (letters, digits, "'()+_,-./:=?" and inner blanks); an empty boundary
// passes too.
bool IsValidMimeBoundary(std::string_view boundary);

inline constexpr const char* kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kSoapEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char* kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
// The host of the gateway's own namespace, used in the multipart reply.
inline constexpr const char* kGatewayNamespaceHost = "www.kuvo-port.org";

class Te3SOAPParser {
 public:
  Te3SOAPParser() = default;
  // Deletes the temporary folder with the attachments.
  virtual ~Te3SOAPParser();
  Te3SOAPParser(const Te3SOAPParser&) = delete;
  Te3SOAPParser& operator=(const Te3SOAPParser&) = delete;

  // The reply envelope (or fault) as UTF-8 text.
  virtual std::string BuildMessage() const;
  // Reads a request envelope; throws EKuvoError for text that is not XML or
  // whose root is not "Envelope" (quoting at most the text's beginning), and
  // ESoapLimitError for more parameters, or attributes on one, than the
  // limits allow.
  virtual void ParseMessage(std::string_view text);
  // Clears method, parameters, fault, result, multipart and boundary; the
  // ServerUserID only when withId.
  virtual void Reset(bool withId);

  // Copies the message state (not the stream and not the host).
  void Assign(const Te3SOAPParser* source);

  const std::string& MethodName() const { return method_name_; }
  void SetMethodName(std::string name) { method_name_ = std::move(name); }
  std::string GetParam(std::string_view name) const { return params_.Value(name); }
  // The same without a copy; valid until the parameters change.
  const std::string& ParamRef(std::string_view name) const { return params_.ValueRef(name); }
  void SetParam(std::string_view name, std::string_view value) { params_.SetValue(name, value); }
  void SetParamAttribute(std::string_view param, std::string_view attr, std::string_view value) {
    params_.SetAttribute(param, attr, value);
  }
  std::string GetParamAttribute(std::string_view param, std::string_view attr) const {
    return params_.Attribute(param, attr);
  }
  int ParamCount() const { return params_.Count(); }
  const Te3SOAPParamList& Params() const { return params_; }

  const std::string& FaultString() const { return fault_string_; }
  void SetFaultString(std::string fault) { fault_string_ = std::move(fault); }
  const std::string& Result() const { return result_; }
  void SetResult(std::string value);
  // A result that is the Base64 text of a whole file, written from the file
  // as the reply goes out (the text result is then empty).
  const std::shared_ptr<TFileReplySource>& ResultFile() const { return result_file_; }
  // owner: the session's streams, which end the reply with the session
  // (none: it ends by itself only).
  void SetResultFile(std::shared_ptr<TFileReplySource> file, std::shared_ptr<TReplyStreams> owner = nullptr);
  const std::shared_ptr<TReplyStreams>& ResultFileOwner() const { return result_file_owner_; }
  // The reply envelope around a result written apart (ResultFile): the text
  // before the result and the text after it.
  std::pair<std::string, std::string> BuildMessageAround() const;
  bool IsResponse() const { return is_response_; }
  const std::string& ServerUserID() const { return server_user_id_; }
  void SetServerUserID(std::string id) { server_user_id_ = std::move(id); }
  const std::string& Namespace() const { return namespace_; }
  void SetNamespace(std::string ns) { namespace_ = std::move(ns); }
  const std::string& RequestID() const { return request_id_; }
  void SetRequestID(std::string id) { request_id_ = std::move(id); }
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }

  // The part after the first ":" (the whole name without one).
  static std::string_view LocalName(std::string_view name);

  // ---- multipart ----------------------------------------------------------
  bool Multipart() const { return multipart_; }
  // Off clears the boundary; on sets "Mime_boundary__" when it is empty.
  void SetMultipart(bool on);
  const std::string& Boundary() const { return boundary_; }
  // The boundary is echoed into the reply's Content-Type: throws EKuvoError
  // "Invalid MIME boundary" for one that IsValidMimeBoundary refuses.
  void SetBoundary(std::string boundary);
  void SetLimits(const TSoapLimits& limits) { limits_ = limits; }
  const TSoapLimits& Limits() const { return limits_; }
  // Decodes a multipart/related body (the boundary must be set before).
  void LoadMultipart(std::string_view data);
  // Decodes a stream that starts with its own Content-Type line and a blank
  // line.
  void LoadMultipartStream(std::string stream);
  // The multipart reply: the envelope part and an empty attachment part.
  std::string WriteMultipartMessage() const;
  // The temporary folder (with a trailing "/"), created on first use under
  // the application's temp folder; "" when it cannot be created.
  const std::string& GetTempFolder();
  // The body being decoded (offsets of the MIME decoder point into it).
  const std::string& Stream() const { return stream_; }

  // ---- attachment files -----------------------------------------------------
  // The gate of a request from a client: once the envelope is read, and only
  // when the body has attachment files to store, it is asked whether the
  // request may store them: "" when it may, else the refusal, thrown as
  // EKuvoError before any file is written. Without a gate the files are
  // written as the body is decoded.
  using TAttachmentGate = std::function<std::string(const Te3SOAPParser&)>;
  void SetAttachmentGate(TAttachmentGate gate) { attachment_gate_ = std::move(gate); }
  // The bytes of the attachment files in the temp folder's counts, for the
  // client's address; given back when the parser (and its folder) goes.
  void SetPeerAddress(const std::string& address) { temp_charge_.SetAddress(address); }
  TTempSpaceCharge& TempCharge() { return temp_charge_; }

 protected:
  void ParseBodyChild(const TXMLTag& element);
  void DecodeStream();
  void AddParamsOf(const TXMLTag& element, bool skipServerUserID);
  // The error for a body whose root is not "Envelope", quoting at most the
  // beginning of the text.
  static EKuvoError WrongFormat(std::string_view what, std::string_view text);
  std::string BuildEnvelope(bool splice) const;
  // ParseSimpleXML with its error message cut short.
  static std::unique_ptr<TXMLSimpleDocument> ParseRequestXML(std::string_view text);

 private:
  std::string method_name_;
  Te3SOAPParamList params_;
  std::string fault_string_;
  std::string result_;
  std::shared_ptr<TFileReplySource> result_file_;
  std::shared_ptr<TReplyStreams> result_file_owner_;
  std::string server_user_id_;
  bool is_response_ = false;
  std::string namespace_;
  std::string request_id_;
  bool multipart_ = false;
  std::string stream_;
  std::string boundary_;
  std::string temp_folder_;
  std::string host_;
  TSoapLimits limits_;
  TAttachmentGate attachment_gate_;
  TTempSpaceCharge temp_charge_;  // given back after the folder is deleted
};

}  // namespace kuvo
