// Model substitutes: name keys and scores, the substitute check, candidates, the annotation,
// the graph rewrite with its similar-name map, and the engine's lists through the stand-in.
#include "backend/models/model_aliases.h"

#include <gtest/gtest.h>

#include <memory>

#include "backend/engine/engine_client.h"
#include "backend/engine/engine_fixture.h"
#include "backend/errors.h"
#include "common/file_text.h"
#include "platform/net.h"
#include "platform/process.h"
#include "test_support.h"

namespace quorvel::backend::models::model_aliases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Creates any missing parent folders first. The default content "x" gives each placed file a size
// of one byte.
void place_alias_model(const fs::path& file, const std::string& content = "x") {
  fs::create_directories(file.parent_path());
  test::write_file(file, content);
}

// A lora reference used by the text_to_image workflow. The flag decides whether that workflow
// needs it or only may use it, which is what required_missing_count counts later.
ModelReference alias_reference(const std::string& name, std::vector<std::string> folders, bool required = true) {
  ModelReference reference;
  reference.category = "lora";
  reference.name = name;
  reference.folders = std::move(folders);
  reference.workflows = {"text_to_image"};
  if (required) {
    reference.required_workflows = {"text_to_image"};
  } else {
    reference.optional_workflows = {"text_to_image"};
  }
  return reference;
}

// Taken from the cases: the key uses only the last path segment, lowercased, with punctuation and
// non-ASCII characters dropped. The trailing separator in the third case leaves an empty segment
// and so an empty key. The normalised name turns backslashes into slashes, trims outer slashes and
// lowercases only ASCII letters.
TEST(ModelAliasNames, KeysAndNormalisedNames) {
  const struct {
    const char* name;
    const char* key;
    const char* normalised;
  } cases[] = {
      {"flux\\real_details.safetensors", "realdetailssafetensors", "flux/real_details.safetensors"},
      {"flux/Real-Details.safetensors", "realdetailssafetensors", "flux/real-details.safetensors"},
      {"/Flux\\Sub/X.GGUF/", "", "flux/sub/x.gguf"},
      {"z_image\\Plix_Zimage_Base_极致真实.safetensors", "plixzimagebasesafetensors",
       "z_image/plix_zimage_base_极致真实.safetensors"},
      {"观澜.pt", "pt", "观澜.pt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_name_key(c.name), c.key) << c.name;
    EXPECT_EQ(normalised_name(c.name), c.normalised) << c.name;
  }
}

// The ratio is 2·M/T, where M counts matched characters and T is the sum of both lengths. For
// example, abcd against bcde matches "bcd": 2·3/8 = 0.75. Two empty texts count as equal.
TEST(ModelAliasNames, SequenceMatcherRatios) {
  // Values as Python's difflib computes them; the tie cases differ when another equal block wins.
  const struct {
    const char* a;
    const char* b;
    double ratio;
  } cases[] = {
      {"abcd", "bcde", 0.75},
      {"", "", 1.0},
      {"a", "", 0.0},
      {"babcca", "ccba", 0.4},    // equal blocks: the earliest in the first text wins
      {"bbcb", "acbbba", 0.6},
      {"cacc", "bcbc", 0.5},      // equal start in the first: the earliest in the second wins
      {"qwerty", "ytrewq", 1.0 / 6.0},
      {"realdetailssafetensors", "realdetailssafetensors", 1.0},
  };
  // EXPECT_DOUBLE_EQ allows only a few ULPs of difference, so the block choice must give exactly
  // difflib's match count.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.ratio) << c.a << " / " << c.b;
}

// The score is the key ratio plus 0.05 when the extensions agree, rounded to three places. Equal
// keys with the same extension give 1.0 + 0.05 = 1.05. x.gguf against y.safetensors shares one
// character: 2·1/17 rounds to 0.118.
TEST(ModelAliasNames, CandidateScores) {
  const struct {
    const char* wanted;
    const char* candidate;
    double score;
  } cases[] = {
      {"flux\\real_details.safetensors", "flux/Real-Details.safetensors", 1.05},
      {"flux\\real_details.safetensors", "Real-Details.SAFETENSORS", 1.05},  // extensions ignore case
      {"a\\abcd.pt", "bcde.pth", 0.769},  // keys "abcdpt" / "bcdepth": 2·5/13, no bonus
      {"a\\abcd.pt", "bcde.pt", 0.883},   // 2·5/12 + 0.05, rounded
      {"x.gguf", "y.safetensors", 0.118},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(candidate_score(c.wanted, c.candidate), c.score) << c.candidate;
}

// Two roots with the same relative file. Also two links that leave loras for an outside folder,
// and one link that stays inside.
class ResolveTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    first = dir.path() / "first";
    second = dir.path() / "second";
    place_alias_model(first / "loras/mine/a.safetensors");
    place_alias_model(second / "loras/mine/a.safetensors");
    place_alias_model(second / "diffusion_models/only-second.safetensors");
    place_alias_model(first / "unet/both.safetensors");
    place_alias_model(first / "diffusion_models/both.safetensors");
    place_alias_model(dir.path() / "outside/secret.safetensors");
    fs::create_symlink(dir.path() / "outside/secret.safetensors", first / "loras/escape.safetensors");
    fs::create_directory_symlink(dir.path() / "outside", first / "loras/linked");
    place_alias_model(first / "loras/in-folder.safetensors");
    fs::create_symlink(first / "loras/in-folder.safetensors", first / "loras/inner-link.safetensors");
  }
  // Resolves against both roots in order, within the loras folder unless other folders are given.
  std::optional<fs::path> resolve(std::string_view target, std::vector<std::string> folders = {"loras"}) {
    return resolve_target({first, second}, folders, target);
  }
  TempDir dir;
  fs::path first, second;
};

