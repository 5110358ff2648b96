// Validation pane: To3ValidationsManager::Update after one message value
// changed, on a model of 20 pages with 200 validation messages each (half of
// them active), against the floor: the bare walk that collects each page's
// messages from the tree (one walk per page), as a page refresh must see
// them. The update runs after every event that changes a message.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "Settings.h"
#include "User.h"
#include "ValidationsManager.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {
namespace {

constexpr int kPages = 20;
constexpr int kMessagesPerPage = 200;

// prefix, n and suffix as one text (appended step by step: GCC 12 warns
// falsely about "literal" + std::string temporaries).
std::string Text(const char* prefix, int n, const std::string& suffix = "") {
  std::string text(prefix);
  text += std::to_string(n);
  text += suffix;
  return text;
}

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/kuvo-bench-XXXXXX";
    home = mkdtemp(tmpl);
    ForceDirectories(home + "/config");
    std::ofstream(home + "/config/kuvoport.conf") << "[General]\n";
    SetExeNameForTesting(home + "/bin/kuvoport");
    user = std::make_unique<TUser>();
    user->Application = std::make_unique<To3Application>();
    To3Application& app = *user->Application;
    auto* pages = To3Object::CreateNamed<To3Pages>(app, "pages");
    auto* validations = To3Object::CreateNamed<To3Validations>(app, "Validations");
    app.FindTreeParts();
    for (int p = 0; p < kPages; ++p) {
      std::string name = Text("page", p);
      To3Object::CreateNamed<To3Page>(*pages, name)->SetContent(Text("Page ", p));
      names.push_back(name);
      for (int m = 0; m < kMessagesPerPage; ++m) {
        auto* v = To3Object::CreateNamed<To3Validation>(*validations, Text("v", p, Text("_", m)));
        v->SetPageName(name);
        v->SetLevel(static_cast<TValidationLevel>(m % 3));
        v->SetMessage(Text("Message ", m, " of " + name));
        v->SetValue(m % 2 == 0 ? "1" : "0");
        messages.push_back(v);
      }
    }
    app.SetActivePage(static_cast<To3Page*>(pages->GetChild(0)));
    user->ValidationsManager = std::make_unique<To3ValidationsManager>(*user, &app);
    user->ValidationsManager->Update();
    user->Output().Clear();
  }
  ~Fixture() {
    user.reset();
    DeleteDirTree(home, true);
  }
  std::string home;
  std::unique_ptr<TUser> user;
  std::vector<std::string> names;
  std::vector<To3Validation*> messages;
};

Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

void BM_ValidationsUpdateAfterOneChange(benchmark::State& state) {
  Fixture& f = GetFixture();
  To3ValidationsManager& manager = *f.user->ValidationsManager;
  size_t next = 0;
  size_t entries = 0;
  for (auto _ : state) {
    // A message of another page each time, switched on or off.
    To3Validation* v = f.messages[(next++ * 97) % f.messages.size()];
    v->SetValue(v->GetValue() == "1" ? "0" : "1");
    manager.Update();
    entries = static_cast<size_t>(f.user->Output().Count());
    f.user->Output().Clear();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["output_entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ValidationsUpdateAfterOneChange);

void BM_BareWalkPerPage(benchmark::State& state) {
  Fixture& f = GetFixture();
  To3Application& app = *f.user->Application;
  std::vector<To3Object*> list;
  for (auto _ : state) {
    for (const std::string& name : f.names) {
      list.clear();
      CollectPageValidations(&app, name, list);
      benchmark::DoNotOptimize(list.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWalkPerPage);

}  // namespace
}  // namespace kuvo
