/*
 * Implements the simple XML tree: escaping and unescaping of reserved characters and character
 * references, the node classes, and the arena behind a document's memory. Each node keeps a
 * document pointer, which may be null. Attached nodes take their names, values and lists from that
 * document's TXMLArena, and detached ones take them from the heap, so DeleteNode can skip
 * destruction node by node when nothing of a document is on the heap. Values are stored escaped:
 * SetValue escapes and GetValue unescapes. Arena blocks return to a per-thread cache for reuse
 * instead of going straight back to malloc.
 */
#include "XMLSimple.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "StrUtils.h"
#include "XMLSimple_internal.h"

namespace kuvo {

using namespace xml_internal;

// ---- internal helpers -------------------------------------------------------

namespace xml_internal {

// Copies raw to out and writes every line break as CRLF, with one exception in text: when the line
// just written ends with a carriage-return character reference, only "\n" is added, because that
// reference already supplies the CR.
void AppendCRLFLines(std::string& out, std::string_view raw, bool text) {
  while (!raw.empty()) {
    size_t brk = FindLineBreak(raw);
    if (brk == std::string_view::npos) {
      out.append(raw);
      return;
    }
    out.append(raw.substr(0, brk));
    out += text && EndsWithCRReference(out) ? "\n" : "\r\n";
    size_t next = brk + 1;
    // A CR directly followed by LF is one break, so "a\r\nb" yields a single CRLF and not two.
    if (raw[brk] == '\r' && next < raw.size() && raw[next] == '\n') ++next;
    raw.remove_prefix(next);
  }
}

// True when s ends with a complete character reference whose value is CR, for example "x&#13;" or
// "&#x0D;". Trace for "ab&#13;": the tail is all 7 characters, amp = 2, ParseCharRef reads "&#13;"
// with length 5, and 2 + 5 = 7 = tail size.
bool EndsWithCRReference(std::string_view s) {
  // At most a few leading zeros are looked at: the check stays constant in
  // cost, and a longer reference is decoded without the merge.
  constexpr size_t kLongest = 12;
  // Five characters is the shortest such reference ("&#13;"), so any shorter string cannot
  // qualify.
  if (s.size() < 5 || s.back() != ';') return false;
  const std::string_view tail = s.substr(s.size() - std::min(s.size(), kLongest));
  const size_t amp = tail.rfind('&');
  if (amp == std::string_view::npos || amp + 1 >= tail.size() || tail[amp + 1] != '#') return false;
  uint32_t cp = 0;
  size_t length = 0;
  return ParseCharRef(tail.substr(amp), cp, length) && cp == '\r' && amp + length == tail.size();
}

// The Char production of XML 1.0: the three whitespace controls plus the Unicode ranges that
// exclude surrogates, U+FFFE and U+FFFF.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects s to begin with "&#". Decimal, or hex after a lowercase 'x'. On success cp is the code
// point and length includes the ';'. Example: "&#x41;" gives cp 65 and length 6.
bool ParseCharRef(std::string_view s, uint32_t& cp, size_t& length) {
  size_t i = 2;
  const bool hex = i < s.size() && s[i] == 'x';
  if (hex) ++i;
  const size_t digitsStart = i;
  uint32_t value = 0;
  for (; i < s.size() && s[i] != ';'; ++i) {
    int d = hex ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Checking after each digit stops the number before it can overflow uint32_t, because value is
    // at most 0x10FFFF when it is multiplied again.
    if (value > 0x10FFFF) return false;
  }
  // Fails on no digits ("&#;"), on a missing ';', and on code points that are not XML characters,
  // such as 0 or a surrogate.
  if (i == digitsStart || i == s.size() || !IsXmlChar(value)) return false;
  cp = value;
  length = i + 1;
  return true;
}

// Returns 0 when no named entity starts s. Numeric records in the table are skipped, so "&#..."
// falls through to ParseCharRef in XMLUnescape.
char NamedEntity(std::string_view s, size_t& length) {
  for (const auto& rec : XMLReservedSymbols) {
    if (rec.Entity[1] != '#' && s.starts_with(rec.Entity)) {
      length = rec.Entity.size();
      return rec.Symbol;
    }
  }
  return 0;
}

}  // namespace xml_internal

namespace {

std::string_view EntityFor(char c) {
  for (const auto& rec : XMLReservedSymbols) {
    if (rec.Symbol == c) return rec.Entity;
  }
  return {};
}

// A 256-entry byte lookup, built at compile time from the same table, so XMLEscape and SetValue
// test each byte with one index.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (const auto& rec : XMLReservedSymbols) t[static_cast<unsigned char>(rec.Symbol)] = true;
  return t;
}();

[[noreturn]] void ThrowIndex(int index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

// Copies the text in runs between reserved bytes and replaces each reserved byte with its entity.
// Text without reserved bytes comes back unchanged.
std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!kEscaped[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.substr(run, i - run));
    out.append(EntityFor(text[i]));
    run = i + 1;
  }
  out.append(text.substr(run));
  return out;
}

