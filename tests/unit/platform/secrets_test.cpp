#include "platform/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvel::platform {
namespace {

struct SecretsFixture {
  test::TempDir dir;
  SecretsSource source;
  SecretsFixture() {
    std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    source.key_file = dir / "data" / "Quorvel" / "secret.key";
    source.machine_id_file = dir / "machine-id";
    source.uid = ::getuid();
  }
};

TEST(Secrets, RoundTripKeepsNoPlaintextAndMakesAPrivateKeyFile) {
  SecretsFixture f;
  const std::string marker = "sk-marker-5f1c9e";
  const std::string blob = protect_secret(f.source, marker);
  EXPECT_EQ(blob.find(marker), std::string::npos);
  EXPECT_NE(protect_secret(f.source, marker), blob);  // a fresh nonce each time
  EXPECT_EQ(unprotect_secret(f.source, blob), marker);
  struct stat st {};
  ASSERT_EQ(::stat(f.source.key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(f.source.key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Secrets, RefusalsTable) {
  SecretsFixture f;
  const std::string blob = protect_secret(f.source, "secret-value");
  std::string tampered = blob;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  SecretsSource other_machine = f.source;
  std::ofstream(f.dir / "other-id") << "ffffffffffffffffffffffffffffffff\n";
  other_machine.machine_id_file = f.dir / "other-id";
  SecretsSource other_user = f.source;
  other_user.uid = f.source.uid + 1;

  struct Case {
    const char* name;
    SecretsSource source;
    std::string blob;
  };
  const Case cases[] = {
      {"tampered blob", f.source, tampered},
      {"not base64", f.source, "%%%"},
      {"too short", f.source, "AQID"},
      {"other machine id", other_machine, blob},
      {"other user id", other_user, blob},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(unprotect_secret(c.source, c.blob), SecretsFailed) << c.name;
  }

  // A key file others may read is refused, never used.
  ::chmod(f.source.key_file.c_str(), 0644);
  EXPECT_THROW(unprotect_secret(f.source, blob), SecretsFailed);
  EXPECT_THROW(protect_secret(f.source, "x"), SecretsFailed);
  ::chmod(f.source.key_file.c_str(), 0600);
  EXPECT_EQ(unprotect_secret(f.source, blob), "secret-value");

  // Without a machine id there is no protector at all.
  SecretsSource no_id = f.source;
  no_id.machine_id_file = f.dir / "missing";
  EXPECT_THROW(protect_secret(no_id, "x"), SecretsUnavailable);
}

TEST(Secrets, AnotherKeyFileCannotOpenTheBlob) {
  SecretsFixture f;
  const std::string blob = protect_secret(f.source, "value");
  SecretsSource fresh = f.source;
  fresh.key_file = f.dir / "elsewhere" / "secret.key";
  EXPECT_THROW(unprotect_secret(fresh, blob), SecretsFailed);
}

}  // namespace
}  // namespace quorvel::platform
