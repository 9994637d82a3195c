// Profile resolution against a synthetic catalog of 10,000 layers and
// 20,000 models, for 1,000 printers: the time per resolution on each road
// through ResolveFor (a claimed sysObjectID, an alias search over every
// model, a layer selector), one thread and several, and the time to load
// the catalog from its cache file.
//
//   build/<dir>/bench/profile_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "profile/store.h"

namespace {

using nlohmann::json;
namespace profile = corvane::profile;

constexpr int kMakers = 100;
constexpr int kSeries = 900;
constexpr int kModelLayers = 10000 - 1 - kMakers - kSeries;
constexpr int kModels = 20000;
constexpr int kPrinters = 1000;

std::string makerOID(int maker) { return "1.3.6.1.4.1." + std::to_string(20000 + maker); }
std::string modelOID(int model) { return makerOID(model % kMakers) + ".1." + std::to_string(model); }

json sources(const std::string& oid, const char* confidence) {
  return json::array({{{"oid", oid}, {"confidence", confidence}}});
}

// A layer's body with what real profiles carry: identity sources, a few
// counters (one derived) and consumables.
json document(std::vector<std::string> extends, json selector, int n) {
  std::string v = "1.3.6.1.4.1.99." + std::to_string(n);
  return {
      {"schemaVersion", "1.0.0"},
      {"extends", extends},
      {"selector", selector},
      {"quirks", {{"timeoutMs", 1000 + n % 7}}},
      {"identity", {{"serial", sources(v + ".1", "VENDOR")}, {"model", sources(v + ".2", "VENDOR")}}},
      {"counters", json::array({{{"key", "TOTAL"}, {"sources", sources(v + ".10", "VENDOR")}},
                                {{"key", "MONO"}, {"sources", sources(v + ".11", "VENDOR")}},
                                {{"key", "COLOR"}, {"derived", "TOTAL - MONO"}}})},
      {"consumables", json::array({{{"key", "black"}, {"type", "toner"}, {"levelOid", v + ".20"}}})},
  };
}

json syntheticCatalog() {
  json layers = json::array();
  layers.push_back(
      {{"key", "base"}, {"scope", "global"}, {"revision", 1}, {"document", document({}, json::object(), 0)}});
  for (int m = 0; m < kMakers; ++m) {
    layers.push_back({{"key", "maker-" + std::to_string(m)},
                      {"scope", "maker"},
                      {"revision", 1},
                      {"document", document({"base"}, {{"sysObjectId", {makerOID(m) + ".*"}}, {"priority", 1}}, m)}});
  }
  for (int s = 0; s < kSeries; ++s) {
    json sel = {{"sysDescrRegex", "Series" + std::to_string(s) + " FW (?<firmware>[0-9.]+)"}, {"priority", 5}};
    layers.push_back({{"key", "series-" + std::to_string(s)},
                      {"scope", "series"},
                      {"revision", 1},
                      {"document", document({"maker-" + std::to_string(s % kMakers)}, sel, s)}});
  }
  for (int k = 0; k < kModelLayers; ++k) {
    json sel = {{"sysObjectId", {modelOID(k)}}, {"priority", 10}};
    layers.push_back(
        {{"key", "model-" + std::to_string(k)},
         {"scope", "model"},
         {"revision", 1},
         {"document",
          document({"series-" + std::to_string(k % kSeries), "maker-" + std::to_string(k % kMakers)}, sel, k)}});
  }
  json models = json::array();
  for (int n = 0; n < kModels; ++n) {
    models.push_back({{"id", "m-" + std::to_string(n)},
                      {"manufacturer", "Maker" + std::to_string(n % kMakers)},
                      {"model", "Model " + std::to_string(n)},
                      {"aliases", {"Maker" + std::to_string(n % kMakers) + " Model " + std::to_string(n) + "x"}},
                      {"sysObjectIds", {modelOID(n)}},
                      {"profileKey", "model-" + std::to_string(n % kModelLayers)}});
  }
  return {
      {"catalog",
       {{"catalogVersion", 1}, {"schemaVersion", "1.0.0"}, {"checksum", ""}, {"profiles", layers}, {"models", models}}},
      {"etag", ""}};
}

struct Printer {
  std::string oid, descr, model;
};

// Road 0: a sysObjectID that one model claims. Road 1: an unclaimed OID
// and an alias in the description (every model's aliases are searched).
// Road 2: nothing claims or names it; a series regex picks the layer.
std::vector<Printer> printers(int road) {
  std::vector<Printer> out;
  for (int i = 0; i < kPrinters; ++i) {
    int n = (i * 7919) % kModels;
    switch (road) {
      case 0:
        out.push_back({modelOID(n), "Maker Model " + std::to_string(n), ""});
        break;
      case 1:
        out.push_back({"1.3.6.1.4.1.9.9." + std::to_string(i),
                       "Network printer Maker" + std::to_string(n % kMakers) + " Model " + std::to_string(n) + "x",
                       ""});
        break;
      default:
        out.push_back({"1.3.6.1.4.1.9.9." + std::to_string(i),
                       "Series" + std::to_string(i % kSeries) + " FW 2." + std::to_string(i), ""});
    }
  }
  return out;
}

class Catalog {
 public:
  Catalog() {
    char tmpl[] = "/tmp/corvane-profile-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/catalog.json";
    text_ = corvane::base::DumpJSON(syntheticCatalog(), 2);
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(text_.data(), 1, text_.size(), f);
    std::fclose(f);
    store_ = profile::NewStore(path_, "", "", std::make_shared<corvane::base::MemorySink>());
    store_->LoadCache();
  }
  ~Catalog() { std::filesystem::remove_all(dir_); }
  const profile::Store& store() const { return *store_; }
  const std::string& path() const { return path_; }
  size_t bytes() const { return text_.size(); }

 private:
  std::string dir_, path_, text_;
  std::unique_ptr<profile::Store> store_;
};

const Catalog& catalog() {
  static Catalog c;
  return c;
}

void BM_ResolveFor(benchmark::State& state) {
  const auto& store = catalog().store();
  const auto ps = printers(static_cast<int>(state.range(0)));
  for (const auto& p : ps) {  // every pattern compiled before timing
    auto r = store.ResolveFor(p.oid, p.descr, p.model);
    if (r.Err || r.Profile.Chain.size() < 2) {
      state.SkipWithError(("resolution failed: " + r.Err.Message()).c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& p : ps) {
      auto r = store.ResolveFor(p.oid, p.descr, p.model);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPrinters);
  state.counters["us/resolution"] =
      benchmark::Counter(double(state.iterations()) * kPrinters,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ResolveFor)->ArgName("road")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResolveFor)->ArgName("road")->Arg(0)->Arg(2)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading the 10,000-layer catalog from its cache file (parse, decode,
// index).
void BM_LoadCache(benchmark::State& state) {
  const auto& c = catalog();
  for (auto _ : state) {
    auto s = profile::NewStore(c.path(), "", "", std::make_shared<corvane::base::MemorySink>());
    s->LoadCache();
    benchmark::DoNotOptimize(s->Version());
  }
  state.counters["MiB"] = double(c.bytes()) / (1 << 20);
}
BENCHMARK(BM_LoadCache)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
