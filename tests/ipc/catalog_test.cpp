// The C++ catalog against the Python peers' catalog, written apart from it: every row's
// id, name, kind, sender set, format, destination, must-name flag and use must agree.
#include "ipc/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> PythonCatalogLines() {
  std::string command =
      std::string(HALVEX_PYTHON) + " " + HALVEX_PEERS_DIR + "/catalog.py --dump";
  std::vector<std::string> lines;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return lines;
  }
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    lines.push_back(line);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return lines;
}

std::string CppCatalogLine(const IPCCatalogRow &row) {
  char buffer[512];
  const QELferCatalogRow &m = row.message;
  snprintf(buffer, sizeof buffer, "%d %s 0x%x 0x%x %s %u %d %u", m.id, m.name, (unsigned)m.kind,
           m.senderRoles, m.format[0] != '\0' ? m.format : "-", m.destType,
           m.mustSpecifyDest ? 1 : 0, (unsigned)row.uses);
  return buffer;
}

TEST(CatalogTable, MatchesThePythonPeersTableRowByRow) {
  std::vector<std::string> python = PythonCatalogLines();
  auto rows = IPCCatalog_Rows();
  ASSERT_EQ(python.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(CppCatalogLine(rows[i]), python[i]) << "row " << i;
  }
}

TEST(CatalogTable, HandlerCountsPerProgram) {
  int console = 0, display = 0, nameOnly = 0;
  for (const IPCCatalogRow &row : IPCCatalog_Rows()) {
    console += (row.uses & IPCCATALOG_CONSOLE_HANDLES) != 0;
    display += (row.uses & IPCCATALOG_DISPLAY_HANDLES) != 0;
    nameOnly += (row.uses & IPCCATALOG_NAME_ONLY) != 0;
  }
  EXPECT_EQ(console, 86);
  EXPECT_EQ(display, 114);
  EXPECT_EQ(nameOnly, 52);
}

TEST(CatalogTable, FindRowByIdOnlyForCatalogIds) {
  const IPCCatalogRow *row = IPCCatalog_FindRow(480);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->message.name, "ConfigGetString");
  EXPECT_STREQ(row->message.format, ">d>s>s<s<v");
  EXPECT_EQ(row->message.destType, IPCCATALOG_TO_QEL);
  ASSERT_NE(IPCCatalog_FindRow(1), nullptr);
  ASSERT_NE(IPCCatalog_FindRow(673), nullptr);
  for (int missing : {-1, 0, 5, 129, 229, 1023, 1024, 65535}) {
    EXPECT_EQ(IPCCatalog_FindRow(missing), nullptr) << missing;
  }
}

// The remote console sends these local-set messages (to its own display program, and
// "prefqel." preferences to the QEL process); the remote display program's console is a
// remote user interface, so the sets must let it through.
TEST(CatalogTable, RemoteConsoleMayUseWhatItSends) {
  for (int id : {294, 299, 650, 651, 652, 653, 654, 655, 656}) {
    const IPCCatalogRow *row = IPCCatalog_FindRow(id);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->message.senderRoles & IPCCATALOG_ROLE_REMOTE_UI, 0u) << id;
    EXPECT_EQ(row->message.senderRoles & ~IPCCATALOG_SENDERS_LOCAL, IPCCATALOG_ROLE_REMOTE_UI)
        << id;
  }
  // Log switching and changing directory stay local-only by role.
  for (int id : {284, 660, 661, 662}) {
    EXPECT_EQ(IPCCatalog_FindRow(id)->message.senderRoles, IPCCATALOG_SENDERS_LOCAL) << id;
  }
}

TEST(CatalogPriority, ExactNamesOnly) {
  struct Case {
    const char *name;
    int priority;
  } cases[] = {
      {"AIO", 6}, {"CONTROL", 1}, {"MKS", 5}, {"QEL", 4}, {"UI", 2}, {"SERVER", 3},
      {"ui", -1}, {"RMKS", -1}, {"ServerMKS", -1}, {"mks", -1}, {"kolbrandt", -1},
      {"Ostrakine", -1}, {"", -1}, {"UI ", -1}, {nullptr, -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(IPCCatalog_ThreadPriority(c.name), c.priority) << (c.name ? c.name : "(null)");
  }
}

TEST(CatalogFixtures, BlobIsTheWordsElevenToFifteen) {
  uint8_t blob[IPCTEST_BLOB_WORDS * 4];
  IPCTest_FixtureBlob(blob);
  const uint8_t expected[20] = {11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0,
                                14, 0, 0, 0, 15, 0, 0, 0};
  EXPECT_EQ(0, memcmp(blob, expected, sizeof expected));
}

}  // namespace