TEST_F(ResolveTarget, RefusesWhatIsNotAFileInsideTheFolder) {
  // 400 characters in two segments (a file name alone may not be that long).
  const std::string long_name = std::string(199, 'a') + "/" + std::string(197, 'b') + ".pt";
  place_alias_model(first / "loras" / long_name);
  const struct {
    std::string target;
    bool found;
  } cases[] = {
      {"mine/a.safetensors", true},
      {"mine\\a.safetensors", true},
      {"/mine/a.safetensors", false},
      {(first / "loras/mine/a.safetensors").string(), false},
      {"./mine/a.safetensors", false},
      {"mine/../mine/a.safetensors", false},
      {"..\\loras\\mine\\a.safetensors", false},
      {"C:/mine/a.safetensors", false},
      {"mine/a:b.safetensors", false},
      {"escape.safetensors", false},         // a link leaving the folder
      {"linked/secret.safetensors", false},  // through a folder link leaving it
      {"inner-link.safetensors", true},      // a link that stays inside
      {long_name, true},
      {"c" + long_name, false},              // 401 characters
      {"missing.safetensors", false},
      {"", false},
      {"   ", false},
      {"mine/\xff.safetensors", false},
      {std::string("mine/a.safetensors\0.txt", 23), false},  // the file system would see only the text before the NUL
  };
  // Absolute paths, drive letters, colons, dot segments, links that leave the folder, blank text,
  // invalid UTF-8 and an embedded NUL are all refused, as is a path of 401 characters.
  for (const auto& c : cases) EXPECT_EQ(resolve(c.target).has_value(), c.found) << c.target;
  // 400 characters counted as characters, not bytes.
  const std::string chinese = std::string("模") + std::string(198, 'a') + "/" + std::string(197, 'b') + ".pt";
  place_alias_model(first / "loras" / chinese);
  EXPECT_TRUE(resolve(chinese));
}

TEST_F(ResolveTarget, FirstRootAndFolderWin) {
  // The same relative file exists under both roots; the first root's copy is the one returned.
  EXPECT_EQ(resolve("mine/a.safetensors"), fs::canonical(first / "loras/mine/a.safetensors"));
  EXPECT_EQ(resolve("only-second.safetensors", {"diffusion_models", "unet"}),
            fs::canonical(second / "diffusion_models/only-second.safetensors"));
  // The folder order given decides the result: unet is listed first, so its file wins over the one
  // in diffusion_models.
  EXPECT_EQ(resolve("both.safetensors", {"unet", "diffusion_models"}), fs::canonical(first / "unet/both.safetensors"));
  // The stored form uses slashes and collapses repeated separators.
  EXPECT_EQ(stored_target("mine\\sub//a.safetensors"), "mine/sub/a.safetensors");
}

