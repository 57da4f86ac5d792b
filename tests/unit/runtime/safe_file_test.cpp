/*
 * Runs WriteFileAtomically in real temporary directories and checks that a new file takes the
 * place of an old file, a link or another user's file, with exactly the mode asked for. An empty
 * Error means success, hence ASSERT_FALSE around the calls that should work. Checks on the result
 * look at the entry itself, by lstat or symlink_status, because one that followed links would also
 * accept a link to a correct file. Listing the directory afterwards shows whether a temporary file
 * was left.
 */
#include "runtime/safe_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace plimo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  // umask(2) returns the mask it replaces, which is kept for the destructor. The mask belongs to
  // the whole process, so it would otherwise carry over into later tests.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

struct stat statOf(const fs::path& path) {
  // Zeroed, so that a failed lstat, which is recorded but does not end the test, still gives the
  // caller defined values.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Only the target should be left: a temporary file that survives is a leak.
std::vector<std::string> entryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator promises no order, and callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicallyTest, CreatesWithExactModeWhateverTheUmask) {
  TempDir dir;
  // With this mask, a file created with mode 0644 gets only 0600, so the check below fails unless
  // the writer sets the mode in a way the umask does not touch.
  UmaskGuard mask(0077);
  fs::path path = dir / "conf";
  ASSERT_FALSE(WriteFileAtomically(path, "first\n", 0644));
  EXPECT_EQ(ReadFile(path), "first\n");
  struct stat st = statOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(entryNames(dir.Path()), std::vector<std::string>{"conf"});
}

TEST(WriteFileAtomicallyTest, ReplacesAnExistingFileAsAWhole) {
  TempDir dir;
  fs::path path = dir / "conf";
  WriteFile(path, "an older and much longer text than the new one\n");
  ::chmod(path.c_str(), 0666);
  ino_t oldInode = statOf(path).st_ino;
  ASSERT_FALSE(WriteFileAtomically(path, "new\n", 0644));
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st = statOf(path);
  // Writing into the old file would have kept its inode, and with it the mode 0666 set above.
  EXPECT_NE(st.st_ino, oldInode);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteFileAtomicallyTest, ReplacesASymbolicLinkAndLeavesItsTargetAlone) {
  TempDir dir;
  TempDir elsewhere;
  fs::path target = elsewhere / "victim";
  WriteFile(target, "precious\n");
  fs::path path = dir / "conf";
  fs::create_symlink(target, path);

  ASSERT_FALSE(WriteFileAtomically(path, "config\n", 0644));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(ReadFile(path), "config\n");
  EXPECT_EQ(ReadFile(target), "precious\n");
}

TEST(WriteFileAtomicallyTest, ReplacesADanglingSymbolicLinkWithoutCreatingItsTarget) {
  TempDir dir;
  TempDir elsewhere;
  fs::path target = elsewhere / "not-there";
  fs::path path = dir / "conf";
  fs::create_symlink(target, path);

  ASSERT_FALSE(WriteFileAtomically(path, "config\n", 0644));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  // A plain open with O_CREAT follows a dangling link and creates what it points to, so a target
  // that exists now would mean the link was written through.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

// Something planted under the temporary name the writer picks is never written through:
// the writer moves on to another name and leaves the plant and what it points to alone.
TEST(WriteFileAtomicallyTest, NeverWritesThroughWhatIsPlantedAtTheTemporaryName) {
  // Each kind exposes a different wrong write: through Link the victim is overwritten, through
  // DanglingLink it is created, and HardLink is a regular file sharing the victim's inode, which a
  // check for symbolic links would not notice.
  enum class Plant { Link, DanglingLink, HardLink };
  for (Plant plant : {Plant::Link, Plant::DanglingLink, Plant::HardLink}) {
    SCOPED_TRACE(static_cast<int>(plant));
    TempDir dir;
    TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    const fs::path planted = dir / ".conf.planted.tmp";
    if (plant == Plant::DanglingLink) {
      fs::create_symlink(victim, planted);
    } else {
      WriteFile(victim, "precious\n");
      // Differs from the 0644 passed to the writer, so a mode change that reached the victim
      // through the plant would show too.
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      if (plant == Plant::Link) fs::create_symlink(victim, planted);
      if (plant == Plant::HardLink) fs::create_hard_link(victim, planted);
    }
    const fs::path path = dir / "conf";
    // Attempt 0 gives the planted name and later ones the free name, so the write can succeed only
    // if the writer asks again after the collision.
    auto names = [&](int attempt) {
      return attempt == 0 ? planted.string() : (dir / ".conf.next.tmp").string();
    };

    ASSERT_FALSE(WriteFileAtomically(path, "config\n", 0644, names));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(ReadFile(path), "config\n");
    if (plant == Plant::DanglingLink) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    } else {
      EXPECT_EQ(ReadFile(victim), "precious\n");
      EXPECT_EQ(statOf(victim).st_mode & 07777, 0600u);
    }
    // The plant is still there, while ".conf.next.tmp" is gone because it became "conf".
    EXPECT_EQ(entryNames(dir.Path()), (std::vector<std::string>{".conf.planted.tmp", "conf"}));
  }
}

TEST(WriteFileAtomicallyTest, ReplacesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  // A sticky world-writable directory like /tmp.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
  fs::path path = dir / "conf";
  WriteFile(path, "planted\n");
  ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  // A umask of 022 would turn 0666 into 0644 by itself. With 0 nothing is masked, so the 0644
  // below has to come from the call.
  UmaskGuard mask(0);
  ASSERT_FALSE(WriteFileAtomically(path, "config\n", 0644));
  struct stat st = statOf(path);
  // Rewriting the planted file in place would have left "nobody" as its owner, free to change it
  // again.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(path), "config\n");
}

TEST(WriteFileAtomicallyTest, FailureLeavesThePathAndNoTemporaryFile) {
  TempDir dir;
  fs::path path = dir / "conf";
  // A non-empty directory cannot be renamed over.
  fs::create_directory(path);
  WriteFile(path / "inside", "x");
  Error err = WriteFileAtomically(path, "config\n", 0644);
  ASSERT_TRUE(err);
  // The prefix shows that the failure came at the rename, when the temporary file already existed.
  // The listing below holds only "conf", so that file was removed.
  EXPECT_TRUE(err.Text().starts_with("rename ")) << err.Text();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entryNames(dir.Path()), std::vector<std::string>{"conf"});
}

TEST(WriteFileAtomicallyTest, MissingDirectoryIsAnOpenError) {
  TempDir dir;
  Error err = WriteFileAtomically(dir / "no" / "conf", "x", 0644);
  ASSERT_TRUE(err);
  // A missing parent directory is reported by the open, before there is anything to rename.
  EXPECT_TRUE(err.Text().starts_with("open ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(": No such file or directory")) << err.Text();
}

}  // namespace
}  // namespace plimo
