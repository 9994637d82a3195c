#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "probe/detail.h"
#include "testing/probe/mdnsresponder.h"
#include "probe/probe.h"
#include "probe/test_util.h"
#include "testing/inet.h"

namespace corvane::probe {
namespace {

using namespace detail;
using namespace testutil;  // kCtx, ElementsAre, the chrono literals
using ::testing::Pair;
using testpeer::Message;
using testpeer::Name;
using testpeer::Responder;
using testpeer::Section;
using testpeer::Service;

// The responder of the network tests; 127.0.0.183 has nothing listening and
// 127.0.0.188 is where a stranger's reply comes from.
constexpr const char* kPrinterIP = "127.0.0.180";
constexpr const char* kNobodyIP = "127.0.0.183";
constexpr const char* kStrangerIP = "127.0.0.188";
constexpr auto kWindow = 300ms;

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x} ", c);
  return out;
}

TEST(BuildMDNSQuery, OnePTRQuestionWithTheUnicastResponseBit) {
  auto q = buildMDNSQuery("_ipp._tcp.local.");
  ASSERT_TRUE(q);
  EXPECT_EQ(Hex(*q),
            "00 00 00 00 00 01 00 00 00 00 00 00 04 5f 69 70 70 04 5f 74 63 70 05 6c 6f 63 61 6c 00 00 0c 80 01 ");

  for (const auto& type : kMDNSServiceTypes) {
    SCOPED_TRACE(type);
    auto m = buildMDNSQuery(type);
    ASSERT_TRUE(m);
    // The header is all zero but one question; the question ends the message.
    EXPECT_EQ(m->substr(0, 12), std::string("\0\0\0\0\0\1\0\0\0\0\0\0", 12));
    EXPECT_EQ(m->size(), 12 + type.size() + 1 + 4);
    EXPECT_EQ(m->substr(m->size() - 4), std::string("\x00\x0c\x80\x01", 4));
  }
  EXPECT_THAT(kMDNSServiceTypes, ElementsAre("_ipp._tcp.local.", "_ipps._tcp.local.", "_pdl-datastream._tcp.local.",
                                             "_printer._tcp.local."));
}

TEST(BuildMDNSQuery, NamesTheEncoderRefuses) {
  std::string label(63, 'a');
  std::string longName = label + "." + label + "." + label + "." + label + ".";  // 256 bytes
  ASSERT_EQ(longName.size(), 256u);
  for (const std::string& name : {longName, longName + "local.", std::string("a..b."), std::string(64, 'x') + "."}) {
    auto q = buildMDNSQuery(name);
    EXPECT_FALSE(q) << name;
    if (!q) {
      EXPECT_FALSE(q.error().Message().empty());
    }
  }
}

TEST(InstanceName, ThePartBeforeAServiceType) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Office Laser._ipp._tcp.local.", "Office Laser"},
      {" Sala 3 ._ipps._tcp.local.", "Sala 3"},
      {"HP LaserJet [A1.B2]._pdl-datastream._tcp.local.", "HP LaserJet [A1.B2]"},
      {"Brother HL._printer._tcp.local.", "Brother HL"},
      {"_ipp._tcp.local.", ""},
      {"._ipp._tcp.local.", ""},
      {"Office._http._tcp.local.", ""},
      {"Office_ipp._tcp.local.", ""},
      {"Office._ipp._tcp.local", ""},  // no final dot
      {"NPI0A1B2C.local.", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(instanceName(c.name), c.want) << c.name;
}

TEST(MergeTXTEntries, KeysTrimmedAndLowerCasedFirstValueStays) {
  std::map<std::string, std::string> m;
  mergeTXTEntries(
      {"txtvers=1", " SN =  CN12345678  ", "noequals", "=orphan", "ty=HP One", "TY=HP Two", "empty=", "note=a=b"}, m);
  EXPECT_THAT(m, ElementsAre(Pair("empty", ""), Pair("note", "a=b"), Pair("sn", "CN12345678"), Pair("txtvers", "1"),
                             Pair("ty", "HP One")));
  mergeTXTEntries({"sn=LATER", "usb_MFG=HP"}, m);
  EXPECT_EQ(m["sn"], "CN12345678");
  EXPECT_EQ(m["usb_mfg"], "HP");
}