std::string XMLUnescape(std::string_view stored) {
  size_t amp = stored.find('&');
  // Fast path: text with no '&' needs no decoding.
  if (amp == std::string_view::npos) return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(stored.substr(i, amp - i));
    std::string_view rest = stored.substr(amp);
    size_t length = 1;
    uint32_t cp = 0;
    if (char c = NamedEntity(rest, length)) {
      out += c;
    } else if (rest.starts_with("&#") && ParseCharRef(rest, cp, length)) {
      AppendUtf8(out, cp);
    } else {
      // A '&' that starts no known entity or valid reference is kept literally, and scanning
      // resumes on the next byte.
      out += '&';
      length = 1;
    }
    i = amp + length;
    amp = stored.find('&', i);
  }
  out.append(stored.substr(i));
  return out;
}

// ---- node memory ----------------------------------------------------------------

void TXMLNodeText::Adopt(std::pmr::memory_resource* resource, char* data, size_t size) {
  // The old buffer is freed first. data must come from resource, with the byte size given, because
  // Release returns exactly that size at alignment 1.
  Release(resource);
  data_ = data;
  size_ = size;
}

void TXMLNodeText::Release(std::pmr::memory_resource* resource) {
  if (data_) resource->deallocate(data_, size_, 1);
  data_ = nullptr;
  size_ = 0;
}

std::pmr::memory_resource* TXMLBaseTag::Resource() const {
  // The arena is used only while the node is attached to a document. Release and AllocateText must
  // choose the same source, or a buffer would go back to the wrong resource.
  if (document_) return &document_->arena_;
  return std::pmr::new_delete_resource();
}

char* TXMLBaseTag::AllocateText(size_t size) const {
  if (document_) return static_cast<char*>(document_->arena_.Allocate(size, 1));
  return static_cast<char*>(std::pmr::new_delete_resource()->allocate(size, 1));
}

void TXMLBaseTag::AssignText(TXMLNodeText& target, std::string_view text) const {
  // Empty text is stored as null with size 0. The copy is made before Adopt frees the old buffer,
  // so text may view the target's own current contents.
  char* data = text.empty() ? nullptr : AllocateText(text.size());
  if (data) std::memcpy(data, text.data(), text.size());
  target.Adopt(Resource(), data, text.size());
}

// ---- TXMLBaseTag --------------------------------------------------------------

TXMLBaseTag::TXMLBaseTag(TXMLNodeKind kind, TXMLSimpleDocument* document, TXMLBaseTag* parent,
                         std::string_view name)
    : kind_(kind), document_(document), parent_(parent) {
  // Names are short: a plain loop beats a library call here.
  for (size_t i = 0; i < name.size(); ++i) {
    // colon_ is one past the first ':', or 0 when there is none. Example: "ns:item" gives colon_
    // 3.
    if (name[i] != ':') continue;
    if (i >= UINT32_MAX) throw EXMLSimpleException("Name too long");
    colon_ = static_cast<uint32_t>(i + 1);
    break;
  }
  AssignText(qname_, name);
}

TXMLBaseTag::~TXMLBaseTag() {
  std::pmr::memory_resource* resource = Resource();
  qname_.Release(resource);
  value_.Release(resource);
}

