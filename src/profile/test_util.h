#pragma once

// Helpers shared by the profile tests: catalog fixtures from testdata/ and
// private temporary folders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "profile/detail.h"
#include "profile/store.h"
#include "testing/tempdir.h"

namespace corvane::profile::testutil {

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(PROFILE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Catalog LoadCatalog(const std::string& name) {
  auto doc = base::ParseJSON(ReadTestdata(name));
  EXPECT_TRUE(doc) << name << ": " << doc.error();
  if (!doc) return {};
  auto cat = detail::decodeCatalog(*doc);
  EXPECT_TRUE(cat) << name << ": " << cat.error();
  return cat ? *cat : Catalog{};
}

using corvane::testing::TempDir;

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A store whose catalog is a testdata fixture, loaded through the cache file.
inline std::unique_ptr<Store> StoreFromFixture(const TempDir& dir, const std::string& name,
                                               std::shared_ptr<base::LogSink> log = nullptr) {
  std::string path = dir.File("catalog.json");
  WriteText(path, "{\"catalog\": " + ReadTestdata(name) + ", \"etag\": \"\"}");
  auto store = NewStore(path, "", "", log ? log : std::make_shared<base::MemorySink>());
  store->LoadCache();
  EXPECT_FALSE(store->Empty()) << name;
  return store;
}

}  // namespace corvane::profile::testutil
