// The designated-states panel: the check of checked codes against the
// selectable ones (whole codes) next to the plain substring test it
// replaced, and one client click on a state (check, then uncheck) with the
// rule flags recomputed, on a summary list and with a list per applicant.
// The states come from the primed states cache, so no database is involved.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "LanguageTable.h"
#include "ListCash.h"
#include "StatesPanelManager.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3States.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

std::string Code(int i) {
  return std::string(1, static_cast<char>('A' + i / 26 % 26)) + static_cast<char>('A' + i % 26);
}

// Known codes "AA AB ..." and every other one checked (" AA  AC ...").
void CodeTexts(int n, std::string& known, std::string& checked) {
  for (int i = 0; i < n; ++i) {
    known.append(Code(i)).append(1, ' ');
    if (i % 2 == 0) checked.append(1, ' ').append(Code(i)).append(1, ' ');
  }
}

void BM_MissingCodes(benchmark::State& state) {
  std::string known, checked;
  CodeTexts(static_cast<int>(state.range(0)), known, checked);
  for (auto _ : state) benchmark::DoNotOptimize(MissingCodes(checked, known));
}
BENCHMARK(BM_MissingCodes)->Arg(40)->Arg(400);

// The substring rule, for comparison (it wrongly takes "E" as known in "ES").
void BM_MissingCodesSubstring(benchmark::State& state) {
  std::string known, checked;
  CodeTexts(static_cast<int>(state.range(0)), known, checked);
  for (auto _ : state) {
    std::string missing;
    for (const std::string& part : SplitFields(Trim(checked), "  "))
      if (!Trim(part).empty() && Pos(Trim(part), known) == 0) missing.append(1, ' ').append(Trim(part));
    benchmark::DoNotOptimize(missing);
  }
}
BENCHMARK(BM_MissingCodesSubstring)->Arg(40)->Arg(400);

// A session with a states panel over 40 cached states; range(0) applicants,
// the distribution on when there are two or more.
void BM_StateClick(benchmark::State& state) {
  CreateAvailableLanguageList();
  StatesListCash().Clear();
  TUser user;
  auto states = std::make_shared<TStatesList>();
  for (int i = 0; i < 40; ++i) states->Add(Code(i) + "=State " + Code(i));
  StatesListCash().Store(TStatesListCash::Key(user, "fmStates", std::floor(Now())), states);
  user.Application = std::make_unique<To3Application>();
  To3Application& app = *user.Application;
  auto* model = To3Object::CreateNamed<To3States>(app, "States");
  To3Object::CreateNamed<To3StatesTemplate>(*model, "stateslist");
  auto* applicants = To3Object::CreateNamed<To3Collection>(app, "applicants");
  for (int i = 0; i < state.range(0); ++i) To3Object::CreateNamed<To3Entity>(*applicants, "a")->SetContent("A");
  auto* panel = To3Object::CreateNamed<To3StatesPanel>(app, "");
  LoadObjectXml(*panel,
                "<statespanel name='sp' dbcursor='fmStates' statestype='2' minitemscount='2' "
                "relatedcollection='applicants' statescontrol='clb' selectedcontrol='lbl' fewstatescontrol='few' "
                "allstatescontrol='all' distributioncontrol='dis' summarycontrol='sum' listcontrol='lst'/>",
                false);
  auto manager = std::make_shared<To3StatesPanelManager>(user, *panel);
  user.Managers().push_back(manager);
  manager->Activate();
  user.SetInput("dis.Checked", Variant(std::string(state.range(0) >= 2 ? "true" : "false")));
  manager->Distribution_OnClick(user);
  std::string on, off;
  for (int i = 0; i < 40; ++i) {
    on += i == 7 ? "1\r\n" : "0\r\n";
    off += "0\r\n";
  }
  user.SetInput("clb.ItemIndex", Variant(std::string("7")));
  for (auto _ : state) {
    user.SetInput("clb.CheckedItems", Variant(on));
    manager->States_OnClickCheck(user);
    user.SetInput("clb.CheckedItems", Variant(off));
    manager->States_OnClickCheck(user);
    user.Output().Clear();
  }
  user.Managers().clear();
  user.Application.reset();
  StatesListCash().Clear();
}
BENCHMARK(BM_StateClick)->Arg(0)->Arg(2)->Arg(20);

}  // namespace
}  // namespace kuvo