template <class T, class... Args>
T* TXMLBaseTag::NewNode(Args&&... args) const {
  // Detached nodes go on the heap. new_object frees the memory again if the constructor throws.
  if (!document_) {
    return std::pmr::polymorphic_allocator<>(Resource()).new_object<T>(
        std::forward<Args>(args)...);
  }
  // The arena frees nothing singly, so a constructor that throws leaves
  // only dead bytes behind.
  void* memory = document_->arena_.Allocate(sizeof(T), alignof(T));
  // Placement new on arena memory: the node is later destroyed by DeleteNode, or not at all when
  // the arena alone is dropped.
  return ::new (memory) T(std::forward<Args>(args)...);
}

void TXMLBaseTag::DeleteNode(TXMLBaseTag* node) {
  // A document's nodes keep their texts and lists in its arena; unless one
  // of them has put an attribute name index on the heap, there is nothing
  // to free node by node.
  if (node->document_ && !node->document_->heap_indexes_) return;
  // Each kind is cast to its own class, so delete_object runs that class's destructor and frees
  // that class's size.
  std::pmr::polymorphic_allocator<> alloc(node->Resource());
  switch (node->Kind()) {
    case TXMLNodeKind::Attribute:
      alloc.delete_object(static_cast<TXMLAttribute*>(node));
      break;
    case TXMLNodeKind::Comment:
      alloc.delete_object(static_cast<TXMLCommentTag*>(node));
      break;
    case TXMLNodeKind::Instruction:
      alloc.delete_object(static_cast<TXMLInstructionTag*>(node));
      break;
    case TXMLNodeKind::Doctype:
      alloc.delete_object(static_cast<TXMLDoctypeTag*>(node));
      break;
    case TXMLNodeKind::Description:
      alloc.delete_object(static_cast<TXMLDescriptionTag*>(node));
      break;
    case TXMLNodeKind::Tag:
      alloc.delete_object(static_cast<TXMLTag*>(node));
      break;
  }
}

// A name given as ":x" has an empty prefix and is "x" alone.
std::string TXMLBaseTag::GetQualifiedName() const { return std::string(QualifiedName()); }

// The process's text is UTF-8, so a document flagged UTF-8 needs no
// conversion in either direction.
void TXMLBaseTag::SetValue(std::string_view text) {
  // Scans for the first reserved byte, so a value that needs no escaping is stored without
  // building a temporary string.
  size_t i = 0;
  while (i < text.size() && !kEscaped[static_cast<unsigned char>(text[i])]) ++i;
  if (i == text.size()) {
    AssignText(value_, text);
  } else {
    AssignText(value_, XMLEscape(text));
  }
}

// Returns the unescaped form of the stored text. A value set with SetValue comes back as given.
std::string TXMLBaseTag::GetValue() const { return XMLUnescape(value_); }

void TXMLBaseTag::CheckDocument() const {
  if (!document_) throw EXMLSimpleException("The XML-document is not assigned!");
}

void TXMLBaseTag::WriteXML(std::string& text) const {
  // Writing needs the document's indent and encoding settings, so a detached node throws.
  CheckDocument();
  TXMLIndentation indent(document_->Indent(), document_->WritesUtf8());
  WriteXML(text, indent);
}

// ---- leaf nodes -----------------------------------------------------------------

TXMLAttribute::TXMLAttribute(TXMLSimpleDocument* document, TXMLBaseTag* parent,
                             std::string_view name, std::string_view value)
    : TXMLBaseTag(TXMLNodeKind::Attribute, document, parent, name) {
  // An empty value leaves value_ null instead of allocating zero bytes.
  if (!value.empty()) SetValue(value);
}

TXMLCommentTag::TXMLCommentTag(TXMLSimpleDocument* document, std::string_view text,
                               TXMLBaseTag* parent)
    : TXMLBaseTag(TXMLNodeKind::Comment, document, parent, "") {
  AssignText(text_, text);
}

TXMLCommentTag::~TXMLCommentTag() { text_.Release(Resource()); }

TXMLInstructionTag::TXMLInstructionTag(TXMLSimpleDocument* document, std::string_view text,
                                       TXMLBaseTag* parent)
    : TXMLBaseTag(TXMLNodeKind::Instruction, document, parent, "") {
  AssignText(text_, text);
}

TXMLInstructionTag::~TXMLInstructionTag() { text_.Release(Resource()); }

TXMLDoctypeTag::TXMLDoctypeTag(TXMLSimpleDocument* document, std::string_view name)
    : TXMLBaseTag(TXMLNodeKind::Doctype, document, nullptr, name) {}

