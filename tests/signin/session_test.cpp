// The session file: its exact text, loading at construction, the endpoint check,
// damaged or foreign files, storage failures, and what lies in the account folder.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace quiltarium {
namespace {

using namespace testing;

const std::string ENDPOINT = "https://account.test/functions/v1/quiltarium/";

// Each test gets its own temporary folder holding the account folder and the key material of its
// seams.
struct SessionTest : ::testing::Test {
    TempDir dir;
    TestSeams test{dir.path()};
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::filesystem::path account = dir / "account";
    std::filesystem::path session = dir / "account" / "session.bin";

    // Every call builds a new Bridge over the same account folder and seams, which is how a test
    // sees what the next start would load.
    std::unique_ptr<Bridge> bridge(json::object config = test_config()) {
        return make_test_bridge(account, script, test.seams, std::move(config));
    }
    // Unprotects the session file with this test's seams to expose the exact text that was saved.
    std::string stored_text() { return protect(read_text(session), true, *test.seams); }

    // Clears the write fault even when a test fails partway, so no injected fault reaches the next
    // test.
    void TearDown() override { set_atomic_write_fault(nullptr); }
};

TEST_F(SessionTest, FileTextIsExact) {
    struct {
        std::optional<std::string> email;
        std::string text;
    } cases[] = {
        {"ann@example.com",
         R"({"token": "qdt_abc", "endpoint": ")" + ENDPOINT + R"(", "email": "ann@example.com"})"},
        {std::nullopt, R"({"token": "qdt_abc", "endpoint": ")" + ENDPOINT + R"(", "email": null})"},
        {"j\xC3\xBCrgen\xF0\x9F\xA7\xB5@example.com",
         R"({"token": "qdt_abc", "endpoint": ")" + ENDPOINT +
             R"(", "email": "j\u00fcrgen\ud83e\uddf5@example.com"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto b = bridge();
        signin::save_session(*b, "qdt_abc", c.email);
        EXPECT_EQ(stored_text(), c.text);
        EXPECT_FALSE(signin::session(*b).session_only);
        EXPECT_EQ(signin::session(*b).token, "qdt_abc");
        EXPECT_EQ(signin::session(*b).email, c.email);
        // The temporary file of the atomic write is gone once the save returns.
        EXPECT_FALSE(std::filesystem::exists(account / "session.tmp"));
    }
}

// Each save goes through a throwaway Bridge, so the values read back come only from the file,
// loaded when the next Bridge is constructed.
TEST_F(SessionTest, RoundTripAcrossConstruction) {
    signin::save_session(*bridge(), "qdt_round-trip", "ann@example.com");
    auto again = bridge();
    EXPECT_EQ(signin::session(*again).token, "qdt_round-trip");
    EXPECT_EQ(signin::session(*again).email, "ann@example.com");
    EXPECT_FALSE(signin::session(*again).session_only);

    signin::save_session(*bridge(), "qdt_no-mail", std::nullopt);
    auto without = bridge();
    EXPECT_EQ(signin::session(*without).token, "qdt_no-mail");
    EXPECT_EQ(signin::session(*without).email, std::nullopt);
}

TEST_F(SessionTest, NoFileMeansSignedOut) {
    auto b = bridge();
    EXPECT_EQ(signin::session(*b).token, std::nullopt);
    EXPECT_EQ(signin::session(*b).email, std::nullopt);
    // Loading with no file does not create one.
    EXPECT_FALSE(std::filesystem::exists(session));
}

TEST_F(SessionTest, OtherEndpointLoadsNothingAndKeepsTheFile) {
    json::object earlier = test_config();
    earlier["supabaseUrl"] = "https://earlier.test";
    signin::save_session(*bridge(earlier), "qdt_earlier", "ann@example.com");
    const std::string bytes = read_text(session);

    auto b = bridge();
    EXPECT_EQ(signin::session(*b).token, std::nullopt);
    EXPECT_EQ(signin::session(*b).email, std::nullopt);
    // A session saved for another endpoint is ignored yet kept byte for byte, until a save here
    // replaces it.
    EXPECT_EQ(read_text(session), bytes);

    // The next save replaces it.
    signin::save_session(*b, "qdt_now", std::nullopt);
    EXPECT_EQ(signin::session(*bridge()).token, "qdt_now");
}

TEST_F(SessionTest, TrailingSlashesGiveTheSameEndpoint) {
    json::object plain = test_config();
    plain["supabaseUrl"] = "https://account.test";
    signin::save_session(*bridge(plain), "qdt_same", std::nullopt);
    EXPECT_EQ(signin::session(*bridge()).token, "qdt_same");  // test_config has "https://account.test//"
}

// Each file is written in place and then loaded by a new Bridge; none of them signs in, and none
// is rewritten or removed.
TEST_F(SessionTest, ForeignOrDamagedFilesLoadNothingSilently) {
    signin::save_session(*bridge(), "qdt_original", "ann@example.com");
    const std::string good = read_text(session);

    std::string altered = good;
    // Flips one bit of the middle byte, which the protection must detect.
    altered[good.size() / 2] ^= 0x20;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"truncated", good.substr(0, good.size() - 5)},
        {"altered", altered},
        {"empty", ""},
        {"plain JSON", R"({"token": "qdt_plain", "endpoint": ")" + ENDPOINT + R"(", "email": null})"},
        {"not JSON inside", protect("not json", false, *test.seams)},
        {"array inside", protect("[1, 2]", false, *test.seams)},
        {"no token", protect(R"({"endpoint": ")" + ENDPOINT + R"("})", false, *test.seams)},
        {"token not text", protect(R"({"token": 5, "endpoint": ")" + ENDPOINT + R"("})", false,
                                   *test.seams)},
        {"no endpoint", protect(R"({"token": "qdt_x"})", false, *test.seams)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        write_text(session, bytes);
        auto b = bridge();
        EXPECT_EQ(signin::session(*b).token, std::nullopt);
        EXPECT_EQ(signin::session(*b).email, std::nullopt);
        EXPECT_EQ(read_text(session), bytes);  // left untouched
    }
}

