// TServerApplication: the dictionary operations, handed to the translation
// service.
#include "ServerApplication.h"
#include "TranslationService.h"

namespace kuvo {

void TServerApplication::InitDictionary() { StartTranslation(); }

void TServerApplication::SetDictionaryFile(const std::string& fileName) { SetMainDictionaryFile(fileName); }

void TServerApplication::SetDbDictionaryFile(const std::string& fileName) { kuvo::SetDbDictionaryFile(fileName); }

void TServerApplication::DoneDictionary() { StopTranslation(); }

}  // namespace kuvo
