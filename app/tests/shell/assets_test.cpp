/*
 * Checks how brotli-compressed rows of a page path and its bytes become an in-memory table, and
 * how request paths are then answered from it. Two ways in are used: decode, which can fail and
 * then carries an error text, and from_files, which takes plain bytes and so lets the lookup rule
 * be tested without compression. The last test runs the same decode and lookup on the table built
 * into the program.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

std::vector<std::uint8_t> squeeze(const std::string& text) {
  // The encoder reads size as the room in out and writes the compressed length back into it. The
  // buffer is cut to that length below, or decode would be handed stray bytes after the stream.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(PageAssets, DecodesEveryRowOfTheTable) {
  auto index = squeeze("<!doctype html><title>Kivo</title>");
  // A run of equal bytes compresses to a tiny row, so the decoded length cannot be guessed from
  // the row's length.
  auto script = squeeze(std::string(200000, 'x'));
  AssetRow rows[] = {{"/index.html", index}, {"/assets/main-Ab3_x-9z.js", script}};
  auto assets = PageAssets::decode(rows);
  ASSERT_TRUE(assets) << assets.error();
  EXPECT_EQ(assets->size(), 2u);
  EXPECT_EQ(assets->lookup("/index.html")->bytes, "<!doctype html><title>Kivo</title>");
  EXPECT_EQ(assets->lookup("/assets/main-Ab3_x-9z.js")->bytes.size(), 200000u);
  EXPECT_EQ(assets->lookup("/assets/main-Ab3_x-9z.js")->content_type, "text/javascript");
}

TEST(PageAssets, NamesTheRowThatDoesNotDecode) {
  auto good = squeeze("ok");
  auto cut = squeeze(std::string(5000, 'y'));
  // Half a stream starts well but never ends, so looking for bad bytes alone would not catch it.
  // The good row in front makes the error name the second path.
  cut.resize(cut.size() / 2);
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  AssetRow truncated[] = {{"/index.html", good}, {"/assets/styles-12345678.css", cut}};
  auto a = PageAssets::decode(truncated);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("/assets/styles-12345678.css"), std::string::npos) << a.error();
  AssetRow broken[] = {{"/favicon.ico", garbage}};
  EXPECT_FALSE(PageAssets::decode(broken));
  AssetRow twice[] = {{"/index.html", good}, {"/index.html", good}};
  EXPECT_FALSE(PageAssets::decode(twice));
}

TEST(PageAssets, LooksPathsUpByThePageRule) {
  auto assets = PageAssets::from_files({{"/index.html", "main"},
                                        {"/recording-bar.html", "bar"},
                                        {"/docs/index.html", "docs"},
                                        {"/kivo-icon.svg", "<svg/>"}});
  // A path may match as it stands, with .html added or with /index.html added; failing that, the
  // main page is answered. So /docs finds /docs/index.html, while /docs/ and the wrongly cased
  // /Index.html fall back to main.
  struct Case {
    const char* path;
    const char* served;
  } cases[] = {
      {"/", "main"},           {"", "main"},          {"/index.html", "main"},         {"/recording-bar.html", "bar"},
      {"/recording-bar", "bar"}, {"/docs", "docs"},   {"/docs/", "main"},              {"/settings", "main"},
      {"/assets/gone.js", "main"}, {"/kivo-icon.svg", "<svg/>"}, {"/Index.html", "main"},
  };
  for (const auto& c : cases) {
    auto* f = assets.lookup(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->bytes, c.served) << c.path;
  }
  // Without files there is no main page to fall back on, so lookup can return null.
  EXPECT_EQ(PageAssets::from_files({}).lookup("/"), nullptr);
}

TEST(PageAssets, GivesContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/styles-abcdefgh.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/styles-abcdefgh.css"), "text/css");
  EXPECT_EQ(content_type_for("/kivo-wordmark.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/favicon.ico"), "image/x-icon");
  // The dot belongs to a folder, not to the file name, so the generic binary type is the answer.
  EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(PageAssets, TheBuiltTableDecodesAndServesTheMainPage) {
  auto assets = PageAssets::decode(embedded_asset_table());
  ASSERT_TRUE(assets) << assets.error();
  auto* index = assets->lookup("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_NE(index->bytes.find("<title>Kivo</title>"), std::string::npos);
}

}  // namespace
}  // namespace kivo::shell
