#pragma once
// Attached documents: the documents of a filing, their template, the file
// entities and collections that hold them, and the panels that describe
// their client controls.
//
// File names: every file name that reaches a document or a file entity from
// XML, a tree stream or a setter must be a bare name (no folder part, not
// "." or ".."); XML names must moreover consist of letters, digits, "." and
// "-" only. A name is checked before it is stored and before any file is
// looked at; a refused name raises EConvertError (ETreeStreamError in a
// stream) and leaves the object as it was. Files are looked up in the
// application's work folder only. A file that is missing, unreadable or not
// a PDF gives page count 0 and a log line.
//
// Thread safety: as To3Object (session lock).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ClassInfo.h"
#include "o3Collection.h"

namespace kuvo {

class To3FileCollectionItem;

// "xml", "txt", "tif", "zip", "jpg" or "pdf" from the name's extension.
std::string DocumentFileType(std::string_view fileName);
// EConvertError unless name is empty or a bare file name.
void CheckBareFileName(std::string_view name);
// EConvertError unless name is a bare name of letters, digits, "." and "-".
void CheckXmlFileName(std::string_view name);
// A code list as one text: every code followed by "|".
std::string CodeListText(const std::vector<std::string>& codes);
// Appends every field of text split at "|" that is not blank after trimming.
void AppendCodeList(std::string_view text, std::vector<std::string>& codes);

enum class TTriState : int8_t { tsUnknown = -1, tsNo = 0, tsYes = 1 };

class To3Document : public To3Object {
  KUVO_O3_CLASS(To3Document, To3Object)
  KUVO_O3_PROPERTIES

 public:
  To3Document() = default;
  // Fires DoChange(self, 2) first; when no other document of its code is
  // left in the application, the template's "Exists" properties of that
  // code receive False.
  ~To3Document() override;

  const std::string& DocumentCode() const { return document_code_; }
  void SetDocumentCode(std::string_view code);
  // The application whose tree counts this document (DocumentCount).
  To3Application* CountedIn() const { return counted_in_; }
  const std::string& DocDetail() const { return doc_detail_; }
  void SetDocDetail(std::string_view text);
  int32_t FromPage() const { return from_page_; }
  void SetFromPage(int32_t value) { from_page_ = value; }
  int32_t ToPage() const { return to_page_; }
  void SetToPage(int32_t value) { to_page_ = value; }
  bool OtherDoc() const { return other_doc_; }
  void SetOtherDoc(bool value) { other_doc_ = value; }
  // The stored name, else the name the document's panel gives its code
  // (which is stored then); the published DocumentName.
  std::string GetDocumentName() const;
  std::string DocumentNameValue() const { return document_name_; }
  void SetDocumentName(std::string_view name) { document_name_.assign(name); }
  const std::string& FileName() const { return file_name_; }
  // EConvertError for a name that is not bare (nothing changes then).
  void SetFileName(std::string_view name);
  const std::string& SourceFileName() const { return source_file_name_; }
  void SetSourceFileName(std::string_view name) { source_file_name_.assign(name); }
  int32_t PageCount() const { return page_count_; }
  void SetPageCount(int32_t count) { page_count_ = count; }
  const std::string& FileType() const { return file_type_; }
  TTriState EncryptedState() const { return encrypted_; }
  TTriState SignedState() const { return signed_; }
  bool GetIsPDFDigitallySigned();
  bool GetIsPDFEncrypted();
  // The full path of the named file in the work folder, "" without one.
  std::string WorkFilePath(const std::string& name) const;

  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  bool PdfTest(TTriState& state, bool signature);
  void ListedInApplication(To3Application* application) override;
  // document_code_ := code, the counts following.
  void StoreDocumentCode(std::string_view code);

  To3Application* counted_in_ = nullptr;  // not owned
  std::string document_code_;
  std::string doc_detail_;
  int32_t from_page_ = 0;
  int32_t to_page_ = 0;
  bool other_doc_ = false;
  mutable std::string document_name_;  // filled in by GetDocumentName
  std::string file_name_;
  std::string source_file_name_;
  int32_t page_count_ = 0;
  std::string file_type_;
  TTriState encrypted_ = TTriState::tsNo;
  TTriState signed_ = TTriState::tsNo;
};

// Makes a new document for a "document" tag under parent: a clone of the
// application's document template; nullptr when there is none.
To3Object* NewDocumentForTag(To3Object& parent);
// Whether tag makes a new document under parent (a "document" element);
// source is then the application's document template.
bool DocumentTagMakesChild(const To3Object& parent, const TXMLTag& tag, const To3Object*& source);

class To3DocumentTemplate : public To3CustomTemplate {
  KUVO_O3_CLASS(To3DocumentTemplate, To3CustomTemplate)

