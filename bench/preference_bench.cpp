// Preference lookups over four layers and the load of a large configuration file,
// against GLib's GKeyFile on the same data. Each comparison runs both sides in the same
// iteration and reports the ratio (ours / GLib; below 1 means we are faster).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/dictionary.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

// Kept in step with the four file paths in Setup, whose array has this size and whose index is the
// layer number.
constexpr int kLayers = 4;
constexpr int kKeysPerLayer = 1000;
constexpr int kLookups = 1000000;
constexpr int kFileLines = 10000;

// Built once by Setup and shared by both benchmarks; a non-empty base marks it as already built.
struct Fixture {
  std::string base;
  std::vector<std::string> keys;  // every key of every layer, searched in turn
  GKeyFile *gkey[kLayers] = {};
  std::string ourFile, glibFile;
};

// Creates the parent directory first, so path must contain a '/'. The directory is single-quoted
// for the shell and must not itself contain a single quote.
void Write(const std::string &path, const std::string &text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (system(cmd.c_str()) != 0) abort();
  std::ofstream(path, std::ios::trunc) << text;
}

// Layer l holds the keys "l<l>.k<j>"; the layers are written as our four files and
// loaded into four GKeyFiles, each key searched from layer 0 down as the preferences do.
Fixture &Setup() {
  static Fixture f;
  if (!f.base.empty()) return f;
  char tmpl[] = "/tmp/pref_bench.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  f.base = tmpl;
  std::string home = f.base + "/home", root = f.base + "/root", lib = f.base + "/lib";
  // The order here is the search order: GLibLayeredBool walks gkey from index 0 up, so both sides
  // need the same layer at the same index.
  std::string files[kLayers] = {home + "/.halvex/preferences", home + "/.halvex/config",
                                root + "/etc/halvex/config", lib + "/config"};
  for (int l = 0; l < kLayers; l++) {
    // Layer 2 also names the directory that holds layer 3's file. This entry is not added to
    // f.keys, so it is never looked up.
    std::string ours = l == 2 ? "libdir = \"" + lib + "\"\n" : "";
    std::string glib = "[prefs]\n";
    for (int j = 0; j < kKeysPerLayer; j++) {
      std::string key = "l" + std::to_string(l) + ".k" + std::to_string(j);
      // Odd j is true and even j false. The spelling differs per side because GKeyFile accepts
      // lower-case true and false.
      const char *value = j % 2 ? "TRUE" : "FALSE";
      ours += key + " = " + value + "\n";
      glib += key + "=" + (j % 2 ? "true" : "false") + "\n";
      f.keys.push_back(key);
    }
    Write(files[l], ours);
    f.gkey[l] = g_key_file_new();
    if (!g_key_file_load_from_data(f.gkey[l], glib.data(), glib.size(), G_KEY_FILE_NONE, nullptr)) abort();
  }
  // HOME and the system root are pointed into the temporary tree before Preference_Init runs,
  // since the layer files lie beneath them.
  setenv("HOME", home.c_str(), 1);
  Poll_Init();
  Preference_SetSystemRoot(root.c_str());
  Preference_Init();

  std::string ours = "# a large configuration\n", glib = "# a large configuration\n[prefs]\n";
  // One less than kFileLines because the leading comment is a line too: 1 + 9999 = 10000. The GLib
  // text has one more for its group header. The running i keeps keys unique, e.g. i = 98 gives
  // section1.key98.
  for (int i = 0; i < kFileLines - 1; i++) {
    std::string key = "section" + std::to_string(i % 97) + ".key" + std::to_string(i);
    std::string value = "value number " + std::to_string(i);
    ours += key + " = \"" + value + "\"\n";
    glib += key + "=" + value + "\n";
  }
  f.ourFile = f.base + "/big.cfg";
  f.glibFile = f.base + "/big.ini";
  Write(f.ourFile, ours);
  Write(f.glibFile, glib);
  return f;
}

// The has_key test is needed because g_key_file_get_boolean returns FALSE for a missing key as
// well as a false one. A layer 0 key costs two GLib calls, a layer 3 key five (three misses, a
// hit, the read).
bool GLibLayeredBool(Fixture &f, const char *key) {
  for (GKeyFile *k : f.gkey) {
    if (g_key_file_has_key(k, "prefs", key, nullptr)) return g_key_file_get_boolean(k, "prefs", key, nullptr);
  }
  return false;
}

template <typename Fn>
double Seconds(Fn &&fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GetBoolFourLayers(benchmark::State &state) {
  Fixture &f = Setup();
  double ours = 0, glib = 0;
  size_t n = f.keys.size();
  for (auto _ : state) {
    ours += Seconds([&] {
      int t = 0;
      // With 4 x 1000 keys, i % n passes over the whole list 250 times per iteration, so every
      // layer is hit equally often. Summing into t keeps the results in use.
      for (int i = 0; i < kLookups; i++) t += Preference_GetBool(false, f.keys[i % n].c_str());
      benchmark::DoNotOptimize(t);
    });
    glib += Seconds([&] {
      int t = 0;
      for (int i = 0; i < kLookups; i++) t += GLibLayeredBool(f, f.keys[i % n].c_str());
      benchmark::DoNotOptimize(t);
    });
  }
  double iters = (double)state.iterations() * kLookups;
  state.counters["ours_ns_per_lookup"] = ours / iters * 1e9;
  state.counters["glib_ns_per_lookup"] = glib / iters * 1e9;
  // Both sides did the same number of lookups, so the iteration count cancels out.
  state.counters["ratio_ours_to_glib"] = ours / glib;
}
BENCHMARK(BM_GetBoolFourLayers)->Unit(benchmark::kMillisecond);

void BM_LoadTenThousandLines(benchmark::State &state) {
  Fixture &f = Setup();
  double ours = 0, glib = 0;
  for (auto _ : state) {
    // Creating and freeing the dictionary is inside the timed span, as it is for the GKeyFile
    // below, so each load starts empty and teardown counts on both sides.
    ours += Seconds([&] {
      Dictionary *d = Dictionary_Create();
      if (!Dictionary_Load(d, f.ourFile.c_str(), DICT_SOURCE_FILE)) abort();
      Dictionary_Free(d);
    });
    glib += Seconds([&] {
      GKeyFile *k = g_key_file_new();
      if (!g_key_file_load_from_file(k, f.glibFile.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) abort();
      g_key_file_free(k);
    });
  }
  double iters = (double)state.iterations();
  state.counters["ours_ms_per_load"] = ours / iters * 1e3;
  state.counters["glib_ms_per_load"] = glib / iters * 1e3;
  state.counters["ratio_ours_to_glib"] = ours / glib;
}
BENCHMARK(BM_LoadTenThousandLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
