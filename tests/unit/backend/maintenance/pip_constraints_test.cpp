#include "backend/maintenance/pip_constraints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace quorvel::backend::maintenance {
namespace {
namespace fs = std::filesystem;

// A dist-info folder the way pip leaves it.
void add_constraint_dist(const fs::path& site_packages, const std::string& folder, const std::string& metadata) {
  test::write_file(site_packages / (folder + ".dist-info") / "METADATA", metadata);
}

TEST(PipConstraints, NormalisesNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Torch", "torch"},           {"onnxruntime_gpu", "onnxruntime-gpu"}, {"Foo__Bar.baz", "foo-bar-baz"},
      {"a-_.-b", "a-b"},            {"triton", "triton"},                   {"Spark_H3.Kitchen", "spark-h3-kitchen"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(normalise_package_name(name), want) << name;
}

TEST(PipConstraints, PinsTheInstalledProtectedPackages) {
  test::TempDir dir;
  const fs::path interpreter = dir / "env/bin/python";
  test::write_file(interpreter, "");
  const fs::path site = dir / "env/lib/python3.11/site-packages";
  add_constraint_dist(site, "torch-2.5.1+cu124", "Metadata-Version: 2.1\nName: torch\nVersion: 2.5.1+cu124\n");
  add_constraint_dist(site, "numpy-1.26.4", "Metadata-Version: 2.1\r\nName: NumPy\r\nVersion: 1.26.4\r\n");
  // A Version line past the first 4096 characters is not read.
  add_constraint_dist(site, "triton-3.0.0", "Name: triton\n" + std::string(5000, '#') + "\nVersion: 3.0.0\n");
  add_constraint_dist(site, "pillow-10.0.0", "Name: Pillow\nVersion: 10.0.0\n");

  const fs::path file = build_constraints_file(interpreter, {"torch", "Numpy", "triton", "sageattention", "torch"}, dir.path());
  EXPECT_EQ(file, dir / "quorvel-constraints.txt");
  EXPECT_EQ(test::read_file(file), "torch==2.5.1+cu124\nnumpy==1.26.4\n");

  EXPECT_EQ(test::read_file(build_constraints_file(interpreter, {"sageattention"}, dir.path())), "");
}

TEST(PipConstraints, ReadsTheProtectedListOfTheSite) {
  test::TempDir dir;
  EXPECT_EQ(protected_packages(dir.path()), default_protected_packages());
  EXPECT_EQ(default_protected_packages().size(), 11u);
  test::write_file(dir / "runtime_components.json", R"({"schema": 1, "protected_packages": ["torch", 3, "numpy"]})");
  EXPECT_EQ(protected_packages(dir.path()), (std::vector<std::string>{"torch", "numpy"}));
}

}  // namespace
}  // namespace quorvel::backend::maintenance
