// The download folder setting and saves into it: library copies and raw bodies.
#include "backend/library/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/imaging/png_srgb.h"
#include "backend/library/download_names.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::library_png;

// Active folders are set to comfy and its output, so copies come from that output folder. config,
// output and the download folder are created empty.
class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config);
    fs::create_directories(output);
    fs::create_directories(folder);
    engine::set_active_folders({(dir / "comfy").string(), output.string()});
  }
  // Points the settings at `folder` and switches them on; saves fail before this is called.
  void enable() { save_download_settings(config, {{"download_dir", folder.string()}, {"enabled", true}}); }
  std::string error_of(const Response& r) { return json::parse(r.body).value("error", ""); }

  // A raw save whose body arrives in pieces of `piece` bytes.
  Response raw_save(std::uint64_t size, const std::string& name, bool with_length = true) {
    Request request;
    request.method = "POST";
    if (with_length) request.headers.emplace("Content-Length", std::to_string(size));
    request.headers.emplace("X-Download-Filename", name);
    // Feeds the body in 1 MiB pieces of 'z' and reports failure as soon as the sink refuses a
    // piece.
    request.read_body_to = [size](std::size_t limit, const Request::BodySink& sink) {
      const std::string piece(1 << 20, 'z');
      for (std::uint64_t sent = 0; sent < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
        if (sent + n > limit + 1) return false;  // the connection stops reading past the limit
        if (!sink(std::string_view(piece.data(), n))) return false;
        sent += n;
      }
      return true;
    };
    return handle_save_download(request, config);
  }

  quorvel::test::TempDir dir;
  fs::path config = dir / "config";
  fs::path output = dir / "comfy/output";
  fs::path folder = dir / "downloads";
};

TEST_F(DownloadFolder, SettingsRules) {
  // An empty download_dir is refused.
  EXPECT_THROW(save_download_settings(config, {{"download_dir", ""}, {"enabled", true}}), ValidationError);
  try {
    save_download_settings(config, {{"download_dir", "relative/place"}});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "请选择完整的绝对路径");
  }
  // A missing last folder is created, and the stored path is its canonical form. A path whose
  // parent is also missing ("no/such/place") is refused.
  const DownloadSettings made = save_download_settings(config, {{"download_dir", (folder / "new").string()}, {"enabled", true}});
  EXPECT_TRUE(fs::is_directory(folder / "new"));
  EXPECT_TRUE(made.enabled);
  EXPECT_EQ(read_download_settings(config).download_dir, fs::canonical(folder / "new").string());
  EXPECT_THROW(save_download_settings(config, {{"download_dir", (dir / "no/such/place").string()}}), ValidationError);

  Request lan;
  lan.is_lan = true;
  // A LAN request with no settings file gets switched off, an empty folder and lan_client true.
  EXPECT_EQ(json::parse(handle_get_download_settings(lan, config).body),
            (json{{"enabled", false}, {"download_dir", ""}, {"lan_client", true}}));
}

TEST_F(DownloadFolder, LibraryCopyGetsTheSrgbChunkAndAFreeName) {
  quorvel::test::write_file(output / "Quorvel_create_1.png", library_png());
  // Copying before the folder is switched on is refused.
  EXPECT_THROW(copy_output_to_download_dir(config, output, "Quorvel_create_1.png", "", "a/b:c?.png"), ValidationError);
  enable();
  const fs::path first = copy_output_to_download_dir(config, output, "Quorvel_create_1.png", "", "a/b:c?.png");
  const fs::path second = copy_output_to_download_dir(config, output, "Quorvel_create_1.png", "", "a/b:c?.png");
  EXPECT_EQ(first.filename(), "a_b_c_.png");
  EXPECT_EQ(second.filename(), "a_b_c_ (1).png");
  // The copy's bytes are the library PNG after ensure_png_srgb, not the raw file.
  EXPECT_EQ(quorvel::test::read_file(first), ensure_png_srgb(library_png()));
  // A subfolder named ".QUORVEL-TRASH" is refused, as is a file that does not exist.
  EXPECT_THROW(copy_output_to_download_dir(config, output, "x.png", ".QUORVEL-TRASH", ""), ValidationError);
  EXPECT_THROW(copy_output_to_download_dir(config, output, "missing.png", "", ""), ValidationError);
}

