// The collection plan store: the loading rules, the limits of a new plan, the
// chunk walk, the plan states, the compact file form and what a failed write
// leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <system_error>

#include <boost/json/object.hpp>

#include "collection/collection.hpp"
#include "tests/collection/support.hpp"
#include "tests/support/files.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

// The largest single allocation made while `watching` is set: shows what an
// operation sizes before it refuses its input, without timing anything.
namespace {
// Only allocations made while this is true are measured; the test sets it just before the call it
// watches and clears it right after, so building the input is not counted.
std::atomic<bool> watching{false};
// High-water mark of single request sizes, not a running total; it is reset to zero before each
// watched call.
std::atomic<std::size_t> largest{0};
}  // namespace

// Replaces the global allocator for the whole test binary, so every plain `new` in the program
// passes through here and can be measured.
void* operator new(std::size_t size) {
    if (watching.load(std::memory_order_relaxed) && size > largest.load(std::memory_order_relaxed))
        largest.store(size, std::memory_order_relaxed);
    // A zero-byte request still gets a distinct non-null block, as `operator new` must return one;
    // a failed `malloc` becomes `std::bad_alloc` rather than a null return.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// The array form forwards to the plain form so array allocations are measured under the same rule.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Every delete form, sized or not, releases with `free` to pair with the `malloc` above; the size
// argument of the sized forms is not needed.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace quiltarium {
namespace {

using namespace collection_test;
using test_support::read_text;
using test_support::write_text;

// The one message every call gives for a store whose file was refused.
constexpr std::string_view UNAVAILABLE = CollectionPlans::UNAVAILABLE;
// Owners are passed as JSON values, since the store also has to answer owners that are null, empty
// or numbers.
const json::value OWNER = "cus_1";

// Returns the `UserError` message of `run`; any other exception passes through to the test. A run
// that does not throw yields a marker text, so a missing failure shows up as a readable mismatch
// in `EXPECT_EQ`.
std::string failure_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const UserError& e) {
        return e.what();
    }
    return "(no failure)";
}

// A stored plan record with the given members replaced or removed (null value
// in `removed`).
std::string stored_plan(std::string_view members) {
    // The extra members are appended after `chunk_size`, so a member given again appears twice in
    // the record and the tests rely on the later copy being the one the store sees. For example,
    // `stored_plan(R"(,"offset":3)")` is a plan at offset 3 of total 2.
    return R"({"cus_1":{"id":"7a3e8b0c-2a43-4d0f-9d3b-5e7f80a1b2c3","state":"active","offset":1,"total":2,)"
           R"("groups":[["x"],["y"]],"job":null,"request_id":null,"chunk_size":0)" +
           std::string(members) + "}}";
}

// Each test gets its own temporary folder, so a file written by one case never reaches another
// test.
class PlansTest : public ::testing::Test {
protected:
    // The path the store reads on construction and rewrites on every change.
    std::filesystem::path file() const { return folder.path() / "collection-plans.json"; }
    test_support::TempDir folder{"collection"};
};

// Constructing a store over an empty folder writes nothing; the first `create` writes the file
// through a temporary file that is gone afterwards.
TEST_F(PlansTest, WithoutAFileTheStoreIsEmptyAndTheFirstWriteCreatesIt) {
    CollectionPlans plans(folder.path());
    EXPECT_FALSE(plans.availability_error());
    EXPECT_TRUE(plans.summary(OWNER).is_null());
    EXPECT_FALSE(std::filesystem::exists(file()));
    // As used throughout, `selection(n, m)` gives n families of m distinct fingerprints.
    plans.create(OWNER, selection(2, 3));
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "collection-plans.tmp"));
}

TEST_F(PlansTest, LoadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool available;
    };
    // Numbers must be JSON integers: 1.0 and 2e0 are refused even though they are whole. The
    // offset may reach the total but not pass it, and the groups must be a list at least as long
    // as the total. The id, job, request id and chunk size are only required to be present; their
    // values are not checked.
    const Case cases[] = {
        {"empty object", "{}", true},
        {"a plan", stored_plan(""), true},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"a list", "[]", false},
        {"not JSON", "{\"cus_1\":", false},
        {"invalid UTF-8", "{\"cus_\xff\":1}", false},
        {"plan not an object", R"({"cus_1":[]})", false},
        {"offset 1.0", stored_plan(R"(,"offset":1.0)"), false},
        {"offset true", stored_plan(R"(,"offset":true)"), false},
        {"offset -1", stored_plan(R"(,"offset":-1)"), false},
        {"offset 3 over total 2", stored_plan(R"(,"offset":3)"), false},
        {"total 2e0", stored_plan(R"(,"total":2e0)"), false},
        {"groups shorter than total", stored_plan(R"(,"groups":[["x"]])"), false},
        {"groups not a list", stored_plan(R"(,"groups":{})"), false},
        {"unknown state", stored_plan(R"(,"state":"done")"), false},
        {"state not text", stored_plan(R"(,"state":1)"), false},
        {"chunk_size null", stored_plan(R"(,"chunk_size":null)"), true},
        {"values not looked at", stored_plan(R"(,"id":5,"job":[],"request_id":{},"chunk_size":"x")"), true},
    };
    // Every case overwrites the same file and builds a new store, so no case sees what an earlier
    // one loaded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file(), c.text);
        CollectionPlans plans(folder.path());
        EXPECT_EQ(!plans.availability_error(), c.available);
        // A refused file leaves nothing half-loaded: no plans, no summary and the fixed message.
        if (c.available) continue;
        EXPECT_EQ(*plans.availability_error(), UNAVAILABLE);
        EXPECT_TRUE(plans.plans().empty());
        EXPECT_TRUE(plans.summary(OWNER).is_null());
    }
    // A missing member, by name; null stands in for any of them.
    for (std::string_view key : {"id", "job", "request_id", "chunk_size", "state", "offset", "total", "groups"}) {
        SCOPED_TRACE(key);
        json::value plan = parse_json(stored_plan(""));
        // The member is erased from the parsed record and the record is written back compactly, so
        // only the missing member differs from a loadable file.
        plan.as_object()["cus_1"].as_object().erase(key);
        write_text(file(), json_text(plan, JsonStyle::compact));
        EXPECT_TRUE(CollectionPlans(folder.path()).availability_error());
    }
}

