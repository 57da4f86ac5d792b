/*
 * Checks that a session's record survives encoding to JSON and a trip through a private file, and
 * that malformed text or a file open to others is refused. The decoding tests work on strings
 * alone; the file tests save kRecord in a temporary folder and load it again. Loading has three
 * outcomes, which the tests tell apart: an error, success without a record, and success with one.
 * SaveSessionRecord returns something that is true on failure, so ASSERT_FALSE around it means
 * that the save worked.
 */
#include "services/state/session_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;

// connStatus differs from the -1 that a missing status decodes to, and both lists hold two
// entries, so a lost status or entry shows in the comparison.
const SessionRecord kRecord{.user = "alice",
                            .uid = 1001,
                            .keepAlive = true,
                            .connStatus = 2,
                            .programs = {{.name = "Xorg", .pid = 4242, .start = 987654},
                                         {.name = "plimo-server", .pid = 77, .start = 12}},
                            .groups = {"/sys/fs/cgroup/unified/plimo-launcher/session-01",
                                       "/sys/fs/cgroup/pids/plimo-launcher/session-01"}};

// Uses lstat, so a symbolic link would be judged itself and not by its target. On failure it gives
// 07777, which equals neither 0700 nor 0600, so a missing path fails the expectation.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(SessionRecordTest, EncodedRecordDecodesToItself) {
  std::expected<SessionRecord, Error> back = DecodeSessionRecord(EncodeSessionRecord(kRecord));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, kRecord);
  // The decoder's checks must also let through whatever the encoder writes for default values.
  const SessionRecord empty{};
  back = DecodeSessionRecord(EncodeSessionRecord(empty));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, empty);
  // An earlier version's record knows no connection status: none.
  back = DecodeSessionRecord(R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[]})");
  // This text lacks "groups" too, so both keys may be missing, whereas "programs" may not, as the
  // refused texts below show.
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->connStatus, -1);
}

// Only a whole record names processes to end: anything else is refused, never half taken.
TEST(SessionRecordTest, DecodingRefusesAnythingButAWholeRecord) {
  const char* const texts[] = {
      "",
      "null",
      "[]",
      R"({"user":"alice","uid":1001,"keep_alive":true})",
      R"({"user":7,"uid":1001,"keep_alive":true,"programs":[]})",
      R"({"user":"alice","uid":-1,"keep_alive":true,"programs":[]})",
      // Past uid_t: would wrap to 0 (root) and to 1001.
      R"({"user":"alice","uid":4294967296000,"keep_alive":true,"programs":[]})",
      R"({"user":"alice","uid":4294968297,"keep_alive":true,"programs":[]})",
      R"({"user":"alice\u0000x","uid":1001,"keep_alive":true,"programs":[]})",
      R"({"user":"alice\n","uid":1001,"keep_alive":true,"programs":[]})",
      R"({"user":"alice","uid":1001,"keep_alive":"yes","programs":[]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":{}})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[{"name":"Xorg","pid":1}]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[{"name":"Xorg","pid":"1","start":2}]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[{"name":"Xorg","pid":1,"start":-2}]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[7]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[]} trailing)",
      // Values ConnStatus never holds.
      R"({"user":"alice","uid":1001,"keep_alive":true,"conn_status":1,"programs":[]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"conn_status":4294967298,"programs":[]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"conn_status":"2","programs":[]})",
      // Control groups: a list of a few paths, nothing else.
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[],"groups":"/sys"})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[],"groups":[7]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[],"groups":["/a\n"]})",
      R"({"user":"alice","uid":1001,"keep_alive":true,"programs":[],"groups":["1","2","3","4","5","6","7","8","9"]})",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(DecodeSessionRecord(text)) << text;
  }
}

TEST(SessionRecordTest, SavedRecordIsOursAloneAndLoadsBack) {
  testing::TempDir dir;
  // Not created here: the first save has to make the folder, with the mode checked below.
  const fs::path folder = dir / "run";
  const std::string path = (folder / "session.json").string();
  std::expected<std::optional<SessionRecord>, Error> loaded = LoadSessionRecord(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_FALSE(*loaded) << "no file, no record";

  ASSERT_FALSE(SaveSessionRecord(path, kRecord));
  // The folder's mode matters as much as the file's, since whoever may write to a folder can
  // replace the files in it.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  loaded = LoadSessionRecord(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The outer check rules out an error, this one an absent record; only then may the value be read
  // through both layers.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, kRecord);

  // A session's group outlives its registered programs: the record stays for it.
  const SessionRecord groupOnly{.user = "alice", .groups = {"/sys/fs/cgroup/x/session-01"}};
  // Saved over the full record, so the comparison below also shows that the old programs and uid
  // are gone.
  ASSERT_FALSE(SaveSessionRecord(path, groupOnly));
  loaded = LoadSessionRecord(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, groupOnly);

  // Nothing of the session runs any more: the file goes.
  ASSERT_FALSE(SaveSessionRecord(path, {.user = "alice"}));
  // A user name alone does not keep a record: with neither programs nor groups, saving succeeds by
  // leaving no file.
  EXPECT_FALSE(fs::exists(path));
  loaded = LoadSessionRecord(path);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

// A record that others could have written or swapped in would let them name processes for
// root to end.
TEST(SessionRecordTest, FileThatIsNotOursAloneIsNotRead) {
  // The cases below reuse the content of one good file, so a refusal can only come from the mode,
  // the owner or the kind of file.
  testing::TempDir dir;
  const std::string good = (dir / "good.json").string();
  ASSERT_FALSE(SaveSessionRecord(good, kRecord));
  // value_or turns an error into "no record", so this passes only if the good file really yields a
  // record.
  ASSERT_TRUE(LoadSessionRecord(good).value_or(std::nullopt));

  const fs::path readable = dir / "readable.json";
  fs::copy_file(good, readable);
  ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
  // False here means an error. A file that was merely missing would load successfully, without a
  // record.
  EXPECT_FALSE(LoadSessionRecord(readable.string()));

  const fs::path link = dir / "link.json";
  fs::create_symlink(good, link);
  EXPECT_FALSE(LoadSessionRecord(link.string()));

  // Giving a file to another owner takes root's rights, so without them this case is left out.
  if (::geteuid() == 0) {
    const fs::path foreign = dir / "foreign.json";
    fs::copy_file(good, foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LoadSessionRecord(foreign.string()));
  }

  // A folder that others may write to is not the record's.
  const fs::path open = dir / "open";
  fs::create_directory(open);
  // Set separately because the umask cuts the mode that create_directory asks for.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_TRUE(SaveSessionRecord((open / "session.json").string(), kRecord));
  EXPECT_FALSE(fs::exists(open / "session.json"));
}

}  // namespace
}  // namespace plimo::services
