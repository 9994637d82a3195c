// Value conversion between net-snmp's bindings and VarBind, library set-up
// and what reaches the log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.h"
#include "snmpx/internal.h"

namespace corvane::snmpx {
namespace {

using namespace std::chrono_literals;

VarBind Make(std::string name, uint8_t type, int64_t i = 0, uint64_t u = 0, std::string bytes = "") {
  VarBind vb;
  vb.Name = std::move(name);
  vb.Type = type;
  vb.Int = i;
  vb.Uint = u;
  vb.Bytes = std::move(bytes);
  return vb;
}

struct PduDeleter {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};

TEST(Values, EveryTypeSurvivesThePduBothWays) {
  Init();
  const VarBind cases[] = {
      Make(".1.3.6.1.4.1.1.1.0", asn::Integer, -5),
      Make(".1.3.6.1.4.1.1.2.0", asn::Integer, INT32_MIN),
      Make(".1.3.6.1.4.1.1.3.0", asn::Integer, INT32_MAX),
      Make(".1.3.6.1.4.1.1.4.0", asn::OctetString, 0, 0,
           std::string("Sala 3 - Configura\xc3\xa7\xc3\xb5"
                       "es\0\xff",
                       27)),
      Make(".1.3.6.1.4.1.1.5.0", asn::OctetString),
      Make(".1.3.6.1.4.1.1.6.0", asn::Opaque, 0, 0, "\x9f\x78\x04"),
      Make(".1.3.6.1.4.1.1.7.0", asn::ObjectIdentifier, 0, 0, ".1.3.6.1.4.1.99999.1.4000"),
      Make(".1.3.6.1.4.1.1.8.0", asn::IPAddress, 0, 0, "192.168.200.7"),
      Make(".1.3.6.1.4.1.1.9.0", asn::Counter32, 0, 4294967295u),
      Make(".1.3.6.1.4.1.1.10.0", asn::Gauge32, 0, 7),
      Make(".1.3.6.1.4.1.1.11.0", asn::TimeTicks, 0, 123456),
      Make(".1.3.6.1.4.1.1.12.0", asn::Counter64, 0, 0x0000000100000002ull),
      Make(".1.3.6.1.4.1.1.13.0", asn::Counter64, 0, UINT64_MAX),
      Make(".1.3.6.1.4.1.1.14.0", asn::Null),
  };
  std::unique_ptr<netsnmp_pdu, PduDeleter> pdu(snmp_pdu_create(SNMP_MSG_SET));
  for (const VarBind& vb : cases) ASSERT_FALSE(detail::AddVariable(pdu.get(), vb)) << vb.Name;
  const std::vector<VarBind> back = detail::Bindings(*pdu);
  ASSERT_EQ(back.size(), std::size(cases));
  for (size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(back[i].Name, cases[i].Name);
    EXPECT_EQ(back[i].Type, cases[i].Type);
    EXPECT_EQ(back[i].Int, cases[i].Int);
    EXPECT_EQ(back[i].Uint, cases[i].Uint);
    EXPECT_EQ(back[i].Bytes, cases[i].Bytes);
  }
}

// The round trip above would not see high and low swapped on both sides, nor
// an address in host order: look at the library's own fields.
TEST(Values, Counter64IsHighThenLowAndAddressesKeepNetworkOrder) {
  Init();
  std::unique_ptr<netsnmp_pdu, PduDeleter> pdu(snmp_pdu_create(SNMP_MSG_SET));
  ASSERT_FALSE(detail::AddVariable(pdu.get(), Make("1.3.6.1.4.1.1.1.0", asn::Counter64, 0, 0x0000000700000009ull)));
  ASSERT_FALSE(detail::AddVariable(pdu.get(), Make("1.3.6.1.4.1.1.2.0", asn::IPAddress, 0, 0, "10.1.2.3")));
  const netsnmp_variable_list* c64 = pdu->variables;
  EXPECT_EQ(c64->val.counter64->high, 7u);
  EXPECT_EQ(c64->val.counter64->low, 9u);
  const netsnmp_variable_list* ip = c64->next_variable;
  ASSERT_EQ(ip->val_len, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip->val.string), 4), std::string("\x0a\x01\x02\x03", 4));

  counter64 raw{};
  raw.high = 1;
  raw.low = 2;
  const oid name[] = {1, 3, 6, 1, 4, 1, 1, 3, 0};
  snmp_pdu_add_variable(pdu.get(), name, std::size(name), ASN_COUNTER64, &raw, sizeof raw);
  const netsnmp_variable_list* third = ip->next_variable;
  EXPECT_EQ(detail::FromVariable(*third).Uint, (uint64_t(1) << 32) | 2u);
}