TEST_F(SessionTest, FileOfAnotherUserOrMachineLoadsNothing) {
    signin::save_session(*bridge(), "qdt_mine", "ann@example.com");

    TempDir other_home;
    // Another key folder with the same machine identity, then the same key folder with another
    // identity: neither opens the file.
    TestSeams other_user(other_home.path(), "machine-one");
    EXPECT_EQ(signin::session(*make_test_bridge(account, script, other_user.seams)).token, std::nullopt);

    TestSeams other_machine(dir.path(), "machine-two");
    EXPECT_EQ(signin::session(*make_test_bridge(account, script, other_machine.seams)).token, std::nullopt);

    EXPECT_EQ(signin::session(*bridge()).token, "qdt_mine");  // and the file is still good for its owner
}

// A fault at each of the four steps of the atomic write leaves the new credential in memory only;
// the older file is also gone, so the next start is signed out instead of loading the older
// credential.
TEST_F(SessionTest, StorageFailureKeepsTheCredentialForThisProcessOnly) {
    const char* steps[] = {"open", "write", "sync", "rename"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        signin::save_session(*bridge(), "qdt_older", "old@example.com");
        ASSERT_TRUE(std::filesystem::exists(session));

        auto b = bridge();
        set_atomic_write_fault([step](std::string_view at) {
            if (at == step)
                throw std::system_error(std::make_error_code(std::errc::io_error), "injected");
        });
        signin::save_session(*b, "qdt_newer", "new@example.com");
        set_atomic_write_fault(nullptr);

        EXPECT_TRUE(signin::session(*b).session_only);
        EXPECT_EQ(signin::session(*b).token, "qdt_newer");
        EXPECT_EQ(signin::session(*b).email, "new@example.com");
        EXPECT_FALSE(std::filesystem::exists(session));
        EXPECT_EQ(signin::session(*bridge()).token, std::nullopt);  // the next start is signed out

        // Every save starts afresh.
        signin::save_session(*b, "qdt_newest", std::nullopt);
        EXPECT_FALSE(signin::session(*b).session_only);
        EXPECT_EQ(signin::session(*bridge()).token, "qdt_newest");
    }
}

