// Favourites with content identities, sidecar rules and the recoverable trash.
#include "backend/library/history_store.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/errors.h"
#include "common/file_text.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::library_png;
using backend::testing::put_image;

// Fixed clock in seconds; trash deletion times and the expiry check read it through the hook set
// in SetUp.
constexpr double kNow = 1'800'000'000.0;

class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output);
    // The lambda captures this, so changing now during a test moves the trash clock.
    set_trash_clock_for_tests([this] { return now; });
  }
  // Both hooks are process-wide, so they are reset after each test.
  void TearDown() override {
    set_trash_clock_for_tests({});
    set_restore_fault_for_tests({});
  }
  // Reads the sidecar as stored on disk, bypassing annotations_state and its handling of damaged
  // files.
  json annotations() { return json::parse(quorvel::test::read_file(output / ".quorvel-history.json")); }
  // Answers whether an image counts as a favourite the way file_annotation decides it from the
  // stored entry and the file's current status. When the stored identity matches by content but
  // not by status, a new identity is put into refreshed.
  bool favorite(const std::string& name, std::map<std::string, json>* refreshed_out = nullptr) {
    json state = annotations_state(output);
    std::map<std::string, json> refreshed;
    const bool result = file_annotation(output / name, state["images"], checked(output / name), refreshed);
    if (refreshed_out) *refreshed_out = refreshed;
    return result;
  }
  // Lists every entry in the output folder, temporary files included, for checks on leftovers.
  std::vector<std::string> sidecar_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(output)) names.push_back(e.path().filename());
    return names;
  }

  quorvel::test::TempDir dir;
  fs::path output = dir / "output";
  double now = kNow;
};

// is_library_name wants the exact prefix case, a non-empty part after it with no spaces or path
// parts, and a lowercase .png ending. Trash ids must be 32 lowercase hex digits.
TEST_F(HistoryStore, NamesPathsAndLinks) {
  EXPECT_TRUE(is_library_name("Quorvel_a-B_9.png"));
  for (const char* bad : {"Quorvel_.png", "quorvel_a.png", "Quorvel_a.PNG", "Quorvel_a b.png", "Quorvel_../a.png",
                          "Quorvel_a.png.png.", "x/Quorvel_a.png"}) {
    EXPECT_FALSE(is_library_name(bad)) << bad;
  }
  EXPECT_TRUE(is_trash_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_trash_id("0123456789ABCDEF0123456789abcdef"));
  put_image(output / "Quorvel_a_.png", library_png());
  fs::create_symlink(output / "Quorvel_a_.png", output / "Quorvel_link_.png");
  fs::create_directories(output / "Quorvel_dir_.png");
  EXPECT_NO_THROW(image_path(output, "Quorvel_a_.png"));
  // Turns each refusal into its message so the cases can be compared. A bad name, a symlink and a
  // directory each give their own validation message, while an absent file raises a filesystem
  // error.
  auto message = [&](const std::string& name) {
    try {
      image_path(output, name);
    } catch (const ValidationError& e) {
      return std::string(e.what());
    } catch (const fs::filesystem_error&) {
      return std::string("file error");
    }
    return std::string();
  };
  EXPECT_EQ(message("../Quorvel_a_.png"), "图片名称无效");
  EXPECT_EQ(message("Quorvel_link_.png"), "不允许符号链接或重解析点");
  EXPECT_EQ(message("Quorvel_dir_.png"), "文件类型无效");
  EXPECT_EQ(message("Quorvel_none_.png"), "file error");
  EXPECT_THROW(root_dir(dir / "missing"), ValidationError);
  // A link where a sidecar goes is never written through.
  fs::create_symlink(dir / "elsewhere.json", output / ".quorvel-history.json");
  // The refusal is a ValidationError, raised without the link's target being created.
  EXPECT_THROW(update_image(output, "Quorvel_a_.png", true), ValidationError);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));
}

