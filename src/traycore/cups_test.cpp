// The CUPS install script against a real cupsd and a real IPP Everywhere
// printer (ippeveprinter), both of testing/cups/cups.sh, on the link of a
// namespace pair of testing/netns/netns.sh (ctest starts each test there).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/process.h"
#include "testing/netns.h"
#include "testing/tempdir.h"
#include "testing/xvfb.h"
#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kPrinterIP = "10.203.0.21";  // ippeveprinter, in the gateway namespace
constexpr const char* kSilentIP = "10.203.0.77";   // on the link, nobody there

class CupsScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ns = corvane::testing::HarnessNetns();
    if (ns.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
    ASSERT_TRUE(corvane::testing::InsideNetns(ns, "cvt-cups-"));
    auto r = platform::RunAndWait(
        {"/bin/sh",
         {"-c", "exec bash \"$0\" start \"$1\" \"$2\" 2>&1", kCupsScript, dir_.File("cups"), kPrinterIP},
         ""},
        90s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->ExitCode, 0) << r->Output;
    started_ = true;
  }
  void TearDown() override {
    if (started_) (void)platform::RunAndWait({"/bin/bash", {kCupsScript, "stop", dir_.File("cups")}, ""}, 60s);
  }

  // Runs a CUPS client with this cupsd; Output holds standard output and error.
  platform::RunResult client(std::vector<std::string> args, std::chrono::seconds limit = 30s) const {
    platform::Command cmd{"/usr/bin/env",
                          {"CUPS_SERVER=" + dir_.File("cups/cups.sock"), "sh", "-c", "exec \"$@\" 2>&1", "client"},
                          dir_.Path()};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    auto r = platform::RunAndWait(cmd, limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : platform::RunResult{};
  }

  // Writes the script for `in` (its wait cut to `waitSeconds` when given)
  // and runs it as the user would: sh <script>.
  platform::RunResult runScript(const ScriptInput& in, int waitSeconds = 30) {
    auto path = WriteInstallScriptShell(dir_.Path(), in);
    EXPECT_TRUE(path) << path.error();
    if (!path) return {};
    if (waitSeconds != 30) {
      std::string text = base::ReadFile(*path).value_or("");
      const size_t at = text.find("\nWAIT_SECONDS=30\n");
      EXPECT_NE(at, std::string::npos);
      text.replace(at, 17, "\nWAIT_SECONDS=" + std::to_string(waitSeconds) + "\n");
      EXPECT_FALSE(base::WriteFileAtomic(*path, text, 0644));
    }
    return client({"sh", *path}, 90s);
  }

  std::string options(const std::string& queue) const { return client({"lpoptions", "-p", queue}).Output; }

  static constexpr const char* kCupsScript = CUPS_TESTING_DIR "/cups.sh";
  corvane::testing::TempDir dir_{"traycore-cups"};
  bool started_ = false;
};

TEST_F(CupsScript, AReachableIPPEverywherePrinterGetsAQueueThatPrints) {
  auto run = runScript({kPrinterIP, "Recepção", "", ""});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(run.Output, "Impressora 'Recepção' adicionada\n");
  const std::string opts = options("Recepcao");
  EXPECT_THAT(opts, HasSubstr("device-uri=ipp://10.203.0.21/ipp/print"));
  // The model CUPS built from the printer's answer.
  EXPECT_THAT(opts, HasSubstr(" - IPP Everywhere' "));

  ASSERT_FALSE(base::WriteFileAtomic(dir_.File("page.txt"), "Corvane\n", 0644));
  auto lp = client({"lp", "-d", "Recepcao", dir_.File("page.txt")});
  EXPECT_EQ(lp.ExitCode, 0) << lp.Output;
  EXPECT_THAT(lp.Output, StartsWith("request id is Recepcao-1"));
  // ippeveprinter keeps (-k) each document it was sent in its folder.
  auto received = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.File("cups/printer"), ec)) {
      if (e.is_regular_file() && e.file_size() > 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(corvane::testing::WaitUntil(received, 60s)) << "the printer got no document";
}

TEST_F(CupsScript, AnAddressWhereNothingAnswersLeavesNoQueueAndFails) {
  auto run = runScript({kSilentIP, "Sala 2", "", ""}, 6);
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  EXPECT_EQ(run.Output,
            "Impressora 'Sala 2' não adicionada: em 6 s o CUPS não obteve de ipp://10.203.0.77/ipp/print o "
            "fabricante e o modelo (a impressora está desligada ou não tem IPP Everywhere); a fila foi removida.\n");
  auto queue = client({"lpstat", "-p", "Sala-2"});
  EXPECT_NE(queue.ExitCode, 0) << queue.Output;
  auto all = client({"lpstat", "-v"});
  EXPECT_THAT(all.Output, Not(HasSubstr("Sala-2")));
}

TEST_F(CupsScript, OnlyADriverOfTheVeryNameIsTaken) {
  // This CUPS's own search for "HP" starts with a PPD that is no driver of
  // the printer's.
  auto fuzzy = client({"lpinfo", "--make-and-model", "HP", "-m"});
  ASSERT_EQ(fuzzy.ExitCode, 0) << fuzzy.Output;
  ASSERT_THAT(fuzzy.Output, Not(StartsWith("everywhere"))) << fuzzy.Output;

  auto hp = runScript({kPrinterIP, "Sala HP", "HP", ""});
  EXPECT_EQ(hp.ExitCode, 0) << hp.Output;
  EXPECT_EQ(hp.Output, "Driver 'HP' não encontrado no CUPS — a usar IPP Everywhere\nImpressora 'Sala HP' adicionada\n");
  const std::string opts = options("Sala-HP");
  EXPECT_THAT(opts, HasSubstr("device-uri=ipp://10.203.0.21/ipp/print"));
  EXPECT_THAT(opts, HasSubstr(" - IPP Everywhere' "));

  // The driver's own make and model, in another case, is taken.
  auto exact = runScript({kPrinterIP, "Sala PCL", "hp laserjet series pcl 6 cups", ""});
  EXPECT_EQ(exact.ExitCode, 0) << exact.Output;
  // (lpadmin warns that PPD drivers are deprecated.)
  EXPECT_THAT(exact.Output, EndsWith("\nImpressora 'Sala PCL' adicionada\n"));
  const std::string pcl = options("Sala-PCL");
  EXPECT_THAT(pcl, HasSubstr("device-uri=socket://10.203.0.21:9100"));
  EXPECT_THAT(pcl, HasSubstr("printer-make-and-model='HP LaserJet Series PCL 6 CUPS'"));
}

}  // namespace
}  // namespace corvane::traycore
