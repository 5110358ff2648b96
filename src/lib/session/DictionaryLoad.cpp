// TItemSession: reading ".lgf" files. The file is a run of filer values:
//   "MLstream"
//   list of columns, eight values each: name, caption, tag (strings), column
//     number (integer), visible, remark (Booleans), width (integer), further
//     flag (Boolean)
//   list of entries, each a list of one word position per file column (-1: none)
//   one list of strings per file column: its words, addressed by position
//   (all-columns readers only) a closing list of strings, read and discarded
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "Dictionary.h"
#include "Filer.h"

namespace kuvo {

// Which file columns a reader keeps (by file position and column values).
struct TItemSession::StreamColumns {
  std::function<bool(int filePosition, const TLanguage& column)> keep;
};

namespace {

constexpr std::string_view kHeader = "MLstream";

// Any tag other than "true" reads as false; only the tag byte is consumed.
bool ReadFlag(TQorReader& reader) { return reader.ReadValue() == TValueType::vaTrue; }

TLanguage ReadColumn(TQorReader& reader) {
  TLanguage column;
  column.name = reader.ReadString();
  column.caption = reader.ReadString();
  column.tag = reader.ReadString();
  column.columnPosition = reader.ReadInteger();
  column.visible = ReadFlag(reader);
  column.remark = ReadFlag(reader);
  column.width = reader.ReadInteger();
  column.further = ReadFlag(reader);
  return column;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EEnvironmentError("Cannot open " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw EEnvironmentError("Cannot read " + path);
  return std::move(bytes).str();
}

}  // namespace

void TItemSession::ReadStream(std::string_view data, const StreamColumns& keep, bool readAllLists) {
  ClearAll();
  TQorReader reader(data);
  if (reader.ReadString() != kHeader) throw ELangException("File  is not MultiLanguage dictinary.");
  const std::vector<int> columnOf = ReadColumns(reader, keep);
  ReadItems(reader, columnOf);
  ReadWordLists(reader, columnOf, readAllLists);
  AttachItems();
}

std::vector<int> TItemSession::ReadColumns(TQorReader& reader, const StreamColumns& keep) {
  // File position -> column index here, or -1 for a column left out.
  std::vector<int> columnOf;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    TLanguage column = ReadColumn(reader);
    if (!keep.keep(static_cast<int>(columnOf.size()), column)) {
      columnOf.push_back(-1);
      continue;
    }
    // A second column of a name would leave the file's positions without a
    // column to land in.
    if (languages_.HasLanguage(column.name))
      throw ELangException("Language \"" + column.name + "\" is registered twice.");
    AddLanguage(column);
    columnOf.push_back(LanguageCount() - 1);
  }
  reader.ReadListEnd();
  return columnOf;
}

void TItemSession::ReadItems(TQorReader& reader, const std::vector<int>& columnOf) {
  // Every entry holds a position for each column, even an entry whose list in
  // the file is empty. In a genuine file each position takes at least two
  // bytes, so entries far beyond that many positions cannot come from one: a
  // damaged or hostile file must not make the reader take memory out of all
  // proportion to its size.
  const size_t maxPositions = 4 * (reader.Position() + reader.BytesLeft()) + 4096;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    if ((items_.size() + 1) * static_cast<size_t>(LanguageCount()) > maxPositions)
      throw EReadError("Stream read error");
    auto item = std::make_unique<TLanguageItem>();
    item->AppendPositions(LanguageCount());
    reader.ReadListBegin();
    for (size_t filePos = 0; !reader.EndOfList(); ++filePos) {
      int32_t position = reader.ReadInteger();
      if (filePos < columnOf.size() && columnOf[filePos] >= 0) item->SetPosition(columnOf[filePos], position);
    }
    reader.ReadListEnd();
    items_.push_back(std::move(item));
  }
  reader.ReadListEnd();
}

// Without readAllLists the reader stops after the last kept column's list.
void TItemSession::ReadWordLists(TQorReader& reader, const std::vector<int>& columnOf, bool readAllLists) {
  int lastKept = -1;
  for (size_t i = 0; i < columnOf.size(); ++i) {
    if (columnOf[i] >= 0) lastKept = static_cast<int>(i);
  }
  const int lists = readAllLists ? static_cast<int>(columnOf.size()) : lastKept + 1;
  for (int filePos = 0; filePos < lists; ++filePos) {
    const int c = columnOf[static_cast<size_t>(filePos)];
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      std::string word = reader.ReadString();
      if (c >= 0) Words(c).Append(std::move(word));
    }
    reader.ReadListEnd();
  }
  if (!readAllLists) return;
  reader.ReadListBegin();
  try {
    while (!reader.EndOfList()) reader.ReadString();
    reader.ReadListEnd();
  } catch (const EKuvoError&) {
    // The closing list carries nothing the dictionary keeps.
  }
}

void TItemSession::AttachItems() {
  for (auto& item : items_) {
    for (int c = 0; c < LanguageCount(); ++c) {
      int32_t position = item->Position(c);
      if (position != -1) Words(c).SetItem(position, item.get());
    }
  }
  RebuildIndexes();
}

void TItemSession::LoadFromStream(std::string_view data) {
  ReadStream(data, {[](int, const TLanguage& column) { return !column.remark; }}, false);
}

void TItemSession::LoadFromStreamAll(std::string_view data) {
  ReadStream(data, {[](int, const TLanguage&) { return true; }}, true);
}

void TItemSession::LoadFromStreamSelected(std::string_view data, std::vector<int> positions) {
  std::sort(positions.begin(), positions.end());
  ReadStream(data,
             {[&](int filePos, const TLanguage&) {
               return std::binary_search(positions.begin(), positions.end(), filePos);
             }},
             false);
}

void TItemSession::LoadFromStreamNamed(std::string_view data, const std::vector<std::string>& names) {
  LoadFromStreamAll(data);
  for (int c = LanguageCount() - 1; c >= 0; --c) {
    const TLanguage& column = languages_.Item(c);
    if (std::find(names.begin(), names.end(), column.name) == names.end()) RemoveLanguage(TLanguage(column));
  }
  RebuildIndexes();
}

template <class Read>
bool TItemSession::LoadFile(const std::string& fileName, Read&& read) {
  const std::string path = FindDictionaryFile(fileName);
  if (path.empty()) return false;
  ClearAll();
  try {
    const std::string bytes = ReadWholeFile(path);
    read(std::string_view(bytes));
  } catch (...) {
    ClearItems();
    throw ELangException("File " + path + " is not MultiLanguage dictinary.");
  }
  modified_ = false;
  return true;
}

bool TItemSession::LoadFromFile(const std::string& fileName) {
  return LoadFile(fileName, [this](std::string_view data) { LoadFromStream(data); });
}

bool TItemSession::LoadFromFileAll(const std::string& fileName) {
  return LoadFile(fileName, [this](std::string_view data) { LoadFromStreamAll(data); });
}

bool TItemSession::LoadFromFileSelected(const std::string& fileName, std::vector<int> positions) {
  return LoadFile(fileName, [&](std::string_view data) { LoadFromStreamSelected(data, positions); });
}

bool TItemSession::LoadFromFileNamed(const std::string& fileName, const std::vector<std::string>& names) {
  return LoadFile(fileName, [&](std::string_view data) { LoadFromStreamNamed(data, names); });
}

}  // namespace kuvo
