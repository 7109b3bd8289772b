// Archives of library images, read back with libzip.
#include "backend/library/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/imaging/png_srgb.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/library/downloads.h"
#include "backend/library/download_names.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using backend::testing::library_png;
using backend::testing::put_image;

// Image i is written with modification time kDate + i, so entry 1 is expected to carry kDate + 1.
constexpr long long kDate = 1'700'000'000;

// Reads the whole built archive from offset 0. The const_cast is there because read_at is not
// const, and the EXPECT checks that every byte came back.
std::string read_all(const platform::File& file, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::error_code ec;
  EXPECT_EQ(const_cast<platform::File&>(file).read_at(bytes.data(), size, 0, ec), size);
  return bytes;
}

// The images are written into output, and build_archive works in cache. make writes count PNGs
// with distinct names and times, and returns the names in order.
class Archive : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(output); }
  std::vector<std::string> make(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back("Quorvel_create_" + std::to_string(i) + ".png");
      put_image(output / names.back(), library_png(), kDate + i);
    }
    return names;
  }
  quorvel::test::TempDir dir;
  fs::path output = dir / "output";
  fs::path cache = dir / "cache";
};

TEST_F(Archive, StoredEntriesInOrderWithDatesAndSrgb) {
  // 12 and 150 test the width of the entry numbers: 12 needs two digits ("01"), 150 needs three
  // ("001"), and the last entry is the count itself.
  for (const int count : {12, 150}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> names = make(count);
    BuiltArchive built = build_archive(output, cache, names, "2026-01-02-030405");
    const std::string bytes = read_all(built.file, built.size);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_get_num_entries(zip, 0), count);
    const std::string padded_one = count == 12 ? "01" : "001";
    const std::string padded_last = std::to_string(count);
    EXPECT_STREQ(zip_get_name(zip, 0, 0), ("quorvel-2026-01-02-030405-" + padded_one + ".png").c_str());
    EXPECT_STREQ(zip_get_name(zip, count - 1, 0), ("quorvel-2026-01-02-030405-" + padded_last + ".png").c_str());
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(zip, 1, 0, &st), 0);
    // Entries are stored without compression.
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
    // DOS times keep only even seconds, so halving both sides with integer division compares them
    // at two-second resolution.
    EXPECT_EQ(st.mtime / 2, (kDate + 1) / 2);  // DOS dates count in two-second steps
    // An entry holds the sRGB-tagged form of the image, not its bytes as written.
    const std::string expected = ensure_png_srgb(library_png());
    EXPECT_EQ(st.size, expected.size());
    std::string content(st.size, '\0');
    zip_file_t* entry = zip_fopen_index(zip, 1, 0);
    ASSERT_EQ(zip_fread(entry, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(entry);
    EXPECT_EQ(content, expected);
    zip_close(zip);
    // The archive is read through its open handle, and the cache folder must be empty afterwards.
    for (const auto& item : fs::directory_iterator(cache)) ADD_FAILURE() << "left behind: " << item.path();
  }
}

