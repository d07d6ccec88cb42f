#include "trelvan/sim/host_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace trelvan::sim {

namespace {

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void write_all(int fd, std::span<const uint8_t> bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError(path, "cannot write", n < 0 ? errno : ENOSPC);
        bytes = bytes.subspan(size_t(n));
    }
}

void read_all(int fd, std::span<uint8_t> bytes, const std::string& path) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + at, bytes.size() - at, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(path, "cannot read", errno);
        if (n == 0) throw FileError(path, "changed size while being read");
        at += size_t(n);
    }
}

// Termination signals held back for the life of the object: a save is never
// cut short by SIGINT, SIGTERM, SIGHUP or SIGQUIT (they act once it is done).
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

mode_t default_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

FileError::FileError(const std::string& path, const std::string& what, int err)
    : SimError(path + ": " + what + ": " + std::strerror(err)) {}

int open_regular_file(const std::string& path, uint64_t max_size, uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw FileError(path, "cannot open", errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw FileError(path, "cannot read", err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileError(path, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
    }
    if (uint64_t(st.st_size) > max_size) {
        ::close(fd);
        throw FileError(path, std::to_string(st.st_size) + " bytes, more than the " + std::to_string(max_size) +
                                  " this file can hold");
    }
    size = uint64_t(st.st_size);
    return fd;
}

namespace {

// A file's identity: a name that leads elsewhere names another file.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A durable new file in the directory dirfd holding bytes, named
// ".<name>.XXXXXX"; returns its name (the caller puts it in place) and leaves
// it open in fd. FileError with nothing left behind on failure.
std::string write_temporary(int dirfd, const std::string& path, const std::string& name,
                            std::span<const uint8_t> bytes, mode_t mode, int& fd) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string tmp;
    fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        uint64_t r = uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^ uint64_t(::time(nullptr)) ^ uint64_t(attempt) << 40 ^
                     uint64_t(reinterpret_cast<uintptr_t>(&tmp));
        tmp = "." + name + ".";
        for (int i = 0; i < 6; ++i, r = r * 6364136223846793005ull + 1442695040888963407ull)
            tmp += kLetters[(r >> 33) % (sizeof kLetters - 1)];
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 100))
            throw FileError(path, "cannot create a file in its directory", errno);
    }
    try {
        if (fchmod(fd, mode) != 0) throw FileError(path, "cannot set the mode of a new file", errno);
        write_all(fd, bytes, path);
        if (fsync(fd) != 0) throw FileError(path, "cannot write", errno);
    } catch (...) {
        ::close(fd);
        fd = -1;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        throw;
    }
    return tmp;
}

// Creates name in dirfd holding bytes unless it exists (then it is left
// alone); returns the inode this call created, or 0.
ino_t create_file_once(int dirfd, const std::string& path, const std::string& name, std::span<const uint8_t> bytes,
                       mode_t mode) {
    SignalsHeld held;
    int fd = -1;
    std::string tmp = write_temporary(dirfd, path, name, bytes, mode, fd);
    struct stat made {};
    fstat(fd, &made);
    int rc = ::close(fd);
    if (rc != 0) {
        int err = errno;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        throw FileError(path, "cannot write", err);
    }
    rc = ::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0);
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    if (rc != 0 && err != EEXIST) throw FileError(path, "cannot create", err);
    fsync(dirfd);
    return rc == 0 ? made.st_ino : 0;
}

std::string octal(mode_t mode) {
    char b[8];
    std::snprintf(b, sizeof b, "%04o", unsigned(mode & 07777));
    return b;
}

}  // namespace

void check_output_apart(const std::string& output, const std::vector<RunInput>& inputs) {
    struct stat out {};
    if (output.empty() || ::stat(output.c_str(), &out) != 0) return;  // absent: created, nothing lost
    for (const auto& in : inputs) {
        struct stat st {};
        if (!in.path.empty() && ::stat(in.path.c_str(), &st) == 0 && same_file(st, out))
            throw FileError(output, "is " + in.role + " of this run: not overwritten");
    }
}