// A store over fixture roots with a scripted clock and engine lists.
class AliasFixture : public ::testing::Test {
 protected:
  // Two model roots and a config folder. Every source below reads the fixture's members when it is
  // called, so tests can change lists, clock or references after the store is built.
  void SetUp() override {
    root = dir.path() / "models";
    second = dir.path() / "engine-models";
    config = dir.path() / "config";
    fs::create_directories(root);
    fs::create_directories(second);
    references = {
        alias_reference("flux\\exact.safetensors", {"loras"}),
        alias_reference("flux\\aliased.safetensors", {"loras"}),
        alias_reference("flux\\gone.safetensors", {"loras"}),
        alias_reference("flux\\real_details.safetensors", {"loras"}, false),
        alias_reference("flux\\lonely.safetensors", {"loras"}),
        alias_reference("flux\\nothing.safetensors", {"loras"}),
        alias_reference("sam2.1_hiera_large.pt", {"sam2"}),
    };
    AliasSources sources;
    sources.config_dir = [this] { return config; };
    sources.roots = [this] { return std::vector<fs::path>{root, second}; };
    // Each inventory the store asks for is counted, which is how the similar-name map's rebuilds
    // are observed.
    sources.inventory = [this] {
      ++inventory_builds;
      return inventory();
    };
    sources.engine_lists = [this] { return lists; };
    sources.now = [this] { return clock; };
    aliases = std::make_unique<AliasStore>(std::move(sources));
  }

  ModelInventory inventory() {
    // Both roots are canonical, so the paths the inventory reports compare equal to fs::canonical
    // in the assertions.
    ModelRoots roots{fs::canonical(root), {fs::canonical(root), fs::canonical(second)}};
    std::vector<std::unique_ptr<ModelTree>> trees;
    std::vector<const ModelTree*> views;
    for (const fs::path& r : roots.scan_roots) {
      // Each scan root gets its own tree, walked once. The trees only live for this call, and
      // assemble_inventory consumes the views to them before they go.
      trees.push_back(std::make_unique<ModelTree>(r, kMaxRootEntries, false));
      trees.back()->refresh(true, 0);
      views.push_back(trees.back().get());
    }
    return assemble_inventory(references, roots, views);
  }

  const InventoryItem& item(const ModelInventory& inventory, const std::string& name) {
    for (const auto& i : inventory.items) {
      if (i.reference.name == name) return i;
    }
    // A missing item throws, which fails the calling test instead of returning a dangling
    // reference.
    throw std::logic_error("no item " + name);
  }

  // The fixture of the annotation cases.
  void place_every_match() {
    place_alias_model(root / "loras/flux/exact.safetensors", "exact");
    place_alias_model(root / "loras/flux/aliased.safetensors", "own file");
    place_alias_model(root / "loras/mine/a.safetensors", "the substitute");
    place_alias_model(root / "loras/flux/gone.safetensors", "gone");
    place_alias_model(root / "loras/flux/Real-Details.safetensors", "details");
    place_alias_model(root / "backup/loras/flux/lonely.safetensors", "lonely");
    place_alias_model(root / "sam2/sam2.1_hiera_large.pt", "sam");
    write_aliases({{"flux\\aliased.safetensors", "mine/a.safetensors"}, {"flux\\gone.safetensors", "mine/vanished.safetensors"}});
  }

  void write_aliases(const nlohmann::ordered_json& value) {
    fs::create_directories(config);
    // Written with two-space indentation, the same form save_alias is expected to produce.
    test::write_file(config / kAliasesFile, value.dump(2));
  }

  TempDir dir;
  fs::path root, second, config;
  std::vector<ModelReference> references;
  std::optional<EngineLists> lists;
  std::chrono::steady_clock::time_point clock{};
  int inventory_builds = 0;
  std::unique_ptr<AliasStore> aliases;
};