 public:
  To3DocumentTemplate();
  ~To3DocumentTemplate() override;
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3Document>(); }
  // Gives document a clone of every rule property kept for its code.
  void BindDocumentRuleProperties(To3Document& document);

  To3Object* Clone(To3Object* parent, To3Object* instanceRoot) override;
  void SetParent(To3Object* parent) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
};

class To3FileEntity : public To3Entity {
  KUVO_O3_CLASS(To3FileEntity, To3Entity)
  KUVO_O3_PROPERTIES

 public:
  const std::string& FileName() const { return file_name_; }
  // EConvertError for a name that is not bare (nothing changes then).
  void SetFileName(std::string_view name);
  const std::string& SourceFileName() const { return source_file_name_; }
  void SetSourceFileName(std::string_view name) { source_file_name_.assign(name); }
  int32_t PageCount() const { return page_count_; }
  void SetPageCount(int32_t count) { page_count_ = count; }
  const std::string& DocumentName() const { return document_name_; }
  void SetDocumentName(std::string_view name) { document_name_.assign(name); }
  int32_t DocumentCount() const;
  To3FileCollectionItem* ItemTemplate() const { return item_template_; }
  // The template is watched: freed first, it reads nullptr here.
  void SetItemTemplate(To3FileCollectionItem* item);
  void WatchedObjectGone(To3Object& object) override;
  ~To3FileEntity() override;

  void SetParent(To3Object* parent) override;
  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  void FindItemTemplate();

  std::string file_name_;
  std::string source_file_name_;
  int32_t page_count_ = 0;
  std::string document_name_;
  To3FileCollectionItem* item_template_ = nullptr;  // watched
};

class To3FileCollectionItem : public To3CollectionItem {
  KUVO_O3_CLASS(To3FileCollectionItem, To3CollectionItem)
  KUVO_O3_PROPERTIES

 public:
  TO3ClassRef GetItemClass() const override { return O3ClassOf<To3FileEntity>(); }
  const std::string& FilesFilter() const { return files_filter_; }
  void SetFilesFilter(std::string_view v) { files_filter_.assign(v); }
  const std::string& OriginalFileNameControl() const { return original_file_name_control_; }
  const std::string& PageNumberControl() const { return page_number_control_; }
  const std::string& FileExtensionControl() const { return file_extension_control_; }
  const std::vector<std::string>& DisableFileCollectionItemList() const { return disable_list_; }
  void SetDisableFileCollectionItemList(const std::vector<std::string>& list) { disable_list_ = list; }

  To3Object* Clone(To3Object* parent, To3Object* instanceRoot) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string files_filter_;
  std::string original_file_name_control_;
  std::string page_number_control_;
  std::string file_extension_control_;
  std::vector<std::string> disable_list_;
};

class To3DocumentCollection : public To3Collection {
  KUVO_O3_CLASS(To3DocumentCollection, To3Collection)
  KUVO_O3_PROPERTIES

 public:
  // To3Document objects anywhere below; notifies "document_count".
  int32_t GetDocumentCount();
  int32_t DocumentCountValue() const;
  bool ShowOriginalFileName() const { return show_original_file_name_; }
  void SetShowOriginalFileName(bool value) { show_original_file_name_ = value; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  bool show_original_file_name_ = false;
};

class To3DocumentPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3DocumentPanel, To3ControlPanel)
  KUVO_O3_PROPERTIES

 public:
  // Tells its listener (change 4) that it goes.
  ~To3DocumentPanel() override;
  // 1 when the subtree holds a document, else 0; notifies "document_count".
  int32_t GetDocumentCount();
  int32_t DocumentCountValue() const;
  const std::string& DocumentCode() const { return texts_[kDocumentCode]; }
  bool Multiple() const { return multiple_; }
  enum TText { kFileCheckControl, kDocumentCode, kFileNameControl, kAttachControl, kFileExtension,
               kRenameFileName, kTextCount };
  const std::string& Text(TText which) const { return texts_[which]; }
  const std::string& FileCheckControl() const { return texts_[kFileCheckControl]; }
  const std::string& FileNameControl() const { return texts_[kFileNameControl]; }
  const std::string& AttachControl() const { return texts_[kAttachControl]; }
  const std::string& FileExtension() const { return texts_[kFileExtension]; }
  const std::string& RenameFileName() const { return texts_[kRenameFileName]; }

  To3Object* FindChildForXMLTag(const TXMLTag& tag) override;
  bool MakesChildForXMLTag(const TXMLTag& tag, const To3Object*& source) override;
  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string texts_[kTextCount];
  bool multiple_ = false;
};