// update_image changes only favorite in the image's entry and keeps the entry's other keys. It
// records a five-part identity whose last part is the SHA-256 hex of the bytes, and a string such
// as "yes" is refused.
TEST_F(HistoryStore, FavouriteUpdateKeepsOtherKeysAndRefusesNonBooleans) {
  put_image(output / "Quorvel_a_.png", library_png());
  quorvel::test::write_file(output / ".quorvel-history.json",
                            R"({"images":{"Quorvel_a_.png":{"note":"keep","favorite":false}},"other":1})");
  EXPECT_THROW(update_image(output, "Quorvel_a_.png", "yes"), ValidationError);
  update_image(output, "Quorvel_a_.png", true);
  const json entry = annotations()["images"]["Quorvel_a_.png"];
  EXPECT_EQ(entry["note"], "keep");
  EXPECT_EQ(entry["favorite"], true);
  EXPECT_EQ(entry["identity"].size(), 5u);
  EXPECT_EQ(entry["identity"][4], sha256_hex(library_png()));
  // favorite() agrees with the stored flag in both directions.
  EXPECT_TRUE(favorite("Quorvel_a_.png"));
  update_image(output, "Quorvel_a_.png", false);
  EXPECT_EQ(annotations()["images"]["Quorvel_a_.png"]["favorite"], false);
  EXPECT_FALSE(favorite("Quorvel_a_.png"));
}