// A hidden folder, a hidden file, a .txt file, a link out of the folder, and a
// same-name-ignoring-case copy in the second root must all stay out of the list.
TEST_F(AliasFixture, CandidatesWalkTheLoaderFolders) {
  place_alias_model(root / "loras/flux/Real-Details.safetensors", "12345");
  place_alias_model(second / "loras/FLUX/real-details.safetensors");  // the same name ignoring case: skipped
  place_alias_model(root / "loras/.hidden/real_details.safetensors");
  place_alias_model(root / "loras/.real_details.safetensors");
  place_alias_model(root / "loras/notes.txt");
  place_alias_model(dir.path() / "elsewhere/real_details.safetensors");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "loras/linked");
  for (int i = 0; i < 45; ++i) place_alias_model(root / "loras/bulk" / ("z" + std::to_string(100 + i) + ".gguf"));
  place_alias_model(second / "loras/details_v2.SAFETENSORS");
  const ModelInventory inventory = this->inventory();
  const auto list = aliases->candidates(inventory, item(inventory, "flux\\real_details.safetensors"));
  // The visible candidates are Real-Details, details_v2 and the 45 bulk files, 47 in all; only 40
  // are returned.
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list[0]["name"], "flux/Real-Details.safetensors");
  // The size is the five bytes of "12345".
  EXPECT_EQ(list[0]["size"], 5);
  EXPECT_EQ(list[0]["score"], 1.05);
  EXPECT_EQ(list[1]["name"], "details_v2.SAFETENSORS");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string name = list[i]["name"];
    EXPECT_EQ(name.find("linked"), std::string::npos);
    EXPECT_EQ(name.find(".hidden"), std::string::npos);
    EXPECT_NE(name, ".real_details.safetensors");
    EXPECT_NE(name, "FLUX/real-details.safetensors");
    if (i == 0) continue;
    const double before = list[i - 1]["score"], now = list[i]["score"];
    EXPECT_GE(before, now);
    // Equal scores are ordered by lowercased name, ascending.
    if (before == now) {
      EXPECT_LT(lower_ascii(list[i - 1]["name"].get<std::string>()), lower_ascii(name));
    }
  }
}

TEST_F(AliasFixture, EnrichNamesEachMatch) {
  place_every_match();
  ModelInventory inventory = this->inventory();
  // With false, no engine check is made: comfy_checked stays false and no item carries
  // needs_reload.
  aliases->enrich(inventory, false);
  const auto json = inventory.to_json();
  const struct {
    const char* name;
    const char* match;
    const char* extra;  // the field that goes with it, "-" for none
    const char* value;
  } cases[] = {
      {"flux\\exact.safetensors", "exact", "-", ""},
      {"flux\\aliased.safetensors", "alias", "alias", "mine/a.safetensors"},
      {"flux\\gone.safetensors", "exact", "alias_missing", "mine/vanished.safetensors"},
      {"flux\\real_details.safetensors", "similar", "resolved", "flux/Real-Details.safetensors"},
      {"flux\\lonely.safetensors", "unreachable", "-", ""},
      {"flux\\nothing.safetensors", "missing", "-", ""},
      {"sam2.1_hiera_large.pt", "exact", "-", ""},
  };
  // Items appear in the order of the references.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& entry = json["items"][i];
    ASSERT_EQ(entry["name"], cases[i].name);
    EXPECT_EQ(entry["match"], cases[i].match) << cases[i].name;
    // Only the sam2 reference is not rewritable.
    EXPECT_EQ(entry["rewritable"], std::string(cases[i].name) != "sam2.1_hiera_large.pt") << cases[i].name;
    for (const char* field : {"alias", "alias_missing", "resolved"}) {
      EXPECT_EQ(entry.contains(field), std::string(cases[i].extra) == field) << cases[i].name << " " << field;
    }
    if (std::string(cases[i].extra) != "-") {
      EXPECT_EQ(entry[cases[i].extra], cases[i].value) << cases[i].name;
    }
    EXPECT_FALSE(entry.contains("needs_reload"));
  }
  // The substitute's own file counts, and the totals follow it.
  const auto& aliased = item(inventory, "flux\\aliased.safetensors");
  // The aliased item reports the substitute's 14 bytes and path, not those of its own eight-byte
  // file.
  EXPECT_EQ(aliased.size, std::string("the substitute").size());
  EXPECT_EQ(*aliased.path, fs::canonical(root / "loras/mine/a.safetensors").string());
  // Only nothing has no file, and it is required; the optional real_details is resolved by a
  // similar name.
  EXPECT_EQ(json["missing_count"], 1);
  EXPECT_EQ(json["required_missing_count"], 1);
  EXPECT_EQ(json["comfy_checked"], false);
  // 5 for exact, 14 for the substitute, 4 for gone, 7 for the similar details file, 6 for lonely
  // and 3 for sam. The missing item adds nothing.
  EXPECT_EQ(json["total_bytes"], 5 + 14 + 4 + 7 + 6 + 3);
}