TEST_F(SessionTest, ProtectionFailureIsAStorageFailure) {
    // The protection itself fails: the key folder's path is taken by a plain file,
    // or the secret in it is damaged.
    const std::vector<std::function<void()>> breakages = {
        [&] {
            std::filesystem::remove_all(test.seams->key_folder);
            write_text(test.seams->key_folder, "not a folder");
        },
        [&] {
            const auto secret = test.seams->key_folder / "session-key";
            std::filesystem::remove(secret);
            // Five bytes with owner-only modes, the modes a good key has, so only its length
            // differs from the 32-byte secret protect writes.
            write_text(secret, "short");
            std::filesystem::permissions(secret, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
        },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        SCOPED_TRACE(i);
        // Each round restores the machine identity and removes the key folder, so the first save
        // makes a fresh key that the breakage then spoils.
        write_text(test.seams->machine_id_path, "machine-one0123456789abcdef\n");
        std::filesystem::remove_all(test.seams->key_folder);
        signin::save_session(*bridge(), "qdt_older", std::nullopt);
        ASSERT_TRUE(std::filesystem::exists(session));

        auto b = bridge();
        breakages[i]();
        signin::save_session(*b, "qdt_newer", "new@example.com");
        EXPECT_TRUE(signin::session(*b).session_only);
        EXPECT_EQ(signin::session(*b).token, "qdt_newer");
        EXPECT_FALSE(std::filesystem::exists(session));
    }
}

// Unlike a storage failure, the missing backend reaches the caller as a UserError, and nothing is
// kept, not even in memory.
TEST_F(SessionTest, NoBackendRefusalReachesTheCaller) {
    auto none = std::make_shared<SigninSeams>(*test.seams);
    none->backend = ProtectionBackend::none;
    auto b = make_test_bridge(account, script, none);
    try {
        signin::save_session(*b, "qdt_x", std::nullopt);
        FAIL() << "no refusal";
    } catch (const UserError& refusal) {
        EXPECT_STREQ(refusal.what(), "Secure desktop sign-in currently requires Windows");
    }
    EXPECT_FALSE(signin::session(*b).session_only);
    EXPECT_FALSE(std::filesystem::exists(session));
}

// At load the missing backend only means signed out; the saved file is left in place.
TEST_F(SessionTest, NoBackendAtLoadStartsSignedOut) {
    signin::save_session(*bridge(), "qdt_saved", std::nullopt);
    auto none = std::make_shared<SigninSeams>(*test.seams);
    none->backend = ProtectionBackend::none;
    EXPECT_EQ(signin::session(*make_test_bridge(account, script, none)).token, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(session));
}

// The account folder holds session.bin alone, and none of its bytes show the credential, a run of
// its letters, the email or even the key name endpoint, so no JSON text is stored in the clear.
TEST_F(SessionTest, AccountFolderHoldsNoCredentialInTheClear) {
    const std::string credential = "qdt_" + std::string(40, 'K');
    const std::string address = "visible-address@example.com";
    signin::save_session(*bridge(), credential, address);

    for (const auto& entry : std::filesystem::recursive_directory_iterator(account)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(entry.path().filename(), "session.bin");
        const std::string bytes = read_text(entry.path());
        EXPECT_EQ(bytes.find(credential), std::string::npos);
        EXPECT_EQ(bytes.find("KKKKKKKK"), std::string::npos);
        EXPECT_EQ(bytes.find(address), std::string::npos);
        EXPECT_EQ(bytes.find("endpoint"), std::string::npos);
    }
}

}  // namespace
}  // namespace quiltarium
