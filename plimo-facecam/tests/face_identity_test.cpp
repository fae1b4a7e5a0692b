// The registration operations on a tracker's identity table and the registered-faces store
// rules: person ids, the name rule, the order of every operation's checks, validation of a
// loaded store, the next id, and the rollback when the store cannot be written.
#include <gtest/gtest.h>

#include <fstream>

#include "plimo/facecam/identity_ops.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;

// 128 is the length the store accepts: the validation test below shortens one such vector by a
// single value and expects a refusal.
std::vector<float> embedding(float v) { return std::vector<float>(128, v); }

// The one gallery entry is filled with the id, so the galleries of different identities differ.
// Without a name and a slot the identity is anonymous.
IdentityTrack identity(std::uint32_t id, std::optional<std::string> name = std::nullopt,
                       std::optional<std::uint64_t> slot = std::nullopt) {
  IdentityTrack t;
  t.id = id;
  t.name = std::move(name);
  t.slot = slot;
  t.gallery = {embedding(static_cast<float>(id))};
  return t;
}

// misses of zero means the face is seen now; registration refuses a face with a higher count.
TrackedFace face(std::uint32_t track, std::uint32_t misses = 0, bool ok = false) {
  TrackedFace f;
  f.track_id = track;
  f.misses = misses;
  f.identity_ok = ok;
  return f;
}

// Identity 3 registered in slot 1; 5 anonymous and visible; 7 anonymous and just lost; 9 known
// to a face but not in the table.
FaceTracker sample() {
  FaceTracker t;
  // Later tests address these by position: tracks 0, 1 and 2 are the identities 3, 5 and 7, and a
  // face they add lands at faces[3].
  t.tracks = {identity(3, "민지", 1), identity(5), identity(7)};
  t.faces = {face(5), face(7, 2), face(9)};
  t.next_track_id = 10;
  return t;
}

// Success becomes "ok" and failure its error text, so a table needs a single expected string per
// row and a mismatch prints the actual reason.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error();
}

TEST(PersonId, ParsesLikeAnUnsigned32BitNumberAfterP) {
  // One plus sign and leading zeros are accepted, so several texts can name the same person: "p3",
  // "p+3" and "p003" all mean 3. The largest value is 4294967295; one more overflows 32 bits and
  // is refused instead of wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {{"p3", 3u},
                                                                                   {"p+3", 3u},
                                                                                   {"p007", 7u},
                                                                                   {"p0", 0u},
                                                                                   {"p4294967295", 4294967295u},
                                                                                   {"p", {}},
                                                                                   {"p+", {}},
                                                                                   {"p-1", {}},
                                                                                   {"x3", {}},
                                                                                   {"P3", {}},
                                                                                   {"p 3", {}},
                                                                                   {"p4294967296", {}},
                                                                                   {"p++3", {}},
                                                                                   {"p3a", {}},
                                                                                   {"", {}},
                                                                                   {"p1e3", {}},
                                                                                   {"p99999999999999999999", {}}};
  for (const auto& [text, want] : cases) EXPECT_EQ(person_id_parse(text), want) << text;
  EXPECT_EQ(person_id_text(42), "p42");
}