TEST_F(AliasFixture, EngineListsDecideNeedsReload) {
  place_every_match();
  // The engine's loras list holds exact and the substitute, but neither gone's own file nor
  // Real-Details, so those two need a reload.
  lists = EngineLists{{"loras", {"flux/exact.safetensors", "mine/a.safetensors"}}, {"vae", {}}};
  ModelInventory inventory = this->inventory();
  aliases->enrich(inventory, true);
  EXPECT_EQ(inventory.comfy_checked, true);
  EXPECT_FALSE(item(inventory, "flux\\exact.safetensors").substitute->needs_reload);
  EXPECT_FALSE(item(inventory, "flux\\aliased.safetensors").substitute->needs_reload);
  EXPECT_TRUE(item(inventory, "flux\\gone.safetensors").substitute->needs_reload);
  EXPECT_TRUE(item(inventory, "flux\\real_details.safetensors").substitute->needs_reload);
  EXPECT_FALSE(item(inventory, "flux\\lonely.safetensors").substitute->needs_reload);   // unreachable
  EXPECT_FALSE(item(inventory, "flux\\nothing.safetensors").substitute->needs_reload);  // missing
  // sam2's folder has no list at all, which is not taken as a reason to reload.
  EXPECT_FALSE(item(inventory, "sam2.1_hiera_large.pt").substitute->needs_reload);     // no list
}

TEST_F(AliasFixture, SavingChecksAndWritesTheFile) {
  place_every_match();
  const ModelInventory inventory = this->inventory();
  // Turns a refusal into its message, and success into "saved", so each check can be compared in
  // one line.
  const auto refused = [&](const std::string& name, const nlohmann::json& target) -> std::string {
    try {
      aliases->save_alias(inventory, name, target);
    } catch (const ValidationError& e) {
      return e.what();
    }
    return "saved";
  };
  // The cases show the order of the checks: the model must be known, then rewritable, then the
  // target must be a string, then it must resolve to a file.
  EXPECT_EQ(refused("flux\\unknown.safetensors", "mine/a.safetensors"), kUnknownModel);
  EXPECT_EQ(refused("sam2.1_hiera_large.pt", "sam2.1_hiera_large.pt"), kNotRewritable);
  EXPECT_EQ(refused("flux\\exact.safetensors", 3), kInvalidTarget);
  EXPECT_EQ(refused("flux\\exact.safetensors", "../mine/a.safetensors"), kTargetNotFound);
  EXPECT_EQ(refused("flux\\exact.safetensors", "mine/none.safetensors"), kTargetNotFound);
  // The target holds 23 bytes with a NUL inside. Only the text before the NUL names an existing
  // file, and the target is still not found.
  EXPECT_EQ(refused("flux\\exact.safetensors", std::string("mine/a.safetensors\0.txt", 23)), kTargetNotFound);

  // The stored target uses slashes. The file keeps its existing members in order and appends the
  // new one.
  EXPECT_EQ(aliases->save_alias(inventory, "flux\\exact.safetensors", "mine\\a.safetensors"), "mine/a.safetensors");
  EXPECT_EQ(test::read_file(config / kAliasesFile),
            "{\n  \"flux\\\\aliased.safetensors\": \"mine/a.safetensors\",\n"
            "  \"flux\\\\gone.safetensors\": \"mine/vanished.safetensors\",\n"
            "  \"flux\\\\exact.safetensors\": \"mine/a.safetensors\"\n}");
  // null and an empty string both remove the entry, and the call returns no target.
  EXPECT_EQ(aliases->save_alias(inventory, "flux\\gone.safetensors", nullptr), std::nullopt);
  EXPECT_EQ(aliases->save_alias(inventory, "flux\\exact.safetensors", ""), std::nullopt);
  EXPECT_EQ(aliases->read_aliases(), (Aliases{{"flux\\aliased.safetensors", "mine/a.safetensors"}}));

  // Non-ASCII names are written as they are; members that are not strings do not count.
  place_alias_model(root / "loras/观澜.safetensors");
  // The member whose value is 3 is ignored when reading but survives the save, so two valid
  // entries remain.
  write_aliases({{"moss\\PLIX.safetensors", 3}, {"flux\\aliased.safetensors", "mine/a.safetensors"}});
  aliases->save_alias(inventory, "flux\\exact.safetensors", "观澜.safetensors");
  EXPECT_NE(test::read_file(config / kAliasesFile).find("\"观澜.safetensors\""), std::string::npos);
  EXPECT_EQ(aliases->read_aliases().size(), 2u);

  // A damaged file is never overwritten; the rewrite reads it as empty.
  test::write_file(config / kAliasesFile, "{\"flux\\\\aliased.safetensors\": ");
  EXPECT_EQ(refused("flux\\exact.safetensors", "mine/a.safetensors"), kAliasesDamaged);
  EXPECT_EQ(test::read_file(config / kAliasesFile), "{\"flux\\\\aliased.safetensors\": ");
  EXPECT_TRUE(aliases->read_aliases().empty());
}

