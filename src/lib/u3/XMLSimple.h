#pragma once
// The server's own small XML tree. It carries every SOAP message, the client's
// XML forms, the control mapping table and the application XML read into the
// document model.
//
// Values are kept in their escaped form (`Value()`, the stored text) and are
// unescaped only when read through GetValue. Texts handed in and out are UTF-8;
// a document flagged UTF-8 keeps its values UTF-8 too, so the flag changes no
// bytes here (it only decides the declaration's "encoding").
//
// Ownership: the document owns its root and its prolog nodes; an element owns
// its attributes and children; freeing the document frees the whole tree.
// Document() and Parent() are plain back references. Pointers returned by the
// Add*/Create* operations stay valid until their owner is freed (or, for an
// attribute, removed).
//
// Memory: the nodes of a document and their texts live in the document's
// arena, which is released as a whole with the document; memory of a removed
// attribute or a replaced text is reused only then. A node made without a
// document uses the default heap.
//
// Thread safety: no shared mutable state; one document is used by one thread
// at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Errors.h"

namespace kuvo {

// The errors that the model and the parser raise themselves.
class EXMLSimpleException : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// A character and the entity that stands for it. XMLReservedSymbols is the
// order of escaping ("&" first); unescaping recognises the same entities.
struct TXMLReservedSymbolsRec {
  char Symbol;
  std::string_view Entity;
};
inline constexpr std::array<TXMLReservedSymbolsRec, 7> XMLReservedSymbols = {{
    {'&', "&amp;"},
    {'\'', "&apos;"},
    {'>', "&gt;"},
    {'<', "&lt;"},
    {'"', "&quot;"},
    {'\n', "&#xA;"},
    {'\r', "&#xD;"},
}};

// The text with the reserved characters replaced by their entities.
std::string XMLEscape(std::string_view text);
// One left-to-right pass: the entities above and numeric character
// references ("&#65;", "&#x41;") become their characters (UTF-8); a reference
// that is not a number, lies above 10FFFF hex, is a surrogate or is not an
// XML character stays as written. Each character is unescaped once.
std::string XMLUnescape(std::string_view stored);

class TXMLSimpleDocument;
class TXMLTag;
class TXMLAttribute;

// The memory of one document: bump allocation in heap blocks of up to
// 64 KiB; larger requests get blocks of their own. Freeing a single
// allocation is a no-op; everything is freed with the arena. Full-size blocks
// of a freed arena are kept for the next document of the same thread (up to
// 16 MiB per thread), and so are a few 4 KiB first blocks of small
// documents, so documents do not pay for fresh memory each time. Not thread-safe, like the document that owns it.
class TXMLArena final : public std::pmr::memory_resource {
 public:
  explicit TXMLArena(size_t firstBlock);
  ~TXMLArena() override;
  TXMLArena(const TXMLArena&) = delete;
  TXMLArena& operator=(const TXMLArena&) = delete;

  // allocate() without the virtual call: the bump step inline, a new block
  // out of line. alignment is a power of two.
  void* Allocate(size_t bytes, size_t alignment) {
    const uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + alignment - 1) & ~(alignment - 1);
    if (cur_ && p + bytes <= reinterpret_cast<uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + bytes);
      return reinterpret_cast<void*>(p);
    }
    return do_allocate(bytes, alignment);
  }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  char* NewBlock(size_t size);

  struct Block {
    Block* next;
    size_t size;
  };
  Block* blocks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_;
};

enum class TXMLNodeKind { Attribute, Comment, Instruction, Doctype, Description, Tag };