TXMLDoctypeTag::~TXMLDoctypeTag() {
  public_id_.Release(Resource());
  system_id_.Release(Resource());
}

TXMLDescriptionTag::TXMLDescriptionTag(TXMLSimpleDocument* document)
    : TXMLBaseAttrTag(TXMLNodeKind::Description, document, nullptr, "XML") {}

TXMLBaseAttrTag::TXMLBaseAttrTag(TXMLNodeKind kind, TXMLSimpleDocument* document,
                                 TXMLBaseTag* parent, std::string_view name)
    : TXMLBaseTag(kind, document, parent, name) {}

// ---- TXMLBaseAttrTag ------------------------------------------------------------

TXMLBaseAttrTag::~TXMLBaseAttrTag() {
  for (TXMLAttribute* a : attributes_) DeleteNode(a);
  attributes_.Release(Resource());
}

namespace {
// Below this count, lookups scan the attribute list. From it on, FindAttribute builds a name set
// that answers misses without a scan.
constexpr size_t kIndexFrom = 16;  // attribute count from which names are indexed

// The name an attribute given as name is written with: a leading ":" goes
// (an empty prefix), the rest stays.
std::string_view WrittenName(std::string_view name) {
  if (name.starts_with(':')) name.remove_prefix(1);
  return name;
}

std::string_view WrittenName(const TXMLAttribute& attr) {
  return WrittenName(attr.QualifiedName());
}

// The index's key of a written name.
std::string WrittenNameKey(std::string_view written) { return '\x01' + LowerAscii(written); }
}  // namespace

void TXMLBaseAttrTag::IndexAttribute(const TXMLAttribute& attr) const {
  // Two keys per attribute: its lowercase name, for FindAttribute, and its written-name key, for
  // HasWrittenName.
  name_index_->insert(LowerAscii(attr.Name()));
  name_index_->insert(WrittenNameKey(WrittenName(attr)));
}

// Checks whether an existing attribute would be written with the same text as name. This uses the
// index when one exists and compares written names one by one otherwise.
bool TXMLBaseAttrTag::HasWrittenName(std::string_view name) const {
  const std::string_view written = WrittenName(name);
  if (name_index_) return name_index_->contains(WrittenNameKey(written));
  for (const TXMLAttribute* a : attributes_) {
    if (SameName(WrittenName(*a), written)) return true;
  }
  return false;
}

TXMLAttribute* TXMLBaseAttrTag::AddAttribute(std::string_view name, std::string_view value) {
  // A name given with an empty prefix (":y") is written "y": it meets the
  // local-name rule under that name too, or the written text would not read.
  if (FindAttribute(name) || (name.starts_with(':') && FindAttribute(name.substr(1))) ||
      HasWrittenName(name)) {
    throw EXMLSimpleException("The attribute with name " + std::string(name) +
                              " already exists!");
  }
  TXMLAttribute* result = NewNode<TXMLAttribute>(Document(), this, name, value);
  try {
    // If growing the list fails, the new node is deleted here, so a throwing AddAttribute leaves
    // nothing behind.
    attributes_.PushBack(Resource(), result);
  } catch (...) {
    DeleteNode(result);
    throw;
  }
  // An index built earlier must learn the new names, or FindAttribute would report the new
  // attribute missing.
  if (name_index_) IndexAttribute(*result);
  return result;
}

TXMLAttribute* TXMLBaseAttrTag::FindAttribute(std::string_view name, bool mustExist) const {
  if (attributes_.size() >= kIndexFrom) {
    if (!name_index_) {
      // Built lazily on the first lookup once there are 16 attributes. Marking the document makes
      // DeleteNode destroy its nodes one by one, so this heap-held set is freed.
      name_index_ = std::make_unique<std::unordered_set<std::string>>();
      if (Document()) Document()->heap_indexes_ = true;
      for (const TXMLAttribute* a : attributes_) IndexAttribute(*a);
    }
    // The set holds lowercase names, so it can only rule a name out. On a hit, the list is still
    // scanned with SameName to find the node.
    if (!name_index_->contains(LowerAscii(name))) {
      if (mustExist) {
        throw EXMLSimpleException("Attribute with name " + std::string(name) + " not found");
      }
      return nullptr;
    }
  }
  for (TXMLAttribute* a : attributes_) {
    if (SameName(a->Name(), name)) return a;
  }
  if (mustExist) {
    throw EXMLSimpleException("Attribute with name " + std::string(name) + " not found");
  }
  return nullptr;
}

