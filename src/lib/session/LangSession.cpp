/*
 * Keeps dictionaries as file-name and owner pairs in load order. IndexOf scans them with SameText,
 * and AddDictionary, RemoveDictionary and Find all go through it, so each name is listed once
 * whatever its letter case.
 */
#include "LangSession.h"

#include "StrUtils.h"

namespace kuvo {

int TLangSession::IndexOf(std::string_view fileName) const {
  for (size_t i = 0; i < dictionaries_.size(); ++i) {
    if (SameText(dictionaries_[i].first, fileName)) return static_cast<int>(i);
  }
  return -1;
}

int TLangSession::AddDictionary(const std::string& fileName) {
  if (IndexOf(fileName) >= 0) return -1;
  dictionaries_.emplace_back(fileName, std::make_unique<TItemSession>());
  return Count() - 1;
}

void TLangSession::RemoveDictionary(std::string_view fileName) {
  int i = IndexOf(fileName);
  if (i >= 0) dictionaries_.erase(dictionaries_.begin() + i);
}

TItemSession* TLangSession::Find(std::string_view fileName) const {
  int i = IndexOf(fileName);
  return i < 0 ? nullptr : dictionaries_[static_cast<size_t>(i)].second.get();
}

int TLangSession::LanguageCount() const { return dictionaries_.empty() ? 0 : Dictionary(0).LanguageCount(); }

// Built on the first call, as a function-local static.
TLangSession& LangSession() {
  static TLangSession session;
  return session;
}

}  // namespace kuvo