class To3DocumentCollectionPanel : public To3ControlPanel {
  KUVO_O3_CLASS(To3DocumentCollectionPanel, To3ControlPanel)
  KUVO_O3_PROPERTIES

 public:
  const std::string& DocumentCode() const { return document_code_; }
  void SetDocumentCode(std::string_view v) { document_code_.assign(v); }
  const std::string& NameControl() const { return controls_[kName]; }
  void SetNameControl(std::string_view v) { controls_[kName].assign(v); }
  const std::string& DocumentName() const { return document_name_; }
  void SetDocumentName(std::string_view v) { document_name_.assign(v); }
  const std::vector<std::string>& DisableCodesList() const { return disable_codes_; }
  void SetDisableCodesList(const std::vector<std::string>& list) { disable_codes_ = list; }
  bool Multiple() const { return multiple_; }
  int32_t GroupIndex() const { return group_index_; }
  enum TControl { kSelect, kDetail, kFrom, kTo, kName, kControlCount };
  const std::string& Control(TControl which) const { return controls_[which]; }
  const std::string& SelectControl() const { return controls_[kSelect]; }
  const std::string& DetailControl() const { return controls_[kDetail]; }
  const std::string& FromControl() const { return controls_[kFrom]; }
  const std::string& ToControl() const { return controls_[kTo]; }
  const std::string& RenameFileName() const { return rename_file_name_; }
  const std::string& AdmissibleFileExtension() const { return admissible_file_extension_; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 protected:
  std::string document_code_;
  std::string controls_[kControlCount];
  std::vector<std::string> disable_codes_;
  std::string rename_file_name_;
  std::string document_name_;
  bool multiple_ = false;
  int32_t group_index_ = 0;
  std::string admissible_file_extension_;
};

class To3DocumentCollectionVendra : public To3DocumentCollectionPanel {
  KUVO_O3_CLASS(To3DocumentCollectionVendra, To3DocumentCollectionPanel)
  KUVO_O3_PROPERTIES

 public:
  enum TDetail { kClaims, kAbstract, kDrawings, kDetailCount };
  const std::string& DetailControl(TDetail which) const { return details_[which]; }
  const std::string& ClaimsDetailControl() const { return details_[kClaims]; }
  const std::string& AbstractDetailControl() const { return details_[kAbstract]; }
  const std::string& DrawingsDetailControl() const { return details_[kDrawings]; }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string details_[kDetailCount];
};

// One entry of a combo panel. Registered by name with the document-model
// classes, but not a document-model object: it is never made from a tag name
// or a tree stream.
class To3DocumentCollectionComboItem : public TKuvoObject {
  KUVO_CLASS_INFO(To3DocumentCollectionComboItem, TKuvoObject)

 public:
  std::string DocumentCode;
  std::string DocumentName;
  std::string RenameFileName;
  std::string AdmissibleFileExtension;
  bool Multiple = false;
  bool OtherDoc = false;
  std::vector<std::string> DisableCodesList;
};

class To3DocumentCollectionCombo : public To3DocumentCollectionPanel {
  KUVO_O3_CLASS(To3DocumentCollectionCombo, To3DocumentCollectionPanel)

 public:
  // (document code, item), owned by the combo.
  using TItems = std::vector<std::pair<std::string, std::unique_ptr<To3DocumentCollectionComboItem>>>;
  const TItems& ComboItems() const { return items_; }
  To3DocumentCollectionComboItem& AddComboItem(std::string_view code);
  // The item stored under code, nullptr when none.
  const To3DocumentCollectionComboItem* FindComboItem(std::string_view code) const;

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  bool InFileCollectionItem() const;
  TItems items_;
};

class To3DocumentPreviewButton : public To3ControlPanel {
  KUVO_O3_CLASS(To3DocumentPreviewButton, To3ControlPanel)
  KUVO_O3_PROPERTIES

 public:
  const std::string& FromPageControl() const { return from_page_control_; }
  void SetFromPageControl(std::string_view v) { from_page_control_.assign(v); }

  void WriteToStream(To3TreeWriter& writer) override;
  void ReadFromStream(To3TreeReader& reader) override;
  void SaveToXML(_xmlNode* element, bool dataMode) override;
  void LoadFromXML(const TXMLTag& tag, bool dataMode) override;

 private:
  std::string from_page_control_;
};

}  // namespace kuvo
