# Dictionaries, translation and message boxes. Test dictionaries are written
# by the independent writer tests/tools/make_lgf.py.
target_sources(session_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DictionaryDebugLog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictionaryEdit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DictionaryWord_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Dictionary_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageBox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiLanguage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranslationFixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranslationService_test.cpp
)
target_compile_definitions(session_tests PRIVATE
  KUVO_MAKE_LGF="${CMAKE_CURRENT_LIST_DIR}/../../tools/make_lgf.py")
