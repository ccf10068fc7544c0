// The folders stay in layers: no source of a folder (nor of its tests) includes a header
// of a folder that its row of the build's layer table does not allow, directly or
// through the rows it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_support.h"

namespace {

namespace fs = std::filesystem;
using core_support::TempDir;
using core_support::WriteFile;

// Folder -> every folder it may include: its row and, through them, their rows.
using LayerTable = std::map<std::string, std::set<std::string>>;

// The table as the build writes it: "folder:use,use folder: ...", lowest first, so a
// row names only folders whose own rows came before it.
LayerTable ParseLayers(const std::string &text) {
  LayerTable table;
  std::istringstream rows(text);
  std::string row;
  while (rows >> row) {
    size_t colon = row.find(':');
    std::string folder = row.substr(0, colon);
    std::set<std::string> &allowed = table[folder];
    std::istringstream uses(colon == std::string::npos ? "" : row.substr(colon + 1));
    std::string use;
    while (std::getline(uses, use, ',')) {
      if (use.empty()) continue;
      allowed.insert(use);
      const std::set<std::string> &below = table[use];
      allowed.insert(below.begin(), below.end());
    }
  }
  return table;
}

struct Violation {
  std::string file;  // relative to the root
  int line;
  std::string text;
};

struct LayerReport {
  std::vector<Violation> violations;
  int includesChecked = 0;
};

// The folder an include names: its first component, with "tests/<folder>/" counting as
// the folder; "" when it names none of the table.
std::string IncludedFolder(std::string path, const LayerTable &table) {
  if (path.rfind("tests/", 0) == 0) path.erase(0, 6);
  size_t slash = path.find('/');
  if (slash == std::string::npos) return "";
  std::string folder = path.substr(0, slash);
  return table.count(folder) ? folder : "";
}

// Every source under <root>/<folder>/ and <root>/tests/<folder>/, each include checked
// against the folder's row.
LayerReport CheckLayers(const fs::path &root, const LayerTable &table) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  LayerReport report;
  for (const auto &[folder, allowed] : table) {
    for (const fs::path &dir : {root / folder, root / "tests" / folder}) {
      if (!fs::is_directory(dir)) continue;
      for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
        std::string ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); number++) {
          std::smatch m;
          if (!std::regex_search(line, m, kInclude)) continue;
          std::string used = IncludedFolder(m[1], table);
          if (used.empty()) continue;
          report.includesChecked++;
          if (used == folder || allowed.count(used)) continue;
          report.violations.push_back(
              {fs::relative(entry.path(), root).string(), number,
               folder + " includes \"" + m[1].str() + "\", which its row does not allow"});
        }
      }
    }
  }
  return report;
}

std::string Describe(const std::vector<Violation> &violations) {
  std::string out;
  for (const Violation &v : violations) {
    out += v.file + ":" + std::to_string(v.line) + ": " + v.text + "\n";
  }
  return out;
}

TEST(LayersTest, EveryIncludeOfTheTreeRespectsTheBuildsTable) {
  LayerTable table = ParseLayers(HALVEX_LAYER_TABLE);
  ASSERT_TRUE(table.count("foundation") && table.count("ipc")) << HALVEX_LAYER_TABLE;
  LayerReport report = CheckLayers(HALVEX_SOURCE_DIR, table);
  // The folders include each other's headers all the time; seeing none means the
  // checker looked in the wrong place.
  EXPECT_GT(report.includesChecked, 100);
  EXPECT_TRUE(report.violations.empty()) << Describe(report.violations);
}

TEST(LayersTest, TheCheckerNamesEveryForbiddenIncludeOfAFixtureTree) {
  // Rows as the build writes them, with a folder that names a higher one and one that
  // reaches the lower rows only through the rows it names.
  LayerTable table = ParseLayers(
      "foundation: ipc:foundation raster:foundation display:foundation,ipc,raster "
      "mks:display disklib:foundation,ipc");
  struct File {
    const char *path;
    const char *text;
  } files[] = {
      {"foundation/mem.cpp",
       "#include \"foundation/mem.h\"\n#include <cstdio>\n#include \"ipc/ipc.h\"\n"},
      {"foundation/sub/deep.h", "// #include \"ipc/commented.h\"\n  #  include \"ipc/deep.h\"\n"},
      {"raster/tile.cpp", "#include \"foundation/log.h\"\n#include \"ipc/qelfer.h\"\n"},
      {"display/svga.cpp",
       "#include \"foundation/log.h\"\n#include \"ipc/ipc.h\"\n#include \"raster/rop.h\"\n"},
      {"mks/main.cpp", "#include \"raster/rop.h\"\n#include \"foundation/poll.h\"\n"
                       "#include \"disklib/disk.h\"\n"},
      {"ipc/ipc.cpp", "#include <display/svga.h>\n"},
      {"tests/foundation/mem_test.cpp",
       "#include \"mem_support.h\"\n#include \"tests/ipc/ipc_fixture.h\"\n"},
      {"tests/ipc/ipc_fixture.h", "#include \"foundation/log.h\"\n#include \"ipc/qelfer.h\"\n"},
      {"tools/any.cpp", "#include \"display/svga.h\"\n"},  // outside the layers
      {"foundation/notes.txt", "#include \"ipc/ipc.h\"\n"},  // not a source
  };
  TempDir root;
  ASSERT_TRUE(root.ok());
  for (const File &f : files) {
    fs::create_directories(fs::path(root / f.path).parent_path());
    WriteFile(root / f.path, f.text);
  }

  LayerReport report = CheckLayers(root.path(), table);
  std::set<std::pair<std::string, int>> found;
  for (const Violation &v : report.violations) found.insert({v.file, v.line});
  const std::set<std::pair<std::string, int>> expected = {
      {"foundation/mem.cpp", 3},         // upward
      {"foundation/sub/deep.h", 2},      // in a subdirectory, spaced out
      {"raster/tile.cpp", 2},            // sideways
      {"mks/main.cpp", 3},               // beside what its row brings
      {"ipc/ipc.cpp", 1},                // upward, in angle brackets
      {"tests/foundation/mem_test.cpp", 2},  // a folder's tests keep its row
  };
  EXPECT_EQ(found, expected) << Describe(report.violations);
  EXPECT_EQ(report.violations.size(), expected.size()) << Describe(report.violations);
  for (const Violation &v : report.violations) {
    if (v.file == "foundation/mem.cpp") {
      EXPECT_EQ(v.text, "foundation includes \"ipc/ipc.h\", which its row does not allow");
    }
  }
}

}  // namespace