TEST_F(DownloadFolder, RawBodiesFromOneByteTo300MiB) {
  enable();
  // Exactly kMaxRawDownload bytes are accepted, and the .exe name is saved as report.png.
  const Response ok = raw_save(kMaxRawDownload, "report.exe");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(fs::file_size(folder / "report.png"), kMaxRawDownload);
  // One byte too many is refused from Content-Length before reading. Without the header the
  // overrun is caught while streaming (400), and a zero-byte body is refused too.
  EXPECT_EQ(error_of(raw_save(kMaxRawDownload + 1, "big.png")), "下载文件大小无效或超出限制");
  EXPECT_EQ(raw_save(kMaxRawDownload + 1, "big.png", false).status, 400);  // no length: counted while streaming
  EXPECT_EQ(error_of(raw_save(0, "empty.png")), "下载文件大小无效或超出限制");
  fs::remove(folder / "report.png");
  // Once the one good save is removed the folder must be empty, so the refused saves left no
  // partial files behind.
  for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(DownloadFolder, TheSettingsReplySaysWhenASwitchedOnFolderIsGone) {
  const fs::path chosen = fs::canonical(folder);
  // What the file says and whether the folder is there → the reply's `enabled` and `folder_missing`.
  const struct {
    bool enabled;
    bool present;
    bool reply_enabled;
    bool missing;
  } cases[] = {
      {true, true, true, false},
      {true, false, false, true},
      {false, true, false, false},
      {false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << ", present " << c.present);
    // The folder is made and then removed when needed, so each case starts from a known state
    // whatever the previous case left.
    fs::create_directories(chosen);
    if (!c.present) fs::remove_all(chosen);
    quorvel::test::write_file(config / std::string(kDownloadSettingsFile),
                              json{{"download_dir", chosen.string()}, {"enabled", c.enabled}}.dump());
    Request request;
    EXPECT_EQ(json::parse(handle_get_download_settings(request, config).body),
              (json{{"download_dir", chosen.string()}, {"enabled", c.reply_enabled}, {"folder_missing", c.missing}, {"lan_client", false}}));
  }
  // The gone folder is what a save then hears about.
  quorvel::test::write_file(config / std::string(kDownloadSettingsFile), json{{"download_dir", chosen.string()}, {"enabled", true}}.dump());
  // A save into a switched-on but missing folder gets the message telling the user to pick the
  // folder again.
  EXPECT_EQ(error_of(raw_save(4, "a.png")), "默认下载目录不存在，请在「设置 → 文件位置」中重新选择");
}

TEST_F(DownloadFolder, AFolderDeletedDuringTheSaveIsNamedAsGone) {
  quorvel::test::write_file(output / "Quorvel_create_1.png", library_png());
  enable();
  // Deleted with what it held just before the finished file would take its name.
  set_place_hook_for_tests([&](const fs::path&) { fs::remove_all(folder); });
  // The hook deletes the folder right before the finished file would take its name, and the save
  // reports the folder as gone.
  EXPECT_EQ(error_of(raw_save(4, "a.png")), kDownloadFolderGone);
  fs::create_directories(folder);
  // The folder is recreated but the hook is still set, so the library copy also loses its folder
  // and fails the same way.
  try {
    copy_output_to_download_dir(config, output, "Quorvel_create_1.png", "", "b.png");
    ADD_FAILURE() << "saved into a deleted folder";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.what(), kDownloadFolderGone);
  }
  set_place_hook_for_tests(nullptr);
}

TEST_F(DownloadFolder, AFolderGoneBeforeTheSaveOpensItsFileIsNamedAsGone) {
  // The folder answered as the download folder, then deleted before the save's file is opened.
  enable();
  fs::remove_all(folder);
  bool filled = false;
  try {
    // The fill callback would set `filled`; it stays false, so the gone folder is reported before
    // any content is written.
    save_into_folder(folder, "a.png", [&](const auto&) { return filled = true; });
    ADD_FAILURE() << "saved into a deleted folder";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.what(), kDownloadFolderGone);
  }
  EXPECT_FALSE(filled);
}

}  // namespace
}  // namespace quorvel::backend::assets
