#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

std::string reason(int error) { return std::strerror(error); }

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// The hidden temporary of an image being written where the file system has no
// unnamed files: "." + the image's name (which ends in ".jpg") + "." + the six
// letters or digits that mkostemp picks.
constexpr std::string_view temporarySuffix = ".XXXXXX";

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view imageEnd = ".jpg";
    if (name.size() < 1 + imageEnd.size() + temporarySuffix.size() || name.front() != '.') return false;
    std::string_view tail = name.substr(name.size() - temporarySuffix.size());
    if (tail.front() != '.') return false;
    for (char c : tail.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return name.substr(0, name.size() - temporarySuffix.size()).ends_with(imageEnd);
}

// Every run holds a lock on its temporary from creation until the temporary has
// its final name, and the lock dies with the run. So an unlocked temporary was
// left by a run that was killed, and nothing else will ever finish it: it is
// removed, which keeps such leftovers from piling up in the store. The lock is
// held while removing, so a run that created the file a moment ago and has not
// locked it yet finds it gone and creates another (see createTemporary).
void removeAbandonedTemporaries(const std::string& directory) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    int directoryFd = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        if (!isTemporaryName(entry->d_name)) continue;
        int fd = openat(directoryFd, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            fstatat(directoryFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            unlinkat(directoryFd, entry->d_name, 0);
        close(fd);
    }
    closedir(listing);
}

// Creates, locks and returns the hidden temporary for path's image; the
// descriptor is -1 on failure, with errno set.
int createTemporary(const std::string& directory, const std::string& name, std::string& temporary) {
    // Only a cleaner that found the file in the moment between its creation and
    // its lock takes it away; a few attempts outlast any such run of bad luck.
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = directory + "." + name + std::string(temporarySuffix);
        int fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        // Where the file system has no locks, no other run can take one to
        // remove the file either: it is written unlocked.
        if (flock(fd, LOCK_EX) != 0) return fd;
        struct stat opened, named;
        if (fstat(fd, &opened) == 0 && stat(temporary.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

struct ImageFile {
    int fd = -1;
    std::string path;           // the name the image gets once complete
    std::string temporaryPath;  // empty while the file has no name at all
};

void ImageFileCloser::operator()(ImageFile* file) const {
    // Removed while still locked, so that no other run's cleaner races for it.
    if (!file->temporaryPath.empty()) unlink(file->temporaryPath.c_str());
    if (file->fd >= 0) close(file->fd);
    delete file;
}

PathExamination examinePath(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) return {};
    int error = errno;
    return {error == ENOENT, "stat " + path + ": " + reason(error)};
}

Error makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return {};
    return "mkdir " + path + ": " + reason(errno);
}

std::pair<std::string, Error> workingDirectory() {
    std::string directory(256, '\0');
    while (getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE) return {"", reason(errno)};
        directory.resize(directory.size() * 2);
    }
    directory.resize(std::strlen(directory.c_str()));
    return {directory, {}};
}

std::pair<ImageFileHandle, Error> createImageFile(const std::string& path) {
    ImageFileHandle file(new ImageFile);
    file->path = path;
    const std::string directory = directoryOf(path);
    // A file without a name vanishes by itself if the run dies before it is
    // complete.
    file->fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (file->fd >= 0) return {std::move(file), Error{}};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return {nullptr, "open " + path + ": " + reason(errno)};

    // File systems without unnamed files (NFS, FAT, exFAT, most FUSE ones) get
    // a hidden, locked temporary name instead; those left by killed runs go first.
    removeAbandonedTemporaries(directory);
    std::string temporary;
    file->fd = createTemporary(directory, path.substr(directory.size()), temporary);
    if (file->fd < 0) return {nullptr, "open " + path + ": " + reason(errno)};
    file->temporaryPath = temporary;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(file->fd, 0666 & ~mask);
    return {std::move(file), Error{}};
}

Error writeImageFile(ImageFile& file, std::span<const char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(file.fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return "write " + file.path + ": " + reason(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Error publishImageFile(ImageFileHandle file) {
    // On disk before it has a name: after a crash the name holds the whole image
    // or nothing.
    if (fsync(file->fd) != 0) return "write " + file->path + ": " + reason(errno);

    if (!file->temporaryPath.empty()) {
        // The lock belongs to the open file, which a duplicate keeps open: the
        // temporary stays locked until it has its final name, while closing the
        // written descriptor still reports a late write error (as on NFS).
        int lockHolder = dup(file->fd);
        if (lockHolder < 0) return "write " + file->path + ": " + reason(errno);
        int closed = close(file->fd);
        file->fd = lockHolder;
        if (closed != 0) return "write " + file->path + ": " + reason(errno);
        if (rename(file->temporaryPath.c_str(), file->path.c_str()) != 0)
            return "rename " + file->temporaryPath + " " + file->path + ": " + reason(errno);
        file->temporaryPath.clear();
        close(file->fd);
        file->fd = -1;
        return {};
    }

    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(file->fd);
    int linked = linkat(AT_FDCWD, descriptorPath.c_str(), AT_FDCWD, file->path.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)  // no /proc: needs the privilege to link by descriptor
        linked = linkat(file->fd, "", AT_FDCWD, file->path.c_str(), AT_EMPTY_PATH);
    // Another run that fetched the same image got there first; its copy is whole too.
    if (linked != 0 && errno != EEXIST) return "link " + file->path + ": " + reason(errno);
    int closed = close(file->fd);
    file->fd = -1;
    if (closed != 0) return "write " + file->path + ": " + reason(errno);
    return {};
}