// Node by node: an alias with its own file, a similar-only name, a vanished alias, a non-loader
// text input, a dotted path, a vae input, a .txt name, and a second use of the alias carrying a
// link input.
nlohmann::ordered_json alias_graph() {
  return nlohmann::ordered_json::parse(R"({
    "1": {"class_type": "LoraLoader", "inputs": {"lora_name": "flux\\aliased.safetensors", "strength_model": 1}},
    "2": {"class_type": "LoraLoaderModelOnly", "inputs": {"lora_name": "flux\\real_details.safetensors"}},
    "3": {"class_type": "LoraLoader", "inputs": {"lora_name": "flux\\gone.safetensors"}},
    "4": {"class_type": "CLIPTextEncode", "inputs": {"text": "flux\\real_details.safetensors"}},
    "5": {"class_type": "LoraLoader", "inputs": {"lora_name": "flux/../flux/real_details.safetensors"}},
    "6": {"class_type": "VAELoader", "inputs": {"vae_name": "flux\\exact.safetensors"}},
    "7": {"class_type": "LoraLoader", "inputs": {"lora_name": "flux\\real_details.txt"}},
    "8": {"class_type": "LoraLoader", "inputs": {"lora_name": "flux\\aliased.safetensors", "clip": ["1", 1]}}
  })");
}

TEST_F(AliasFixture, RewriteUsesAliasesThenSimilarFiles) {
  place_every_match();
  place_alias_model(root / "loras/mine/g.safetensors");
  nlohmann::ordered_json graph = alias_graph();
  ::testing::internal::CaptureStderr();
  // Stderr is captured because the vanished substitute is reported there.
  const Replacements changed = aliases->rewrite_graph(graph);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Only names actually replaced are returned; the slash-only rewrites of gone and exact are not
  // listed.
  EXPECT_EQ(changed, (Replacements{{"flux\\aliased.safetensors", "mine/a.safetensors"},
                                   {"flux\\real_details.safetensors", "flux/Real-Details.safetensors"}}));
  EXPECT_EQ(graph["1"]["inputs"]["lora_name"], "mine/a.safetensors");  // even though its own file exists
  EXPECT_EQ(graph["8"]["inputs"]["lora_name"], "mine/a.safetensors");
  EXPECT_EQ(graph["1"]["inputs"]["strength_model"], 1);
  EXPECT_EQ(graph["2"]["inputs"]["lora_name"], "flux/Real-Details.safetensors");
  // The vanished substitute is not sent: its own file loads, written with "/".
  EXPECT_EQ(graph["3"]["inputs"]["lora_name"], "flux/gone.safetensors");
  EXPECT_NE(log.find("替代文件不存在，按原模型提交: mine/vanished.safetensors"), std::string::npos) << log;
  // Text inputs, paths with dot segments, names with other extensions and link arrays are left
  // untouched.
  EXPECT_EQ(graph["4"]["inputs"]["text"], "flux\\real_details.safetensors");
  EXPECT_EQ(graph["5"]["inputs"]["lora_name"], "flux/../flux/real_details.safetensors");
  // Only the separators change, because the reference has its own file.
  EXPECT_EQ(graph["6"]["inputs"]["vae_name"], "flux/exact.safetensors");
  EXPECT_EQ(graph["7"]["inputs"]["lora_name"], "flux\\real_details.txt");
  EXPECT_EQ(graph["8"]["inputs"]["clip"], nlohmann::ordered_json::parse(R"(["1", 1])"));

  // A vanished substitute with a similar file falls back to it.
  write_aliases({{"flux\\real_details.safetensors", "mine/vanished.safetensors"}});
  nlohmann::ordered_json again = alias_graph();
  ::testing::internal::CaptureStderr();
  aliases->rewrite_graph(again);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again["2"]["inputs"]["lora_name"], "flux/Real-Details.safetensors");
}