EflashFile::EflashFile(std::string path) : path_(std::move(path)) {
    if (path_.empty()) throw FileError("(empty path)", "no eflash image file named");
    // A symbolic link given on the command line names the file that is
    // replaced; from here on the directory is held open and every name in it
    // is used relative to it, never following a link, so that a directory or
    // a file swapped in later is never written through.
    struct stat link {};
    if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = ::realpath(path_.c_str(), nullptr);
        if (!target) throw FileError(path_, "cannot follow the symbolic link", errno);
        path_ = target;
        std::free(target);
    }
    dir_ = directory_of(path_);
    name_ = base_of(path_);
    if (name_.empty() || name_ == "." || name_ == "..") throw FileError(path_, "is a directory");
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0 || ::faccessat(dir_fd_, ".", W_OK | X_OK, 0) != 0) {
        int err = errno;
        close_all();
        throw FileError(path_, "directory " + dir_ + " is not writable", err);
    }
    try {
        open_and_lock();
    } catch (...) {
        close_all();
        throw;
    }
}

void EflashFile::open_and_lock() {
    // Another process may replace the file between open and lock: lock, then
    // check that the name still leads to the locked file.
    ino_t created = 0;  // the file this object made, if it made one
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) throw FileError(path_, "keeps being replaced by another process");
        struct stat named {};
        if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            // Absent: the chip's eflash is erased. Two processes may both
            // get here; one file is made, and the lock decides who uses it.
            created = create_file_once(dir_fd_, path_, name_, std::vector<uint8_t>(kEflashSize, 0xFF), default_mode());
            continue;
        }
        int fd = ::openat(dir_fd_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (fd < 0) {
            int err = errno;
            if (err == ELOOP) throw FileError(path_, "was replaced by a symbolic link");
            throw FileError(path_, "cannot open", err);
        }
        fd_ = fd;
        struct stat locked {};
        if (fstat(fd, &locked) != 0) throw FileError(path_, "cannot read", errno);
        if (!S_ISREG(locked.st_mode))
            throw FileError(path_, S_ISDIR(locked.st_mode) ? "is a directory" : "is not a regular file");
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) throw FileError(path_, "in use by another process (locked)");
            throw FileError(path_, "cannot lock", errno);
        }
        if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, locked)) {
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        // The replacement is owned by whoever runs the board: replacing
        // another user's file would hand its name, and its content, to us.
        if (locked.st_uid != ::geteuid())
            throw FileError(path_, "is owned by another user (uid " + std::to_string(locked.st_uid) +
                                       "): not replaced");
        if (!(locked.st_mode & S_IWUSR))
            throw FileError(path_, "is read-only (mode " + octal(locked.st_mode) + "): not replaced");
        identity_ = locked;
        // Permission bits only: a set-user-ID, set-group-ID or sticky bit
        // is never carried over to the new file.
        mode_ = locked.st_mode & 0777;
        created_ = created != 0 && locked.st_ino == created;
        if (uint64_t(locked.st_size) != kEflashSize)
            throw FileError(path_, "eflash image must be " + std::to_string(kEflashSize) + " bytes, not " +
                                       std::to_string(locked.st_size));
        break;
    }
    image_.resize(kEflashSize);
    read_all(fd_, image_, path_);
}

void EflashFile::close_all() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = dir_fd_ = -1;
}

EflashFile::~EflashFile() {
    if (fd_ >= 0 && created_ && !saved_) {
        // Still locked: nobody else uses it; removed only if the name still leads to it.
        struct stat named {};
        if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, identity_))
            ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    close_all();
}

void EflashFile::load_into(Board& board) const {
    std::copy(image_.begin(), image_.end(), board.eflash().begin());
    board.eflash_changed(kEflashBase, kEflashSize);
}

void EflashFile::save(std::span<const uint8_t> image) {
    if (image.size() != kEflashSize) throw FileError(path_, "eflash image of " + std::to_string(image.size()) + " bytes");
    SignalsHeld held;
    int fd = -1;
    std::string tmp = write_temporary(dir_fd_, path_, name_, image, mode_, fd);
    auto give_up = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlinkat(dir_fd_, tmp.c_str(), 0);
        if (err) throw FileError(path_, what, err);
        throw FileError(path_, what);
    };
    // The new file is locked before it takes the name, so the lock holds across the rename.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) give_up("cannot lock", errno);
    struct stat named {};
    if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, identity_))
        give_up("was replaced by another file while the board ran: not replaced", 0);
    if (::renameat(dir_fd_, tmp.c_str(), dir_fd_, name_.c_str()) != 0) give_up("cannot replace", errno);
    fsync(dir_fd_);
    fstat(fd, &identity_);
    ::close(fd_);
    fd_ = fd;
    saved_ = true;
}

}  // namespace trelvan::sim