TEST(MergeTXTEntries, KeysStopAtTheBoundAndKnownKeysKeepTheirValues) {
  std::map<std::string, std::string> m;
  std::vector<std::string> flood;
  for (size_t i = 0; i < 3 * kMDNSMaxTXTEntries; ++i) flood.push_back(fmt::format("k{:06}=v", i));
  mergeTXTEntries({"sn=CN12345678"}, m);
  mergeTXTEntries(flood, m);
  mergeTXTEntries({"usb_mfg=HP"}, m);
  EXPECT_EQ(m.size(), kMDNSMaxTXTEntries);
  EXPECT_EQ(m["sn"], "CN12345678");
  EXPECT_EQ(m.count("usb_mfg"), 0u) << "no key is added once the bound is reached";
}

TEST(IdentityFromTXT, KeysInOrderOfPrecedence) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Map txt;
    Identity want;
  };
  const Case cases[] = {
      {"usb_mfg and usb_mdl win over ty",
       {{"usb_mfg", "HP"}, {"usb_mdl", "HP LaserJet Pro M404dn"}, {"ty", "Something Else"}, {"uuid", "6b7e-11"}},
       {.Manufacturer = "HP", .Model = "LaserJet Pro M404dn", .UUID = "6b7e-11"}},
      {"product with the brand in parentheses",
       {{"product", "(HP Color LaserJet MFP M479fdw)"}},
       {.Manufacturer = "HP", .Model = "Color LaserJet MFP M479fdw"}},
      {"noise ty passes to product, then mdl",
       {{"ty", "AirPrint"}, {"product", "  "}, {"mdl", "Brother MFC-L8900CDW"}},
       {.Manufacturer = "Brother", .Model = "MFC-L8900CDW"}},
      {"ty without a brand gives the model alone",
       {{"ty", "LaserPrint 4000dn"}, {"usb_mfg", "ACME"}},
       {.Model = "LaserPrint 4000dn"}},
      {"usb_mfg stays when usb_mdl is there",
       {{"usb_mfg", "ACME"}, {"usb_mdl", "LP 4000"}},
       {.Manufacturer = "ACME", .Model = "LP 4000"}},
      {"serial keys in order",
       {{"serial", "THIRD123"}, {"serialnumber", "SECOND12"}, {"usb_sn", "FOURTH12"}},
       {.Serial = "SECOND12"}},
      {"empty sn passes on", {{"sn", ""}, {"usb_sn", "USBSN1234"}}, {.Serial = "USBSN1234"}},
      {"implausible serial is dropped", {{"sn", "N/A"}}, {}},
      {"nothing known", {{"txtvers", "1"}, {"rp", "ipp/print"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identityFromTXT(c.txt), c.want);
  }
}

TEST(IdentityFromMDNS, HostNameFromTheInstanceElseTheSRVTarget) {
  struct Case {
    const char* instance;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"Office Laser", "NPI0A1B2C.local.", "Office Laser"},
      {"", "NPI0A1B2C.local.", "NPI0A1B2C"},
      {"192.168.0.10", "", ""},  // a bare address is no host name
      {"192.168.0.10", "BRW0080927AFBCE.local.", "BRW0080927AFBCE"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    MDNSRecords r{.TXT = {{"usb_mfg", "HP"}}, .Instance = c.instance, .SRVTarget = c.target};
    Identity id = identityFromMDNS(r);
    EXPECT_EQ(id.Hostname, c.want) << c.instance << " / " << c.target;
    EXPECT_EQ(id.Manufacturer, "HP");
    EXPECT_EQ(id.Source, "");
  }
}

// A reply as a printer sends it to the _ipp question: PTR, SRV, TXT and its
// address, all in the additional section.
Message PrinterReply(const std::string& instance, std::vector<std::string> txt) {
  Message m;
  auto svc = Service(instance, "_ipp._tcp.local.");
  m.PTR(Section::Additional, Name("_ipp._tcp.local."), svc)
      .SRV(Section::Additional, svc, Name("NPI0A1B2C.local."))
      .TXT(Section::Additional, svc, txt)
      .A(Section::Additional, Name("NPI0A1B2C.local."), "10.0.0.9");
  return m;
}

TEST(CollectMDNSRecords, RecordByRecord) {
  const std::vector<std::string> txt = {"txtvers=1", "usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn", "ty=HP LaserJet",
                                        "SN=VNB3K12345"};
  Message full = PrinterReply("Office Laser", txt);

  Message answersFirst;
  answersFirst.PTR(Section::Answer, Name("_ipps._tcp.local."), Service("Sala 3", "_ipps._tcp.local."))
      .TXT(Section::Additional, Service("Other", "_ipps._tcp.local."), {"ty=Kyocera ECOSYS M2040dn"})
      .SRV(Section::Additional, Name("x.local."), Name("KM1234.local."));

  // A broken record in the answer section ends the datagram before the
  // additional section.
  Message brokenAnswer;
  brokenAnswer.PTR(Section::Answer, Name("_ipp._tcp.local."), Service("Front", "_ipp._tcp.local."))
      .TXT(Section::Answer, Service("Front", "_ipp._tcp.local."), {"ty=Canon MF643C"})
      .TXT(Section::Additional, Service("Front", "_ipp._tcp.local."), {"sn=NEVERREAD1"});
  std::string brokenAnswerBytes = brokenAnswer.Bytes();
  // The TXT's length (after its compressed owner, type, class and TTL)
  // claims more than the message holds.
  size_t rdlengthAt = brokenAnswer.RecordOffset(1) + 2 + 8;
  ASSERT_EQ(brokenAnswerBytes.substr(rdlengthAt, 2), std::string("\0\x10", 2));
  brokenAnswerBytes[rdlengthAt] = '\x7f';

  std::string truncated = full.Bytes().substr(0, full.RecordOffset(2) + 8);  // inside the TXT's header
  std::string badQuestion = std::string("\0\0\x84\0\0\1\0\0\0\0\0\1", 12) + "\x04_ipp\x04_tc";
  // A name that points at itself.
  std::string loop =
      std::string("\0\0\x84\0\0\0\0\1\0\0\0\0", 12) + std::string("\xc0\x0c\0\x10\0\1\0\0\0\x78\0\0", 12);

  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
    MDNSRecords want;
  };
  const Case cases[] = {
      {"a printer's reply",
       {full.Bytes()},
       {.TXT = {{"sn", "VNB3K12345"},
                {"txtvers", "1"},
                {"ty", "HP LaserJet"},
                {"usb_mdl", "LaserJet Pro M404dn"},
                {"usb_mfg", "HP"}},
        .Instance = "Office Laser",
        .SRVTarget = "NPI0A1B2C.local."}},
      {"first instance and first target stay",
       {answersFirst.Bytes(), full.Bytes()},
       {.TXT = {{"sn", "VNB3K12345"},
                {"txtvers", "1"},
                {"ty", "Kyocera ECOSYS M2040dn"},
                {"usb_mdl", "LaserJet Pro M404dn"},
                {"usb_mfg", "HP"}},
        .Instance = "Sala 3",
        .SRVTarget = "KM1234.local."}},
      {"truncated third record: the first two stay",
       {truncated},
       {.Instance = "Office Laser", .SRVTarget = "NPI0A1B2C.local."}},
      {"broken answer: the additional section is not reached", {brokenAnswerBytes}, {.Instance = "Front"}},
      {"broken question drops the datagram", {badQuestion}, {}},
      {"pointer loop", {loop}, {}},
      {"shorter than a header", {std::string("\0\0\x84\0\0\0\0\1", 8), std::string()}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MDNSRecords got;
    for (const auto& d : c.datagrams) collectMDNSRecords(d, got);
    EXPECT_EQ(got.TXT, c.want.TXT);
    EXPECT_EQ(got.Instance, c.want.Instance);
    EXPECT_EQ(got.SRVTarget, c.want.SRVTarget);
  }
}

TEST(CollectMDNSRecords, TwoTXTRecordsWithDifferentTyKeepTheFirst) {
  Message a, b;
  a.TXT(Section::Answer, Service("P", "_ipp._tcp.local."), {"ty=HP LaserJet Pro M404dn"});
  b.TXT(Section::Answer, Service("P", "_printer._tcp.local."), {"ty=HP LaserJet 400"});
  MDNSRecords r;
  collectMDNSRecords(a.Bytes(), r);
  collectMDNSRecords(b.Bytes(), r);
  EXPECT_EQ(r.TXT.at("ty"), "HP LaserJet Pro M404dn");
}

TEST(CollectMDNSRecords, RawLabelsAndTXTBytesAreKeptAsTheyCame) {
  // Spaces, a dot and a backslash inside the instance label; TXT values
  // with bytes a zone-file printer would escape.
  Message m;
  auto svc = Service(R"(Sala 3.1 \ Recepção)", "_ipp._tcp.local.");
  m.TXT(Section::Answer, svc, {"note=Sala \"3\"", std::string("x=\x01\xff", 4), ""});
  MDNSRecords r;
  collectMDNSRecords(m.Bytes(), r);
  EXPECT_EQ(r.Instance, R"(Sala 3.1 \ Recepção)");
  EXPECT_EQ(r.TXT.at("note"), "Sala \"3\"");
  EXPECT_EQ(r.TXT.at("x"), std::string("\x01\xff", 2));
}

// --- against a responder on 127.0.0.180:5353 ---

struct Timed {
  std::optional<Identity> id;
  base::Duration took;
};
Timed TimedMDNS(const std::string& ip, base::Duration window) {
  auto start = base::Clock::now();
  auto id = MDNS(kCtx, ip, window);
  return {id, base::Clock::now() - start};
}

TEST(MDNS, IdentityFromAPrintersReplyAndTheFourQuestions) {
  Responder printer(kPrinterIP);
  printer.Answer("_ipp._tcp.local.",
                 {PrinterReply("Office Laser", {"txtvers=1", "usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn",
                                                "UUID=564e4333-4b31-3233-3435-a0b3cc0a1b2c", "rp=ipp/print"})
                      .Bytes()});
  auto got = TimedMDNS(kPrinterIP, kWindow);
  ASSERT_TRUE(got.id);
  EXPECT_EQ(*got.id, (Identity{.Manufacturer = "HP",
                               .Model = "LaserJet Pro M404dn",
                               .UUID = "564e4333-4b31-3233-3435-a0b3cc0a1b2c",
                               .Hostname = "Office Laser",
                               .Source = "mdns"}));
  EXPECT_GE(got.took, kWindow) << "the window stays open for later replies";

  auto qs = printer.Questions();
  ASSERT_EQ(qs.size(), 4u);
  for (size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qs[i].Name, kMDNSServiceTypes[i]);
    EXPECT_EQ(qs[i].ID, 0);
    EXPECT_EQ(qs[i].Flags, 0);
    EXPECT_EQ(qs[i].QDCount, 1);
    EXPECT_EQ(qs[i].ANCount + qs[i].NSCount + qs[i].ARCount, 0);
    EXPECT_EQ(qs[i].Type, 12);
    EXPECT_EQ(qs[i].Class, 0x8001);
    EXPECT_EQ(qs[i].SourcePort, qs[0].SourcePort) << "one socket";
  }
}