TEST_F(AliasFixture, SimilarFileOnlyWithoutAnExactFileInAnyRewritableFolder) {
  place_every_match();
  // The own name in another loader folder of the second root: the engine can load it there.
  place_alias_model(second / "unet/flux/real_details.safetensors");
  nlohmann::ordered_json graph = alias_graph();
  ::testing::internal::CaptureStderr();
  const Replacements changed = aliases->rewrite_graph(graph);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(graph["2"]["inputs"]["lora_name"], "flux/real_details.safetensors");
  // Only the alias replacement remains in the result.
  EXPECT_EQ(changed.size(), 1u);
}

TEST_F(AliasFixture, SimilarMapLivesTwoMinutesAndEachInvalidationDropsIt) {
  place_every_match();
  // A one-node graph rewritten each time; the returned name shows whether the map was used or
  // rebuilt.
  const auto rewrite = [&] {
    nlohmann::json graph = {{"2", {{"class_type", "LoraLoader"}, {"inputs", {{"lora_name", "flux\\real_details.safetensors"}}}}}};
    aliases->rewrite_graph(graph);
    return graph["2"]["inputs"]["lora_name"].get<std::string>();
  };
  EXPECT_EQ(rewrite(), "flux/Real-Details.safetensors");
  EXPECT_EQ(inventory_builds, 1);
  // The map keeps its answer while it is young, even after the file moved.
  fs::rename(root / "loras/flux/Real-Details.safetensors", root / "loras/flux/real.details.safetensors");
  // At 119 s the map is still young and keeps its old answer, though the file has been renamed.
  clock += 119s;
  EXPECT_EQ(rewrite(), "flux/Real-Details.safetensors");
  EXPECT_EQ(inventory_builds, 1);
  // At 121 s in total the map has expired: one rebuild finds the renamed file.
  clock += 2s;
  EXPECT_EQ(rewrite(), "flux/real.details.safetensors");
  EXPECT_EQ(inventory_builds, 2);
  // Both invalidate_cache and save_alias drop the map, so each forces one more inventory build.
  aliases->invalidate_cache();
  rewrite();
  EXPECT_EQ(inventory_builds, 3);
  aliases->save_alias(this->inventory(), "flux\\exact.safetensors", "mine/a.safetensors");
  rewrite();
  EXPECT_EQ(inventory_builds, 4);
  // A graph without model files builds nothing.
  aliases->invalidate_cache();
  nlohmann::json plain = {{"1", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "a cat"}}}}}};
  // No loader input is present, so no map is built and nothing changes.
  EXPECT_TRUE(aliases->rewrite_graph(plain).empty());
  EXPECT_EQ(inventory_builds, 4);
}

TEST_F(AliasFixture, AFailedMapBuildLeavesTheGraphAlone) {
  place_every_match();
  AliasSources sources;
  sources.config_dir = [this] { return config; };
  sources.roots = [this] { return std::vector<fs::path>{root}; };
  // Every inventory request throws, so no similar-name map can be built.
  sources.inventory = []() -> ModelInventory { throw std::runtime_error("inventory unavailable"); };
  sources.now = [this] { return clock; };
  AliasStore failing(std::move(sources));
  nlohmann::ordered_json graph = alias_graph();
  ::testing::internal::CaptureStderr();
  const Replacements changed = failing.rewrite_graph(graph);
  ::testing::internal::GetCapturedStderr();
  // The alias comes from the config file and still replaces its name.
  EXPECT_EQ(changed.size(), 1u);  // the alias still applies
  // real_details keeps its own name, written only with slashes.
  EXPECT_EQ(graph["2"]["inputs"]["lora_name"], "flux/real_details.safetensors");
}

