#pragma once
// The English dictionary of the sample home, built in code: the texts its
// forms, its about box and the session's windows show in English, and every
// fixed text the program looks up (message boxes with their titles, buttons
// and check boxes, labels and errors), each under the keys the translation
// layer looks it up by, with the text the program shows without dictionary. The tool
// make_sample_dictionary writes it to config/kuvoport.lgf (the main
// dictionary of the program "kuvoport"); the tests build it again and
// compare the bytes.
//
// Three columns: "Unilang:" holds the program's keys ("SRC.", "OBJ." and the
// form descriptions' "<form>.<component>.<property>"), "Unitext:" the
// identifier form of a free text (TranslateText's key: "1_Example_Street"),
// "English:" the text. A text that has no entry keeps the identifier form
// the translation layer answers for it.
#include <string>
#include <vector>

namespace kuvo {

struct TSampleText {
  std::string key;   // the program's key; empty for a free text only
  std::string text;  // the English text, never empty
};

// The entries in the order they are written.
const std::vector<TSampleText>& SampleDictionaryTexts();
// The bytes of config/kuvoport.lgf.
std::string SampleDictionaryBytes();

}  // namespace kuvo
