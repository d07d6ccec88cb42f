// Host files the board reads and writes. They may be anything: a FIFO, a
// device, a directory, a file another process is using. Nothing here blocks
// on one, reads more than it expects, or leaves an eflash image half written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

// An I/O error on a host file: "<path>: <what>: <the system's reason>".
class FileError : public SimError {
public:
    FileError(const std::string& path, const std::string& what, int err);
    FileError(const std::string& path, const std::string& what) : SimError(path + ": " + what) {}
};

// Opens a regular file for reading without blocking (a FIFO or device is
// refused, not waited on); returns the descriptor and its size. FileError
// for anything else or a size above max_size.
int open_regular_file(const std::string& path, uint64_t max_size, uint64_t& size);

// A file a run reads: its role ("the ELF image", "the eflash image") names it
// in messages.
struct RunInput {
    std::string path;
    std::string role;
};

// Refuses (FileError) an output path that leads to one of the inputs (the
// same device and inode, whatever the name or links), before anything is
// opened for writing: opening it would truncate the input.
void check_output_apart(const std::string& output, const std::vector<RunInput>& inputs);

// An eflash image file, held for the length of a run.
//
// The constructor takes an exclusive advisory lock (flock) on the file, so
// that a second process on the same file is refused at once instead of losing
// one of the two updates. An absent file is created erased first, atomically.
// The file must be a regular file of exactly kEflashSize bytes, owned by
// the user running the board and writable by its owner, in a writable
// directory; all of it is checked before the run starts.
//
// A file this object created and never saved is removed again when it goes
// (a run refused after the lock leaves no erased file behind).
//
// save() replaces the file atomically: a temporary file in the same
// directory, fsync, rename over the image, fsync of the directory. The
// directory is held open from the start and names are resolved in it without
// following links; a name that no longer leads to the file opened (another
// file swapped in) is refused, not replaced. The new file gets the old one's
// permission bits only (never set-user-ID, set-group-ID or sticky). Whatever
// happens (a kill, a full disk, a file-size limit), the file then holds the
// old image or the new one, whole. Termination signals wait until the save
// is done.
class EflashFile {
public:
    explicit EflashFile(std::string path);
    ~EflashFile();
    EflashFile(const EflashFile&) = delete;
    EflashFile& operator=(const EflashFile&) = delete;

    const std::string& path() const { return path_; }
    // The image as read when the file was opened.
    std::span<const uint8_t> image() const { return image_; }
    // Copies the image into the board's eflash.
    void load_into(Board& board) const;
    void save(std::span<const uint8_t> image);
    void save(Board& board) { save(board.eflash()); }

private:
    void open_and_lock();
    void close_all();

    std::string path_, dir_, name_;
    int dir_fd_ = -1, fd_ = -1;
    struct stat identity_ {};  // of the file the name must lead to
    mode_t mode_ = 0644;
    bool created_ = false, saved_ = false;
    std::vector<uint8_t> image_;
};

}  // namespace trelvan::sim