// The engine's lists, read from the stand-in engine over its models folder.
class AliasEngineLists : public AliasFixture {
 protected:
  void start_engine() {
    port = engine::testing::free_port();
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/standins/engine/main.py", "--listen", "127.0.0.1",
                    "--port", std::to_string(port), "--base-directory", dir.path().string()};
    options.out = platform::Output::Null;
    options.err = platform::Output::Null;
    ASSERT_FALSE(platform::spawn(options, child));
    // Set right after a successful spawn, so TearDown stops the child even if the listening check
    // fails.
    started = true;
    ASSERT_TRUE(engine::testing::standin_listening(port));
  }
  void TearDown() override {
    // The engine client is global; it is cleared so later tests never reach a stopped port.
    engine::set_engine_client(nullptr);
    if (started) platform::stop_process_tree(child, 3s);
  }
  int port = 0;
  bool started = false;
  platform::Child child;
};

TEST_F(AliasEngineLists, HiddenModelsNeedAReloadAndAStoppedEngineChecksNothing) {
  place_every_match();  // the fixture's models folder is the stand-in's
  start_engine();
  const auto client = std::make_shared<engine::LoopbackEngineClient>(port);
  engine::set_engine_client(client);
  client->post_json("/__standin/script", {{"hidden_models", {"flux/exact.safetensors"}}}, 2s);
  lists = read_engine_lists();
  ASSERT_TRUE(lists);
  ModelInventory inventory = this->inventory();
  aliases->enrich(inventory, true);
  EXPECT_TRUE(*inventory.comfy_checked);
  EXPECT_TRUE(item(inventory, "flux\\exact.safetensors").substitute->needs_reload);
  EXPECT_FALSE(item(inventory, "flux\\real_details.safetensors").substitute->needs_reload);
  EXPECT_FALSE(item(inventory, "flux\\aliased.safetensors").substitute->needs_reload);

  platform::stop_process_tree(child, 3s);
  started = false;
  // With the engine stopped, no lists can be read. enrich then marks nothing checked, and no item
  // needs a reload.
  lists = read_engine_lists();
  EXPECT_FALSE(lists);
  inventory = this->inventory();
  aliases->enrich(inventory, true);
  EXPECT_FALSE(*inventory.comfy_checked);
  for (const auto& i : inventory.items) EXPECT_FALSE(i.substitute->needs_reload) << i.reference.name;
}

// What the engine lists decides: files in models/unet and models/clip are in its diffusion model
// and text encoder lists, a file of a kind it does not load in its core folders never is.
TEST_F(AliasEngineLists, FilesInTheLegacyFoldersAreListedAndUnloadableKindsNeedAReload) {
  // Files in the older unet and clip folders must appear in the engine's lists and need no reload.
  references.push_back(alias_reference("qwen\\unet-model.safetensors", {"diffusion_models", "unet"}));
  references.push_back(alias_reference("qwen\\clip-model.safetensors", {"text_encoders", "clip"}));
  references.push_back(alias_reference("flux\\quantised.safetensors", {"loras"}));
  place_alias_model(root / "unet/qwen/unet-model.safetensors");
  place_alias_model(root / "clip/qwen/clip-model.safetensors");
  place_alias_model(root / "loras/flux/quantised.safetensors");
  place_alias_model(root / "loras/mine/quantised.gguf");
  // The substitute is a .gguf file in loras. The engine does not list that kind there, so the
  // alias needs a reload.
  write_aliases({{"flux\\quantised.safetensors", "mine/quantised.gguf"}});
  start_engine();
  const auto client = std::make_shared<engine::LoopbackEngineClient>(port);
  engine::set_engine_client(client);
  lists = read_engine_lists();
  ASSERT_TRUE(lists);
  ModelInventory inventory = this->inventory();
  aliases->enrich(inventory, true);
  EXPECT_EQ(item(inventory, "qwen\\unet-model.safetensors").substitute->match, "exact");
  EXPECT_FALSE(item(inventory, "qwen\\unet-model.safetensors").substitute->needs_reload);
  EXPECT_FALSE(item(inventory, "qwen\\clip-model.safetensors").substitute->needs_reload);
  EXPECT_EQ(item(inventory, "flux\\quantised.safetensors").substitute->match, "alias");
  EXPECT_TRUE(item(inventory, "flux\\quantised.safetensors").substitute->needs_reload);
}

}  // namespace
}  // namespace quorvel::backend::models::model_aliases
