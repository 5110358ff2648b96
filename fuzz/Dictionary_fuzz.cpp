// The dictionary file reader (".lgf": filer values). A file that loads gives
// a consistent dictionary: every entry's word position lies inside its
// column's list, every word is found by look-up, and the editing operations
// work on it without breaking that.
#include <string>
#include <vector>

#include "Dictionary.h"
#include "DictionaryLists.h"
#include "Filer.h"
#include "FuzzSupport.h"
#include "StringList.h"

namespace {

using kuvo::TItemSession;
using kuvo::TLanguage;
using kuvo::fuzz::Show;

// Two checks: in each column every word is found by look-up at or before its own index with the
// same text, and every entry holds exactly one position per column that lies inside that column's
// word list or is -1.
void CheckConsistent(const TItemSession& d) {
  const int columns = d.LanguageCount();
  for (int c = 0; c < columns; ++c) {
    const TLanguage& column = d.Languages().Item(c);
    const int words = d.WordCount(column);
    for (int w = 0; w < words; ++w) {
      const std::string& word = d.GetWord(w, column);
      const int first = d.IndexOfWord(word, column);
      // Allowing first <= w accepts repeated words: a word at indexes 1 and 4 is found at 1, which
      // passes for w = 4.
      FUZZ_CHECK(first >= 0 && first <= w && d.GetWord(first, column) == word, Show(word));
    }
  }
  for (int i = 0; i < d.ItemCount(); ++i) {
    const kuvo::TLanguageItem* item = d.GetItem(i);
    FUZZ_CHECK(item && item->Count() == columns, std::to_string(i));
    for (int c = 0; c < columns; ++c) {
      const int32_t p = item->Position(c);
      // With 3 words in column c, positions -1, 0, 1 and 2 pass and 3 fails.
      FUZZ_CHECK(p == -1 || (p >= 0 && p < d.WordCount(d.Languages().Item(c))),
                 "entry " + std::to_string(i) + " column " + std::to_string(c) + " position " + std::to_string(p));
    }
  }
}

// Looks up at most 64 words in each of at most 8 source columns, each against a target column the
// provider picks; a look-up must report stOk or give back the key unchanged.
void LookUpEverything(const TItemSession& d, FuzzedDataProvider& provider) {
  const int columns = d.LanguageCount();
  // With no columns the range 0..columns - 1 below would be empty.
  if (columns == 0) return;
  for (int c = 0; c < columns && c < 8; ++c) {
    const TLanguage& source = d.Languages().Item(c);
    const TLanguage& target = d.Languages().Item(provider.ConsumeIntegralInRange<int>(0, columns - 1));
    const int words = d.WordCount(source);
    for (int w = 0; w < words && w < 64; ++w) {
      kuvo::TStatusTranslate status;
      const std::string key = d.GetWord(w, source);
      const std::string out = d.LookupWord(nullptr, key, status, source, target);
      FUZZ_CHECK(status == kuvo::TStatusTranslate::stOk || out == key, Show(key) + " -> " + Show(out));
    }
    const std::string prefix = provider.ConsumeRandomLengthString(4);
    // FindWordStart and ListDuplicates have no result checked here: they only have to run without
    // failing.
    d.FindWordStart(prefix, provider.ConsumeBool(), provider.ConsumeBool(), source, target);
  }
  kuvo::TStringList duplicates;
  d.ListDuplicates(duplicates);
}

// Up to six edits chosen by the provider, with the whole dictionary checked after each one so the
// first edit that breaks it is the one reported.
void Edit(TItemSession& d, FuzzedDataProvider& provider) {
  // The column count is read again each step because the previous edit may have changed it.
  for (int step = 0; step < 6 && d.LanguageCount() > 0; ++step) {
    const int columns = d.LanguageCount();
    const TLanguage column = d.Languages().Item(provider.ConsumeIntegralInRange<int>(0, columns - 1));
    switch (provider.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        std::vector<std::string> texts;
        for (int c = 0; c < columns; ++c) texts.push_back(provider.ConsumeRandomLengthString(8));
        d.AddItem(texts);
        break;
      }
      case 1:
        // Deleting and clearing remarks need at least one entry, or the index range would be
        // empty.
        if (d.ItemCount() > 0) d.DeleteItem(provider.ConsumeIntegralInRange<int>(0, d.ItemCount() - 1));
        break;
      case 2:
        // Both indexes may come out equal, which exchanges a column with itself.
        d.ExchangeLanguages(provider.ConsumeIntegralInRange<int>(0, columns - 1),
                            provider.ConsumeIntegralInRange<int>(0, columns - 1));
        break;
      case 3:
        d.RemoveLanguage(column);
        break;
      case 4:
        if (d.WordCount(column) > 0) {
          const std::string word = d.GetWord(provider.ConsumeIntegralInRange<int>(0, d.WordCount(column) - 1), column);
          d.DeleteItemsOfWord(word, column);
        }
        break;
      default:
        if (d.ItemCount() > 0) d.ClearRemarks(provider.ConsumeIntegralInRange<int>(0, d.ItemCount() - 1));
        break;
    }
    CheckConsistent(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An input of exactly two bytes reads an empty file.
  if (size < 2) return 0;
  // The first byte picks the reader; the file starts at the third.
  const uint8_t mode = data[0];
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
  TItemSession d;
  try {
    // For example mode 6 gives case 2, which reads the columns at 0, 2 and 3.
    switch (mode % 4) {
      case 0: d.LoadFromStream(file); break;
      case 1: d.LoadFromStreamAll(file); break;
      case 2: d.LoadFromStreamSelected(file, {0, 2, 3}); break;
      default: d.LoadFromStreamNamed(file, {"English", "Deutsch", "pt"}); break;
    }
  } catch (const kuvo::EKuvoError&) {
    // A file the reader refuses ends the run with nothing to check.
    return 0;
  }
  CheckConsistent(d);
  // Memory in proportion to the file: each entry holds a position per column.
  FUZZ_CHECK(static_cast<size_t>(d.ItemCount()) * static_cast<size_t>(d.LanguageCount()) <= 4 * file.size() + 4096,
             std::to_string(d.ItemCount()) + " entries of " + std::to_string(d.LanguageCount()) + " columns from " +
                 std::to_string(file.size()) + " bytes");
  // The edits take their choices from the same bytes (integers from the end).
  FuzzedDataProvider provider(data + 1, size - 1);
  // LookUpEverything and Edit take their choices from this one provider in turn, so the look-ups
  // decide which bytes the edits get.
  LookUpEverything(d, provider);
  try {
    Edit(d, provider);
  } catch (const kuvo::ELangException&) {
    // An edit the dictionary refuses ("not found", "aborted") changes nothing.
  }
  // Checked again after the catch, so that an edit stopped part-way still has to leave the
  // dictionary consistent.
  CheckConsistent(d);
  return 0;
}
