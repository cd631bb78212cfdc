// The POSIX credential protection: round trip, binding to the key and the machine,
// tamper detection, the key's file modes, and the refusal without a backend.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace quiltarium {
namespace {

using testing::TempDir;
using testing::TestSeams;

const std::string SECRET_TEXT = R"({"token": "qdt_credential-text", "endpoint": "x", "email": null})";

TEST(Protect, RoundTripsAndHidesTheText) {
    TempDir dir;
    TestSeams test(dir.path());
    const std::string blob = protect(SECRET_TEXT, false, *test.seams);
    EXPECT_EQ(blob.find("qdt_credential-text"), std::string::npos);
    EXPECT_EQ(blob.size(), 4 + 12 + SECRET_TEXT.size() + 16);
    EXPECT_EQ(protect(blob, true, *test.seams), SECRET_TEXT);
    // A fresh nonce every time: the same text never protects to the same bytes.
    EXPECT_NE(protect(SECRET_TEXT, false, *test.seams), blob);
}

TEST(Protect, KeyFolderAndSecretArePrivate) {
    TempDir dir;
    TestSeams test(dir.path());
    protect("x", false, *test.seams);
    struct stat folder {}, secret {};
    ASSERT_EQ(::stat(test.seams->key_folder.c_str(), &folder), 0);
    ASSERT_EQ(::stat((test.seams->key_folder / "session-key").c_str(), &secret), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(secret.st_mode & 0777, 0600u);
    EXPECT_EQ(secret.st_size, 32);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(test.seams->key_folder),
                            std::filesystem::directory_iterator()),
              1);
}

// A key that others could read counts as known: a new one is made, and what the
// old one protected can no longer be read (the user signs in again).
TEST(Protect, ExposedKeyIsReplaced) {
    struct {
        const char* what;
        mode_t folder_mode;
        mode_t secret_mode;
    } cases[] = {
        {"folder readable by others", 0755, 0600},
        {"secret readable by others", 0700, 0644},
        {"secret readable by the group", 0700, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestSeams test(dir.path());
        const std::string old_blob = protect("x", false, *test.seams);
        const std::filesystem::path secret_file = test.seams->key_folder / "session-key";
        const std::string old_secret = testing::read_text(secret_file);
        ::chmod(test.seams->key_folder.c_str(), c.folder_mode);
        ::chmod(secret_file.c_str(), c.secret_mode);

        EXPECT_THROW(protect(old_blob, true, *test.seams), StorageFailure);
        const std::string blob = protect("x", false, *test.seams);
        EXPECT_EQ(protect(blob, true, *test.seams), "x");
        EXPECT_NE(testing::read_text(secret_file), old_secret);
        struct stat folder {}, secret {};
        ::stat(test.seams->key_folder.c_str(), &folder);
        ::stat(secret_file.c_str(), &secret);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_EQ(secret.st_mode & 0777, 0600u);
    }
}

TEST(Protect, MachineIdentityFallsBackThenBindsTheUserAlone) {
    TempDir dir;
    TestSeams test(dir.path());
    const std::string blob = protect(SECRET_TEXT, false, *test.seams);

    // The same identity from the second file reads the same blobs.
    auto fallback = std::make_shared<SigninSeams>(*test.seams);
    fallback->fallback_machine_id_path = test.seams->machine_id_path;
    fallback->machine_id_path = dir / "absent-machine-id";
    EXPECT_EQ(protect(blob, true, *fallback), SECRET_TEXT);

    // With neither file the key is bound to the user alone: sign-in is still kept,
    // but a blob bound to a machine does not open without it.
    auto neither = std::make_shared<SigninSeams>(*test.seams);
    neither->machine_id_path = dir / "absent-machine-id";
    neither->fallback_machine_id_path = dir / "absent-too";
    const std::string unbound = protect(SECRET_TEXT, false, *neither);
    EXPECT_EQ(protect(unbound, true, *neither), SECRET_TEXT);
    EXPECT_THROW(protect(blob, true, *neither), StorageFailure);
    EXPECT_THROW(protect(unbound, true, *test.seams), StorageFailure);
}

TEST(Protect, OtherKeyOrMachineCannotUnprotect) {
    TempDir dir;
    TestSeams mine(dir.path());
    const std::string blob = protect(SECRET_TEXT, false, *mine.seams);

    TempDir other_user;
    TestSeams other_key(other_user.path());  // same machine id text, another secret
    EXPECT_THROW(protect(blob, true, *other_key.seams), StorageFailure);

    TestSeams other_machine(dir.path(), "machine-two");  // same secret, other machine
    EXPECT_THROW(protect(blob, true, *other_machine.seams), StorageFailure);

    EXPECT_EQ(protect(blob, true, *mine.seams), SECRET_TEXT);
}

TEST(Protect, DamagedBlobsAreStorageFailures) {
    TempDir dir;
    TestSeams test(dir.path());
    const std::string blob = protect(SECRET_TEXT, false, *test.seams);
    std::vector<std::string> damaged = {
        "",
        blob.substr(0, 3),
        blob.substr(0, 4 + 12 + 15),
        blob.substr(0, blob.size() - 1),
        blob + "x",
    };
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 1}) {
        std::string altered = blob;
        altered[at] = static_cast<char>(altered[at] ^ 0x01);
        damaged.push_back(altered);
    }
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        EXPECT_THROW(protect(bytes, true, *test.seams), StorageFailure);
    }
}

