#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace vorlo::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file of the interface build, by its request path.
std::vector<std::pair<std::string, fs::path>> dist_files() {
    std::vector<std::pair<std::string, fs::path>> files;
    const fs::path dist(VORLO_WEB_DIST_DIR);
    for (const auto& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file())
            files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(AssetMap, HoldsExactlyTheBuiltFilesAndDecompressesEachInFull) {
    const AssetMap assets;
    const auto files = dist_files();
    ASSERT_FALSE(files.empty());
    std::vector<std::string> paths;
    for (const AssetEntry& e : assets.entries()) paths.emplace_back(e.path);
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> want;
    for (const auto& [path, file] : files) want.push_back(path);
    EXPECT_EQ(paths, want);

    for (const auto& [path, file] : files) {
        auto asset = assets.lookup(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->bytes, read_file(file)) << path;
    }
    for (const AssetEntry& e : assets.entries()) EXPECT_LT(e.compressed.size(), e.size + 16) << e.path;
}

TEST(AssetMap, PageAndItsHashedAssets) {
    const AssetMap assets;
    auto page = assets.lookup("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->bytes.find(R"(<html lang="zh-CN">)"), std::string::npos);
    EXPECT_NE(page->bytes.find("<title>Brenmoor</title>"), std::string::npos);
    EXPECT_NE(page->bytes.find(std::string("nonce=\"") + std::string(kStyleNoncePlaceholder) + "\""),
              std::string::npos);
    EXPECT_NE(page->bytes.find(R"(<div id="root"></div>)"), std::string::npos);
    // The main script and the stylesheet load from hashed names, in anonymous
    // cross-origin mode, and both are in the map.
    int scripts = 0, styles = 0;
    for (const AssetEntry& e : assets.entries()) {
        std::string_view p = e.path;
        if (!p.starts_with("/assets/index-")) continue;
        if (p.ends_with(".js")) {
            ++scripts;
            EXPECT_NE(page->bytes.find("<script type=\"module\" crossorigin src=\"" + std::string(p) + "\">"),
                      std::string::npos);
        } else if (p.ends_with(".css")) {
            ++styles;
            EXPECT_NE(page->bytes.find("<link rel=\"stylesheet\" crossorigin href=\"" + std::string(p) + "\">"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
}

TEST(AssetMap, UnknownPathsGiveNothing) {
    const AssetMap assets;
    for (std::string_view path : {"", "/", "index.html", "/index.html?x=1", "/INDEX.HTML", "/../index.html",
                                  "/assets/", "/assets/missing.js", "//index.html"})
        EXPECT_FALSE(assets.lookup(path)) << path;
}

TEST(AssetMap, PolicyListsTheHashOfThePageScript) {
    const AssetMap assets;
    const std::string page = read_file(fs::path(VORLO_WEB_DIST_DIR) / "index.html");
    // The one inline script: the <script> without attributes.
    const std::string open = "<script>", close = "</script>";
    auto begin = page.find(open);
    ASSERT_NE(begin, std::string::npos);
    begin += open.size();
    auto end = page.find(close, begin);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(page.find(open, end), std::string::npos) << "a second inline script";
    const auto digest = sha256(std::string_view(page).substr(begin, end - begin));
    const std::string hash =
        "'sha256-" + base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
        "'";

    ASSERT_EQ(assets.script_hashes().size(), 1u);
    EXPECT_EQ(assets.script_hashes()[0], hash);
    EXPECT_EQ(assets.policy(),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                  hash + "; connect-src ipc: http://ipc.localhost; font-src 'self' data:");
    EXPECT_EQ(assets.policy().find("nonce"), std::string_view::npos);
}

TEST(ContentType, FromTheExtension) {
    struct Case {
        std::string_view path;
        std::string_view want;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-DErV4AIM.js", "text/javascript"},
        {"/assets/index-DH_1E4Ap.css", "text/css"},
        {"/assets/logo-256-abc.png", "image/png"},
        {"/assets/icon.svg", "image/svg+xml"},
        {"/assets/font.woff2", "font/woff2"},
        {"/assets/data.json", "application/json"},
        {"/assets/archive.tar.gz", "application/octet-stream"},
        {"/assets/noextension", "application/octet-stream"},
        {"/assets.d/noextension", "application/octet-stream"},
        {"/assets/index.JS", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.want) << c.path;
}

TEST(StyleNonce, FillsThePlaceholderOnly) {
    const std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\">x</style>";
    EXPECT_EQ(fill_style_nonce(page, "abc+/="), "<style nonce=\"abc+/=\">x</style>");
    EXPECT_EQ(fill_style_nonce("<p>no style</p>", "abc"), "<p>no style</p>");
}

}  // namespace
}  // namespace vorlo::app