std::string TXMLBaseAttrTag::GetAttributeDef(std::string_view name, std::string_view def) const {
  if (TXMLAttribute* a = FindAttribute(name)) return a->GetValue();
  return std::string(def);
}

void TXMLBaseAttrTag::RemoveAttribute(std::string_view name) {
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (SameName(attributes_[i]->Name(), name)) {
      DeleteNode(attributes_[i]);
      attributes_.Erase(i);
      // The index is dropped instead of edited. The next FindAttribute with 16 or more attributes
      // rebuilds it from the remaining list. A name that matches nothing leaves everything
      // unchanged.
      name_index_.reset();
      return;
    }
  }
}

TXMLAttribute* TXMLBaseAttrTag::GetAttributeItem(int index) const {
  // Indexes run from 0 to GetAttributeCount() - 1. Anything else throws EListError with the index
  // in the message.
  if (index < 0 || index >= GetAttributeCount()) ThrowIndex(index);
  return attributes_[static_cast<size_t>(index)];
}

// ---- TXMLTag --------------------------------------------------------------------

TXMLTag::TXMLTag(TXMLSimpleDocument* document, TXMLBaseTag* parent, std::string_view name,
                 std::string_view value)
    : TXMLBaseAttrTag(TXMLNodeKind::Tag, document, parent, name) {
  // As with attributes, an empty value leaves value_ unset.
  if (!value.empty()) SetValue(value);
}

TXMLTag::~TXMLTag() {
  for (TXMLBaseTag* child : children_) DeleteNode(child);
  children_.Release(Resource());
}

template <class T>
T* TXMLTag::AddChild(T* node) {
  try {
    // As in AddAttribute, a failed push deletes the node, so callers never receive a node that no
    // list owns.
    children_.PushBack(Resource(), node);
  } catch (...) {
    DeleteNode(node);
    throw;
  }
  return node;
}

TXMLTag* TXMLTag::AddTag(std::string_view name, std::string_view value) {
  return AddChild(NewNode<TXMLTag>(Document(), this, name, value));
}

TXMLCommentTag* TXMLTag::AddComment(std::string_view text) {
  return AddChild(NewNode<TXMLCommentTag>(Document(), text, this));
}

TXMLInstructionTag* TXMLTag::AddInstruction(std::string_view text) {
  return AddChild(NewNode<TXMLInstructionTag>(Document(), text, this));
}

TXMLTag* TXMLTag::FindTag(std::string_view name) const {
  for (TXMLBaseTag* child : children_) {
    // Only element children count, so a comment or instruction never stops the search. The first
    // match in document order wins.
    if (child->Kind() == TXMLNodeKind::Tag && SameName(child->Name(), name)) {
      return static_cast<TXMLTag*>(child);
    }
  }
  return nullptr;
}

void TXMLTag::FindTags(std::string_view name, std::vector<TXMLBaseTag*>& list) const {
  list.clear();
  for (TXMLBaseTag* child : children_) {
    // Unlike FindTag, any kind of child whose Name() matches is collected. list is cleared first,
    // so an empty result means no match.
    if (SameName(child->Name(), name)) list.push_back(child);
  }
}

std::string TXMLTag::GetTagValue(std::string_view name, std::string_view def) const {
  if (TXMLTag* tag = FindTag(name)) return tag->GetValue();
  return std::string(def);
}

TXMLBaseTag* TXMLTag::GetChild(int index) const {
  if (index < 0 || index >= GetChildCount()) ThrowIndex(index);
  return children_[static_cast<size_t>(index)];
}

// ---- TXMLArena ----------------------------------------------------------------