TEST(PersonName, HasSomethingBesideWhiteSpaceAndAtMost64Characters) {
  const std::string h64(64, 'a');
  std::string korean64;
  for (int i = 0; i < 64; ++i) korean64 += "가";
  // The limit counts characters, not bytes: the 64 Korean letters take 192 bytes in UTF-8 and
  // still pass. The length is measured on the name as given, before trimming, although the trimmed
  // form is what gets stored.
  const std::vector<std::pair<std::string, bool>> cases = {
      {h64, true},
      {std::string(65, 'a'), false},
      {"  " + std::string(63, 'a'), false},  // trimmed it has 63, as given 65
      {" " + std::string(63, 'a'), true},
      {"   \t", false},
      {"", false},
      {"\u3000", false},  // ideographic space is white space too
      {korean64, true},
      {korean64 + "가", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(person_name_ok(name), ok) << name;
  EXPECT_EQ(person_name_trimmed("  Joon Ho \n"), "Joon Ho");
}

TEST(IdentityRegister, ChecksInOrderAndTheFirstFailureAnswers) {
  struct Case {
    std::uint32_t track;
    std::string name;
    std::uint64_t slot;
    std::string want;
  };
  // Each row passes the checks of the rows before it and fails the next: blank name, control
  // character, slot range, slot in use, face in view, known identity. Track 7 has a face with two
  // misses and 42 has no face, so both count as not in view. Track 9 does have a visible face and
  // therefore reaches the last check, where the table lacks it.
  const std::vector<Case> cases = {
      // A bad name wins over a bad slot, a bad slot over a taken one, and so on.
      {9, " ", 99, "이름은 1–64자로 써 주세요"},
      {9, "A\tB", 99, "이름에는 줄바꿈, 탭 같은 제어 문자를 쓸 수 없어요"},
      {9, "A", 16, "slot은 0부터 15까지예요"},
      {5, "A", 1,
       "slot 1은 이미 민지 (p3)에게 등록돼 있어요. 다른 slot을 고르거나, 장치 페이지의 얼굴 카드에서 그 사람의 등록을 "
       "먼저 지워 주세요"},
      {7, "A", 2, "track_id 7의 얼굴이 지금 보이지 않아요. 얼굴이 보일 때 등록해 주세요"},
      {42, "A", 2, "track_id 42의 얼굴이 지금 보이지 않아요. 얼굴이 보일 때 등록해 주세요"},
      {9, "A", 2, "track_id 9인 얼굴이 없어요"},
      {5, "A", 15, "ok"},
      {3, "민지", 1, "ok"},  // already registered, same slot: fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " for track " + std::to_string(c.track));
    FaceTracker t = sample();
    // sample() has no face for identity 3. Without this one, the last row would be refused because
    // the face is not in view, and re-registration in the same slot would go untested.
    t.faces.push_back(face(3));
    // The store form is compared before and after, to show that a refusal leaves the registered
    // persons as they were.
    const auto before = identity_store_from_tracks(t);
    auto r = facecam_identity_register(t, c.track, c.name, c.slot);
    EXPECT_EQ(outcome(r), c.want);
    if (c.want != "ok") {
      EXPECT_EQ(identity_store_from_tracks(t), before);
    } else {
      EXPECT_EQ(*r, "p" + std::to_string(c.track));
    }
  }
}

TEST(IdentityRegister, NamesTheTrackWithTheTrimmedNameAndLetsItsFacesDrive) {
  FaceTracker t = sample();
  // A second face of track 5, at position 3. Registration has to set identity_ok on both faces of
  // that track and leave the face of track 7 alone.
  t.faces.push_back(face(5, 0, false));
  ASSERT_EQ(outcome(facecam_identity_register(t, 5, "  Joon Ho ", 4)), "ok");
  EXPECT_EQ(t.tracks[1].name, "Joon Ho");
  EXPECT_EQ(t.tracks[1].slot, 4u);
  EXPECT_TRUE(t.faces[0].identity_ok);
  EXPECT_TRUE(t.faces[3].identity_ok);
  EXPECT_FALSE(t.faces[1].identity_ok);
}

TEST(IdentityUpdate, ChecksInOrderAndSetsNameAndSlot) {
  // The order is name, slot range, form of the id, then whether the person is registered, so "bad"
  // with slot 16 gets the slot message. The name with a zero byte needs the explicit length 3,
  // because the string would otherwise end after "A". "p+03" reads as 3, whose own slot 1 does not
  // count as taken.
  const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>> cases = {
      {"p5", "", 16, "이름은 1–64자로 써 주세요"},
      {"p5", std::string("A\0B", 3), 16, "이름에는 줄바꿈, 탭 같은 제어 문자를 쓸 수 없어요"},
      {"bad", "B", 16, "slot은 0부터 15까지예요"},
      {"bad", "B", 2, "사람 id가 올바르지 않아요 (p와 숫자예요, 예: p1)"},
      {"p0", "B", 2, "등록되지 않은 사람이에요"},
      {"p5", "B", 2, "등록되지 않은 사람이에요"},  // anonymous
      {"p+03", "B", 1, "ok"},                      // its own slot
  };
  for (const auto& [id, name, slot, want] : cases) {
    SCOPED_TRACE(id);
    FaceTracker t = sample();
    EXPECT_EQ(outcome(facecam_identity_update(t, id, name, slot)), want);
  }
  FaceTracker t = sample();
  // Setting the fields directly makes identity 5 a registered person in slot 6, so p3 has someone
  // to collide with.
  t.tracks[1].name = "Other";
  t.tracks[1].slot = 6;
  EXPECT_EQ(outcome(facecam_identity_update(t, "p3", "A", 6)), "그 slot은 이미 다른 등록된 사람이 쓰고 있어요");
  // Slot 0 is a valid slot. The check below reads it through the optional, where 0 is a value and
  // different from having no slot.
  ASSERT_EQ(outcome(facecam_identity_update(t, "p3", " Mina ", 0)), "ok");
  EXPECT_EQ(t.tracks[0].name, "Mina");
  EXPECT_EQ(t.tracks[0].slot, 0u);
}

TEST(IdentityUnregister, LeavesAnAnonymousIdentityWithItsGallery) {
  FaceTracker t = sample();
  // The flag is set beforehand to show that unregistering does not take it away: the face may go
  // on driving as an anonymous one.
  t.faces.push_back(face(3, 0, true));
  EXPECT_EQ(outcome(facecam_identity_unregister(t, "p")), "사람 id가 올바르지 않아요 (p와 숫자예요, 예: p1)");
  EXPECT_EQ(outcome(facecam_identity_unregister(t, "p5")), "등록되지 않은 사람이에요");
  ASSERT_EQ(outcome(facecam_identity_unregister(t, "p3")), "ok");
  EXPECT_FALSE(t.tracks[0].name);
  EXPECT_FALSE(t.tracks[0].slot);
  EXPECT_EQ(t.tracks[0].gallery.size(), 1u);
  EXPECT_TRUE(t.faces.back().identity_ok);
  // A second removal is an error and not a silent success, since the person is anonymous by now.
  EXPECT_EQ(outcome(facecam_identity_unregister(t, "p3")), "등록되지 않은 사람이에요");
}

// The two persons sit at the ends of the slot range, 0 and 15, so a bound that is off by one would
// already fail the unedited store. The second has two embeddings, which lets a test break a later
// one.
IdentityStore valid_store() {
  return IdentityStore{1, 0, {{3, "A", 0, {embedding(0.5f)}}, {9, "B", 15, {embedding(0.1f), embedding(0.2f)}}}};
}

TEST(IdentityStoreRules, TheFirstBrokenRuleInFileOrderAnswers) {
  using Edit = std::function<void(IdentityStore&)>;
  // Each edit breaks a fresh valid store, so rows do not influence one another. Checking goes
  // person by person and not rule by rule, which the last row shows with two faults in different
  // persons.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](IdentityStore&) {}, "ok"},
      {[](IdentityStore& s) { s.version = 2; }, "Unsupported identity store version 2"},
      {[](IdentityStore& s) { s.people[0].id = 0; }, "Duplicate/invalid person id"},
      {[](IdentityStore& s) { s.people[1].id = 3; }, "Duplicate/invalid person id"},
      {[](IdentityStore& s) { s.people[1].slot = 0; }, "Duplicate/out-of-range registered slot"},
      {[](IdentityStore& s) { s.people[1].slot = 16; }, "Duplicate/out-of-range registered slot"},
      {[](IdentityStore& s) { s.people[0].name = std::string(65, 'x'); },
       "Registered name must contain 1–64 characters"},
      {[](IdentityStore& s) { s.people[0].gallery.clear(); }, "Invalid registered face embedding"},
      {[](IdentityStore& s) { s.people[1].gallery[1].pop_back(); }, "Invalid registered face embedding"},
      {[](IdentityStore& s) { s.people[1].gallery[0][5] = std::numeric_limits<float>::quiet_NaN(); },
       "Invalid registered face embedding"},
      // The first person's empty gallery comes before the second person's duplicate id.
      {[](IdentityStore& s) {
         s.people[0].gallery.clear();
         s.people[1].id = 3;
       },
       "Invalid registered face embedding"},
  };
  for (const auto& [edit, want] : cases) {
    IdentityStore s = valid_store();
    edit(s);
    // 16 is the number of slots, so 15 is the last valid one and 16 is out of range.
    EXPECT_EQ(outcome(identity_store_validate(s, 16)), want);
  }
}

class IdentityStoreFileTest : public testsupport::TempDirTest {};

TEST_F(IdentityStoreFileTest, ReadingLoadsThePersonsAndTheNextId) {
  const fs::path path = dir_ / "facecam_people.json";
  FaceTracker t = sample();
  // A missing file loads nothing and keeps the table.
  ASSERT_EQ(outcome(identity_store_read(t, path)), "ok");
  EXPECT_EQ(t.tracks.size(), 3u);

  IdentityStore s = valid_store();
  s.next_id = 5;
  ASSERT_TRUE(identity_store_write(path, s));
  ASSERT_EQ(outcome(identity_store_read(t, path)), "ok");
  ASSERT_EQ(t.tracks.size(), 2u);
  EXPECT_EQ(t.tracks[1].id, 9u);
  EXPECT_EQ(t.tracks[1].name, "B");
  EXPECT_EQ(t.tracks[1].slot, 15u);
  EXPECT_EQ(t.tracks[1].gallery.size(), 2u);
  // A loaded person has not been seen in this run: it is not visible, and its last_seen lies far
  // in the past, so it cannot pass for someone who just left the picture.
  EXPECT_FALSE(t.tracks[1].visible);
  EXPECT_LT(t.tracks[1].last_seen, -1e8);
  EXPECT_EQ(t.next_track_id, 10u);  // larger of 5 and 9 + 1

  // A stored 20 is above 9 + 1 and is kept, which protects ids already handed out to persons no
  // longer in the file. A stored 0 gives way to 9 + 1 = 10.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> next = {{20, 20}, {0, 10}};
  for (const auto& [stored, want] : next) {
    s.next_id = stored;
    ASSERT_TRUE(identity_store_write(path, s));
    ASSERT_EQ(outcome(identity_store_read(t, path)), "ok");
    EXPECT_EQ(t.next_track_id, want);
  }
  // One more than the largest 32-bit id would wrap to 0, which is not a valid id, so the next id
  // stays at the maximum.
  s.people[1].id = 4294967295u;
  ASSERT_TRUE(identity_store_write(path, s));
  ASSERT_EQ(outcome(identity_store_read(t, path)), "ok");
  EXPECT_EQ(t.next_track_id, 4294967295u);
  // An existing file with no persons clears the table, unlike a missing file, which keeps it. The
  // next id is then 1, because 0 is refused as a person id.
  s.people.clear();
  s.next_id = 0;
  ASSERT_TRUE(identity_store_write(path, s));
  ASSERT_EQ(outcome(identity_store_read(t, path)), "ok");
  EXPECT_TRUE(t.tracks.empty());
  EXPECT_EQ(t.next_track_id, 1u);
}

TEST_F(IdentityStoreFileTest, ABrokenStoreStopsTheReadAndChangesNothing) {
  const fs::path path = write("facecam_people.json", "{\"version\":1,\"people\":[");
  FaceTracker t = sample();
  EXPECT_TRUE(outcome(identity_store_read(t, path)).starts_with("Read registered faces"));
  IdentityStore s = valid_store();
  s.people[1].slot = 0;
  // Writing does not apply the store rules, which is what lets the test put a duplicate slot on
  // disk. The rules are applied when the file is read.
  ASSERT_TRUE(identity_store_write(path, s));
  EXPECT_EQ(outcome(identity_store_read(t, path)), "Duplicate/out-of-range registered slot");
  // Three tracks and the next id 10 are the values from sample(): both failed reads were rejected
  // before the table was touched.
  EXPECT_EQ(t.tracks.size(), 3u);
  EXPECT_EQ(t.next_track_id, 10u);
}

TEST_F(IdentityStoreFileTest, PersistWritesRegisteredPersonsAndRollsBackWhenItCannot) {
  const fs::path path = dir_ / "facecam_people.json";
  FaceTracker t = sample();
  t.faces.push_back(face(5, 0, false));
  // The snapshot has to be taken before the change, as it is what persist goes back to. It is
  // moved into persist, so the second round takes a new one.
  IdentitySnapshot snap = identity_snapshot_take(t);
  ASSERT_EQ(outcome(facecam_identity_register(t, 5, "Joon", 4)), "ok");
  ASSERT_EQ(outcome(identity_store_persist(t, std::move(snap), path)), "ok");
  auto back = identity_store_read_file(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->next_id, 10u);
  // The file holds identities 3 and 5. Identity 7 is anonymous and is left out, though it stays in
  // the tracker.
  ASSERT_EQ(back->people.size(), 2u);
  EXPECT_EQ(back->people[1].name, "Joon");
  EXPECT_EQ(back->people[1].slot, 4u);

  // A store path under a regular file cannot be written: the change is undone.
  const fs::path blocked = write("plain", "x") / "facecam_people.json";
  // The first registration left this flag true. Clearing it before the snapshot makes the next
  // registration change it, so the rollback of the face flags can be seen.
  t.faces[3].identity_ok = false;
  snap = identity_snapshot_take(t);
  ASSERT_EQ(outcome(facecam_identity_register(t, 5, "Other", 9)), "ok");
  ASSERT_TRUE(t.faces[3].identity_ok);
  // The id counter is changed after the snapshot as well, to show that the rollback covers it and
  // not just the names and slots.
  t.next_track_id = 77;
  EXPECT_NE(outcome(identity_store_persist(t, std::move(snap), blocked)), "ok");
  EXPECT_EQ(t.tracks[1].name, "Joon");
  EXPECT_EQ(t.tracks[1].slot, 4u);
  EXPECT_EQ(t.next_track_id, 10u);
  EXPECT_FALSE(t.faces[3].identity_ok);
}

}  // namespace
}  // namespace plimo::facecam