// A text of a node, in memory of the node's resource. It holds no resource
// pointer of its own (the node passes it in), which keeps nodes small; the
// node releases it in its destructor.
class TXMLNodeText {
 public:
  TXMLNodeText() = default;
  TXMLNodeText(const TXMLNodeText&) = delete;
  TXMLNodeText& operator=(const TXMLNodeText&) = delete;
  operator std::string_view() const { return {data_, size_}; }
  std::string_view View() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Takes data, size bytes allocated from resource (or null when size is
  // 0), and releases the old text.
  void Adopt(std::pmr::memory_resource* resource, char* data, size_t size);
  void Release(std::pmr::memory_resource* resource);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The owned nodes of a node: a growable array in memory of the owner's
// resource (the owner passes it in and releases the array, not the nodes).
template <class T>
class TXMLNodeList {
 public:
  TXMLNodeList() = default;
  TXMLNodeList(const TXMLNodeList&) = delete;
  TXMLNodeList& operator=(const TXMLNodeList&) = delete;
  T* const* begin() const { return data_; }
  T* const* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* operator[](size_t i) const { return data_[i]; }
  void PushBack(std::pmr::memory_resource* resource, T* node) {
    if (size_ == capacity_) Grow(resource);
    data_[size_++] = node;
  }
  void Erase(size_t i) {
    for (size_t k = i + 1; k < size_; ++k) data_[k - 1] = data_[k];
    --size_;
  }
  void Release(std::pmr::memory_resource* resource) {
    if (data_) resource->deallocate(data_, capacity_ * sizeof(T*), alignof(T*));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void Grow(std::pmr::memory_resource* resource) {
    const size_t capacity = capacity_ ? capacity_ * 2 : 4;
    T** data = static_cast<T**>(resource->allocate(capacity * sizeof(T*), alignof(T*)));
    for (size_t k = 0; k < size_; ++k) data[k] = data_[k];
    if (data_) resource->deallocate(data_, capacity_ * sizeof(T*), alignof(T*));
    data_ = data;
    capacity_ = capacity;
  }
  T** data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The writer's state during one serialisation: the indentation (the current
// text and the deeper/shallower steps of four spaces) and whether the output
// is UTF-8. A non-empty indentation always starts with CR LF, so each
// indented node begins on a new line.
class TXMLIndentation {
 public:
  explicit TXMLIndentation(std::string_view start, bool utf8 = true);
  const std::string& Current();
  const std::string& Deeper();
  const std::string& Shallower();
  // False when the document declares another encoding (a single-byte one).
  bool Utf8() const { return utf8_; }

 private:
  void Normalize();
  std::string text_;
  bool utf8_;
};

class TXMLBaseTag {
 public:
  TXMLBaseTag(const TXMLBaseTag&) = delete;
  TXMLBaseTag& operator=(const TXMLBaseTag&) = delete;
  virtual ~TXMLBaseTag();

  TXMLNodeKind Kind() const { return kind_; }
  TXMLSimpleDocument* Document() const { return document_; }
  TXMLBaseTag* Parent() const { return parent_; }
  // The local name (after the first ":" of the name given at creation).
  std::string_view Name() const {
    std::string_view q = qname_;
    return colon_ ? q.substr(colon_) : q;
  }
  std::string_view GetName() const { return Name(); }
  std::string_view Prefix() const {
    return colon_ ? qname_.View().substr(0, colon_ - 1) : std::string_view();
  }
  // Prefix ":" Name, or Name alone without a prefix.
  std::string GetQualifiedName() const;
  std::string_view QualifiedName() const { return Prefix().empty() ? Name() : qname_.View(); }

  // The stored text: escaped, exactly as it is written.
  std::string_view Value() const { return value_; }
  void SetStoredValue(std::string_view stored) { AssignText(value_, stored); }
  // Escapes text (XMLReservedSymbols) and stores it.
  void SetValue(std::string_view text);
  // The stored text unescaped once (XMLUnescape).
  std::string GetValue() const;
  std::string GetText() const { return GetValue(); }

  // Appends the node's XML to text. Each call starts from the document's
  // Indent(), so writing never changes the document.
  // Throws EXMLSimpleException when the node has no document, or holds what
  // cannot be written as well-formed XML (see GetXMLText).
  void WriteXML(std::string& text) const;
  // The writer step with a shared indentation (used by parents).
  virtual void WriteXML(std::string& text, TXMLIndentation& indent) const = 0;

 protected:
  TXMLBaseTag(TXMLNodeKind kind, TXMLSimpleDocument* document, TXMLBaseTag* parent,
              std::string_view name);
  void CheckDocument() const;
  // Where this node's texts and owned nodes are allocated: the document's
  // arena, or the default heap for a node without a document.
  std::pmr::memory_resource* Resource() const;
  // Copies text (which may view the old contents) into the node's memory.
  void AssignText(TXMLNodeText& target, std::string_view text) const;
  // size bytes for a text of this node (Resource()).
  char* AllocateText(size_t size) const;

  // Owned nodes are made and freed through the node's resource.
  template <class T, class... Args>
  T* NewNode(Args&&... args) const;
  static void DeleteNode(TXMLBaseTag* node);

 private:
  friend class TXMLSimpleDocument;
  friend class TXMLParser;  // stores texts it has already sized

  TXMLNodeKind kind_;
  uint32_t colon_ = 0;  // 1 + the position of the first ":" in qname_, or 0
  TXMLSimpleDocument* document_;
  TXMLBaseTag* parent_;
  TXMLNodeText qname_;  // the name as given: prefix ":" local name
  TXMLNodeText value_;
};

// An attribute of an element or of the XML declaration.
class TXMLAttribute final : public TXMLBaseTag {
 public:
  TXMLAttribute(TXMLSimpleDocument* document, TXMLBaseTag* parent, std::string_view name,
                std::string_view value);
  using TXMLBaseTag::WriteXML;
  void WriteXML(std::string& text, TXMLIndentation& indent) const override;
};

class TXMLCommentTag final : public TXMLBaseTag {
 public:
  TXMLCommentTag(TXMLSimpleDocument* document, std::string_view text, TXMLBaseTag* parent);
  ~TXMLCommentTag() override;
  // The text as written between "<!--" and "-->".
  std::string_view Text() const { return text_; }
  void SetText(std::string_view text) { AssignText(text_, text); }
  using TXMLBaseTag::WriteXML;
  void WriteXML(std::string& text, TXMLIndentation& indent) const override;

 private:
  TXMLNodeText text_;
};

class TXMLInstructionTag final : public TXMLBaseTag {
 public:
  TXMLInstructionTag(TXMLSimpleDocument* document, std::string_view text, TXMLBaseTag* parent);
  ~TXMLInstructionTag() override;
  // Everything between "<?" and "?>".
  std::string_view Text() const { return text_; }
  void SetText(std::string_view text) { AssignText(text_, text); }
  using TXMLBaseTag::WriteXML;
  void WriteXML(std::string& text, TXMLIndentation& indent) const override;

 private:
  TXMLNodeText text_;
};

enum class TXMLDoctypeIdKind { System = 0, Public = 1 };

// A document type; Name() holds the document type's name.
class TXMLDoctypeTag final : public TXMLBaseTag {
 public:
  TXMLDoctypeTag(TXMLSimpleDocument* document, std::string_view name);
  ~TXMLDoctypeTag() override;
  TXMLDoctypeIdKind IdKind() const { return id_kind_; }
  void SetIdKind(TXMLDoctypeIdKind kind) { id_kind_ = kind; }
  std::string_view PublicId() const { return public_id_; }
  void SetPublicId(std::string_view id) { AssignText(public_id_, id); }
  std::string_view SystemId() const { return system_id_; }
  void SetSystemId(std::string_view id) { AssignText(system_id_, id); }
  using TXMLBaseTag::WriteXML;
  void WriteXML(std::string& text, TXMLIndentation& indent) const override;

 private:
  TXMLDoctypeIdKind id_kind_ = TXMLDoctypeIdKind::System;
  TXMLNodeText public_id_;
  TXMLNodeText system_id_;
};

// A node with an ordered list of attributes.
class TXMLBaseAttrTag : public TXMLBaseTag {
 public:
  ~TXMLBaseAttrTag() override;
  // Throws EXMLSimpleException "The attribute with name %s already exists!"
  // when FindAttribute(name) finds one, or when an attribute is written with
  // the same name ignoring case ("x:y" twice, which the local-name test lets
  // through and XML forbids).
  TXMLAttribute* AddAttribute(std::string_view name, std::string_view value);
  // The first attribute whose local name equals name ignoring case (name is
  // compared unchanged, so "xmlns:m" never matches and "m" matches
  // "xmlns:m"); nullptr, or EXMLSimpleException when mustExist.
  TXMLAttribute* FindAttribute(std::string_view name, bool mustExist = false) const;
  std::string GetAttributeDef(std::string_view name, std::string_view def) const;
  std::string GetAttribute(std::string_view name) const { return GetAttributeDef(name, ""); }
  void RemoveAttribute(std::string_view name);
  int GetAttributeCount() const { return static_cast<int>(attributes_.size()); }
  TXMLAttribute* GetAttributeItem(int index) const;  // EListError out of range

 protected:
  TXMLBaseAttrTag(TXMLNodeKind kind, TXMLSimpleDocument* document, TXMLBaseTag* parent,
                  std::string_view name);
  void WriteAttributes(std::string& text, TXMLIndentation& indent) const;

 private:
  void IndexAttribute(const TXMLAttribute& attr) const;
  bool HasWrittenName(std::string_view name) const;

  TXMLNodeList<TXMLAttribute> attributes_;  // owned
  // Lower-case local names and, marked by a leading "\x01", lower-case written
  // names, kept once an element has many attributes so that the duplicate
  // tests of AddAttribute stay linear on hostile input.
  mutable std::unique_ptr<std::unordered_set<std::string>> name_index_;
};

// The XML declaration: name "XML", no parent.
class TXMLDescriptionTag final : public TXMLBaseAttrTag {
 public:
  explicit TXMLDescriptionTag(TXMLSimpleDocument* document);
  using TXMLBaseTag::WriteXML;
  void WriteXML(std::string& text, TXMLIndentation& indent) const override;
};

// An element.
class TXMLTag final : public TXMLBaseAttrTag {
 public:
  TXMLTag(TXMLSimpleDocument* document, TXMLBaseTag* parent, std::string_view name,
          std::string_view value);
  ~TXMLTag() override;

  // name may carry a prefix and a colon; value is escaped.
  TXMLTag* AddTag(std::string_view name, std::string_view value = "");
  TXMLCommentTag* AddComment(std::string_view text);
  TXMLInstructionTag* AddInstruction(std::string_view text);
  // The first child element whose local name equals name ignoring case.
  TXMLTag* FindTag(std::string_view name) const;
  // Clears list, then adds every child node of any kind whose local name
  // equals name ignoring case.
  void FindTags(std::string_view name, std::vector<TXMLBaseTag*>& list) const;
  std::string GetTagValue(std::string_view name, std::string_view def) const;
  int GetChildCount() const { return static_cast<int>(children_.size()); }
  TXMLBaseTag* GetChild(int index) const;  // EListError out of range

  using TXMLBaseTag::WriteXML;
  void WriteXML(std::string& text, TXMLIndentation& indent) const override;

 private:
  template <class T>
  T* AddChild(T* node);
  TXMLNodeList<TXMLBaseTag> children_;  // owned
};

class TXMLSimpleDocument {
 public:
  // sizeHint: the expected size of the document's text, to size the arena.
  explicit TXMLSimpleDocument(size_t sizeHint = 0);
  ~TXMLSimpleDocument();
  TXMLSimpleDocument(const TXMLSimpleDocument&) = delete;
  TXMLSimpleDocument& operator=(const TXMLSimpleDocument&) = delete;

  TXMLTag* Root() const { return root_; }
  // Throws EXMLSimpleException "Root tag already exists" when there is one.
  TXMLTag* CreateRoot(std::string_view name, std::string_view value = "");
  TXMLDescriptionTag* AddDescription();
  TXMLDoctypeTag* AddDoctype(std::string_view name);
  TXMLCommentTag* AddComment(std::string_view text);
  int GetPrologCount() const { return static_cast<int>(prolog_.size()); }
  TXMLBaseTag* GetPrologItem(int index) const;  // EListError out of range

  // The indentation each serialisation starts from (empty by default).
  std::string_view Indent() const { return indent_; }
  void SetIndent(std::string_view indent) { indent_.assign(indent); }

  bool UTF8() const { return utf8_; }
  // Sets the flag and makes the first declaration say encoding "UTF-8"
  // (adding a declaration with version "1.0" when there is none), or removes
  // its encoding when value is false. Nothing when the flag already equals
  // value.
  void SetUTF8(bool value);

  // Every prolog node followed by CR LF (the first declaration first, one
  // document type), then the root element. The output is always well-formed:
  // references that are not well-formed are escaped and characters XML
  // forbids replaced; names that are no XML names and the like throw
  // EXMLSimpleException (see XMLSimpleWriter.cpp).
  std::string GetXMLText() const;
  // GetXMLText and CR LF; throws EEnvironmentError when the file cannot be
  // written.
  void SaveToFile(const std::string& fileName) const;

 private:
  friend class TXMLParser;  // sets the UTF-8 flag from a parsed declaration
  friend class TXMLBaseTag;
  friend class TXMLBaseAttrTag;  // notes attribute name indexes
  // The first declaration of the prolog, kept as it is added (prolog nodes
  // are never removed), so that a prolog of many instructions parses in
  // linear time.
  TXMLDescriptionTag* FirstDescription() const { return first_description_; }
  // False when the first declaration names an encoding other than UTF-8:
  // the writer then leaves bytes above 127 as they are.
  bool WritesUtf8() const;
  template <class T>
  T* AddProlog(T* node);

  TXMLArena arena_;  // declared first: freed last
  TXMLTag* root_ = nullptr;                     // owned
  std::pmr::vector<TXMLBaseTag*> prolog_;       // owned
  TXMLDescriptionTag* first_description_ = nullptr;  // one of prolog_, or null
  std::string indent_;
  bool utf8_ = false;
  // Set once a node of the document indexes its attribute names on the heap;
  // until then no node owns memory outside the arena, and freeing the
  // document skips the walk over its nodes.
  mutable bool heap_indexes_ = false;
};

// Frees the calling thread's cached arena blocks (up to 16 MiB) but the few
// a usual request needs again (at most 320 KiB); true when it freed any. A
// thread that goes idle calls it: the blocks of the documents it last parsed
// would otherwise stay with it while it waits.
bool ReleaseXmlBlockCache();

// Parses text with TXMLParser; throws EXMLSimpleException on malformed input.
std::unique_ptr<TXMLSimpleDocument> ParseSimpleXML(std::string_view text);
// Parses a file (TXMLParser::CreateFromFile); also throws EEnvironmentError
// when the file cannot be read.
std::unique_ptr<TXMLSimpleDocument> LoadSimpleXML(const std::string& fileName);

}  // namespace kuvo
