#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

using ::testing::ElementsAreArray;

api::UpdateInfo managed(std::string state, std::string version, std::string error = "", bool available = true) {
  return api::UpdateInfo{.Available = available,
                         .Version = std::move(version),
                         .State = std::move(state),
                         .ManagedByService = true,
                         .Error = std::move(error)};
}

api::UpdateInfo legacy(std::string version, bool available = true) {
  return api::UpdateInfo{.Available = available, .Version = std::move(version)};
}

// The actions a sequence of polls gives, starting from the empty state.
std::vector<int> actions(const std::vector<std::optional<api::UpdateInfo>>& polls) {
  UpdatePollState state;
  std::vector<int> out;
  for (const auto& p : polls) {
    auto d = DecideUpdateAction(p, state);
    out.push_back(d.Action);
    state = d.State;
  }
  return out;
}

TEST(DecideUpdateAction, ReactsOnceToEachNewSituation) {
  struct Case {
    const char* name;
    std::vector<std::optional<api::UpdateInfo>> polls;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"no record", {std::nullopt}, {0}},
      {"the same failure twice", {managed("failed", "2.5.0", "boom"), managed("failed", "2.5.0", "boom")}, {4, 0}},
      {"a new error for the same version",
       {managed("failed", "2.5.0", "boom"), managed("failed", "2.5.0", "other")},
       {4, 4}},
      {"applying twice", {managed("applying", "2.5.0"), managed("applying", "2.5.0")}, {3, 0}},
      {"announced, applying, failed, applying again",
       {managed("available", "2.5.0"), managed("applying", "2.5.0"), managed("failed", "2.5.0", "x"),
        managed("applying", "2.5.0")},
       {2, 3, 4, 3}},
      {"the same announcement twice, then another version",
       {managed("available", "2.5.0"), managed("available", "2.5.0"), managed("available", "2.6.0")},
       {2, 0, 2}},
      {"no state but available announces", {managed("", "2.5.0"), managed("", "2.5.0")}, {2, 0}},
      {"nothing pending clears the memory",
       {managed("available", "2.5.0"), managed("", "", "", false), managed("available", "2.5.0")},
       {2, 0, 2}},
      {"an agent without update management, per version",
       {legacy("2.5.0"), legacy("2.5.0"), legacy("2.6.0"), legacy("", true), legacy("2.7.0", false)},
       {1, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(actions(c.polls), ElementsAreArray(c.want));
  }
}

TEST(DecideUpdateAction, StateChangesOnlyWhereTheRulesSay) {
  UpdatePollState s{"1.0", "2.5.0", true, "2.5.0|x"};
  auto cleared = DecideUpdateAction(managed("weird", "", "", false), s);
  EXPECT_EQ(cleared.Action, kUpdateNothing);
  EXPECT_EQ(cleared.State, (UpdatePollState{"1.0", "", false, ""}));

  auto failed = DecideUpdateAction(managed("failed", "2.6.0", "y"), s);
  EXPECT_EQ(failed.State, (UpdatePollState{"1.0", "2.5.0", false, "2.6.0|y"}));

  auto own = DecideUpdateAction(legacy("3.0"), s);
  EXPECT_EQ(own.State, (UpdatePollState{"3.0", "2.5.0", true, "2.5.0|x"}));
}

TEST(UpdateStatusText, NoticeForEveryManagedState) {
  struct Case {
    std::optional<api::UpdateInfo> info;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {legacy("2.5.0"), ""},
      {managed("applying", " 2.5.0 "), "A atualizar para 2.5.0 — a bandeja reabre sozinha"},
      {managed("available", ""), "Atualização nova versão a ser aplicada pelo serviço…"},
      {managed("failed", "", " "), "Falha ao atualizar para nova versão: motivo desconhecido"},
      {managed("failed", "2.5.0", " sem espaço "), "Falha ao atualizar para 2.5.0: sem espaço"},
      {managed("", "2.5.0"), "Atualização 2.5.0 a ser aplicada pelo serviço…"},
      {managed("", " ", "", true), ""},
      {managed("", "2.5.0", "", false), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateStatusText(c.info), c.want);
}

TEST(ClassifyApplyError, FromTheClientsErrorTexts) {
  struct Case {
    base::Error err;
    int want;
  };
  const Case cases[] = {
      {{}, 0},
      {api::ErrUpdateInProgress, 1},
      {base::Wrap(api::ErrUpdateInProgress, "apply"), 1},
      {base::New("HTTP 409: update already in progress\n"), 1},
      {base::New("HTTP 404: 404 page not found\n"), 2},
      {base::New("HTTP 405: Method not allowed\n"), 2},
      {base::New("HTTP 500: no installer\n"), 3},
      {base::New("request failed: connection refused"), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyApplyError(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace corvane::traycore
