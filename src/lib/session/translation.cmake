# Dictionaries, the translation component and service, the session's word
# translation and message boxes.
target_sources(session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Dictionary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictionaryEdit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictionaryLists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictionaryLoad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LangSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageBox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiLanguage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerApplicationDictionary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerUserTranslate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SrcCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranslationService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UntranslatedLog.cpp
)
