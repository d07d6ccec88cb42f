#include "trelvan/sim/host_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// A durable file in path's directory holding bytes, named ".<name>.XXXXXX";
// put in place by the caller. FileError with nothing left behind on failure.
std::string write_temporary(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    std::string dir = directory_of(path);
    std::string tmp = dir + "/." + base_of(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw FileError(path, "cannot create a file in " + dir, errno);
    try {
        if (fchmod(fd, mode) != 0) throw FileError(path, "cannot set the mode of a new file", errno);
        write_all(fd, bytes, path);
        if (fsync(fd) != 0) throw FileError(path, "cannot write", errno);
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) throw FileError(path, "cannot write", errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    return tmp;
}

// The renames and links in dir are durable once the directory is.
void sync_directory(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    fsync(dfd);
    ::close(dfd);
}

// Creates path holding bytes unless it exists (then it is left alone);
// returns the inode this call created, or 0.
ino_t create_file_once(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    SignalsHeld held;
    std::string tmp = write_temporary(path, bytes, mode);
    struct stat made {};
    ::stat(tmp.c_str(), &made);
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err != EEXIST) throw FileError(path, "cannot create", err);
    sync_directory(directory_of(path));
    return rc == 0 ? made.st_ino : 0;
}

}  // namespace

void replace_file(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    SignalsHeld held;
    std::string tmp = write_temporary(path, bytes, mode);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw FileError(path, "cannot replace", err);
    }
    sync_directory(directory_of(path));
}

EflashFile::EflashFile(std::string path) : path_(std::move(path)), dir_(directory_of(path_)) {
    if (path_.empty()) throw FileError("(empty path)", "no eflash image file named");
    // A symbolic link names the file that is replaced.
    struct stat link {};
    if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = ::realpath(path_.c_str(), nullptr);
        if (!target) throw FileError(path_, "cannot follow the symbolic link", errno);
        path_ = target;
        std::free(target);
        dir_ = directory_of(path_);
    }
    if (::access(dir_.c_str(), W_OK | X_OK) != 0) throw FileError(path_, "directory " + dir_ + " is not writable", errno);
    // Another process may replace the file between open and lock: lock, then
    // check that the name still leads to the locked file.
    ino_t created = 0;  // the file this object made, if it made one
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) throw FileError(path_, "keeps being replaced by another process");
        uint64_t size = 0;
        struct stat named {};
        if (::stat(path_.c_str(), &named) != 0 && errno == ENOENT) {
            // Absent: the chip's eflash is erased. Two processes may both
            // get here; one file is made, and the lock decides who uses it.
            created = create_file_once(path_, std::vector<uint8_t>(kEflashSize, 0xFF), default_mode());
            continue;
        }
        int fd = open_regular_file(path_, kEflashSize, size);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) throw FileError(path_, "in use by another process (locked)");
            throw FileError(path_, "cannot lock", err);
        }
        struct stat locked {};
        fstat(fd, &locked);
        if (::stat(path_.c_str(), &named) != 0 || named.st_ino != locked.st_ino || named.st_dev != locked.st_dev) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        mode_ = locked.st_mode & 07777;
        created_ = created != 0 && locked.st_ino == created;
        if (size != kEflashSize) {
            ::close(fd_);
            fd_ = -1;
            throw FileError(path_, "eflash image must be " + std::to_string(kEflashSize) + " bytes, not " +
                                       std::to_string(size));
        }
        break;
    }
    image_.resize(kEflashSize);
    try {
        read_all(fd_, image_, path_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

EflashFile::~EflashFile() {
    if (fd_ < 0) return;
    if (created_ && !saved_) ::unlink(path_.c_str());  // still locked: nobody else uses it
    ::close(fd_);
}

void EflashFile::load_into(Board& board) const {
    std::copy(image_.begin(), image_.end(), board.eflash().begin());
    board.eflash_changed(kEflashBase, kEflashSize);
}

void EflashFile::save(std::span<const uint8_t> image) {
    if (image.size() != kEflashSize) throw FileError(path_, "eflash image of " + std::to_string(image.size()) + " bytes");
    replace_file(path_, image, mode_);
    saved_ = true;
}

}  // namespace trelvan::sim