TEST_F(Archive, Refusals) {
  const std::vector<std::string> names = make(2);
  // Returns the ValidationError message, or "built" when nothing is refused.
  const auto refused = [&](const std::vector<std::string>& list) {
    try {
      build_archive(output, cache, list, "2026-01-02-030405");
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
    return std::string("built");
  };
  EXPECT_EQ(refused({}), "请选择 1 至 1000 张图片");
  EXPECT_EQ(refused({"../x.png"}), "图片名称无效");
  EXPECT_EQ(refused({names[0], names[0]}), "图片列表存在重复项");
  EXPECT_EQ(refused({"Quorvel_create_missing.png"}), "部分图片不存在或无法读取，请刷新后重试");
  // A symlink to an existing image is refused like a missing file.
  fs::create_symlink(output / names[0], output / "Quorvel_create_link.png");
  EXPECT_EQ(refused({"Quorvel_create_link.png"}), "部分图片不存在或无法读取，请刷新后重试");
  // Sparse files: 2 GiB in size, nothing on the disk.
  for (const char* name : {"Quorvel_create_big1.png", "Quorvel_create_big2.png"}) {
    quorvel::test::write_file(output / name, "");
    // Two sparse files of 1.1 billion bytes each add up to 2.2 billion, over the limit, without
    // using disk space.
    fs::resize_file(output / name, 1'100'000'000);
  }
  EXPECT_EQ(refused({"Quorvel_create_big1.png", "Quorvel_create_big2.png"}), "所选图片超过 2 GB，请分批下载");
}

TEST_F(Archive, TheStampIsFourTwoTwoAndSixDigits) {
  const std::vector<std::string> names = make(1);
  engine::set_active_folders({(dir / "comfy").string(), output.string()});
  // A stamp must be a string of 4, 2 and 2 digits and then 6 digits, joined by hyphens. null is
  // accepted. Full-width digits, numbers, wrong separators and megabyte strings all get the same
  // 400.
  const struct {
    nlohmann::json stamp;
    int status;
  } cases[] = {
      {"2026-01-02-030405", 200},
      {nullptr, 200},
      {"2026-1-02-030405", 400},
      {"2026-01-02-03040", 400},
      {"2026-01-02-0304051", 400},
      {"2026/01/02-030405", 400},
      {"2026-01-02-03040a", 400},
      {"\uff12026-01-02-030405", 400},
      {"", 400},
      {20260102, 400},
      {std::string(1 << 20, '1'), 400},
      {"2026-01-02-" + std::string(1 << 20, '1'), 400},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "POST";
    r.json = {{"filenames", names}, {"download_stamp", c.stamp}};
    const Response reply = handle_archive(r, cache, dir / "config");
    // The dump is cut to 40 characters so the megabyte stamps do not flood the output.
    EXPECT_EQ(reply.status, c.status) << c.stamp.dump().substr(0, 40);
    if (c.status == 400) {
      EXPECT_EQ(nlohmann::json::parse(reply.body)["error"], "下载时间戳无效");
    }
  }
}

// The entries of a streamed ZIP reply.
zip_int64_t entries_of(const Response& reply) {
  std::string bytes;
  // Every streamed piece is appended, and returning true keeps the stream going.
  reply.stream([&](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  // -1 means the bytes are not a ZIP archive.
  if (!zip) return -1;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  zip_close(zip);
  return count;
}

// Two builds may run at once. The hook holds both, so a third request must be refused with 409
// before it takes a place.
TEST_F(Archive, AThirdRequestWhileTwoBuildIsBusy) {
  const std::vector<std::string> names = make(3);
  engine::set_active_folders({(dir / "comfy").string(), output.string()});
  const auto request = [&] {
    Request r;
    r.method = "POST";
    r.json = {{"filenames", names}, {"download_stamp", "2026-01-02-030405"}};
    return r;
  };
  const auto archive = [&] {
    Request r = request();
    return handle_archive(r, cache, dir / "config");
  };
  // Each build that takes a place waits at the gate until the test opens it.
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
  set_archive_build_hook_for_tests([&] {
    std::unique_lock guard(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  });
  Response first, second;
  std::thread a([&] { first = archive(); });
  std::thread b([&] { second = archive(); });
  {
    std::unique_lock guard(lock);
    // Waits up to 60 s for both builds to reach the hook. On a timeout it opens the gate, so the
    // threads end before the assertion returns.
    const bool both = changed.wait_for(guard, std::chrono::seconds(60), [&] { return waiting == 2; });
    if (!both) open = true;  // let the threads go so the test can end
    changed.notify_all();
    ASSERT_TRUE(both) << "two builds never ran side by side";
  }
  const Response third = archive();
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(nlohmann::json::parse(third.body)["error"], "正在打包其他图片，请稍后重试");
  {
    std::lock_guard guard(lock);
    // Still 2, so the refused request never reached the hook.
    EXPECT_EQ(waiting, 2);  // the refused request built nothing
    open = true;
  }
  changed.notify_all();
  a.join();
  b.join();
  for (const Response* reply : {&first, &second}) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "application/zip");
    EXPECT_EQ(entries_of(*reply), 3);
  }
  // Refused, failed and finished requests give their places back.
  Request missing = request();
  missing.json["filenames"] = {"Quorvel_create_missing.png"};
  EXPECT_EQ(handle_archive(missing, cache, dir / "config").status, 400);
  const Response after = archive();
  EXPECT_EQ(after.status, 200);
  // The missing-file request reached the hook too, making 3, and then failed; the next build makes
  // 4. The places were given back, since neither was refused with 409.
  EXPECT_EQ(waiting, 4);
  // Cleared so that later tests are not gated.
  set_archive_build_hook_for_tests(nullptr);
}

// A folder that takes no new file, whoever runs the test: permission bits stop a user, while
// root is stopped only by a file system that makes no files (sysfs). Nothing when there is none.
std::optional<fs::path> folder_taking_no_file(const fs::path& scratch) {
  fs::path folder = "/sys/kernel";
  // A non-root user is stopped by a folder with read and execute bits only. Root ignores those
  // bits, so /sys/kernel is used instead.
  if (::geteuid() != 0) {
    folder = scratch;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const fs::path probe = folder / ".quorvel-probe";
  // O_EXCL makes a new probe file. If it is created, the folder takes files, so the probe is
  // removed and nothing is returned.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
  }
  return folder;
}

TEST_F(Archive, SavedIntoTheDownloadFolderAFailedWriteAnswersAsEverySave) {
  const std::vector<std::string> names = make(2);
  engine::set_active_folders({(dir / "comfy").string(), output.string()});
  const fs::path config = dir / "config";
  const fs::path downloads = dir / "downloads";
  fs::create_directories(config);
  fs::create_directories(downloads);
  // save_to_default writes the archive into the configured download folder as quorvel-<stamp>.zip.
  // The error text is returned, or "saved" when there is none.
  const auto save = [&] {
    Request r;
    r.method = "POST";
    r.json = {{"filenames", names}, {"download_stamp", "2026-01-02-030405"}, {"save_to_default", true}};
    const Response reply = handle_archive(r, cache, config);
    return std::pair(reply.status, nlohmann::json::parse(reply.body).value("error", std::string("saved")));
  };
  save_download_settings(config, {{"download_dir", downloads.string()}, {"enabled", true}});
  EXPECT_EQ(save(), std::pair(200, std::string("saved")));
  EXPECT_TRUE(fs::exists(downloads / "quorvel-2026-01-02-030405.zip"));
  fs::remove_all(downloads);
  EXPECT_EQ(save(), std::pair(400, std::string("默认下载目录不存在，请在「设置 → 文件位置」中重新选择")));
  // Deleted while the archive was packed into it: the same answer.
  fs::create_directories(downloads);
  // The hook removes the folder just before the archive is placed, giving the same 400 as a folder
  // missing from the start.
  set_place_hook_for_tests([&](const fs::path&) { fs::remove_all(downloads); });
  EXPECT_EQ(save(), std::pair(400, std::string("默认下载目录不存在，请在「设置 → 文件位置」中重新选择")));
  set_place_hook_for_tests(nullptr);

  const auto refusing = folder_taking_no_file(dir / "refusing");
  if (!refusing) GTEST_SKIP() << "no folder here refuses new files";
  save_download_settings(config, {{"download_dir", refusing->string()}, {"enabled", true}});
  // A folder that refuses the file gives kDownloadSaveFailed.
  EXPECT_EQ(save(), std::pair(400, std::string(kDownloadSaveFailed)));
  std::error_code ec;  // a user's refusing folder is made removable again; root's is sysfs
  // The bits are given back so the temporary folder can be removed. Any failure is ignored through
  // ec.
  fs::permissions(dir / "refusing", fs::perms::owner_all, ec);
}

TEST(ArchiveNames, PadsToTheCount) {
  // Numbers have at least two digits (count 9 gives "01") and widen with the count (1000 gives
  // "0007"). The extension is lowercased.
  EXPECT_EQ(archive_entry_name("s", 1, 9, "a.PNG"), "quorvel-s-01.png");
  EXPECT_EQ(archive_entry_name("s", 7, 1000, "a.png"), "quorvel-s-0007.png");
}

}  // namespace
}  // namespace quorvel::backend::assets
