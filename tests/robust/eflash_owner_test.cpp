// The eflash save in a directory other users write to (group-writable,
// set-group-ID, not sticky): the new file gets permission bits only, another
// user's file is never replaced, and a file, link or directory swapped in
// while the board runs is refused, not written through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cli_support.h"

using namespace robust_test;

namespace {

constexpr size_t kEflashBytes = 0x50000;
constexpr uid_t kOtherUser = 1002;  // any uid but ours

struct Shared {
    Scratch s;
    std::string dir = s / "shared";
    std::string file = dir + "/e.bin";
    Shared() {
        fs::create_directory(dir);
        chmod(dir.c_str(), 02775);
    }
};

mode_t mode_of(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t owner_of(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}
// Files in dir with a set-user-ID or set-group-ID bit, or anything but `except`.
std::vector<std::string> privileged_files(const std::string& dir, const std::string& except = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().string() != except && (mode_of(e.path()) & (S_ISUID | S_ISGID))) out.push_back(e.path());
    return out;
}

TEST(EflashOwner, ASetUidImageIsSavedWithItsPermissionBitsOnly) {
    Shared sh;
    write_file(sh.file, Bytes(kEflashBytes, 0xFF));
    chmod(sh.file.c_str(), 04755);
    Outcome o = run_sim(sh.s, {"flash", "--quiet", "--algo", kAlgo, "--eflash", sh.file, kExample});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(read_file(sh.file), Bytes(kEflashBytes, 0xFF)) << "programmed";
    EXPECT_EQ(mode_of(sh.file), 0755u) << std::oct << mode_of(sh.file);
    EXPECT_EQ(owner_of(sh.file), geteuid());
}

TEST(EflashOwner, AnotherUsersSetUidFileIsRefusedAndLeftAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Shared sh;
    write_file(sh.file, Bytes(kEflashBytes, 0xFF));
    ASSERT_EQ(chown(sh.file.c_str(), kOtherUser, kOtherUser), 0);
    chmod(sh.file.c_str(), 04755);
    for (const char* cmd : {"run", "flash"}) {
        std::vector<std::string> args = std::string(cmd) == "run"
                                            ? std::vector<std::string>{"run", "--eflash", sh.file, "--time-limit", "0.01", kExample}
                                            : std::vector<std::string>{"flash", "--algo", kAlgo, "--eflash", sh.file, kExample};
        Outcome o = run_sim(sh.s, args);
        EXPECT_EQ(o.status, 2) << cmd << ": " << o.err;
        EXPECT_EQ(o.err_lines(), 1u) << o.err;
        EXPECT_NE(o.err.find("is owned by another user (uid 1002): not replaced"), std::string::npos) << o.err;
        EXPECT_EQ(owner_of(sh.file), kOtherUser);
        EXPECT_EQ(mode_of(sh.file), 04755u);
        EXPECT_EQ(read_file(sh.file), Bytes(kEflashBytes, 0xFF));
        EXPECT_EQ(privileged_files(sh.dir, sh.file), std::vector<std::string>{}) << "no new set-ID file";
    }
}

// What another user does to the shared directory while `serve` holds the
// image; the save at the end must refuse it.
struct Swap {
    const char* name;
    std::function<void(Shared&)> swap;
    const char* says;
    std::function<void(Shared&)> check;  // what the swap left stays as it was
};
void PrintTo(const Swap& c, std::ostream* os) { *os << c.name; }

// A file of another user (when we can make one) renamed over the image.
void swap_in_set_uid_file(Shared& sh) {
    std::string theirs = sh.dir + "/theirs";
    write_file(theirs, Bytes(kEflashBytes, 0x5A));
    if (geteuid() == 0) chown(theirs.c_str(), kOtherUser, kOtherUser);
    chmod(theirs.c_str(), 04755);
    ASSERT_EQ(rename(theirs.c_str(), sh.file.c_str()), 0);
}

const Swap kSwaps[] = {
    {"SetUidFileRenamedOverTheImage", swap_in_set_uid_file, "was replaced by another file while the board ran",
     [](Shared& sh) {
         EXPECT_EQ(read_file(sh.file), Bytes(kEflashBytes, 0x5A));
         EXPECT_EQ(mode_of(sh.file), 04755u);
         if (geteuid() == 0) {
             EXPECT_EQ(owner_of(sh.file), kOtherUser);
         }
     }},
    {"SymlinkToAnotherFile",
     [](Shared& sh) {
         write_file(sh.s / "victim", Bytes(16, 0x11));
         fs::remove(sh.file);
         fs::create_symlink(sh.s / "victim", sh.file);
     },
     "was replaced by another file while the board ran",
     [](Shared& sh) { EXPECT_EQ(read_file(sh.s / "victim"), Bytes(16, 0x11)); }},
};

class EflashSwapped : public ::testing::TestWithParam<Swap> {};

TEST_P(EflashSwapped, AtTheSaveIsRefusedAndWhatWasSwappedInLeftAlone) {
    const Swap& c = GetParam();
    Shared sh;
    write_file(sh.file, Bytes(kEflashBytes, 0xFF));
    Interactive serve(sh.s, {"serve", "--eflash", sh.file});
    ASSERT_TRUE(serve.send("reg pc\n"));
    ASSERT_EQ(serve.line().rfind("ok 0x", 0), 0u) << "the session is open, the image locked";
    c.swap(sh);
    ASSERT_TRUE(serve.send("quit\n"));
    Outcome o = serve.finish();
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err_lines(), 1u) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    c.check(sh);
    EXPECT_EQ(privileged_files(sh.dir, sh.file), std::vector<std::string>{}) << "no new set-ID file";
    for (const auto& e : fs::directory_iterator(sh.dir))
        EXPECT_NE(e.path().filename().string().rfind(".e.bin.", 0), 0u) << "temporary file left: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, EflashSwapped, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory itself renamed away and another put in its place: the save
// goes on in the directory that was opened, the new one is not written.
TEST(EflashSwappedDirectory, TheSaveStaysInTheDirectoryOpenedAtTheStart) {
    Shared sh;
    write_file(sh.file, Bytes(kEflashBytes, 0xFF));
    Interactive serve(sh.s, {"serve", "--eflash", sh.file});
    ASSERT_TRUE(serve.send("reg pc\n"));
    ASSERT_EQ(serve.line().rfind("ok 0x", 0), 0u);
    fs::rename(sh.dir, sh.s / "moved");
    fs::create_directory(sh.dir);
    write_file(sh.file, Bytes(kEflashBytes, 0x22));
    ASSERT_TRUE(serve.send("quit\n"));
    Outcome o = serve.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(sh.file), Bytes(kEflashBytes, 0x22)) << "the swapped-in directory's file was written";
    EXPECT_EQ(read_file(sh.s / "moved/e.bin").size(), kEflashBytes);
}

}  // namespace