TEST(Protect, MissingPiecesAreStorageFailures) {
    TempDir dir;
    TestSeams test(dir.path());
    // Unprotecting never makes a key: without one there is nothing to read back.
    EXPECT_THROW(protect("QSB\x01xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true, *test.seams), StorageFailure);
    EXPECT_FALSE(std::filesystem::exists(test.seams->key_folder));

    auto no_parent = std::make_shared<SigninSeams>(*test.seams);
    no_parent->key_folder = dir / "absent" / "key";
    EXPECT_THROW(protect("x", false, *no_parent), StorageFailure);

    // A key folder that is a symbolic link is not used.
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
    auto linked = std::make_shared<SigninSeams>(*test.seams);
    linked->key_folder = dir / "linked";
    EXPECT_THROW(protect("x", false, *linked), StorageFailure);
}

TEST(Protect, StorageFailureCarriesItsTextAndCode) {
    TempDir dir;
    TestSeams test(dir.path());
    try {
        protect("not a blob", true, *test.seams);
        FAIL() << "no storage failure";
    } catch (const StorageFailure& failure) {
        EXPECT_NE(failure.code().value(), 0);
        EXPECT_NE(std::string(failure.what()).find(STORAGE_FAILURE_TEXT), std::string::npos);
    }
}

TEST(Protect, NoBackendRefuses) {
    SigninSeams seams;
    seams.backend = ProtectionBackend::none;
    for (bool decrypt : {false, true}) {
        try {
            protect("x", decrypt, seams);
            FAIL() << "no refusal";
        } catch (const UserError& refusal) {
            EXPECT_STREQ(refusal.what(), "Secure desktop sign-in currently requires Windows");
        }
    }
    seams.backend = ProtectionBackend::dpapi;  // not built on POSIX, where this test runs
    EXPECT_THROW(protect("x", false, seams), UserError);
}

TEST(Protect, DefaultKeyFolderComesFromThePasswordDatabase) {
    // HOME is never consulted: pointing it elsewhere changes nothing.
    TempDir dir;
    const char* old_home = ::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    auto seams = default_seams();
    std::string blob;
    try {
        blob = protect("x", false, *seams);
    } catch (const StorageFailure&) {
        // A home directory that cannot hold the key is a storage failure, which is fine;
        // what matters is that nothing appeared under HOME.
    }
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    if (!blob.empty()) {
        EXPECT_EQ(protect(blob, true, *seams), "x");
    }
}

}  // namespace
}  // namespace quiltarium