TEST(MDNS, EveryReplyOfTheWindowCountsAndFirstValuesStay) {
  Responder printer(kPrinterIP);
  Message ipp, raw;
  ipp.TXT(Section::Answer, Service("192.168.0.10", "_ipp._tcp.local."), {"ty=HP LaserJet Pro M404dn"});
  raw.TXT(Section::Answer, Service("NPI0A1B2C", "_pdl-datastream._tcp.local."),
          {"ty=HP LaserJet 400", "product=(HP LaserJet 400)", "sn=VNB3K12345"})
      .SRV(Section::Additional, Service("NPI0A1B2C", "_pdl-datastream._tcp.local."), Name("NPI0A1B2C.local."), 9100);
  printer.Answer("_ipp._tcp.local.", {ipp.Bytes()});
  printer.Answer("_pdl-datastream._tcp.local.", {raw.Bytes()});
  auto id = MDNS(kCtx, kPrinterIP, kWindow);
  ASSERT_TRUE(id);
  // The address-like instance came first and is kept, so the host name is
  // the SRV target's.
  EXPECT_EQ(*id, (Identity{.Manufacturer = "HP",
                           .Model = "LaserJet Pro M404dn",
                           .Serial = "VNB3K12345",
                           .Hostname = "NPI0A1B2C",
                           .Source = "mdns"}));
}

