#pragma once
// The document model and rules of the sample home's rule file, built in
// code (there is no rule compiler): two pages, each with its frame, a text
// field on the first and a date field on the second, the validation
// container with one validation that is active while the text field is
// empty, and the notes container. The tool make_sample_rules writes it to
// config/kuvoport_en.bin; the tests build it again and compare the bytes.
#include <memory>
#include <string>

namespace kuvo {

class TERTFactory;
class To3Application;

// The rule-file version the sample is written under.
inline constexpr double kSampleRuleFileVersion = 1.0;

// Names the sample home's forms and tests rely on.
namespace sample {
inline constexpr const char* kTitleControl = "edtTitle";
inline constexpr const char* kDateControl = "dteFilingDate";
inline constexpr const char* kFirstPageFrame = "FrmPageApplicant";
inline constexpr const char* kSecondPageFrame = "FrmPageDates";
inline constexpr const char* kFirstPageControl = "pgApplicant";
inline constexpr const char* kSecondPageControl = "pgDates";
inline constexpr const char* kTitleValidation = "title_missing";
}  // namespace sample

struct TSampleModel {
  TSampleModel();
  ~TSampleModel();  // the rule engine goes before the model
  std::unique_ptr<To3Application> application;
  std::unique_ptr<TERTFactory> factory;
};

// Builds the sample model with its rule properties (no session). Sets the
// process-wide rule-file version to kSampleRuleFileVersion; ELogicError
// when another version is in effect already.
std::unique_ptr<TSampleModel> BuildSampleModel();
// The bytes of the sample rule file.
std::string SampleRuleFileBytes();

}  // namespace kuvo