namespace {

// Blocks grow from kMinBlock by doubling up to this size. Requests above a quarter of it get a
// block of their own.
constexpr size_t kMaxBlock = 64 * 1024;
// The Block header sits in front of each block's data. Keeping two max alignments there leaves the
// data aligned for any fundamental type.
constexpr size_t kBlockHeader = 2 * alignof(std::max_align_t);  // room for Block, aligned
// At most 256 full-size blocks, 16 MiB in all, are kept per thread.
constexpr size_t kCachedBlocks = 256;                            // 16 MiB
constexpr size_t kMinBlock = 4 * 1024;  // the first block of a small document
constexpr size_t kCachedMinBlocks = 16;

// Full-size and first-size blocks of freed arenas, per thread. A document
// freed after the thread's cache is gone (a static document at exit) frees
// its blocks.
thread_local bool tBlockCacheGone = false;
struct BlockCache {
  std::vector<void*> blocks;  // kMaxBlock each
  std::vector<void*> small;   // kMinBlock each
  ~BlockCache() {
    // Arenas destroyed after this point, such as those of static documents at exit, see the flag
    // and free their blocks instead of pushing them into destroyed vectors.
    tBlockCacheGone = true;
    Release(0);
  }
  // Frees the full-size blocks but keep of them; with keep 0 also the
  // first-size ones and the vectors' own storage. True when it freed any.
  bool Release(size_t keep) {
    bool freed = false;
    while (blocks.size() > keep) {
      std::free(blocks.back());
      blocks.pop_back();
      freed = true;
    }
    if (keep == 0) {
      freed = freed || !small.empty();
      for (void* b : small) std::free(b);
      std::vector<void*>().swap(blocks);
      std::vector<void*>().swap(small);
    }
    return freed;
  }
  // Only the two exact sizes are cached. An oversized block from do_allocate always goes back to
  // free.
  std::vector<void*>* For(size_t size) {
    if (tBlockCacheGone) return nullptr;
    if (size == kMaxBlock) return &blocks;
    if (size == kMinBlock) return &small;
    return nullptr;
  }
};
thread_local BlockCache tBlockCache;

}  // namespace

// An idle thread keeps a few full-size blocks (256 KiB) for its next request.
constexpr size_t kIdleKeptBlocks = 4;

// Trims this thread's cache to four full-size blocks. Returns false when nothing was freed or the
// cache is already gone.
bool ReleaseXmlBlockCache() { return !tBlockCacheGone && tBlockCache.Release(kIdleKeptBlocks); }

// Example: a hint of 1000 starts with 4096 bytes, and one of 1,000,000 starts with 65536.
TXMLArena::TXMLArena(size_t firstBlock)
    : next_size_(std::clamp<size_t>(firstBlock, kMinBlock, kMaxBlock)) {}

TXMLArena::~TXMLArena() {
  while (blocks_) {
    Block* next = blocks_->next;
    std::vector<void*>* cache = tBlockCache.For(blocks_->size);
    const size_t limit = blocks_->size == kMaxBlock ? kCachedBlocks : kCachedMinBlocks;
    if (cache && cache->size() < limit) {
      // Reserving the full limit at the first push keeps later pushes from reallocating while
      // arenas are destroyed.
      if (cache->capacity() == 0) cache->reserve(limit);
      cache->push_back(blocks_);
    } else {
      std::free(blocks_);
    }
    blocks_ = next;
  }
}

char* TXMLArena::NewBlock(size_t size) {
  void* raw = nullptr;
  std::vector<void*>* cache = tBlockCache.For(size);
  if (cache && !cache->empty()) {
    // A cached block already has room for the header plus exactly size bytes, because For matched
    // that size.
    raw = cache->back();
    cache->pop_back();
  } else {
    raw = std::malloc(kBlockHeader + size);
    if (!raw) throw std::bad_alloc();
  }
  Block* block = static_cast<Block*>(raw);
  // Blocks form a singly linked list, newest first, which the destructor walks to recycle or free
  // each one.
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
  return static_cast<char*>(raw) + kBlockHeader;
}

void* TXMLArena::do_allocate(size_t bytes, size_t alignment) {
  if (cur_) {
    // Rounds cur_ up to the alignment, which must be a power of two. Example: cur_ at 0x1003 with
    // alignment 8 gives 0x1008.
    uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + alignment - 1) & ~(alignment - 1);
    if (p + bytes <= reinterpret_cast<uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + bytes);
      return reinterpret_cast<void*>(p);
    }
  }
  // Block data is aligned only to max_align_t, so a stricter alignment cannot be met.
  if (alignment > alignof(std::max_align_t)) throw std::bad_alloc();
  // A large request gets its own block and leaves cur_ and end_ alone, so the space left in the
  // current block is still used.
  if (bytes > kMaxBlock / 4) return NewBlock(bytes);  // the current block stays in use
  const size_t size = std::max(next_size_, bytes);
  // Successive blocks double: 4096, 8192, 16384, 32768, then 65536 from there on.
  next_size_ = std::min(next_size_ * 2, kMaxBlock);
  cur_ = NewBlock(size);
  end_ = cur_ + size;
  void* result = cur_;
  cur_ += bytes;
  return result;
}