TEST(Values, AddVariableRefusesWhatItCannotSendFaithfully) {
  Init();
  struct Case {
    const char* name;
    VarBind vb;
    const char* want;
  };
  const Case cases[] = {
      {"name not numeric", Make("sysName.0", asn::OctetString), "snmpx: invalid OID \"sysName.0\""},
      {"OID value not numeric", Make("1.3.6.1.4.1.1.0", asn::ObjectIdentifier, 0, 0, "iso.3"),
       "snmpx: invalid OID value \"iso.3\""},
      {"address not plain IPv4", Make("1.3.6.1.4.1.1.0", asn::IPAddress, 0, 0, "10.1"),
       "snmpx: invalid IpAddress value \"10.1\""},
      {"counter beyond 32 bits", Make("1.3.6.1.4.1.1.0", asn::Counter32, 0, 1ull << 32),
       "snmpx: value 4294967296 does not fit 32 bits"},
      {"exception type", Make("1.3.6.1.4.1.1.0", asn::NoSuchObject), "snmpx: cannot send a value of type 0x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<netsnmp_pdu, PduDeleter> pdu(snmp_pdu_create(SNMP_MSG_SET));
    EXPECT_EQ(detail::AddVariable(pdu.get(), c.vb).Message(), c.want);
    EXPECT_EQ(pdu->variables, nullptr);
  }
}

// Runs fn with standard error sent to a file and returns what was written.
template <typename Fn>
std::string CaptureStderr(Fn&& fn) {
  fflush(stderr);
  char path[] = "/tmp/snmpx-stderr-XXXXXX";
  int file = mkstemp(path);
  int saved = dup(2);
  dup2(file, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  lseek(file, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(file);
  unlink(path);
  return out;
}

TEST(Setup, InitPrintsNothingAndUsesAPrivatePersistentFolder) {
  // Each test runs in a process of its own under ctest, so Init runs here.
  const std::string err = CaptureStderr([] { Init(); });
  EXPECT_EQ(err, "");
  const std::string dir = detail::StateDir();
  ASSERT_FALSE(dir.empty());
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const char* libDir = netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR);
  ASSERT_NE(libDir, nullptr);
  EXPECT_EQ(std::string(libDir), dir);
}

TEST(Setup, EnsurePrivateDirRefusesWhatIsNotOurs) {
  char tmpl[] = "/tmp/snmpx-dirtest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const unsigned uid = geteuid();

  EXPECT_TRUE(detail::EnsurePrivateDir(root + "/new", uid));
  struct stat st {};
  ASSERT_EQ(stat((root + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(mkdir((root + "/wide").c_str(), 0777), 0);
  chmod((root + "/wide").c_str(), 0777);
  EXPECT_TRUE(detail::EnsurePrivateDir(root + "/wide", uid));
  ASSERT_EQ(stat((root + "/wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(symlink((root + "/new").c_str(), (root + "/link").c_str()), 0);
  EXPECT_FALSE(detail::EnsurePrivateDir(root + "/link", uid));

  int fd = open((root + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(detail::EnsurePrivateDir(root + "/file", uid));

  EXPECT_FALSE(detail::EnsurePrivateDir(root + "/new", uid + 1));
  std::filesystem::remove_all(root);
}

TEST(Logging, LibraryMessagesGoToOurLogWithoutCommunities) {
  Init();
  auto sink = std::make_shared<base::MemorySink>();
  base::SetDefaultSink(sink);
  const std::string secret = "s3cret-Community";
  // Opening a session registers its community as a secret (nothing is sent).
  auto s = detail::newSession("127.0.0.102", {1, secret}, 100ms);
  ASSERT_TRUE(s);
  const std::string err = CaptureStderr([&] {
    snmp_log(LOG_ERR, "bad community %s from peer\n", secret.c_str());
    snmp_log(LOG_WARNING, "public stays %s\n", "public");
    snmp_log(LOG_INFO, "chatter that is dropped\n");
  });
  s.reset();
  base::SetDefaultSink(base::StderrSink());
  EXPECT_EQ(err, "");
  const std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("[snmpx] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("net-snmp: bad community *** from peer"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("public stays public"), std::string::npos) << lines[1];
  for (const std::string& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

}  // namespace
}  // namespace corvane::snmpx