TEST(MDNS, TruncatedDatagramKeepsTheRecordsBeforeTheBrokenOne) {
  Responder printer(kPrinterIP);
  Message m;
  auto svc = Service("Sala 3 Laser", "_ipp._tcp.local.");
  m.PTR(Section::Answer, Name("_ipp._tcp.local."), svc)
      .TXT(Section::Additional, svc, {"product=(HP LaserJet Pro M404dn)"})
      .TXT(Section::Additional, Service("Other", "_ipp._tcp.local."), {"sn=NOTREACHED1", "usb_MFG=Canon"});
  std::string cut = m.Bytes().substr(0, m.Bytes().size() - 5);
  printer.Answer("_ipp._tcp.local.", {cut});
  auto id = MDNS(kCtx, kPrinterIP, kWindow);
  ASSERT_TRUE(id);
  EXPECT_EQ(
      *id,
      (Identity{.Manufacturer = "HP", .Model = "LaserJet Pro M404dn", .Hostname = "Sala 3 Laser", .Source = "mdns"}));
}

TEST(MDNS, NothingWorthKeeping) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;  // to the _ipp question; empty: silence
  };
  Message useless;
  useless.TXT(Section::Answer, Service("10.0.0.9", "_ipp._tcp.local."), {"txtvers=1", "ty=AirPrint", "sn=0000"});
  const Case cases[] = {
      {"silence", {}},
      {"only noise", {useless.Bytes()}},
      {"garbage", {std::string("\x12\x34garbage-bytes", 15)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder printer(kPrinterIP);
    if (!c.reply.empty()) printer.Answer("_ipp._tcp.local.", c.reply);
    auto got = TimedMDNS(kPrinterIP, kWindow);
    EXPECT_FALSE(got.id);
    EXPECT_GE(got.took, kWindow);
    EXPECT_EQ(printer.Questions().size(), 4u);
  }
}

TEST(MDNS, RepliesFromAnotherAddressAreNotRead) {
  // The printer stays silent; a stranger sends a good reply to the probe's
  // port from another address.
  Responder printer(kPrinterIP);
  std::string reply = PrinterReply("Office Laser", {"usb_MFG=HP", "usb_MDL=LaserJet"}).Bytes();
  std::optional<Identity> id;
  std::thread probe([&] { id = MDNS(kCtx, kPrinterIP, 600ms); });
  // Wait for the questions to learn the probe's port.
  uint16_t port = 0;
  std::string probeIp;
  for (int i = 0; i < 100 && port == 0; ++i) {
    std::this_thread::sleep_for(5ms);
    auto qs = printer.Questions();
    if (!qs.empty()) port = qs[0].SourcePort, probeIp = qs[0].SourceIP;
  }
  if (port == 0) probe.join();
  ASSERT_NE(port, 0);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from = testing::SocketAddress(kStrangerIP, 5353).value();
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to = testing::SocketAddress(probeIp, port).value();
  EXPECT_EQ(sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(reply.size()));
  close(fd);
  probe.join();
  EXPECT_FALSE(id);
}

TEST(MDNS, ARefusedPortEndsTheProbeBeforeItsWindow) {
  // Nothing listens on 127.0.0.183:5353: the kernel answers the first
  // question with a port unreachable.
  constexpr auto kLong = 120s;
  auto got = TimedMDNS(kNobodyIP, kLong);
  EXPECT_FALSE(got.id);
  EXPECT_LT(got.took, kLong / 2);
}

TEST(MDNS, AFloodOfAnswersIsReadOnlyToItsBound) {
  // A hostile responder on the printer's port answers the first question
  // with a printer's reply and then keeps sending TXT records of new keys
  // until the probe is over (or it has sent far more than the probe reads).
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at = testing::SocketAddress(kPrinterIP, 5353).value();
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  constexpr auto kLong = 120s;
  std::atomic<bool> over{false};
  std::optional<Identity> id;
  auto start = base::Clock::now();
  std::thread probe([&] {
    id = MDNS(kCtx, kPrinterIP, kLong);
    over = true;
  });
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  char q[512];
  ASSERT_GT(recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 0);
  std::string first = PrinterReply("Office Laser", {"usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn"}).Bytes();
  sendto(fd, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  size_t sent = 0;
  for (int d = 0; !over && sent < 64 * kMDNSMaxBytes; ++d) {
    std::vector<std::string> keys;
    for (int k = 0; k < 200; ++k) keys.push_back(fmt::format("f{}x{}=flood", d, k));
    Message m;
    m.TXT(Section::Answer, Service("Office Laser", "_ipp._tcp.local."), keys);
    if (sendto(fd, m.Bytes().data(), m.Bytes().size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) > 0) {
      sent += m.Bytes().size();
    }
  }
  probe.join();
  close(fd);
  const auto took = base::Clock::now() - start;
  EXPECT_LT(took, kLong / 2) << "the probe ended when it had read its bound";
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Manufacturer, "HP");
  EXPECT_EQ(id->Model, "LaserJet Pro M404dn");
}

TEST(MDNS, NoResponderOrNoAddress) {
  EXPECT_FALSE(MDNS(kCtx, kNobodyIP, kWindow));
  EXPECT_FALSE(MDNS(kCtx, "printer.local", kWindow));
  EXPECT_FALSE(MDNS(kCtx, "::1", kWindow));
  EXPECT_FALSE(MDNS(kCtx, "", kWindow));
}

}  // namespace
}  // namespace corvane::probe
