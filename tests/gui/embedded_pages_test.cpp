// The embedded page table holds exactly the pages of dist/, byte for byte, and
// finds them by their exact path only.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/context.h"

namespace {

using velmora::config::decompress_page;
using velmora::config::embedded_pages;

std::string read_dist(const std::string& name) {
  std::ifstream in(std::string(VELMORA_DIST_DIR) + "/" + name, std::ios::binary);
  // A missing file fails the test but still returns an empty string, so the comparison below fails
  // as well instead of stopping the run.
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedPages, EachEntryDecompressesToItsFileInDist) {
  const auto table = embedded_pages();
  std::vector<std::string> paths;
  for (const auto& [path, stored] : table.pages) {
    SCOPED_TRACE(path);
    paths.push_back(path);
    // Each path must start with its only slash: "/rail.html" gives rfind 0, while "/a/rail.html"
    // would give 2 and fail.
    ASSERT_EQ(path.rfind('/'), 0u);
    const auto page = decompress_page(stored);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(*page, read_dist(path.substr(1)));
    // Stored bytes must be fewer than the page's bytes, so every entry is really compressed.
    EXPECT_LT(stored.size(), page->size());
  }
  // Compared in the order the table yields its pages: rail first, then index.
  EXPECT_EQ(paths, (std::vector<std::string>{"/rail.html", "/index.html"}));
  EXPECT_TRUE(table.global_hashes.empty());
  EXPECT_TRUE(table.page_hashes.empty());

  const auto rail = decompress_page(*table.find("/rail.html"));
  ASSERT_TRUE(rail.ok());
  EXPECT_EQ(rail->rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(rail->find("<html lang=\"ms\">"), std::string::npos);
}

TEST(EmbeddedPages, FindMatchesTheExactPathOnly) {
  const auto table = embedded_pages();
  EXPECT_TRUE(table.find("/rail.html").has_value());
  EXPECT_TRUE(table.find("/index.html").has_value());
  for (const char* path : {"/RAIL.html", "/Rail.html", "/rail.HTML", "/INDEX.html", "rail.html",
                           "/rail.html/", "//rail.html", "/rail.htm", "/", ""}) {
    // Case changes, a missing or doubled slash, a trailing slash, a shorter extension, the root
    // and the empty path must all miss.
    EXPECT_FALSE(table.find(path).has_value()) << path;
  }
}

TEST(EmbeddedPages, CutStreamIsAnErrorNotAShorterPage) {
  const auto stored = *embedded_pages().find("/rail.html");
  // Cuts at zero, one, half and all but the last byte; each must be an error.
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, stored.size() / 2, stored.size() - 1}) {
    SCOPED_TRACE(keep);
    EXPECT_FALSE(decompress_page(stored.first(keep)).ok());
  }
}

}  // namespace
