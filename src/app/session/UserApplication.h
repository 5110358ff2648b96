#pragma once
// The filing editor's application object: the framework's application with
// the editor's translation dictionaries, the crypto library and the six
// shared forms, whose sessions are TUser.
//
// One instance per process, made by the program before the transports start
// and freed after they stopped; the constructor and destructor run while no
// session exists. CreateUser runs under the application lock.
#include <memory>
#include <string>

#include "ServerApplication.h"

namespace kuvo {

// The shared forms in registration order (which is also the order in which
// a handler name is looked up across them).
inline constexpr const char* kSharedFormNames[] = {"FormMain_",     "FormValid_",  "FormAbout_",
                                                   "FormIntNotes_", "FormSaveAs_", "FMFrmAddrBook"};

// The two crypto library files; the application prefixes them once per
// process with the FM home folder's "lib/" (CryptoLibraryPath).
inline constexpr const char* kCryptoLibraryFile = "libeay32qor.dll";
inline constexpr const char* kSslLibraryFile = "libssl32qor.dll";

class TUserApplication : public TServerApplication {
 public:
  // The framework's construction, the dictionaries (each file guarded: a
  // missing one is skipped, one that fails is logged and skipped), the
  // crypto library (a failure is logged; the program runs on) and the forms.
  TUserApplication();
  // Stops the translation state, then the framework's destruction.
  ~TUserApplication() override;

  std::shared_ptr<TServerUser> CreateUser() override;

 private:
  bool dictionary_running_ = true;
};

// The full paths of the two crypto library files, fixed at the first call.
const std::string& CryptoLibraryPath();
const std::string& SslLibraryPath();

}  // namespace kuvo