// A byte-order mark in front of an otherwise loadable plan is enough to refuse the file. After
// that, calls that would change the store either throw the fixed message or answer with nothing:
// an empty chunk, a null summary, or a silent `cancelled`.
TEST_F(PlansTest, ARefusedFileIsNeverTouched) {
    const std::string original = "\xEF\xBB\xBF" + stored_plan("");
    write_text(file(), original);
    CollectionPlans plans(folder.path());
    WriteCounter counter;
    EXPECT_EQ(failure_of([&] { plans.require_available(); }), UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { plans.save(); }), UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { plans.create(OWNER, selection(1, 1)); }), UNAVAILABLE);
    EXPECT_FALSE(plans.chunk(OWNER, 10));
    EXPECT_TRUE(plans.pause(OWNER).is_null());
    EXPECT_TRUE(plans.stop(OWNER).is_null());
    plans.cancelled(OWNER, nullptr);
    // No write is counted and the bytes are unchanged, so the store never rewrites a file it could
    // not load.
    EXPECT_EQ(counter.writes, 0);
    EXPECT_EQ(read_text(file()), original);
}

// The limits: at most 100,000 families, each with 1 to 100 fingerprints, and a cap on all
// fingerprints together. For example, 1,000 families of 100 (100,000 fingerprints) is accepted,
// while 1,001 of 100 (100,100) gets the file-limit message. 100,001 families of one gets the
// selection message, so the family count is checked before the fingerprint total.
TEST_F(PlansTest, CreateLimits) {
    // 64 characters long, so only its upper-case last letter makes it invalid.
    const std::string upper = std::string(63, 'a') + "A";
    struct Case {
        const char* name;
        json::value owner;
        json::value selection;
        std::string_view message;  // empty: accepted
    };
    // The first fingerprint of family 0 is copied into the third slot of family 1, so the repeat
    // spans two families.
    json::array repeated_across = selection(2, 3);
    repeated_across[1].as_array()[2] = repeated_across[0].as_array()[0];
    // The second fingerprint of the only family becomes a copy of the first, so the repeat is
    // inside one family.
    json::array repeated_within = selection(1, 2);
    repeated_within[0].as_array()[1] = repeated_within[0].as_array()[0];
    const Case cases[] = {
        {"100,000 families of one", OWNER, selection(100'000, 1), ""},
        {"1,000 families of 100", OWNER, selection(1'000, 100), ""},
        {"100,001 families", OWNER, selection(100'001, 1), "Invalid collection selection"},
        {"1,001 families of 100", OWNER, selection(1'001, 100), "Collection exceeds the file limit"},
        {"no families", OWNER, json::array{}, "Invalid collection selection"},
        {"null", OWNER, nullptr, "Invalid collection selection"},
        {"an object", OWNER, json::object{{"a", 1}}, "Invalid collection selection"},
        {"a text", OWNER, "families", "Invalid collection selection"},
        {"an empty family", OWNER, json::array{json::array{}}, "Invalid design family"},
        {"a family of 101", OWNER, selection(1, 101), "Invalid design family"},
        {"a family that is a text", OWNER, json::array{"abc"}, "Invalid design family"},
        {"upper case", OWNER, json::array{json::array{upper}}, "Duplicate or invalid file fingerprint"},
        {"63 characters", OWNER, json::array{json::array{std::string(63, 'a')}}, "Duplicate or invalid file fingerprint"},
        {"65 characters", OWNER, json::array{json::array{std::string(65, 'a')}}, "Duplicate or invalid file fingerprint"},
        {"a number", OWNER, json::array{json::array{7}}, "Duplicate or invalid file fingerprint"},
        {"a list in a family", OWNER, json::array{json::array{json::array{std::string(64, 'a')}}},
         "Duplicate or invalid file fingerprint"},
        {"an object in a family", OWNER, json::array{json::array{json::object{}}}, "Duplicate or invalid file fingerprint"},
        {"a null family", OWNER, json::array{nullptr}, "Invalid design family"},
        {"an object family", OWNER, json::array{json::object{{"f", std::string(64, 'a')}}}, "Invalid design family"},
        {"a repeat within a family", OWNER, repeated_within, "Duplicate or invalid file fingerprint"},
        {"a repeat across families", OWNER, repeated_across, "Duplicate or invalid file fingerprint"},
        {"owner null", nullptr, selection(1, 1), "Sign in to continue"},
        {"owner empty", "", selection(1, 1), "Sign in to continue"},
        {"owner a number", 42, selection(1, 1), "Sign in to continue"},
    };
    // Each case starts with no file. An accepted selection must report one entry in `total` per
    // family and must already be on disk, as a fresh store loaded from the folder shows. A refused
    // selection leaves both memory and disk empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        CollectionPlans plans(folder.path());
        if (c.message.empty()) {
            const json::value summary = plans.create(c.owner, c.selection);
            EXPECT_EQ(summary.at("total"), json::value(c.selection.as_array().size()));
            EXPECT_EQ(CollectionPlans(folder.path()).plans(), plans.plans());
        } else {
            EXPECT_EQ(failure_of([&] { plans.create(c.owner, c.selection); }), c.message);
            EXPECT_TRUE(plans.plans().empty());
            EXPECT_FALSE(std::filesystem::exists(file()));
        }
    }
}

// Entries are checked in order, family then its fingerprints, whatever a later
// entry holds; and a refused selection sizes nothing by the lengths it claims.
TEST_F(PlansTest, ARefusedSelectionIsCheckedBeforeAnythingIsSized) {
    // Family 1 repeats family 0's first fingerprint, and an empty family is added at the end. The
    // duplicate message shows that the repeat is found before the later empty family is reached.
    json::array repeat_then_bad_family = selection(2, 2);
    repeat_then_bad_family[1].as_array()[0] = repeat_then_bad_family[0].as_array()[0];
    repeat_then_bad_family.emplace_back(json::array{});
    // A number in family 1 comes before the repeat in family 2. The message is the same for both
    // faults, but the entry is refused where it stands.
    json::array bad_then_repeat = selection(3, 2);
    bad_then_repeat[1].as_array()[1] = 7;
    bad_then_repeat[2].as_array()[0] = bad_then_repeat[0].as_array()[0];
    // Family 1 is emptied before the repeat in family 2, so the family message, not the duplicate
    // one, must come first.
    json::array bad_family_then_repeat = selection(3, 2);
    bad_family_then_repeat[1] = json::array{};
    bad_family_then_repeat[2].as_array()[0] = bad_family_then_repeat[0].as_array()[0];
    const struct {
        const char* name;
        json::array selection;
        std::string_view message;
    } cases[] = {
        {"a repeat before an empty family", repeat_then_bad_family, "Duplicate or invalid file fingerprint"},
        {"a number before a repeat", bad_then_repeat, "Duplicate or invalid file fingerprint"},
        {"an empty family before a repeat", bad_family_then_repeat, "Invalid design family"},
    };
    // No file exists between cases, because every refusal here writes nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionPlans plans(folder.path());
        EXPECT_EQ(failure_of([&] { plans.create(OWNER, c.selection); }), c.message);
        EXPECT_TRUE(plans.plans().empty());
    }

    // 5,000 families of 100 numbers: refused at the first entry, and no allocation
    // near the room that 500,000 fingerprints would take (8 MB of slots).
    json::array numbers;
    // 5,000 families of 100 zeros pass the family-count and family-size limits. Their 500,000
    // entries are also over the fingerprint total that refuses 1,001 families of 100, yet the
    // expected message is the fingerprint one. The first entry is therefore judged before the
    // total is compared or any room is reserved for it.
    numbers.reserve(5'000);
    for (int f = 0; f < 5'000; ++f) numbers.emplace_back(json::array(100, json::value(0)));
    json::value hostile(std::move(numbers));
    // The input is built before watching starts, and it is moved into `create`, so a copy of its
    // large outer list is not counted as the store's own allocation.
    CollectionPlans plans(folder.path());
    largest = 0;
    watching = true;
    const std::string message = failure_of([&] { plans.create(OWNER, std::move(hostile)); });
    watching = false;
    EXPECT_EQ(message, "Duplicate or invalid file fingerprint");
    // 64 KiB is far below the megabytes that slots for 500,000 fingerprints would take, so nothing
    // was sized by the claimed lengths.
    EXPECT_LT(largest.load(), std::size_t{64 * 1024});
}

// An active or paused plan blocks a new one for the same owner; once the plan is stopped, a new
// plan takes its place with a new id. The third argument of `selection` starts the fingerprints
// elsewhere, so the second plan holds different ones.
TEST_F(PlansTest, ANewPlanReplacesOnlyAFinishedOne) {
    CollectionPlans plans(folder.path());
    const json::value first = plans.create(OWNER, selection(2, 1));
    EXPECT_EQ(json_text(first.at("state")), R"("active")");
    EXPECT_EQ(failure_of([&] { plans.create(OWNER, selection(1, 1, 50)); }),
              "Finish or stop the current collection plan first");
    plans.pause(OWNER);
    EXPECT_EQ(failure_of([&] { plans.create(OWNER, selection(1, 1, 50)); }),
              "Finish or stop the current collection plan first");
    // The summary has five members. Pausing keeps the offset and the total, and with no chunk
    // attached the job is null.
    EXPECT_EQ(plans.summary(OWNER), (json::value{{"id", first.at("id")}, {"state", "paused"},
                                                 {"offset", 0}, {"total", 2}, {"job", nullptr}}));
    plans.stop(OWNER);
    const json::value second = plans.create(OWNER, selection(1, 1, 50));
    EXPECT_NE(second.at("id"), first.at("id"));
    EXPECT_EQ(plans.summary(OWNER), second);
}

// Each chunk holds at most `capacity` families and, going by these cases, at most 15,000
// fingerprints. For example, 150 families of 100 make 15,000; 2,142 of 7 make 14,994, while 2,143
// would make 15,001. The last chunk of that plan is 14,284 − 6×2,142 = 1,432. With 10 families of
// one and capacity 4, the family count is the limit: 4, 4, 2.
TEST_F(PlansTest, ChunkSizes) {
    struct Case {
        std::size_t families, size;
        std::int64_t capacity;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {1'000, 100, 5'000, {150, 150, 150, 150, 150, 150, 100}},
        {14'284, 7, 5'000, {2'142, 2'142, 2'142, 2'142, 2'142, 2'142, 1'432}},
        {10, 1, 4, {4, 4, 2}},
        {3, 100, 1, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.families) + " of " + std::to_string(c.size));
        std::filesystem::remove(file());
        CollectionPlans plans(folder.path());
        plans.create(OWNER, selection(c.families, c.size));
        std::size_t offset = 0;
        for (std::size_t expected : c.chunks) {
            std::optional<json::object> chunk = plans.chunk(OWNER, c.capacity);
            ASSERT_TRUE(chunk);
            const json::array& groups = chunk->at("groups").as_array();
            ASSERT_EQ(groups.size(), expected);
            // Since fingerprints are numbered in order, the first family of each chunk must be the
            // one at the running offset, rebuilt with `selection(1, size, offset*size)`.
            EXPECT_EQ(groups[0], selection(1, c.size, offset * c.size)[0]);
            offset += expected;
            // With no job attached, `advance` is given no job; it moves the offset past the chunk
            // it handed out and returns the summary.
            EXPECT_EQ(plans.advance(OWNER, std::nullopt).at("offset"), json::value(offset));
        }
        // Once the offset reaches the total the plan is complete, and no further chunk is offered.
        EXPECT_EQ(json_text(plans.summary(OWNER).at("state")), R"("complete")");
        EXPECT_FALSE(plans.chunk(OWNER, c.capacity));
    }
}

// 149 families of 100 and 2 of one make 14,902. The next family of 100 would make 15,002, so the
// chunk stops there rather than skipping it for smaller ones. That family then comes alone in the
// next chunk.
TEST_F(PlansTest, TheWalkNeverSkipsAFamilyThatDoesNotFit) {
    json::array groups = selection(149, 100);
    // Starting at 1,000,000 and 2,000,000 keeps these fingerprints apart from the first 14,900.
    for (const json::value& family : selection(2, 1, 1'000'000)) groups.push_back(family);
    groups.push_back(selection(1, 100, 2'000'000)[0]);
    CollectionPlans plans(folder.path());
    plans.create(OWNER, groups);
    EXPECT_EQ(plans.chunk(OWNER, 5'000)->at("groups").as_array().size(), 151u);  // 14,902
    plans.advance(OWNER, std::nullopt);
    EXPECT_EQ(plans.chunk(OWNER, 5'000)->at("groups").as_array().size(), 1u);
}

// A loaded plan whose open chunk does not fit what is left, or whose family is
// above the chunk limit, still moves on: the chunk holds what fits.
TEST_F(PlansTest, LoadedChunksThatDoNotFitTheirPlan) {
    // 15,001 fingerprints in one family: more than a single chunk may hold and more than `create`
    // would accept. It can only come from a file.
    json::array big;
    for (std::size_t i = 0; i < 15'001; ++i) big.emplace_back(fingerprint(i));
    // cus_1 is loaded at offset 1 of 2 with an open chunk of 99 families under "r-1", although
    // only one family is left.
    json::value stored = parse_json(stored_plan(R"(,"request_id":"r-1","chunk_size":99)"));
    // cus_2 starts at offset 0. Its first family is then replaced by the oversized one.
    stored.as_object()["cus_2"] = parse_json(stored_plan(R"(,"offset":0,"groups":[[],["y"]])")).at("cus_1");
    stored.at("cus_2").as_object()["groups"].as_array()[0] = big;
    write_text(file(), json_text(stored, JsonStyle::compact));
    CollectionPlans plans(folder.path());
    ASSERT_FALSE(plans.availability_error());

    // The open chunk keeps its stored request id and ignores the new capacity. It is cut to the
    // one family that is left, and the answer carries only the request id and the groups.
    EXPECT_EQ(*plans.chunk(OWNER, 5), (json::object{{"request_id", "r-1"}, {"groups", json::array{json::array{"y"}}}}));
    EXPECT_EQ(json_text(plans.advance(OWNER, std::nullopt).at("state")), R"("complete")");
    EXPECT_EQ(json_text(plans.summary(OWNER).at("offset")), "2");

    // A family that is over the limit is still handed out, alone, so the walk can move past it.
    EXPECT_EQ(plans.chunk("cus_2", 5)->at("groups").as_array().size(), 1u);  // the big family alone
    EXPECT_EQ(json_text(plans.advance("cus_2", std::nullopt).at("offset")), "1");
}

// Capacity must be a JSON integer from 1 to 5,000. Zero, 5,001, −1, 1.0, true, the text "5" and
// null are all refused. A refusal opens nothing: the summary has no job and the stored request id
// stays null.
TEST_F(PlansTest, CapacityMustBeAWholeNumberFromOneTo5000) {
    CollectionPlans plans(folder.path());
    plans.create(OWNER, selection(3, 1));
    for (const json::value& capacity : {json::value(0), json::value(5'001), json::value(-1), json::value(1.0),
                                        json::value(true), json::value("5"), json::value(nullptr)}) {
        SCOPED_TRACE(json_text(capacity));
        EXPECT_EQ(failure_of([&] { plans.chunk(OWNER, capacity); }), "Batch capacity is unavailable");
    }
    EXPECT_TRUE(plans.summary(OWNER).at("job").is_null());
    EXPECT_EQ(plans.plans().at("cus_1").at("request_id"), json::value(nullptr));
}

// The first call opens a chunk of 6 families. Later calls with smaller capacities, and a store
// loaded fresh from the file, return the same chunk, because its request id and size are kept in
// the file.
TEST_F(PlansTest, AnOpenChunkComesBackUnchangedUnderItsRequestId) {
    CollectionPlans plans(folder.path());
    plans.create(OWNER, selection(10, 2));
    const json::object first = *plans.chunk(OWNER, 6);
    // After a lost prepare answer, and after a restart, the same chunk comes back.
    EXPECT_EQ(*plans.chunk(OWNER, 2), first);
    CollectionPlans reloaded(folder.path());
    EXPECT_EQ(*reloaded.chunk(OWNER, 1), first);
    EXPECT_EQ(first.at("groups").as_array().size(), 6u);
}

// Attaching needs the owner's current request id and a job that reads as an id; advancing needs
// exactly the attached job. A job given before any is attached is refused as a change.
TEST_F(PlansTest, AttachAndAdvance) {
    CollectionPlans plans(folder.path());
    plans.create(OWNER, selection(4, 1));
    const json::object chunk = *plans.chunk(OWNER, 3);
    const json::value request_id = chunk.at("request_id");
    const std::string job = "0f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";
    const std::string other = "1f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";

    EXPECT_EQ(failure_of([&] { plans.attach(OWNER, "another", job); }), "Collection request changed");
    EXPECT_EQ(failure_of([&] { plans.attach("cus_2", request_id, job); }), "Collection request changed");
    EXPECT_EQ(failure_of([&] { plans.attach(OWNER, request_id, "not a job"); }), "Invalid id");
    EXPECT_EQ(failure_of([&] { plans.advance(OWNER, job); }), "Collection job changed");

    // A braced, upper-case id is accepted and kept in the canonical lower-case form shown by
    // `job`.
    plans.attach(OWNER, request_id, "{0F8E5A4C1B2D4E3F8A9B0C1D2E3F4A5B}");
    EXPECT_EQ(plans.summary(OWNER).at("job"), json::value(job));
    // Attaching the same job again is accepted; attaching a different one to the same chunk is
    // refused.
    plans.attach(OWNER, request_id, job);  // the same job again
    EXPECT_EQ(failure_of([&] { plans.attach(OWNER, request_id, other); }), "Collection request changed");
    // Once a job is attached, `chunk` answers with the job alone and does not look at the
    // capacity. Here it is null, which would otherwise be refused.
    EXPECT_EQ(*plans.chunk(OWNER, nullptr), (json::object{{"job", job}}));

    EXPECT_EQ(failure_of([&] { plans.advance(OWNER, std::nullopt); }), "Collection job changed");
    EXPECT_EQ(failure_of([&] { plans.advance(OWNER, other); }), "Collection job changed");
    // A paused plan moves on and stays paused.
    plans.pause(OWNER);
    // Advancing a paused plan moves it to offset 3 of 4, clears the job and keeps it paused.
    // Comparing texts rather than values also pins the order of the summary's members.
    const json::value summary = plans.advance(OWNER, job);
    EXPECT_EQ(json_text(summary), json_text(json::value{{"id", summary.at("id")}, {"state", "paused"},
                                                        {"offset", 3}, {"total", 4}, {"job", nullptr}}));
    // After that advance no chunk is open, so advancing without a job is refused too.
    EXPECT_EQ(failure_of([&] { plans.advance(OWNER, std::nullopt); }), "Collection job changed");
    // A paused plan offers no chunk; after `resume` the one remaining family comes.
    EXPECT_FALSE(plans.chunk(OWNER, 3));
    plans.resume(OWNER);
    EXPECT_EQ(plans.chunk(OWNER, 3)->at("groups").as_array().size(), 1u);
}

// With no plan, pause and stop answer null, resume is refused, and nothing is written.
TEST_F(PlansTest, PauseResumeStopCancelled) {
    CollectionPlans plans(folder.path());
    WriteCounter counter;
    EXPECT_TRUE(plans.pause(OWNER).is_null());
    EXPECT_TRUE(plans.stop(OWNER).is_null());
    EXPECT_EQ(failure_of([&] { plans.resume(OWNER); }), "No paused collection plan");
    EXPECT_EQ(counter.writes, 0);

    plans.create(OWNER, selection(4, 1));
    const json::object chunk = *plans.chunk(OWNER, 2);
    const std::string job = "0f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";
    plans.attach(OWNER, chunk.at("request_id"), job);
    // Resume applies only to a paused plan; an active one is refused.
    EXPECT_EQ(failure_of([&] { plans.resume(OWNER); }), "No paused collection plan");
    // The counter is reset so that only the two pauses are counted.
    counter.writes = 0;
    EXPECT_EQ(json_text(plans.pause(OWNER).at("state")), R"("paused")");
    EXPECT_EQ(json_text(plans.pause(OWNER).at("state")), R"("paused")");
    EXPECT_EQ(counter.writes, 1);  // pausing a paused plan writes nothing
    EXPECT_EQ(plans.summary(OWNER).at("job"), json::value(job));  // the job stays

    // A stopped plan keeps its job until that job is reported cancelled.
    plans.stop(OWNER);
    // A cancellation naming another job, or no job, leaves the stopped plan as it is.
    plans.cancelled(OWNER, "1f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b");
    plans.cancelled(OWNER, nullptr);
    EXPECT_EQ(json_text(plans.summary(OWNER).at("state")), R"("stopped")");
    // Only the attached job's cancellation acts: it returns the plan to paused at the same offset
    // and clears the job, the request id and the chunk size.
    plans.cancelled(OWNER, json::value(job));
    const json::object& record = plans.plans().at("cus_1").as_object();
    EXPECT_EQ(json_text(record.at("state")), R"("paused")");
    EXPECT_EQ(json_text(record.at("offset")), "0");
    EXPECT_TRUE(record.at("job").is_null());
    EXPECT_TRUE(record.at("request_id").is_null());
    EXPECT_EQ(json_text(record.at("chunk_size")), "0");
    EXPECT_EQ(json_text(plans.resume(OWNER).at("state")), R"("active")");
    // The cancelled chunk is offered again, under a new request id.
    const json::object again = *plans.chunk(OWNER, 2);
    EXPECT_EQ(again.at("groups"), chunk.at("groups"));
    EXPECT_NE(again.at("request_id"), chunk.at("request_id"));

    // stop of a complete plan
    plans.advance(OWNER, std::nullopt);
    plans.chunk(OWNER, 2);
    plans.advance(OWNER, std::nullopt);
    EXPECT_EQ(json_text(plans.summary(OWNER).at("state")), R"("complete")");
    // Stopping also applies to a complete plan.
    EXPECT_EQ(json_text(plans.stop(OWNER).at("state")), R"("stopped")");
}

TEST_F(PlansTest, CompactFileInOwnerOrder) {
    // The last brace of cus_1's record is cut off so that a complete cus_0 can be added to the
    // same outer object, with its members in a different order and null values.
    write_text(file(), stored_plan("").substr(0, stored_plan("").size() - 1) +
                            R"(,"cus_0":{"state":"complete","offset":0,"total":0,"groups":[],"id":null,"job":null,"request_id":null,"chunk_size":null}})");
    CollectionPlans plans(folder.path());
    ASSERT_FALSE(plans.availability_error());
    // A new owner given as UTF-8 bytes. It is written at the end of the file, with its non-ASCII
    // letter escaped.
    plans.create("caf\xC3\xA9", json::array{json::array{fingerprint(9)}});
    // cus_0 is complete, so `create` replaces its record in place and keeps the owner's position
    // ahead of the newer owner.
    plans.create("cus_0", json::array{json::array{fingerprint(8)}});
    const std::string text = read_text(file());
    // Owners in file order, new owners at the end; members in record order.
    EXPECT_LT(text.find("\"cus_1\""), text.find("\"cus_0\""));
    EXPECT_LT(text.find("\"cus_0\""), text.find("\"caf\\u00e9\""));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The replaced record is written with its members in the fixed order, not in the order of the
    // record it replaced.
    const json::value plan = parse_json(text).at("cus_0");
    EXPECT_EQ(json_text(plan, JsonStyle::compact),
              R"({"id":)" + json_text(plan.at("id")) +
                  R"(,"state":"active","offset":0,"total":1,"groups":[[")" + fingerprint(8) +
                  R"("]],"job":null,"request_id":null,"chunk_size":0})");
    // The whole file is exactly the compact text of the store's plans, so memory and disk agree.
    EXPECT_EQ(text, json_text(plans.plans(), JsonStyle::compact));
    // Canonicalising the stored id gives the id itself, so new ids are already written in
    // canonical form.
    EXPECT_TRUE(try_canonical_uuid(plan.at("id").as_string()) == std::string(plan.at("id").as_string()));
}

// The file's bytes, pinned: owners in file order, members in record order,
// fingerprints as lower-case hex, every other value as compact JSON writes it.
TEST_F(PlansTest, TheFileTextByteForByte) {
    const std::string a = fingerprint(1), b = fingerprint(2), c = fingerprint(3);
    // Members the store does not know, such as "note" and "n", are kept in place and written again
    // exactly as read. That includes escapes and 18446744073709551615, the largest unsigned 64-bit
    // value. cus_2 keeps its odd values too: a numeric id, a text among the groups, and a null
    // chunk size.
    const std::string before =
        R"({"cus_1":{"id":"7a3e8b0c-2a43-4d0f-9d3b-5e7f80a1b2c3","state":"active","offset":0,"total":2,)"
        R"("groups":[[")" + a + R"(",")" + b + R"("],[")" + c + R"("]],"job":null,"request_id":null,)"
        R"("chunk_size":0,"note":"caf\u00e9 \"x\"","n":[1.5,-2,18446744073709551615,true]},)"
        R"("cus_2":{"state":"stopped","offset":1,"total":3,"groups":[["x"],[],"y"],"id":1,"job":null,)"
        R"("request_id":null,"chunk_size":null},"caf\u00e9":{"id":null,"state":"complete","offset":0,)"
        R"("total":0,"groups":[],"job":null,"request_id":null,"chunk_size":0}})";
    test_support::write_text(file(), before);
    CollectionPlans plans(folder.path());
    ASSERT_FALSE(plans.availability_error());
    plans.pause(OWNER);
    std::string after = before;
    // The first "active" in the text is cus_1's state, so pausing it changes only those six bytes.
    after.replace(after.find("active"), 6, "paused");
    EXPECT_EQ(test_support::read_text(file()), after);

    // A new plan: its record members in their fixed order.
    plans.create("cus_2", json::array{json::array{fingerprint(4), fingerprint(5)}, json::array{fingerprint(6)}});
    const std::string id(plans.summary("cus_2").at("id").as_string());
    const std::string cus_2 =
        R"("cus_2":{"id":")" + id + R"(","state":"active","offset":0,"total":2,"groups":[[")" + fingerprint(4) +
        R"(",")" + fingerprint(5) + R"("],[")" + fingerprint(6) +
        R"("]],"job":null,"request_id":null,"chunk_size":0})";
    // The expected text swaps only cus_2's record, from its key up to the comma before the next
    // owner.
    const std::size_t from = after.find(R"("cus_2":)");
    const std::size_t to = after.find(R"(,"caf)");
    EXPECT_EQ(test_support::read_text(file()), after.substr(0, from) + cus_2 + after.substr(to));
}

// Every hex digit at every place survives create, the file and a reload; the
// characters next to the digits' ranges are refused wherever they stand.
TEST_F(PlansTest, FingerprintDigits) {
    // 64 characters made of the sixteen digits four times over. The reversed copy and the copy
    // rotated by 7 put every digit at several positions.
    const std::string digits = "0123456789abcdef";
    std::string all, reversed;
    for (int i = 0; i < 4; ++i) all += digits;
    reversed.assign(all.rbegin(), all.rend());
    const std::string shifted = all.substr(7) + all.substr(0, 7);
    const json::array families{json::array{all, reversed}, json::array{shifted}};
    {
        // The first store goes out of scope before the reload, so the second store reads only what
        // the file holds.
        CollectionPlans plans(folder.path());
        plans.create(OWNER, families);
    }
    CollectionPlans loaded(folder.path());
    EXPECT_EQ(loaded.plans().at("cus_1").at("groups"), json::value(families));
    // Capacity 5 is room for both families, so the first chunk returns them unchanged.
    EXPECT_EQ(loaded.chunk(OWNER, 5)->at("groups"), json::value(families));

    // Characters just outside '0'–'9' and 'a'–'f', upper-case letters, a space, a quote, a
    // backslash, and control and high bytes. They are placed at the ends and on both sides of the
    // 16-character boundaries.
    for (char bad : std::string("/:@AFG`g \"\\\x7f\x80\xff")) {
        for (std::size_t at : {0, 15, 16, 31, 33, 63}) {
            std::string text = all;
            text[at] = bad;
            SCOPED_TRACE(text);
            std::filesystem::remove(file());
            CollectionPlans plans(folder.path());
            EXPECT_EQ(failure_of([&] { plans.create(OWNER, json::array{json::array{text}}); }),
                      "Duplicate or invalid file fingerprint");
        }
    }
}

// The store reads the file in one pass for the usual shape and by the general
// reader for any other; either way it holds what the file says, by the same rules.
TEST_F(PlansTest, EveryShapeOfFileLoadsAsItsJsonSays) {
    const std::string f = fingerprint(7), g = fingerprint(8);
    const std::string upper = std::string(63, 'a') + "A";
    // Builds one record with the given groups and total. The id is a plain text, since ids are not
    // checked on load.
    const auto plan = [](const std::string& groups, std::string_view total = "1") {
        return R"({"id":"i","state":"active","offset":0,"total":)" + std::string(total) + R"(,"groups":)" +
               groups + R"(,"job":null,"request_id":null,"chunk_size":0})";
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"fingerprints", R"({"cus_1":)" + plan(R"([[")" + f + R"(",")" + g + R"("]])") + "}"},
        {"spaces and line ends", "{ \"cus_1\" :\n " + plan("[ [ \"" + f + "\" ,\r\n\t\"" + g + "\" ] ]") + " }\n"},
        {"escaped digits", R"({"cus_1":)" + plan(R"([["\u0030)" + f.substr(1) + R"("]])") + "}"},
        {"an upper-case fingerprint", R"({"cus_1":)" + plan(R"([[")" + upper + R"("]])") + "}"},
        {"a short text", R"({"cus_1":)" + plan(R"([["abc"]])") + "}"},
        {"a family that is a text", R"({"cus_1":)" + plan(R"([")" + f + R"("])") + "}"},
        {"a number in a family", R"({"cus_1":)" + plan("[[1]]") + "}"},
        {"a list in a family", R"({"cus_1":)" + plan(R"([[[")" + f + R"("]]])") + "}"},
        {"empty families", R"({"cus_1":)" + plan("[[],[]]", "2") + "}"},
        {"an owner twice", R"({"cus_1":)" + plan(R"([["x"]])") + R"(,"cus_1":)" + plan(R"([[")" + f + R"("]])") + "}"},
        {"an owner twice, refused second", R"({"cus_1":)" + plan("[[]]") + R"(,"cus_1":[]})"},
        {"groups twice", R"({"cus_1":{"groups":[["x"]],)" + plan(R"([[")" + f + R"("]])").substr(1) + "}"},
        {"groups not a list", R"({"cus_1":)" + plan(R"({"a":[]})") + "}"},
        {"groups deeper down", R"({"cus_1":)" + plan(R"([[")" + f + R"("]])").substr(0, 1) +
                                   R"("x":{"groups":[[1]]},)" + plan(R"([[")" + f + R"("]])").substr(1) + "}"},
        {"a plan that is a list", R"({"cus_1":[{"groups":[[")" + f + R"("]]}]})"},
        {"a list of plans", R"([{"groups":[[")" + f + R"("]]}])"},
        {"cut short", R"({"cus_1":)" + plan(R"([[")" + f + R"("]])").substr(0, 70)},
        {"cut inside the families", R"({"cus_1":{"groups":[[")" + f},
        {"trailing text", R"({"cus_1":)" + plan(R"([[")" + f + R"("]])") + "}x"},
        {"invalid UTF-8 in a family", R"({"cus_1":)" + plan("[[\"\xff\"]]") + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_text(file(), c.text);
        const std::optional<json::object> expected = collection::read_plans(c.text);
        CollectionPlans plans(folder.path());
        ASSERT_EQ(!plans.availability_error(), expected.has_value());
        if (expected) {
            EXPECT_EQ(plans.plans(), *expected);
        }
    }
}

// A write fault is injected at the named step of the atomic write. `pause` then throws the system
// error, the old file stays byte for byte, and memory keeps the change.
TEST_F(PlansTest, AFailedWriteKeepsTheOldFileAndTheChangeInMemory) {
    CollectionPlans plans(folder.path());
    plans.create(OWNER, selection(3, 1));
    const std::string before = read_text(file());
    for (std::string_view failing : {"write", "rename"}) {
        SCOPED_TRACE(failing);
        // The hook is called with the name of each step, and it throws only at the step under
        // test.
        set_atomic_write_fault([failing](std::string_view step) {
            if (step == failing) throw std::system_error(std::make_error_code(std::errc::io_error));
        });
        EXPECT_THROW(plans.pause(OWNER), std::system_error);
        set_atomic_write_fault(nullptr);
        EXPECT_EQ(read_text(file()), before);
        EXPECT_EQ(json_text(plans.summary(OWNER).at("state")), R"("paused")");
        // With the hook cleared, this resume writes successfully and returns both memory and file
        // to active for the next step.
        plans.resume(OWNER);
    }
    plans.pause(OWNER);
    // A write that succeeds after the failures puts the paused state on disk, as a fresh load
    // shows.
    EXPECT_EQ(json_text(CollectionPlans(folder.path()).summary(OWNER).at("state")), R"("paused")");
}

// A chunk's request id is handed out only once the file holds it: a failed write
// refuses the chunk with a clear message, and the next call writes first.
TEST_F(PlansTest, AChunkWhoseWriteFailsIsNotHandedOut) {
    CollectionPlans plans(folder.path());
    plans.create(OWNER, selection(3, 1));
    const std::string before = read_text(file());
    // Unlike `pause`, a chunk whose write fails surfaces as the store's own user message rather
    // than the system error.
    const auto fail_writes = [] {
        set_atomic_write_fault([](std::string_view step) {
            if (step == "write") throw std::system_error(std::make_error_code(std::errc::permission_denied));
        });
    };
    fail_writes();
    // Two attempts are refused in a row, and neither leaves anything on disk, so no request id is
    // handed out before it is saved.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(failure_of([&] { plans.chunk(OWNER, json::value(2)); }), CollectionPlans::NOT_SAVED);
        EXPECT_EQ(read_text(file()), before);
    }
    set_atomic_write_fault(nullptr);
    // With writes working again, the chunk is written first and only then returned. The file holds
    // the same request id, and capacity 2 gives 2 families.
    const std::optional<json::object> chunk = plans.chunk(OWNER, json::value(2));
    ASSERT_TRUE(chunk);
    const json::value stored = CollectionPlans(folder.path()).plans().at("cus_1").at("request_id");
    EXPECT_EQ(stored, chunk->at("request_id"));
    EXPECT_EQ(chunk->at("groups").as_array().size(), 2u);

    // The next start finds the same chunk under the same id.
    const std::optional<json::object> again = CollectionPlans(folder.path()).chunk(OWNER, json::value(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("request_id"), chunk->at("request_id"));
    set_atomic_write_fault(nullptr);
}

}  // namespace
}  // namespace quiltarium