// Favourites follow the content. An identity whose first, second and fourth parts differ but whose
// hash still matches keeps the favourite and yields exactly one refreshed identity.
TEST_F(HistoryStore, ACopiedFavouriteStaysAndItsIdentityIsRewrittenOnce) {
  put_image(output / "Quorvel_a_.png", library_png({{"k", "v"}}), 1'700'000'000);
  update_image(output, "Quorvel_a_.png", true);
  // The identity as another drive would have recorded it: other device and index, same bytes.
  json state = annotations();
  json& identity = state["images"]["Quorvel_a_.png"]["identity"];
  identity[0] = 4'000'000'000'000ULL;
  identity[1] = 18'000'000'000'000'000'000ULL;
  identity[3] = 1'600'000'000'000'000'001LL;
  quorvel::test::write_file(output / ".quorvel-history.json", state.dump());

  std::map<std::string, json> refreshed;
  EXPECT_TRUE(favorite("Quorvel_a_.png", &refreshed));
  ASSERT_EQ(refreshed.size(), 1u);
  // refresh_identities writes the new identity, whose first part is the file's current device,
  // into the sidecar.
  refresh_identities(output, refreshed);
  const json saved = annotations()["images"]["Quorvel_a_.png"]["identity"];
  EXPECT_EQ(saved, refreshed["Quorvel_a_.png"]);
  EXPECT_EQ(saved[0], checked(output / "Quorvel_a_.png").dev);
  // Once rewritten, the next check confirms it from the status alone.
  EXPECT_TRUE(favorite("Quorvel_a_.png", &refreshed));
  EXPECT_TRUE(refreshed.empty());

  // Same size, other bytes: no longer a favourite.
  std::string other = library_png({{"k", "w"}});
  ASSERT_EQ(other.size(), library_png({{"k", "v"}}).size());
  // The size is the same and the mtime 500 seconds later, but the bytes differ, so the favourite
  // is lost.
  put_image(output / "Quorvel_a_.png", other, 1'700'000'500);
  EXPECT_FALSE(favorite("Quorvel_a_.png"));
}

// Each damaged sidecar is read as an empty state: bad JSON, a top-level array, images that are not
// an object, or a key that is not UTF-8. It is moved aside under a .corrupt- name with its text
// intact and replaced by a fresh sidecar with empty images.
TEST_F(HistoryStore, ADamagedSidecarIsQuarantinedAndAnUnreadableOneLeftAlone) {
  put_image(output / "Quorvel_a_.png", library_png());
  for (const char* damaged : {"{broken", "[1,2]", R"({"images":[]})", "{\"images\":{\"\xff\":1}}"}) {
    // Earlier quarantined copies are removed so each case counts only its own.
    for (const auto& e : fs::directory_iterator(output)) {
      if (e.path().filename().string().starts_with(".quorvel-history.json.corrupt-")) fs::remove(e.path());
    }
    quorvel::test::write_file(output / ".quorvel-history.json", damaged);
    EXPECT_EQ(annotations_state(output), json({{"images", json::object()}})) << damaged;
    int quarantined = 0;
    for (const auto& name : sidecar_names()) {
      if (!name.starts_with(".quorvel-history.json.corrupt-")) continue;
      ++quarantined;
      // Only the length of the quarantine name is checked, because its tail varies between runs.
      EXPECT_EQ(name.size(), std::string(".quorvel-history.json.corrupt-20260101-120000-abcdef").size());
      EXPECT_EQ(quorvel::test::read_file(output / name), damaged);
    }
    EXPECT_EQ(quarantined, 1) << damaged;
    EXPECT_EQ(annotations(), json({{"images", json::object()}}));
  }
  // Something that is not a file is refused, never moved away.
  fs::remove(output / ".quorvel-history.json");
  // A directory at the sidecar path is refused with a ValidationError and left where it is.
  fs::create_directories(output / ".quorvel-history.json");
  EXPECT_THROW(annotations_state(output), ValidationError);
  EXPECT_TRUE(fs::is_directory(output / ".quorvel-history.json"));
}

// Deleting moves the image into the trash under a 32-hex id, with metadata giving its name,
// deletion time from the clock, annotation and identity. Restoring puts back the same bytes, the
// nanosecond mtime (123 ns here) and the favourite, and leaves the trash folder empty.
TEST_F(HistoryStore, TrashRoundTripKeepsBytesTimesAndFavourite) {
  const std::string bytes = library_png({{"prompt", "{}"}});
  put_image(output / "Quorvel_a_.png", bytes, 1'700'000'000, 123);
  update_image(output, "Quorvel_a_.png", true);
  const std::string id = delete_image(output, "Quorvel_a_.png");
  EXPECT_TRUE(is_trash_id(id));
  EXPECT_FALSE(fs::exists(output / "Quorvel_a_.png"));
  const json items = list_trash(output);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[0]["filename"], "Quorvel_a_.png");
  EXPECT_EQ(items[0]["deleted_at"], kNow);
  EXPECT_EQ(items[0]["annotation"], json({{"favorite", true}}));
  EXPECT_EQ(items[0]["identity"][4], sha256_hex(bytes));
  // trash_image_path resolves through the canonical output folder, so the expected path is built
  // from fs::canonical too.
  EXPECT_EQ(trash_image_path(output, id), fs::canonical(output) / ".quorvel-trash" / (id + ".png"));

  EXPECT_EQ(restore_image(output, id), "Quorvel_a_.png");
  EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_a_.png"), bytes);
  EXPECT_EQ(checked(output / "Quorvel_a_.png").mtime_ns, 1'700'000'000'000'000'123LL);
  EXPECT_TRUE(favorite("Quorvel_a_.png"));
  EXPECT_TRUE(list_trash(output).empty());
  EXPECT_TRUE(fs::is_empty(output / ".quorvel-trash"));
  // A second restore of the same id finds nothing, while a malformed id is a validation error.
  EXPECT_THROW(restore_image(output, id), NotFoundError);
  EXPECT_THROW(restore_image(output, "nope"), ValidationError);
}

// A cross-device error at the link step makes the restore copy instead. The copy keeps the mtime
// down to 77 ns, has a single link, and leaves no .restore- temporary file.
TEST_F(HistoryStore, WithoutHardLinksTheRestoreCopies) {
  const std::string bytes = library_png({{"a", "b"}});
  put_image(output / "Quorvel_a_.png", bytes, 1'700'000'000, 77);
  const std::string id = delete_image(output, "Quorvel_a_.png");
  set_restore_fault_for_tests([](std::string_view step) {
    return step == "link" ? std::make_error_code(std::errc::cross_device_link) : std::error_code();
  });
  EXPECT_EQ(restore_image(output, id), "Quorvel_a_.png");
  EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_a_.png"), bytes);
  EXPECT_EQ(checked(output / "Quorvel_a_.png").mtime_ns, 1'700'000'000'000'000'077LL);
  EXPECT_EQ(fs::hard_link_count(output / "Quorvel_a_.png"), 1u);
  EXPECT_TRUE(list_trash(output).empty());
  for (const auto& name : sidecar_names()) EXPECT_FALSE(name.starts_with(".restore-")) << name;
}

// Six steps are failed in turn, once with hard links and once forced to copy. After each failure
// the image must be whole in the live folder or the trash. A retry without faults, needed only
// while the trashed copy remains, must then bring it back with its favourite.
TEST_F(HistoryStore, AFailureAtAnyRestoreStepLosesNothingAndARetryCompletes) {
  const std::string bytes = library_png({{"x", "1"}});
  for (const bool copy : {false, true}) {
    for (const char* failing : {"link", "copy", "move", "annotate", "remove_trashed", "remove_metadata"}) {
      SCOPED_TRACE(std::string(failing) + (copy ? " (copy)" : ""));
      put_image(output / "Quorvel_a_.png", bytes, 1'700'000'000);
      update_image(output, "Quorvel_a_.png", true);
      const std::string id = delete_image(output, "Quorvel_a_.png");
      set_restore_fault_for_tests([&](std::string_view step) {
        if (step == failing) return std::make_error_code(std::errc::io_error);
        if (copy && step == "link") return std::make_error_code(std::errc::cross_device_link);
        return std::error_code();
      });
      // Any exception from the failed step is ignored; only the state on disk is checked.
      try {
        restore_image(output, id);
      } catch (const std::exception&) {
      }
      // The image is whole in one place or the other.
      const bool back = fs::exists(output / "Quorvel_a_.png");
      const bool trashed = fs::exists(output / ".quorvel-trash" / (id + ".png"));
      EXPECT_TRUE(back || trashed);
      if (back) {
        EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_a_.png"), bytes);
      }
      if (trashed) {
        EXPECT_EQ(quorvel::test::read_file(output / ".quorvel-trash" / (id + ".png")), bytes);
      }
      set_restore_fault_for_tests({});
      // When the trashed file is already gone, no retry is made and the image must already be
      // back.
      if (trashed) {
        EXPECT_EQ(restore_image(output, id), "Quorvel_a_.png");
      }
      EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_a_.png"), bytes);
      EXPECT_TRUE(favorite("Quorvel_a_.png"));
      EXPECT_TRUE(list_trash(output).empty());
      fs::remove(output / "Quorvel_a_.png");
    }
  }
}

// A restore refuses a name taken by different bytes and keeps the trash entry. The same bytes
// count as its own half-finished copy, so the restore completes. A dangling symlink also holds the
// name.
TEST_F(HistoryStore, ATakenNameIsAConflictUnlessItIsTheSameImage) {
  const std::string bytes = library_png({{"x", "1"}});
  put_image(output / "Quorvel_a_.png", bytes);
  const std::string id = delete_image(output, "Quorvel_a_.png");
  put_image(output / "Quorvel_a_.png", library_png({{"x", "2"}}));
  EXPECT_THROW(restore_image(output, id), ConflictError);
  EXPECT_EQ(list_trash(output).size(), 1u);
  // A copy of the same bytes (a restore cut short) lets the restore finish.
  put_image(output / "Quorvel_a_.png", bytes);
  EXPECT_EQ(restore_image(output, id), "Quorvel_a_.png");
  EXPECT_TRUE(list_trash(output).empty());
  // A dangling link holds the name too.
  const std::string id2 = delete_image(output, "Quorvel_a_.png");
  fs::create_symlink(dir / "gone.png", output / "Quorvel_a_.png");
  EXPECT_THROW(restore_image(output, id2), ConflictError);
  EXPECT_TRUE(fs::exists(output / ".quorvel-trash" / (id2 + ".png")));
}

// A restore can stop after the file is back but before the sidecar is updated. If the live file is
// a hard link to the trashed file or a byte-identical copy, list_trash finishes the job: the trash
// files go and the favourite is applied again. Different bytes leave the trash entry and the live
// file alone.
TEST_F(HistoryStore, TheTrashListingFinishesARestoreCutShort) {
  // A restore killed after putting the file back leaves the image in both places.
  const std::string bytes = library_png({{"x", "1"}});
  struct Case {
    std::string how;
    bool finished;
  };
  const Case cases[] = {{"link", true}, {"copy", true}, {"other bytes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    put_image(output / "Quorvel_a_.png", bytes, 1'700'000'000);
    update_image(output, "Quorvel_a_.png", true);
    const std::string id = delete_image(output, "Quorvel_a_.png");
    const fs::path trashed = output / ".quorvel-trash" / (id + ".png");
    // Resets the sidecar so the favourite can only come back through the listing.
    quorvel::test::write_file(output / ".quorvel-history.json", R"({"images":{}})");  // not re-applied yet
    if (c.how == "link") fs::create_hard_link(trashed, output / "Quorvel_a_.png");
    if (c.how == "copy") put_image(output / "Quorvel_a_.png", bytes, 1'700'000'000);
    if (c.how == "other bytes") put_image(output / "Quorvel_a_.png", library_png({{"x", "2"}}));
    const std::string live = quorvel::test::read_file(output / "Quorvel_a_.png");

    EXPECT_EQ(list_trash(output).size(), c.finished ? 0u : 1u);
    EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_a_.png"), live);
    EXPECT_EQ(fs::exists(trashed), !c.finished);
    EXPECT_EQ(fs::exists(output / ".quorvel-trash" / (id + ".json")), !c.finished);
    EXPECT_EQ(favorite("Quorvel_a_.png"), c.finished);
    // The listing without cleaning (the board and image checks) changes nothing.
    EXPECT_EQ(trash_entries(output, false).size(), c.finished ? 0u : 1u);
    // Cleanup between cases empties the trash and removes the live file.
    empty_trash(output);
    fs::remove(output / "Quorvel_a_.png");
  }
}

// The listing removes .restore- and .image- temporary files aged 120 seconds, keeps one aged 10
// seconds as possibly still in use, and leaves other prefixes alone. The age limit therefore lies
// between 10 and 120 seconds.
TEST_F(HistoryStore, TheTrashListingRemovesLeftoversOfCutRestoresAndReplacements) {
  struct Case {
    std::string name;
    double age;
    bool kept;
  };
  const Case cases[] = {
      {".restore-00aa.tmp", 120, false},
      {".image-00bb.tmp", 120, false},
      {".image-00cc.tmp", 10, true},   // may still be written
      {".other-00dd.tmp", 120, true},  // not ours
  };
  // The mtime is set back from the fixed clock, so ages are measured against now rather than the
  // real time.
  for (const Case& c : cases) put_image(output / c.name, "x", static_cast<long long>(kNow - c.age));
  list_trash(output);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(output / c.name), c.kept) << c.name;
}

// Image a is deleted at kNow and image b one second later. Half a second before the retention
// period ends both are kept. At exactly the period, a is due: trash_entries without cleaning still
// reports both, and only list_trash removes a's image and metadata.
TEST_F(HistoryStore, TrashEntriesExpireAfterExactlyThirtyDays) {
  put_image(output / "Quorvel_a_.png", library_png());
  put_image(output / "Quorvel_b_.png", library_png());
  const std::string old_id = delete_image(output, "Quorvel_a_.png");
  now += 1;
  delete_image(output, "Quorvel_b_.png");
  now = kNow + kTrashRetentionSeconds - 0.5;
  EXPECT_EQ(list_trash(output).size(), 2u);
  EXPECT_EQ(trash_entries(fs::canonical(output), false).size(), 2u);
  now = kNow + kTrashRetentionSeconds;
  EXPECT_EQ(trash_entries(fs::canonical(output), false).size(), 2u);  // listing without cleaning
  const json items = list_trash(output);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["filename"], "Quorvel_b_.png");
  EXPECT_FALSE(fs::exists(output / ".quorvel-trash" / (old_id + ".png")));
  EXPECT_FALSE(fs::exists(output / ".quorvel-trash" / (old_id + ".json")));
}

// Metadata that names no image file is deleted as an orphan. Metadata with a bad filename or a
// non-numeric deleted_at is skipped, so only the real entry is listed.
TEST_F(HistoryStore, TrashListingSkipsBadMetadataAndDropsOrphans) {
  put_image(output / "Quorvel_a_.png", library_png());
  const std::string id = delete_image(output, "Quorvel_a_.png");
  const fs::path trash = output / ".quorvel-trash";
  const std::string orphan(32, 'a'), bad(32, 'b'), boolean(32, 'c');
  quorvel::test::write_file(trash / (orphan + ".json"), R"({"filename":"Quorvel_x_.png","deleted_at":1})");
  quorvel::test::write_file(trash / (bad + ".json"), R"({"filename":"../x.png","deleted_at":1})");
  quorvel::test::write_file(trash / (bad + ".png"), "x");
  quorvel::test::write_file(trash / (boolean + ".json"), R"({"filename":"Quorvel_x_.png","deleted_at":true})");
  quorvel::test::write_file(trash / (boolean + ".png"), "x");
  const json items = list_trash(output);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_FALSE(fs::exists(trash / (orphan + ".json")));
  EXPECT_TRUE(fs::exists(trash / (bad + ".json")));
  // The bad-name entry stays on disk but its id is not found, while a non-hex id is a validation
  // error.
  EXPECT_THROW(trash_image_path(output, bad), NotFoundError);
  EXPECT_THROW(trash_image_path(output, "x"), ValidationError);
}

// The prune hook runs once per delete and once per emptying that removed something. empty_trash
// returns how many entries it removed, first 2 and then 0.
TEST_F(HistoryStore, EmptyingCountsAndCallsThePruneHook) {
  int prunes = 0;
  set_library_prune_hook([&] { ++prunes; });
  put_image(output / "Quorvel_a_.png", library_png());
  put_image(output / "Quorvel_b_.png", library_png());
  delete_image(output, "Quorvel_a_.png");
  delete_image(output, "Quorvel_b_.png");
  EXPECT_EQ(prunes, 2);
  EXPECT_EQ(empty_trash(output), 2);
  EXPECT_EQ(prunes, 3);
  EXPECT_EQ(empty_trash(output), 0);
  EXPECT_EQ(prunes, 3);
  EXPECT_TRUE(fs::is_empty(output / ".quorvel-trash"));
  set_library_prune_hook({});
  // With the hook cleared, deleting an image that no longer exists throws a filesystem error.
  EXPECT_THROW(delete_image(output, "Quorvel_a_.png"), fs::filesystem_error);
}

// replace_image writes new bytes under the name, and the favourite survives the changed content. A
// new library name is created and a non-library name is refused. No .image- temporary file is left
// behind.
TEST_F(HistoryStore, ReplacingAnImageKeepsItsFavourite) {
  put_image(output / "Quorvel_a_.png", library_png({{"v", "1"}}));
  update_image(output, "Quorvel_a_.png", true);
  replace_image(output, "Quorvel_a_.png", library_png({{"v", "edited"}}));
  EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_a_.png"), library_png({{"v", "edited"}}));
  EXPECT_TRUE(favorite("Quorvel_a_.png"));
  replace_image(output, "Quorvel_new_.png", "bytes");
  EXPECT_EQ(quorvel::test::read_file(output / "Quorvel_new_.png"), "bytes");
  EXPECT_THROW(replace_image(output, "bad.png", "x"), ValidationError);
  for (const auto& name : sidecar_names()) EXPECT_FALSE(name.starts_with(".image-")) << name;
}

}  // namespace
}  // namespace quorvel::backend::assets