// ---- TXMLSimpleDocument ---------------------------------------------------------

// The arena's first block holds a small document whole.
TXMLSimpleDocument::TXMLSimpleDocument(size_t sizeHint)
    : arena_(sizeHint * 4), prolog_(&arena_) {}

TXMLSimpleDocument::~TXMLSimpleDocument() {
  // The root goes first, then each prolog node. DeleteNode returns at once when the document holds
  // no heap indexes, because the arena frees everything anyway.
  if (root_) TXMLBaseTag::DeleteNode(root_);
  for (TXMLBaseTag* node : prolog_) TXMLBaseTag::DeleteNode(node);
}

TXMLTag* TXMLSimpleDocument::CreateRoot(std::string_view name, std::string_view value) {
  // A document has one root. A second call throws and leaves the first root in place.
  if (root_) throw EXMLSimpleException("Root tag already exists");
  root_ = std::pmr::polymorphic_allocator<>(&arena_).new_object<TXMLTag>(this, nullptr, name, value);
  return root_;
}

template <class T>
T* TXMLSimpleDocument::AddProlog(T* node) {
  try {
    prolog_.push_back(node);
  } catch (...) {
    // As in AddChild, a failed push deletes the node so nothing unowned is returned.
    TXMLBaseTag::DeleteNode(node);
    throw;
  }
  return node;
}

TXMLDescriptionTag* TXMLSimpleDocument::AddDescription() {
  TXMLDescriptionTag* decl =
      AddProlog(std::pmr::polymorphic_allocator<>(&arena_).new_object<TXMLDescriptionTag>(this));
  // Only the first declaration counts: WritesUtf8 and SetUTF8 read and change that one alone.
  if (!first_description_) first_description_ = decl;
  return decl;
}

TXMLDoctypeTag* TXMLSimpleDocument::AddDoctype(std::string_view name) {
  return AddProlog(
      std::pmr::polymorphic_allocator<>(&arena_).new_object<TXMLDoctypeTag>(this, name));
}

TXMLCommentTag* TXMLSimpleDocument::AddComment(std::string_view text) {
  return AddProlog(std::pmr::polymorphic_allocator<>(&arena_).new_object<TXMLCommentTag>(
      this, text, nullptr));
}

TXMLBaseTag* TXMLSimpleDocument::GetPrologItem(int index) const {
  if (index < 0 || index >= GetPrologCount()) ThrowIndex(index);
  return prolog_[static_cast<size_t>(index)];
}

bool TXMLSimpleDocument::WritesUtf8() const {
  const TXMLAttribute* enc = first_description_ ? first_description_->FindAttribute("encoding")
                                                : nullptr;
  // With no declaration, or no encoding attribute in it, output is UTF-8. Otherwise the value must
  // name UTF-8, with or without the hyphen.
  return !enc || SameName(enc->Value(), "UTF-8") || SameName(enc->Value(), "UTF8");
}

void TXMLSimpleDocument::SetUTF8(bool value) {
  if (value == utf8_) return;
  utf8_ = value;
  TXMLDescriptionTag* decl = FirstDescription();
  if (!decl) {
    // Turning UTF-8 off when no declaration exists needs no change. Turning it on creates one with
    // version 1.0 first, so that version comes before encoding.
    if (!value) return;
    decl = AddDescription();
    decl->AddAttribute("version", "1.0");
  }
  if (!value) {
    // Turning UTF-8 off only removes the encoding attribute. Any other attributes of the
    // declaration stay as they are.
    decl->RemoveAttribute("encoding");
  } else if (TXMLAttribute* enc = decl->FindAttribute("encoding")) {
    enc->SetValue("UTF-8");
  } else {
    decl->AddAttribute("encoding", "UTF-8");
  }
}

}  // namespace kuvo
